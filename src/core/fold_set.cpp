#include <algorithm>
#include <utility>

#include "fold_index.hpp"
#include "ostrel/api.hpp"
#include "relation.hpp"
#include "rules.hpp"
#include "unicode.hpp"

namespace ostrel {

using namespace relations;

std::optional<std::string_view> fold_group_leak(const std::vector<std::uint32_t>& train,
                                                const std::vector<std::uint32_t>& validation,
                                                const SampleGroups& groups, std::vector<std::uint32_t>& marks) {
  if (groups.empty()) return std::nullopt;
  marks.resize(groups.names.size(), 0);
  for (std::uint32_t s : train) {
    if (std::uint32_t g = groups.group_of[s]; g != SampleGroups::kNone) marks[g] = 1;
  }
  std::uint32_t leak = SampleGroups::kNone;
  for (std::uint32_t s : validation) {
    std::uint32_t g = groups.group_of[s];
    if (g != SampleGroups::kNone && marks[g]) {
      leak = g;
      break;
    }
  }
  for (std::uint32_t s : train) {
    if (std::uint32_t g = groups.group_of[s]; g != SampleGroups::kNone) marks[g] = 0;
  }
  if (leak == SampleGroups::kNone) return std::nullopt;
  return groups.names[leak];
}

void IdentifierMap::normalize() {
  std::vector<Entry> entries;
  bool sorted = true;
  for (iterator it = begin(); it != end(); ++it) {
    Entry e = *it;
    if (!entries.empty() && !(entries.back().key < e.key)) sorted = false;
    entries.push_back(e);
  }
  if (sorted) return;
  // By key, repeats in document order (the keys are identifiers: SortKey's
  // order is theirs).
  std::vector<SortKey> order;
  order.reserve(entries.size());
  for (std::uint32_t k = 0; k < entries.size(); ++k) order.push_back(SortKey(entries[k].key, k));
  sort_keys(order);
  IdentifierMap out;
  out.bytes_.reserve(bytes_.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k + 1 < order.size() && order[k + 1] == order[k]) continue;
    const Entry& e = entries[order[k].tag];
    out.push_back(e.key, e.value);
  }
  *this = std::move(out);
}

namespace {

// The ids in byte order (SortKey's, for identifiers).
void write_ids(HashedText& t, const IdentifierList& ids, std::vector<SortKey>& order) {
  place_all(ids, order);
  std::string& out = t.out();
  out += '[';
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k) out += ',';
    json::write_string(out, order[k].text());
    t.flush_if_full();
  }
  out += ']';
}

}  // namespace

// A default FoldIndex discards the fold sides, which are not needed for a yes or no.
std::optional<ContractError> validate_fold_set(const FoldSet& f) { return FoldIndex{}.build(f); }

std::optional<FoldSet> load_fold_set(std::string_view text, std::optional<ContractError>& err) {
  FoldSet f;
  if (!decode::decode_text(text, f, err)) return std::nullopt;
  // The assignment is intended: it stores the problem for the caller and tests for one at once.
  if ((err = validate_fold_set(f))) return std::nullopt;
  return f;
}

// The value form of the sorted fold set: every object with its keys in byte
// order, empty `sample_groups` and fold `metadata` left out. Written straight
// from views of the record instead of through a generic value, with the same
// bytes: the order of the few fixed keys is spelt out below, and the maps
// (sample groups, metadata and the JSON values inside it) are sorted already.
std::optional<std::string> fold_set_fingerprint(const FoldSet& fs, std::optional<ContractError>& err) {
  if ((err = validate_fold_set(fs))) return std::nullopt;
  std::vector<const FoldAssignment*> folds;
  folds.reserve(fs.folds.size());
  for (const FoldAssignment& f : fs.folds) folds.push_back(&f);
  std::stable_sort(folds.begin(), folds.end(),
                   [](const FoldAssignment* a, const FoldAssignment* b) { return a->fold_id < b->fold_id; });
  HashedText t;
  std::vector<SortKey> order;
  std::string& out = t.out();
  out += "{\"folds\":[";
  for (std::size_t k = 0; k < folds.size(); ++k) {
    const FoldAssignment& f = *folds[k];
    out += k ? ",{\"fold_id\":" : "{\"fold_id\":";
    json::write_string(out, f.fold_id);
    if (!f.metadata.empty()) {
      out += ",\"metadata\":";
      decode::Codec<JsonMap>::write(out, f.metadata);
    }
    out += ",\"train_sample_ids\":";
    write_ids(t, f.train_sample_ids, order);
    out += ",\"validation_sample_ids\":";
    write_ids(t, f.validation_sample_ids, order);
    out += '}';
  }
  out += "],\"id\":";
  json::write_string(out, fs.id);
  if (!fs.sample_groups.empty()) {
    out += ",\"sample_groups\":{";
    bool first = true;
    for (auto [sample, group] : fs.sample_groups) {
      if (!first) out += ',';
      first = false;
      json::write_string(out, sample);
      out += ':';
      json::write_string(out, group);
      t.flush_if_full();
    }
    out += '}';
  }
  out += ",\"sample_ids\":";
  write_ids(t, fs.sample_ids, order);
  out += '}';
  return t.hex();
}

namespace api {

// The loaded set is dropped; only whether loading and validation succeeded matters here.
Reply validate_fold_set_json(std::string_view json) {
  std::optional<ContractError> err;
  if (!load_fold_set(json, err)) return std::move(*err);
  return None{};
}

Reply fold_set_fingerprint_json(std::string_view json) {
  std::optional<ContractError> err;
  auto f = load_fold_set(json, err);
  if (!f) return std::move(*err);
  auto fp = fold_set_fingerprint(*f, err);
  if (!fp) return std::move(*err);
  return std::move(*fp);
}

}  // namespace api

}  // namespace ostrel
