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
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&AdapterSpec::id>("id"),
      field<&AdapterSpec::version>("version"),
      field<&AdapterSpec::input_type>("input_type"),
      field<&AdapterSpec::input_representation>("input_representation"),
      field<&AdapterSpec::output_type>("output_type"),
      field<&AdapterSpec::output_representation>("output_representation"),
      field<&AdapterSpec::cost, U64>("cost"),
      field<&AdapterSpec::lossy>("lossy", Sort::Defaulted),
      field<&AdapterSpec::supervised>("supervised", Sort::Defaulted),
      field<&AdapterSpec::stateful>("stateful", Sort::Defaulted),
      field<&AdapterSpec::deterministic>("deterministic", Sort::Defaulted),
      field<&AdapterSpec::fit_scope>("fit_scope"),
      field<&AdapterSpec::params>("params", Sort::Defaulted),
  };
};

template <>
struct Record<AdapterRegistrySpec> {
  static constexpr std::string_view name = "AdapterRegistrySpec";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&AdapterRegistrySpec::adapters>("adapters", Sort::Defaulted),
  };
};

template <>
struct Record<InputPortSpec> {
  static constexpr std::string_view name = "InputPortSpec";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&InputPortSpec::name>("name"),
      field<&InputPortSpec::accepted_representations>("accepted_representations"),
      field<&InputPortSpec::accepted_types>("accepted_types"),
      field<&InputPortSpec::rank>("rank", Sort::Optional),
      field<&InputPortSpec::multi_source>("multi_source", Sort::Defaulted),
      field<&InputPortSpec::optional>("optional", Sort::Defaulted),
  };
};

template <>
struct Record<ModelInputSpec> {
  static constexpr std::string_view name = "ModelInputSpec";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&ModelInputSpec::ports>("ports"),
      field<&ModelInputSpec::default_fusion>("default_fusion", Sort::Optional),
  };
};

template <>
struct Record<PlanningPolicy> {
  static constexpr std::string_view name = "PlanningPolicy";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&PlanningPolicy::allow_lossy>("allow_lossy", Sort::Defaulted),
      field<&PlanningPolicy::allow_stateful>("allow_stateful", Sort::Defaulted),
      field<&PlanningPolicy::allow_supervised>("allow_supervised", Sort::Defaulted),
      field<&PlanningPolicy::forbidden_adapters>("forbidden_adapters", Sort::Defaulted),
      field<&PlanningPolicy::preferred_adapters>("preferred_adapters", Sort::Defaulted),
      field<&PlanningPolicy::require_user_choice_on_ambiguity>("require_user_choice_on_ambiguity", Sort::Defaulted),
      field<&PlanningPolicy::max_hops>("max_hops", Sort::Defaulted),
  };
};

template <>
struct Record<DataPlanRequest> {
  static constexpr std::string_view name = "DataPlanRequest";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&DataPlanRequest::id>("id"),
      field<&DataPlanRequest::source_ids>("source_ids", Sort::Optional),
      field<&DataPlanRequest::planning_policy>("planning_policy", Sort::Defaulted),
  };
};

template <>
struct Record<PlanIssue> {
  static constexpr std::string_view name = "PlanIssue";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&PlanIssue::code>("code"),
      field<&PlanIssue::message>("message"),
      field<&PlanIssue::choices>("choices", Sort::Defaulted),
  };
};

}  // namespace ostrel::decode
