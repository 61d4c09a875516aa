/*
 * Checks data plans and builds them from a schema, a model input spec, an adapter registry and a
 * request. Validation walks the steps once in order, keeping a table of the names produced so far,
 * so a step can consume just what an earlier step delivers. Planning selects sources, routes them
 * to the ports through the adapter graph and emits materialize, adapt, align and join steps, which
 * are linked by the names in their metadata. The finished plan then passes through the same
 * validation as a loaded one. Errors come back as an optional that is empty on success, and the
 * first failure ends the work.
 */
#include "plan.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <span>

#include "builtin_models.hpp"
#include "fingerprint.hpp"
#include "rules.hpp"
#include "ostrel/api.hpp"
#include "unicode.hpp"

namespace ostrel {

namespace {




// ---------------------------------------------------------------------------
// Plan validation

// What produced a name: its representation, and for a materialize step the
// source it read. All point into the plan being validated.
struct Producer {
  std::string_view name;
  // Cached so that a probe compares two integers first and the characters just when the hashes
  // agree.
  std::size_t hash;
  const std::optional<Identifier>* representation;
  const std::optional<Identifier>* source_id;  // nullptr unless a materialize step
};

// The names produced so far: open addressing over a flat array of indices
// (a plan produces at most one name per step, so the table never grows).
class ProducedNames {
 public:
  explicit ProducedNames(std::size_t steps) {
    // The capacity is a power of two, so that masking can replace a modulo, and at least twice the
    // step count. With 20 steps it doubles from 16 to 64. At least half the slots stay empty,
    // which is what ends the probe loops in find and insert.
    std::size_t cap = 16;
    while (cap < 2 * steps) cap <<= 1;
    slots_.assign(cap, 0);
    mask_ = cap - 1;
    // Reserving for one name per step keeps items_ from reallocating, so the pointers handed out
    // by find and insert stay valid.
    items_.reserve(steps);
  }
  static std::size_t hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

  // Linear probing that wraps at the end of the table. `h` must come from hash() on the same name,
  // since insert chose the slot from that value.
  const Producer* find(std::string_view name, std::size_t h) const {
    for (std::size_t k = h & mask_;; k = (k + 1) & mask_) {
      // A slot holds an index into items_ plus one, which leaves 0 free to mean empty.
      std::uint32_t s = slots_[k];
      if (s == 0) return nullptr;
      const Producer& p = items_[s - 1];
      if (p.hash == h && p.name == name) return &p;
    }
  }
  // The earlier producer of the same name, or nullptr once `p` is recorded.
  const Producer* insert(const Producer& p) {
    for (std::size_t k = p.hash & mask_;; k = (k + 1) & mask_) {
      std::uint32_t s = slots_[k];
      if (s == 0) {
        items_.push_back(p);
        // Taken after the push, the size is already the new index plus one: the first producer is
        // stored as 1.
        slots_[k] = static_cast<std::uint32_t>(items_.size());
        return nullptr;
      }
      const Producer& q = items_[s - 1];
      // An existing entry stays as it is, so later lookups keep seeing the first producer of a
      // name.
      if (q.hash == p.hash && q.name == p.name) return &q;
    }
  }

 private:
  std::vector<Producer> items_;
  std::vector<std::uint32_t> slots_;
  std::size_t mask_ = 0;
};

// One checker serves one run over one plan. The producer table holds views and pointers into the
// plan and into synthesized_, so the plan must outlive the checker and stay unchanged meanwhile.
class PlanChecker {
 public:
  explicit PlanChecker(const DataPlan& plan) : plan_(plan), produced_(plan.steps.size()) {}

  // Plan-level rules come first, then the steps in order. The empty check also guards the call to
  // back() further down.
  Problem run() {
    if (unicode::is_blank(plan_.id)) return fail("plan_id_empty");
    if (plan_.steps.empty()) return fail("plan_no_steps", plan_.id);
    for (std::size_t i = 0; i < plan_.steps.size(); ++i) {
      if (auto p = check_step(i, plan_.steps[i])) return p;
    }
    // A last step that declares no output representation is accepted, as there is nothing to
    // compare with the plan's.
    const auto& last = plan_.steps.back().output_representation;
    if (last && *last != plan_.output_representation) {
      return fail("plan_output_mismatch", plan_.id);
    }
    return std::nullopt;
  }

 private:
  // A rule of a step: its template starts "data plan `{plan}` step {step}".
  template <class... Values>
  Problem step_fail(std::size_t i, std::type_identity_t<rules::Named<2 + sizeof...(Values)>> rule,
                    const Values&... values) const {
    // The plan id and the zero-based step index are the two values added to the caller's own,
    // hence the 2 in the rule's type. The type_identity_t wrapper leaves the pack to be deduced
    // from `values` alone.
    return fail(rule, plan_.id, std::to_string(i), values...);
  }

  // Checks the step's own fields, then the names it consumes, and records its output last. Because
  // of that order a step that names its own output as input is reported as unknown input.
  Problem check_step(std::size_t i, const DataPlanStep& step) {
    const bool materialize = step.kind == DataPlanStepKind::Materialize;
    if (step.kind == DataPlanStepKind::Adapt && !step.adapter_id) {
      return step_fail(i, "step_adapt_without_adapter");
    }
    if (materialize && !step.source_id) {
      return step_fail(i, "step_materialize_without_source");
    }
    if (step.adapter_id && unicode::is_blank(*step.adapter_id)) {
      return step_fail(i, "step_adapter_id_empty");
    }

    // Consumed names: `input` first, then the entries of `inputs`.
    consumed_.clear();
    if (const Value* input = step.metadata.find("input")) {
      if (input->kind() != Value::Kind::String) return step_fail(i, "step_input_not_string");
      consumed_.push_back(input->as_string());
    }
    // A step may carry both keys; the names then add up. An empty array is an error, while leaving
    // out both keys passes this part.
    if (const Value* inputs = step.metadata.find("inputs")) {
      if (inputs->kind() != Value::Kind::Array) return step_fail(i, "step_inputs_not_array");
      if (inputs->as_array().empty()) return step_fail(i, "step_inputs_empty");
      for (const Value& e : inputs->as_array()) {
        if (e.kind() != Value::Kind::String) return step_fail(i, "step_inputs_not_strings");
        consumed_.push_back(e.as_string());
      }
    }

    // Nothing has been produced before step 0, so it has to materialize. Malformed wiring in that
    // step is reported ahead of this rule.
    if (i == 0 && !materialize) return step_fail(i, "step_first_not_materialize");

    for (std::string_view name : consumed_) {
      // The table holds earlier steps alone, so a reference to a later step fails just like a
      // misspelt name.
      const Producer* producer = produced_.find(name, ProducedNames::hash(name));
      if (!producer) return step_fail(i, "step_input_unknown", name);
      const auto& theirs = *producer->representation;
      const auto& ours = step.input_representation;
      // Representations are compared when both sides declare one; a missing declaration on either
      // side matches anything.
      if (theirs && ours && *theirs != *ours) {
        return step_fail(i, "step_input_representation_mismatch", name, theirs->str(), ours->str());
      }
    }

    std::string_view output;
    if (const Value* out = step.metadata.find("output")) {
      if (out->kind() != Value::Kind::String || unicode::is_blank(out->as_string())) {
        return step_fail(i, "step_output_not_string");
      }
      output = out->as_string();
    } else if (materialize) {
      // A materialize step without an explicit output gets a name from its source: source `a`
      // yields "src:a". The string lives in synthesized_ because `output`, and later the table,
      // merely view it.
      output = synthesized_.emplace_back("src:" + step.source_id->str());
    } else {
      // Other steps may leave their output unnamed. Nothing is recorded for them, so no later step
      // can refer to their result.
      return std::nullopt;
    }

    const Producer self{output, ProducedNames::hash(output), &step.output_representation,
                        materialize ? &step.source_id : nullptr};
    if (const Producer* found = produced_.insert(self)) {
      // For an earlier producer that was not a materialize step, source_id is a null pointer, so
      // it is tested before it is dereferenced. Repeating "src:a" with the same source and
      // representation passes; a different representation under that name fails.
      const Producer& earlier = *found;
      // The same source materialized again into the same name (one source
      // feeding two ports) is the one repetition allowed.
      const bool same_materialization = materialize && earlier.source_id &&
                                        *earlier.representation == step.output_representation &&
                                        *earlier.source_id == step.source_id;
      if (!same_materialization) return step_fail(i, "step_duplicate_output", output);
    }
    return std::nullopt;
  }

  const DataPlan& plan_;
  ProducedNames produced_;
  std::deque<std::string> synthesized_;  // "src:" names; a deque keeps views valid
  // Scratch list cleared for each step; as a member it can reuse its capacity from step to step.
  std::vector<std::string_view> consumed_;
};

}  // namespace

std::optional<ContractError> validate_data_plan(const DataPlan& plan) { return PlanChecker(plan).run(); }

std::optional<DataPlan> load_data_plan(std::string_view text, std::optional<ContractError>& err) {
  DataPlan plan;
  if (!decode::decode_text(text, plan, err)) return std::nullopt;
  // The assignment inside the condition also empties `err` when validation succeeds.
  if ((err = validate_data_plan(plan))) return std::nullopt;
  return plan;
}

std::optional<std::string> data_plan_fingerprint(const DataPlan& plan, std::optional<ContractError>& err) {
  if ((err = validate_data_plan(plan))) return std::nullopt;
  return fingerprint_record(plan);
}

// ---------------------------------------------------------------------------
// Planner

namespace {

// The declared rank of a candidate representation: the source's own
// declaration when the candidate is its native representation, else the
// built-in catalogue's.
std::optional<std::uint64_t> declared_rank(const SourceDescriptor& source, const Identifier& representation) {
  // The source's own declaration wins even when it carries no rank; the catalogue is not consulted
  // as a fallback then.
  if (source.native_representation.id == representation) return source.native_representation.rank;
  return builtin_representation_rank(representation.str());
}

// Tries the types in order and, within each, the representations, and returns the first pair that
// can be reached, even if a later pair would cost less. With types t1, t2 and representations r1,
// r2 the order is t1/r1, t1/r2, t2/r1, t2/r2. The range types are template parameters so that
// common_target can pass one-element spans.
template <class Types, class Reps>
std::optional<SourceRoute> route_over(const SourceDescriptor& source, const InputPortSpec& port, const Types& types,
                                      const Reps& reps, const AdapterGraph& graph) {
  const std::string_view start_type = source.type_id.str();
  const std::string_view start_rep = source.native_representation.id.str();
  for (const Identifier& type : types) {
    for (const Identifier& rep : reps) {
      const std::optional<std::uint64_t> rank = port.rank ? declared_rank(source, rep) : std::nullopt;
      // For a port of rank 2, a candidate declared as rank 3 is skipped. One with no declared rank
      // goes on and, if reachable, is reported as unverified below.
      if (port.rank && rank && *rank != *port.rank) continue;
      AdapterPathOutcome outcome = graph.find(start_type, start_rep, type.str(), rep.str());
      std::vector<PlanIssue> issues;
      if (outcome.requires_user_choice) {
        // Keep the question for the user, but plan with the default choice.
        issues = std::move(outcome.issues);
        // This replaces the whole outcome, so the issues have to be moved out beforehand. Issues
        // from the second search are not carried into the route.
        outcome = graph.find(start_type, start_rep, type.str(), rep.str(), false);
      }
      // Issues gathered for an unreachable pair are dropped here, since the vector belongs to this
      // iteration.
      if (!outcome.path) continue;
      if (port.rank && !rank) {
        std::string m = "input port ";
        m += quoted(port.name);
        m += " requires rank ";
        m += std::to_string(*port.rank);
        m += ", but representation ";
        m += quoted(rep.str());
        m += " has no declared rank";
        issues.push_back(PlanIssue{"unverified_rank", std::move(m), {}});
      }
      SourceRoute route;
      // The route points at the caller's descriptor, which must outlive it.
      route.source = &source;
      route.target_representation = rep;
      route.adapters = std::move(outcome.path->adapters);
      route.cost = outcome.path->cost;
      route.score = outcome.path->score;
      route.issues = std::move(issues);
      return route;
    }
  }
  return std::nullopt;
}

Value params_value(const JsonMap& params) {
  json::Object o;
  o.reserve(params.size());
  for (const auto& [k, v] : params) o.push_back(json::Member{k, v});
  return Value(std::move(o));
}

Value string_list(const std::vector<std::string>& names) {
  json::Array a;
  a.reserve(names.size());
  for (const std::string& n : names) a.emplace_back(n);
  return Value(std::move(a));
}

// Metadata members are appended in ascending key order by their callers.
void put(JsonMap& m, std::string_view key, Value v) { m.items.emplace_back(std::string(key), std::move(v)); }

// Align and join steps combine data without changing its representation, so input and output carry
// the same one.
DataPlanStep wiring_step(DataPlanStepKind kind, const Identifier& representation) {
  DataPlanStep s;
  s.kind = kind;
  s.input_representation = representation;
  s.output_representation = representation;
  return s;
}

// Good for one run, which moves the collected steps, issues and output out of the members. The
// schema, spec and request are held by reference and must outlive the planner.
class Planner {
 public:
  Planner(const DatasetSchema& schema, const ModelInputSpec& spec, const AdapterRegistry& registry,
          const DataPlanRequest& request)
      : schema_(schema), spec_(spec), request_(request), graph_(registry, request.planning_policy) {}

  Problem run(DataPlan& plan) {
    if (unicode::is_blank(request_.id)) return fail_text("data plan request id is empty");
    if (auto p = select_sources()) return p;
    for (const InputPortSpec& port : spec_.ports) {
      if (auto p = plan_port(port)) return p;
    }
    // Stays empty when the spec has no ports or when all of them were optional and had no route.
    if (!output_) return fail_text("model input plan produced no outputs");
    plan.id = request_.id;
    plan.steps = std::move(steps_);
    plan.output_representation = std::move(*output_);
    plan.issues = std::move(issues_);
    // The last step is the join of the last planned port, whose representation is also the plan's,
    // so the two agree in the final check.
    return validate_data_plan(plan);
  }

 private:
  // Fills selected_ in ascending id order when the request names no sources, otherwise in the
  // request's order. That order carries through to the routes and to the `inputs` of the align
  // step.
  Problem select_sources() {
    const auto& sources = schema_.sources;
    if (!request_.source_ids) {
      selected_.reserve(sources.size());
      for (const SourceDescriptor& s : sources) selected_.push_back(&s);
      std::stable_sort(selected_.begin(), selected_.end(), [](const SourceDescriptor* a, const SourceDescriptor* b) {
        return a->id.str() < b->id.str();
      });
      return std::nullopt;
    }
    const std::vector<Identifier>& ids = *request_.source_ids;
    {
      // The first position whose id occurred earlier: in a stable sort by id,
      // every member of an equal run after its first repeats an earlier one.
      std::vector<std::size_t> order(ids.size());
      for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ids[a] < ids[b]; });
      // The list size stands for no repeat. For ids b, a, b, a the sorted positions are 1, 3, 0,
      // 2; positions 3 and 2 repeat an earlier id, the minimum is 2, and so `b` is reported.
      std::size_t repeat = ids.size();
      for (std::size_t k = 1; k < order.size(); ++k) {
        if (ids[order[k]] == ids[order[k - 1]]) repeat = std::min(repeat, order[k]);
      }
      if (repeat < ids.size()) return fail_text("data plan request contains duplicate source " + quoted(ids[repeat].str()));
    }
    // Source ids are unique in a validated schema; look them up by a sorted index.
    std::vector<const SourceDescriptor*> by_id;
    by_id.reserve(sources.size());
    for (const SourceDescriptor& s : sources) by_id.push_back(&s);
    std::stable_sort(by_id.begin(), by_id.end(), [](const SourceDescriptor* a, const SourceDescriptor* b) {
      return a->id.str() < b->id.str();
    });
    selected_.reserve(ids.size());
    for (const Identifier& id : ids) {
      auto it = std::lower_bound(by_id.begin(), by_id.end(), id.str(),
                                 [](const SourceDescriptor* s, const std::string& k) { return s->id.str() < k; });
      // lower_bound returns the first id not less than the one sought, which may be a different
      // id, so equality needs its own test.
      if (it == by_id.end() || (*it)->id != id) {
        return fail_text("data plan request references unknown source " + quoted(id.str()));
      }
      selected_.push_back(*it);
    }
    return std::nullopt;
  }

  // Routes the selected sources to the port, emits their steps, aligns the results if there are
  // several and closes with a join. Sources without a route are left out without an error as long
  // as another one reaches the port.
  Problem plan_port(const InputPortSpec& port) {
    std::vector<SourceRoute> routes;
    for (const SourceDescriptor* s : selected_) {
      if (auto r = route_over(*s, port, port.accepted_types, port.accepted_representations, graph_)) {
        routes.push_back(std::move(*r));
      }
    }
    // Routed on their own, sources may stop at different accepted pairs, so they are routed again
    // to a shared one. If there is none, planning fails even for an optional port.
    if (port.multi_source && routes.size() > 1) {
      if (auto p = common_target(port, routes)) return p;
    }
    if (routes.empty()) {
      // A skipped port adds no steps and leaves output_ as the previous port set it.
      if (port.optional) return std::nullopt;
      return fail_text("no source can satisfy required model input port " + quoted(port.name));
    }
    if (routes.size() > 1 && !port.multi_source) {
      return fail_text("model input port " + quoted(port.name) + " accepts one source but " +
                  std::to_string(routes.size()) + " sources resolved");
    }

    // There is either a single route or a set that common_target brought to the same pair, so the
    // first route's representation holds for all of them.
    const Identifier target = routes.front().target_representation;
    std::vector<std::string> inputs;
    inputs.reserve(routes.size());
    for (SourceRoute& route : routes) inputs.push_back(emit_route(route));

    // A single input goes straight to the join. The fusion policy is read just here, so an invalid
    // one does not fail a plan that has nothing to align.
    if (inputs.size() >= 2) {
      std::optional<ContractError> err;
      auto mode = read_fusion_alignment(spec_.default_fusion, err);
      if (!mode) return err;
      DataPlanStep align = wiring_step(DataPlanStepKind::Align, target);
      std::string name = "step:align:" + std::to_string(align_count_++);
      put(align.metadata, "alignment", Value(std::string(decode::enum_name(*mode))));
      put(align.metadata, "inputs", string_list(inputs));
      put(align.metadata, "output", Value(name));
      steps_.push_back(std::move(align));
      // From here on the join consumes the align step's result in place of the separate inputs.
      inputs.assign(1, std::move(name));
    }

    DataPlanStep join = wiring_step(DataPlanStepKind::Join, target);
    put(join.metadata, "inputs", string_list(inputs));
    put(join.metadata, "output", Value("port:" + port.name));
    steps_.push_back(std::move(join));
    // Overwritten by every port that gets a join, so the plan delivers the representation of the
    // last one in the spec's order.
    output_ = target;
    return std::nullopt;
  }

  // Several sources feeding one port must all end in the same accepted
  // (type, representation): the first pair, in the port's order, that every
  // source reaches.
  Problem common_target(const InputPortSpec& port, std::vector<SourceRoute>& routes) {
    for (const Identifier& type : port.accepted_types) {
      for (const Identifier& rep : port.accepted_representations) {
        std::vector<SourceRoute> again;
        again.reserve(routes.size());
        for (const SourceRoute& r : routes) {
          // One-element spans hold route_over to this exact pair, with the same rank rules and
          // issues as in the first routing.
          auto route = route_over(*r.source, port, std::span(&type, 1), std::span(&rep, 1), graph_);
          if (!route) break;
          again.push_back(std::move(*route));
        }
        // A source that cannot reach the pair breaks the loop early and leaves the list short,
        // which moves the search on to the next pair.
        if (again.size() == routes.size()) {
          // The first routes are discarded together with their issues, so just the issues of the
          // chosen routes reach the plan.
          routes = std::move(again);
          return std::nullopt;
        }
      }
    }
    return fail_text("model input port " + quoted(port.name) + " has no common accepted representation for its sources");
  }

  // Emits the materialize and adapt steps of one route; returns the name of
  // the datum it delivers.
  std::string emit_route(SourceRoute& route) {
    const SourceDescriptor& source = *route.source;
    // Issues and adapter versions are moved out, so a route can be emitted once.
    for (PlanIssue& issue : route.issues) issues_.push_back(std::move(issue));

    DataPlanStep m;
    m.kind = DataPlanStepKind::Materialize;
    m.source_id = source.id;
    m.output_representation = source.native_representation.id;
    // When one source feeds two ports, this step is emitted twice with the same name, source and
    // representation, which is the repetition that validation accepts.
    std::string name = "src:" + source.id.str();
    put(m.metadata, "output", Value(name));
    steps_.push_back(std::move(m));

    // Points first into the schema and then into route.adapters, both of which outlive the loop.
    // The adapters' representations are therefore copied into the steps, not moved.
    const Identifier* previous = &source.native_representation.id;
    for (AdapterSpec& adapter : route.adapters) {
      DataPlanStep a;
      a.kind = DataPlanStepKind::Adapt;
      a.source_id = source.id;
      a.adapter_id = adapter.id;
      a.input_representation = *previous;
      a.output_representation = adapter.output_representation;
      a.fit_scope = adapter.fit_scope;
      // The counter runs across all ports, which keeps the names distinct within the plan. For
      // source `s` and two adapters in a fresh plan, the chain is "src:s", "step:adapt:0",
      // "step:adapt:1", and the last name is returned.
      std::string out = "step:adapt:" + std::to_string(adapt_count_++);
      // The four keys go in sorted order, as put() expects of its callers; a new key has to be
      // inserted at its sorted place.
      put(a.metadata, "adapter_params", params_value(adapter.params));
      put(a.metadata, "adapter_version", Value(std::move(adapter.version)));
      put(a.metadata, "input", Value(std::move(name)));
      put(a.metadata, "output", Value(out));
      steps_.push_back(std::move(a));
      previous = &adapter.output_representation;
      name = std::move(out);
    }
    return name;
  }

  const DatasetSchema& schema_;
  const ModelInputSpec& spec_;
  const DataPlanRequest& request_;
  // Built once from the registry and the request's policy, then shared by all route searches of
  // the run.
  AdapterGraph graph_;
  std::vector<const SourceDescriptor*> selected_;
  std::vector<DataPlanStep> steps_;
  std::vector<PlanIssue> issues_;
  std::uint64_t adapt_count_ = 0;
  std::uint64_t align_count_ = 0;
  std::optional<Identifier> output_;
};

// Planning over records already validated by their loaders.
std::optional<DataPlan> plan_validated(const DatasetSchema& schema, const ModelInputSpec& spec,
                                       const AdapterRegistry& registry, const DataPlanRequest& request,
                                       std::optional<ContractError>& err) {
  DataPlan plan;
  // A failed run may leave the local plan partly filled; it is dropped and the caller gets just
  // the error.
  if ((err = Planner(schema, spec, registry, request).run(plan))) return std::nullopt;
  return plan;
}

}  // namespace

std::optional<SourceRoute> route_source_to_port(const SourceDescriptor& source, const InputPortSpec& port,
                                                const AdapterGraph& graph) {
  return route_over(source, port, port.accepted_types, port.accepted_representations, graph);
}

std::optional<AlignmentMode> read_fusion_alignment(const std::optional<json::Value>& default_fusion,
                                                   std::optional<ContractError>& err) {
  const Value* alignment = default_fusion ? default_fusion->find("alignment") : nullptr;
  // An absent default_fusion and one without the key both mean inner alignment.
  if (!alignment) return AlignmentMode::Inner;
  AlignmentMode mode = AlignmentMode::Inner;
  std::optional<ContractError> bad;
  // The decoder's error goes to a local first, so that `err` receives a message naming the fusion
  // policy. On success `err` is left untouched.
  if (!decode::decode_value(*alignment, mode, bad)) {
    err = ContractError::validation("invalid fusion alignment policy: " + bad->json_error().description);
    return std::nullopt;
  }
  return mode;
}

std::optional<DataPlan> plan_model_input(const DatasetSchema& schema, const ModelInputSpec& spec,
                                         const AdapterRegistry& registry, const DataPlanRequest& request,
                                         std::optional<ContractError>& err) {
  // Records passed in directly may not have gone through a loader, so schema and spec are
  // validated here before the shared planning code runs.
  if ((err = validate_dataset_schema(schema))) return std::nullopt;
  if ((err = validate_model_input_spec(spec))) return std::nullopt;
  return plan_validated(schema, spec, registry, request, err);
}

namespace api {

Reply validate_data_plan_json(std::string_view json) {
  std::optional<ContractError> err;
  if (!load_data_plan(json, err)) return std::move(*err);
  return None{};
}

Reply data_plan_fingerprint_json(std::string_view json) {
  std::optional<ContractError> err;
  auto plan = load_data_plan(json, err);
  if (!plan) return std::move(*err);
  // Already validated by the loader.
  return fingerprint_record(*plan);
}

// The four texts are decoded in parameter order, so with several bad inputs the error concerns the
// first of them. The loaded records stay alive in this function while the planner refers to them.
Reply plan_model_input_json(std::string_view schema_json, std::string_view model_input_json,
                            std::string_view adapter_registry_json, std::string_view request_json) {
  std::optional<ContractError> err;
  auto schema = load_dataset_schema(schema_json, err);
  if (!schema) return std::move(*err);
  auto spec = load_model_input_spec(model_input_json, err);
  if (!spec) return std::move(*err);
  auto registry = load_adapter_registry(adapter_registry_json, err);
  if (!registry) return std::move(*err);
  auto request = decode_data_plan_request(request_json, err);
  if (!request) return std::move(*err);
  auto plan = plan_validated(*schema, *spec, *registry, *request, err);
  if (!plan) return std::move(*err);
  return decode::to_json(*plan);
}

}  // namespace api

}  // namespace ostrel
