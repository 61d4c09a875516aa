// The data plan: its records, validation and fingerprint; and the model
// input planner that turns a schema, a model input spec, a registry and a
// request into a plan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter.hpp"
#include "decode.hpp"
#include "identifier.hpp"
#include "json_text.hpp"
#include "ostrel/error.hpp"
#include "schema.hpp"

namespace ostrel {

enum class DataPlanStepKind : std::uint8_t { Materialize, Adapt, Align, Join, Collate };

// PlanIssue lives in adapter.hpp: the path search produces it too.

struct DataPlanStep {
  DataPlanStepKind kind = DataPlanStepKind::Materialize;
  std::optional<Identifier> source_id;
  std::optional<std::string> adapter_id;
  std::optional<Identifier> input_representation;
  std::optional<Identifier> output_representation;
  FitScope fit_scope = FitScope::Stateless;
  bool requires_user_choice = false;
  // Wiring: `output` (what the step produces), `input` / `inputs` (what it
  // consumes); other keys are free.
  JsonMap metadata;
};

struct DataPlan {
  std::string id;
  std::vector<DataPlanStep> steps;
  Identifier output_representation;
  std::vector<PlanIssue> issues;
};

// How fused sources are aligned; read from the model input spec's `default_fusion`.
enum class AlignmentMode : std::uint8_t { Inner, Left, Outer };

std::optional<ContractError> validate_data_plan(const DataPlan& plan);
// Decodes and validates; nullopt on failure with `err` set.
std::optional<DataPlan> load_data_plan(std::string_view text, std::optional<ContractError>& err);
// The fingerprint of the validated plan (record form), or the validation
// error in `err`.
std::optional<std::string> data_plan_fingerprint(const DataPlan& plan, std::optional<ContractError>& err);

// A source routed to a port: the chain that brings it to one accepted
// representation, and the issues to report for it.
struct SourceRoute {
  const SourceDescriptor* source = nullptr;  // into the schema being planned
  Identifier target_representation;
  std::vector<AdapterSpec> adapters;
  std::uint64_t cost = 0;
  std::uint64_t score = 0;
  std::vector<PlanIssue> issues;
};

// Routes one source to a port over a graph built for the request's policy;
// nullopt when no accepted (type, representation) can be reached.
std::optional<SourceRoute> route_source_to_port(const SourceDescriptor& source, const InputPortSpec& port,
                                                const AdapterGraph& graph);

// The alignment named by `default_fusion` ("inner" unless it is an object
// with an `alignment` key), or a Validation error in `err`.
std::optional<AlignmentMode> read_fusion_alignment(const std::optional<json::Value>& default_fusion,
                                                   std::optional<ContractError>& err);

// Validates the schema and the model input spec, then plans; nullopt with `err` set on
// the first failure.
std::optional<DataPlan> plan_model_input(const DatasetSchema& schema, const ModelInputSpec& spec,
                                         const AdapterRegistry& registry, const DataPlanRequest& request,
                                         std::optional<ContractError>& err);

}  // namespace ostrel

namespace ostrel::decode {

using namespace std::string_view_literals;

template <>
struct Enum<DataPlanStepKind> {
  static constexpr std::array names = {"materialize"sv, "adapt"sv, "align"sv, "join"sv, "collate"sv};
};

template <>
struct Enum<AlignmentMode> {
  static constexpr std::array names = {"inner"sv, "left"sv, "outer"sv};
};

template <>
struct Record<DataPlanStep> {
  static constexpr std::string_view name = "DataPlanStep";
  static constexpr std::string_view doc = "One step of a data plan.";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&DataPlanStep::kind>("kind").doc("What the step does."),
      field<&DataPlanStep::source_id>("source_id", Sort::Optional).doc("The source the step reads or works for."),
      field<&DataPlanStep::adapter_id>("adapter_id", Sort::Optional).doc("The adapter the step applies (adapt steps)."),
      field<&DataPlanStep::input_representation>("input_representation", Sort::Optional)
          .doc("Representation of the data the step consumes."),
      field<&DataPlanStep::output_representation>("output_representation", Sort::Optional)
          .doc("Representation of the data the step produces."),
      field<&DataPlanStep::fit_scope>("fit_scope").doc("On which data the step's operation is fitted."),
      field<&DataPlanStep::requires_user_choice>("requires_user_choice", Sort::Defaulted)
          .doc("Whether the step waits for a decision of the user."),
      field<&DataPlanStep::metadata>("metadata", Sort::Defaulted)
          .doc("Wiring and parameters: \"output\" names what the step produces, \"input\" or \"inputs\" what it "
               "consumes; other keys are free."),
  };
};

template <>
struct Record<DataPlan> {
  static constexpr std::string_view name = "DataPlan";
  static constexpr std::string_view doc = "The steps that turn the sources of a dataset into the inputs of a model.";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&DataPlan::id>("id").doc("Name of the plan; must not be blank."),
      field<&DataPlan::steps>("steps").doc("The steps, in execution order."),
      field<&DataPlan::output_representation>("output_representation")
          .doc("Identifier of the representation the plan delivers."),
      field<&DataPlan::issues>("issues", Sort::Defaulted).doc("Problems and open choices reported by the planner."),
  };
};

}  // namespace ostrel::decode
