// The dataset schema document: records, decoding, validation, fingerprint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decode.hpp"
#include "fingerprint.hpp"
#include "identifier.hpp"
#include "json_list.hpp"
#include "json_text.hpp"
#include "ostrel/error.hpp"

namespace ostrel {

using decode::JsonMap;
using decode::SortedMap;
using json::Value;

enum class SignalKind : std::uint8_t { Absorbance, Reflectance, Transmittance, LogReflectance, Preprocessed, Unknown };
enum class AxisKind : std::uint8_t {
  Sample, Feature, Processing, Time, Height, Width, Channel, Node, Edge, Variant, Token, Target,
  Wavelength, Wavenumber, Frequency, Depth,
};
enum class CoordinateDType : std::uint8_t { Numeric, Categorical, Datetime };
enum class SourceGranularity : std::uint8_t { PerSample, PerSampleRepeated, PerSampleSequence, PerSampleSet, PerGroup, PerTarget };
enum class MetadataValueKind : std::uint8_t { String, Number, Integer, Boolean, Date, Datetime, Categorical, Json };
enum class GroupKind : std::uint8_t { RepetitionGroup, Subject, Batch, Split, Custom };

struct CoordinateValues {
  enum class Kind : std::uint8_t { Explicit, RegularGrid } kind = Kind::Explicit;
  JsonList values;            // explicit
  double start = 0.0;         // regular grid
  double step = 0.0;
};

struct CoordinateSpec {
  CoordinateDType dtype = CoordinateDType::Numeric;
  bool ordered = false;
  CoordinateValues values;
};

struct AxisSpec {
  std::string name;
  AxisKind kind = AxisKind::Sample;
  std::optional<std::string> unit;
  std::optional<std::uint64_t> size;
  bool variable = false;
  std::optional<CoordinateSpec> coordinate;
};

struct RepresentationSpec {
  Identifier id;
  Identifier type_id;
  std::optional<std::uint64_t> rank;
  std::vector<AxisSpec> axes;
  std::string container;
  std::optional<std::string> dtype;
  bool sparse = false;
  bool ragged = false;
  std::optional<SignalKind> signal_type;
};

struct AxisSizeContract {
  std::optional<std::uint64_t> exact;
  std::optional<std::uint64_t> min;
  std::optional<std::uint64_t> max;
};

struct ShapeContract {
  std::optional<std::uint64_t> rank;
  SortedMap<std::string, AxisSizeContract> axis_sizes;
  bool allow_ragged = false;
};

struct SourceDescriptor {
  Identifier id;
  std::string name;
  Identifier type_id;
  std::string modality;
  RepresentationSpec native_representation;
  std::string sample_key;
  SourceGranularity granularity = SourceGranularity::PerSample;
  JsonMap schema;
  JsonMap tags;
  std::optional<ShapeContract> shape_contract;
};

struct MetadataFieldSpec {
  MetadataValueKind kind = MetadataValueKind::String;
  bool required = false;
  std::optional<std::string> unit;
  std::vector<Value> allowed_values;
  std::optional<std::string> description;
};

struct MetadataSchema {
  SortedMap<std::string, MetadataFieldSpec> fields;
};

struct GroupSpec {
  Identifier id;
  GroupKind kind = GroupKind::RepetitionGroup;
  std::string column;
  std::optional<Identifier> source_id;
  bool strict = false;
  JsonMap metadata;
};

struct FoldSpec {
  std::string id;
  std::optional<Identifier> group_id;
  std::optional<std::string> split_column;
  JsonMap metadata;
};

struct DatasetSchema {
  std::string dataset_id;
  std::vector<Identifier> sample_ids;
  std::vector<SourceDescriptor> sources;
  SortedMap<Identifier, RepresentationSpec> targets;
  SortedMap<std::string, RepresentationSpec> metadata;
  std::optional<MetadataSchema> metadata_schema;
  std::vector<GroupSpec> groups;
  std::vector<FoldSpec> folds;
};

std::optional<ContractError> validate_representation(const RepresentationSpec& r);
std::optional<ContractError> validate_dataset_schema(const DatasetSchema& s);
// Decodes and validates; nullopt on failure with `err` set.
std::optional<DatasetSchema> load_dataset_schema(std::string_view text, std::optional<ContractError>& err);
// The fingerprint, or the validation error in `err`. Works on its own copy
// (pass an rvalue to spare it).
std::optional<std::string> dataset_schema_fingerprint(DatasetSchema s, std::optional<ContractError>& err);
// The fingerprint of a schema that has passed validation unchanged since
// (load_dataset_schema's result): validation is a pure function of the
// record, so running it again could only repeat its verdict.
std::string fingerprint_valid_schema(DatasetSchema s);

}  // namespace ostrel

namespace ostrel::decode {

using namespace std::string_view_literals;

template <>
struct Enum<SignalKind> {
  static constexpr std::array names = {"absorbance"sv, "reflectance"sv, "transmittance"sv,
                                       "log_reflectance"sv, "preprocessed"sv, "unknown"sv};
};
template <>
struct Enum<AxisKind> {
  static constexpr std::array names = {"sample"sv,     "feature"sv, "processing"sv, "time"sv,
                                       "height"sv,     "width"sv,   "channel"sv,    "node"sv,
                                       "edge"sv,       "variant"sv, "token"sv,      "target"sv,
                                       "wavelength"sv, "wavenumber"sv, "frequency"sv, "depth"sv};
};
template <>
struct Enum<CoordinateDType> {
  static constexpr std::array names = {"numeric"sv, "categorical"sv, "datetime"sv};
};
template <>
struct Enum<SourceGranularity> {
  static constexpr std::array names = {"per_sample"sv,     "per_sample_repeated"sv, "per_sample_sequence"sv,
                                       "per_sample_set"sv, "per_group"sv,           "per_target"sv};
};
template <>
struct Enum<MetadataValueKind> {
  static constexpr std::array names = {"string"sv, "number"sv,   "integer"sv,     "boolean"sv,
                                       "date"sv,   "datetime"sv, "categorical"sv, "json"sv};
};
template <>
struct Enum<GroupKind> {
  static constexpr std::array names = {"repetition_group"sv, "subject"sv, "batch"sv, "split"sv, "custom"sv};
};

// Internally tagged: {"kind": "explicit", "values": [...]} or
// {"kind": "regular_grid", "start": x, "step": y}, or positionally
// ["regular_grid", x, y]. The members beside the tag are gathered first and
// read once the object is closed, so their failures take the position of the
// enclosing record.
template <>
struct Codec<CoordinateValues> {
  static void read(TextReader& r, CoordinateValues& out);
  static void write(std::string& out, const CoordinateValues& v);
};

template <>
struct Record<CoordinateSpec> {
  static constexpr std::string_view name = "CoordinateSpec";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&CoordinateSpec::dtype>("dtype"),
      field<&CoordinateSpec::ordered>("ordered", Sort::Defaulted),
      field<&CoordinateSpec::values>("values"),
  };
};

template <>
struct Record<AxisSpec> {
  static constexpr std::string_view name = "AxisSpec";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{
      field<&AxisSpec::name>("name"),
      field<&AxisSpec::kind>("kind"),
      field<&AxisSpec::unit>("unit", Sort::Optional),
      field<&AxisSpec::size>("size", Sort::Optional),
      field<&AxisSpec::variable>("variable", Sort::Defaulted),
      field<&AxisSpec::coordinate>("coordinate", Sort::Defaulted, Emit::OmitAbsent),
  };
};

template <>
struct Record<RepresentationSpec> {
  static constexpr std::string_view name = "RepresentationSpec";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&RepresentationSpec::id>("id"),
      field<&RepresentationSpec::type_id>("type_id"),
      field<&RepresentationSpec::rank>("rank", Sort::Optional),
      field<&RepresentationSpec::axes>("axes"),
      field<&RepresentationSpec::container>("container"),
      field<&RepresentationSpec::dtype>("dtype", Sort::Optional),
      field<&RepresentationSpec::sparse>("sparse", Sort::Defaulted),
      field<&RepresentationSpec::ragged>("ragged", Sort::Defaulted),
      field<&RepresentationSpec::signal_type>("signal_type", Sort::Defaulted, Emit::OmitAbsent),
  };
};

template <>
struct Record<AxisSizeContract> {
  static constexpr std::string_view name = "AxisSizeContract";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&AxisSizeContract::exact>("exact", Sort::Defaulted, Emit::OmitAbsent),
      field<&AxisSizeContract::min>("min", Sort::Defaulted, Emit::OmitAbsent),
      field<&AxisSizeContract::max>("max", Sort::Defaulted, Emit::OmitAbsent),
  };
};

template <>
struct Record<ShapeContract> {
  static constexpr std::string_view name = "ShapeContract";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&ShapeContract::rank>("rank", Sort::Defaulted, Emit::OmitAbsent),
      field<&ShapeContract::axis_sizes>("axis_sizes", Sort::Defaulted, Emit::OmitEmpty),
      field<&ShapeContract::allow_ragged>("allow_ragged", Sort::Defaulted),
  };
};

template <>
struct Record<SourceDescriptor> {
  static constexpr std::string_view name = "SourceDescriptor";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&SourceDescriptor::id>("id"),
      field<&SourceDescriptor::name>("name"),
      field<&SourceDescriptor::type_id>("type_id"),
      field<&SourceDescriptor::modality>("modality"),
      field<&SourceDescriptor::native_representation>("native_representation"),
      field<&SourceDescriptor::sample_key>("sample_key"),
      field<&SourceDescriptor::granularity>("granularity"),
      field<&SourceDescriptor::schema>("schema", Sort::Defaulted),
      field<&SourceDescriptor::tags>("tags", Sort::Defaulted),
      field<&SourceDescriptor::shape_contract>("shape_contract", Sort::Defaulted, Emit::OmitAbsent),
  };
};

template <>
struct Record<MetadataFieldSpec> {
  static constexpr std::string_view name = "MetadataFieldSpec";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&MetadataFieldSpec::kind>("kind"),
      field<&MetadataFieldSpec::required>("required", Sort::Defaulted),
      field<&MetadataFieldSpec::unit>("unit", Sort::Defaulted, Emit::OmitAbsent),
      field<&MetadataFieldSpec::allowed_values>("allowed_values", Sort::Defaulted, Emit::OmitEmpty),
      field<&MetadataFieldSpec::description>("description", Sort::Defaulted, Emit::OmitAbsent),
  };
};

template <>
struct Record<MetadataSchema> {
  static constexpr std::string_view name = "MetadataSchema";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&MetadataSchema::fields>("fields", Sort::Defaulted, Emit::OmitEmpty),
  };
};

template <>
struct Record<GroupSpec> {
  static constexpr std::string_view name = "GroupSpec";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&GroupSpec::id>("id"),
      field<&GroupSpec::kind>("kind"),
      field<&GroupSpec::column>("column"),
      field<&GroupSpec::source_id>("source_id", Sort::Defaulted, Emit::OmitAbsent),
      field<&GroupSpec::strict>("strict", Sort::Defaulted),
      field<&GroupSpec::metadata>("metadata", Sort::Defaulted, Emit::OmitEmpty),
  };
};

template <>
struct Record<FoldSpec> {
  static constexpr std::string_view name = "FoldSpec";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&FoldSpec::id>("id"),
      field<&FoldSpec::group_id>("group_id", Sort::Defaulted, Emit::OmitAbsent),
      field<&FoldSpec::split_column>("split_column", Sort::Defaulted, Emit::OmitAbsent),
      field<&FoldSpec::metadata>("metadata", Sort::Defaulted, Emit::OmitEmpty),
  };
};

// The sources of a schema, the bulk of its text: written with a drain point
// after each, so that a fingerprint hashes them as they are written.
struct SourceListCodec : Codec<std::vector<SourceDescriptor>> {
  using Codec<std::vector<SourceDescriptor>>::read;
  static void write(std::string& out, const std::vector<SourceDescriptor>& v) {
    out += '[';
    bool first = true;
    for (const SourceDescriptor& e : v) {
      if (!first) out += ',';
      first = false;
      Codec<SourceDescriptor>::write(out, e);
      StreamingDigest::drain_point(out);
    }
    out += ']';
  }
};

template <>
struct Record<DatasetSchema> {
  static constexpr std::string_view name = "DatasetSchema";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&DatasetSchema::dataset_id>("dataset_id"),
      field<&DatasetSchema::sample_ids>("sample_ids"),
      field<&DatasetSchema::sources, SourceListCodec>("sources"),
      field<&DatasetSchema::targets>("targets", Sort::Defaulted),
      field<&DatasetSchema::metadata>("metadata", Sort::Defaulted),
      field<&DatasetSchema::metadata_schema>("metadata_schema", Sort::Defaulted, Emit::OmitAbsent),
      field<&DatasetSchema::groups>("groups", Sort::Defaulted, Emit::OmitEmpty),
      field<&DatasetSchema::folds>("folds", Sort::Defaulted, Emit::OmitEmpty),
  };
};

}  // namespace ostrel::decode
