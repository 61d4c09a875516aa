// The built-in catalogue: 26 data models with their representations, the
// built-in adapter registry and the tabular numeric model input spec. All of
// it is built afresh from literal tables on every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter.hpp"
#include "decode.hpp"
#include "schema.hpp"

namespace ostrel {

// Catalogue order.
enum class BuiltinDataModelKind : std::uint8_t {
  NirsSignal1d,
  NirsSignalWithProcessings,
  RamanSignal,
  FtirSignal,
  TabularNumeric,
  TabularMixed,
  FeatureBlockSet,
  SeriesMultivariate,
  ClimateSeriesMultivariate,
  GenotypeVariantMatrix,
  GenotypeDosageMatrix,
  ImageRgb,
  ImageGray,
  ImageMultichannel,
  ImageMultispectral,
  HyperspectralCube,
  ImageSegmentationMask,
  ImageRoiMask,
  MetadataSample,
  TargetNumeric,
  TargetCategorical,
  TargetNumericMatrix,
  TargetCategoricalMatrix,
  MassSpectrum,
  TextRaw,
  TextTokenIds,
};
inline constexpr std::size_t kBuiltinDataModelCount = 26;

struct BuiltinDataModel {
  std::string key;
  std::string modality;
  RepresentationSpec representation;
};

RepresentationSpec builtin_representation(BuiltinDataModelKind kind);
std::vector<RepresentationSpec> builtin_representations();
std::vector<BuiltinDataModel> builtin_data_models();

// The first built-in representation whose id equals `id` byte for byte.
std::optional<RepresentationSpec> find_builtin_representation(std::string_view id);
// Its declared rank: none when `id` is not in the catalogue.
std::optional<std::uint64_t> builtin_representation_rank(std::string_view id);

AdapterRegistrySpec builtin_adapter_registry();
ModelInputSpec tabular_numeric_model_input_spec();

}  // namespace ostrel

namespace ostrel::decode {

template <>
struct Record<BuiltinDataModel> {
  static constexpr std::string_view name = "BuiltinDataModel";
  static constexpr std::string_view doc = "A built-in data model: a key and a modality with their representation.";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&BuiltinDataModel::key>("key").doc("Stable key of the data model: a family name, a full stop and a name."),
      field<&BuiltinDataModel::modality>("modality").doc("The modality family."),
      field<&BuiltinDataModel::representation>("representation").doc("The built-in representation of the data model."),
  };
};

}  // namespace ostrel::decode
