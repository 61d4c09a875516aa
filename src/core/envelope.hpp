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

enum class CoordinatorEntityUnitLevel : std::uint8_t { PhysicalSample, SourceSample, Observation, Combo };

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

struct CoordinatorRelationSet {
  std::vector<CoordinatorRelation> records;
};

enum class PredictCohortRole : std::uint8_t { ExternalTest, Inference };

struct PredictCohort {
  PredictCohortRole role = PredictCohortRole::ExternalTest;
  std::vector<Identifier> physical_sample_ids;
  std::vector<Identifier> origin_sample_ids;
  std::vector<std::string> target_names;
  std::string relation_fingerprint;
  CoordinatorRelationSet relations;
  std::string data_content_fingerprint;
  std::optional<std::string> target_content_fingerprint;
  std::string cohort_fingerprint;
};

// The hashed part of a cohort: its first eight fields, all written.
struct FingerprintInput {
  const PredictCohort* cohort;
};

struct CoordinatorEnvelopeWire {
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
std::optional<ContractError> validate_coordinator_relation_set(const CoordinatorRelationSet& set);
std::optional<std::string> coordinator_relation_set_fingerprint(const CoordinatorRelationSet& set,
                                                                std::optional<ContractError>& err);

std::optional<std::string> predict_cohort_fingerprint(const PredictCohort& c, std::optional<ContractError>& err);
std::optional<ContractError> validate_predict_cohort(const PredictCohort& c);
std::optional<ContractError> validate_predict_cohort_against_training(const PredictCohort& c,
                                                                      const CoordinatorRelationSet& training);

std::optional<CoordinatorEnvelopeWire> decode_coordinator_envelope(std::string_view text,
                                                                   std::optional<ContractError>& err);
std::optional<ContractError> validate_coordinator_envelope(const CoordinatorEnvelopeWire& e);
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
  static constexpr std::array names = {"physical_sample"sv, "source_sample"sv, "observation"sv, "combo"sv};
};

template <>
struct Enum<PredictCohortRole> {
  static constexpr std::array names = {"external_test"sv, "inference"sv};
};

template <>
struct Record<CoordinatorRelation> {
  using R = CoordinatorRelation;
  static constexpr std::string_view name = "CoordinatorRelation";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&R::unit_level>("unit_level", Sort::Defaulted),
      field<&R::unit_id>("unit_id", Sort::Defaulted),
      field<&R::observation_id>("observation_id"),
      field<&R::sample_id>("sample_id"),
      field<&R::source_id>("source_id", Sort::Defaulted),
      field<&R::rep_id>("rep_id", Sort::Defaulted),
      field<&R::target_id>("target_id", Sort::Defaulted),
      field<&R::group_id>("group_id", Sort::Defaulted),
      field<&R::origin_sample_id>("origin_sample_id", Sort::Defaulted),
      field<&R::derived_unit_id>("derived_unit_id", Sort::Defaulted),
      field<&R::component_observation_ids>("component_observation_ids", Sort::Defaulted),
      field<&R::sample_influence_weight>("sample_influence_weight", Sort::Defaulted),
      field<&R::quality_flag>("quality_flag", Sort::Defaulted),
      field<&R::is_augmented>("is_augmented", Sort::Defaulted),
      field<&R::excluded>("excluded", Sort::Defaulted, Emit::OmitFalse),
      field<&R::metadata>("metadata", Sort::Defaulted, Emit::OmitEmpty),
      field<&R::tags>("tags", Sort::Defaulted, Emit::OmitEmpty),
  };
};

// The records of a relation set, often a long list of large records: read
// into room reserved from the length of the text once a few have been read,
// so the list is not moved while it grows and its pages are faulted in once.
struct RelationRecordsCodec {
  using Records = std::vector<CoordinatorRelation>;
  static void read(TextReader& r, Records& out);
  static void read(const Value& v, Records& out) { Codec<Records>::read(v, out); }
  static void write(std::string& out, const Records& v) { Codec<Records>::write(out, v); }
};

template <>
struct Record<CoordinatorRelationSet> {
  static constexpr std::string_view name = "CoordinatorRelationSet";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&CoordinatorRelationSet::records, RelationRecordsCodec>("records", Sort::Defaulted),
  };
};

template <>
struct Record<PredictCohort> {
  using R = PredictCohort;
  static constexpr std::string_view name = "PredictCohort";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{
      field<&R::role>("role"),
      field<&R::physical_sample_ids>("physical_sample_ids"),
      field<&R::origin_sample_ids>("origin_sample_ids"),
      field<&R::target_names>("target_names"),
      field<&R::relation_fingerprint>("relation_fingerprint"),
      field<&R::relations>("relations"),
      field<&R::data_content_fingerprint>("data_content_fingerprint"),
      field<&R::target_content_fingerprint>("target_content_fingerprint", Sort::Defaulted, Emit::OmitAbsent),
      field<&R::cohort_fingerprint>("cohort_fingerprint"),
  };
};

template <>
struct Codec<FingerprintInput> {
  static void write(std::string& out, const FingerprintInput& v);
};

template <>
struct Record<CoordinatorEnvelopeWire> {
  using R = CoordinatorEnvelopeWire;
  static constexpr std::string_view name = "CoordinatorEnvelopeWire";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&R::schema_version>("schema_version", Sort::Defaulted),
      field<&R::schema_fingerprint>("schema_fingerprint"),
      field<&R::plan_fingerprint>("plan_fingerprint"),
      field<&R::relation_fingerprint>("relation_fingerprint", Sort::Defaulted),
      field<&R::data_content_fingerprint>("data_content_fingerprint", Sort::Defaulted, Emit::OmitAbsent),
      field<&R::target_content_fingerprint>("target_content_fingerprint", Sort::Defaulted, Emit::OmitAbsent),
      field<&R::plan>("plan"),
      field<&R::coordinator_relations>("coordinator_relations", Sort::Defaulted),
      field<&R::predict_cohort>("predict_cohort", Sort::Defaulted, Emit::OmitAbsent),
      field<&R::metadata>("metadata", Sort::Defaulted),
  };
};

}  // namespace ostrel::decode
