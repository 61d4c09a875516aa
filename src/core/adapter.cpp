/*
 * Validates adapter registries and model input specs, and finds chains of adapters that turn one
 * (type, representation) pair into another. Registry text is decoded, checked and sorted by id,
 * and later steps lean on that order: lookup is a binary search, and a smaller adapter index means
 * a smaller id. The graph constructor filters adapters by policy and stores nodes and edges in
 * flat arrays. A best-first search runs over them and memoizes its tied solutions, which find then
 * turns into a path, a list of choices or an issue. Name sets are sorted on reading, since policy
 * checks search them by bisection.
 */
#include "adapter.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

#include "ostrel/api.hpp"
#include "rules.hpp"
#include "unicode.hpp"

namespace ostrel {

namespace {

bool blank(std::string_view s) { return unicode::is_blank(s); }

// For each position, whether an earlier position holds the same name.
template <class Items, class Name>
std::vector<bool> repeated_earlier(const Items& items, Name&& name) {
  // Sorts indices instead of items, so the input keeps its order and equal names become neighbours
  // without pairwise comparison of the whole list.
  std::vector<std::uint32_t> order(items.size());
  std::iota(order.begin(), order.end(), 0u);
  // Stability matters: equal names stay in input order, so the first occurrence leads its group
  // and is not marked. For names b, a, b the order is 1, 0, 2, and just position 2 gets marked.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::string_view(name(items[a])) < std::string_view(name(items[b]));
  });
  std::vector<bool> repeated(items.size(), false);
  for (std::size_t k = 1; k < order.size(); ++k) {
    if (std::string_view(name(items[order[k]])) == std::string_view(name(items[order[k - 1]]))) {
      repeated[order[k]] = true;
    }
  }
  return repeated;
}

// The checks run in a fixed order, so an adapter with several defects reports the first one here.
// A stateful adapter must name a fit scope other than Stateless; the reverse, a scope on an
// adapter that is not stateful, is accepted.
Problem check_adapter(const AdapterSpec& a) {
  if (blank(a.id)) return fail("adapter_name_empty");
  if (!name_bytes(a.id)) return fail("adapter_name_unsupported", a.id);
  if (blank(a.version)) return fail("adapter_version_empty");
  if (!name_bytes(a.version)) return fail("adapter_version_unsupported", a.version);
  if (!a.deterministic) return fail("adapter_not_deterministic", a.id);
  if (a.stateful && a.fit_scope == FitScope::Stateless) return fail("adapter_stateful_stateless_scope", a.id);
  return std::nullopt;
}

Problem check_registry(const AdapterRegistrySpec& spec) {
  // Duplicates are worked out before the loop but reported inside it, so the error belongs to the
  // first failing adapter in the caller's order. An adapter that is both malformed and a repeat
  // reports its own defect first.
  const std::vector<bool> repeated = repeated_earlier(spec.adapters, [](const AdapterSpec& a) -> const std::string& { return a.id; });
  for (std::size_t k = 0; k < spec.adapters.size(); ++k) {
    const AdapterSpec& a = spec.adapters[k];
    if (auto p = check_adapter(a)) return p;
    if (repeated[k]) return fail("adapter_duplicate_id", a.id);
  }
  return std::nullopt;
}

// An unstable sort is enough because check_registry has already ruled out equal ids.
void sort_by_id(std::vector<AdapterSpec>& adapters) {
  std::sort(adapters.begin(), adapters.end(),
            [](const AdapterSpec& a, const AdapterSpec& b) { return a.id < b.id; });
}

// Adds v to acc unless the sum would wrap, in which case acc keeps its old value.
bool checked_add(std::uint64_t& acc, std::uint64_t v) {
  // Comparing against max - v cannot itself wrap: with acc = max - 1 and v = 2, acc is greater
  // than max - 2, so the addition is refused.
  if (acc > std::numeric_limits<std::uint64_t>::max() - v) return false;
  acc += v;
  return true;
}

std::string no_path_message(std::string_view st, std::string_view sr, std::string_view tt, std::string_view tr) {
  std::string m = "no adapter path from `";
  m += st;
  m += '/';
  m += sr;
  m += "` to `";
  m += tt;
  m += '/';
  m += tr;
  m += '`';
  return m;
}

// Wraps one issue without choices; path stays unset, which marks the outcome as a failure.
AdapterPathOutcome issue_outcome(std::string_view code, std::string message) {
  AdapterPathOutcome out;
  out.issues.push_back(PlanIssue{std::string(code), std::move(message), {}});
  return out;
}

}  // namespace

// Needs the ascending id order set up by build_adapter_registry. The returned pointer refers into
// the adapters vector, so it is valid only while that vector is neither changed nor destroyed.
const AdapterSpec* AdapterRegistry::find(std::string_view id) const {
  auto it = std::lower_bound(adapters.begin(), adapters.end(), id,
                             [](const AdapterSpec& a, std::string_view k) { return std::string_view(a.id) < k; });
  // lower_bound stops at the first id not below the key, which may be a different, larger id, so
  // equality must still be checked.
  if (it != adapters.end() && it->id == id) return &*it;
  return nullptr;
}

// Needs items in ascending order. Comparing as string_view avoids building a std::string for the
// lookup.
bool NameSet::contains(std::string_view name) const {
  return std::binary_search(items.begin(), items.end(), name,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

std::optional<AdapterRegistry> build_adapter_registry(const AdapterRegistrySpec& spec,
                                                      std::optional<ContractError>& err) {
  // Assigns and tests in one step: a problem ends the build, and success resets err, clearing an
  // error left there by an earlier call.
  if ((err = check_registry(spec))) return std::nullopt;
  AdapterRegistry reg;
  reg.adapters = spec.adapters;
  sort_by_id(reg.adapters);
  return reg;
}

std::optional<AdapterRegistry> build_adapter_registry(AdapterRegistrySpec&& spec,
                                                      std::optional<ContractError>& err) {
  // The check comes before the move below, so a rejected spec is left intact for the caller.
  if ((err = check_registry(spec))) return std::nullopt;
  AdapterRegistry reg;
  reg.adapters = std::move(spec.adapters);
  sort_by_id(reg.adapters);
  return reg;
}

// A spec needs at least one port, and a port needs at least one representation and one type. As
// with adapters, a port's own defects are reported before its repeated name.
std::optional<ContractError> validate_model_input_spec(const ModelInputSpec& spec) {
  if (spec.ports.empty()) return fail("model_input_no_ports");
  const std::vector<bool> repeated =
      repeated_earlier(spec.ports, [](const InputPortSpec& p) -> const std::string& { return p.name; });
  for (std::size_t k = 0; k < spec.ports.size(); ++k) {
    const InputPortSpec& p = spec.ports[k];
    if (blank(p.name)) return fail("port_name_empty");
    if (!name_bytes(p.name)) return fail("port_name_unsupported", p.name);
    if (p.accepted_representations.empty()) return fail("port_no_representations", p.name);
    if (p.accepted_types.empty()) return fail("port_no_types", p.name);
    if (repeated[k]) return fail("port_duplicate_name", p.name);
  }
  return std::nullopt;
}

std::optional<AdapterRegistry> load_adapter_registry(std::string_view text, std::optional<ContractError>& err) {
  AdapterRegistrySpec spec;
  if (!decode::decode_text(text, spec, err)) return std::nullopt;
  // The spec is local, so moving it picks the overload that takes over the adapters instead of
  // copying them.
  return build_adapter_registry(std::move(spec), err);
}

std::optional<ModelInputSpec> load_model_input_spec(std::string_view text, std::optional<ContractError>& err) {
  ModelInputSpec spec;
  if (!decode::decode_text(text, spec, err)) return std::nullopt;
  if ((err = validate_model_input_spec(spec))) return std::nullopt;
  return spec;
}

std::optional<DataPlanRequest> decode_data_plan_request(std::string_view text, std::optional<ContractError>& err) {
  DataPlanRequest req;
  if (!decode::decode_text(text, req, err)) return std::nullopt;
  return req;
}

// ---------------------------------------------------------------------------
// Path search

std::optional<std::uint64_t> adapter_edge_weight(const AdapterSpec& a, const PlanningPolicy& policy) {
  // A zero cost counts as 1, which keeps the discount for preferred adapters below from wrapping.
  // A lossy, preferred adapter of cost 0 weighs 1 + 1,000,000 - 1 = 1,000,000. A preferred adapter
  // of cost 1 with no penalties weighs 0, so the search has to cope with edges that add nothing to
  // the score.
  std::uint64_t w = a.cost == 0 ? 1 : a.cost;
  if (a.lossy && !checked_add(w, 1'000'000)) return std::nullopt;
  if (a.stateful && !checked_add(w, 100'000)) return std::nullopt;
  if (a.supervised && !checked_add(w, 100'000)) return std::nullopt;
  if (policy.preferred_adapters.contains(a.id)) w -= 1;  // w >= 1 here
  return w;
}

AdapterGraph::AdapterGraph(const AdapterRegistry& registry, const PlanningPolicy& policy)
    : registry_(&registry), policy_(&policy) {
  // Usable adapters, in id order.
  std::vector<std::uint32_t> usable;
  usable.reserve(registry.size());
  for (std::size_t k = 0; k < registry.adapters.size(); ++k) {
    const AdapterSpec& a = registry.adapters[k];
    // Forbidding wins over preferring: an adapter named in both sets is dropped here and gets no
    // edge.
    if (policy.forbidden_adapters.contains(a.id)) continue;
    if (a.lossy && !policy.allow_lossy) continue;
    if (a.stateful && !policy.allow_stateful) continue;
    if (a.supervised && !policy.allow_supervised) continue;
    usable.push_back(static_cast<std::uint32_t>(k));
  }

  // Nodes: every input and output pair of a usable adapter, in byte order.
  using Node = std::pair<std::string_view, std::string_view>;
  std::vector<Node> nodes;
  nodes.reserve(usable.size() * 2);
  for (std::uint32_t k : usable) {
    const AdapterSpec& a = registry.adapters[k];
    nodes.emplace_back(a.input_type.str(), a.input_representation.str());
    nodes.emplace_back(a.output_type.str(), a.output_representation.str());
  }
  std::sort(nodes.begin(), nodes.end());
  // unique removes only neighbouring repeats, hence the sort before it. The same order is what
  // node_index bisects on, so the node arrays must be filled before the edge code below calls it.
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  node_count_ = nodes.size();
  node_types_.reserve(node_count_);
  node_reps_.reserve(node_count_);
  for (const Node& n : nodes) {
    node_types_.push_back(n.first);
    node_reps_.push_back(n.second);
  }

  // Edges grouped by input node; placing them in id order keeps each group
  // in ascending id order.
  std::vector<std::uint32_t> from(usable.size());
  // A counting sort by input node. Counts go one slot to the right, so the running sum turns them
  // into start offsets: three nodes with edges leaving 0, 2 and 2 give 0,1,0,2 and then 0,1,1,3.
  // Node n owns the edges from first_edge_[n] up to first_edge_[n + 1], and node 1 here has none.
  first_edge_.assign(node_count_ + 1, 0);
  for (std::size_t k = 0; k < usable.size(); ++k) {
    const AdapterSpec& a = registry.adapters[usable[k]];
    from[k] = node_index(a.input_type.str(), a.input_representation.str());
    ++first_edge_[from[k] + 1];
  }
  for (std::size_t n = 0; n < node_count_; ++n) first_edge_[n + 1] += first_edge_[n];
  edges_.resize(usable.size());
  // A separate write cursor per node, so first_edge_ keeps the offsets that search reads later.
  // The last offset is a total, not a node, and is left out.
  std::vector<std::uint32_t> fill(first_edge_.begin(), first_edge_.end() - 1);
  for (std::size_t k = 0; k < usable.size(); ++k) {
    const AdapterSpec& a = registry.adapters[usable[k]];
    auto w = adapter_edge_weight(a, policy);
    // An edge whose weight overflows stays in the graph with a flag, which lets the search report
    // an overflow rather than a plain missing path.
    edges_[fill[from[k]]++] = Edge{usable[k], node_index(a.output_type.str(), a.output_representation.str()),
                                   w.value_or(0), !w.has_value()};
  }
}

// Bisects for the first node not below the pair, comparing type before representation. A pair that
// no usable adapter consumes or produces yields the largest 32-bit value, which search sees as
// kNone.
std::uint32_t AdapterGraph::node_index(std::string_view type, std::string_view representation) const {
  std::size_t lo = 0, hi = node_count_;
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    int c = node_types_[mid].compare(type);
    if (c == 0) c = node_reps_[mid].compare(representation);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < node_count_ && node_types_[lo] == type && node_reps_[lo] == representation) {
    return static_cast<std::uint32_t>(lo);
  }
  return std::numeric_limits<std::uint32_t>::max();
}

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Paths share their prefixes: each state's path is its last link, and each
// link names its adapter and the link before it. States stay small and
// queueing one copies nothing.
struct PathLink {
  std::uint32_t parent;   // kNone for the first adapter of a path
  std::uint32_t adapter;  // registry index; indices follow id order
};

struct SearchState {
  std::uint64_t score;
  std::uint64_t cost;
  std::uint32_t hops;
  std::uint32_t node;  // nodes are numbered in (type, representation) order
  std::uint32_t path;  // last link, kNone for the empty path
};

// Append-only store of path links. States hold indices, not pointers, so they stay valid when the
// vector grows. Adapter 3 followed by adapter 7 is stored as {kNone, 3} and {0, 7}, and that path
// is index 1 with 2 hops.
class PathArena {
 public:
  std::uint32_t extend(std::uint32_t path, std::uint32_t adapter) {
    links_.push_back(PathLink{path, adapter});
    return static_cast<std::uint32_t>(links_.size() - 1);
  }
  bool contains(std::uint32_t path, std::uint32_t adapter) const {
    for (; path != kNone; path = links_[path].parent) {
      if (links_[path].adapter == adapter) return true;
    }
    return false;
  }
  // The adapters of a path of `hops` links, in application order.
  void unfold(std::uint32_t path, std::uint32_t hops, std::vector<std::uint32_t>& out) const {
    out.resize(hops);
    for (std::uint32_t k = hops; k > 0; --k, path = links_[path].parent) out[k - 1] = links_[path].adapter;
  }

 private:
  std::vector<PathLink> links_;
};

// Orders the frontier: score, hops, cost, node, then the path (adapter ids
// one by one, a prefix first). `after(a, b)` is true when `a` is taken
// after `b`, which makes the heap give the smallest state first.
struct FrontierOrder {
  const PathArena* arena;
  std::vector<std::uint32_t>* scratch_a;
  std::vector<std::uint32_t>* scratch_b;
  bool operator()(const SearchState& a, const SearchState& b) const {
    if (a.score != b.score) return a.score > b.score;
    if (a.hops != b.hops) return a.hops > b.hops;
    if (a.cost != b.cost) return a.cost > b.cost;
    if (a.node != b.node) return a.node > b.node;
    // Unfolding walks both paths, so it is left until all the cheaper comparisons tie. Comparing
    // registry indices gives id order because the registry is sorted by id.
    arena->unfold(a.path, a.hops, *scratch_a);
    arena->unfold(b.path, b.hops, *scratch_b);
    return *scratch_b < *scratch_a;
  }
};

}  // namespace

// Best-first search from start to target that collects the paths tied on score and hops. It is
// const but writes to memo_, and empty results are stored as well. The returned reference stays
// valid as the map grows, since unordered_map does not move its elements.
const AdapterGraph::SearchResult& AdapterGraph::search(std::uint32_t start, std::uint32_t target) const {
  // Both node indices are 32 bits wide, so the packed key is distinct for distinct pairs.
  const std::uint64_t key = (std::uint64_t{start} << 32) | target;
  if (auto it = memo_.find(key); it != memo_.end()) return it->second;
  SearchResult& result = memo_[key];
  std::vector<std::vector<std::uint32_t>>& solutions = result.solutions;
  if (start == kNone) return result;  // no adjacency: nothing to expand

  constexpr std::uint64_t kUnset = std::numeric_limits<std::uint64_t>::max();
  const std::vector<AdapterSpec>& adapters = registry_->adapters;
  PathArena arena;
  std::vector<std::uint32_t> scratch_a, scratch_b;
  const FrontierOrder after{&arena, &scratch_a, &scratch_b};
  // kUnset stands for "no entry": any score is <= it.
  std::vector<std::uint64_t> best(node_count_, kUnset);
  std::vector<SearchState> heap;
  heap.push_back(SearchState{0, 0, 0, start, kNone});
  best[start] = 0;
  bool found = false;
  std::uint64_t first_score = 0;
  std::uint32_t first_hops = 0;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), after);
    const SearchState s = heap.back();
    heap.pop_back();
    // Weights are not negative and the heap orders by score and then hops, so once a state is
    // worse than the first solution, the rest are too. After a solution with score 10 and 2 hops,
    // another with 10 and 2 is still collected, while 10 and 3 ends the loop.
    if (found && (s.score > first_score || (s.score == first_score && s.hops > first_hops))) break;
    if (s.node == target) {
      if (!found) {
        found = true;
        first_score = s.score;
        first_hops = s.hops;
      }
      arena.unfold(s.path, s.hops, solutions.emplace_back());
      // A path ends at the target and is not extended through it.
      continue;
    }
    // Tested after the target check, so a path of exactly max_hops adapters still counts.
    if (policy_->max_hops && s.hops >= *policy_->max_hops) continue;
    for (std::uint32_t e = first_edge_[s.node]; e < first_edge_[s.node + 1]; ++e) {
      const Edge& edge = edges_[e];
      // An adapter may appear once per path. This keeps the search finite, because a cycle of
      // zero-weight edges would pass the score test below forever.
      if (arena.contains(s.path, edge.adapter)) continue;
      std::uint64_t score = s.score;
      std::uint64_t cost = s.cost;
      // The real cost is summed beside the score, and either one overflowing drops the extension.
      // The flag matters to find only if no solution turns up.
      if (edge.weight_overflow || !checked_add(score, edge.weight) ||
          !checked_add(cost, adapters[edge.adapter].cost)) {
        result.overflow = true;
        continue;
      }
      // The comparison is strict so that ties survive: with a best score of 7 for the node,
      // another arrival at 7 is queued and one at 8 is dropped. Dropping ties would hide ambiguous
      // paths.
      if (best[edge.to] < score) continue;
      best[edge.to] = score;
      heap.push_back(SearchState{score, cost, s.hops + 1, edge.to, arena.extend(s.path, edge.adapter)});
      std::push_heap(heap.begin(), heap.end(), after);
    }
  }
  // The heap puts lower cost ahead of path order among ties; sorting again makes the first
  // solution the smallest by adapter ids.
  std::sort(solutions.begin(), solutions.end());
  solutions.erase(std::unique(solutions.begin(), solutions.end()), solutions.end());
  return result;
}

AdapterPathOutcome AdapterGraph::find(std::string_view start_type, std::string_view start_representation,
                                      std::string_view target_type, std::string_view target_representation,
                                      bool require_user_choice_on_ambiguity) const {
  // Equal endpoints need no adapter: the outcome is a present but empty path with cost and score
  // 0, even for a pair the graph does not know.
  if (start_type == target_type && start_representation == target_representation) {
    AdapterPathOutcome out;
    out.path.emplace();
    return out;
  }
  const std::vector<AdapterSpec>& adapters = registry_->adapters;
  const SearchResult& result =
      search(node_index(start_type, start_representation), node_index(target_type, target_representation));
  const std::vector<std::vector<std::uint32_t>>& solutions = result.solutions;

  // Unknown endpoints end up here too, since search finds nothing for them.
  if (solutions.empty()) {
    return issue_outcome(result.overflow ? kIssueCostOverflow : kIssueNoPath,
                         no_path_message(start_type, start_representation, target_type, target_representation));
  }
  if (solutions.size() > 1 && require_user_choice_on_ambiguity) {
    AdapterPathOutcome out = issue_outcome(kIssueAmbiguousPath, "multiple equivalent adapter paths require user choice");
    std::vector<std::string>& choices = out.issues.front().choices;
    choices.reserve(solutions.size());
    // Each choice joins its adapter ids in application order, such as "a -> b", and the choices
    // follow the sorted order of the solutions.
    for (const auto& path : solutions) {
      std::string& c = choices.emplace_back();
      for (std::size_t k = 0; k < path.size(); ++k) {
        if (k) c += " -> ";
        c += adapters[path[k]].id;
      }
    }
    out.requires_user_choice = true;
    return out;
  }

  // With one solution, or with ties the caller accepts, the first is taken. The search result
  // holds just indices, so cost and score are summed again here. They can differ: an adapter of
  // cost 0 adds 0 to the cost but 1 to the score unless it is preferred.
  AdapterPath path;
  path.adapters.reserve(solutions.front().size());
  for (std::uint32_t k : solutions.front()) {
    const AdapterSpec& a = adapters[k];
    auto w = adapter_edge_weight(a, *policy_);
    if (!w || !checked_add(path.cost, a.cost) || !checked_add(path.score, *w)) {
      return issue_outcome(kIssueCostOverflow, "adapter path cost exceeds u64");
    }
    path.adapters.push_back(a);
  }
  AdapterPathOutcome out;
  out.path = std::move(path);
  return out;
}

AdapterPathOutcome find_adapter_path(const AdapterRegistry& registry, std::string_view start_type,
                                     std::string_view start_representation, std::string_view target_type,
                                     std::string_view target_representation, const PlanningPolicy& policy) {
  // The graph is a temporary, which is fine because the outcome holds copies of the adapters. This
  // overload of find takes the ambiguity rule from the policy.
  return AdapterGraph(registry, policy).find(start_type, start_representation, target_type, target_representation);
}

namespace api {

// Builds the registry just to validate it and discards the result. A failed load has set err, so
// it can be dereferenced.
Reply validate_adapter_registry_json(std::string_view json) {
  std::optional<ContractError> err;
  if (!load_adapter_registry(json, err)) return std::move(*err);
  return None{};
}

Reply validate_model_input_spec_json(std::string_view json) {
  std::optional<ContractError> err;
  if (!load_model_input_spec(json, err)) return std::move(*err);
  return None{};
}

}  // namespace api

}  // namespace ostrel

// ---------------------------------------------------------------------------

namespace ostrel::decode {

namespace {

// Sorting has to come before unique, and NameSet::contains depends on the result. Both readers
// below call this after filling items.
void normalize(NameSet& s) {
  std::sort(s.items.begin(), s.items.end());
  s.items.erase(std::unique(s.items.begin(), s.items.end()), s.items.end());
}

}  // namespace

void Codec<NameSet>::read(TextReader& r, NameSet& out) {
  Codec<std::vector<std::string>>::read(r, out.items);
  normalize(out);
}

void Codec<NameSet>::read(const Value& v, NameSet& out) {
  Codec<std::vector<std::string>>::read(v, out.items);
  normalize(out);
}

// Writes the items as held, so a set that was read from JSON comes out sorted and without repeats,
// not in its input order.
void Codec<NameSet>::write(std::string& out, const NameSet& v) { Codec<std::vector<std::string>>::write(out, v.items); }

}  // namespace ostrel::decode
