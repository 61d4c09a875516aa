// The dataset schema document: records, decoding, validation, fingerprint.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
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

// The numeric values matter beyond this line: the Enum specialisation further down lists the text
// names in this same order, so LogReflectance has value 3 and its name is entry 3 of that list.
// Insert, remove or move an enumerator only together with its name.
enum class SignalKind : std::uint8_t { Absorbance, Reflectance, Transmittance, LogReflectance, Preprocessed, Unknown };
// Sixteen kinds with values 0 to 15, matched by position to the names in Enum<AxisKind>.
// Wavelength is 12 and so is the index of "wavelength"; a new kind put before it would shift that
// pairing unless the name list gets its entry at the same place.
enum class AxisKind : std::uint8_t {
  Sample, Feature, Processing, Time, Height, Width, Channel, Node, Edge, Variant, Token, Target,
  Wavelength, Wavenumber, Frequency, Depth,
};
enum class CoordinateDType : std::uint8_t { Numeric, Categorical, Datetime };
enum class SourceGranularity : std::uint8_t { PerSample, PerSampleRepeated, PerSampleSequence, PerSampleSet, PerGroup, PerTarget };
enum class MetadataValueKind : std::uint8_t { String, Number, Integer, Boolean, Date, Datetime, Categorical, Json };
enum class GroupKind : std::uint8_t { RepetitionGroup, Subject, Batch, Split, Custom };

// A tagged record rather than a union: the fields of both variants exist side by side, and kind
// says which of them carry meaning. A default-constructed value is an explicit list with no
// entries.
struct CoordinateValues {
  // Explicit is 0 and RegularGrid is 1, and these values are used as indexes into
  // kCoordinateVariants, so the two orders must stay equal.
  enum class Kind : std::uint8_t { Explicit, RegularGrid } kind = Kind::Explicit;
  JsonList values;            // explicit
  // Coordinate i of a grid is start + i * step: start 400 and step 2 give 400, 402, 404. The grid
  // stores no count, so its length has to come from elsewhere, such as the size of the axis.
  double start = 0.0;         // regular grid
  double step = 0.0;
};

// Coordinate values as written: a tag member naming the variant, and the
// variant's fields in order (beside the tag in an object, after it in an
// array). Described once, for the reader, lint and the JSON Schema.
struct CoordinateVariant {
  // The views do not own their text, so they must refer to storage that outlives the table; the
  // string literals used below do.
  struct Member {
    // json_type is a JSON type name as text, such as "array" or "number", and not a C++ type.
    std::string_view name, json_type, doc;
  };
  std::string_view name, doc;
  // The capacity is fixed at the largest variant, the grid with its two fields. A variant with
  // three fields needs a larger array here.
  std::array<Member, 2> members;
  // The number of leading entries of members that are in use. It is written by hand in the table
  // and must match the entries given there: "explicit" fills one, says 1, and leaves the second
  // entry with empty views.
  std::size_t count;
  // Cuts off the unused tail, so a loop over the explicit variant sees only "values". The span
  // points into this object and must not outlive it; calling this on a temporary copy would leave
  // it dangling.
  std::span<const Member> fields() const { return {members.data(), count}; }
};
// The tag shares one object with the fields of the variant, so no variant can have a field of its
// own called "kind".
inline constexpr std::string_view kCoordinateTag = "kind";
// In the order of CoordinateValues::Kind.
inline constexpr std::array<CoordinateVariant, 2> kCoordinateVariants{{
    {"explicit", "Coordinates listed one by one.", {{{"values", "array", "One coordinate per axis position, in order."}}}, 1},
    {"regular_grid",
     "Evenly spaced coordinates.",
     {{{"start", "number", "The first coordinate."},
       {"step", "number", "The distance between neighbouring coordinates."}}},
     2},
}};
// A direct index without a range check, so k must be one of the declared enumerators. The result
// refers to the constant table and stays valid for the whole run, as do spans taken from it.
inline const CoordinateVariant& coordinate_variant(CoordinateValues::Kind k) {
  return kCoordinateVariants[static_cast<std::size_t>(k)];
}

// Joins the coordinates with two statements about them: what type they have and whether they are
// ordered. Neither is derived from the values, so code that changes the values has to keep both in
// step.
struct CoordinateSpec {
  CoordinateDType dtype = CoordinateDType::Numeric;
  bool ordered = false;
  CoordinateValues values;
};

// size and variable describe the length in opposing ways, and the type itself lets both be set. An
// empty size with variable false is also representable: the length is then simply not stated.
struct AxisSpec {
  std::string name;
  AxisKind kind = AxisKind::Sample;
  std::optional<std::string> unit;
  std::optional<std::uint64_t> size;
  bool variable = false;
  std::optional<CoordinateSpec> coordinate;
};

// rank repeats what axes already tells, so an edit to axes must carry rank along. With a sample
// and a wavelength axis, a rank that is present has to be 2.
struct RepresentationSpec {
  Identifier id;
  Identifier type_id;
  std::optional<std::uint64_t> rank;
  std::vector<AxisSpec> axes;
  std::string container;
  std::optional<std::string> dtype;
  bool sparse = false;
  bool ragged = false;
  // Absent and Unknown are two different states: an empty optional says nothing about the signal,
  // while SignalKind::Unknown is a value with a name of its own, "unknown".
  std::optional<SignalKind> signal_type;
};

struct AxisSizeContract {
  std::optional<std::uint64_t> exact;
  std::optional<std::uint64_t> min;
  std::optional<std::uint64_t> max;
};

struct ShapeContract {
  std::optional<std::uint64_t> rank;
  // The key is the name of an axis, AxisSpec::name, and not its kind or position. Renaming an axis
  // therefore means renaming its entry here as well.
  SortedMap<std::string, AxisSizeContract> axis_sizes;
  bool allow_ragged = false;
};

// The native representation says what the layout is, and shape_contract says what it must satisfy.
// They are stored separately, so a change to one can break agreement with the other.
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
  // Entries are JSON values of whatever type, and the type does not tie them to kind. As a plain
  // vector it cannot tell a list that was left out from one that was given empty.
  std::vector<Value> allowed_values;
  std::optional<std::string> description;
};

struct MetadataSchema {
  SortedMap<std::string, MetadataFieldSpec> fields;
};

// source_id refers to a source by its identifier, while column is a plain name. An empty source_id
// means the group names no particular source.
struct GroupSpec {
  Identifier id;
  GroupKind kind = GroupKind::RepetitionGroup;
  std::string column;
  std::optional<Identifier> source_id;
  bool strict = false;
  JsonMap metadata;
};

// Unlike the id of a group, the id of a fold is a plain string, so it is not bound to the form of
// an Identifier. group_id and split_column are separate optionals, and the type permits both, one
// or neither.
struct FoldSpec {
  std::string id;
  std::optional<Identifier> group_id;
  std::optional<std::string> split_column;
  JsonMap metadata;
};

// The root of the document. References inside it run from folds to groups and from groups to
// sources, and they are identifiers rather than pointers, so they still hold in a copy. Removing
// or renaming a source or group means updating the entries that name it.
struct DatasetSchema {
  std::string dataset_id;
  std::vector<Identifier> sample_ids;
  std::vector<SourceDescriptor> sources;
  // Keyed by Identifier, whereas metadata below is keyed by plain strings, so target names are
  // held to the stricter form.
  SortedMap<Identifier, RepresentationSpec> targets;
  // Holds the layout of metadata arrays. The declared columns, with their value kinds and allowed
  // values, are a separate matter and live in metadata_schema.
  SortedMap<std::string, RepresentationSpec> metadata;
  std::optional<MetadataSchema> metadata_schema;
  std::vector<GroupSpec> groups;
  std::vector<FoldSpec> folds;
};

// The result is the error itself, so an empty optional means the record passed. This is the
// reverse of load_dataset_schema, where an empty optional means failure.
std::optional<ContractError> validate_representation(const RepresentationSpec& r);
// Takes the record by const reference and reports at most one error, with the same meaning of an
// empty result as above. A schema built or changed in code needs this call before
// fingerprint_valid_schema, which relies on an earlier pass.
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

// The specialisations from here on run from the inside out: enums first, then the records that
// contain them, with DatasetSchema last. C++ requires a specialisation to be declared before the
// first use that would instantiate the general template, so keep new ones ahead of their users.
template <>
struct Enum<SignalKind> {
  // The array length is deduced from the list and nothing here compares it with the enum, so a
  // forgotten name does not stop the build at this point. These strings are the external spelling;
  // changing one changes which documents can be read.
  static constexpr std::array names = {"absorbance"sv, "reflectance"sv, "transmittance"sv,
                                       "log_reflectance"sv, "preprocessed"sv, "unknown"sv};
};
template <>
struct Enum<AxisKind> {
  // Grouped in rows of four for counting: the first name of each row belongs to values 0, 4, 8 and
  // 12, that is Sample, Height, Edge and Wavelength.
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
  // In enumerator order, with the underscores of the external spelling: PerSampleSet is 3 and
  // pairs with "per_sample_set".
  static constexpr std::array names = {"per_sample"sv,     "per_sample_repeated"sv, "per_sample_sequence"sv,
                                       "per_sample_set"sv, "per_group"sv,           "per_target"sv};
};
template <>
struct Enum<MetadataValueKind> {
  // In enumerator order. "date" and "datetime" are separate entries, 4 and 5, so swapping them
  // would still compile and silently exchange the two kinds.
  static constexpr std::array names = {"string"sv, "number"sv,   "integer"sv,     "boolean"sv,
                                       "date"sv,   "datetime"sv, "categorical"sv, "json"sv};
};
template <>
struct Enum<GroupKind> {
  // In enumerator order, from "repetition_group" at 0, which is also the default of
  // GroupSpec::kind, to "custom" at 4.
  static constexpr std::array names = {"repetition_group"sv, "subject"sv, "batch"sv, "split"sv, "custom"sv};
};

// Internally tagged: {"kind": "explicit", "values": [...]} or
// {"kind": "regular_grid", "start": x, "step": y}, or positionally
// ["regular_grid", x, y]. The members beside the tag are gathered first and
// read once the object is closed, so their failures take the position of the
// enclosing record.
template <>
struct Codec<CoordinateValues> {
  // JSON members may come in any order, so "values" can precede "kind". Until the tag is known it
  // is unclear which fields are expected, which is why reading them waits for the end of the
  // object.
  static void read(TextReader& r, CoordinateValues& out);
  static void write(std::string& out, const CoordinateValues& v);
};

template <>
struct Record<CoordinateSpec> {
  static constexpr std::string_view name = "CoordinateSpec";
  static constexpr std::string_view doc = "The coordinate labels of the positions along an axis.";
  static constexpr bool deny_unknown = false;
  // Each entry ties a member pointer to its external key. The key is a separate string, so
  // renaming the C++ member leaves the document format alone, while editing the string changes it.
  // A tuple is used because each entry can have its own type.
  static constexpr auto fields = std::tuple{
      field<&CoordinateSpec::dtype>("dtype").doc("Kind of the coordinate values."),
      field<&CoordinateSpec::ordered>("ordered", Sort::Defaulted)
          .doc("Whether the coordinates are declared ordered; they must then rise or fall strictly."),
      field<&CoordinateSpec::values>("values").doc("The coordinates: an explicit list, or a regular grid."),
  };
};

template <>
struct Record<AxisSpec> {
  static constexpr std::string_view name = "AxisSpec";
  static constexpr std::string_view doc = "One axis of a representation; unknown keys are rejected.";
  // The one record here that sets this to true. A misspelt optional key on an axis, say "sise", is
  // then an error instead of leaving size unset without notice.
  static constexpr bool deny_unknown = true;
  // The absent cases are set up differently: coordinate asks to be omitted when absent, while unit
  // and size carry no such setting. Since a fingerprint hashes the written text, altering these
  // settings can alter the fingerprints of unchanged schemas.
  static constexpr auto fields = std::tuple{
      field<&AxisSpec::name>("name")
          .doc("Name of the axis; must not be blank. Shape contracts refer to the axis by it."),
      field<&AxisSpec::kind>("kind").doc("Role of the axis."),
      field<&AxisSpec::unit>("unit", Sort::Optional).doc("Unit of the axis coordinates; must not be blank when given."),
      field<&AxisSpec::size>("size", Sort::Optional).doc("Fixed length of the axis."),
      field<&AxisSpec::variable>("variable", Sort::Defaulted)
          .doc("Whether the axis length varies; excludes size and coordinate."),
      field<&AxisSpec::coordinate>("coordinate", Sort::Defaulted, Emit::OmitAbsent)
          .doc("Labels of the positions along the axis."),
  };
};

template <>
struct Record<RepresentationSpec> {
  static constexpr std::string_view name = "RepresentationSpec";
  static constexpr std::string_view doc =
      "The layout of an array of data: its data type, axes, container and element type.";
  static constexpr bool deny_unknown = false;
  // Of the optional members, only signal_type asks to be left out when absent; rank and dtype do
  // not. Keep that difference when adding a field, because it affects the written form.
  static constexpr auto fields = std::tuple{
      field<&RepresentationSpec::id>("id").doc("Identifier of the representation."),
      field<&RepresentationSpec::type_id>("type_id").doc("Identifier of the kind of data represented."),
      field<&RepresentationSpec::rank>("rank", Sort::Optional)
          .doc("Number of axes; when given, it must equal the length of axes."),
      field<&RepresentationSpec::axes>("axes").doc("The axes, in order (the order is significant)."),
      field<&RepresentationSpec::container>("container")
          .doc("Name of the container layout; must not be blank (\"graph_batch\" needs no sample axis)."),
      field<&RepresentationSpec::dtype>("dtype", Sort::Optional).doc("Name of the element data type, as free text."),
      field<&RepresentationSpec::sparse>("sparse", Sort::Defaulted).doc("Whether the data is stored sparsely."),
      field<&RepresentationSpec::ragged>("ragged", Sort::Defaulted)
          .doc("Whether axis lengths may differ between samples; must be true when rank is not given."),
      field<&RepresentationSpec::signal_type>("signal_type", Sort::Defaulted, Emit::OmitAbsent)
          .doc("Which physical signal the values are."),
  };
};

template <>
struct Record<AxisSizeContract> {
  static constexpr std::string_view name = "AxisSizeContract";
  static constexpr std::string_view doc = "Size constraints on one axis.";
  static constexpr bool deny_unknown = false;
  // All three limits are omitted when absent, so a contract with only min set is written without
  // mention of exact or max.
  static constexpr auto fields = std::tuple{
      field<&AxisSizeContract::exact>("exact", Sort::Defaulted, Emit::OmitAbsent).doc("The size the axis must have."),
      field<&AxisSizeContract::min>("min", Sort::Defaulted, Emit::OmitAbsent).doc("Smallest allowed size (inclusive)."),
      field<&AxisSizeContract::max>("max", Sort::Defaulted, Emit::OmitAbsent).doc("Largest allowed size (inclusive)."),
  };
};

template <>
struct Record<ShapeContract> {
  static constexpr std::string_view name = "ShapeContract";
  static constexpr std::string_view doc = "Constraints on the shape of a source's native representation.";
  static constexpr bool deny_unknown = false;
  // allow_ragged has no omit setting, unlike the other two, so its default of false is not marked
  // for leaving out.
  static constexpr auto fields = std::tuple{
      field<&ShapeContract::rank>("rank", Sort::Defaulted, Emit::OmitAbsent)
          .doc("Number of axes the native representation must have."),
      field<&ShapeContract::axis_sizes>("axis_sizes", Sort::Defaulted, Emit::OmitEmpty)
          .doc("Size constraints, by axis name."),
      field<&ShapeContract::allow_ragged>("allow_ragged", Sort::Defaulted)
          .doc("Whether a ragged native representation is acceptable."),
  };
};

template <>
struct Record<SourceDescriptor> {
  static constexpr std::string_view name = "SourceDescriptor";
  static constexpr std::string_view doc = "One data source of a dataset and the layout of its data.";
  static constexpr bool deny_unknown = false;
  // schema and tags carry no omit setting, unlike the metadata maps of groups and folds, which are
  // omitted when empty. The two kinds of free-form map are thus not interchangeable in the written
  // form.
  static constexpr auto fields = std::tuple{
      field<&SourceDescriptor::id>("id").doc("Identifier of the source, unique among the dataset's sources."),
      field<&SourceDescriptor::name>("name").doc("Human-readable name of the source; must not be blank."),
      field<&SourceDescriptor::type_id>("type_id").doc("Identifier of the kind of data the source holds."),
      field<&SourceDescriptor::modality>("modality").doc("Measurement modality, as free text."),
      field<&SourceDescriptor::native_representation>("native_representation")
          .doc("The layout in which the source holds its data."),
      field<&SourceDescriptor::sample_key>("sample_key")
          .doc("Name of the field that links the source's records to samples; must not be blank."),
      field<&SourceDescriptor::granularity>("granularity").doc("How the source's records relate to samples."),
      field<&SourceDescriptor::schema>("schema", Sort::Defaulted)
          .doc("Free-form description of the source's own fields; kept and fingerprinted, never interpreted."),
      field<&SourceDescriptor::tags>("tags", Sort::Defaulted)
          .doc("Free-form labels; kept and fingerprinted, never interpreted."),
      field<&SourceDescriptor::shape_contract>("shape_contract", Sort::Defaulted, Emit::OmitAbsent)
          .doc("Constraints that the native representation must meet."),
  };
};

template <>
struct Record<MetadataFieldSpec> {
  static constexpr std::string_view name = "MetadataFieldSpec";
  static constexpr std::string_view doc = "One declared metadata column.";
  static constexpr bool deny_unknown = false;
  // The three members with an omit setting are those that can be absent or empty; required is a
  // plain flag and has none.
  static constexpr auto fields = std::tuple{
      field<&MetadataFieldSpec::kind>("kind").doc("Kind of the column's values."),
      field<&MetadataFieldSpec::required>("required", Sort::Defaulted)
          .doc("Whether the column is declared mandatory (sample data is not checked against it)."),
      field<&MetadataFieldSpec::unit>("unit", Sort::Defaulted, Emit::OmitAbsent)
          .doc("Unit of the values; must not be blank when given."),
      field<&MetadataFieldSpec::allowed_values>("allowed_values", Sort::Defaulted, Emit::OmitEmpty)
          .doc("The permitted values; must not be empty for kind \"categorical\"."),
      field<&MetadataFieldSpec::description>("description", Sort::Defaulted, Emit::OmitAbsent)
          .doc("Free-text description of the column."),
  };
};

template <>
struct Record<MetadataSchema> {
  static constexpr std::string_view name = "MetadataSchema";
  static constexpr std::string_view doc = "The declared metadata columns of a dataset.";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&MetadataSchema::fields>("fields", Sort::Defaulted, Emit::OmitEmpty).doc("The declared columns, by name."),
  };
};

template <>
struct Record<GroupSpec> {
  static constexpr std::string_view name = "GroupSpec";
  static constexpr std::string_view doc = "A grouping of the samples, carried by a metadata column.";
  static constexpr bool deny_unknown = false;
  // strict has no omit setting, so it stays part of the written form, and of the fingerprint,
  // although no check reads it.
  static constexpr auto fields = std::tuple{
      field<&GroupSpec::id>("id").doc("Identifier of the group, unique among the dataset's groups."),
      field<&GroupSpec::kind>("kind").doc("What the grouping expresses."),
      field<&GroupSpec::column>("column")
          .doc("Name of the metadata column that carries the grouping; must not be blank."),
      field<&GroupSpec::source_id>("source_id", Sort::Defaulted, Emit::OmitAbsent)
          .doc("The source whose records carry the column; must name a source of the dataset."),
      field<&GroupSpec::strict>("strict", Sort::Defaulted).doc("A flag carried for the host; no check reads it."),
      field<&GroupSpec::metadata>("metadata", Sort::Defaulted, Emit::OmitEmpty)
          .doc("Free-form annotations; keys must not be blank."),
  };
};

template <>
struct Record<FoldSpec> {
  static constexpr std::string_view name = "FoldSpec";
  static constexpr std::string_view doc = "A fold (split) definition of a dataset.";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&FoldSpec::id>("id")
          .doc("Name of the fold definition (any non-blank text), unique among the dataset's folds."),
      field<&FoldSpec::group_id>("group_id", Sort::Defaulted, Emit::OmitAbsent)
          .doc("The group whose labels define the folds; must name a group of the dataset."),
      field<&FoldSpec::split_column>("split_column", Sort::Defaulted, Emit::OmitAbsent)
          .doc("Name of the metadata column that holds the fold assignment; must not be blank when given."),
      field<&FoldSpec::metadata>("metadata", Sort::Defaulted, Emit::OmitEmpty)
          .doc("Free-form annotations; keys must not be blank."),
  };
};

// The sources of a schema, the bulk of its text: written with a drain point
// after each, so that a fingerprint hashes them as they are written.
struct SourceListCodec : Codec<std::vector<SourceDescriptor>> {
  using Codec<std::vector<SourceDescriptor>>::read;
  // Hides the inherited write rather than overriding it, since both are static; it takes effect
  // only where a field names this codec. For two sources A and B the steps are "[", A, drain, ",",
  // B, drain, "]", and an empty list gives "[]".
  static void write(std::string& out, const std::vector<SourceDescriptor>& v) {
    out += '[';
    // A flag decides on the comma instead of a look at the last character of out, so the result
    // does not depend on what out still holds after a drain point.
    bool first = true;
    for (const SourceDescriptor& e : v) {
      if (!first) out += ',';
      first = false;
      Codec<SourceDescriptor>::write(out, e);
      // Placed after a complete source, so what builds up between two of these calls is one source
      // and its punctuation, however many sources there are.
      StreamingDigest::drain_point(out);
    }
    // This comes after the last drain point, so the closing bracket is still in out on return, and
    // the caller has to deal with that remainder.
    out += ']';
  }
};

template <>
struct Record<DatasetSchema> {
  static constexpr std::string_view name = "DatasetSchema";
  static constexpr std::string_view doc = "A dataset: its samples, data sources, targets, metadata, groups and folds.";
  static constexpr bool deny_unknown = false;
  // Only sources names a codec, which is what brings in the drain points; without it the list
  // would go through the default one. Groups and folds are omitted when empty, but targets and
  // metadata have no such setting, so an empty map there is treated differently from an empty list
  // of groups.
  static constexpr auto fields = std::tuple{
      field<&DatasetSchema::dataset_id>("dataset_id").doc("Name of the dataset; must not be blank."),
      field<&DatasetSchema::sample_ids>("sample_ids")
          .doc("Identifiers of the dataset's samples, in order; at least one, without repeats."),
      field<&DatasetSchema::sources, SourceListCodec>("sources").doc("The dataset's data sources, in order."),
      field<&DatasetSchema::targets>("targets", Sort::Defaulted)
          .doc("Target arrays by name (an identifier), each with its representation."),
      field<&DatasetSchema::metadata>("metadata", Sort::Defaulted)
          .doc("Per-sample metadata arrays by name, each with its representation."),
      field<&DatasetSchema::metadata_schema>("metadata_schema", Sort::Defaulted, Emit::OmitAbsent)
          .doc("The declared metadata columns."),
      field<&DatasetSchema::groups>("groups", Sort::Defaulted, Emit::OmitEmpty)
          .doc("Ways in which the samples are grouped."),
      field<&DatasetSchema::folds>("folds", Sort::Defaulted, Emit::OmitEmpty).doc("Fold (split) definitions."),
  };
};

}  // namespace ostrel::decode
