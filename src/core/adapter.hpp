// Adapters and model inputs: the adapter registry, the model input spec, the
// planning policy and request, and the search for adapter chains.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "decode.hpp"
#include "identifier.hpp"
#include "json_text.hpp"
#include "ostrel/error.hpp"

namespace ostrel {

using decode::JsonMap;
using json::Value;

// On which data an operation is fitted.
enum class FitScope : std::uint8_t { Stateless, FoldTrain, FullTrain, InferenceOnly };

struct AdapterSpec {
  std::string id;
  std::string version;
  Identifier input_type;
  Identifier input_representation;
  Identifier output_type;
  Identifier output_representation;
  std::uint64_t cost = 0;
  bool lossy = false;
  bool supervised = false;
  bool stateful = false;
  bool deterministic = true;
  FitScope fit_scope = FitScope::Stateless;
  JsonMap params;
};

struct AdapterRegistrySpec {
  std::vector<AdapterSpec> adapters;
};

// The validated registry: adapters in ascending byte order of their ids,
// each id once.
struct AdapterRegistry {
  std::vector<AdapterSpec> adapters;

  const AdapterSpec* find(std::string_view id) const;
  std::size_t size() const { return adapters.size(); }
  bool empty() const { return adapters.empty(); }
  auto begin() const { return adapters.begin(); }
  auto end() const { return adapters.end(); }
};

struct InputPortSpec {
  std::string name;
  std::vector<Identifier> accepted_representations;
  std::vector<Identifier> accepted_types;
  std::optional<std::uint64_t> rank;
  bool multi_source = false;
  bool optional = false;
};

struct ModelInputSpec {
  std::vector<InputPortSpec> ports;
  std::optional<Value> default_fusion;
};

// A set of adapter ids read from a JSON list: sorted, duplicates merged.
struct NameSet {
  std::vector<std::string> items;

  bool contains(std::string_view name) const;
  bool empty() const { return items.empty(); }
  bool operator==(const NameSet&) const = default;
};

struct PlanningPolicy {
  bool allow_lossy = false;
  bool allow_stateful = false;
  bool allow_supervised = false;
  NameSet forbidden_adapters;
  NameSet preferred_adapters;
  bool require_user_choice_on_ambiguity = true;
  std::optional<std::uint64_t> max_hops;  // none: no hop limit
};

struct DataPlanRequest {
  std::string id;
  std::optional<std::vector<Identifier>> source_ids;  // none: every source, by id
  PlanningPolicy planning_policy;
};

// A problem or an open choice reported inside a data plan (and by the path
// search). Lives here rather than with the data plan because the search,
// which the planner builds on, already produces it.
struct PlanIssue {
  std::string code;
  std::string message;
  std::vector<std::string> choices;
};

// Builds the validated registry; the first failing adapter ends it.
std::optional<AdapterRegistry> build_adapter_registry(const AdapterRegistrySpec& spec,
                                                      std::optional<ContractError>& err);
// Takes the list by value so a caller that no longer needs it can move it in.
std::optional<AdapterRegistry> build_adapter_registry(AdapterRegistrySpec&& spec,
                                                      std::optional<ContractError>& err);
std::optional<ContractError> validate_model_input_spec(const ModelInputSpec& spec);

// Decode (and for the registry, build; for the model input spec, validate); nullopt with
// `err` set on failure. A request is only decoded: its checks are the
// planner's.
std::optional<AdapterRegistry> load_adapter_registry(std::string_view text, std::optional<ContractError>& err);
std::optional<ModelInputSpec> load_model_input_spec(std::string_view text, std::optional<ContractError>& err);
std::optional<DataPlanRequest> decode_data_plan_request(std::string_view text, std::optional<ContractError>& err);

// ---------------------------------------------------------------------------
// Path search

inline constexpr std::string_view kIssueNoPath = "no_path";
inline constexpr std::string_view kIssueCostOverflow = "cost_overflow";
inline constexpr std::string_view kIssueAmbiguousPath = "ambiguous_path";

// A chain found by the search.
struct AdapterPath {
  std::vector<AdapterSpec> adapters;  // copies, in application order
  std::uint64_t cost = 0;             // sum of the adapters' costs
  std::uint64_t score = 0;            // sum of their edge weights
};

struct AdapterPathOutcome {
  std::vector<PlanIssue> issues;  // empty on success
  std::optional<AdapterPath> path;
  bool requires_user_choice = false;  // the issue carries choices
};

// The edge weight of an adapter under a policy; nullopt when it overflows.
std::optional<std::uint64_t> adapter_edge_weight(const AdapterSpec& adapter, const PlanningPolicy& policy);

// The graph of the adapters usable under one policy, built once and searched
// any number of times (the planner searches many endpoints with the same
// registry and policy). Refers to the registry and the policy, which must
// outlive it.
class AdapterGraph {
 public:
  AdapterGraph(const AdapterRegistry& registry, const PlanningPolicy& policy);

  // The search with the policy given at construction, except that the
  // ambiguity rule is the one passed here.
  AdapterPathOutcome find(std::string_view start_type, std::string_view start_representation,
                          std::string_view target_type, std::string_view target_representation,
                          bool require_user_choice_on_ambiguity) const;
  AdapterPathOutcome find(std::string_view start_type, std::string_view start_representation,
                          std::string_view target_type, std::string_view target_representation) const {
    return find(start_type, start_representation, target_type, target_representation,
                policy_->require_user_choice_on_ambiguity);
  }

  std::size_t node_count() const { return node_count_; }
  std::size_t edge_count() const { return edges_.size(); }

 private:
  struct Edge {
    std::uint32_t adapter;  // index into the registry (id order)
    std::uint32_t to;       // node index
    std::uint64_t weight;   // valid when !weight_overflow
    bool weight_overflow;
  };
  std::uint32_t node_index(std::string_view type, std::string_view representation) const;
  // What one search between two nodes finds, before the policy's ambiguity
  // rule is applied: the solution paths (sorted, without repeats) and
  // whether a sum overflowed. It depends only on the two nodes, so each pair
  // is searched once per graph (the planner asks the same pairs for every
  // source of a type and again for a common target).
  struct SearchResult {
    std::vector<std::vector<std::uint32_t>> solutions;
    bool overflow = false;
  };
  const SearchResult& search(std::uint32_t start, std::uint32_t target) const;

  const AdapterRegistry* registry_;
  const PlanningPolicy* policy_;
  // Nodes sorted by (type, representation), so node order is that byte order.
  std::vector<std::string_view> node_types_;
  std::vector<std::string_view> node_reps_;
  std::size_t node_count_ = 0;
  // Edges grouped by their input node, each group in ascending adapter id order.
  std::vector<std::uint32_t> first_edge_;  // node_count_ + 1 offsets into edges_
  std::vector<Edge> edges_;
  mutable std::unordered_map<std::uint64_t, SearchResult> memo_;  // (start << 32) | target
};

// One search over a graph built for this call.
AdapterPathOutcome find_adapter_path(const AdapterRegistry& registry, std::string_view start_type,
                                     std::string_view start_representation, std::string_view target_type,
                                     std::string_view target_representation, const PlanningPolicy& policy);

}  // namespace ostrel

namespace ostrel::decode {

using namespace std::string_view_literals;

template <>
struct Enum<FitScope> {
  static constexpr std::array names = {"stateless"sv, "fold_train"sv, "full_train"sv, "inference_only"sv};
};

// Read as a list of strings, kept sorted and without repeats.
template <>
struct Codec<NameSet> {
  static void read(TextReader& r, NameSet& out);
  static void read(const Value& v, NameSet& out);
  static void write(std::string& out, const NameSet& v);
};

template <>
struct Record<AdapterSpec> {
  static constexpr std::string_view name = "AdapterSpec";
  static constexpr std::string_view doc =
      "A registered conversion of data from one type and representation to another.";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&AdapterSpec::id>("id").doc("Name of the adapter, unique within the registry."),
      field<&AdapterSpec::version>("version")
          .doc("Version of the adapter; copied into the metadata of the steps that apply it."),
      field<&AdapterSpec::input_type>("input_type").doc("Identifier of the data type the adapter consumes."),
      field<&AdapterSpec::input_representation>("input_representation")
          .doc("Identifier of the representation the adapter consumes."),
      field<&AdapterSpec::output_type>("output_type").doc("Identifier of the data type the adapter produces."),
      field<&AdapterSpec::output_representation>("output_representation")
          .doc("Identifier of the representation the adapter produces."),
      field<&AdapterSpec::cost, U64>("cost").doc("Planning cost of one application of the adapter."),
      field<&AdapterSpec::lossy>("lossy", Sort::Defaulted)
          .doc("Whether the conversion loses information; such an adapter is used only when the policy allows it."),
      field<&AdapterSpec::supervised>("supervised", Sort::Defaulted)
          .doc("Whether the adapter is supervised; such an adapter is used only when the policy allows it."),
      field<&AdapterSpec::stateful>("stateful", Sort::Defaulted)
          .doc("Whether the adapter keeps fitted state; such an adapter is used only when the policy allows it, and "
               "its fit scope must not be \"stateless\"."),
      field<&AdapterSpec::deterministic>("deterministic", Sort::Defaulted)
          .doc("Must be true: a registry holding a non-deterministic adapter is rejected."),
      field<&AdapterSpec::fit_scope>("fit_scope")
          .doc("On which data the adapter is fitted; copied to the steps that apply it."),
      field<&AdapterSpec::params>("params", Sort::Defaulted)
          .doc("Parameters of the adapter; copied into the metadata of the steps that apply it."),
  };
};

template <>
struct Record<AdapterRegistrySpec> {
  static constexpr std::string_view name = "AdapterRegistrySpec";
  static constexpr std::string_view doc = "The adapters a host offers to the planner.";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&AdapterRegistrySpec::adapters>("adapters", Sort::Defaulted).doc("The adapters, in the host's order."),
  };
};

template <>
struct Record<InputPortSpec> {
  static constexpr std::string_view name = "InputPortSpec";
  static constexpr std::string_view doc = "One input port of a model and the data it accepts.";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&InputPortSpec::name>("name").doc("Name of the port, unique within the model input spec."),
      field<&InputPortSpec::accepted_representations>("accepted_representations")
          .doc("Identifiers of the representations the port accepts, tried in this order."),
      field<&InputPortSpec::accepted_types>("accepted_types")
          .doc("Identifiers of the data types the port accepts, tried in this order."),
      field<&InputPortSpec::rank>("rank", Sort::Optional).doc("The rank the port requires, if any."),
      field<&InputPortSpec::multi_source>("multi_source", Sort::Defaulted)
          .doc("Whether several sources may feed the port (they are then aligned); otherwise exactly one must."),
      field<&InputPortSpec::optional>("optional", Sort::Defaulted)
          .doc("Whether the port may stay unbound when no source can feed it."),
  };
};

template <>
struct Record<ModelInputSpec> {
  static constexpr std::string_view name = "ModelInputSpec";
  static constexpr std::string_view doc = "The input ports of a model.";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&ModelInputSpec::ports>("ports").doc("The model's input ports, planned in this order."),
      field<&ModelInputSpec::default_fusion>("default_fusion", Sort::Optional)
          .doc("How sources fed to one port are fused; the planner reads the \"alignment\" key of an object "
               "(\"inner\", \"left\" or \"outer\")."),
  };
};

template <>
struct Record<PlanningPolicy> {
  static constexpr std::string_view name = "PlanningPolicy";
  static constexpr std::string_view doc = "Restrictions on the adapters the planner may use.";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&PlanningPolicy::allow_lossy>("allow_lossy", Sort::Defaulted).doc("Whether lossy adapters may be used."),
      field<&PlanningPolicy::allow_stateful>("allow_stateful", Sort::Defaulted)
          .doc("Whether stateful adapters may be used."),
      field<&PlanningPolicy::allow_supervised>("allow_supervised", Sort::Defaulted)
          .doc("Whether supervised adapters may be used."),
      field<&PlanningPolicy::forbidden_adapters>("forbidden_adapters", Sort::Defaulted)
          .doc("Names of adapters that must not be used."),
      field<&PlanningPolicy::preferred_adapters>("preferred_adapters", Sort::Defaulted)
          .doc("Names of adapters that the path search favours."),
      field<&PlanningPolicy::require_user_choice_on_ambiguity>("require_user_choice_on_ambiguity", Sort::Defaulted)
          .doc("When several equally good paths exist: report them as choices (true) or take the first one silently "
               "(false)."),
      field<&PlanningPolicy::max_hops>("max_hops", Sort::Defaulted)
          .doc("The longest adapter chain allowed; null for no limit."),
  };
};

template <>
struct Record<DataPlanRequest> {
  static constexpr std::string_view name = "DataPlanRequest";
  static constexpr std::string_view doc = "A request to plan how the sources of a dataset reach a model's inputs.";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&DataPlanRequest::id>("id").doc("Name of the plan to make; it becomes the plan's id."),
      field<&DataPlanRequest::source_ids>("source_ids", Sort::Optional)
          .doc("The sources to plan for, in this order; null or absent for every source, ordered by id."),
      field<&DataPlanRequest::planning_policy>("planning_policy", Sort::Defaulted)
          .doc("Restrictions for the adapter search."),
  };
};

template <>
struct Record<PlanIssue> {
  static constexpr std::string_view name = "PlanIssue";
  static constexpr std::string_view doc = "A problem or an open choice reported by the planner.";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&PlanIssue::code>("code").doc("Machine-readable code of the issue, such as \"ambiguous_path\"."),
      field<&PlanIssue::message>("message").doc("Human-readable description of the issue."),
      field<&PlanIssue::choices>("choices", Sort::Defaulted).doc("Alternatives offered to the user."),
  };
};

}  // namespace ostrel::decode
