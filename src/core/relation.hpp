// Sample relation tables, fold sets and the leakage checks between them.
//
// The records are described once below. The module operations read these
// documents in one pass and keep only what the checks need (a sample
// relation table is never held as records there); `load_*` builds the whole
// record for callers that read the rows themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decode.hpp"
#include "identifier.hpp"
#include "json_text.hpp"
#include "ostrel/error.hpp"

namespace ostrel {

using decode::JsonMap;

// ---------------------------------------------------------------------------
// Sample relation table

struct AugmentationMetadata {
  std::string transform_id;
  std::optional<std::string> params_fingerprint;
  JsonMap metadata;
};

struct SampleRelation {
  Identifier observation_id;
  Identifier sample_id;
  std::optional<Identifier> source_id;
  std::optional<Identifier> target_id;
  std::optional<Identifier> group_id;
  std::optional<Identifier> origin_id;
  std::optional<Identifier> repetition_id;
  bool augmented = false;
  bool excluded = false;
  JsonMap metadata;
  std::vector<std::string> tags;
  std::optional<AugmentationMetadata> augmentation;
};

struct SampleRelationTable {
  std::vector<SampleRelation> rows;
};

std::optional<ContractError> validate_augmentation_metadata(const AugmentationMetadata& a);
std::optional<ContractError> validate_sample_relation_table(const SampleRelationTable& t);
// Decodes and validates; nullopt on failure with `err` set.
std::optional<SampleRelationTable> load_sample_relation_table(std::string_view text,
                                                              std::optional<ContractError>& err);
// The fingerprint, or the validation error in `err`.
std::optional<std::string> sample_relation_table_fingerprint(const SampleRelationTable& t,
                                                             std::optional<ContractError>& err);

// ---------------------------------------------------------------------------
// Fold sets

// A list of identifiers held as one byte buffer, each entry preceded by its
// length (identifiers are at most 128 bytes). Fold lists run to hundreds of
// thousands of entries, where a string object per entry would outweigh the
// text itself.
class IdentifierList {
 public:
  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(const char* p) : p_(p) {}
    std::string_view operator*() const {
      return {p_ + 1, static_cast<unsigned char>(*p_)};
    }
    iterator& operator++() {
      p_ += 1 + static_cast<unsigned char>(*p_);
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& o) const { return p_ == o.p_; }

   private:
    const char* p_ = nullptr;
  };

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  iterator begin() const { return iterator(bytes_.data()); }
  iterator end() const { return iterator(bytes_.data() + bytes_.size()); }
  // `id` must have passed the identifier check (so it fits a length byte).
  void push_back(std::string_view id) {
    bytes_ += static_cast<char>(static_cast<unsigned char>(id.size()));
    bytes_.append(id);
    ++count_;
  }
  bool operator==(const IdentifierList&) const = default;

 private:
  std::string bytes_;
  std::size_t count_ = 0;
};

// An ordered map from identifiers to identifiers, held like IdentifierList
// (key and value, each after its length byte): sorted by key, each key once.
class IdentifierMap {
 public:
  struct Entry {
    std::string_view key;
    std::string_view value;
  };
  class iterator {
   public:
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(const char* p) : p_(p) {}
    Entry operator*() const {
      std::size_t k = static_cast<unsigned char>(p_[0]);
      return {{p_ + 1, k}, {p_ + 2 + k, static_cast<unsigned char>(p_[1 + k])}};
    }
    iterator& operator++() {
      std::size_t k = static_cast<unsigned char>(p_[0]);
      p_ += 2 + k + static_cast<unsigned char>(p_[1 + k]);
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& o) const { return p_ == o.p_; }

   private:
    const char* p_ = nullptr;
  };

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  iterator begin() const { return iterator(bytes_.data()); }
  iterator end() const { return iterator(bytes_.data() + bytes_.size()); }
  // While decoding: entries in document order, then `normalize`. Both texts
  // must have passed the identifier check.
  void push_back(std::string_view key, std::string_view value) {
    append(key);
    append(value);
    ++count_;
  }
  // Sorts by key, the last of repeated keys winning.
  void normalize();
  bool operator==(const IdentifierMap&) const = default;

 private:
  void append(std::string_view id) {
    bytes_ += static_cast<char>(static_cast<unsigned char>(id.size()));
    bytes_.append(id);
  }
  std::string bytes_;
  std::size_t count_ = 0;
};

struct FoldAssignment {
  std::string fold_id;
  IdentifierList train_sample_ids;
  IdentifierList validation_sample_ids;
  JsonMap metadata;
};

struct FoldSet {
  std::string id;
  IdentifierList sample_ids;
  std::vector<FoldAssignment> folds;
  IdentifierMap sample_groups;  // sample id to group id
};

// Groups of the samples of a universe, samples and groups both by number:
// `group_of[sample]` is a group number or kNone.
struct SampleGroups {
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  std::vector<std::uint32_t> group_of;
  std::vector<std::string_view> names;  // by group number
  bool empty() const { return names.empty(); }
};

// Group leakage of one fold: the group that a training and a validation
// sample share, if any. Samples are numbered in byte order of their ids and
// `validation` ascends, so the first leaking validation sample met is the
// smallest, the one whose group is reported. `marks` is working space that
// may be kept across the folds of one universe (it is sized here).
std::optional<std::string_view> fold_group_leak(const std::vector<std::uint32_t>& train,
                                                const std::vector<std::uint32_t>& validation,
                                                const SampleGroups& groups, std::vector<std::uint32_t>& marks);

std::optional<ContractError> validate_fold_set(const FoldSet& f);
std::optional<FoldSet> load_fold_set(std::string_view text, std::optional<ContractError>& err);
std::optional<std::string> fold_set_fingerprint(const FoldSet& f, std::optional<ContractError>& err);

// Validates both (the table first), then checks that they describe the same
// samples and groups and that no fold leaks a group or an augmentation origin.
std::optional<ContractError> validate_fold_set_against_sample_relations(const SampleRelationTable& t,
                                                                        const FoldSet& f);

}  // namespace ostrel

namespace ostrel::decode {

template <>
struct Record<AugmentationMetadata> {
  static constexpr std::string_view name = "AugmentationMetadata";
  static constexpr std::string_view doc = "How an augmented observation was made.";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&AugmentationMetadata::transform_id>("transform_id")
          .doc("The augmentation transform that made the observation; must not be blank."),
      field<&AugmentationMetadata::params_fingerprint>("params_fingerprint", Sort::Defaulted, Emit::OmitAbsent)
          .doc("Fingerprint of the transform's parameters: 64 hexadecimal characters."),
      field<&AugmentationMetadata::metadata>("metadata", Sort::Defaulted, Emit::OmitEmpty)
          .doc("Free-form annotations."),
  };
};

template <>
struct Record<SampleRelation> {
  static constexpr std::string_view name = "SampleRelation";
  static constexpr std::string_view doc = "One observation and the sample, source, target and group it belongs to.";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&SampleRelation::observation_id>("observation_id").doc("The observation's own id, unique in the table."),
      field<&SampleRelation::sample_id>("sample_id").doc("The physical sample that the observation measures."),
      field<&SampleRelation::source_id>("source_id", Sort::Optional)
          .doc("The dataset source that produced the observation."),
      field<&SampleRelation::target_id>("target_id", Sort::Optional).doc("The target the observation is labelled for."),
      field<&SampleRelation::group_id>("group_id", Sort::Optional)
          .doc("The group (subject, batch, ...) of the sample."),
      field<&SampleRelation::origin_id>("origin_id", Sort::Optional)
          .doc("For an augmented observation, the observation it was derived from."),
      field<&SampleRelation::repetition_id>("repetition_id", Sort::Optional)
          .doc("Which repeated measurement of the sample this is."),
      field<&SampleRelation::augmented>("augmented", Sort::Defaulted)
          .doc("Whether the observation was made by augmentation; exactly then it has an origin_id."),
      field<&SampleRelation::excluded>("excluded", Sort::Defaulted)
          .doc("Whether the observation is to be left out of use."),
      field<&SampleRelation::metadata>("metadata", Sort::Defaulted).doc("Free-form annotations."),
      field<&SampleRelation::tags>("tags", Sort::Defaulted, Emit::OmitEmpty).doc("Free-form labels, in order."),
      field<&SampleRelation::augmentation>("augmentation", Sort::Defaulted, Emit::OmitAbsent)
          .doc("How an augmented observation was made."),
  };
};

template <>
struct Record<SampleRelationTable> {
  static constexpr std::string_view name = "SampleRelationTable";
  static constexpr std::string_view doc = "The observations of a dataset and what each one belongs to.";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&SampleRelationTable::rows>("rows").doc("The observations, one row each, in order."),
  };
};

// Reads exactly as std::vector<Identifier> does.
template <>
struct Codec<IdentifierList> {
  static void read(TextReader& r, IdentifierList& out) {
    r.read_seq("a sequence", [&] { out.push_back(Codec<Identifier>::read_view(r)); });
  }
  static void read(const Value& v, IdentifierList& out) {
    if (v.kind() != Value::Kind::Array) fail_type_value(v, "a sequence");
    for (const Value& e : v.as_array()) {
      if (e.kind() != Value::Kind::String) fail_type_value(e, "a string");
      out.push_back(Codec<Identifier>::check(e.as_string()).str());
    }
  }
  static void write(std::string& out, const IdentifierList& v) {
    out += '[';
    bool first = true;
    for (std::string_view id : v) {
      if (!first) out += ',';
      first = false;
      json::write_string(out, id);
    }
    out += ']';
  }
};

// Reads exactly as SortedMap<Identifier, Identifier> does.
template <>
struct Codec<IdentifierMap> {
  static void read(TextReader& r, IdentifierMap& out) {
    r.read_map("a map", [&](std::string_view key) {
      // The key is checked before the colon, and kept before the value is
      // read (the reader may reuse the key's buffer).
      Identifier k = Codec<Identifier>::check(key);
      r.parse_colon();
      out.push_back(k.str(), Codec<Identifier>::read_view(r));
    });
    out.normalize();
  }
  static void read(const Value& v, IdentifierMap& out) {
    if (v.kind() != Value::Kind::Object) fail_type_value(v, "a map");
    for (const json::Member& m : v.as_object()) {
      Identifier k = Codec<Identifier>::check(m.key);
      if (m.value.kind() != Value::Kind::String) fail_type_value(m.value, "a string");
      out.push_back(k.str(), Codec<Identifier>::check(m.value.as_string()).str());
    }
  }
  static void write(std::string& out, const IdentifierMap& v) {
    out += '{';
    bool first = true;
    for (auto [key, value] : v) {
      if (!first) out += ',';
      first = false;
      json::write_string(out, key);
      out += ':';
      json::write_string(out, value);
    }
    out += '}';
  }
};

template <>
struct Record<FoldAssignment> {
  static constexpr std::string_view name = "FoldAssignment";
  static constexpr std::string_view doc = "One fold: the samples it trains on and the samples it validates on.";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&FoldAssignment::fold_id>("fold_id").doc("Name of the fold (any non-blank text), unique in the fold set."),
      field<&FoldAssignment::train_sample_ids>("train_sample_ids")
          .doc("The samples trained on in this fold; may be empty."),
      field<&FoldAssignment::validation_sample_ids>("validation_sample_ids")
          .doc("The samples validated on in this fold."),
      field<&FoldAssignment::metadata>("metadata", Sort::Defaulted, Emit::OmitEmpty).doc("Free-form annotations."),
  };
};

template <>
struct Record<FoldSet> {
  static constexpr std::string_view name = "FoldSet";
  static constexpr std::string_view doc = "A cross-validation split of a sample universe into folds.";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      field<&FoldSet::id>("id").doc("Name of the fold set (any non-blank text)."),
      field<&FoldSet::sample_ids>("sample_ids")
          .doc("The sample universe, in order; every sample is validated in exactly one fold."),
      field<&FoldSet::folds>("folds").doc("The folds, in order."),
      field<&FoldSet::sample_groups>("sample_groups", Sort::Defaulted, Emit::OmitEmpty)
          .doc("Group of each sample (sample id to group id); no fold may split a group between training and "
               "validation."),
  };
};

}  // namespace ostrel::decode
