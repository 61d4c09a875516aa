/*
 * Expands two constant tables, one of data models and one of adapters, into the spec objects that
 * the rest of the library works with. Rows hold only string views and plain values; the model
 * functions pass a row through make_representation, and type and representation names go through
 * builtin_id on the way, so a malformed name shows up when a spec is built, not at compile time.
 * The lookups scan the rows by representation id and convert at most the matching one. Adapters
 * and the model input port refer to models by those same ids and type names. The functions in api
 * serialise the results as JSON. Nothing here is mutable, so calls may come in any order.
 */
#include "builtin_models.hpp"

#include <array>

#include "ostrel/api.hpp"

namespace ostrel {

namespace {

using enum AxisKind;

constexpr std::string_view kRepresentationIdInvariant = "built-in representation id is valid";
constexpr std::string_view kTypeIdInvariant = "built-in type id is valid";

// A literal that must pass the identifier grammar; a failure is a defect of
// the tables below, reported with `what`.
Identifier builtin_id(std::string_view text, std::string_view what) {
  // A non-empty result from problem() means the text breaks the grammar. The check comes first, so
  // builtin() is only reached with text that passed.
  if (Identifier::problem(text)) throw InvariantViolation{std::string(what)};
  return Identifier::builtin(text);
}

// An axis: no unit when `unit` is empty, no size when `size` is 0.
struct AxisLit {
  std::string_view name;
  AxisKind kind;
  std::string_view unit = {};
  // Among the rows only the channel axis of image.rgb fixes a size, at 3.
  std::uint64_t size = 0;
  // Set by hand and separate from the row's `ragged` flag: text.raw is ragged although it has no
  // variable axis.
  bool variable = false;
};

// One catalogue row: the data model and its representation. The rank is the
// number of axes; no dtype when `dtype` is empty.
struct ModelLit {
  // Carried through to BuiltinDataModel only. Lookups compare `id`, so "image.rgb" finds nothing
  // while "rgb_image" does.
  std::string_view key;
  std::string_view modality;
  std::string_view id;
  // Shared between rows, unlike `id`: both masks are "label_mask", for example. A type alone
  // therefore does not pick out a row.
  std::string_view type_id;
  // Room for four axes; rows with fewer leave the rest value-initialised, with empty names.
  std::array<AxisLit, 4> axes;
  // Must equal the number of axes written in the row, and never exceed 4. Nothing derives it from
  // the array: a count too low drops trailing axes, and one too high but within 4 adds a nameless
  // axis.
  std::size_t axis_count;
  std::string_view container;
  std::string_view dtype;
  bool ragged;
  bool dense_signal;  // carries signal_type "unknown"
};

// The first axis of every catalogue row.
constexpr AxisLit kSample{"sample", Sample};
constexpr AxisLit kHeight{"height", Height, "px"};
constexpr AxisLit kWidth{"width", Width, "px"};

// clang-format off
constexpr std::array<ModelLit, kBuiltinDataModelCount> kCatalogue = {{
  {"nirs.signal_1d", "nirs", "signal_1d", "dense_signal",
   {kSample, {"wavelength", Wavelength, "nm"}}, 2, "ndarray", "float64", false, true},
  {"nirs.signal_with_processings", "nirs", "signal_with_processings", "dense_signal",
   {kSample, {"processing", Processing}, {"wavelength", Wavelength, "nm"}}, 3, "ndarray", "float64", false, true},
  {"spectroscopy.raman_signal", "raman", "raman_signal", "dense_signal",
   {kSample, {"wavenumber", Wavenumber, "cm^-1"}}, 2, "ndarray", "float64", false, true},
  {"spectroscopy.ftir_signal", "ftir", "ftir_signal", "dense_signal",
   {kSample, {"wavenumber", Wavenumber, "cm^-1"}}, 2, "ndarray", "float64", false, true},
  {"tabular.numeric", "tabular", "tabular_numeric", "table",
   {kSample, {"feature", Feature}}, 2, "dataframe", "float64", false, false},
  {"tabular.mixed", "tabular", "tabular_mixed", "table",
   {kSample, {"column", Feature}}, 2, "dataframe", "", false, false},
  {"features.block_set", "multi_block", "feature_block_set", "multi_block",
   {kSample, {"block", Feature}, {"feature", Feature, {}, 0, true}}, 3, "feature_block_set", "float64", true, false},
  {"series.multivariate", "time_series", "series_mv", "time_series",
   {kSample, {"time", Time, {}, 0, true}, {"variable", Feature}}, 3, "ndarray", "float64", true, false},
  {"climate.series_multivariate", "climate", "climate_series_mv", "time_series",
   {kSample, {"time", Time, {}, 0, true}, {"variable", Feature}}, 3, "ndarray", "float64", true, false},
  {"genotype.variant_matrix", "genotype", "variant_matrix", "genotype_matrix",
   {kSample, {"variant", Variant}}, 2, "ndarray", "int8", false, false},
  {"genotype.dosage_matrix", "genotype", "dosage_matrix", "genotype_matrix",
   {kSample, {"variant", Variant}}, 2, "ndarray", "float32", false, false},
  {"image.rgb", "image", "rgb_image", "image_rgb",
   {kSample, kHeight, kWidth, {"channel", Channel, {}, 3}}, 4, "ndarray", "uint8", false, false},
  {"image.gray", "image", "gray_image", "gray_image",
   {kSample, kHeight, kWidth}, 3, "ndarray", "uint8", false, false},
  {"image.multichannel", "image", "mc_image", "multichannel_image",
   {kSample, kHeight, kWidth, {"channel", Channel}}, 4, "ndarray", "float32", false, false},
  {"image.multispectral", "image", "multispectral_image", "multichannel_image",
   {kSample, kHeight, kWidth, {"band", Channel}}, 4, "ndarray", "float32", false, false},
  {"hyperspectral.cube", "hyperspectral", "cube_hwb", "hyperspectral_cube",
   {kSample, kHeight, kWidth, {"band", Wavelength, "nm"}}, 4, "ndarray", "float32", false, false},
  {"image.segmentation_mask", "image_mask", "segmentation_mask", "label_mask",
   {kSample, kHeight, kWidth}, 3, "ndarray", "int32", false, false},
  {"image.roi_mask", "image_mask", "roi_mask", "label_mask",
   {kSample, kHeight, kWidth}, 3, "ndarray", "bool", false, false},
  {"metadata.sample", "metadata", "sample_metadata", "metadata",
   {kSample, {"field", Feature}}, 2, "dataframe", "", false, false},
  {"target.numeric", "target", "target_numeric", "target",
   {kSample}, 1, "array", "float64", false, false},
  {"target.categorical", "target", "target_categorical", "target",
   {kSample}, 1, "array", "string", false, false},
  {"target.numeric_matrix", "target", "target_numeric_matrix", "target",
   {kSample, {"target", Target}}, 2, "array", "float64", false, false},
  {"target.categorical_matrix", "target", "target_categorical_matrix", "target",
   {kSample, {"target", Target}}, 2, "array", "string", false, false},
  {"mass_spec.spectrum", "mass_spec", "mass_spectrum", "mass_spec",
   {kSample, {"mz", Feature, "m/z", 0, true}}, 2, "ragged_array", "float64", true, false},
  {"text.raw", "text", "text_raw", "text",
   {kSample}, 1, "list", "string", true, false},
  {"text.token_ids", "text", "text_token_ids", "text",
   {kSample, {"token", Token, {}, 0, true}}, 2, "ragged_array", "int32", true, false},
}};
// clang-format on

RepresentationSpec make_representation(const ModelLit& m) {
  // Expands one row, turning the table's "empty means none" markers into unset optionals. For
  // image.rgb the rank is 4, height and width get the unit "px", and only the channel axis gets a
  // size, 3.
  RepresentationSpec r;
  r.id = builtin_id(m.id, kRepresentationIdInvariant);
  r.type_id = builtin_id(m.type_id, kTypeIdInvariant);
  r.rank = m.axis_count;
  r.axes.reserve(m.axis_count);
  for (std::size_t k = 0; k < m.axis_count; ++k) {
    const AxisLit& a = m.axes[k];
    // This reference is good only until the next emplace_back, so the axis is filled completely
    // within its own pass.
    AxisSpec& ax = r.axes.emplace_back();
    ax.name = a.name;
    ax.kind = a.kind;
    if (!a.unit.empty()) ax.unit = std::string(a.unit);
    if (a.size != 0) ax.size = a.size;
    ax.variable = a.variable;
  }
  r.container = m.container;
  // The dtype stays unset for tabular.mixed and metadata.sample, whose rows leave it empty.
  if (!m.dtype.empty()) r.dtype = std::string(m.dtype);
  r.sparse = false;
  r.ragged = m.ragged;
  // Set for the four rows typed "dense_signal"; elsewhere the member keeps its default.
  if (m.dense_signal) r.signal_type = SignalKind::Unknown;
  return r;
}

// One built-in adapter; every one is version "1.0.0", unsupervised,
// deterministic and without params.
struct AdapterLit {
  // Copied into the spec without passing through builtin_id, unlike the four type and
  // representation names below.
  std::string_view id;
  std::string_view input_type;
  // Together with the type before it, this should name an existing catalogue row, as the output
  // pair should too. builtin_id checks only the grammar, so a well-formed but misspelt name would
  // get through; keep the two tables in step by hand.
  std::string_view input_representation;
  std::string_view output_type;
  std::string_view output_representation;
  std::uint64_t cost;
  bool lossy;
  bool stateful;
  // Agrees with `stateful` in every row: the five stateful adapters are fitted with FoldTrain, the
  // others are Stateless. Change both together.
  FitScope fit_scope;
};

constexpr FitScope kStateless = FitScope::Stateless;
constexpr FitScope kFoldTrain = FitScope::FoldTrain;

// clang-format off
constexpr AdapterLit kAdapters[] = {
  {"spectra.flatten", "dense_signal", "signal_with_processings", "table", "tabular_numeric", 10, false, false, kStateless},
  {"spectra.identity_features", "dense_signal", "signal_1d", "table", "tabular_numeric", 5, false, false, kStateless},
  {"spectra.raman_flatten", "dense_signal", "raman_signal", "table", "tabular_numeric", 8, false, false, kStateless},
  {"spectra.ftir_flatten", "dense_signal", "ftir_signal", "table", "tabular_numeric", 8, false, false, kStateless},
  {"features.blocks.flatten", "multi_block", "feature_block_set", "table", "tabular_numeric", 5, false, false, kStateless},
  {"weather.aggregate", "time_series", "climate_series_mv", "table", "tabular_numeric", 20, true, false, kStateless},
  {"series.aggregate", "time_series", "series_mv", "table", "tabular_numeric", 20, true, false, kStateless},
  {"genotype.dosage", "genotype_matrix", "variant_matrix", "genotype_matrix", "dosage_matrix", 8, false, false, kStateless},
  {"genotype.pca", "genotype_matrix", "dosage_matrix", "table", "tabular_numeric", 30, true, true, kFoldTrain},
  {"tabular.encoder", "table", "tabular_mixed", "table", "tabular_numeric", 15, false, true, kFoldTrain},
  {"image.channel_stats", "image_rgb", "rgb_image", "table", "tabular_numeric", 25, true, false, kStateless},
  {"image.gray_stats", "gray_image", "gray_image", "table", "tabular_numeric", 20, true, false, kStateless},
  {"image.multichannel_stats", "multichannel_image", "mc_image", "table", "tabular_numeric", 30, true, false, kStateless},
  {"image.multispectral_stats", "multichannel_image", "multispectral_image", "table", "tabular_numeric", 30, true, false, kStateless},
  {"image.embedding", "image_rgb", "rgb_image", "table", "tabular_numeric", 60, true, true, kFoldTrain},
  {"image.raw_tensor_chw", "image_rgb", "rgb_image", "multichannel_image", "mc_image", 5, false, false, kStateless},
  {"hsi.spatial_mean", "hyperspectral_cube", "cube_hwb", "dense_signal", "signal_1d", 20, true, false, kStateless},
  {"hsi.flatten", "hyperspectral_cube", "cube_hwb", "table", "tabular_numeric", 80, false, false, kStateless},
  {"mask.area_features", "label_mask", "segmentation_mask", "table", "tabular_numeric", 15, true, false, kStateless},
  {"mask.roi_area_features", "label_mask", "roi_mask", "table", "tabular_numeric", 10, true, false, kStateless},
  {"metadata.encoder", "metadata", "sample_metadata", "table", "tabular_numeric", 15, true, true, kFoldTrain},
  {"ms.bin_to_table", "mass_spec", "mass_spectrum", "table", "tabular_numeric", 25, true, false, kStateless},
  {"text.embedding", "text", "text_raw", "table", "tabular_numeric", 50, true, true, kFoldTrain},
  {"text.bag_of_tokens", "text", "text_token_ids", "table", "tabular_numeric", 35, true, false, kStateless},
};
// clang-format on

}  // namespace

// The enumerator's value is the row index: ImageRgb is 11 and selects the twelfth row, image.rgb.
// The array's size fixes how many rows there may be but not their order, so rows and enumerators
// must be moved together. The index is unchecked, so `kind` must be a declared enumerator.
RepresentationSpec builtin_representation(BuiltinDataModelKind kind) {
  return make_representation(kCatalogue[static_cast<std::size_t>(kind)]);
}

std::vector<RepresentationSpec> builtin_representations() {
  std::vector<RepresentationSpec> out;
  out.reserve(kCatalogue.size());
  for (const ModelLit& m : kCatalogue) out.push_back(make_representation(m));
  return out;
}

// Gives the same representations in the same order as builtin_representations, each with its key
// and modality.
std::vector<BuiltinDataModel> builtin_data_models() {
  std::vector<BuiltinDataModel> out;
  out.reserve(kCatalogue.size());
  for (const ModelLit& m : kCatalogue) {
    out.push_back(BuiltinDataModel{std::string(m.key), std::string(m.modality), make_representation(m)});
  }
  return out;
}

// Scans the rows and expands only the one that matches. Ids are unique in the table, so the order
// of the scan does not affect the result.
std::optional<RepresentationSpec> find_builtin_representation(std::string_view id) {
  for (const ModelLit& m : kCatalogue) {
    if (m.id == id) return make_representation(m);
  }
  return std::nullopt;
}

// Reads the literal row rather than building all 26 representations: the
// planner asks once per candidate target, and the row gives the same rank.
std::optional<std::uint64_t> builtin_representation_rank(std::string_view id) {
  for (const ModelLit& m : kCatalogue) {
    // This is the value make_representation stores as the rank, so both lookups agree: "rgb_image"
    // gives 4 and "target_numeric" gives 1.
    if (m.id == id) return m.axis_count;
  }
  return std::nullopt;
}

// Adapters come out in table order. Some conversions need two of them: "variant_matrix" has no
// direct row to "tabular_numeric" and gets there through genotype.dosage and then genotype.pca.
AdapterRegistrySpec builtin_adapter_registry() {
  AdapterRegistrySpec spec;
  spec.adapters.reserve(std::size(kAdapters));
  for (const AdapterLit& a : kAdapters) {
    AdapterSpec& s = spec.adapters.emplace_back();
    s.id = a.id;
    s.version = "1.0.0";
    s.input_type = builtin_id(a.input_type, kTypeIdInvariant);
    s.input_representation = builtin_id(a.input_representation, kRepresentationIdInvariant);
    s.output_type = builtin_id(a.output_type, kTypeIdInvariant);
    s.output_representation = builtin_id(a.output_representation, kRepresentationIdInvariant);
    s.cost = a.cost;
    s.lossy = a.lossy;
    // This, the version and `deterministic` are constants here, not columns of the table. An
    // adapter that differs in one of them needs a new member in AdapterLit first.
    s.supervised = false;
    s.stateful = a.stateful;
    s.deterministic = true;
    s.fit_scope = a.fit_scope;
  }
  return spec;
}

// Describes a single required port, "x", that accepts the tabular.numeric model and may take
// several sources.
ModelInputSpec tabular_numeric_model_input_spec() {
  ModelInputSpec spec;
  InputPortSpec& port = spec.ports.emplace_back();
  port.name = "x";
  port.accepted_representations.push_back(builtin_id("tabular_numeric", kRepresentationIdInvariant));
  port.accepted_types.push_back(builtin_id("table", kTypeIdInvariant));
  // Written out here and not looked up, so it has to follow the axis count of the tabular.numeric
  // row, which is sample by feature.
  port.rank = 2;
  port.multi_source = true;
  port.optional = false;
  return spec;
}

namespace api {

// A JSON array in catalogue order. An InvariantViolation from a malformed table name is not caught
// in these wrappers and reaches the caller.
Reply builtin_representations_json() { return decode::to_json(builtin_representations()); }

// An array of objects with the members key, modality and representation, as listed in
// Record<BuiltinDataModel>.
Reply builtin_data_models_json() { return decode::to_json(builtin_data_models()); }

Reply builtin_adapter_registry_json() { return decode::to_json(builtin_adapter_registry()); }

Reply tabular_numeric_model_input_spec_json() { return decode::to_json(tabular_numeric_model_input_spec()); }

}  // namespace api

}  // namespace ostrel
