// Working collections of the relation and fold checks: texts copied into
// blocks that never move, an index of texts, sorting keys that compare most
// ids without touching their texts, and a canonical text hashed as it is
// written.
#pragma once

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <thread>
#include <vector>

#include "page_memory.hpp"
#include "portable.hpp"
#include "sha256.hpp"

namespace ostrel::relations {

inline constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// Copies of texts in blocks that never move, so views into them stay valid
// while more texts are added.
class TextPool {
 public:
  std::string_view add(std::string_view s) {
    if (s.empty()) return {};
    char* p = allocate(s.size());
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }
  // Room for `n` bytes (n > 0), to be filled by the caller.
  char* allocate(std::size_t n) {
    if (n > left_) new_block(n);
    char* p = cur_;
    cur_ += n;
    left_ -= n;
    return p;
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
    blocks_.push_back(port::make_unique_for_overwrite<char[]>(size));
    cur_ = blocks_.back().get();
    left_ = size;
  }

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* cur_ = nullptr;
  std::size_t left_ = 0;
  std::size_t next_ = 2048;

 public:
  // For a reader done with whole blocks: the blocks by number, where each
  // starts, and freeing one once none of its texts will be read again.
  std::size_t block_count() const { return blocks_.size(); }
  const char* block_start(std::size_t b) const { return blocks_[b].get(); }
  void release_block(std::size_t b) {
    blocks_[b].reset();
    if (b + 1 == blocks_.size()) left_ = 0;  // what follows takes a new block
  }
};

// The first 16 bytes of `s`, zero padded, as two words in memory order (the
// first byte lowest on little-endian machines), reading only bytes of `s`:
// short texts are put together from overlapping loads instead of a copy into
// a buffer, whose read back would wait for the copy's stores.
inline void load_head(std::string_view s, std::uint64_t& w0, std::uint64_t& w1) {
  const char* p = s.data();
  const std::size_t n = s.size();
  w0 = w1 = 0;
  if (n >= 16) {
    std::memcpy(&w0, p, 8);
    std::memcpy(&w1, p + 8, 8);
    return;
  }
  if constexpr (std::endian::native == std::endian::little) {
    if (n >= 8) {
      std::memcpy(&w0, p, 8);
      if (n > 8) {
        std::memcpy(&w1, p + n - 8, 8);
        w1 >>= 8 * (16 - n);
      }
    } else if (n >= 4) {
      std::uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      w0 = a | (std::uint64_t{b} << (8 * (n - 4)));
    } else if (n != 0) {
      w0 = std::uint64_t{static_cast<unsigned char>(p[0])} |
           std::uint64_t{static_cast<unsigned char>(p[n / 2])} << (8 * (n / 2)) |
           std::uint64_t{static_cast<unsigned char>(p[n - 1])} << (8 * (n - 1));
    }
  } else if (n != 0) {
    char head[16] = {};
    std::memcpy(head, p, n);
    std::memcpy(&w0, head, 8);
    std::memcpy(&w1, head + 8, 8);
  }
}

// The text of up to 16 bytes whose head (see load_head) is `w0`, `w1`.
inline std::string text_of_head(std::uint64_t w0, std::uint64_t w1, std::size_t size) {
  char head[16];
  std::memcpy(head, &w0, 8);
  std::memcpy(head + 8, &w1, 8);
  return std::string(head, std::min<std::size_t>(size, 16));
}

// The first 16 bytes of a text as two words, zero padded, and its size: for
// a text of up to 16 bytes, the text itself.
struct TextHead {
  std::uint64_t w0 = 0, w1 = 0;
  std::uint32_t size = 0;

  TextHead() = default;
  explicit TextHead(std::string_view s) : size(static_cast<std::uint32_t>(s.size())) { load_head(s, w0, w1); }
};

// A hash of a text of `size` bytes from its head (see load_head) and the
// bytes beyond it; `text` is needed only when there are such bytes.
inline std::uint64_t text_hash(std::uint64_t w0, std::uint64_t w1, std::size_t size, std::string_view text) {
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
  std::uint64_t h = size * kMul;
  auto mix = [&](std::uint64_t w) { h = std::rotl((h ^ w) * kMul, 31); };
  mix(w0);
  mix(w1);
  for (std::size_t at = 16; at < text.size(); at += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, text.data() + at, std::min<std::size_t>(text.size() - at, 8));
    mix(w);
  }
  // Final avalanche, so that the low bits (the slot) depend on every byte.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 33);
}

// Open-addressing slots moved into a table of `size` (a power of two),
// each placed by `hash(slot)`; a slot whose `number` is 0 is free.
// The slots an index needs for `keys` keys: it is rebuilt once more than
// half full.
inline std::size_t slots_for(std::size_t keys) {
  std::size_t slots = 16;
  while (slots < 2 * keys) slots *= 2;
  return slots;
}

template <class Old, class Slots, class Hash>
void place_slots(const Old& old, Slots& slots, Hash&& hash) {
  const std::size_t mask = slots.size() - 1;
  for (const auto& s : old) {
    if (s.number == 0) continue;
    std::size_t i = hash(s) & mask;
    while (slots[i].number != 0) i = (i + 1) & mask;
    slots[i] = s;
  }
}
template <class Slot, class Hash>
void rehash_slots(std::vector<Slot>& slots, std::size_t size, Hash&& hash) {
  std::vector<Slot> old = std::move(slots);
  slots.assign(size, Slot{});
  place_slots(old, slots, hash);
}

// Asks for the cache line at `p`. An instruction of its own where it can be:
// GCC's dead code elimination may drop a __builtin_prefetch whose address
// is computed from the fields of an object.
inline void prefetch_line(const char* p) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  asm volatile("prefetcht0 %0" : : "m"(*p));
#else
  OSTREL_PREFETCH(p);
#endif
}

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

  // Asks for the slot where a search for `k` starts (a search in a large
  // index misses the cache there).
  void prefetch(std::string_view k) const {
    if (slots_.empty()) return;
    const Probe p(k);
    prefetch_line(reinterpret_cast<const char*>(&slots_[p.hash & (slots_.size() - 1)]));
  }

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
    if (slots_for(n) > slots_.size()) rehash(slots_for(n));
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
      load_head(k, w0, w1);
      hash = text_hash(w0, w1, k.size(), k);
    }
  };

  bool matches(const Slot& s, const Probe& p, std::string_view k) const {
    return s.w0 == p.w0 && s.w1 == p.w1 && s.size == p.size && (p.size <= 16 || keys_[s.number - 1] == k);
  }

  void rehash(std::size_t size) {
    rehash_slots(slots_, size, [](const Slot& s) { return s.hash; });
  }

  std::vector<std::string_view> keys_;
  std::vector<Slot> slots_;
};

// Samples and the first group stated for each, for the group check of a
// relation table. A slot holds the heads of both texts, so that the check of
// a row touches its slot and nothing else as long as the two ids are at most
// 16 bytes long; and the slot of a sample can be fetched (`prefetch`) well
// before it is needed, since tables list their samples in no useful order.
// Samples are numbered from 0 in the order they are first noted.
class SampleGroupIndex {
 public:
  struct Probe {
    TextHead head;
    std::uint64_t hash = 0;
    explicit Probe(std::string_view sample) : head(sample), hash(hash_of(head, sample)) {}
  };
  struct Noted {
    std::uint32_t sample;
    // The group first stated for the sample when it differs from the row's.
    std::optional<std::string_view> conflict;
  };

  // An index for the checks alone keeps no texts that its slots hold whole
  // (up to 16 bytes): nothing then asks for them but a conflict's message,
  // which is spelled from the slot. `key`, `keys` and `group` need them kept.
  explicit SampleGroupIndex(bool keep_short = true) : keep_short_(keep_short) {}

  std::size_t size() const { return count_; }
  std::string_view key(std::uint32_t n) const { return keys_[n]; }
  const std::vector<std::string_view>& keys() const { return keys_; }
  // The first group stated for a sample; empty when none.
  std::string_view group(std::uint32_t n) const { return groups_[n]; }

  // Room for `samples` samples, so the index is not rebuilt (each time into
  // fresh pages) while it grows to that size.
  void reserve(std::size_t samples) {
    if (slots_for(samples) > slots_.size()) rehash(slots_for(samples));
    if (!keep_short_) return;
    keys_.reserve(samples);
    groups_.reserve(samples);
  }

  void prefetch(const Probe& p) const {
    if (slots_.empty()) return;
    const std::size_t i = p.hash & (slots_.size() - 1);
    const char* s = reinterpret_cast<const char*>(&slots_[i]);
    prefetch_line(s);
    prefetch_line(s + sizeof(Slot) - 1);
    if (!sample_tails_.empty()) prefetch_line(sample_tails_[i].bytes);
    if (!group_tails_.empty()) prefetch_line(group_tails_[i].bytes);
  }

  // Notes a row of `sample` stating `group` (empty: none). `keep(text)` gives
  // a view of a text that lasts as long as the index.
  template <class Keep>
  Noted note(const Probe& p, std::string_view sample, std::string_view group, Keep&& keep) {
    // Rebuilt once three quarters full, not half as the text index: its
    // slots are large and a table of many samples fills them over several
    // rebuilds, each into fresh pages; with linear probing over a good hash
    // the longer probes at that load cost less than the pages.
    if ((count_ + 1) * 4 > slots_.size() * 3) rehash(std::max<std::size_t>(16, slots_.size() * 2));
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = p.hash & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.number == 0) {
        const auto n = static_cast<std::uint32_t>(count_++);
        if (keep_short_) {
          keys_.push_back(keep(sample));
          groups_.push_back(group.empty() ? std::string_view{} : keep(group));
        } else {
          if (sample.size() > 16) keep_at(keys_, n, keep(sample));
          if (group.size() > 16) keep_at(groups_, n, keep(group));
        }
        s.s0 = p.head.w0;
        s.s1 = p.head.w1;
        s.sample_size = clamp(p.head.size);
        if (sample.size() > 16) keep_tail(sample_tails_, i, sample);
        if (!group.empty()) set_group(i, TextHead(group), group);
        s.number = n + 1;
        return {n, std::nullopt};
      }
      if (s.s0 == p.head.w0 && s.s1 == p.head.w1 && s.sample_size == clamp(p.head.size) &&
          (p.head.size <= 16 || same_tail(sample_tails_[i], sample, [&] { return keys_[s.number - 1]; }))) {
        const std::uint32_t n = s.number - 1;
        if (group.empty()) return {n, std::nullopt};
        const TextHead g(group);
        if (s.group_size == 0) {
          set_group(i, g, group);
          if (keep_short_ || g.size > 16) keep_at(groups_, n, keep(group));
          return {n, std::nullopt};
        }
        if (s.g0 == g.w0 && s.g1 == g.w1 && s.group_size == clamp(g.size) &&
            (g.size <= 16 || same_tail(group_tails_[i], group, [&] { return groups_[n]; }))) {
          return {n, std::nullopt};
        }
        if (keep_short_ || s.group_size > 16) return {n, groups_[n]};
        spelled_ = text_of_head(s.g0, s.g1, s.group_size);
        return {n, std::string_view(spelled_)};
      }
    }
  }

 private:
  // Sizes beyond 16 only send the comparison to the texts themselves.
  static std::uint16_t clamp(std::uint32_t size) { return static_cast<std::uint16_t>(std::min<std::uint32_t>(size, 0xFFFF)); }

  struct Slot {
    std::uint64_t s0 = 0, s1 = 0;  // the sample's head
    std::uint64_t g0 = 0, g1 = 0;  // its first group's head
    std::uint32_t number = 0;      // sample number + 1; 0 marks a free slot
    std::uint16_t sample_size = 0;
    std::uint16_t group_size = 0;  // 0: no group yet (groups are never empty)
  };

  // Bytes 16 to 47 of a slot's sample, and of its first group, where they
  // are longer than 16 bytes, by slot: texts of up to 48 bytes (UUIDs among
  // them) are then told apart without reaching for the texts, each a cache
  // miss of its own, and these lines are fetched with the slot's. Each list
  // is made once such a text comes.
  static constexpr std::size_t kTail = 32;
  struct alignas(32) Tail {
    char bytes[kTail];
  };

  void keep_tail(ZeroedArray<Tail>& tails, std::size_t i, std::string_view text) {
    if (tails.empty()) tails = ZeroedArray<Tail>(slots_.size(), slots_.huge());
    std::memcpy(tails[i].bytes, text.data() + 16, std::min(text.size() - 16, kTail));
  }
  // Whether a text longer than 16 bytes, whose head and size are those of a
  // kept one (its tail `tail`, and `kept()` itself), is that text.
  template <class Kept>
  static bool same_tail(const Tail& tail, std::string_view text, Kept&& kept) {
    if (text.size() <= 16 + kTail) return std::memcmp(tail.bytes, text.data() + 16, text.size() - 16) == 0;
    return kept() == text;
  }
  void set_group(std::size_t i, const TextHead& g, std::string_view group) {
    Slot& s = slots_[i];
    s.g0 = g.w0;
    s.g1 = g.w1;
    s.group_size = clamp(g.size);
    if (group.size() > 16) keep_tail(group_tails_, i, group);
  }

  static std::uint64_t hash_of(const TextHead& head, std::string_view text) {
    return text_hash(head.w0, head.w1, head.size, text);
  }

  void rehash(std::size_t size) {
    ZeroedArray<Slot> old = std::exchange(slots_, ZeroedArray<Slot>(size, slots_.huge()));
    ZeroedArray<Tail> old_samples, old_groups;
    if (!sample_tails_.empty()) old_samples = std::exchange(sample_tails_, ZeroedArray<Tail>(size, slots_.huge()));
    if (!group_tails_.empty()) old_groups = std::exchange(group_tails_, ZeroedArray<Tail>(size, slots_.huge()));
    const std::size_t mask = size - 1;
    for (std::size_t k = 0; k < old.size(); ++k) {
      const Slot& s = old[k];
      if (s.number == 0) continue;
      // Short ids hash from their heads alone; longer ones from their tails
      // up to 48 bytes, and only beyond that from their texts.
      TextHead head;
      head.w0 = s.s0;
      head.w1 = s.s1;
      head.size = s.sample_size;
      std::string_view key;
      char spelled[16 + kTail];
      if (s.sample_size > sizeof spelled) {
        key = keys_[s.number - 1];
        head.size = static_cast<std::uint32_t>(key.size());
      } else if (s.sample_size > 16) {
        std::memcpy(spelled + 16, old_samples[k].bytes, s.sample_size - 16u);
        key = std::string_view(spelled, s.sample_size);
      }
      std::size_t i = hash_of(head, key) & mask;
      while (slots_[i].number != 0) i = (i + 1) & mask;
      slots_[i] = s;
      if (s.sample_size > 16) sample_tails_[i] = old_samples[k];
      if (s.group_size > 16) group_tails_[i] = old_groups[k];
    }
  }

  // Kept by number; only the long ones when short ones are not kept, the
  // list then as long as the last of those needs.
  static void keep_at(std::vector<std::string_view>& list, std::uint32_t n, std::string_view text) {
    if (list.size() <= n) list.resize(std::size_t{n} + 1);
    list[n] = text;
  }

  bool keep_short_ = true;
  std::size_t count_ = 0;
  std::vector<std::string_view> keys_;    // by sample number
  std::vector<std::string_view> groups_;  // by sample number
  // In huge pages once large: every rebuild writes a fresh table at random
  // places, which then takes its first touches 2 MiB at a time.
  ZeroedArray<Slot> slots_{0, true};
  ZeroedArray<Tail> sample_tails_{0, true}, group_tails_{0, true};  // by slot, once needed
  std::string spelled_;  // the last conflict's first group, spelled from its slot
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
    return hasher_.finish_hex();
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

// As HashedText, with the hashing on a second thread while the next chunk
// is written: for canonical texts of gigabytes, where writing and hashing
// each take seconds.
class PipelinedHashedText {
 public:
  PipelinedHashedText() : worker_([this] { run(); }) {}
  PipelinedHashedText(const PipelinedHashedText&) = delete;
  PipelinedHashedText& operator=(const PipelinedHashedText&) = delete;
  ~PipelinedHashedText() { stop(); }

  std::string& out() { return buf_; }
  void flush_if_full() {
    if (buf_.size() >= kChunk) hand_over();
  }
  std::string hex() {
    hand_over();
    stop();
    return hasher_.finish_hex();
  }

 private:
  static constexpr std::size_t kChunk = 1 << 20;

  // Waits for the hasher to take the chunk before, then gives it this one.
  void hand_over() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !full_; });
    buf_.swap(pending_);
    full_ = true;
    changed_.notify_all();
    lock.unlock();
    buf_.clear();
  }
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return full_ || done_; });
      if (full_) {
        lock.unlock();
        hasher_.update(pending_);
        lock.lock();
        full_ = false;
        changed_.notify_all();
      } else {
        return;
      }
    }
  }
  // Lets the hasher finish what it holds, and ends it.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  Sha256 hasher_;
  std::string buf_, pending_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool full_ = false, done_ = false;
  std::thread worker_;  // last: it starts once the rest is ready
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
    load_head(s, hi, lo);
    if constexpr (std::endian::native == std::endian::little) {
      hi = port::byte_swap(hi);
      lo = port::byte_swap(lo);
    }
  }
  std::string_view text() const { return {data, size}; }

  // A key that keeps no view of a text of up to 16 bytes, which its head
  // holds whole: `text` is then unusable and `spelled` gives the text.
  static SortKey headed(std::string_view s, std::uint32_t t) {
    SortKey k(s, t);
    if (k.size <= 16) k.data = nullptr;
    return k;
  }
  std::string spelled() const {
    if (data) return std::string(text());
    std::uint64_t w0 = hi, w1 = lo;
    if constexpr (std::endian::native == std::endian::little) {
      w0 = port::byte_swap(w0);
      w1 = port::byte_swap(w1);
    }
    return text_of_head(w0, w1, size);
  }

  // Three-way byte order. Equal words and either text within 16 bytes leave
  // only the lengths to compare: that text is then a prefix of the other
  // (zero padding and all), so the longer text follows.
  static int compare(const SortKey& a, const SortKey& b) {
    if (a.hi != b.hi) return a.hi < b.hi ? -1 : 1;
    if (a.lo != b.lo) return a.lo < b.lo ? -1 : 1;
    if (a.size <= 16 || b.size <= 16) return a.size < b.size ? -1 : a.size > b.size ? 1 : 0;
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

};

// Byte order and equality of two texts from their heads where those decide
// (as SortKey compares), so that short ids need no call into the C library.
inline int compare_text(std::string_view a, std::string_view b) { return SortKey::compare(SortKey(a), SortKey(b)); }
inline bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() > 16) return a == b;
  std::uint64_t a0, a1, b0, b1;
  load_head(a, a0, a1);
  load_head(b, b0, b1);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

namespace detail {

// A run of bits of one of the three words of a key (the first eight bytes,
// the next eight, the size) that moves to `to` in a packed key.
struct BitRun {
  std::uint8_t word, from, width, to;
};

// Sizes beyond 16 read as 17: texts longer than their heads tie in the
// third word (keys of up to 16 bytes keep theirs).
inline std::uint64_t key_word(const SortKey& k, std::size_t w) {
  return w == 0 ? k.hi : w == 1 ? k.lo : std::min<std::uint32_t>(k.size, 17);
}

// The order of a list of keys as a radix sort finds it, without moving the
// keys: each entry of `packed` holds a key's varying bits (those that are not
// the same in every key) above its place in the list, in ascending order.
// Made where the keys allow it: at most 16 bytes each (their heads are the
// whole texts), tags ascending along the list, and the varying bits and the
// place fitting one word. A `partial` order (see pack_order) is one by
// leading bits only.
struct PackedOrder {
  // In huge pages once large, as the radix sort's other buffer: both are
  // written whole, at random.
  ZeroedArray<std::uint64_t> packed;
  unsigned place_bits = 0;
  BitRun runs[3 * 32];
  std::size_t run_count = 0;
  std::uint64_t any[3] = {0, 0, 0}, all[3] = {~0ull, ~0ull, ~0ull};
  bool partial = false;  // keys whose packed bits tie may still differ

  std::uint32_t place(std::uint64_t v) const {
    return static_cast<std::uint32_t>(v & ((std::uint64_t{1} << place_bits) - 1));
  }
  std::uint64_t key_bits(std::uint64_t v) const { return v >> place_bits; }
  // The varying bits of `k` in their places above the place bits.
  std::uint64_t gathered(const SortKey& k) const {
    std::uint64_t v = 0;
    for (std::size_t r = 0; r < run_count; ++r) {
      const BitRun& b = runs[r];
      const std::uint64_t mask = b.width == 64 ? ~0ull : (1ull << b.width) - 1;
      v |= ((key_word(k, b.word) >> b.from) & mask) << b.to;
    }
    return v;
  }
  // The packed bits `k` would have among the keys, or nullopt when a bit
  // that is the same in every key differs in `k` (so no key equals it).
  // Keys with those bits equal `k` only where the order is whole.
  std::optional<std::uint64_t> pack(const SortKey& k) const {
    for (std::size_t w = 0; w < 3; ++w) {
      const std::uint64_t fixed = ~(any[w] ^ all[w]);
      if ((key_word(k, w) & fixed) != (all[w] & fixed)) return std::nullopt;
    }
    return key_bits(gathered(k));
  }
};

// Fills `out` for `keys`; false (out unusable) where the keys do not allow it.
// With `partial`, any keys in tag order do: longer ones by their heads (as
// if 17 bytes long), and where the varying bits and the place do not fit a
// word, by the leading varying bits that do. The order is then partial
// where that left anything out: keys whose packed bits tie keep their tag
// order but may differ, and need comparing (longer keys whose heads are all
// alike make one run of such ties).
inline bool pack_order(std::span<const SortKey> keys, PackedOrder& out, bool partial = false) {
  const std::size_t n = keys.size();
  if (n >= kNone) return false;
  bool longer = false;
  for (std::size_t k = 0; k < n; ++k) {
    const SortKey& s = keys[k];
    if ((s.size > 16 && !partial) || (k != 0 && s.tag <= keys[k - 1].tag)) return false;
    longer |= s.size > 16;
    const std::uint64_t size = key_word(s, 2);
    out.any[0] |= s.hi;
    out.all[0] &= s.hi;
    out.any[1] |= s.lo;
    out.all[1] &= s.lo;
    out.any[2] |= size;
    out.all[2] &= size;
  }
  const unsigned place_bits = n < 2 ? 0 : static_cast<unsigned>(std::bit_width(n - 1));
  unsigned bits = 0;
  for (int w = 0; w < 3; ++w) bits += static_cast<unsigned>(std::popcount(out.any[w] ^ out.all[w]));
  if (bits + place_bits > 64) {
    if (!partial) return false;
    bits = 64 - place_bits;
    out.partial = true;
  }
  out.partial |= longer;
  out.place_bits = place_bits;

  // The varying bits, most significant first, above the place: as many as
  // `bits` allows.
  unsigned to = bits + place_bits;
  for (std::uint8_t w = 0; w < 3 && to > place_bits; ++w) {
    std::uint64_t m = out.any[w] ^ out.all[w];
    while (m != 0 && to > place_bits) {
      const unsigned top = 63 - static_cast<unsigned>(std::countl_zero(m));
      const unsigned run = static_cast<unsigned>(std::countl_one(m << (63 - top)));
      // A run cut short keeps its leading bits.
      const unsigned width = std::min(run, to - place_bits);
      const unsigned from = top + 1 - width;
      m &= run == 64 ? 0 : ~(((1ull << run) - 1) << (top + 1 - run));
      to -= width;
      out.runs[out.run_count++] = BitRun{w, static_cast<std::uint8_t>(from), static_cast<std::uint8_t>(width),
                                         static_cast<std::uint8_t>(to)};
    }
  }

  ZeroedArray<std::uint64_t>& packed = out.packed;
  packed = ZeroedArray<std::uint64_t>(n, true);
  for (std::size_t k = 0; k < n; ++k) packed[k] = k | out.gathered(keys[k]);
  if (bits == 0) return true;  // one text throughout, already in place order
  // Least significant digit first over the key bits only: the places below
  // them are already ascending, and every pass is stable.
  const unsigned passes = (bits + 10) / 11;
  const unsigned digit = (bits + passes - 1) / passes;
  ZeroedArray<std::uint64_t> other(n, true);
  std::vector<std::uint32_t> count(std::size_t{1} << digit);
  for (unsigned p = 0; p < passes; ++p) {
    const unsigned shift = place_bits + p * digit;
    const std::uint64_t mask = (std::uint64_t{1} << digit) - 1;
    std::fill(count.begin(), count.end(), 0);
    for (std::uint64_t v : packed) ++count[(v >> shift) & mask];
    std::uint32_t sum = 0;
    for (std::uint32_t& c : count) {
      const std::uint32_t here = c;
      c = sum;
      sum += here;
    }
    for (std::uint64_t v : packed) other[count[(v >> shift) & mask]++] = v;
    std::swap(packed, other);
  }
  return true;
}

inline bool order_ties(PackedOrder& order, std::span<const SortKey> keys, std::size_t most, int depth = 0);

// Puts a long run of tied entries of a partial order in order by what
// follows the bytes that all their texts share (ids with a long common
// prefix: a dataset's name, a date), sorted as keys of their own: texts that
// share a prefix compare as what follows it. False, the run untouched,
// where comparisons serve: short runs, keys that keep no text, and runs
// nested so deep in one another (`depth` levels; each strips some bytes at
// least) that only texts far longer than identifiers get there.
OSTREL_NOINLINE inline bool order_by_suffixes(const PackedOrder& order, std::span<const SortKey> keys,
                                              std::span<std::uint64_t> run, int depth) {
  constexpr std::size_t kFrom = 64;
  constexpr int kDeepest = 8;
  if (run.size() < kFrom || depth >= kDeepest) return false;
  const SortKey& first = keys[order.place(run[0])];
  if (!first.data) return false;
  std::size_t common = first.size;
  for (const std::uint64_t e : run) {
    const SortKey& k = keys[order.place(e)];
    if (!k.data) return false;
    const std::size_t most = std::min<std::size_t>(common, k.size);
    std::size_t i = 0;
    while (i + 8 <= most && std::memcmp(k.data + i, first.data + i, 8) == 0) i += 8;
    while (i < most && k.data[i] == first.data[i]) ++i;
    common = i;
  }
  // Tagged with their places, which ascend along the run: equal texts keep
  // that order, as the keys' own tags would.
  std::vector<SortKey> rest;
  rest.reserve(run.size());
  for (const std::uint64_t e : run) {
    const std::uint32_t place = order.place(e);
    rest.push_back(SortKey(keys[place].text().substr(common), place));
  }
  // Their order found in place, as the run's is: no sorted copy of them.
  PackedOrder suffixes;
  if (!pack_order(rest, suffixes, true)) return false;
  order_ties(suffixes, rest, run.size(), depth + 1);
  // The entries of a run differ in their places alone.
  const std::uint64_t bits = run[0] & ~((std::uint64_t{1} << order.place_bits) - 1);
  for (std::size_t i = 0; i < run.size(); ++i) run[i] = bits | rest[suffixes.place(suffixes.packed[i])].tag;
  return true;
}

// Puts a partial order of `keys` (pack_order's) in the keys' order: each
// run of entries whose packed bits tie (the bits still do not tell those
// keys apart), long ones by what follows the bytes they share
// (order_by_suffixes), the rest by comparisons of their keys. False, the
// order left part done, once more than `most` entries lie in such runs.
// `depth`: how many runs this one lies within (see order_by_suffixes).
inline bool order_ties(PackedOrder& order, std::span<const SortKey> keys, std::size_t most, int depth) {
  if (!order.partial) return true;
  ZeroedArray<std::uint64_t>& packed = order.packed;
  const std::size_t n = packed.size();
  std::size_t tied = 0;
  for (std::size_t k = 0; k < n;) {
    const std::uint64_t bits = order.key_bits(packed[k]);
    std::size_t end = k + 1;
    while (end < n && order.key_bits(packed[end]) == bits) ++end;
    if (end - k > 1) {
      tied += end - k;
      if (tied > most) return false;
      const std::span<std::uint64_t> run(packed.data() + k, end - k);
      if (!order_by_suffixes(order, keys, run, depth)) {
        std::sort(run.begin(), run.end(), [&](std::uint64_t a, std::uint64_t b) {
          return SortKey::before(keys[order.place(a)], keys[order.place(b)]);
        });
      }
    }
    k = end;
  }
  return true;
}

// Keys in order of their tags, sorted by a stable radix sort of the words
// pack_order makes (which keeps equal texts in tag order, as
// SortKey::before wants), ties of a partial order put in order by
// order_ties: few for long ids such as UUIDs, which seldom share their
// leading bits, many for ids under one prefix. False, with the keys
// untouched, when they are not in tag order. `whole`, when it holds just
// these keys, takes the sorted list over instead of a copy back.
inline bool radix_sort_span(std::span<SortKey> keys, std::vector<SortKey>* whole = nullptr) {
  const std::size_t n = keys.size();
  if (n < 2) return true;
  PackedOrder order;
  if (!pack_order(keys, order, true)) return false;
  if (order.run_count == 0 && !order.partial) return true;  // one text throughout, already in tag order
  order_ties(order, keys, n);
  // The keys in their new order: a gather whose reads do not wait on each
  // other (following the cycles of the permutation in place would).
  // The reads are scattered: each is asked for a few keys ahead.
  const ZeroedArray<std::uint64_t>& packed = order.packed;
  std::vector<SortKey> sorted;
  sorted.reserve(n);
  constexpr std::size_t kAhead = 16;
  for (std::size_t k = 0; k < n; ++k) {
    if (k + kAhead < n) prefetch_line(reinterpret_cast<const char*>(&keys[order.place(packed[k + kAhead])]));
    sorted.push_back(keys[order.place(packed[k])]);
  }
  if (whole) {
    whole->swap(sorted);
  } else {
    std::copy(sorted.begin(), sorted.end(), keys.begin());
  }
  return true;
}

}  // namespace detail

// Sorts keys by SortKey::before: by a radix sort where the keys allow it
// (see detail::radix_sort_span), by comparisons otherwise. `whole`, when it
// holds just these keys, may take a new sorted list over.
inline void sort_keys(std::span<SortKey> keys, std::vector<SortKey>* whole = nullptr) {
  constexpr std::size_t kRadixFrom = 64;  // below, comparisons cost less than the passes
  if (keys.size() >= kRadixFrom && detail::radix_sort_span(keys, whole)) return;
  std::sort(keys.begin(), keys.end(), SortKey::before);
}
inline void sort_keys(std::vector<SortKey>& keys) { sort_keys(keys, &keys); }

// As sort_keys, for long lists in two halves on two threads, each sorted
// where it lies and left unmerged: the size of the first run is returned
// (all of them when the list was sorted whole), and MergedRuns reads the
// two in order. A merge would take a buffer of fresh pages as large as a
// half and move every key twice; on large tables the first touch of pages
// costs more than the sort's own walks over them.
inline std::size_t sort_keys_as_two_runs(std::vector<SortKey>& keys) {
  constexpr std::size_t kSplitFrom = 1 << 20;
  if (keys.size() < kSplitFrom || std::thread::hardware_concurrency() < 2) {
    sort_keys(keys);
    return keys.size();
  }
  const std::size_t lower = keys.size() / 2;
  const std::span<SortKey> all(keys);
  std::thread other([&] { sort_keys(all.subspan(lower)); });
  try {
    sort_keys(all.first(lower));
  } catch (...) {
    other.join();
    throw;
  }
  other.join();
  return lower;
}

// Two runs of keys sorted by SortKey::before, read in the order of the one
// list they would merge into.
class MergedRuns {
 public:
  MergedRuns(std::span<const SortKey> a, std::span<const SortKey> b)
      : a_(a.data()), a_end_(a.data() + a.size()), b_(b.data()), b_end_(b.data() + b.size()) {}
  // The next key, or null after the last.
  const SortKey* next() {
    if (a_ == a_end_) return b_ == b_end_ ? nullptr : b_++;
    if (b_ == b_end_ || !SortKey::before(*b_, *a_)) return a_++;
    return b_++;
  }

 private:
  const SortKey *a_, *a_end_, *b_, *b_end_;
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
  sort_keys(out);
}

// The first index at or after `from` whose key is not below `k`: an outward
// search from `from`, then a binary one, so that walking a sorted list
// through a sorted universe costs little whether the list is long or short.
template <class T>
std::size_t gallop(std::span<const T> a, std::size_t from, const T& k) {
  std::size_t lo = from, hi = from, step = 1;
  while (hi < a.size() && a[hi] < k) {
    lo = hi + 1;
    hi = from + step;
    step *= 2;
  }
  hi = std::min(hi, a.size());
  return static_cast<std::size_t>(std::lower_bound(a.begin() + lo, a.begin() + hi, k) - a.begin());
}
inline std::size_t gallop(std::span<const SortKey> a, std::size_t from, const SortKey& k) {
  return gallop<SortKey>(a, from, k);
}

}  // namespace ostrel::relations
