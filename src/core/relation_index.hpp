// The checks of a sample relation table, row by row, and what the fold
// cross-check, the fingerprint and the envelope builder need from them; and
// the reading of a table text one row at a time.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decode.hpp"
#include "page_memory.hpp"
#include "portable.hpp"
#include "relation.hpp"
#include "relation_collections.hpp"
#include "rules.hpp"

namespace ostrel::relations {

// The failures of a table's rules that look at more than one row.
inline ContractError no_rows_error() { return *fail("relations_no_rows"); }
inline ContractError duplicate_observation_error(std::string_view id) { return *fail("observation_duplicate_id", id); }
inline ContractError conflicting_groups_error(std::string_view sample, std::string_view first, std::string_view group) {
  return *fail("sample_conflicting_groups", sample, first, group);
}
inline ContractError missing_origin_error(std::string_view origin) { return *fail("origin_not_observation", origin); }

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
    Checks,       // nothing
    Text,         // every row, compactly: for the fingerprint and the envelope
    Fingerprint,  // as Text, for the fingerprint alone: nothing is looked up by id
    Samples,      // the samples in byte order with their groups, for the fold cross-check
  };
  struct Sample {
    SortKey key;
    std::string_view group;  // the first group stated for it; empty: none
  };
  struct OriginRow {
    std::string_view origin;
    std::uint32_t row;
  };

  explicit RelationIndex(Keep keep = Keep::Checks) : keep_(keep), sample_index_(asked_after_reading(keep)) {}

  // The members of a row that `add` never reads except for their output
  // form, under a reading plan (see decode::Skim): rows for an index that
  // keeps no text may be read skimming them, and rows for one that does with
  // their output forms written while they are read (RowTexts, handed to
  // `add`).
  template <template <auto...> class Plan>
  using Unread = Plan<&SampleRelation::source_id, &SampleRelation::target_id, &SampleRelation::repetition_id,
                      &SampleRelation::metadata, &SampleRelation::tags>;
  using RowTexts = Unread<decode::Transcode>;

  // `source`, when given, is the row's own text in a document that outlives
  // the index; `texts`, when given, the output forms of the members it took
  // (those members of `row` are then left as they were).
  void add(const SampleRelation& row, std::string_view source = {}, const RowTexts* texts = nullptr) {
    const auto r = static_cast<std::uint32_t>(rows_++);
    // A failure of an earlier row wins over anything later.
    if (local_) return;
    // The group check of a row waits for the next row (or `finish`), so
    // that its sample's slot is fetched while that row is read.
    const std::string& sample = row.sample_id.str();
    const SampleGroupIndex::Probe probe(sample);
    sample_index_.prefetch(probe);
    check_pending_group();
    if (local_) return;

    const std::string& id = row.observation_id.str();
    std::string_view id_view;
    if (keeps_text()) {
      // The row's written members, compactly: which fields are written, the
      // sizes of their values (varints), and the values. The keys and the
      // punctuation, the same for every row, are put back when it is hashed.
      scratch_.assign(2, '\0');
      std::uint32_t written = 0;
      values_.clear();
      auto note = [&](std::size_t k, std::size_t size) {
        written |= 1u << k;
        append_varint(scratch_, size);
      };
      if (texts) {
        decode::write_member_values_with(values_, row, *texts, note);
      } else {
        decode::write_member_values(values_, row, note);
      }
      scratch_[0] = static_cast<char>(written & 0xFF);
      scratch_[1] = static_cast<char>(written >> 8);
      const std::size_t values_at = scratch_.size();
      const std::size_t size = values_at + values_.size();
      // A row that leaves most fields out may take more room this way than its
      // own text: keep its source instead and decode it again when needed,
      // which bounds the memory by the document's size.
      RowText t;
      if (!source.empty() && size > source.size() + source.size() / 2) {
        t = RowText{source.data(), static_cast<std::uint32_t>(source.size()), false};
        id_view = pool_.add(id);
      } else {
        char* text = pool_.allocate(size);
        std::memcpy(text, scratch_.data(), values_at);
        std::memcpy(text + values_at, values_.data(), values_.size());
        t = RowText{text, static_cast<std::uint32_t>(size), true};
        // The first value is the id as a string; identifiers need no escapes.
        id_view = std::string_view(text + values_at + 1, id.size());
      }
      texts_.push_back(t);
    } else if (keep_ == Keep::Samples || id.size() > 16) {
      id_view = pool_.add(id);
    }
    // The checks alone read an id of up to 16 bytes from its key's head, and
    // keep no copy of it.
    observations_.push_back(id_view.data() ? SortKey(id_view, r) : SortKey::headed(id, r));
    if (ascending_ && observations_.size() > 1) {
      ascending_ = SortKey::compare(observations_.end()[-2], observations_.back()) < 0;
    }

    pending_.probe = probe;
    pending_.sample.assign(sample);
    if (row.group_id) {
      pending_.group.assign(row.group_id->str());
    } else {
      pending_.group.clear();
    }
    pending_.row = r;
    pending_.waiting = true;
    if (auto p = check_row(row)) {
      local_.emplace(LocalFailure{r, std::move(*p)});
      return;
    }
    if (row.origin_id) origin_rows_.push_back(OriginRow{pool_.add(row.origin_id->str()), r});
  }

  // Room for `n` rows in the lists kept per row, so that they are not moved
  // (and their pages touched twice) while they grow.
  void reserve_rows(std::size_t n) {
    // The ids are written once from end to end, and where nothing moves them
    // afterwards (the checks alone, and the fingerprint) huge pages take
    // their first touches 2 MiB at a time: some 7 per cent of a validation
    // on a million rows, 2 of a fingerprint. For the envelope and the folds,
    // which sort them into a copy, they measured slower.
    if (!asked_after_reading(keep_)) {
      reserve_huge(observations_, n);
    } else {
      observations_.reserve(n);
      row_sample_.reserve(n);
    }
    if (keeps_text()) texts_.reserve(n);
  }

  // The checks that look at one row only, in their order (engines that
  // aggregate the other rules elsewhere run these row by row).
  static Problem check_row(const SampleRelation& row) {
    const std::string& id = row.observation_id.str();
    if (row.augmented && !row.origin_id) return fail("augmented_without_origin", id);
    if (!row.augmented && row.origin_id) return fail("origin_without_augmentation", id);
    if (row.augmentation) {
      if (auto p = validate_augmentation_metadata(*row.augmentation)) return p;
      if (!row.augmented) return fail("augmentation_without_augmented", id);
    }
    if (row.origin_id && *row.origin_id == row.observation_id) {
      return fail("observation_own_origin", id);
    }
    return std::nullopt;
  }

  // True once the remaining rows can no longer change the outcome.
  bool failed() const { return local_.has_value(); }

  // The first failure, as checking the rows in order finds it. Afterwards,
  // on success, the accessors below are ready.
  Problem finish() {
    if (rows_ == 0) return no_rows_error();
    check_pending_group();
    // The groups have been checked: what is asked nothing afterwards drops
    // the sample index before the ids are ordered.
    if (!asked_after_reading(keep_)) sample_index_ = SampleGroupIndex();
    // Ids that came in increasing order (as in canonical texts and sorted
    // exports) are in order and unique already.
    if (!ascending_) {
      // What is asked nothing afterwards may take the ids' order as it is
      // found, without moving them.
      if (!asked_after_reading(keep_)) {
        if (auto outcome = finish_in_place()) return std::move(*outcome);
      }
      sort_keys(observations_);
    }

    // Within a run of equal ids every key but the first is a repeat; the
    // earliest row among them is the first one met in document order.
    std::uint32_t repeat = kNone;
    std::size_t repeated = 0;
    for (std::size_t k = 1; k < observations_.size(); ++k) {
      if (observations_[k] == observations_[k - 1] && observations_[k].tag < repeat) {
        repeat = observations_[k].tag;
        repeated = k;
      }
    }
    if (auto p = earliest_failure(repeat, repeated)) return p;

    // The origins in byte order, walked beside the ids: the first one
    // missing is the smallest.
    std::size_t cursor = 0;
    for (const SortKey& o : sorted_origins()) {
      cursor = gallop(observations_, cursor, o);
      if (cursor == observations_.size() || !(observations_[cursor] == o)) {
        return missing_origin_error(o.text());
      }
    }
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
  // After `finish`; before it, while no row has failed, for every row but
  // the last one added, whose group check waits for the next row. (An index
  // that keeps nothing keeps no samples of rows either.)
  std::uint32_t row_sample(std::uint32_t row) const { return row_sample_[row]; }
  // After `finish`, with kept text or samples: how many distinct samples the
  // rows name, and the text of sample number `s` (as row_sample and
  // observation_sample number them).
  std::size_t sample_count() const { return keep_ == Keep::Samples ? samples_.size() : sample_index_.size(); }
  std::string_view sample_key(std::uint32_t s) const {
    return keep_ == Keep::Samples ? samples_[s].key.text() : sample_index_.key(s);
  }
  // The rows that name an origin, in document order.
  const std::vector<OriginRow>& origin_rows() const { return origin_rows_; }

  // With kept text, after a successful `finish`: every row decoded again,
  // in document order (while `visit` returns true) or in observation id
  // order, handed to `visit`.
  template <class Visit>
  void for_each_row(Visit&& visit) {
    SampleRelation row;
    for (const RowText& t : texts_) {
      load(t, row);
      if (!visit(static_cast<const SampleRelation&>(row))) return;
    }
  }
  template <class Visit>
  void for_each_row_by_id(Visit&& visit) {
    SampleRelation row;
    for (const SortKey& o : observations_) {
      load(texts_[o.tag], row);
      visit(static_cast<const SampleRelation&>(row));
    }
  }
  // With kept text, after a successful `finish`: every row in observation id
  // order as the output-form texts of its fields (those of
  // decode::write_member_values), handed to `visit(values, written)`;
  // values[k] holds field k when bit k of `written` is set.
  static constexpr std::size_t kFields = decode::field_count<SampleRelation>();
  using FieldTexts = std::array<std::string_view, kFields>;
  template <class Visit>
  void for_each_row_fields_by_id(Visit&& visit) {
    FieldTexts values;
    SampleRelation row;
    constexpr std::size_t kAhead = 8;
    for (std::size_t k = 0; k < observations_.size(); ++k) {
      if (!ascending_) prefetch_row(k, kAhead);  // as in write_rows
      const RowText& t = texts_[observations_[k].tag];
      std::uint32_t written = 0;
      if (t.compact) {
        const auto* p = reinterpret_cast<const unsigned char*>(t.data);
        written = p[0] | (std::uint32_t{p[1]} << 8);
        p += 2;
        std::size_t sizes[kFields];
        for (std::size_t f = 0; f < kFields; ++f) {
          if (written & (1u << f)) sizes[f] = read_varint(p);
        }
        const char* v = reinterpret_cast<const char*>(p);
        for (std::size_t f = 0; f < kFields; ++f) {
          if (!(written & (1u << f))) continue;
          values[f] = std::string_view(v, sizes[f]);
          v += sizes[f];
        }
      } else {
        decode_again(std::string_view(t.data, t.size), row);
        values_.clear();
        std::size_t ends[kFields];
        decode::write_member_values(values_, row, [&](std::size_t f, std::size_t) {
          written |= 1u << f;
          ends[f] = values_.size();
        });
        std::size_t at = 0;
        for (std::size_t f = 0; f < kFields; ++f) {
          if (!(written & (1u << f))) continue;
          values[f] = std::string_view(values_).substr(at, ends[f] - at);
          at = ends[f];
        }
      }
      visit(static_cast<const FieldTexts&>(values), written);
    }
  }

  // The sample id of the row that holds an observation; empty when there is
  // none.
  std::string_view sample_of_observation(std::string_view id) const {
    std::uint32_t k = find_observation(id);
    if (k == kNone) return {};
    return sample_key(row_sample_[observations_[k].tag]);
  }

  // The fingerprint of a table whose `finish` succeeded (kept text needed):
  // the rows in observation id order. Validation has made the ids unique, so
  // they alone order the rows (the sample and source tie-breaks never apply).
  std::string fingerprint() {
    HashedText out;
    std::string& text = out.out();
    text += "{\"rows\":[";
    // Where `finish` found the order without moving the ids, it walks that
    // order: a place in the list of ids is the row there, each row having
    // added its id.
    if (in_place_) {
      const ZeroedArray<std::uint64_t>& packed = in_place_->packed;
      write_rows(text, out, [&](std::size_t k) { return in_place_->place(packed[k]); });
    } else {
      write_rows(text, out, [&](std::size_t k) { return observations_[k].tag; });
    }
    text += "]}";
    return out.hex();
  }

 private:
  // The canonical texts of the rows, the k-th of them row `row_at(k)`: the
  // texts lie in document order and are read in id order (see prefetch_row).
  template <class RowAt>
  void write_rows(std::string& text, HashedText& out, RowAt&& row_at) {
    constexpr std::size_t kAhead = 8;
    const std::size_t n = observations_.size();
    // Texts of a table in id order lie one after another, as the processor
    // fetches them unasked: asking for them measured 2-3 % slower there.
    const bool scattered = !ascending_;
    for (std::size_t k = 0; k < n; ++k) {
      // prefetch_row's asks, written out: through it this loop measured 3 %
      // slower.
      if (scattered && k + 2 * kAhead < n) {
        prefetch_line(reinterpret_cast<const char*>(&texts_[row_at(k + 2 * kAhead)]));
      }
      if (scattered && k + kAhead < n) {
        const RowText& next = texts_[row_at(k + kAhead)];
        for (std::size_t b = 0; b < next.size; b += 64) prefetch_line(next.data + b);
        if (next.size != 0) prefetch_line(next.data + next.size - 1);
      }
      if (k) text += ',';
      const RowText& t = texts_[row_at(k)];
      if (t.compact) {
        const std::size_t at = text.size();
        text.resize(at + expanded_bound(t));
        text.resize(at + expand_to(t, text.data() + at));
      } else {
        rewrite(t, text);
      }
      out.flush_if_full();
    }
  }

  // For a walk of the rows in the order of the sorted ids, at the k-th: the
  // text of the row `ahead` on, and the place of that text further on still
  // (the places lie by row, as scattered as the texts).
  void prefetch_row(std::size_t k, std::size_t ahead) const {
    const std::size_t n = observations_.size();
    if (k + 2 * ahead < n) prefetch_line(reinterpret_cast<const char*>(&texts_[observations_[k + 2 * ahead].tag]));
    if (k + ahead < n) {
      const RowText& next = texts_[observations_[k + ahead].tag];
      for (std::size_t b = 0; b < next.size; b += 64) prefetch_line(next.data + b);
      if (next.size != 0) prefetch_line(next.data + next.size - 1);
    }
  }

  bool keeps_text() const { return keep_ == Keep::Text || keep_ == Keep::Fingerprint; }
  // Whether the table is asked about once it is read: its observations by
  // id, and their samples (the rows' numbers and the texts). The envelope
  // builder and the fold cross-check ask; the checks and the fingerprint do
  // not.
  static bool asked_after_reading(Keep keep) { return keep == Keep::Text || keep == Keep::Samples; }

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

  // The canonical text of a row kept compactly (see `add`) is at most this
  // long: its values, every opening, and the braces.
  static std::size_t expanded_bound(const RowText& t) {
    static const std::size_t openings = [] {
      std::size_t n = 0;
      for (const std::string& o : decode::member_openings<SampleRelation>()) n += o.size();
      return n;
    }();
    return t.size + openings + 2;
  }
  // Writes the canonical text of a row kept compactly at `dst` (room for
  // expanded_bound bytes); returns its length.
  static std::size_t expand_to(const RowText& t, char* dst) {
    const auto& openings = decode::member_openings<SampleRelation>();
    const auto* p = reinterpret_cast<const unsigned char*>(t.data);
    const std::uint32_t written = p[0] | (std::uint32_t{p[1]} << 8);
    p += 2;
    std::size_t sizes[16];
    for (std::size_t k = 0; k < openings.size(); ++k) {
      if (written & (1u << k)) sizes[k] = read_varint(p);
    }
    const char* v = reinterpret_cast<const char*>(p);
    char* out = dst;
    *out++ = '{';
    bool first = true;
    for (std::size_t k = 0; k < openings.size(); ++k) {
      if (!(written & (1u << k))) continue;
      const std::size_t skip = first ? 1 : 0;
      std::memcpy(out, openings[k].data() + skip, openings[k].size() - skip);
      out += openings[k].size() - skip;
      first = false;
      std::memcpy(out, v, sizes[k]);
      out += sizes[k];
      v += sizes[k];
    }
    *out++ = '}';
    return static_cast<std::size_t>(out - dst);
  }
  static void expand(const RowText& t, std::string& out) {
    const std::size_t at = out.size();
    out.resize(at + expanded_bound(t));
    out.resize(at + expand_to(t, out.data() + at));
  }

  // `finish` for an index asked nothing once the table is read, where the
  // ids allow their order to be found without moving them
  // (detail::PackedOrder): the same outcome from the same walks, over the
  // packed ids instead of sorted keys, sparing the sorted copy of every key.
  // The fingerprint's index keeps the order to walk the rows in. Nullopt
  // where the ids do not allow it.
  std::optional<Problem> finish_in_place() {
    constexpr std::size_t kPackedFrom = 64;  // below, the keys are sorted by comparisons anyway
    const std::size_t n = observations_.size();
    detail::PackedOrder order;
    if (n < kPackedFrom || !detail::pack_order(observations_, order, true)) return std::nullopt;
    // Where many ids tie in the packed bits, sorting copies of the keys costs less.
    if (!detail::order_ties(order, observations_, n / 8)) return std::nullopt;
    const ZeroedArray<std::uint64_t>& packed = order.packed;
    // Equal ids lie side by side in place order, which is row order.
    std::uint32_t repeat = kNone, repeated = 0;
    for (std::size_t k = 1; k < n; ++k) {
      if (order.key_bits(packed[k]) != order.key_bits(packed[k - 1])) continue;
      const std::uint32_t place = order.place(packed[k]);
      if (order.partial && !(observations_[place] == observations_[order.place(packed[k - 1])])) continue;
      if (observations_[place].tag < repeat) {
        repeat = observations_[place].tag;
        repeated = place;
      }
    }
    if (auto p = earliest_failure(repeat, repeated)) return p;
    // The origins in byte order, walked beside the ids in theirs: the first
    // one missing is the smallest. An origin with a bit that no id has
    // cannot be one of them; among the ids that tie with it in the packed
    // bits (more than one only where the order is partial), in order, it is
    // compared whole.
    const std::span<const std::uint64_t> in_order(packed.data(), n);
    std::size_t cursor = 0;
    for (const SortKey& o : sorted_origins()) {
      const std::optional<std::uint64_t> bits = order.pack(o);
      bool found = false;
      if (bits) {
        cursor = gallop(in_order, cursor, *bits << order.place_bits);
        for (; cursor < n && order.key_bits(packed[cursor]) == *bits; ++cursor) {
          const int c = order.partial ? SortKey::compare(observations_[order.place(packed[cursor])], o) : 0;
          found = c == 0;
          if (c >= 0) break;
        }
      }
      if (!found) return missing_origin_error(o.text());
    }
    if (keep_ == Keep::Fingerprint) in_place_ = std::move(order);
    return Problem();
  }

  // Of the first repeated id (at row `repeat`, kNone: none; its key is
  // observations_[key]) and the first failure of a row's own checks, the
  // earlier one.
  Problem earliest_failure(std::uint32_t repeat, std::size_t key) {
    const std::uint32_t local = local_ ? local_->row : kNone;
    if (repeat != kNone && repeat <= local) return duplicate_observation_error(observations_[key].spelled());
    if (local_) return std::move(local_->error);
    return std::nullopt;
  }

  // The origins named by rows, in byte order.
  std::vector<SortKey> sorted_origins() const {
    std::vector<SortKey> origins;
    origins.reserve(origin_rows_.size());
    for (std::uint32_t k = 0; k < origin_rows_.size(); ++k) origins.push_back(SortKey(origin_rows_[k].origin, k));
    sort_keys(origins);
    return origins;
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
    sort_keys(order);
    std::vector<std::uint32_t> rank(ids.size());
    samples_.reserve(ids.size());
    for (std::uint32_t k = 0; k < order.size(); ++k) {
      rank[order[k].tag] = k;
      samples_.push_back(Sample{order[k], sample_index_.group(order[k].tag)});
    }
    for (std::uint32_t& s : row_sample_) s = rank[s];
  }

  static void rewrite(const RowText& t, std::string& out) {
    SampleRelation row;
    decode_again(std::string_view(t.data, t.size), row);
    decode::Codec<SampleRelation>::write(out, row);
  }

  // A row from a text that decoded once already (its source, or its
  // canonical text); it cannot fail now.
  static void decode_again(std::string_view text, SampleRelation& row) {
    static const SampleRelation kFresh{};
    row = kFresh;
    json::TextReader r(text);
    try {
      decode::Codec<SampleRelation>::read(r, row);
    } catch (json::DecodeError& e) {
      throw InvariantViolation{"a sample relation row no longer decodes: " + e.description};
    }
  }

  void load(const RowText& t, SampleRelation& row) {
    if (t.compact) {
      values_.clear();
      expand(t, values_);
      decode_again(values_, row);
    } else {
      decode_again(std::string_view(t.data, t.size), row);
    }
  }

  struct LocalFailure {
    std::uint32_t row;
    ContractError error;
  };

  // The group check of the last row added. Its failure comes before that of
  // the row's other checks, which have run already.
  void check_pending_group() {
    if (!pending_.waiting) return;
    pending_.waiting = false;
    auto keep = [&](std::string_view v) { return pool_.add(v); };
    const auto noted = sample_index_.note(pending_.probe, pending_.sample, pending_.group, keep);
    if (asked_after_reading(keep_)) row_sample_.push_back(noted.sample);
    if (noted.conflict) {
      local_.reset();
      local_.emplace(LocalFailure{pending_.row, conflicting_groups_error(pending_.sample, *noted.conflict, pending_.group)});
    }
  }

  struct PendingGroup {
    SampleGroupIndex::Probe probe{std::string_view{}};
    std::string sample, group;  // group empty: none stated
    std::uint32_t row = 0;
    bool waiting = false;
  };

  Keep keep_;
  TextPool pool_;
  std::string scratch_, values_;
  std::size_t rows_ = 0;
  std::vector<SortKey> observations_;  // tag: the row
  std::vector<RowText> texts_;         // by row, when kept
  SampleGroupIndex sample_index_;
  PendingGroup pending_;
  std::vector<std::uint32_t> row_sample_;        // by row
  std::vector<OriginRow> origin_rows_;
  std::optional<LocalFailure> local_;
  std::vector<Sample> samples_;
  bool ascending_ = true;  // every id so far after the one before it
  // The ids' order as finish_in_place found it, for the fingerprint; the ids
  // themselves then stay in row order.
  std::optional<detail::PackedOrder> in_place_;

 public:
  // for_each_row_fields_by_id as the last use of the index, which frees the
  // kept text as it goes: a block of it once every row whose text lies there
  // has been visited, then `freed(blocks)`. The texts of a table not in id
  // order are first copied out in that order (which takes less room than
  // what is written from them), so the blocks go one after another whatever
  // the order of the table. The rows come as `visit(values, written, row)`;
  // afterwards the index may only be destroyed.
  template <class Visit, class Freed>
  void drain_row_fields_by_id(Visit&& visit, Freed&& freed) {
    // Only the texts and their order are read from here on.
    sample_index_ = SampleGroupIndex{};
    std::vector<std::uint32_t>().swap(row_sample_);
    std::vector<OriginRow>().swap(origin_rows_);
    std::vector<Sample>().swap(samples_);
    const bool in_order = std::is_sorted(observations_.begin(), observations_.end(),
                                         [](const SortKey& a, const SortKey& b) { return a.tag < b.tag; });
    if (!in_order) {
      TextPool packed;
      constexpr std::size_t kAhead = 8;
      for (std::size_t k = 0; k < observations_.size(); ++k) {
        prefetch_row(k, kAhead);
        RowText& t = texts_[observations_[k].tag];
        if (!t.compact) continue;
        char* copy = packed.allocate(t.size);
        std::memcpy(copy, t.data, t.size);
        t.data = copy;
      }
      const std::size_t blocks = pool_.block_count();
      pool_ = std::move(packed);
      freed(blocks);
    }
    // A text lies in the block with the greatest start at or below it.
    std::vector<std::pair<std::uintptr_t, std::uint32_t>> starts;
    starts.reserve(pool_.block_count());
    for (std::size_t b = 0; b < pool_.block_count(); ++b) {
      starts.emplace_back(reinterpret_cast<std::uintptr_t>(pool_.block_start(b)), static_cast<std::uint32_t>(b));
    }
    std::sort(starts.begin(), starts.end());
    std::vector<std::uint32_t> place_of(texts_.size(), kNone);  // by row: its block's place in `starts`
    std::vector<std::uint32_t> rows_in(starts.size(), 0);
    std::size_t p = 0;
    for (std::size_t r = 0; r < texts_.size(); ++r) {
      if (!texts_[r].compact) continue;
      const auto at = reinterpret_cast<std::uintptr_t>(texts_[r].data);
      // Rows are kept in block order, so the last block is the first guess.
      if (!(starts[p].first <= at && (p + 1 == starts.size() || at < starts[p + 1].first))) {
        p = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), std::pair{at, kNone}) -
                                     starts.begin() - 1);
      }
      place_of[r] = static_cast<std::uint32_t>(p);
      ++rows_in[p];
    }
    std::size_t k = 0;
    for_each_row_fields_by_id([&](const FieldTexts& values, std::uint32_t written) {
      const std::uint32_t row = observations_[k++].tag;
      visit(values, written, row);
      const std::uint32_t place = place_of[row];
      if (place != kNone && --rows_in[place] == 0) {
        pool_.release_block(starts[place].second);
        freed(std::size_t{1});
      }
    });
  }
};

// A table read row by row: each decoded row is handed on and dropped. The
// document is the same record as SampleRelationTable (same name, same
// field), so decoding fails in exactly the same way.
struct RowStream {
  // The row, and its own text in the document.
  void (*visit)(void*, const SampleRelation&, std::string_view) = nullptr;
  void* context = nullptr;
  // How the members in RelationIndex::Unread are read: into the row, or
  // skimmed (left empty), or with their output forms handed on beside the
  // row (left empty too).
  enum class Plan : std::uint8_t { Whole, Skim, Texts } plan = Plan::Whole;
  void (*visit_texts)(void*, const SampleRelation&, std::string_view, const RelationIndex::RowTexts&) = nullptr;
};

struct SampleRelationTableStream {
  RowStream rows;
};

}  // namespace ostrel::relations

namespace ostrel::decode {

template <>
struct Record<relations::SampleRelationTableStream> {
  static constexpr std::string_view name = Record<SampleRelationTable>::name;
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&relations::SampleRelationTableStream::rows>("rows"),
  };
};

// Reads like std::vector<SampleRelation>, one reused row at a time.
template <>
struct Codec<relations::RowStream> {
  static void read(TextReader& r, relations::RowStream& out) {
    using Index = relations::RelationIndex;
    switch (out.plan) {
      case relations::RowStream::Plan::Whole: read_rows(r, out, SkimNone{}); return;
      case relations::RowStream::Plan::Skim: read_rows(r, out, Index::Unread<Skim>{}); return;
      case relations::RowStream::Plan::Texts: read_rows(r, out, Index::RowTexts{}); return;
    }
  }

 private:
  template <class Plan>
  static void read_rows(TextReader& r, relations::RowStream& out, Plan&& plan) {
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
              if constexpr (std::is_same_v<std::remove_cvref_t<Plan>, relations::RelationIndex::RowTexts>) {
                plan.clear();
                read_record<SampleRelation>(r, row, plan);
                out.visit_texts(out.context, row, r.text().substr(start, r.offset() - start), plan);
              } else {
                read_record<SampleRelation>(r, row, plan);
                out.visit(out.context, row, r.text().substr(start, r.offset() - start));
              }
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

namespace ostrel::relations {

// Reserves an index's per-row lists once the first rows of a text have
// shown how long its rows are: for as many rows as the whole text holds at
// that length, and a little more. An estimate that falls short leaves the
// lists to grow as they would.
class RowForecast {
 public:
  explicit RowForecast(std::string_view text) : text_(text) {}
  void seen(RelationIndex& index, std::string_view source) {
    if (++rows_ != kFirst) return;
    const std::size_t read = static_cast<std::size_t>(source.data() + source.size() - text_.data());
    if (read == 0 || source.data() < text_.data() || read > text_.size()) return;
    const std::size_t expected = text_.size() / read * kFirst + text_.size() % read * kFirst / read;
    index.reserve_rows(expected + expected / 8 + kFirst);
  }

 private:
  static constexpr std::size_t kFirst = 4096;
  std::string_view text_;
  std::size_t rows_ = 0;
};

// Decodes a table text, handing every row and its source text to `visit`;
// false with `err` set when the text does not decode (whatever the rows
// visited so far). A `visit` that takes a third argument gets the output
// forms of the members in RelationIndex::Unread there instead of in the row;
// otherwise `skim_unread` leaves those members empty (see RowStream).
template <class Visit>
bool stream_rows(std::string_view text, Visit& visit, std::optional<ContractError>& err, bool skim_unread = false) {
  using Texts = RelationIndex::RowTexts;
  SampleRelationTableStream doc;
  doc.rows.context = &visit;
  if constexpr (std::is_invocable_v<Visit&, const SampleRelation&, std::string_view, const Texts&>) {
    doc.rows.plan = RowStream::Plan::Texts;
    doc.rows.visit_texts = [](void* c, const SampleRelation& row, std::string_view source, const Texts& texts) {
      (*static_cast<Visit*>(c))(row, source, texts);
    };
  } else {
    doc.rows.plan = skim_unread ? RowStream::Plan::Skim : RowStream::Plan::Whole;
    doc.rows.visit = [](void* c, const SampleRelation& row, std::string_view source) {
      (*static_cast<Visit*>(c))(row, source);
    };
  }
  return decode::decode_text(text, doc, err);
}

}  // namespace ostrel::relations
