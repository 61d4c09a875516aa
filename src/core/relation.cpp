#include "relation.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "ostrel/api.hpp"
#include "sha256.hpp"
#include "unicode.hpp"

namespace ostrel {

namespace {

using Problem = std::optional<ContractError>;

Problem fail(std::string detail) { return ContractError::validation(std::move(detail)); }

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '`';
  out += s;
  out += '`';
  return out;
}

// ---------------------------------------------------------------------------
// Working collections

// Copies of texts in blocks that never move, so views into them stay valid
// while more texts are added.
class TextPool {
 public:
  std::string_view add(std::string_view s) {
    if (s.empty()) return {};
    if (s.size() > left_) new_block(s.size());
    std::memcpy(cur_, s.data(), s.size());
    std::string_view out(cur_, s.size());
    cur_ += s.size();
    left_ -= s.size();
    return out;
  }

 private:
  void new_block(std::size_t need) {
    // Small tables stay small; large ones settle on 1 MiB blocks.
    next_ = std::min<std::size_t>(next_ * 2, std::size_t{1} << 20);
    std::size_t size = std::max(need, next_);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    cur_ = blocks_.back().get();
    left_ = size;
  }

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* cur_ = nullptr;
  std::size_t left_ = 0;
  std::size_t next_ = 2048;
};

// Open-addressing index of texts: each distinct text gets a number, counted
// from 0 in the order of insertion. The index keeps views; whoever inserts
// makes sure that they outlive it.
class TextIndex {
 public:
  static constexpr std::uint32_t kAbsent = 0xFFFFFFFFu;

  std::size_t size() const { return keys_.size(); }
  std::string_view key(std::uint32_t n) const { return keys_[n]; }
  const std::vector<std::string_view>& keys() const { return keys_; }

  std::uint32_t find(std::string_view k) const {
    if (slots_.empty()) return kAbsent;
    const std::uint64_t h = hash(k);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.number == 0) return kAbsent;
      if (s.tag == tag(h) && keys_[s.number - 1] == k) return s.number - 1;
    }
  }

  // The number of `k` and whether it is new; `keep(k)` gives the view to
  // store, and is called only for a new text.
  template <class Keep>
  std::pair<std::uint32_t, bool> insert(std::string_view k, Keep&& keep) {
    if ((keys_.size() + 1) * 2 > slots_.size()) grow();
    const std::uint64_t h = hash(k);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.number == 0) {
        keys_.push_back(keep(k));
        s = Slot{tag(h), static_cast<std::uint32_t>(keys_.size())};
        return {s.number - 1, true};
      }
      if (s.tag == tag(h) && keys_[s.number - 1] == k) return {s.number - 1, false};
    }
  }
  std::pair<std::uint32_t, bool> insert(std::string_view k) {
    return insert(k, [](std::string_view v) { return v; });
  }

  void reserve(std::size_t n) {
    keys_.reserve(n);
    std::size_t slots = 16;
    while (slots < 2 * n) slots *= 2;
    if (slots > slots_.size()) rehash(slots);
  }

  void clear() {
    if (keys_.empty()) return;
    keys_.clear();
    std::fill(slots_.begin(), slots_.end(), Slot{});
  }

 private:
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t number = 0;  // key number + 1; 0 marks a free slot
  };
  // Ids are short: a word at a time, with a multiply-xorshift mix.
  static std::uint64_t hash(std::string_view k) {
    constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
    const char* p = k.data();
    std::size_t n = k.size();
    std::uint64_t h = n * kMul;
    auto mix = [&](std::uint64_t w) {
      h = (h ^ w) * kMul;
      h ^= h >> 29;
    };
    for (; n >= 8; p += 8, n -= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      mix(w);
    }
    if (n) {
      std::uint64_t w = 0;
      std::memcpy(&w, p, n);
      mix(w);
    }
    h *= kMul;
    return h ^ (h >> 32);
  }
  static std::uint32_t tag(std::uint64_t h) { return static_cast<std::uint32_t>(h >> 32); }

  void grow() { rehash(std::max<std::size_t>(16, slots_.size() * 2)); }

  void rehash(std::size_t size) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(size, Slot{});
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.number == 0) continue;
      std::size_t i = hash(keys_[s.number - 1]) & mask;
      while (slots_[i].number != 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<std::string_view> keys_;
  std::vector<Slot> slots_;
};

// The smallest (by bytes) of a run of candidates.
struct Smallest {
  std::optional<std::string_view> value;
  std::size_t at = 0;
  void offer(std::string_view v, std::size_t where = 0) {
    if (!value || v < *value) {
      value = v;
      at = where;
    }
  }
};

std::string hex_digest(Sha256& h) {
  std::uint8_t digest[Sha256::kDigestSize];
  h.finish(digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * Sha256::kDigestSize, '0');
  for (std::size_t k = 0; k < Sha256::kDigestSize; ++k) {
    out[2 * k] = kHex[digest[k] >> 4];
    out[2 * k + 1] = kHex[digest[k] & 15];
  }
  return out;
}

// Canonical text written in pieces and hashed as it goes, so a large
// document's canonical form is never held whole.
class HashedText {
 public:
  std::string& out() { return buf_; }
  void flush_if_full() {
    if (buf_.size() >= kChunk) flush();
  }
  std::string hex() {
    flush();
    return hex_digest(hasher_);
  }

 private:
  static constexpr std::size_t kChunk = 1 << 16;
  void flush() {
    hasher_.update(buf_);
    buf_.clear();
  }
  Sha256 hasher_;
  std::string buf_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Sample relation table: validation

std::optional<ContractError> validate_augmentation_metadata(const AugmentationMetadata& a) {
  if (unicode::is_blank(a.transform_id)) return fail("augmentation metadata transform_id is empty");
  if (a.params_fingerprint) {
    const std::string& p = *a.params_fingerprint;
    bool hex = p.size() == 64 && std::all_of(p.begin(), p.end(), [](char c) {
                 return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
               });
    if (!hex) return fail("augmentation " + quoted(a.transform_id) + " params_fingerprint must be a 64-character hex digest");
  }
  for (const auto& [key, value] : a.metadata) {
    if (unicode::is_blank(key)) return fail("augmentation " + quoted(a.transform_id) + " metadata contains an empty key");
  }
  return std::nullopt;
}

namespace {

// Sorting key of a text: its first 16 bytes as two big-endian words, so that
// most comparisons of ids (which share prefixes, but rarely 16 bytes of them)
// touch neither the text nor a cache line beyond the key.
struct SortKey {
  std::uint64_t hi = 0, lo = 0;
  std::string_view text;

  SortKey() = default;
  explicit SortKey(std::string_view s) : text(s) {
    unsigned char b[16] = {};
    if (!s.empty()) std::memcpy(b, s.data(), std::min<std::size_t>(s.size(), 16));
    hi = big_endian(b);
    lo = big_endian(b + 8);
  }
  // Three-way byte order. Equal words and both texts within 16 bytes leave
  // only the lengths to compare (the shorter one is a prefix of the other).
  static int compare(const SortKey& a, const SortKey& b) {
    if (a.hi != b.hi) return a.hi < b.hi ? -1 : 1;
    if (a.lo != b.lo) return a.lo < b.lo ? -1 : 1;
    if (a.text.size() <= 16 && b.text.size() <= 16) {
      return a.text.size() < b.text.size() ? -1 : a.text.size() > b.text.size() ? 1 : 0;
    }
    int c = a.text.compare(b.text);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  friend bool operator<(const SortKey& a, const SortKey& b) { return compare(a, b) < 0; }
  friend bool operator==(const SortKey& a, const SortKey& b) { return compare(a, b) == 0; }

 private:
  static std::uint64_t big_endian(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = (v << 8) | p[k];
    return v;
  }
};

// Index of a key in a vector sorted by `key`, or kNone.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;
template <class T>
std::uint32_t find_sorted(const std::vector<T>& items, std::string_view text) {
  SortKey k(text);
  auto it = std::lower_bound(items.begin(), items.end(), k, [](const T& e, const SortKey& x) { return e.key < x; });
  if (it == items.end() || !(it->key == k)) return kNone;
  return static_cast<std::uint32_t>(it - items.begin());
}

// The checks of a table's rows, and what the fold cross-check needs from
// them. Rows are added in document order; the checks that compare rows with
// each other (repeated observation ids, conflicting groups) run on sorted
// copies of the ids once all rows are in, and the failure of the earliest
// row wins, so the outcome is that of checking row after row.
class RelationIndex {
 public:
  struct Sample {
    SortKey key;
    std::string_view group;  // the first group stated for it; empty: none
  };
  struct OriginRow {
    std::string_view origin;
    std::uint32_t row;
  };

  // With `keep_text`, the canonical text of every row is kept for the
  // fingerprint.
  explicit RelationIndex(bool keep_text = false) : keep_text_(keep_text) {}

  void add(const SampleRelation& row) {
    const auto r = static_cast<std::uint32_t>(rows_++);
    // A failure of an earlier row wins over anything later.
    if (local_) return;
    const std::string& id = row.observation_id.str();
    std::string_view text, id_view;
    if (keep_text_) {
      scratch_.clear();
      decode::Codec<SampleRelation>::write(scratch_, row);
      text = pool_.add(scratch_);
      // Identifiers need no escapes, so the id is there verbatim.
      id_view = text.substr(kIdAt, id.size());
    } else {
      id_view = pool_.add(id);
    }
    observations_.push_back(Observation{SortKey(id_view), r, text});
    std::string_view group = row.group_id ? pool_.add(row.group_id->str()) : std::string_view();
    sample_rows_.push_back(SampleRow{SortKey(pool_.add(row.sample_id.str())), group, r});
    if (auto p = check_row(row)) {
      local_.emplace(LocalFailure{r, std::move(*p)});
      return;
    }
    if (row.origin_id) origin_rows_.push_back(OriginRow{pool_.add(row.origin_id->str()), r});
  }

  // True once the remaining rows can no longer change the outcome.
  bool failed() const { return local_.has_value(); }

  // The first failure, as checking the rows in order finds it. Afterwards,
  // on success, the accessors below are ready.
  Problem finish() {
    if (rows_ == 0) return fail("sample relation table contains no rows");
    auto by_key_then_row = [](const auto& a, const auto& b) {
      int c = SortKey::compare(a.key, b.key);
      return c < 0 || (c == 0 && a.row < b.row);
    };
    std::sort(observations_.begin(), observations_.end(), by_key_then_row);
    std::sort(sample_rows_.begin(), sample_rows_.end(), by_key_then_row);

    // Candidates by (row, order of the check within a row).
    std::uint32_t repeat = kNone;
    std::string_view repeated;
    for (std::size_t k = 1; k < observations_.size(); ++k) {
      if (observations_[k].key == observations_[k - 1].key && observations_[k].row < repeat) {
        repeat = observations_[k].row;
        repeated = observations_[k].key.text;
      }
    }
    std::uint32_t conflict = kNone;
    Problem conflict_error;
    row_sample_.assign(rows_, kNone);
    for (std::size_t k = 0; k < sample_rows_.size();) {
      std::size_t end = k;
      std::string_view first;
      while (end < sample_rows_.size() && sample_rows_[end].key == sample_rows_[k].key) {
        const SampleRow& e = sample_rows_[end];
        row_sample_[e.row] = static_cast<std::uint32_t>(samples_.size());
        if (!e.group.empty()) {
          if (first.empty()) {
            first = e.group;
          } else if (e.group != first && e.row < conflict) {
            conflict = e.row;
            conflict_error = fail("sample " + quoted(e.key.text) + " appears with conflicting groups " + quoted(first) +
                                  " and " + quoted(e.group));
          }
        }
        ++end;
      }
      samples_.push_back(Sample{sample_rows_[k].key, first});
      k = end;
    }
    std::vector<SampleRow>().swap(sample_rows_);

    const std::uint32_t local = local_ ? local_->row : kNone;
    if (repeat != kNone && repeat <= conflict && repeat <= local) {
      return fail("duplicate observation id " + quoted(repeated));
    }
    if (conflict != kNone && conflict <= local) return conflict_error;
    if (local_) return std::move(local_->error);

    Smallest missing;
    for (const OriginRow& o : origin_rows_) {
      if (find_sorted(observations_, o.origin) == kNone) missing.offer(o.origin);
    }
    if (missing.value) return fail("origin " + quoted(*missing.value) + " is not present as an observation");
    return std::nullopt;
  }

  // Every sample of the table, excluded rows included, in byte order.
  const std::vector<Sample>& samples() const { return samples_; }
  std::uint32_t find_sample(std::string_view id) const { return find_sorted(samples_, id); }
  // The sample number of the row that holds an observation, or kNone.
  std::uint32_t observation_sample(std::string_view id) const {
    std::uint32_t k = find_sorted(observations_, id);
    return k == kNone ? kNone : row_sample_[observations_[k].row];
  }
  std::uint32_t row_sample(std::uint32_t row) const { return row_sample_[row]; }
  // The rows that name an origin, in document order.
  const std::vector<OriginRow>& origin_rows() const { return origin_rows_; }

  // The fingerprint of a table whose `finish` succeeded (kept text needed):
  // the rows in observation id order. Validation has made the ids unique, so
  // they alone order the rows (the sample and source tie-breaks never apply).
  std::string fingerprint() const {
    Sha256 h;
    h.update(std::string_view("{\"rows\":["));
    // The texts lie in document order and are read in id order: fetch a few
    // rows ahead.
    constexpr std::size_t kAhead = 8;
    for (std::size_t k = 0; k < observations_.size(); ++k) {
      if (k + kAhead < observations_.size()) {
        std::string_view next = observations_[k + kAhead].text;
        for (std::size_t b = 0; b < next.size(); b += 64) __builtin_prefetch(next.data() + b);
      }
      if (k) h.update(std::string_view(","));
      h.update(observations_[k].text);
    }
    h.update(std::string_view("]}"));
    return hex_digest(h);
  }

 private:
  static constexpr std::size_t kIdAt = sizeof("{\"observation_id\":\"") - 1;

  struct Observation {
    SortKey key;
    std::uint32_t row;
    std::string_view text;  // canonical text of the row, when kept
  };
  struct SampleRow {
    SortKey key;
    std::string_view group;
    std::uint32_t row;
  };
  struct LocalFailure {
    std::uint32_t row;
    ContractError error;
  };

  // The checks that look at one row only, in their order.
  static Problem check_row(const SampleRelation& row) {
    const std::string& id = row.observation_id.str();
    if (row.augmented && !row.origin_id) return fail("augmented observation " + quoted(id) + " has no origin_id");
    if (!row.augmented && row.origin_id) return fail("non-augmented observation " + quoted(id) + " declares origin_id");
    if (row.augmentation) {
      if (auto p = validate_augmentation_metadata(*row.augmentation)) return p;
      if (!row.augmented) return fail("non-augmented observation " + quoted(id) + " declares augmentation metadata");
    }
    if (row.origin_id && *row.origin_id == row.observation_id) {
      return fail("observation " + quoted(id) + " cannot be its own origin");
    }
    return std::nullopt;
  }

  bool keep_text_;
  TextPool pool_;
  std::string scratch_;
  std::size_t rows_ = 0;
  std::vector<Observation> observations_;
  std::vector<SampleRow> sample_rows_;
  std::vector<OriginRow> origin_rows_;
  std::optional<LocalFailure> local_;
  std::vector<Sample> samples_;
  std::vector<std::uint32_t> row_sample_;  // by row
};

// A table read row by row: each decoded row is handed on and dropped. The
// document is the same record as SampleRelationTable (same name, same
// field), so decoding fails in exactly the same way.
struct RowStream {
  void (*visit)(void*, const SampleRelation&) = nullptr;
  void* context = nullptr;
};

struct SampleRelationTableStream {
  RowStream rows;
};

}  // namespace

}  // namespace ostrel

namespace ostrel::decode {

template <>
struct Record<SampleRelationTableStream> {
  static constexpr std::string_view name = Record<SampleRelationTable>::name;
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&SampleRelationTableStream::rows>("rows"),
  };
};

// Reads like std::vector<SampleRelation>, one reused row at a time.
template <>
struct Codec<RowStream> {
  static void read(TextReader& r, RowStream& out) {
    int c = r.peek_ws();
    if (c == '[') {
      r.enter();
      SampleRelation row;
      r.visit_closed(
          [&] {
            bool first = true;
            while (r.next_element(first)) {
              // A fresh row that keeps the storage of the last one's lists.
              auto metadata = std::move(row.metadata.items);
              auto tags = std::move(row.tags);
              metadata.clear();
              tags.clear();
              row = SampleRelation{};
              row.metadata.items = std::move(metadata);
              row.tags = std::move(tags);
              Codec<SampleRelation>::read(r, row);
              out.visit(out.context, row);
            }
          },
          [&] { r.end_seq(); });
      r.leave();
      return;
    }
    if (c < 0) r.peek_error("EOF while parsing a value");
    r.invalid_type("a sequence");
  }
};

}  // namespace ostrel::decode

namespace ostrel {

namespace {

// Decodes a table text, handing every row to `visit`; false with `err` set
// when the text does not decode (whatever the rows visited so far).
template <class Visit>
bool stream_rows(std::string_view text, Visit& visit, std::optional<ContractError>& err) {
  SampleRelationTableStream doc;
  doc.rows.context = &visit;
  doc.rows.visit = [](void* c, const SampleRelation& row) { (*static_cast<Visit*>(c))(row); };
  return decode::decode_text(text, doc, err);
}

}  // namespace

std::optional<ContractError> validate_sample_relation_table(const SampleRelationTable& t) {
  RelationIndex index;
  for (const SampleRelation& row : t.rows) {
    index.add(row);
    if (index.failed()) break;
  }
  return index.finish();
}

std::optional<SampleRelationTable> load_sample_relation_table(std::string_view text,
                                                              std::optional<ContractError>& err) {
  SampleRelationTable t;
  if (!decode::decode_text(text, t, err)) return std::nullopt;
  if ((err = validate_sample_relation_table(t))) return std::nullopt;
  return t;
}

std::optional<std::string> sample_relation_table_fingerprint(const SampleRelationTable& t,
                                                             std::optional<ContractError>& err) {
  RelationIndex index(true);
  for (const SampleRelation& row : t.rows) {
    index.add(row);
    if (index.failed()) break;
  }
  if ((err = index.finish())) return std::nullopt;
  return index.fingerprint();
}

// ---------------------------------------------------------------------------
// Fold sets

std::optional<ContractError> check_fold_group_leakage(std::string_view fold_id,
                                                      const std::vector<std::uint32_t>& train,
                                                      const std::vector<std::uint32_t>& validation,
                                                      const std::vector<std::string_view>& sample_names,
                                                      const SampleGroups& groups,
                                                      std::vector<std::uint32_t>& marks) {
  if (groups.empty()) return std::nullopt;
  marks.resize(groups.names.size(), 0);
  for (std::uint32_t s : train) {
    if (std::uint32_t g = groups.group_of[s]; g != SampleGroups::kNone) marks[g] = 1;
  }
  // The smallest leaking validation sample is the first met in ascending order.
  Smallest leak;
  for (std::uint32_t s : validation) {
    std::uint32_t g = groups.group_of[s];
    if (g != SampleGroups::kNone && marks[g]) leak.offer(sample_names[s], g);
  }
  for (std::uint32_t s : train) {
    if (std::uint32_t g = groups.group_of[s]; g != SampleGroups::kNone) marks[g] = 0;
  }
  if (!leak.value) return std::nullopt;
  return ContractError::relation_boundary_violation(
      "group", "fold " + quoted(fold_id) + " leaks group " + quoted(groups.names[leak.at]) + " across train/validation");
}

namespace {

// Validation of a fold set. Samples are numbered in `sample_ids` order; a
// valid fold set leaves behind the two sides of every fold as numbers.
class FoldIndex {
 public:
  TextIndex universe;
  std::vector<std::vector<std::uint32_t>> train;       // by fold
  std::vector<std::vector<std::uint32_t>> validation;  // by fold

  Problem build(const FoldSet& fs) {
    if (unicode::is_blank(fs.id)) return fail("fold set id is empty");
    if (fs.sample_ids.empty()) return fail("fold set contains no samples");
    if (fs.folds.empty()) return fail("fold set contains no folds");
    universe.reserve(fs.sample_ids.size());
    for (std::string_view s : fs.sample_ids) {
      if (!universe.insert(s).second) return fail("fold set sample_ids contains duplicate sample " + quoted(s));
    }
    const std::size_t n = universe.size();
    SampleGroups groups;
    groups.group_of.assign(n, SampleGroups::kNone);
    TextIndex group_names;
    for (const auto& [sample, group] : fs.sample_groups) {
      std::uint32_t u = universe.find(sample.str());
      if (u == TextIndex::kAbsent) return fail("sample group map references unknown sample " + quoted(sample.str()));
      groups.group_of[u] = group_names.insert(group.str()).first;
    }
    groups.names = group_names.keys();

    std::vector<std::uint32_t> counts(n, 0);
    std::vector<std::uint32_t> train_mark(n, 0), validation_mark(n, 0), group_marks;
    TextIndex fold_ids, train_strangers, validation_strangers;
    train.resize(fs.folds.size());
    validation.resize(fs.folds.size());
    for (std::size_t k = 0; k < fs.folds.size(); ++k) {
      const FoldAssignment& fold = fs.folds[k];
      const std::uint32_t stamp = static_cast<std::uint32_t>(k + 1);
      if (unicode::is_blank(fold.fold_id)) return fail("fold assignment id is empty");
      if (!fold_ids.insert(fold.fold_id).second) return fail("duplicate fold id " + quoted(fold.fold_id));
      const std::string f = quoted(fold.fold_id);
      train_strangers.clear();
      validation_strangers.clear();
      if (auto p = side(fold.train_sample_ids, "fold " + f + " train_sample_ids", stamp, train_mark, train[k],
                        train_strangers)) {
        return p;
      }
      if (auto p = side(fold.validation_sample_ids, "fold " + f + " validation_sample_ids", stamp, validation_mark,
                        validation[k], validation_strangers)) {
        return p;
      }
      if (fold.validation_sample_ids.empty()) return fail("fold " + f + " has no validation samples");
      Smallest unknown;
      for (std::string_view s : train_strangers.keys()) unknown.offer(s);
      for (std::string_view s : validation_strangers.keys()) unknown.offer(s);
      if (unknown.value) return fail("fold " + f + " references unknown sample " + quoted(*unknown.value));
      Smallest overlap;
      for (std::uint32_t u : validation[k]) {
        if (train_mark[u] == stamp) overlap.offer(universe.key(u));
      }
      if (overlap.value) return fail("fold " + f + " has train/validation overlap at sample " + quoted(*overlap.value));
      for (std::uint32_t u : validation[k]) ++counts[u];
      if (auto p = check_fold_group_leakage(fold.fold_id, train[k], validation[k], universe.keys(), groups, group_marks)) {
        return p;
      }
    }
    Smallest wrong;
    for (std::uint32_t u = 0; u < n; ++u) {
      if (counts[u] != 1) wrong.offer(universe.key(u), u);
    }
    if (wrong.value) {
      return fail("sample " + quoted(*wrong.value) + " appears in validation " + std::to_string(counts[wrong.at]) +
                  " time(s), expected exactly once");
    }
    return std::nullopt;
  }

 private:
  // One side of a fold: known samples by number (marked with the fold's
  // stamp), the others kept aside for the unknown-sample check.
  Problem side(const IdentifierList& ids, const std::string& label, std::uint32_t stamp,
               std::vector<std::uint32_t>& mark, std::vector<std::uint32_t>& numbers, TextIndex& strangers) {
    numbers.reserve(ids.size());
    for (std::string_view s : ids) {
      std::uint32_t u = universe.find(s);
      bool repeated;
      if (u == TextIndex::kAbsent) {
        repeated = !strangers.insert(s).second;
      } else {
        repeated = mark[u] == stamp;
        mark[u] = stamp;
        numbers.push_back(u);
      }
      if (repeated) return fail(label + " contains duplicate sample " + quoted(s));
    }
    return std::nullopt;
  }
};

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
    for (const auto& [sample, group] : fs.sample_groups) {
      if (!first) out += ',';
      first = false;
      json::write_string(out, sample.str());
      out += ':';
      json::write_string(out, group.str());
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

// ---------------------------------------------------------------------------
// Fold sets against sample relations

namespace {

Problem cross_check(const RelationIndex& rel, const FoldIndex& fx, const FoldSet& fs) {
  const std::string set = "fold set " + quoted(fs.id);
  const std::vector<std::string_view>& names = fx.universe.keys();
  const std::size_t n = names.size();

  const std::vector<RelationIndex::Sample>& samples = rel.samples();
  // Relation samples come in byte order: the first one missing is the smallest.
  for (const RelationIndex::Sample& s : samples) {
    if (fx.universe.find(s.key.text) == TextIndex::kAbsent) {
      return fail(set + " is missing relation sample " + quoted(s.key.text));
    }
  }
  Smallest absent;
  for (std::string_view s : names) {
    if (rel.find_sample(s) == kNone) absent.offer(s);
  }
  if (absent.value) return fail(set + " references sample " + quoted(*absent.value) + " absent from sample relations");

  // From here on both describe the same samples.
  std::vector<std::uint32_t> to_universe(samples.size());
  for (std::size_t r = 0; r < samples.size(); ++r) to_universe[r] = fx.universe.find(samples[r].key.text);

  for (const auto& [sample, group] : fs.sample_groups) {
    std::string_view relation_group = samples[rel.find_sample(sample.str())].group;
    if (!relation_group.empty() && relation_group != group.str()) {
      return fail(set + " group " + quoted(group.str()) + " for sample " + quoted(sample.str()) +
                  " conflicts with relation group " + quoted(relation_group));
    }
  }

  SampleGroups groups;
  groups.group_of.assign(n, SampleGroups::kNone);
  TextIndex group_names;
  for (std::size_t r = 0; r < samples.size(); ++r) {
    if (!samples[r].group.empty()) groups.group_of[to_universe[r]] = group_names.insert(samples[r].group).first;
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
    std::uint32_t a = to_universe[rel.row_sample(origin_rows[k].row)];
    std::uint32_t b = to_universe[o];
    if (a != b) edges.push_back(Edge{a, b, k});
  }
  std::vector<std::uint32_t> first(n + 1, 0), by_sample(2 * edges.size());
  for (const Edge& e : edges) {
    ++first[e.row_sample + 1];
    ++first[e.origin_sample + 1];
  }
  for (std::size_t u = 0; u < n; ++u) first[u + 1] += first[u];
  {
    std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
    for (std::uint32_t k = 0; k < edges.size(); ++k) {
      by_sample[fill[edges[k].row_sample]++] = k;
      by_sample[fill[edges[k].origin_sample]++] = k;
    }
  }

  std::vector<std::uint32_t> train_mark(n, 0), validation_mark(n, 0), group_marks;
  for (std::size_t k = 0; k < fs.folds.size(); ++k) {
    const FoldAssignment& fold = fs.folds[k];
    if (auto p = check_fold_group_leakage(fold.fold_id, fx.train[k], fx.validation[k], names, groups, group_marks)) {
      return p;
    }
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
        if (leaks && e.row < leak) leak = e.row;
      }
    }
    if (leak != kNone) {
      return ContractError::relation_boundary_violation(
          "origin", "fold " + quoted(fold.fold_id) + " leaks augmentation origin " +
                        quoted(origin_rows[leak].origin) + " across train/validation");
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ContractError> validate_fold_set_against_sample_relations(const SampleRelationTable& t,
                                                                        const FoldSet& f) {
  RelationIndex rel;
  for (const SampleRelation& row : t.rows) {
    rel.add(row);
    if (rel.failed()) break;
  }
  if (auto p = rel.finish()) return p;
  FoldIndex fx;
  if (auto p = fx.build(f)) return p;
  return cross_check(rel, fx, f);
}

// ---------------------------------------------------------------------------
// Module operations. The table texts are read row by row (see RowStream):
// no table is ever held as records here.

namespace api {

Reply validate_sample_relation_table_json(std::string_view json) {
  std::optional<ContractError> err;
  RelationIndex index;
  auto visit = [&](const SampleRelation& row) { index.add(row); };
  if (!stream_rows(json, visit, err)) return std::move(*err);
  if (auto p = index.finish()) return std::move(*p);
  return None{};
}

Reply sample_relation_table_fingerprint_json(std::string_view json) {
  std::optional<ContractError> err;
  RelationIndex index(true);
  auto visit = [&](const SampleRelation& row) { index.add(row); };
  if (!stream_rows(json, visit, err)) return std::move(*err);
  if (auto p = index.finish()) return std::move(*p);
  return index.fingerprint();
}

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

Reply validate_fold_set_against_sample_relations_json(std::string_view fold_set_json,
                                                      std::string_view sample_relations_json) {
  std::optional<ContractError> err;
  FoldSet fs;
  if (!decode::decode_text(fold_set_json, fs, err)) return std::move(*err);
  FoldIndex fx;
  if (auto p = fx.build(fs)) return std::move(*p);
  RelationIndex rel;
  auto visit = [&](const SampleRelation& row) { rel.add(row); };
  if (!stream_rows(sample_relations_json, visit, err)) return std::move(*err);
  if (auto p = rel.finish()) return std::move(*p);
  if (auto p = cross_check(rel, fx, fs)) return std::move(*p);
  return None{};
}

}  // namespace api

}  // namespace ostrel
