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
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  IdentifierMap out;
  out.bytes_.reserve(bytes_.size());
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (k + 1 < entries.size() && entries[k + 1].key == entries[k].key) continue;
    out.push_back(entries[k].key, entries[k].value);
  }
  *this = std::move(out);
}

namespace {

void write_ids(HashedText& t, std::vector<std::string_view>& ids) {
  std::sort(ids.begin(), ids.end());
  std::string& out = t.out();
  out += '[';
  for (std::size_t k = 0; k < ids.size(); ++k) {
    if (k) out += ',';
    json::write_string(out, ids[k]);
    t.flush_if_full();
  }
  out += ']';
}

std::vector<std::string_view> views(const IdentifierList& ids) {
  std::vector<std::string_view> out;
  out.reserve(ids.size());
  for (std::string_view s : ids) out.push_back(s);
  return out;
}

}  // namespace

std::optional<ContractError> validate_fold_set(const FoldSet& f) { return FoldIndex{}.build(f); }

std::optional<FoldSet> load_fold_set(std::string_view text, std::optional<ContractError>& err) {
  FoldSet f;
  if (!decode::decode_text(text, f, err)) return std::nullopt;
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
    std::vector<std::string_view> ids = views(f.train_sample_ids);
    write_ids(t, ids);
    out += ",\"validation_sample_ids\":";
    ids = views(f.validation_sample_ids);
    write_ids(t, ids);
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
  std::vector<std::string_view> ids = views(fs.sample_ids);
  write_ids(t, ids);
  out += '}';
  return t.hex();
}

namespace api {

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
