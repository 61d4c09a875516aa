#include "envelope.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <new>
#include <tuple>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "fingerprint.hpp"
#include "page_memory.hpp"
#include "rules.hpp"
#include "ostrel/api.hpp"
#include "relation_index.hpp"
#include "unicode.hpp"

namespace ostrel {

namespace {

using Level = CoordinatorEntityUnitLevel;


bool is_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Problem digest_form(std::string_view s, rules::Named<0> rule) {
  if (is_hex_digest(s)) return std::nullopt;
  return fail(rule);
}

// Blank, or holding a C0/C1 control character.
bool invalid_free_string(std::string_view s) {
  if (unicode::is_blank(s)) return true;
  for (std::size_t k = 0; k < s.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(s[k]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F is C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && k + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[k + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

// Strictly ascending in byte order (and so unique), and not empty.
bool sorted_unique(const std::vector<Identifier>& ids) {
  if (ids.empty()) return false;
  for (std::size_t k = 1; k < ids.size(); ++k) {
    if (!(ids[k - 1].str() < ids[k].str())) return false;
  }
  return true;
}

}  // namespace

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

// Validates the set and hands back the effective unit ids, in record order
// (views of the records' texts or of `composed`).
Problem check_relation_set(const CoordinatorRelationSet& set, std::vector<std::string_view>* units_out,
                           std::deque<std::string>& composed) {
  const std::vector<CoordinatorRelation>& records = set.records;
  if (records.empty()) return fail("relation_set_empty");
  // The checks run record after record, and the first failing record wins
  // with its first failing check. Repeats are found by sorting instead of
  // probing a hash per record: first the repeated observations, then, over
  // the records before the first of them, everything else.
  std::vector<relations::SortKey> keys;
  keys.reserve(records.size());
  for (std::size_t k = 0; k < records.size(); ++k) {
    keys.emplace_back(records[k].observation_id.str(), static_cast<std::uint32_t>(k));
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
  bool any_combo = std::any_of(records.begin(), records.end(),
                               [](const CoordinatorRelation& r) { return r.unit_level == Level::Combo; });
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
  // the failure follows the unit's checks).
  Problem local;
  for (std::size_t k = 0; k < limit; ++k) {
    std::optional<ContractError> err;
    auto unit = unit_view(records[k], composed, err);
    if (!unit) {
      local = std::move(err);
      break;
    }
    all.push_back(*unit);
    if ((local = record_checks(records[k]))) break;
  }
  // A repeated unit lies at or before any failure above, and comes first
  // within its record.
  keys.clear();
  for (std::size_t k = base; k < all.size(); ++k) keys.emplace_back(all[k], static_cast<std::uint32_t>(k - base));
  if (first_repeat_place(keys) != relations::kNone) return fail("relation_duplicate_unit");
  if (local) return local;
  if (repeated_observation != relations::kNone) {
    return fail("relation_duplicate_observation", records[repeated_observation].observation_id.str());
  }
  return std::nullopt;
}

// Records are written canonically by unit id, then observation id.
bool canonically_before(const CoordinatorRelationSet& set, const std::vector<std::string_view>& units, std::size_t a,
                        std::size_t b) {
  if (units[a] != units[b]) return units[a] < units[b];
  return set.records[a].observation_id.str() < set.records[b].observation_id.str();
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

}  // namespace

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

// ---------------------------------------------------------------------------
// Predict cohort

// The hashed text of a cohort, its relation records written by
// `records(out)`.
template <class Records>
void write_cohort(std::string& out, const PredictCohort& c, Records&& records) {
  using decode::Codec;
  out += "{\"role\":";
  Codec<PredictCohortRole>::write(out, c.role);
  out += ",\"physical_sample_ids\":";
  Codec<std::vector<Identifier>>::write(out, c.physical_sample_ids);
  out += ",\"origin_sample_ids\":";
  Codec<std::vector<Identifier>>::write(out, c.origin_sample_ids);
  out += ",\"target_names\":";
  Codec<std::vector<std::string>>::write(out, c.target_names);
  out += ",\"relation_fingerprint\":";
  json::write_string(out, c.relation_fingerprint);
  StreamingDigest::drain_point(out);
  out += ",\"relations\":";
  // The set's own output form around its records.
  static const std::string shell = decode::to_json(CoordinatorRelationSet{});
  static const std::size_t records_end = shell.rfind(']');
  out.append(shell, 0, records_end);
  records(out);
  out.append(shell, records_end);
  out += ",\"data_content_fingerprint\":";
  json::write_string(out, c.data_content_fingerprint);
  out += ",\"target_content_fingerprint\":";
  Codec<std::optional<std::string>>::write(out, c.target_content_fingerprint);
  out += '}';
}

namespace {

// SHA-256 of a text written into its buffer piece by piece, hashed a chunk
// at a time; several can be fed side by side.
class ChunkedDigest {
 public:
  std::string& text() { return text_; }
  void drain() {
    if (text_.size() >= kChunk) {
      sha_.update(text_);
      text_.clear();
    }
  }
  std::string finish() {
    sha_.update(text_);
    text_.clear();
    return sha_.finish_hex();
  }

 private:
  static constexpr std::size_t kChunk = std::size_t{1} << 18;
  Sha256 sha_;
  std::string text_;
};

// Both fingerprints of a cohort whose relations lie in their canonical order
// (`units`: their unit ids), in one pass: each record is written once, for
// the canonical text of the set and for the cohort's text.
std::pair<std::string, std::string> cohort_fingerprints(const PredictCohort& c,
                                                        const std::vector<std::string_view>& units) {
  ChunkedDigest set_digest, cohort_digest;
  std::string& set_text = set_digest.text();
  set_text += '[';
  write_cohort(cohort_digest.text(), c, [&](std::string& out) {
    const std::vector<CoordinatorRelation>& records = c.relations.records;
    for (std::size_t k = 0; k < records.size(); ++k) {
      if (k) {
        out += ',';
        set_text += ',';
      }
      const std::size_t at = out.size();
      decode::Codec<CoordinatorRelation>::write(out, records[k]);
      set_text += "{\"effective_unit_id\":";
      json::write_string(set_text, units[k]);
      set_text += ',';
      set_text.append(out, at + 1);
      set_digest.drain();
      cohort_digest.drain();
    }
  });
  set_text += ']';
  return {set_digest.finish(), cohort_digest.finish()};
}

}  // namespace

std::optional<std::string> predict_cohort_fingerprint(const PredictCohort& c, std::optional<ContractError>& err) {
  auto stop = [&](Problem p) {
    err = std::move(p);
    return std::nullopt;
  };
  if (!sorted_unique(c.physical_sample_ids)) return stop(fail("cohort_physical_ids_invalid"));
  if (!sorted_unique(c.origin_sample_ids)) return stop(fail("cohort_origin_ids_invalid"));
  {
    std::set<std::string_view> names;
    bool bad = c.target_names.empty();
    for (const std::string& n : c.target_names) {
      if (unicode::is_blank(n) || !names.insert(n).second) bad = true;
    }
    if (bad) return stop(fail("cohort_target_names_invalid"));
  }
  if (auto p = digest_form(c.data_content_fingerprint, "cohort_data_content_not_digest")) return stop(std::move(p));
  if (c.target_content_fingerprint) {
    if (auto p = digest_form(*c.target_content_fingerprint, "cohort_target_content_not_digest")) return stop(std::move(p));
  }
  if ((c.role == PredictCohortRole::ExternalTest) != c.target_content_fingerprint.has_value()) {
    return stop(fail("cohort_target_content_role"));
  }
  std::optional<std::string> relations_fp, cohort_fp;
  {
    std::vector<std::string_view> units;
    std::deque<std::string> composed;
    if ((err = check_relation_set(c.relations, &units, composed))) return std::nullopt;
    if (in_canonical_order(c.relations, units)) {
      // The cohort's own fingerprint is made alongside; it is used only if
      // the checks below pass.
      std::tie(relations_fp, cohort_fp) = cohort_fingerprints(c, units);
    } else {
      StreamingDigest digest;
      write_relation_set_canonical(digest.text(), c.relations, units);
      relations_fp = digest.finish();
    }
  }
  if (*relations_fp != c.relation_fingerprint) {
    return stop(fail("cohort_relation_fingerprint_mismatch"));
  }
  {
    // The id lists are sorted and unique here, so the sets are equal when
    // the sorted distinct values match them in order.
    auto same = [](std::vector<std::string_view>& v, const std::vector<Identifier>& ids) {
      if (!std::is_sorted(v.begin(), v.end())) std::sort(v.begin(), v.end());
      v.erase(std::unique(v.begin(), v.end()), v.end());
      if (v.size() != ids.size()) return false;
      for (std::size_t k = 0; k < v.size(); ++k) {
        if (v[k] != ids[k].str()) return false;
      }
      return true;
    };
    // Records often come by sample: then one walk along the list tells, and
    // anything else takes the sort above.
    auto covers = [&](auto&& id_of, const std::vector<Identifier>& ids) {
      const std::vector<CoordinatorRelation>& records = c.relations.records;
      // Each record's id is the id matched last or the next one.
      std::size_t j = 0;
      bool walked = !records.empty() && id_of(records[0]) == ids[0].str();
      for (std::size_t k = 1; walked && k < records.size(); ++k) {
        const std::string_view id = id_of(records[k]);
        if (id == ids[j].str()) continue;
        walked = j + 1 < ids.size() && id == ids[j + 1].str();
        ++j;
      }
      if (walked && j + 1 == ids.size()) return true;
      std::vector<std::string_view> v;
      v.reserve(records.size());
      for (const CoordinatorRelation& r : records) v.push_back(id_of(r));
      return same(v, ids);
    };
    auto physical = [](const CoordinatorRelation& r) -> std::string_view { return r.sample_id.str(); };
    auto origin = [](const CoordinatorRelation& r) -> std::string_view {
      return r.origin_sample_id ? r.origin_sample_id->str() : r.sample_id.str();
    };
    if (!covers(physical, c.physical_sample_ids) || !covers(origin, c.origin_sample_ids)) {
      return stop(fail("cohort_ids_not_covering"));
    }
  }
  if (cohort_fp) return cohort_fp;
  StreamingDigest digest;
  decode::Codec<FingerprintInput>::write(digest.text(), FingerprintInput{&c});
  return digest.finish();
}

Problem validate_predict_cohort(const PredictCohort& c) {
  if (auto p = digest_form(c.cohort_fingerprint, "cohort_fingerprint_not_digest")) return p;
  std::optional<ContractError> err;
  auto fp = predict_cohort_fingerprint(c, err);
  if (!fp) return err;
  if (*fp != c.cohort_fingerprint) return fail("cohort_fingerprint_mismatch");
  return std::nullopt;
}

namespace {

// The part of the training check that follows the cohort's own validation.
Problem check_against_training(const PredictCohort& c, const CoordinatorRelationSet& training) {
  if (auto p = validate_coordinator_relation_set(training)) return p;
  if (c.role == PredictCohortRole::Inference) return std::nullopt;
  std::unordered_set<std::string_view> identities;
  for (const CoordinatorRelation& r : training.records) {
    identities.insert(r.sample_id.str());
    if (r.origin_sample_id) identities.insert(r.origin_sample_id->str());
  }
  for (const auto* ids : {&c.physical_sample_ids, &c.origin_sample_ids}) {
    for (const Identifier& id : *ids) {
      if (identities.count(id.str())) return fail("cohort_overlaps_training");
    }
  }
  return std::nullopt;
}

}  // namespace

Problem validate_predict_cohort_against_training(const PredictCohort& c, const CoordinatorRelationSet& training) {
  if (auto p = validate_predict_cohort(c)) return p;
  return check_against_training(c, training);
}

// ---------------------------------------------------------------------------
// Envelope wire form

namespace {

// The envelope read straight from the text, without the generic value the
// reading below builds and throws away. It gives the same record and the
// same root checks, and gives up (nullopt) on anything that might need the
// generic reading to decide: a failure of any kind, a repeated root key
// (the generic value keeps the last) or a positional root. Those take the
// generic reading, which then produces the exact message.
std::optional<CoordinatorEnvelopeWire> decode_envelope_direct(std::string_view text,
                                                              std::optional<ContractError>& err) {
  using Wire = CoordinatorEnvelopeWire;
  constexpr std::size_t n = decode::field_count<Wire>();
  static constexpr auto names = decode::field_names<Wire>();
  static constexpr auto index_of = [](std::string_view name) {
    return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
  };
  static constexpr std::size_t kVersion = index_of("schema_version");
  static constexpr std::size_t kCohort = index_of("predict_cohort");
  static_assert(kVersion < n && kCohort < n);

  json::TextReader r(text);
  r.skip_as_values();
  CoordinatorEnvelopeWire e;
  std::uint64_t seen = 0;
  bool unknown = false;
  try {
    if (r.peek_ws() != '{') return std::nullopt;
    r.enter();
    bool first = true;
    std::string_view key;
    while (r.next_key(first, key)) {
      int idx = decode::find_field<Wire>(key);
      r.parse_colon();
      if (idx < 0) {
        unknown = true;
        r.ignore_value();
        continue;
      }
      std::uint64_t bit = std::uint64_t{1} << idx;
      if (seen & bit) return std::nullopt;
      seen |= bit;
      decode::read_field_at(idx, r, e, std::make_index_sequence<n>{});
    }
    r.end_map();
    r.leave();
    r.end();
    decode::check_missing<Wire>(seen);
  } catch (json::DecodeError&) {
    return std::nullopt;
  }
  auto unpositioned = [&](const char* description) {
    err = ContractError::serialization(JsonError{description, std::nullopt});
    return std::nullopt;
  };
  // A version that decoded is an unsigned integer, as the generic reading
  // tests it.
  bool has_version = seen & (std::uint64_t{1} << kVersion);
  if (has_version && e.schema_version == 2) {
    if (unknown) return unpositioned("envelope V2 contains an unknown root field");
  } else if (!has_version || e.schema_version == 1) {
    // Present even as null.
    if (seen & (std::uint64_t{1} << kCohort)) return unpositioned("envelope V1 cannot carry predict_cohort");
  }
  return e;
}

}  // namespace

std::optional<CoordinatorEnvelopeWire> decode_coordinator_envelope(std::string_view text,
                                                                   std::optional<ContractError>& err) {
  if (auto e = decode_envelope_direct(text, err)) return e;
  if (err) return std::nullopt;
  json::Value root;
  try {
    root = json::parse_document(text);
  } catch (json::DecodeError& e) {
    err = ContractError::serialization(json::to_json_error(e, text, true));
    return std::nullopt;
  }
  auto unpositioned = [&](const char* description) {
    err = ContractError::serialization(JsonError{description, std::nullopt});
    return std::nullopt;
  };
  const json::Value* version = root.find("schema_version");
  bool integer = version && version->kind() == json::Value::Kind::U64;
  if (integer && version->as_u64() == 2) {
    static constexpr auto names = decode::field_names<CoordinatorEnvelopeWire>();
    for (const json::Member& m : root.as_object()) {
      if (std::find(names.begin(), names.end(), m.key) == names.end()) {
        return unpositioned("envelope V2 contains an unknown root field");
      }
    }
  } else if (!integer || version->as_u64() == 1) {
    if (root.find("predict_cohort")) return unpositioned("envelope V1 cannot carry predict_cohort");
  }
  CoordinatorEnvelopeWire e;
  if (!decode::decode_value(root, e, err)) return std::nullopt;
  return e;
}

Problem validate_coordinator_envelope(const CoordinatorEnvelopeWire& e) {
  if (e.schema_version != 1 && e.schema_version != 2) {
    return fail("envelope_unsupported_version", std::to_string(e.schema_version));
  }
  if (e.schema_version == 2) {
    if (!e.predict_cohort) return fail("envelope_v2_without_cohort");
    if (auto p = validate_predict_cohort(*e.predict_cohort)) return p;
    if (e.predict_cohort->role == PredictCohortRole::ExternalTest) {
      if (!e.coordinator_relations) return fail("envelope_external_test_without_relations");
      // The cohort itself passed just above.
      if (auto p = check_against_training(*e.predict_cohort, *e.coordinator_relations)) return p;
    }
  } else if (e.predict_cohort) {
    return fail("envelope_v1_with_cohort");
  }
  if (auto p = digest_form(e.schema_fingerprint, "envelope_schema_fingerprint_not_digest")) return p;
  if (auto p = digest_form(e.plan_fingerprint, "envelope_plan_fingerprint_not_digest")) return p;
  if (auto p = validate_data_plan(e.plan)) return p;
  {
    std::optional<ContractError> err;
    auto fp = data_plan_fingerprint(e.plan, err);
    if (!fp) return err;
    if (*fp != e.plan_fingerprint) return fail("envelope_plan_fingerprint_mismatch", e.plan_fingerprint, *fp);
  }
  if (e.coordinator_relations) {
    if (auto p = validate_coordinator_relation_set(*e.coordinator_relations)) return p;
  }
  if (e.relation_fingerprint) {
    if (auto p = digest_form(*e.relation_fingerprint, "envelope_relation_fingerprint_not_digest")) return p;
    if (!e.coordinator_relations) return fail("envelope_relation_fingerprint_without_relations");
  }
  if (e.data_content_fingerprint) {
    if (auto p = digest_form(*e.data_content_fingerprint, "envelope_data_content_not_digest")) return p;
  }
  if (e.target_content_fingerprint) {
    if (auto p = digest_form(*e.target_content_fingerprint, "envelope_target_content_not_digest")) return p;
  }
  return std::nullopt;
}

std::string write_coordinator_envelope(const CoordinatorEnvelopeWire& e) { return decode::to_json(e); }

// ---------------------------------------------------------------------------
// Building

namespace {

using Row = SampleRelation;
using Relation = CoordinatorRelation;

// A relation member that holds the value of a row member.
template <auto To, auto From>
struct Taken {
  static constexpr auto to = To;
  static constexpr auto from = From;
};

// What a relation takes from its row; the rest keep their defaults, but for
// the origin's sample, which comes from another row.
constexpr std::tuple kTaken{
    Taken<&Relation::observation_id, &Row::observation_id>{}, Taken<&Relation::sample_id, &Row::sample_id>{},
    Taken<&Relation::source_id, &Row::source_id>{},           Taken<&Relation::rep_id, &Row::repetition_id>{},
    Taken<&Relation::target_id, &Row::target_id>{},           Taken<&Relation::group_id, &Row::group_id>{},
    Taken<&Relation::is_augmented, &Row::augmented>{},        Taken<&Relation::excluded, &Row::excluded>{},
    Taken<&Relation::metadata, &Row::metadata>{},             Taken<&Relation::tags, &Row::tags>{},
};

template <class T>
void take(T& to, const T& from) {
  to = from;
}
void take(std::optional<std::string>& to, const std::optional<Identifier>& from) {
  if (from) to = from->str();
}

// The sample of an origin observation, which is an identifier.
void set_origin_sample(std::optional<Identifier>& to, std::string_view origin_sample) {
  if (to.emplace().assign(origin_sample)) {
    throw InvariantViolation{"the sample of an origin observation is not an identifier"};
  }
}

// The relation of one row, into a fresh `r`; `origin_sample` is the sample
// of the row's origin observation (unused without one).
void relation_of(const Row& row, std::string_view origin_sample, Relation& r) {
  std::apply([&](auto... t) { (take(r.*(decltype(t)::to), row.*(decltype(t)::from)), ...); }, kTaken);
  if (row.origin_id) set_origin_sample(r.origin_sample_id, origin_sample);
}

// Whether field description `F` is that of member `M`.
template <class F, auto M>
constexpr bool describes() {
  if constexpr (std::is_same_v<std::remove_cv_t<decltype(F::member)>, std::remove_cv_t<decltype(M)>>) {
    return F::member == M;
  } else {
    return false;
  }
}

// The place of member `M` in the description of `R`. A fold over indices
// rather than lambdas over the descriptions: some compilers fail on the
// latter in constant evaluation.
template <class R, auto M, std::size_t... I>
constexpr std::size_t field_index_of(std::index_sequence<I...>) {
  using Fields = std::remove_cvref_t<decltype(decode::Record<R>::fields)>;
  std::size_t found = sizeof...(I);
  ((describes<std::tuple_element_t<I, Fields>, M>() ? (void)(found = I) : (void)0), ...);
  return found;
}
template <class R, auto M>
constexpr std::size_t field_index_of() {
  return field_index_of<R, M>(std::make_index_sequence<decode::field_count<R>()>{});
}

// The output form of a row's relation (as relation_of makes it and its codec
// writes it) straight from the output-form texts of the row's fields: a
// member taken from the row as it is has the row member's text.
class RelationWriter {
 public:
  static constexpr std::size_t kFields = decode::field_count<Relation>();
  static constexpr std::size_t kRowFields = decode::field_count<Row>();
  using FieldTexts = std::array<std::string_view, kRowFields>;

  RelationWriter() {
    static const Relation fresh{};
    static const Row fresh_row{};
    std::size_t k = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using F = std::remove_cvref_t<decltype(f)>;
                F::codec::write(fixed_[k], fresh.*(F::member));
                emit_[k] = f.emit;
                ++k;
              }(),
              ...);
        },
        decode::Record<Relation>::fields);
    k = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using F = std::remove_cvref_t<decltype(f)>;
                F::codec::write(row_default_[k++], fresh_row.*(F::member));
              }(),
              ...);
        },
        decode::Record<Row>::fields);
    from_.fill(kRowFields);
    std::apply(
        [&](auto... t) {
          (
              [&] {
                using T = decltype(t);
                constexpr std::size_t to = field_index_of<Relation, T::to>();
                constexpr std::size_t from = field_index_of<Row, T::from>();
                static_assert(to < kFields && from < kRowFields);
                from_[to] = from;
                using ToType = typename decode::MemberOf<T::to>::type;
                using FromType = typename decode::MemberOf<T::from>::type;
                if constexpr (!std::is_same_v<ToType, FromType>) convert_[to] = &convert<ToType, FromType>;
              }(),
              ...);
        },
        kTaken);
  }

  // The id of the row's origin observation, if it names one.
  static std::optional<std::string_view> origin_of(const FieldTexts& values, std::uint32_t written) {
    constexpr std::size_t at = field_index_of<Row, &Row::origin_id>();
    if (!(written & (1u << at)) || values[at] == "null") return std::nullopt;
    return unquoted(values[at]);
  }

  // `origin_sample`: the sample of the row's origin observation, if any.
  void write(std::string& out, const FieldTexts& values, std::uint32_t written,
             std::optional<std::string_view> origin_sample) {
    constexpr std::size_t origin_at = field_index_of<Relation, &Relation::origin_sample_id>();
    const auto& openings = decode::member_openings<Relation>();
    out += '{';
    bool first = true;
    for (std::size_t k = 0; k < kFields; ++k) {
      std::string_view text = fixed_[k];
      if (const std::size_t j = from_[k]; j < kRowFields) {
        text = written & (1u << j) ? values[j] : std::string_view(row_default_[j]);
        if (convert_[k]) {
          scratch_.clear();
          convert_[k](text, scratch_);
          text = scratch_;
        }
      } else if (k == origin_at && origin_sample) {
        set_origin_sample(origin_, *origin_sample);
        scratch_.clear();
        decode::Codec<std::optional<Identifier>>::write(scratch_, origin_);
        text = scratch_;
      }
      if (decode::omitted_output(emit_[k], text)) continue;
      out.append(openings[k], first ? 1 : 0);
      first = false;
      out += text;
    }
    out += '}';
  }

 private:
  // An identifier is written as its characters between quotes.
  static std::string_view unquoted(std::string_view text) { return text.substr(1, text.size() - 2); }

  // The text of a row member converted as `take` converts it.
  template <class To, class From>
  static void convert(std::string_view text, std::string& out) {
    static_assert(std::is_same_v<From, std::optional<Identifier>> && std::is_same_v<To, std::optional<std::string>>);
    std::optional<std::string> value;
    if (text != "null") value.emplace(unquoted(text));
    decode::Codec<To>::write(out, value);
  }

  std::array<std::string, kFields> fixed_;  // the default relation's texts
  std::array<decode::Emit, kFields> emit_{};
  std::array<std::string, kRowFields> row_default_;  // the default row's texts
  std::array<std::size_t, kFields> from_{};          // the row field taken, or kRowFields
  std::array<void (*)(std::string_view, std::string&), kFields> convert_{};
  std::optional<Identifier> origin_;
  std::string scratch_;
};

Problem origin_missing(const SampleRelation& row) {
  return fail("origin_not_observation", row.origin_id->str());
}

// The relations of a validated table, sorted by observation id.
std::optional<CoordinatorRelationSet> relations_of(const SampleRelationTable& table, std::optional<ContractError>& err) {
  std::unordered_map<std::string_view, const Identifier*> sample_of;
  sample_of.reserve(table.rows.size());
  for (const SampleRelation& row : table.rows) sample_of.emplace(row.observation_id.str(), &row.sample_id);
  // Relations come out sorted by observation id: order the rows first, so
  // the (large) relation records are built in place and never moved.
  std::vector<const SampleRelation*> order;
  order.reserve(table.rows.size());
  for (const SampleRelation& row : table.rows) order.push_back(&row);
  std::stable_sort(order.begin(), order.end(), [](const SampleRelation* a, const SampleRelation* b) {
    return a->observation_id.str() < b->observation_id.str();
  });
  CoordinatorRelationSet set;
  set.records.reserve(table.rows.size());
  for (const SampleRelation* row : order) {
    std::string_view origin_sample;
    if (row->origin_id) {
      auto it = sample_of.find(row->origin_id->str());
      if (it == sample_of.end()) {
        err = origin_missing(*row);
        return std::nullopt;
      }
      origin_sample = it->second->str();
    }
    relation_of(*row, origin_sample, set.records.emplace_back());
  }
  return set;
}

// The sample of each row's origin observation, copied out of a finished
// index for when its texts are gone.
class OriginSamples {
 public:
  explicit OriginSamples(const relations::RelationIndex& index) {
    const auto& rows = index.origin_rows();
    rows_.reserve(rows.size());
    ends_.reserve(rows.size());
    for (const relations::RelationIndex::OriginRow& o : rows) {
      rows_.push_back(o.row);
      texts_ += index.sample_of_observation(o.origin);
      ends_.push_back(texts_.size());
    }
  }
  // Empty for a row without an origin, as the index answers for an origin
  // that is no observation.
  std::string_view of(std::uint32_t row) const {
    // The rows are in document order.
    const auto at = std::lower_bound(rows_.begin(), rows_.end(), row);
    if (at == rows_.end() || *at != row) return {};
    const std::size_t k = static_cast<std::size_t>(at - rows_.begin());
    const std::size_t begin = k == 0 ? 0 : ends_[k - 1];
    return std::string_view(texts_).substr(begin, ends_[k] - begin);
  }

 private:
  std::vector<std::uint32_t> rows_;
  std::vector<std::size_t> ends_;
  std::string texts_;
};

// A row's failure and its place in the table.
struct RowFailure {
  Problem problem;
  std::uint32_t row = 0;
};

// What building checks of the plan and of the rows against the schema.
class SchemaBindings {
 public:
  explicit SchemaBindings(const DatasetSchema& schema) : schema_(schema) {
    samples_.reserve(schema.sample_ids.size());
    for (const Identifier& id : schema.sample_ids) samples_.insert(id.str());
    sources_.reserve(schema.sources.size());
    for (const SourceDescriptor& s : schema.sources) sources_.insert(s.id.str());
  }

  Problem check_plan(const DataPlan& plan) const {
    for (const DataPlanStep& step : plan.steps) {
      if (step.source_id && !declares_source(step.source_id->str())) {
        return fail_text("plan references undeclared source `" + step.source_id->str() + "`");
      }
    }
    return std::nullopt;
  }

  // One row of a validated table; `origin_sample` is the sample of its
  // origin observation (empty: none).
  Problem check_row(const SampleRelation& row, std::string_view origin_sample) const {
    auto declared = [&](std::string_view s) { return declares_sample(s); };
    const bool links = declares_links(id_view(row.source_id), id_view(row.target_id));
    if (auto p = check_names(row.augmented, row.sample_id.str(), links, declared)) return p;
    if (row.augmented) return check_origin(declares_origin(origin_sample));
    return std::nullopt;
  }

  // The checks of a row that need no other row, in their order: of its
  // sample, and whether its source and target are declared (`links`, see
  // declares_links); `declared(sample)` tells whether the schema declares a
  // sample.
  template <class Declared>
  Problem check_names(bool augmented, std::string_view sample, bool links, Declared&& declared) const {
    if (!augmented && !declared(sample)) {
      return fail_text("relation references undeclared sample `" + std::string(sample) + "`");
    }
    if (!links) return fail_text("relation references undeclared source or target");
    return std::nullopt;
  }
  // Whether a row's source and target, as given (none: absent), are declared.
  bool declares_links(std::optional<std::string_view> source, std::optional<std::string_view> target) const {
    return (!source || declares_source(*source)) && (!target || schema_.targets.find(*target));
  }
  static std::optional<std::string_view> id_view(const std::optional<Identifier>& id) {
    if (!id) return std::nullopt;
    return std::string_view(id->str());
  }
  // An identifier member as a reading took it, as its output form (absent
  // when the row leaves it out). The grammar leaves nothing to escape.
  static std::optional<std::string_view> id_view(std::optional<std::string_view> text) {
    if (!text || *text == "null") return std::nullopt;
    return text->substr(1, text->size() - 2);
  }
  // The check of an augmented row, which follows check_names.
  static Problem check_origin(bool declared_origin) {
    if (!declared_origin) return fail_text("augmented relation origin is outside the schema");
    return std::nullopt;
  }
  bool declares_sample(std::string_view sample) const { return samples_.count(sample) != 0; }
  bool declares_source(std::string_view source) const {
    return sources_.find(source) != relations::TextIndex::kAbsent;
  }
  bool declares_origin(std::string_view origin_sample) const {
    return !origin_sample.empty() && declares_sample(origin_sample);
  }

 private:
  const DatasetSchema& schema_;
  // Samples are asked about once each (the builder keeps the answers), and
  // take less room in a node set; sources are looked up for every row.
  std::unordered_set<std::string_view> samples_;
  relations::TextIndex sources_;
};

}  // namespace

std::optional<CoordinatorRelationSet> coordinator_relations_from_table(const SampleRelationTable& table,
                                                                       std::optional<ContractError>& err) {
  if ((err = validate_sample_relation_table(table))) return std::nullopt;
  auto set = relations_of(table, err);
  if (!set) return std::nullopt;
  if ((err = validate_coordinator_relation_set(*set))) return std::nullopt;
  return set;
}

std::optional<CoordinatorEnvelopeWire> build_coordinator_data_plan_envelope(const DatasetSchema& schema,
                                                                            const DataPlan& plan,
                                                                            const SampleRelationTable* table,
                                                                            std::optional<ContractError>& err) {
  auto stop = [&](Problem p) {
    err = std::move(p);
    return std::nullopt;
  };
  if (auto p = validate_dataset_schema(schema)) return stop(std::move(p));
  const SchemaBindings bindings(schema);
  if (auto p = bindings.check_plan(plan)) return stop(std::move(p));
  if (table) {
    if (auto p = validate_sample_relation_table(*table)) return stop(std::move(p));
    std::unordered_map<std::string_view, std::string_view> sample_of;
    sample_of.reserve(table->rows.size());
    for (const SampleRelation& row : table->rows) sample_of.emplace(row.observation_id.str(), row.sample_id.str());
    for (const SampleRelation& row : table->rows) {
      std::string_view origin_sample;
      if (row.origin_id) {
        auto it = sample_of.find(row.origin_id->str());
        if (it != sample_of.end()) origin_sample = it->second;
      }
      if (auto p = bindings.check_row(row, origin_sample)) return stop(std::move(p));
    }
  }
  CoordinatorEnvelopeWire e;
  // Validated above.
  std::string schema_fp = fingerprint_valid_schema(schema);
  auto plan_fp = data_plan_fingerprint(plan, err);
  if (!plan_fp) return std::nullopt;
  if (table) {
    auto table_fp = sample_relation_table_fingerprint(*table, err);
    if (!table_fp) return std::nullopt;
    // The table was validated above, and every effective unit id of its
    // relations is a distinct observation id, so the set is valid as built.
    auto set = relations_of(*table, err);
    if (!set) return std::nullopt;
    e.relation_fingerprint = std::move(*table_fp);
    e.coordinator_relations = std::move(*set);
  }
  e.schema_version = 1;
  e.schema_fingerprint = std::move(schema_fp);
  e.plan_fingerprint = std::move(*plan_fp);
  e.plan = plan;
  // The final envelope check holds by construction: version 1 without a
  // cohort, both fingerprints just computed (so well formed and matching the
  // plan, which its fingerprint validated), relations valid as built and
  // present exactly when their fingerprint is.
  return e;
}

// ---------------------------------------------------------------------------
// Module operations

namespace api {

Reply validate_coordinator_data_plan_envelope_json(std::string_view json) {
  std::optional<ContractError> err;
  auto e = decode_coordinator_envelope(json, err);
  if (!e) return std::move(*err);
  if (auto p = validate_coordinator_envelope(*e)) return std::move(*p);
  return None{};
}

Reply build_coordinator_data_plan_envelope_json(std::string_view schema_json, std::string_view data_plan_json,
                                                std::optional<std::string_view> sample_relations_json,
                                                TextSink* sink) {
  std::optional<ContractError> err;
  auto schema = load_dataset_schema(schema_json, err);
  if (!schema) return std::move(*err);
  auto plan = load_data_plan(data_plan_json, err);
  if (!plan) return std::move(*err);
  if (!sample_relations_json) {
    auto e = build_coordinator_data_plan_envelope(*schema, *plan, nullptr, err);
    if (!e) return std::move(*err);
    return write_coordinator_envelope(*e);
  }
  // The table is read row by row and kept only compactly, never as records;
  // the cross-checks and the relations decode its rows again from there.
  // What follows is build_coordinator_data_plan_envelope step by step (the
  // schema and the table have just passed their validation).
  relations::RelationIndex index(relations::RelationIndex::Keep::Text);
  // Dropped once the rows have been checked, before the output grows.
  std::optional<const SchemaBindings> bindings(std::in_place, *schema);
  // The rows are checked against the schema while they are read, though
  // those failures only count once the table and the plan have passed: the
  // first failing row (in document order) is kept. Whether a sample is
  // declared is asked once per distinct sample, by the index's number.
  RowFailure names_failure;
  std::vector<std::int8_t> declared;  // by sample number: 0 unknown, 1 yes, -1 no
  auto declared_sample = [&](std::uint32_t s, auto&& sample) {
    if (s >= declared.size()) declared.resize(std::max<std::size_t>(s + 1, declared.size() * 2), 0);
    if (!declared[s]) declared[s] = bindings->declares_sample(sample()) ? 1 : -1;
    return declared[s] > 0;
  };
  // The sample check of a row waits for the next row (or the end of the
  // table): by then the index has numbered the sample, its slot fetched
  // meanwhile. Source and target, members the index never reads (taken as
  // their output forms), are checked at once.
  struct PendingNames {
    std::uint32_t row = 0;
    bool augmented = false, links = true, waiting = false;
    std::string sample;
  } pending;
  auto check_pending = [&] {
    if (!pending.waiting) return;
    pending.waiting = false;
    // A failing table is reported as such whatever its rows name.
    if (names_failure.problem || index.failed()) return;
    const std::uint32_t s = index.row_sample(pending.row);
    auto is_declared = [&](std::string_view sample) { return declared_sample(s, [&] { return sample; }); };
    names_failure.problem = bindings->check_names(pending.augmented, pending.sample, pending.links, is_declared);
    names_failure.row = pending.row;
  };
  std::uint32_t rows = 0;
  using Texts = relations::RelationIndex::RowTexts;
  auto visit = [&](const SampleRelation& row, std::string_view source, const Texts& texts) {
    index.add(row, source, &texts);
    check_pending();
    const std::uint32_t r = rows++;
    if (names_failure.problem || index.failed()) return;
    pending.row = r;
    pending.augmented = row.augmented;
    pending.links = bindings->declares_links(SchemaBindings::id_view(texts.text_of<&SampleRelation::source_id>()),
                                             SchemaBindings::id_view(texts.text_of<&SampleRelation::target_id>()));
    pending.sample.assign(row.sample_id.str());
    pending.waiting = true;
  };
  if (!relations::stream_rows(*sample_relations_json, visit, err)) return std::move(*err);
  if (auto p = index.finish()) return std::move(*p);
  check_pending();
  if (auto p = bindings->check_plan(*plan)) return std::move(*p);
  // The origin check of augmented rows (exactly the rows naming an origin in
  // a valid table) before the first failure above, in document order.
  for (const relations::RelationIndex::OriginRow& o : index.origin_rows()) {
    if (names_failure.problem && o.row >= names_failure.row) break;
    const std::uint32_t s = index.observation_sample(o.origin);
    const bool ok =
        s != relations::kNone && declared_sample(s, [&] { return index.sample_of_observation(o.origin); });
    if (auto p = SchemaBindings::check_origin(ok)) return std::move(*p);
  }
  if (names_failure.problem) return std::move(*names_failure.problem);
  bindings.reset();
  std::vector<std::int8_t>().swap(declared);
  // The bindings are done with the schema, which load_dataset_schema has
  // validated: the fingerprint may take it.
  std::string schema_fp = fingerprint_valid_schema(std::move(*schema));
  auto plan_fp = data_plan_fingerprint(*plan, err);
  if (!plan_fp) return std::move(*err);

  CoordinatorEnvelopeWire e;
  e.schema_version = 1;
  e.schema_fingerprint = std::move(schema_fp);
  e.plan_fingerprint = std::move(*plan_fp);
  e.relation_fingerprint = index.fingerprint();
  e.plan = std::move(*plan);
  // Present, and written straight from the rows: every effective unit id is
  // a distinct observation id of the validated table, so the set is valid,
  // and the envelope check holds by construction as in the record path.
  e.coordinator_relations.emplace();
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::string out;
  decode::write_record_with<&CoordinatorEnvelopeWire::coordinator_relations>(out, e, [&](std::string& out) {
    // The set's own output form around its records, written one at a time.
    const std::string shell = decode::to_json(CoordinatorRelationSet{});
    const std::size_t records_end = shell.rfind(']');
    out.append(shell, 0, records_end);
    RelationWriter writer;
    bool first = true;
    // The index's texts are freed while the output grows; what is freed
    // goes back to the system every few dozen blocks, and what the reading
    // and the fingerprints left behind goes back now.
    const OriginSamples origins(index);
    constexpr std::size_t kBlocksPerReturn = 32;
    std::size_t freed = 0;
    return_free_memory();
    auto visit = [&](const RelationWriter::FieldTexts& values, std::uint32_t written, std::uint32_t row) {
      std::optional<std::string_view> origin_sample;
      if (RelationWriter::origin_of(values, written)) origin_sample = origins.of(row);
      if (!first) out += ',';
      first = false;
      writer.write(out, values, written, origin_sample);
      // Handed on after whole records, so between characters.
      if (sink && out.size() >= kPiece) {
        sink->take(out);
        out.clear();
      }
    };
    index.drain_row_fields_by_id(visit, [&](std::size_t blocks) {
      freed += blocks;
      if (freed >= kBlocksPerReturn) {
        return_free_memory();
        freed = 0;
      }
    });
    out.append(shell, records_end);
  });
  return out;
}

}  // namespace api

}  // namespace ostrel

namespace ostrel::decode {

void RelationRecordsCodec::read(TextReader& r, Records& out) {
  // The first records tell the length of one in the text; the rest of the
  // text is taken to hold records like them. Room beyond what is used is
  // only reserved, never touched, and a short estimate just grows as usual;
  // the reservation stays within a few times the text's own size.
  constexpr std::size_t kSampled = 16;
  constexpr std::size_t kLongText = std::size_t{1} << 20;
  constexpr std::size_t kMaxRoomPerByte = 4;
  const std::size_t text_size = r.text().size();
  std::size_t first = 0, count = 0;
  r.read_seq("a sequence", [&] {
    const std::size_t at = r.offset();
    if (count++ == 0) first = at;
    if (count == kSampled + 1 && text_size - at >= kLongText) {
      const std::size_t per_record = std::max<std::size_t>((at - first) / kSampled, 1);
      std::size_t estimate = (text_size - at) / per_record;
      estimate += estimate / 16 + kSampled;
      const std::size_t most = kMaxRoomPerByte * (text_size - at) / sizeof(CoordinatorRelation);
      try {
        out.reserve(std::min(estimate, most));
        advise_huge_pages(out.data() + out.size(), (out.capacity() - out.size()) * sizeof(CoordinatorRelation));
      } catch (const std::bad_alloc&) {
        // Grown as usual.
      }
    }
    Codec<CoordinatorRelation>::read(r, out.emplace_back());
  });
}

void Codec<FingerprintInput>::write(std::string& out, const FingerprintInput& v) {
  write_cohort(out, *v.cohort, [&](std::string& out) {
    bool first = true;
    for (const CoordinatorRelation& r : v.cohort->relations.records) {
      if (!first) out += ',';
      first = false;
      Codec<CoordinatorRelation>::write(out, r);
      StreamingDigest::drain_point(out);
    }
  });
}

}  // namespace ostrel::decode
