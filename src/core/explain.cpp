// Explain: the planner's own routing of each source to each port, with the
// reasons a source got no route. A failed search is asked again over graphs
// that each lift one rule of the policy (hop limit, forbidden adapters,
// lossy, stateful, supervised adapters); the rule whose lifting opens a path
// is the reason.
#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter.hpp"
#include "builtin_models.hpp"
#include "decode.hpp"
#include "diagnostics.hpp"
#include "json_text.hpp"
#include "plan.hpp"
#include "schema.hpp"

namespace ostrel::diag {

namespace {

using json::Value;

std::string ticked(std::string_view s) {
  std::string out = "`";
  out += s;
  out += '`';
  return out;
}

// The first five values each index a policy copy with one rule lifted; kAll indexes the copy with
// all five lifted and is also the bound of the loops over single rules. A new rule therefore
// belongs before kAll, and kLiftCount sizes the arrays.
enum Lift : std::size_t { kHops, kForbid, kLossy, kStateful, kSupervised, kAll, kLiftCount };

// Holds references and pointers into its four inputs, so they must outlive it and stay unchanged.
// The list of selected sources is appended to and not reset, so one object serves one run().
class Explainer {
 public:
  Explainer(const DatasetSchema& schema, const ModelInputSpec& spec, const AdapterRegistry& registry,
            const DataPlanRequest& request)
      : schema_(schema), spec_(spec), registry_(registry), policy_(request.planning_policy), request_(request),
        graph_(registry, policy_) {
    // Every slot, kAll included, starts as a full copy of the request's policy, so settings that
    // are not lifted, such as the preferred adapters, still apply in the lifted graphs.
    for (std::size_t k = 0; k < kLiftCount; ++k) lifted_[k] = policy_;
    auto lift = [](PlanningPolicy& p, std::size_t which) {
      if (which == kHops) p.max_hops.reset();
      if (which == kForbid) p.forbidden_adapters = NameSet{};
      if (which == kLossy) p.allow_lossy = true;
      if (which == kStateful) p.allow_stateful = true;
      if (which == kSupervised) p.allow_supervised = true;
    };
    // For k = kLossy this sets allow_lossy in lifted_[kLossy] and in lifted_[kAll]. After five
    // rounds each single slot differs from the policy in one rule at most, and kAll has collected
    // all the lifts.
    for (std::size_t k = 0; k < kAll; ++k) {
      lift(lifted_[k], k);
      lift(lifted_[kAll], k);
    }
  }

  // A planning failure does not stop the report: its message is kept as text, shapes the port
  // outcomes and ends up under "error". Sources must be selected before the first port is
  // explained, since explain_port walks that list.
  std::string run() {
    std::optional<ContractError> err;
    std::optional<DataPlan> plan = plan_model_input(schema_, spec_, registry_, request_, err);
    std::optional<std::string> error;
    if (err) error = err->message();
    select_sources();

    std::string out = "{\"ports\":[";
    bool first_port = true;
    for (const InputPortSpec& port : spec_.ports) {
      if (!first_port) out += ',';
      first_port = false;
      explain_port(out, port, plan ? &*plan : nullptr, error ? &*error : nullptr);
    }
    out += "],\"warnings\":[";
    bool first = true;
    // Both calls share `first`, so the comma also falls between the last unknown preferred id and
    // the first unknown forbidden one. An unknown id in both lists is warned about twice, once for
    // each place.
    auto warn_unknown = [&](const NameSet& ids, std::string_view where) {
      for (const std::string& id : ids.items) {
        if (registry_.find(id)) continue;
        if (!first) out += ',';
        first = false;
        json::write_string(out, "unknown adapter " + ticked(id) + " in " + std::string(where));
      }
    };
    warn_unknown(policy_.preferred_adapters, "prefer");
    warn_unknown(policy_.forbidden_adapters, "forbid");
    out += "],\"error\":";
    if (error) {
      json::write_string(out, *error);
    } else {
      out += "null";
    }
    out += '}';
    return out;
  }

 private:
  // What is reported for one source at one port. An unset path means no route and is written as
  // null; a set but empty path means a route without adapters and is written as [].
  struct SourceReport {
    const SourceDescriptor* source;
    std::string outcome;
    std::optional<std::vector<std::string>> path;
    std::optional<std::uint64_t> cost;
    std::optional<std::string> reached;
    std::vector<std::string> reasons;
  };

  // The sources the planner routes, in its order; unknown ones are the
  // planner's error and are left out here.
  void select_sources() {
    // An absent list selects every source of the schema, ordered by id bytes; a list that is
    // present but empty selects none.
    if (!request_.source_ids) {
      for (const SourceDescriptor& s : schema_.sources) selected_.push_back(&s);
      std::stable_sort(selected_.begin(), selected_.end(),
                       [](const SourceDescriptor* a, const SourceDescriptor* b) { return a->id.str() < b->id.str(); });
      return;
    }
    // The request's own order is kept. With unique schema ids, a request for b, a, b selects b, a:
    // the second b finds its source already taken.
    for (const Identifier& id : *request_.source_ids) {
      for (const SourceDescriptor& s : schema_.sources) {
        if (s.id == id && std::find(selected_.begin(), selected_.end(), &s) == selected_.end()) {
          selected_.push_back(&s);
          break;
        }
      }
    }
  }

  // A lifted graph is built the first time a failed search needs it, then reused for all ports and
  // sources. When every source routes, none is built. The policies in lifted_ do not change after
  // the constructor, so a cached graph stays in step with its policy.
  const AdapterGraph& lifted(std::size_t which) {
    if (!graphs_[which]) graphs_[which] = std::make_unique<AdapterGraph>(registry_, lifted_[which]);
    return *graphs_[which];
  }

  // What the source declares about its own native representation wins over the builtin table. An
  // empty result means the rank is unknown, and why_not then does not rule the representation out
  // by rank.
  std::optional<std::uint64_t> declared_rank(const SourceDescriptor& s, const Identifier& rep) const {
    if (s.native_representation.id == rep) return s.native_representation.rank;
    return builtin_representation_rank(rep.str());
  }

  // The rules of the policy that the path breaks.
  void blockers(const AdapterPath& path, std::vector<std::string>& reasons) const {
    // The path comes from a lifted graph but is measured against the request's own policy; that is
    // what turns a path found into the rules that stood in its way.
    const std::size_t hops = path.adapters.size();
    // Reaching the limit is allowed: with max_hops 2, a path of two adapters passes and one of
    // three gives "needs 3 hops but max_hops is 2". An unset limit blocks nothing.
    if (policy_.max_hops && hops > *policy_.max_hops) {
      add(reasons, "needs " + std::to_string(hops) + (hops == 1 ? " hop" : " hops") + " but max_hops is " +
                       std::to_string(*policy_.max_hops));
    }
    for (const AdapterSpec& a : path.adapters) {
      // The four tests are independent, so one adapter can give several reasons, for example when
      // it is both forbidden and lossy.
      if (policy_.forbidden_adapters.contains(a.id)) add(reasons, "every path uses forbidden adapter " + ticked(a.id));
      if (a.lossy && !policy_.allow_lossy) add(reasons, "adapter " + ticked(a.id) + " is lossy and allow_lossy is false");
      if (a.stateful && !policy_.allow_stateful) {
        add(reasons, "adapter " + ticked(a.id) + " is stateful and allow_stateful is false");
      }
      if (a.supervised && !policy_.allow_supervised) {
        add(reasons, "adapter " + ticked(a.id) + " is supervised and allow_supervised is false");
      }
    }
  }

  static void add(std::vector<std::string>& reasons, std::string r) {
    // The same blocker tends to turn up for several targets and several lifted graphs. Each text
    // is kept once, in the order it was first found.
    if (std::find(reasons.begin(), reasons.end(), r) == reasons.end()) reasons.push_back(std::move(r));
  }

  // Why no accepted (type, representation) of the port is reachable.
  std::vector<std::string> why_not(const SourceDescriptor& s, const InputPortSpec& port) {
    // Every accepted pair of type and representation is examined, so the result can mix reasons
    // from different targets. Call it only after routing under the real policy has failed; it does
    // not test that itself.
    std::vector<std::string> reasons;
    const std::string_view type = s.type_id.str();
    const std::string_view rep = s.native_representation.id.str();
    for (const Identifier& t : port.accepted_types) {
      for (const Identifier& r : port.accepted_representations) {
        if (port.rank) {
          // A known rank that differs from the port's rules the target out before any search,
          // because no lift changes a rank: a representation of rank 3 at a port requiring rank 2
          // is reported and skipped. An unknown rank lets the search go ahead.
          if (auto rank = declared_rank(s, r); rank && *rank != *port.rank) {
            add(reasons, "representation " + ticked(r.str()) + " has rank " + std::to_string(*rank) + " but port " +
                             ticked(port.name) + " requires rank " + std::to_string(*port.rank));
            continue;
          }
        }
        bool opened = false;
        // The loop goes on after a first success, since different lifts may open different paths,
        // such as a longer one without the hop limit and a shorter one through a forbidden
        // adapter. Each adds its own reasons.
        for (std::size_t k = 0; k < kAll; ++k) {
          AdapterPathOutcome o = lifted(k).find(type, rep, t.str(), r.str(), false);
          if (o.path) {
            blockers(*o.path, reasons);
            opened = true;
          }
        }
        if (opened) continue;
        // Reached when no single lift is enough. If the only path is both lossy and stateful,
        // lifting either rule leaves the other in force; with all lifted the path is found and
        // blockers names both.
        AdapterPathOutcome o = lifted(kAll).find(type, rep, t.str(), r.str(), false);
        if (o.path) blockers(*o.path, reasons);
      }
    }
    // No rank conflict and no blocked path was recorded for any target. A port with an empty list
    // of accepted types or representations ends here too, as the loops above never run.
    if (reasons.empty()) {
      reasons.push_back("no adapter chain from " + ticked(rep) + " to an accepted representation");
    }
    return reasons;
  }

  // The chains of a planned port, read back from the plan: source id to
  // adapter ids, through the join (and align) step's inputs.
  static std::optional<std::vector<std::pair<std::string, std::vector<std::string>>>> planned_chains(
      const DataPlan& plan, const InputPortSpec& port, std::string& reached) {
    // Steps are linked by name: a step's "output" metadata is what later steps list as input. The
    // first match wins, and a name that no step produces gives null.
    auto producer = [&](std::string_view name) -> const DataPlanStep* {
      for (const DataPlanStep& s : plan.steps) {
        const Value* out = s.metadata.find("output");
        if (out && out->kind() == Value::Kind::String && out->as_string() == name) return &s;
      }
      return nullptr;
    };
    // Without a join step for this port there is nothing to read back, and the empty result sends
    // explain_port to its judgement by routes alone.
    const DataPlanStep* join = producer("port:" + port.name);
    if (!join || join->kind != DataPlanStepKind::Join) return std::nullopt;
    if (join->output_representation) reached = join->output_representation->str();
    auto names_in = [&](const DataPlanStep& s) {
      std::vector<std::string> out;
      const Value* v = s.metadata.find("inputs");
      if (v && v->kind() == Value::Kind::Array) {
        for (const Value& e : v->as_array()) {
          if (e.kind() == Value::Kind::String) out.push_back(e.as_string());
        }
      }
      return out;
    };
    std::vector<std::string> inputs = names_in(*join);
    // An align step can stand only as the join's single input here; its inputs then take the place
    // of the join's. A single input made by another kind of step is kept as the chain's end.
    if (inputs.size() == 1) {
      if (const DataPlanStep* align = producer(inputs.front()); align && align->kind == DataPlanStepKind::Align) {
        inputs = names_in(*align);
      }
    }
    std::vector<std::pair<std::string, std::vector<std::string>>> chains;
    for (const std::string& name : inputs) {
      std::vector<std::string> adapters;
      const DataPlanStep* s = producer(name);
      // The walk runs backwards from the port to the source, so ids are inserted at the front: for
      // source, A, B, join it meets B first, then A, and yields A, B.
      while (s && s->kind == DataPlanStepKind::Adapt) {
        if (s->adapter_id) adapters.insert(adapters.begin(), *s->adapter_id);
        const Value* in = s->metadata.find("input");
        s = in && in->kind() == Value::Kind::String ? producer(in->as_string()) : nullptr;
      }
      // A chain counts only if the walk ends at a materialize step that names its source;
      // otherwise it is dropped.
      if (s && s->kind == DataPlanStepKind::Materialize && s->source_id) {
        chains.emplace_back(s->source_id->str(), std::move(adapters));
      }
    }
    return chains;
  }

  void explain_port(std::string& out, const InputPortSpec& port, const DataPlan* plan, const std::string* error) {
    // Works in two passes. Each selected source is first routed alone under the real policy and
    // marked "viable" or "rejected"; then the port's outcome is settled from the plan or, failing
    // that, from the number of routes, which may turn "viable" into "chosen".
    std::vector<SourceReport> reports;
    std::size_t routed = 0;
    for (const SourceDescriptor* s : selected_) {
      SourceReport rep{s, "rejected", std::nullopt, std::nullopt, std::nullopt, {}};
      if (auto route = route_source_to_port(*s, port, graph_)) {
        ++routed;
        rep.outcome = "viable";
        std::vector<std::string> ids;
        for (const AdapterSpec& a : route->adapters) ids.push_back(a.id);
        rep.path = std::move(ids);
        rep.cost = route->cost;
        rep.reached = route->target_representation.str();
        // A successful route can still carry issues. They are listed as reasons without changing
        // the outcome, in the form "code: message (first; second)", the brackets only when there
        // are choices.
        for (const PlanIssue& issue : route->issues) {
          std::string r = issue.code + ": " + issue.message;
          if (!issue.choices.empty()) {
            r += " (";
            for (std::size_t k = 0; k < issue.choices.size(); ++k) {
              if (k) r += "; ";
              r += issue.choices[k];
            }
            r += ')';
          }
          rep.reasons.push_back(std::move(r));
        }
      } else {
        rep.reasons = why_not(*s, port);
      }
      reports.push_back(std::move(rep));
    }

    std::string outcome;
    std::string reached;
    auto chains = plan ? planned_chains(*plan, port, reached) : std::nullopt;
    if (chains) {
      outcome = "planned";
      for (SourceReport& r : reports) {
        for (auto& [source, adapters] : *chains) {
          if (source != r.source->id.str()) continue;
          r.outcome = "chosen";
          // A fused port may have moved the source to the common target.
          if (r.path != adapters) {
            // The cost found for the lone route no longer fits, so it is summed again over the
            // planned adapters: costs 2 and 3 give 5. A source rejected on its own also gets here
            // when the plan uses it, since an unset path differs from every list.
            std::uint64_t cost = 0;
            for (const std::string& id : adapters) {
              if (const AdapterSpec* a = registry_.find(id)) cost += a->cost;
            }
            r.path = adapters;
            r.cost = cost;
          }
          r.reached = reached;
        }
      }
    } else if (routed == 0) {
      // Having no source is acceptable for an optional port, so it is not reported as a failure.
      outcome = port.optional ? "not_requested" : "unsatisfied";
    } else if (routed > 1 && !port.multi_source) {
      // Each viable source would do alone, but together they are too many. Only those get the
      // extra reason; rejected ones keep the reasons from why_not.
      outcome = "unsatisfied";
      for (SourceReport& r : reports) {
        if (r.outcome == "viable") {
          add(r.reasons, "port " + ticked(port.name) + " accepts one source but " + std::to_string(routed) +
                             " sources resolved");
        }
      }
    } else {
      // Routable, and planning failed: on this port when its failure names
      // it, otherwise elsewhere (the port would be planned as routed).
      const bool failed_here = error && error->find(ticked(port.name)) != std::string::npos;
      // The test relies on the planner putting port names in backticks, as ticked() does. The
      // quotes keep port `x` from matching inside a message about `x2`.
      outcome = failed_here ? "unsatisfied" : "planned";
      // A single route leaves no doubt about the source. With several on a multi-source port they
      // stay "viable", as no plan shows how they would be joined.
      if (!failed_here && routed == 1) {
        for (SourceReport& r : reports) {
          if (r.outcome == "viable") r.outcome = "chosen";
        }
      }
      if (failed_here) {
        for (SourceReport& r : reports) {
          if (r.outcome == "viable") add(r.reasons, *error);
        }
      }
    }

    out += "{\"name\":";
    json::write_string(out, port.name);
    out += ",\"required\":";
    out += port.optional ? "false" : "true";
    out += ",\"outcome\":";
    json::write_string(out, outcome);
    out += ",\"accepted_representations\":[";
    for (std::size_t k = 0; k < port.accepted_representations.size(); ++k) {
      if (k) out += ',';
      json::write_string(out, port.accepted_representations[k].str());
    }
    out += "],\"sources\":[";
    for (std::size_t k = 0; k < reports.size(); ++k) {
      const SourceReport& r = reports[k];
      if (k) out += ',';
      out += "{\"source_id\":";
      json::write_string(out, r.source->id.str());
      out += ",\"native_representation\":";
      json::write_string(out, r.source->native_representation.id.str());
      out += ",\"outcome\":";
      json::write_string(out, r.outcome);
      out += ",\"path\":";
      if (r.path) {
        out += '[';
        for (std::size_t a = 0; a < r.path->size(); ++a) {
          if (a) out += ',';
          json::write_string(out, (*r.path)[a]);
        }
        out += ']';
      } else {
        out += "null";
      }
      out += ",\"cost\":";
      if (r.cost) {
        json::write_u64(out, *r.cost);
      } else {
        out += "null";
      }
      out += ",\"reached\":";
      if (r.reached) {
        json::write_string(out, *r.reached);
      } else {
        out += "null";
      }
      out += ",\"reasons\":[";
      for (std::size_t a = 0; a < r.reasons.size(); ++a) {
        if (a) out += ',';
        json::write_string(out, r.reasons[a]);
      }
      out += "]}";
    }
    out += "]}";
  }

  const DatasetSchema& schema_;
  const ModelInputSpec& spec_;
  const AdapterRegistry& registry_;
  // Refers into request_ and must stay declared before graph_, because members are initialised in
  // declaration order and the graph is built from it.
  const PlanningPolicy& policy_;
  const DataPlanRequest& request_;
  AdapterGraph graph_;
  std::array<PlanningPolicy, kLiftCount> lifted_;
  std::array<std::unique_ptr<AdapterGraph>, kLiftCount> graphs_;
  // Points into schema_.sources; nothing is owned.
  std::vector<const SourceDescriptor*> selected_;
};

}  // namespace

std::optional<std::string> explain_plan_json(std::string_view schema_json, std::string_view model_input_json,
                                             std::string_view adapter_registry_json, std::string_view request_json) {
  // An empty result means that one of the four texts could not be loaded, and later ones are then
  // not read. A request that loads but cannot be planned still gives a full report, with the
  // failure under "error".
  std::optional<ContractError> err;
  auto schema = load_dataset_schema(schema_json, err);
  if (!schema) return std::nullopt;
  auto spec = load_model_input_spec(model_input_json, err);
  if (!spec) return std::nullopt;
  auto registry = load_adapter_registry(adapter_registry_json, err);
  if (!registry) return std::nullopt;
  auto request = decode_data_plan_request(request_json, err);
  if (!request) return std::nullopt;
  return Explainer(*schema, *spec, *registry, *request).run();
}

}  // namespace ostrel::diag
