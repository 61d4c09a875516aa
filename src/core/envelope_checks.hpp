// What the checks of coordinator relations, predict cohorts and envelopes
// share.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "envelope.hpp"
#include "relation_collections.hpp"
#include "rules.hpp"
#include "unicode.hpp"

namespace ostrel::envelope_checks {

inline bool is_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

inline Problem digest_form(std::string_view s, rules::Named<0> rule) {
  if (is_hex_digest(s)) return std::nullopt;
  return fail(rule);
}

// Blank, or holding a C0/C1 control character.
inline bool invalid_free_string(std::string_view s) {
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
inline bool sorted_unique(const std::vector<Identifier>& ids) {
  if (ids.empty()) return false;
  for (std::size_t k = 1; k < ids.size(); ++k) {
    if (relations::compare_text(ids[k - 1].str(), ids[k].str()) >= 0) return false;
  }
  return true;
}

// A relation set's checks; on success `units_out` (when given) holds the
// effective unit ids in record order, views of the records' texts or of
// `composed`, and `canonical` (when given) whether the records lie in
// their canonical order (see in_canonical_order), told by the same walk.
Problem check_relation_set(const CoordinatorRelationSet& set, std::vector<std::string_view>* units_out,
                           std::deque<std::string>& composed, bool* canonical = nullptr);
// Whether the records lie in their canonical order (by unit id, then
// observation id), which sets often are written in already.
bool in_canonical_order(const CoordinatorRelationSet& set, const std::vector<std::string_view>& units);
// The canonical text of the records: in that order, each led by its unit id.
void write_relation_set_canonical(std::string& out, const CoordinatorRelationSet& set,
                                  const std::vector<std::string_view>& units);

// The part of a cohort's check against training relations that follows the
// cohort's own validation.
Problem check_against_training(const PredictCohort& c, const CoordinatorRelationSet& training);

}  // namespace ostrel::envelope_checks
