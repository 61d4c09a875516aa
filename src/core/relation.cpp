#include "relation.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <utility>

#include "ostrel/api.hpp"
#include "rules.hpp"
#include "sha256.hpp"
#include "unicode.hpp"

namespace ostrel {

namespace {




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
  // A copy of a text of up to 255 bytes after a length byte, so that one
  // pointer says where it is and how long.
  const char* add_counted(std::string_view s) {
    const std::size_t need = s.size() + 1;
    if (need > left_) new_block(need);
    char* p = cur_;
    p[0] = static_cast<char>(static_cast<unsigned char>(s.size()));
    std::memcpy(p + 1, s.data(), s.size());
    cur_ += need;
    left_ -= need;
    return p;
  }
  static std::string_view counted(const char* p) { return {p + 1, static_cast<unsigned char>(*p)}; }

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
// makes sure that they outlive it. A slot holds the first 16 bytes of its
// text, so a lookup of an id of up to 16 bytes touches one slot and nothing
// else (large universes are looked up millions of times, each a cache miss).
class TextIndex {
 public:
  static constexpr std::uint32_t kAbsent = 0xFFFFFFFFu;

  std::size_t size() const { return keys_.size(); }
  std::string_view key(std::uint32_t n) const { return keys_[n]; }
  const std::vector<std::string_view>& keys() const { return keys_; }

  std::uint32_t find(std::string_view k) const {
    if (slots_.empty()) return kAbsent;
    const Probe p(k);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = p.hash & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.number == 0) return kAbsent;
      if (matches(s, p, k)) return s.number - 1;
    }
  }

  // The number of `k` and whether it is new; `keep(k)` gives the view to
  // store, and is called only for a new text.
  template <class Keep>
  std::pair<std::uint32_t, bool> insert(std::string_view k, Keep&& keep) {
    if ((keys_.size() + 1) * 2 > slots_.size()) rehash(std::max<std::size_t>(16, slots_.size() * 2));
    const Probe p(k);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = p.hash & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.number == 0) {
        keys_.push_back(keep(k));
        s = Slot{p.w0, p.w1, p.size, static_cast<std::uint32_t>(keys_.size()), p.hash};
        return {s.number - 1, true};
      }
      if (matches(s, p, k)) return {s.number - 1, false};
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
    std::uint64_t w0 = 0, w1 = 0;  // the text's first 16 bytes, zero padded
    std::uint32_t size = 0;
    std::uint32_t number = 0;  // key number + 1; 0 marks a free slot
    std::uint64_t hash = 0;    // kept so that growing never reads the texts again
  };
  struct Probe {
    std::uint64_t w0 = 0, w1 = 0, hash = 0;
    std::uint32_t size;
    explicit Probe(std::string_view k) : size(static_cast<std::uint32_t>(k.size())) {
      constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
      std::uint64_t h = k.size() * kMul;
      auto mix = [&](std::uint64_t w) { h = std::rotl((h ^ w) * kMul, 31); };
      char head[16] = {};
      if (!k.empty()) std::memcpy(head, k.data(), std::min<std::size_t>(k.size(), 16));
      std::memcpy(&w0, head, 8);
      std::memcpy(&w1, head + 8, 8);
      mix(w0);
      mix(w1);
      for (std::size_t at = 16; at < k.size(); at += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, k.data() + at, std::min<std::size_t>(k.size() - at, 8));
        mix(w);
      }
      // Final avalanche, so that the low bits (the slot) depend on every byte.
      h ^= h >> 33;
      h *= 0xff51afd7ed558ccdull;
      h ^= h >> 33;
      h *= 0xc4ceb9fe1a85ec53ull;
      hash = h ^ (h >> 33);
    }
  };

  bool matches(const Slot& s, const Probe& p, std::string_view k) const {
    return s.w0 == p.w0 && s.w1 == p.w1 && s.size == p.size && (p.size <= 16 || keys_[s.number - 1] == k);
  }

  void rehash(std::size_t size) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(size, Slot{});
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.number == 0) continue;
      std::size_t i = s.hash & mask;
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
    if (!hex) {
      return fail("augmentation " + quoted(a.transform_id) + " params_fingerprint must be a 64-character hex digest");
    }
  }
  for (const auto& [key, value] : a.metadata) {
    if (unicode::is_blank(key)) {
      return fail("augmentation " + quoted(a.transform_id) + " metadata contains an empty key");
    }
  }
  return std::nullopt;
}

namespace {

// Sorting key of a text: its first 16 bytes as two big-endian words, so that
// most comparisons of ids (which share prefixes, but rarely 16 bytes of them)
// touch neither the text nor a cache line beyond the key. 32 bytes, four of
// which (`tag`) are left to the owner: a row or a place in a list.
struct SortKey {
  std::uint64_t hi = 0, lo = 0;
  const char* data = nullptr;
  std::uint32_t size = 0;
  std::uint32_t tag = 0;

  SortKey() = default;
  explicit SortKey(std::string_view s, std::uint32_t t = 0)
      : data(s.data()), size(static_cast<std::uint32_t>(s.size())), tag(t) {
    unsigned char b[16] = {};
    if (!s.empty()) std::memcpy(b, s.data(), std::min<std::size_t>(s.size(), 16));
    hi = big_endian(b);
    lo = big_endian(b + 8);
  }
  std::string_view text() const { return {data, size}; }

  // Three-way byte order. Equal words and both texts within 16 bytes leave
  // only the lengths to compare (the shorter one is a prefix of the other).
  static int compare(const SortKey& a, const SortKey& b) {
    if (a.hi != b.hi) return a.hi < b.hi ? -1 : 1;
    if (a.lo != b.lo) return a.lo < b.lo ? -1 : 1;
    if (a.size <= 16 && b.size <= 16) return a.size < b.size ? -1 : a.size > b.size ? 1 : 0;
    int c = a.text().compare(b.text());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  // By text, then by tag.
  static bool before(const SortKey& a, const SortKey& b) {
    int c = compare(a, b);
    return c < 0 || (c == 0 && a.tag < b.tag);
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

// The first repeat in list order among keys sorted by SortKey::before whose
// tags are their places in the list: the repeat with the smallest place.
std::optional<std::string_view> first_repeat(const std::vector<SortKey>& sorted) {
  const SortKey* first = nullptr;
  for (std::size_t k = 1; k < sorted.size(); ++k) {
    if (sorted[k] == sorted[k - 1] && (!first || sorted[k].tag < first->tag)) first = &sorted[k];
  }
  if (!first) return std::nullopt;
  return first->text();
}

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// The checks of a table's rows, and what the fold cross-check needs from
// them. Rows are added in document order and checked as they come (groups
// through an index of the samples), except for repeated observation ids:
// those come out of the one sort of the ids, which the fingerprint needs
// anyway, and the failure of the earliest row wins, so the outcome is that
// of checking row after row.
class RelationIndex {
 public:
  // What is kept beyond the checks.
  enum class Keep : std::uint8_t {
    Checks,   // nothing
    Text,     // the canonical text of every row, for the fingerprint
    Samples,  // the samples in byte order with their groups, for the fold cross-check
  };
  struct Sample {
    SortKey key;
    std::string_view group;  // the first group stated for it; empty: none
  };
  struct OriginRow {
    std::string_view origin;
    std::uint32_t row;
  };

  explicit RelationIndex(Keep keep = Keep::Checks) : keep_(keep) {}

  // `source`, when given, is the row's own text in a document that outlives
  // the index.
  void add(const SampleRelation& row, std::string_view source = {}) {
    const auto r = static_cast<std::uint32_t>(rows_++);
    // A failure of an earlier row wins over anything later.
    if (local_) return;
    const std::string& id = row.observation_id.str();
    std::string_view id_view;
    if (keep_ == Keep::Text) {
      // The row's written members, compactly: which fields are written, the
      // sizes of their values (varints), and the values. The keys and the
      // punctuation, the same for every row, are put back when it is hashed.
      scratch_.assign(2, '\0');
      std::uint32_t written = 0;
      decode::write_member_values(values_, row, [&](std::size_t k, std::size_t size) {
        written |= 1u << k;
        append_varint(scratch_, size);
      });
      scratch_[0] = static_cast<char>(written & 0xFF);
      scratch_[1] = static_cast<char>(written >> 8);
      const std::size_t values_at = scratch_.size();
      scratch_ += values_;
      values_.clear();
      // A row that leaves most fields out may take more room so than its own
      // text: keep its source instead and write it again when it is hashed,
      // which bounds the memory by the document's size.
      RowText t;
      if (!source.empty() && scratch_.size() > source.size() + source.size() / 2) {
        t = RowText{source.data(), static_cast<std::uint32_t>(source.size()), false};
        id_view = pool_.add(id);
      } else {
        std::string_view text = pool_.add(scratch_);
        t = RowText{text.data(), static_cast<std::uint32_t>(text.size()), true};
        // The first value is the id as a string; identifiers need no escapes.
        id_view = text.substr(values_at + 1, id.size());
      }
      texts_.push_back(t);
    } else {
      id_view = pool_.add(id);
    }
    observations_.push_back(SortKey(id_view, r));

    const std::string& sample = row.sample_id.str();
    auto [s, fresh] = sample_index_.insert(sample, [&](std::string_view v) { return pool_.add(v); });
    if (fresh) sample_groups_.emplace_back();
    row_sample_.push_back(s);
    if (row.group_id) {
      std::string_view& first = sample_groups_[s];
      const std::string& group = row.group_id->str();
      if (first.empty()) {
        first = pool_.add(group);
      } else if (first != group) {
        local_.emplace(LocalFailure{r, *fail("sample " + quoted(sample) + " appears with conflicting groups " +
                                            quoted(first) + " and " + quoted(group))});
        return;
      }
    }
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
    std::sort(observations_.begin(), observations_.end(), SortKey::before);

    // Within a run of equal ids every key but the first is a repeat; the
    // earliest row among them is the first one met in document order.
    std::uint32_t repeat = kNone;
    std::string_view repeated;
    for (std::size_t k = 1; k < observations_.size(); ++k) {
      if (observations_[k] == observations_[k - 1] && observations_[k].tag < repeat) {
        repeat = observations_[k].tag;
        repeated = observations_[k].text();
      }
    }
    const std::uint32_t local = local_ ? local_->row : kNone;
    if (repeat != kNone && repeat <= local) return fail("duplicate observation id " + quoted(repeated));
    if (local_) return std::move(local_->error);

    Smallest missing;
    for (const OriginRow& o : origin_rows_) {
      if (find_observation(o.origin) == kNone) missing.offer(o.origin);
    }
    if (missing.value) return fail("origin " + quoted(*missing.value) + " is not present as an observation");
    if (keep_ == Keep::Samples) number_samples();
    return std::nullopt;
  }

  // Every sample of the table, excluded rows included, in byte order.
  const std::vector<Sample>& samples() const { return samples_; }
  // The sample number of the row that holds an observation, or kNone.
  std::uint32_t observation_sample(std::string_view id) const {
    std::uint32_t k = find_observation(id);
    return k == kNone ? kNone : row_sample_[observations_[k].tag];
  }
  std::uint32_t row_sample(std::uint32_t row) const { return row_sample_[row]; }
  // The rows that name an origin, in document order.
  const std::vector<OriginRow>& origin_rows() const { return origin_rows_; }

  // The fingerprint of a table whose `finish` succeeded (kept text needed):
  // the rows in observation id order. Validation has made the ids unique, so
  // they alone order the rows (the sample and source tie-breaks never apply).
  std::string fingerprint() {
    HashedText out;
    std::string& text = out.out();
    text += "{\"rows\":[";
    // The texts lie in document order and are read in id order: fetch a few
    // rows ahead.
    constexpr std::size_t kAhead = 8;
    for (std::size_t k = 0; k < observations_.size(); ++k) {
#if defined(__GNUC__)
      if (k + kAhead < observations_.size()) {
        const RowText& next = texts_[observations_[k + kAhead].tag];
        for (std::size_t b = 0; b < next.size; b += 64) __builtin_prefetch(next.data + b);
      }
#endif
      if (k) text += ',';
      const RowText& t = texts_[observations_[k].tag];
      if (t.compact) {
        expand(t, text);
      } else {
        rewrite(t, text);
      }
      out.flush_if_full();
    }
    text += "]}";
    return out.hex();
  }

 private:
  // A row kept compactly, or its source.
  struct RowText {
    const char* data;
    std::uint32_t size;
    bool compact;
  };

  static_assert(decode::field_count<SampleRelation>() <= 16, "the written fields of a row are kept in two bytes");

  static void append_varint(std::string& out, std::size_t v) {
    while (v >= 0x80) {
      out += static_cast<char>(0x80 | (v & 0x7F));
      v >>= 7;
    }
    out += static_cast<char>(v);
  }
  static std::size_t read_varint(const unsigned char*& p) {
    std::size_t v = 0;
    for (int shift = 0;; shift += 7) {
      const unsigned char b = *p++;
      v |= static_cast<std::size_t>(b & 0x7F) << shift;
      if (b < 0x80) return v;
    }
  }

  // The canonical text of a row kept compactly (see `add`).
  static void expand(const RowText& t, std::string& out) {
    const auto& openings = decode::member_openings<SampleRelation>();
    const auto* p = reinterpret_cast<const unsigned char*>(t.data);
    const std::uint32_t written = p[0] | (std::uint32_t{p[1]} << 8);
    p += 2;
    std::size_t sizes[16];
    for (std::size_t k = 0; k < openings.size(); ++k) {
      if (written & (1u << k)) sizes[k] = read_varint(p);
    }
    const char* v = reinterpret_cast<const char*>(p);
    out += '{';
    bool first = true;
    for (std::size_t k = 0; k < openings.size(); ++k) {
      if (!(written & (1u << k))) continue;
      out.append(openings[k], first ? 1 : 0);
      first = false;
      out.append(v, sizes[k]);
      v += sizes[k];
    }
    out += '}';
  }


  std::uint32_t find_observation(std::string_view id) const {
    SortKey k(id);
    auto it = std::lower_bound(observations_.begin(), observations_.end(), k);
    if (it == observations_.end() || !(*it == k)) return kNone;
    return static_cast<std::uint32_t>(it - observations_.begin());
  }

  // Sorts the samples by their ids and renumbers the rows' samples to match.
  void number_samples() {
    const std::vector<std::string_view>& ids = sample_index_.keys();
    std::vector<SortKey> order;
    order.reserve(ids.size());
    for (std::uint32_t s = 0; s < ids.size(); ++s) order.push_back(SortKey(ids[s], s));
    std::sort(order.begin(), order.end(), SortKey::before);
    std::vector<std::uint32_t> rank(ids.size());
    samples_.reserve(ids.size());
    for (std::uint32_t k = 0; k < order.size(); ++k) {
      rank[order[k].tag] = k;
      samples_.push_back(Sample{order[k], sample_groups_[order[k].tag]});
    }
    for (std::uint32_t& s : row_sample_) s = rank[s];
  }

  static void rewrite(const RowText& t, std::string& out) {
    // The source decoded once already; it cannot fail now.
    json::TextReader r(std::string_view(t.data, t.size));
    SampleRelation row;
    try {
      decode::Codec<SampleRelation>::read(r, row);
    } catch (json::DecodeError& e) {
      throw InvariantViolation{"a sample relation row no longer decodes: " + e.description};
    }
    decode::Codec<SampleRelation>::write(out, row);
  }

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

  Keep keep_;
  TextPool pool_;
  std::string scratch_, values_;
  std::size_t rows_ = 0;
  std::vector<SortKey> observations_;  // tag: the row
  std::vector<RowText> texts_;         // by row, when kept
  TextIndex sample_index_;
  std::vector<std::string_view> sample_groups_;  // by sample number
  std::vector<std::uint32_t> row_sample_;        // by row
  std::vector<OriginRow> origin_rows_;
  std::optional<LocalFailure> local_;
  std::vector<Sample> samples_;
};

// A table read row by row: each decoded row is handed on and dropped. The
// document is the same record as SampleRelationTable (same name, same
// field), so decoding fails in exactly the same way.
struct RowStream {
  // The row, and its own text in the document.
  void (*visit)(void*, const SampleRelation&, std::string_view) = nullptr;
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
              // A fresh row; copying from an empty one keeps the storage of
              // the last one's texts and lists.
              static const SampleRelation kFresh{};
              row = kFresh;
              const std::size_t start = r.offset();
              Codec<SampleRelation>::read(r, row);
              out.visit(out.context, row, r.text().substr(start, r.offset() - start));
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

// Decodes a table text, handing every row and its source text to `visit`;
// false with `err` set when the text does not decode (whatever the rows
// visited so far).
template <class Visit>
bool stream_rows(std::string_view text, Visit& visit, std::optional<ContractError>& err) {
  SampleRelationTableStream doc;
  doc.rows.context = &visit;
  doc.rows.visit = [](void* c, const SampleRelation& row, std::string_view source) {
    (*static_cast<Visit*>(c))(row, source);
  };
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
  RelationIndex index(RelationIndex::Keep::Text);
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
                                                      const SampleGroups& groups,
                                                      std::vector<std::uint32_t>& marks) {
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
  return ContractError::relation_boundary_violation(
      "group", "fold " + quoted(fold_id) + " leaks group " + quoted(groups.names[leak]) + " across train/validation");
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

// The texts of a list as keys tagged with their places, sorted by
// SortKey::before: repeats end up side by side (see first_repeat).
template <class Texts>
void place_all(const Texts& texts, std::vector<SortKey>& out) {
  out.clear();
  out.reserve(texts.size());
  std::uint32_t place = 0;
  for (std::string_view s : texts) out.push_back(SortKey(s, place++));
  std::sort(out.begin(), out.end(), SortKey::before);
}

// The first index at or after `from` whose key is not below `k`: an outward
// search from `from`, then a binary one, so that walking a sorted list
// through a sorted universe costs little whether the list is long or short.
std::size_t gallop(const std::vector<SortKey>& a, std::size_t from, const SortKey& k) {
  std::size_t lo = from, hi = from, step = 1;
  while (hi < a.size() && a[hi] < k) {
    lo = hi + 1;
    hi = from + step;
    step *= 2;
  }
  hi = std::min(hi, a.size());
  return static_cast<std::size_t>(std::lower_bound(a.begin() + lo, a.begin() + hi, k) - a.begin());
}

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
    if (unicode::is_blank(fs.id)) return fail("fold set id is empty");
    if (fs.sample_ids.empty()) return fail("fold set contains no samples");
    if (fs.folds.empty()) return fail("fold set contains no folds");
    std::vector<SortKey> placed;
    place_all(fs.sample_ids, placed);
    if (auto s = first_repeat(placed)) return fail("fold set sample_ids contains duplicate sample " + quoted(*s));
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
        return fail("sample group map references unknown sample " + quoted(sample));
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
      if (unicode::is_blank(fold.fold_id)) return fail("fold assignment id is empty");
      if (!fold_ids.insert(fold.fold_id).second) return fail("duplicate fold id " + quoted(fold.fold_id));
      const std::string f = quoted(fold.fold_id);
      // One side at a time through the same buffer; an unknown sample of
      // either side is reported only after both sides' repeats.
      Smallest unknown;
      place_all(fold.train_sample_ids, placed);
      if (auto s = first_repeat(placed)) {
        return fail("fold " + f + " train_sample_ids contains duplicate sample " + quoted(*s));
      }
      number(placed, t, unknown);
      place_all(fold.validation_sample_ids, placed);
      if (auto s = first_repeat(placed)) {
        return fail("fold " + f + " validation_sample_ids contains duplicate sample " + quoted(*s));
      }
      if (placed.empty()) return fail("fold " + f + " has no validation samples");
      number(placed, v, unknown);
      if (unknown.value) return fail("fold " + f + " references unknown sample " + quoted(*unknown.value));
      // Both sides ascend: the first common number is the smallest overlap.
      for (std::size_t i = 0, j = 0; i < t.size() && j < v.size();) {
        if (t[i] == v[j]) return fail("fold " + f + " has train/validation overlap at sample " + quoted(name(t[i])));
        t[i] < v[j] ? ++i : ++j;
      }
      for (std::uint32_t u : v) ++counts[u];
      if (auto p = check_fold_group_leakage(fold.fold_id, t, v, groups, group_marks)) return p;
      if (keep_sides_) {
        train[k] = t;
        validation[k] = v;
      }
    }
    for (std::uint32_t u = 0; u < n; ++u) {
      if (counts[u] != 1) {
        return fail("sample " + quoted(name(u)) + " appears in validation " + std::to_string(counts[u]) +
                    " time(s), expected exactly once");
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
    for (const SortKey& k : sorted) {
      cursor = gallop(universe, cursor, k);
      if (cursor < universe.size() && universe[cursor] == k) {
        out.push_back(static_cast<std::uint32_t>(cursor));
      } else {
        unknown.offer(k.text());
        return;  // later ones are larger
      }
    }
  }

  bool keep_sides_;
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

// ---------------------------------------------------------------------------
// Fold sets against sample relations

namespace {

Problem cross_check(const RelationIndex& rel, const FoldIndex& fx, const FoldSet& fs) {
  const std::string set = "fold set " + quoted(fs.id);
  const std::size_t n = fx.universe.size();

  // Both sample lists ascend: one walk finds the smallest sample missing on
  // either side.
  const std::vector<RelationIndex::Sample>& samples = rel.samples();
  std::optional<std::string_view> missing, absent;
  for (std::size_t i = 0, j = 0; i < samples.size() || j < n;) {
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
  if (missing) return fail(set + " is missing relation sample " + quoted(*missing));
  if (absent) return fail(set + " references sample " + quoted(*absent) + " absent from sample relations");
  // From here on both describe the same samples, so relation sample r is
  // sample number r of the fold set.

  for (auto [sample, group] : fs.sample_groups) {
    std::string_view relation_group = samples[fx.find(sample)].group;
    if (!relation_group.empty() && relation_group != group) {
      return fail(set + " group " + quoted(group) + " for sample " + quoted(sample) +
                  " conflicts with relation group " + quoted(relation_group));
    }
  }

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
    if (auto p = check_fold_group_leakage(fold.fold_id, fx.train[k], fx.validation[k], groups, group_marks)) {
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

// ---------------------------------------------------------------------------
// Module operations. The table texts are read row by row (see RowStream):
// no table is ever held as records here.

namespace api {

Reply validate_sample_relation_table_json(std::string_view json) {
  std::optional<ContractError> err;
  RelationIndex index;
  auto visit = [&](const SampleRelation& row, std::string_view) { index.add(row); };
  if (!stream_rows(json, visit, err)) return std::move(*err);
  if (auto p = index.finish()) return std::move(*p);
  return None{};
}

Reply sample_relation_table_fingerprint_json(std::string_view json) {
  std::optional<ContractError> err;
  RelationIndex index(RelationIndex::Keep::Text);
  auto visit = [&](const SampleRelation& row, std::string_view source) { index.add(row, source); };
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
  FoldIndex fx(true);
  if (auto p = fx.build(fs)) return std::move(*p);
  RelationIndex rel(RelationIndex::Keep::Samples);
  auto visit = [&](const SampleRelation& row, std::string_view) { rel.add(row); };
  if (!stream_rows(sample_relations_json, visit, err)) return std::move(*err);
  if (auto p = rel.finish()) return std::move(*p);
  if (auto p = cross_check(rel, fx, fs)) return std::move(*p);
  return None{};
}

}  // namespace api

}  // namespace ostrel
