// adapter-path: runs the adapter path search, which the module only reaches
// through the planner (and whose no-path and overflow outcomes the planner
// never shows).
//
// Input: {"registry": AdapterRegistrySpec, "policy": PlanningPolicy (optional),
//         "queries": [[start_type, start_rep, target_type, target_rep
//                      (, require_user_choice_on_ambiguity)], ...]}
// Output: {"outcomes": [{"issues": [...], "path": {"adapters": [ids], "cost": n,
//          "score": n} | null, "requires_user_choice": b}, ...]}
// With --time, also "nanoseconds": {"graph": n, "searches": n}: the graph is
// built once for all queries, as the planner does for one request.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "adapter.hpp"
#include "commands.hpp"
#include "decode.hpp"
#include "json_text.hpp"

namespace harness {

namespace {

using ostrel::json::Value;

// The `fields` tuple in the record below lists these members in the order of the input's query
// array; keep the two in step.
struct PathQuery {
  std::string start_type;
  std::string start_representation;
  std::string target_type;
  std::string target_representation;
  std::optional<bool> require_user_choice;  // the policy's rule when absent
};

// The registry is moved out once decoded, while the policy and queries are read until the searches
// end.
struct SearchInput {
  ostrel::AdapterRegistrySpec registry;
  ostrel::PlanningPolicy policy;
  std::vector<PathQuery> queries;
};

// Appends one outcome as compact JSON. A missing path becomes null, while a path without adapters
// still gives an object with an empty array. Adapters are reduced to their ids.
void write_outcome(std::string& out, const ostrel::AdapterPathOutcome& o) {
  out += "{\"issues\":";
  ostrel::decode::Codec<std::vector<ostrel::PlanIssue>>::write(out, o.issues);
  out += ",\"path\":";
  if (o.path) {
    out += "{\"adapters\":[";
    for (std::size_t k = 0; k < o.path->adapters.size(); ++k) {
      if (k) out += ',';
      ostrel::json::write_string(out, o.path->adapters[k].id);
    }
    out += "],\"cost\":";
    ostrel::json::write_u64(out, o.path->cost);
    out += ",\"score\":";
    ostrel::json::write_u64(out, o.path->score);
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"requires_user_choice\":";
  out += o.requires_user_choice ? "true" : "false";
  out += '}';
}

}  // namespace

}  // namespace harness

namespace ostrel::decode {

// A specialisation must stand in a namespace enclosing its template, so `harness` is closed and
// reopened around these two. Both must come before decode_text is used with SearchInput below.
template <>
struct Record<harness::PathQuery> {
  static constexpr std::string_view name = "PathQuery";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{
      field<&harness::PathQuery::start_type>("start_type"),
      field<&harness::PathQuery::start_representation>("start_representation"),
      field<&harness::PathQuery::target_type>("target_type"),
      field<&harness::PathQuery::target_representation>("target_representation"),
      field<&harness::PathQuery::require_user_choice>("require_user_choice", Sort::Defaulted),
  };
};

template <>
struct Record<harness::SearchInput> {
  static constexpr std::string_view name = "SearchInput";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{
      field<&harness::SearchInput::registry>("registry"),
      field<&harness::SearchInput::policy>("policy", Sort::Defaulted),
      field<&harness::SearchInput::queries>("queries"),
  };
};

}  // namespace ostrel::decode

namespace harness {

// Checks the flags, decodes, builds the registry and the graph, runs the searches and only then
// writes. `out` is therefore untouched whenever a failure status is returned.
int adapter_path_transform(Args flags, std::string_view input, std::string& out, std::string& err) {
  bool timed = false;
  // Done before decoding, so an unknown option is a usage error even when the input is malformed
  // too.
  for (std::string_view f : flags) {
    if (f == "--time") {
      timed = true;
    } else {
      err = "adapter-path: unknown option " + std::string(f) + "\n";
      return kExitUsage;
    }
  }
  SearchInput in;
  std::optional<ostrel::ContractError> failure;
  // `failure` is shared with the registry build below and is read only after one of the two steps
  // has failed.
  if (!ostrel::decode::decode_text(input, in, failure)) {
    err = failure->message() + "\n";
    return kExitFailure;
  }
  // Takes the registry out of `in`, which must not be used for it afterwards; `in.policy` and
  // `in.queries` stay intact.
  auto registry = ostrel::build_adapter_registry(std::move(in.registry), failure);
  if (!registry) {
    err = failure->message() + "\n";
    return kExitFailure;
  }

  using Clock = std::chrono::steady_clock;
  // Decoding and the registry build are finished by now, so the first interval covers the graph
  // construction alone.
  const auto t0 = Clock::now();
  const ostrel::AdapterGraph graph(*registry, in.policy);
  const auto t1 = Clock::now();
  // Outcomes are collected first and written after t2, which keeps JSON formatting out of the
  // search time.
  std::vector<ostrel::AdapterPathOutcome> outcomes;
  outcomes.reserve(in.queries.size());
  for (const PathQuery& q : in.queries) {
    // Tests whether the query gave a value, not what it is: an explicit false is passed on too,
    // and only an absent one takes the shorter overload.
    outcomes.push_back(q.require_user_choice
                           ? graph.find(q.start_type, q.start_representation, q.target_type,
                                        q.target_representation, *q.require_user_choice)
                           : graph.find(q.start_type, q.start_representation, q.target_type,
                                        q.target_representation));
  }
  const auto t2 = Clock::now();

  out += "{\"outcomes\":[";
  for (std::size_t k = 0; k < outcomes.size(); ++k) {
    if (k) out += ',';
    write_outcome(out, outcomes[k]);
  }
  out += ']';
  if (timed) {
    // A steady clock does not run backwards, so the differences are not negative and the cast to
    // unsigned keeps their value.
    auto ns = [](auto d) { return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()); };
    out += ",\"nanoseconds\":{\"graph\":";
    ostrel::json::write_u64(out, ns(t1 - t0));
    out += ",\"searches\":";
    ostrel::json::write_u64(out, ns(t2 - t1));
    out += '}';
  }
  out += '}';
  return kExitOk;
}

}  // namespace harness
