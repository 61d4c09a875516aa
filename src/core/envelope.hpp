// The coordinator data-plan envelope: coordinator relations, predict
// cohorts, the wire form (versions 1 and 2), validation and building.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decode.hpp"
#include "identifier.hpp"
#include "plan.hpp"
#include "relation.hpp"
#include "schema.hpp"

namespace ostrel {

// The wire names sit in `Enum<CoordinatorEntityUnitLevel>::names` in this same order, and that
// array holds nothing but names, so position is the sole link between the two. Adding or moving an
// enumerator here needs the same change there; otherwise a level would be read or written under
// another level's name.
enum class CoordinatorEntityUnitLevel : std::uint8_t { PhysicalSample, SourceSample, Observation, Combo };

// Just `observation_id` and `sample_id` are registered without `Sort::Defaulted` further down, so
// they are the two keys that a record has to supply. The initializers here and the empty optionals
// give the state of a field that was not given, so changing one changes the meaning of shorter
// texts.
struct CoordinatorRelation {
  CoordinatorEntityUnitLevel unit_level = CoordinatorEntityUnitLevel::Observation;
  std::optional<std::string> unit_id;
  Identifier observation_id;
  Identifier sample_id;
  std::optional<Identifier> source_id;
  std::optional<std::string> rep_id;
  std::optional<Identifier> target_id;
  std::optional<Identifier> group_id;
  std::optional<Identifier> origin_sample_id;
  std::optional<std::string> derived_unit_id;
  std::vector<Identifier> component_observation_ids;
  std::optional<double> sample_influence_weight;
  std::optional<std::string> quality_flag;
  bool is_augmented = false;
  bool excluded = false;
  JsonMap metadata;
  std::vector<std::string> tags;
};

// A struct around the vector rather than a bare vector: it gives the set its own `Record` entry,
// with a `records` key on the wire, and lets that key use its own codec.
struct CoordinatorRelationSet {
  std::vector<CoordinatorRelation> records;
};

enum class PredictCohortRole : std::uint8_t { ExternalTest, Inference };

// Member order matters here. The eight fields before `cohort_fingerprint` are the ones that are
// hashed, and the fingerprint comes last because it cannot be part of its own input. A new field
// placed before it changes which fields are the first eight.
struct PredictCohort {
  PredictCohortRole role = PredictCohortRole::ExternalTest;
  std::vector<Identifier> physical_sample_ids;
  std::vector<Identifier> origin_sample_ids;
  std::vector<std::string> target_names;
  std::string relation_fingerprint;
  CoordinatorRelationSet relations;
  std::string data_content_fingerprint;
  // Absent for an inference cohort. The ordinary record form then leaves the key out, while the
  // hashed form still writes the field, so the two texts differ by more than the missing
  // `cohort_fingerprint`.
  std::optional<std::string> target_content_fingerprint;
  std::string cohort_fingerprint;
};

// The hashed part of a cohort: its first eight fields, all written.
struct FingerprintInput {
  // Borrowed, not owned: the cohort has to outlive this wrapper, which is meant to exist just
  // while the hashed text is written.
  const PredictCohort* cohort;
};

struct CoordinatorEnvelopeWire {
  // Version 1 is the form without a predict cohort. A text that has no `schema_version` key counts
  // as version 1, so a writer that adds a cohort must also set this to 2.
  std::uint32_t schema_version = 1;
  std::string schema_fingerprint;
  std::string plan_fingerprint;
  std::optional<std::string> relation_fingerprint;
  std::optional<std::string> data_content_fingerprint;
  std::optional<std::string> target_content_fingerprint;
  DataPlan plan;
  std::optional<CoordinatorRelationSet> coordinator_relations;
  std::optional<PredictCohort> predict_cohort;
  JsonMap metadata;
};

// The unit id of a relation, or a Validation error in `err`.
std::optional<std::string> effective_unit_id(const CoordinatorRelation& r, std::optional<ContractError>& err);
// The `validate_*` functions return the error itself, so an empty optional means that the check
// passed and `if (validate_...(x))` enters the failure branch. This is the reverse of the
// functions taking `err`, where an empty result is the failure.
std::optional<ContractError> validate_coordinator_relation_set(const CoordinatorRelationSet& set);
std::optional<std::string> coordinator_relation_set_fingerprint(const CoordinatorRelationSet& set,
                                                                std::optional<ContractError>& err);

std::optional<std::string> predict_cohort_fingerprint(const PredictCohort& c, std::optional<ContractError>& err);
std::optional<ContractError> validate_predict_cohort(const PredictCohort& c);
// `training` is a plain reference, whereas an envelope holds its relations as an optional. A
// caller starting from `coordinator_relations` has to check that it is present before unwrapping
// it for this call.
std::optional<ContractError> validate_predict_cohort_against_training(const PredictCohort& c,
                                                                      const CoordinatorRelationSet& training);

std::optional<CoordinatorEnvelopeWire> decode_coordinator_envelope(std::string_view text,
                                                                   std::optional<ContractError>& err);
std::optional<ContractError> validate_coordinator_envelope(const CoordinatorEnvelopeWire& e);
// There is no `err` parameter and no optional result, so the signature offers no way to report an
// inconsistent envelope. Checking is a separate call to `validate_coordinator_envelope`.
std::string write_coordinator_envelope(const CoordinatorEnvelopeWire& e);

std::optional<CoordinatorRelationSet> coordinator_relations_from_table(const SampleRelationTable& table,
                                                                       std::optional<ContractError>& err);
std::optional<CoordinatorEnvelopeWire> build_coordinator_data_plan_envelope(const DatasetSchema& schema,
                                                                            const DataPlan& plan,
                                                                            const SampleRelationTable* table,
                                                                            std::optional<ContractError>& err);

}  // namespace ostrel

namespace ostrel::decode {

template <>
struct Enum<CoordinatorEntityUnitLevel> {
  // Listed by enumerator value: `PhysicalSample` is 0 and pairs with "physical_sample", `Combo` is
  // 3 and pairs with "combo". These strings are part of the wire form, so changing one stops older
  // texts from matching.
  static constexpr std::array names = {"physical_sample"sv, "source_sample"sv, "observation"sv, "combo"sv};
};

template <>
struct Enum<PredictCohortRole> {
  // Follows the enumerator order of `PredictCohortRole`: 0 is "external_test" and 1 is
  // "inference".
  static constexpr std::array names = {"external_test"sv, "inference"sv};
};

template <>
struct Record<CoordinatorRelation> {
  using R = CoordinatorRelation;
  static constexpr std::string_view name = "CoordinatorRelation";
  static constexpr std::string_view doc =
      "One observation, the unit it contributes to, and its links to samples, sources, targets and groups.";
  // Extra keys in a relation are tolerated, but the struct has no member to hold them, so they are
  // gone once the record is written again. `metadata` is the place for annotations that must
  // survive.
  static constexpr bool deny_unknown = false;
  // Each entry ties a member pointer to its key, so renaming a C++ member leaves the wire form
  // alone while editing the quoted key changes it. A field with an `Emit::Omit...` option must
  // also be `Sort::Defaulted`: a record with `excluded` false is written without that key, and
  // reading it back works because the missing key falls back to false.
  static constexpr auto fields = std::tuple{
      field<&R::unit_level>("unit_level", Sort::Defaulted)
          .doc("What a unit is: the physical sample, one source's view of it, the observation, or a combination of "
               "observations."),
      field<&R::unit_id>("unit_id", Sort::Defaulted)
          .doc("Explicit unit id; overrides the one derived from the unit level."),
      field<&R::observation_id>("observation_id").doc("The observation."),
      field<&R::sample_id>("sample_id").doc("The physical sample of the observation."),
      field<&R::source_id>("source_id", Sort::Defaulted).doc("The source that produced the observation."),
      field<&R::rep_id>("rep_id", Sort::Defaulted).doc("Label of the repeated measurement."),
      field<&R::target_id>("target_id", Sort::Defaulted).doc("The target of the observation."),
      field<&R::group_id>("group_id", Sort::Defaulted).doc("The group of the sample."),
      field<&R::origin_sample_id>("origin_sample_id", Sort::Defaulted)
          .doc("The sample of the origin observation (augmented observations and combined units)."),
      field<&R::derived_unit_id>("derived_unit_id", Sort::Defaulted).doc("Id of a combined unit."),
      field<&R::component_observation_ids>("component_observation_ids", Sort::Defaulted)
          .doc("The observations combined into a combined unit."),
      field<&R::sample_influence_weight>("sample_influence_weight", Sort::Defaulted)
          .doc("Weight of this record's sample."),
      field<&R::quality_flag>("quality_flag", Sort::Defaulted).doc("Free-text quality label."),
      field<&R::is_augmented>("is_augmented", Sort::Defaulted).doc("Whether the observation is synthetic."),
      field<&R::excluded>("excluded", Sort::Defaulted, Emit::OmitFalse).doc("Whether the record is excluded from use."),
      field<&R::metadata>("metadata", Sort::Defaulted, Emit::OmitEmpty).doc("Free-form annotations."),
      field<&R::tags>("tags", Sort::Defaulted, Emit::OmitEmpty).doc("Free-form labels, in order."),
  };
};

// The records of a relation set, often a long list of large records: read
// into room reserved from the length of the text once a few have been read,
// so the list is not moved while it grows and its pages are faulted in once.
struct RelationRecordsCodec {
  using Records = std::vector<CoordinatorRelation>;
  // The overload for text is the one with special handling, since its reserve is estimated from
  // the text length. The other two functions forward to the ordinary vector codec, which keeps the
  // wire form the same as that of a plain list.
  static void read(TextReader& r, Records& out);
  // An already parsed `Value` offers no remaining text to estimate from, so the ordinary codec
  // does the work.
  static void read(const Value& v, Records& out) { Codec<Records>::read(v, out); }
  static void write(std::string& out, const Records& v) { Codec<Records>::write(out, v); }
};

template <>
struct Record<CoordinatorRelationSet> {
  static constexpr std::string_view name = "CoordinatorRelationSet";
  static constexpr std::string_view doc = "The coordinator relations of a set of observations.";
  static constexpr bool deny_unknown = false;
  // The second template argument replaces the codec that would otherwise be picked from the
  // member's type. Without it the records would still decode, but through the plain vector path.
  static constexpr auto fields = std::tuple{
      field<&CoordinatorRelationSet::records, RelationRecordsCodec>("records", Sort::Defaulted)
          .doc("The relations, one per observation."),
  };
};

template <>
struct Record<PredictCohort> {
  using R = PredictCohort;
  static constexpr std::string_view name = "PredictCohort";
  static constexpr std::string_view doc =
      "The samples a trained pipeline is applied to, with the fingerprints that bind them; unknown keys are rejected.";
  // Stricter than the other records here: an unknown key would have no member to land in and so
  // could not take part in `cohort_fingerprint`. The relations nested inside have records of their
  // own with this flag false.
  static constexpr bool deny_unknown = true;
  // The entries follow the struct's member order, with `cohort_fingerprint` last.
  // `target_content_fingerprint` is the one optional field; the role decides whether it must be
  // there, which this table cannot express and validation has to check.
  static constexpr auto fields = std::tuple{
      field<&R::role>("role").doc("An external test set (targets known) or an inference set (targets unknown)."),
      field<&R::physical_sample_ids>("physical_sample_ids")
          .doc("The physical samples covered, in ascending byte order without repeats."),
      field<&R::origin_sample_ids>("origin_sample_ids")
          .doc("The origin samples covered, in ascending byte order without repeats."),
      field<&R::target_names>("target_names").doc("Names of the targets: at least one, without repeats, none blank."),
      field<&R::relation_fingerprint>("relation_fingerprint").doc("Fingerprint of the cohort's relations."),
      field<&R::relations>("relations").doc("The cohort's coordinator relations."),
      field<&R::data_content_fingerprint>("data_content_fingerprint")
          .doc("Fingerprint of the data content: 64 hexadecimal characters."),
      field<&R::target_content_fingerprint>("target_content_fingerprint", Sort::Defaulted, Emit::OmitAbsent)
          .doc("Fingerprint of the target content: 64 hexadecimal characters; required for an external test set, not "
               "allowed for an inference set."),
      field<&R::cohort_fingerprint>("cohort_fingerprint").doc("Fingerprint of the cohort's other fields."),
  };
};

// A separate type so that one cohort can be written in two ways: `Record<PredictCohort>` gives the
// wire form and this codec gives the text to hash. There is no `read`, because the hashed text is
// not decoded again. Changing what `write` emits changes the fingerprint of existing cohorts.
template <>
struct Codec<FingerprintInput> {
  static void write(std::string& out, const FingerprintInput& v);
};

template <>
struct Record<CoordinatorEnvelopeWire> {
  using R = CoordinatorEnvelopeWire;
  static constexpr std::string_view name = "CoordinatorEnvelopeWire";
  static constexpr std::string_view doc =
      "A data plan bound by fingerprints to a dataset schema and sample relations, as a pipeline coordinator keeps it.";
  static constexpr bool deny_unknown = false;
  // `relation_fingerprint` and `coordinator_relations` carry no `Emit::OmitAbsent`, unlike the two
  // content fingerprints and `predict_cohort`. Adding or dropping that option alters the text
  // written for an envelope that lacks the field, even though both forms can be read back.
  static constexpr auto fields = std::tuple{
      field<&R::schema_version>("schema_version", Sort::Defaulted)
          .doc("Version of the envelope: 1, or 2 for one that carries a predict cohort."),
      field<&R::schema_fingerprint>("schema_fingerprint")
          .doc("Fingerprint of the dataset schema: 64 hexadecimal characters."),
      field<&R::plan_fingerprint>("plan_fingerprint").doc("Fingerprint of the envelope's plan; must match it."),
      field<&R::relation_fingerprint>("relation_fingerprint", Sort::Defaulted)
          .doc("Fingerprint of the sample relation table the relations came from: 64 hexadecimal characters."),
      field<&R::data_content_fingerprint>("data_content_fingerprint", Sort::Defaulted, Emit::OmitAbsent)
          .doc("Fingerprint of the data content: 64 hexadecimal characters."),
      field<&R::target_content_fingerprint>("target_content_fingerprint", Sort::Defaulted, Emit::OmitAbsent)
          .doc("Fingerprint of the target content: 64 hexadecimal characters."),
      field<&R::plan>("plan").doc("The data plan."),
      field<&R::coordinator_relations>("coordinator_relations", Sort::Defaulted)
          .doc("The relations of the training data."),
      field<&R::predict_cohort>("predict_cohort", Sort::Defaulted, Emit::OmitAbsent)
          .doc("The cohort to predict (version 2 only)."),
      field<&R::metadata>("metadata", Sort::Defaulted).doc("Free-form annotations."),
  };
};

}  // namespace ostrel::decode
