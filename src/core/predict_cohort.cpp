// Predict cohorts: their checks, against training too, and their two
// fingerprints.

#include "envelope.hpp"

#include <algorithm>
#include <deque>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "envelope_checks.hpp"

namespace ostrel {

using namespace envelope_checks;
using Level = CoordinatorEntityUnitLevel;

// ---------------------------------------------------------------------------
// Predict cohort

// The hashed text of a cohort, its relation records written by
// `records(out)`; `drain(out)` may hash what is written so far (it is called
// between the ids of the lists, which may be long).
template <class Records, class Drain>
void write_cohort(std::string& out, const PredictCohort& c, Records&& records, Drain&& drain) {
  using decode::Codec;
  out += "{\"role\":";
  Codec<PredictCohortRole>::write(out, c.role);
  out += ",\"physical_sample_ids\":";
  Codec<std::vector<Identifier>>::write(out, c.physical_sample_ids, drain);
  out += ",\"origin_sample_ids\":";
  Codec<std::vector<Identifier>>::write(out, c.origin_sample_ids, drain);
  out += ",\"target_names\":";
  Codec<std::vector<std::string>>::write(out, c.target_names);
  out += ",\"relation_fingerprint\":";
  json::write_string(out, c.relation_fingerprint);
  drain(out);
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
  // drain() of both, hashing them side by side (Sha256::update_pair) once
  // one is full and the other at least half so: texts written in step are
  // hashed in step.
  static void drain_pair(ChunkedDigest& a, ChunkedDigest& b) {
    const bool a_full = a.text_.size() >= kChunk, b_full = b.text_.size() >= kChunk;
    if (!a_full && !b_full) return;
    if (a.text_.size() >= kChunk / 2 && b.text_.size() >= kChunk / 2) {
      Sha256::update_pair(a.sha_, a.text_, b.sha_, b.text_);
      a.text_.clear();
      b.text_.clear();
      return;
    }
    a.drain();
    b.drain();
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
  write_cohort(
      cohort_digest.text(), c,
      [&](std::string& out) {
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
          ChunkedDigest::drain_pair(set_digest, cohort_digest);
        }
      },
      [&](std::string&) { cohort_digest.drain(); });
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
    bool canonical = false;
    if ((err = check_relation_set(c.relations, &units, composed, &canonical))) return std::nullopt;
    if (canonical) {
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
    // Records often come by sample: then one walk along the list tells, for
    // both lists at once (each walk over a large set reads all of it from
    // memory), and anything else takes the sort above.
    const std::vector<CoordinatorRelation>& records = c.relations.records;
    struct Walk {
      const std::vector<Identifier>& ids;
      std::size_t j = 0;
      bool walked = true;
      // Each record's id is the id matched last or the next one.
      void step(std::size_t k, std::string_view id) {
        if (!walked) return;
        if (k == 0) {
          walked = relations::same_text(id, ids[0].str());
        } else if (!relations::same_text(id, ids[j].str())) {
          walked = j + 1 < ids.size() && relations::same_text(id, ids[j + 1].str());
          ++j;
        }
      }
      bool covered() const { return walked && j + 1 == ids.size(); }
    };
    auto physical = [](const CoordinatorRelation& r) -> std::string_view { return r.sample_id.str(); };
    auto origin = [](const CoordinatorRelation& r) -> std::string_view {
      return r.origin_sample_id ? r.origin_sample_id->str() : r.sample_id.str();
    };
    Walk by_physical{c.physical_sample_ids}, by_origin{c.origin_sample_ids};
    by_physical.walked = by_origin.walked = !records.empty();
    for (std::size_t k = 0; k < records.size() && (by_physical.walked || by_origin.walked); ++k) {
      by_physical.step(k, physical(records[k]));
      by_origin.step(k, origin(records[k]));
    }
    auto covers = [&](const Walk& walk, auto&& id_of) {
      if (walk.covered()) return true;
      std::vector<std::string_view> v;
      v.reserve(records.size());
      for (const CoordinatorRelation& r : records) v.push_back(id_of(r));
      return same(v, walk.ids);
    };
    if (!covers(by_physical, physical) || !covers(by_origin, origin)) {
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

namespace envelope_checks {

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

}  // namespace envelope_checks

Problem validate_predict_cohort_against_training(const PredictCohort& c, const CoordinatorRelationSet& training) {
  if (auto p = validate_predict_cohort(c)) return p;
  return check_against_training(c, training);
}

}  // namespace ostrel

namespace ostrel::decode {

void Codec<FingerprintInput>::write(std::string& out, const FingerprintInput& v) {
  write_cohort(
      out, *v.cohort,
      [&](std::string& out) {
        bool first = true;
        for (const CoordinatorRelation& r : v.cohort->relations.records) {
          if (!first) out += ',';
          first = false;
          Codec<CoordinatorRelation>::write(out, r);
          StreamingDigest::drain_point(out);
        }
      },
      StreamingDigest::drain_point);
}

}  // namespace ostrel::decode
