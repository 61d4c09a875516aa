// Working collections of the relation and fold checks: texts copied into
// blocks that never move, an index of texts, sorting keys that compare most
// ids without touching their texts, and a canonical text hashed as it is
// written.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sha256.hpp"

namespace ostrel::relations {

inline constexpr std::uint32_t kNone = 0xFFFFFFFFu;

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

inline std::string hex_digest(Sha256& h) {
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
inline std::optional<std::string_view> first_repeat(const std::vector<SortKey>& sorted) {
  const SortKey* first = nullptr;
  for (std::size_t k = 1; k < sorted.size(); ++k) {
    if (sorted[k] == sorted[k - 1] && (!first || sorted[k].tag < first->tag)) first = &sorted[k];
  }
  if (!first) return std::nullopt;
  return first->text();
}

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
inline std::size_t gallop(const std::vector<SortKey>& a, std::size_t from, const SortKey& k) {
  std::size_t lo = from, hi = from, step = 1;
  while (hi < a.size() && a[hi] < k) {
    lo = hi + 1;
    hi = from + step;
    step *= 2;
  }
  hi = std::min(hi, a.size());
  return static_cast<std::size_t>(std::lower_bound(a.begin() + lo, a.begin() + hi, k) - a.begin());
}

}  // namespace ostrel::relations
