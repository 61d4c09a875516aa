// Validation of a fold set, with the two sides of every fold kept for the
// cross-check against sample relations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "relation.hpp"
#include "relation_collections.hpp"
#include "rules.hpp"
#include "unicode.hpp"

namespace ostrel::relations {

// Validation of a fold set. Samples are numbered by their rank in byte order
// (so that every check walks sorted lists side by side instead of looking
// samples up one at a time); a valid fold set leaves behind the two sides of
// every fold as ascending sample numbers.
class FoldIndex {
 public:
  std::vector<SortKey> universe;  // by sample number
  // The sides of every fold, kept only when asked for.
  std::vector<std::vector<std::uint32_t>> train;       // by fold
  std::vector<std::vector<std::uint32_t>> validation;  // by fold

  explicit FoldIndex(bool keep_sides = false) : keep_sides_(keep_sides) {}

  std::string_view name(std::uint32_t sample) const { return universe[sample].text(); }

  // The number of a sample, or kNone.
  std::uint32_t find(std::string_view id) const {
    SortKey k(id);
    std::size_t at = static_cast<std::size_t>(std::lower_bound(universe.begin(), universe.end(), k) - universe.begin());
    return at < universe.size() && universe[at] == k ? static_cast<std::uint32_t>(at) : kNone;
  }

  Problem build(const FoldSet& fs) {
    if (unicode::is_blank(fs.id)) return fail("fold_set_id_empty");
    if (fs.sample_ids.empty()) return fail("fold_set_no_samples");
    if (fs.folds.empty()) return fail("fold_set_no_folds");
    std::vector<SortKey> placed;
    place_all(fs.sample_ids, placed);
    if (auto s = first_repeat(placed)) return fail("fold_set_duplicate_sample", *s);
    const std::size_t n = placed.size();
    universe.reserve(n);
    for (const SortKey& k : placed) universe.push_back(k);

    // The map is sorted like the universe: one walk through both.
    SampleGroups groups;
    groups.group_of.assign(n, SampleGroups::kNone);
    TextIndex group_names;
    std::size_t cursor = 0;
    for (auto [sample, group] : fs.sample_groups) {
      SortKey k(sample);
      cursor = gallop(universe, cursor, k);
      if (cursor == n || !(universe[cursor] == k)) {
        return fail("sample_groups_unknown_sample", sample);
      }
      groups.group_of[cursor] = group_names.insert(group).first;
    }
    groups.names = group_names.keys();

    std::vector<std::uint32_t> counts(n, 0), group_marks;
    TextIndex fold_ids;
    std::vector<std::uint32_t> t, v;
    train.resize(keep_sides_ ? fs.folds.size() : 0);
    validation.resize(keep_sides_ ? fs.folds.size() : 0);
    for (std::size_t k = 0; k < fs.folds.size(); ++k) {
      const FoldAssignment& fold = fs.folds[k];
      if (unicode::is_blank(fold.fold_id)) return fail("fold_assignment_id_empty");
      if (!fold_ids.insert(fold.fold_id).second) return fail("fold_assignment_duplicate_id", fold.fold_id);
      const std::string& f = fold.fold_id;
      // One side at a time through the same buffer; an unknown sample of
      // either side is reported only after both sides' repeats.
      Smallest unknown;
      place_all(fold.train_sample_ids, placed);
      if (auto s = first_repeat(placed)) {
        return fail("fold_train_duplicate_sample", f, *s);
      }
      number(placed, t, unknown);
      place_all(fold.validation_sample_ids, placed);
      if (auto s = first_repeat(placed)) {
        return fail("fold_validation_duplicate_sample", f, *s);
      }
      if (placed.empty()) return fail("fold_no_validation", f);
      number(placed, v, unknown);
      if (unknown.value) return fail("fold_unknown_sample", f, *unknown.value);
      // Both sides ascend: the first common number is the smallest overlap.
      for (std::size_t i = 0, j = 0; i < t.size() && j < v.size();) {
        if (t[i] == v[j]) return fail("fold_train_validation_overlap", f, name(t[i]));
        t[i] < v[j] ? ++i : ++j;
      }
      for (std::uint32_t u : v) ++counts[u];
      if (auto g = fold_group_leak(t, v, groups, group_marks)) return fail("fold_group_leak", f, *g);
      if (keep_sides_) {
        train[k] = t;
        validation[k] = v;
      }
    }
    for (std::uint32_t u = 0; u < n; ++u) {
      if (counts[u] != 1) {
        return fail("sample_validation_count", name(u), std::to_string(counts[u]));
      }
    }
    return std::nullopt;
  }

 private:
  // The numbers of a sorted list without repeats, ascending; the smallest
  // text outside the universe goes to `unknown`.
  void number(const std::vector<SortKey>& sorted, std::vector<std::uint32_t>& out, Smallest& unknown) const {
    out.clear();
    out.reserve(sorted.size());
    std::size_t cursor = 0;
    // Samples beyond 16 bytes are told apart by their texts, which lie
    // wherever the document had them: those of the keys a few steps on are
    // asked for ahead, in the universe as far on as the list's share of it
    // suggests.
    const std::size_t ahead = 8, stride = sorted.empty() ? 1 : std::max<std::size_t>(1, universe.size() / sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      const SortKey& k = sorted[i];
      if (i + ahead < sorted.size()) prefetch_text(sorted[i + ahead]);
      if (cursor + ahead * stride < universe.size()) prefetch_text(universe[cursor + ahead * stride]);
      cursor = gallop(universe, cursor, k);
      if (cursor < universe.size() && universe[cursor] == k) {
        out.push_back(static_cast<std::uint32_t>(cursor));
      } else {
        unknown.offer(k.text());
        return;  // later ones are larger
      }
    }
  }

  static void prefetch_text(const SortKey& k) {
    if (k.size > 16) prefetch_line(k.data);
  }

  bool keep_sides_;
};

class RelationIndex;

// The checks of a fold set against a relation table, once each passed its
// own: `rel` finished keeping samples, `fx` built keeping the sides.
Problem cross_check(const RelationIndex& rel, const FoldIndex& fx, const FoldSet& fs);

}  // namespace ostrel::relations
