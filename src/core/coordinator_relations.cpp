// Coordinator relations: the checks of a relation set, its effective unit
// ids and its fingerprint.

#include "envelope.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "envelope_checks.hpp"
#include "relation_index.hpp"

namespace ostrel {

using namespace envelope_checks;
using Level = CoordinatorEntityUnitLevel;

// ---------------------------------------------------------------------------
// Coordinator relations

namespace {

// The unit id of a relation as a view of the record's own text, or of a text
// composed into `composed`; nullopt with `err` set when it has none.
std::optional<std::string_view> unit_view(const CoordinatorRelation& r, std::deque<std::string>& composed,
                                          std::optional<ContractError>& err) {
  const std::pair<const std::optional<std::string>*, const char*> free[] = {
      {&r.unit_id, "unit_id"}, {&r.rep_id, "rep_id"}, {&r.derived_unit_id, "derived_unit_id"}, {&r.quality_flag, "quality_flag"}};
  for (const auto& [value, name] : free) {
    if (*value && invalid_free_string(**value)) {
      err = fail("relation_text_invalid", r.observation_id.str(), name);
      return std::nullopt;
    }
  }
  if (r.unit_id) return *r.unit_id;
  switch (r.unit_level) {
    case Level::PhysicalSample: return r.sample_id.str();
    case Level::SourceSample:
      if (!r.source_id) {
        err = fail("relation_source_sample_without_source");
        return std::nullopt;
      }
      return composed.emplace_back(r.sample_id.str() + "::" + r.source_id->str());
    case Level::Observation: return r.observation_id.str();
    case Level::Combo:
      if (!r.derived_unit_id) {
        err = fail("relation_combo_without_derived_unit");
        return std::nullopt;
      }
      return *r.derived_unit_id;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> effective_unit_id(const CoordinatorRelation& r, std::optional<ContractError>& err) {
  std::deque<std::string> composed;
  auto unit = unit_view(r, composed, err);
  if (!unit) return std::nullopt;
  return std::string(*unit);
}

namespace {

using IdPair = std::pair<std::string_view, std::string_view>;

struct IdPairHash {
  std::size_t operator()(const IdPair& p) const noexcept {
    std::size_t a = std::hash<std::string_view>{}(p.first);
    std::size_t b = std::hash<std::string_view>{}(p.second);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

// The place of the first key, in list order, whose text an earlier key has
// (kNone: none); the keys are tagged with their places. Lists are often
// sorted already, which a pass tells.
std::uint32_t first_repeat_place(std::vector<relations::SortKey>& keys) {
  using relations::SortKey;
  if (!std::is_sorted(keys.begin(), keys.end(), SortKey::before)) std::sort(keys.begin(), keys.end(), SortKey::before);
  std::uint32_t first = relations::kNone;
  for (std::size_t k = 1; k < keys.size(); ++k) {
    if (keys[k].tag < first && keys[k] == keys[k - 1]) first = keys[k].tag;
  }
  return first;
}

// Records are written canonically by unit id, then observation id.
bool unit_before(std::string_view unit_a, const CoordinatorRelation& a, std::string_view unit_b,
                 const CoordinatorRelation& b) {
  if (const int c = relations::compare_text(unit_a, unit_b)) return c < 0;
  return relations::compare_text(a.observation_id.str(), b.observation_id.str()) < 0;
}

}  // namespace

namespace envelope_checks {

// Validates the set and hands back the effective unit ids, in record order
// (views of the records' texts or of `composed`). Large sets are far larger
// than the caches, so each walk over the records costs a read of all of
// them from memory: what can be told in one walk is.
Problem check_relation_set(const CoordinatorRelationSet& set, std::vector<std::string_view>* units_out,
                           std::deque<std::string>& composed, bool* canonical) {
  const std::vector<CoordinatorRelation>& records = set.records;
  if (records.empty()) return fail("relation_set_empty");
  // The checks run record after record, and the first failing record wins
  // with its first failing check. Repeats are found by sorting instead of
  // probing a hash per record: first the repeated observations, then, over
  // the records before the first of them, everything else.
  std::vector<relations::SortKey> keys;
  keys.reserve(records.size());
  bool any_combo = false;
  for (std::size_t k = 0; k < records.size(); ++k) {
    keys.emplace_back(records[k].observation_id.str(), static_cast<std::uint32_t>(k));
    any_combo |= records[k].unit_level == Level::Combo;
  }
  const std::uint32_t repeated_observation = first_repeat_place(keys);
  const std::size_t limit = std::min<std::size_t>(repeated_observation, records.size());

  std::vector<std::string_view> own;
  std::vector<std::string_view>& all = units_out ? *units_out : own;
  const std::size_t base = all.size();
  all.reserve(base + limit);
  // Every (observation id, sample id) pair of the set, for combo components:
  // a component may be matched by any record of its id, not only the first,
  // so the outcome never depends on record order.
  std::unordered_set<IdPair, IdPairHash> pairs;
  if (any_combo) {
    pairs.reserve(records.size());
    for (const CoordinatorRelation& r : records) pairs.emplace(r.observation_id.str(), r.sample_id.str());
  }
  // The checks of a record that follow its unit's.
  auto record_checks = [&](const CoordinatorRelation& r) -> Problem {
    if (r.sample_influence_weight && !(std::isfinite(*r.sample_influence_weight) && *r.sample_influence_weight > 0)) {
      return fail("relation_weight_invalid");
    }
    if (r.unit_level != Level::Combo) {
      if (!r.component_observation_ids.empty()) return fail("relation_components_without_combo");
      return std::nullopt;
    }
    if (!r.derived_unit_id || r.component_observation_ids.empty() ||
        (r.origin_sample_id && r.origin_sample_id->str() != r.sample_id.str())) {
      return fail("relation_combo_invalid");
    }
    std::set<std::string_view> seen;
    for (const Identifier& c : r.component_observation_ids) {
      if (c.str() == r.observation_id.str() || !seen.insert(c.str()).second ||
          !pairs.count(IdPair(c.str(), r.sample_id.str()))) {
        return fail("relation_combo_component_invalid");
      }
    }
    return std::nullopt;
  };
  // Up to the first record that fails on its own (which has its unit when
  // the failure follows the unit's checks); the units' keys, for their
  // repeats, and their order are told in the same walk.
  Problem local;
  keys.clear();
  bool in_order = true;
  for (std::size_t k = 0; k < limit; ++k) {
    std::optional<ContractError> err;
    auto unit = unit_view(records[k], composed, err);
    if (!unit) {
      local = std::move(err);
      break;
    }
    all.push_back(*unit);
    keys.emplace_back(*unit, static_cast<std::uint32_t>(k));
    if (k != 0 && in_order && unit_before(*unit, records[k], all[base + k - 1], records[k - 1])) in_order = false;
    if ((local = record_checks(records[k]))) break;
  }
  // A repeated unit lies at or before any failure above, and comes first
  // within its record.
  if (first_repeat_place(keys) != relations::kNone) return fail("relation_duplicate_unit");
  if (local) return local;
  if (repeated_observation != relations::kNone) {
    return fail("relation_duplicate_observation", records[repeated_observation].observation_id.str());
  }
  if (canonical) *canonical = in_order;
  return std::nullopt;
}

static bool canonically_before(const CoordinatorRelationSet& set, const std::vector<std::string_view>& units, std::size_t a,
                               std::size_t b) {
  return unit_before(units[a], set.records[a], units[b], set.records[b]);
}

// Sets are often written in this order already.
bool in_canonical_order(const CoordinatorRelationSet& set, const std::vector<std::string_view>& units) {
  for (std::size_t k = 1; k < units.size(); ++k) {
    if (canonically_before(set, units, k, k - 1)) return false;
  }
  return true;
}

void write_relation_set_canonical(std::string& out, const CoordinatorRelationSet& set,
                                  const std::vector<std::string_view>& units) {
  std::vector<std::size_t> order(set.records.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  auto less = [&](std::size_t a, std::size_t b) { return canonically_before(set, units, a, b); };
  if (!in_canonical_order(set, units)) std::stable_sort(order.begin(), order.end(), less);
  out += '[';
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k) out += ',';
    out += "{\"effective_unit_id\":";
    json::write_string(out, units[order[k]]);
    // The record's own members follow, its opening brace turned into a comma.
    const std::size_t brace = out.size();
    decode::Codec<CoordinatorRelation>::write(out, set.records[order[k]]);
    out[brace] = ',';
    StreamingDigest::drain_point(out);
  }
  out += ']';
}

}  // namespace envelope_checks

Problem validate_coordinator_relation_set(const CoordinatorRelationSet& set) {
  std::deque<std::string> composed;
  return check_relation_set(set, nullptr, composed);
}

std::optional<std::string> coordinator_relation_set_fingerprint(const CoordinatorRelationSet& set,
                                                                std::optional<ContractError>& err) {
  std::vector<std::string_view> units;
  std::deque<std::string> composed;
  if ((err = check_relation_set(set, &units, composed))) return std::nullopt;
  StreamingDigest digest;
  write_relation_set_canonical(digest.text(), set, units);
  return digest.finish();
}

}  // namespace ostrel
