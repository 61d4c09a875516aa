/*
 * Checks that a fold set and a sample relation table describe the same samples and agree on
 * groups, and that no fold lets a group or an origin row reach from its training side to its
 * validation side. The record and JSON entry points each build a RelationIndex and a FoldIndex,
 * then pass both to cross_check, which relies on each having passed its own validation. Once the
 * two sample lists prove equal, one number means the same sample in both, so the later checks
 * index plain arrays by it. The first problem found is returned; no value means agreement.
 */
#include <string>
#include <utility>
#include <vector>

#include "fold_index.hpp"
#include "ostrel/api.hpp"
#include "relation.hpp"
#include "relation_index.hpp"
#include "rules.hpp"

namespace ostrel {

using namespace relations;

namespace relations {

// `fx` must have been built with its sides kept: otherwise `train` and `validation` are empty and
// indexing them by fold would read past their end.
Problem cross_check(const RelationIndex& rel, const FoldIndex& fx, const FoldSet& fs) {
  const std::string& set = fs.id;
  const std::size_t n = fx.universe.size();

  // Both sample lists ascend: one walk finds the smallest sample missing on
  // either side.
  const std::vector<RelationIndex::Sample>& samples = rel.samples();
  std::optional<std::string_view> missing, absent;
  for (std::size_t i = 0, j = 0; i < samples.size() || j < n;) {
    // An exhausted list counts as larger, so the rest of the other is still visited. With relation
    // samples a, b, d and fold samples a, c, d, b sets `missing`, c sets `absent`, and d matches.
    int c = i == samples.size() ? 1 : j == n ? -1 : SortKey::compare(samples[i].key, fx.universe[j]);
    if (c < 0) {
      if (!missing) missing = samples[i].key.text();
      ++i;
    } else if (c > 0) {
      if (!absent) absent = fx.name(static_cast<std::uint32_t>(j));
      ++j;
    } else {
      ++i;
      ++j;
    }
  }
  if (missing) return fail("fold_set_missing_relation_sample", set, *missing);
  if (absent) return fail("fold_set_sample_not_in_relations", set, *absent);
  // From here on both describe the same samples, so relation sample r is
  // sample number r of the fold set.

  for (auto [sample, group] : fs.sample_groups) {
    // The lookup cannot give kNone: build rejected groups for unknown samples. An empty relation
    // group conflicts with nothing.
    std::string_view relation_group = samples[fx.find(sample)].group;
    if (!relation_group.empty() && relation_group != group) {
      return fail("fold_set_group_conflicts_with_relations", set, group, sample, relation_group);
    }
  }

  // These groups come from the relation table; build has already tested the fold set's own.
  SampleGroups groups;
  groups.group_of.assign(n, SampleGroups::kNone);
  TextIndex group_names;
  for (std::size_t r = 0; r < n; ++r) {
    if (!samples[r].group.empty()) groups.group_of[r] = group_names.insert(samples[r].group).first;
  }
  groups.names = group_names.keys();

  // Every origin row whose two samples differ, listed under both samples, so
  // that a fold only looks at the rows of its own training samples: a row
  // leaks exactly when one of its samples trains and the other validates.
  struct Edge {
    std::uint32_t row_sample, origin_sample, row;
  };
  std::vector<Edge> edges;
  const std::vector<RelationIndex::OriginRow>& origin_rows = rel.origin_rows();
  for (std::uint32_t k = 0; k < origin_rows.size(); ++k) {
    std::uint32_t o = rel.observation_sample(origin_rows[k].origin);
    if (o == kNone) continue;
    std::uint32_t a = rel.row_sample(origin_rows[k].row);
    std::uint32_t b = o;
    // A row within one sample cannot leak, because build rejected folds whose sides overlap.
    if (a != b) edges.push_back(Edge{a, b, k});
  }
  // Counts go one slot late, so that the running sum turns them into ranges: sample u owns
  // by_sample[first[u]] up to first[u + 1]. For three samples and edges 0-2 and 1-2, the counts 0,
  // 1, 1, 2 become 0, 1, 2, 4.
  std::vector<std::uint32_t> first(n + 1, 0), by_sample(2 * edges.size());
  for (const Edge& e : edges) {
    ++first[e.row_sample + 1];
    ++first[e.origin_sample + 1];
  }
  for (std::size_t u = 0; u < n; ++u) first[u + 1] += first[u];
  {
    // The write positions move in a copy, since `first` must keep the range starts for the folds
    // below.
    std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
    for (std::uint32_t k = 0; k < edges.size(); ++k) {
      by_sample[fill[edges[k].row_sample]++] = k;
      by_sample[fill[edges[k].origin_sample]++] = k;
    }
  }

  std::vector<std::uint32_t> train_mark(n, 0), validation_mark(n, 0), group_marks;
  for (std::size_t k = 0; k < fs.folds.size(); ++k) {
    const FoldAssignment& fold = fs.folds[k];
    if (auto g = fold_group_leak(fx.train[k], fx.validation[k], groups, group_marks)) {
      return fail("relation_group_leak", fold.fold_id, *g);
    }
    // A stamp of its own for each fold makes older marks stale without clearing the arrays;
    // starting at 1 keeps the initial 0 from matching.
    const std::uint32_t stamp = static_cast<std::uint32_t>(k + 1);
    for (std::uint32_t u : fx.train[k]) train_mark[u] = stamp;
    for (std::uint32_t u : fx.validation[k]) validation_mark[u] = stamp;
    auto trains = [&](std::uint32_t u) { return train_mark[u] == stamp; };
    auto validates = [&](std::uint32_t u) { return validation_mark[u] == stamp; };
    // The first leaking row in document order is the one reported.
    std::uint32_t leak = kNone;
    for (std::uint32_t u : fx.train[k]) {
      for (std::uint32_t j = first[u]; j < first[u + 1]; ++j) {
        const Edge& e = edges[by_sample[j]];
        bool leaks = (trains(e.row_sample) && validates(e.origin_sample)) ||
                     (validates(e.row_sample) && trains(e.origin_sample));
        // Rows arrive grouped by sample rather than in document order, hence the minimum instead
        // of stopping at the first hit.
        if (leaks && e.row < leak) leak = e.row;
      }
    }
    if (leak != kNone) {
      return fail("relation_origin_leak", fold.fold_id, origin_rows[leak].origin);
    }
  }
  return std::nullopt;
}

}  // namespace relations

// The table is finished before the fold set is built, so its problem is the one returned when both
// are invalid.
std::optional<ContractError> validate_fold_set_against_sample_relations(const SampleRelationTable& t,
                                                                        const FoldSet& f) {
  RelationIndex rel(RelationIndex::Keep::Samples);
  for (const SampleRelation& row : t.rows) {
    rel.add(row);
    if (rel.failed()) break;
  }
  if (auto p = rel.finish()) return p;
  FoldIndex fx(true);
  if (auto p = fx.build(f)) return p;
  return cross_check(rel, fx, f);
}

namespace api {

// Here the fold set is decoded and built first, so its problems come before those of the relation
// text, whose rows are indexed as they are streamed.
Reply validate_fold_set_against_sample_relations_json(std::string_view fold_set_json,
                                                      std::string_view sample_relations_json) {
  std::optional<ContractError> err;
  FoldSet fs;
  if (!decode::decode_text(fold_set_json, fs, err)) return std::move(*err);
  FoldIndex fx(true);
  if (auto p = fx.build(fs)) return std::move(*p);
  RelationIndex rel(RelationIndex::Keep::Samples);
  relations::RowForecast forecast(sample_relations_json);
  auto visit = [&](const SampleRelation& row, std::string_view source) {
    forecast.seen(rel, source);
    rel.add(row);
  };
  if (!relations::stream_rows(sample_relations_json, visit, err, true)) return std::move(*err);
  if (auto p = rel.finish()) return std::move(*p);
  if (auto p = cross_check(rel, fx, fs)) return std::move(*p);
  return None{};
}

}  // namespace api

}  // namespace ostrel
