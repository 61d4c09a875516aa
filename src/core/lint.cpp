// Lint: the keys that records (and coordinate values) skip, found by walking
// the text with the same record descriptions the decoder reads. Values that
// cannot hold a record (scalars, free-form JSON, lists of names) are skipped
// whole, so a large table costs little more than one pass of the reader.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "adapter.hpp"
#include "decode.hpp"
#include "diagnostics.hpp"
#include "envelope.hpp"
#include "json_path.hpp"
#include "plan.hpp"
#include "relation.hpp"
#include "schema.hpp"

namespace ostrel::diag {

namespace {

using decode::Record;
using json::DecodeError;
using json::TextReader;

template <class T>
constexpr bool is_record = requires { Record<T>::name; };

// Whether a value of type T can contain a record (and so a skipped key).
template <class T>
struct Shape {
  static constexpr bool deep = is_record<T>;
};
template <class T>
struct Shape<std::vector<T>> {
  static constexpr bool deep = Shape<T>::deep;
};
template <class T>
struct Shape<std::optional<T>> {
  static constexpr bool deep = Shape<T>::deep;
};
template <class K, class V>
struct Shape<decode::SortedMap<K, V>> {
  static constexpr bool deep = Shape<V>::deep;
};
// Keys beside its tag that name no field of the variant are skipped.
template <>
struct Shape<CoordinateValues> {
  static constexpr bool deep = true;
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using element = T;
};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using inner = T;
};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V>
struct IsMap<decode::SortedMap<K, V>> : std::true_type {
  using mapped = V;
};

// One step of the path to the value being read: a field (static name), a
// map key (copied: the reader reuses its buffer) or a list index.
struct Frame {
  std::string_view field;
  std::string key;
  std::size_t index = 0;
  enum class Kind : std::uint8_t { Field, Key, Index } kind = Kind::Field;
};

// Line and column of offsets met in ascending order.
class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : t_(text) {}
  std::pair<std::size_t, std::size_t> at(std::size_t offset) {
    while (pos_ < offset) {
      const void* nl = std::memchr(t_.data() + pos_, '\n', offset - pos_);
      if (!nl) {
        pos_ = offset;
        break;
      }
      pos_ = static_cast<std::size_t>(static_cast<const char*>(nl) - t_.data()) + 1;
      ++line_;
      line_start_ = pos_;
    }
    return {line_, offset - line_start_ + 1};
  }

 private:
  std::string_view t_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

class Linter {
 public:
  explicit Linter(std::string_view text) : r_(text), lines_(text) {}

  template <class Root>
  std::vector<Finding> run() {
    try {
      walk<Root>();
      r_.end();
    } catch (DecodeError&) {
      return {};
    }
    return std::move(found_);
  }

 private:
  template <class T>
  void walk() {
    if constexpr (!Shape<T>::deep) {
      r_.ignore_value();
    } else if constexpr (is_record<T>) {
      walk_record<T>();
    } else if constexpr (std::is_same_v<T, CoordinateValues>) {
      walk_coordinates();
    } else if constexpr (IsOptional<T>::value) {
      if (r_.peek_ws() == 'n') {
        r_.ignore_value();
      } else {
        walk<typename IsOptional<T>::inner>();
      }
    } else if constexpr (IsVector<T>::value) {
      if (r_.peek_ws() != '[') return r_.ignore_value();
      r_.enter();
      bool first = true;
      std::size_t index = 0;
      while (r_.next_element(first)) {
        stack_.push_back(Frame{{}, {}, index++, Frame::Kind::Index});
        walk<typename IsVector<T>::element>();
        stack_.pop_back();
      }
      r_.end_seq();
      r_.leave();
    } else {
      static_assert(IsMap<T>::value, "a value type that can hold records needs a walk");
      if (r_.peek_ws() != '{') return r_.ignore_value();
      r_.enter();
      bool first = true;
      std::string_view key;
      while (r_.next_key(first, key)) {
        stack_.push_back(Frame{{}, std::string(key), 0, Frame::Kind::Key});
        r_.parse_colon();
        walk<typename IsMap<T>::mapped>();
        stack_.pop_back();
      }
      r_.end_map();
      r_.leave();
    }
  }

  template <class R>
  void walk_record() {
    constexpr std::size_t n = decode::field_count<R>();
    const int c = r_.peek_ws();
    if (c == '{') {
      r_.enter();
      bool first = true;
      std::string_view key;
      for (;;) {
        const std::size_t before = r_.offset();
        if (!r_.next_key(first, key)) break;
        const int idx = decode::find_field<R>(key);
        if (idx < 0) {
          // Records that refuse unknown keys fail validation instead. A
          // document names its JSON Schema for editors in a root "$schema".
          if constexpr (!Record<R>::deny_unknown) {
            if (!(stack_.empty() && key == "$schema")) report(key, before, kFieldNames<R>);
          }
          r_.parse_colon();
          r_.ignore_value();
          continue;
        }
        r_.parse_colon();
        walk_field<R>(idx, std::make_index_sequence<n>{});
      }
      r_.end_map();
      r_.leave();
    } else if (c == '[') {
      // Positional form: no keys of its own, but its values may hold records.
      r_.enter();
      bool first = true;
      std::size_t index = 0;
      while (r_.next_element(first)) {
        stack_.push_back(Frame{{}, {}, index, Frame::Kind::Index});
        if (index < n) {
          walk_value_of_field<R>(static_cast<int>(index), std::make_index_sequence<n>{});
        } else {
          r_.ignore_value();
        }
        stack_.pop_back();
        ++index;
      }
      r_.end_seq();
      r_.leave();
    } else {
      r_.ignore_value();
    }
  }

  // Coordinate values in their object form: the variant's fields beside a
  // "kind" tag, as schema.cpp reads them. The tag may come last, so the other keys
  // wait until the object is closed; without a known tag decoding fails and
  // nothing is reported.
  void walk_coordinates() {
    if (r_.peek_ws() != '{') return r_.ignore_value();
    struct Key {
      std::string key;
      std::size_t before;
    };
    std::vector<Key> others;
    std::optional<std::string> tag;
    r_.enter();
    bool first = true;
    std::string_view key;
    for (;;) {
      const std::size_t before = r_.offset();
      if (!r_.next_key(first, key)) break;
      if (key == kCoordinateTag) {
        r_.parse_colon();
        if (r_.peek_ws() == '"') {
          r_.eat();
          tag = std::string(r_.parse_str());
        } else {
          r_.ignore_value();
        }
        continue;
      }
      others.push_back(Key{std::string(key), before});
      r_.parse_colon();
      r_.ignore_value();
    }
    r_.end_map();
    r_.leave();
    const CoordinateVariant* variant = nullptr;
    for (const CoordinateVariant& v : kCoordinateVariants) {
      if (tag == v.name) variant = &v;
    }
    if (!variant) return;
    std::vector<std::string_view> fields{kCoordinateTag};
    for (const CoordinateVariant::Member& m : variant->fields()) fields.push_back(m.name);
    for (const Key& k : others) {
      if (std::find(fields.begin(), fields.end(), k.key) == fields.end()) report(k.key, k.before, fields);
    }
  }

  template <class R, std::size_t I>
  using FieldType = typename decode::MemberOf<std::tuple_element_t<I, std::remove_cvref_t<decltype(Record<R>::fields)>>::member>::type;

  template <class R, std::size_t... I>
  void walk_field(int idx, std::index_sequence<I...>) {
    (void)((idx == static_cast<int>(I) ? (walk_named<R, I>(), true) : false) || ...);
  }
  template <class R, std::size_t I>
  void walk_named() {
    using T = FieldType<R, I>;
    if constexpr (!Shape<T>::deep) {
      r_.ignore_value();
    } else {
      stack_.push_back(Frame{std::get<I>(Record<R>::fields).name, {}, 0, Frame::Kind::Field});
      walk<T>();
      stack_.pop_back();
    }
  }
  template <class R, std::size_t... I>
  void walk_value_of_field(int idx, std::index_sequence<I...>) {
    (void)((idx == static_cast<int>(I) ? (walk<FieldType<R, I>>(), true) : false) || ...);
  }

  template <class R>
  static constexpr auto kFieldNames = decode::field_names<R>();

  // `names`: the fields of the object holding the key, for a suggestion.
  void report(std::string_view key, std::size_t before, std::span<const std::string_view> names) {
    // Between `before` and the key there are only white space and a comma.
    std::string_view text = r_.text();
    std::size_t quote = before;
    while (quote < text.size() && text[quote] != '"') ++quote;
    Finding f;
    f.path = "$";
    for (const Frame& s : stack_) {
      switch (s.kind) {
        case Frame::Kind::Field: append_key(f.path, s.field); break;
        case Frame::Kind::Key: append_key(f.path, s.key); break;
        case Frame::Kind::Index: append_index(f.path, s.index); break;
      }
    }
    append_key(f.path, key);
    std::tie(f.line, f.column) = lines_.at(quote);
    f.message = "unknown key `";
    f.message += key;
    f.message += '`';
    f.suggestion = suggest_field(key, names);
    found_.push_back(std::move(f));
  }

  TextReader r_;
  LineCounter lines_;
  std::vector<Frame> stack_;
  std::vector<Finding> found_;
};

std::string folded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '_' || c == '-') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Edit distance where insertions, deletions, substitutions and swaps of two
// neighbours each count one (optimal string alignment).
std::size_t edit_distance(std::string_view a, std::string_view b) {
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::size_t> prev2(m + 1), prev(m + 1), cur(m + 1);
  for (std::size_t j = 0; j <= m; ++j) prev[j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) cur[j] = std::min(cur[j], prev2[j - 2] + 1);
    }
    std::swap(prev2, prev);
    std::swap(prev, cur);
  }
  return prev[m];
}

template <class R>
std::vector<Finding> lint_as(std::string_view text) {
  return Linter(text).run<R>();
}

}  // namespace

std::optional<std::string> suggest_field(std::string_view key, std::span<const std::string_view> fields) {
  const std::string fkey = folded(key);
  // Variants of spelling first: case, separators, a plural "s", an "_id"
  // or "_ids" left off.
  for (std::string_view f : fields) {
    const std::string ff = folded(f);
    if (ff.empty() || fkey.empty()) continue;
    if (ff == fkey || ff + "s" == fkey || fkey + "s" == ff) return std::string(f);
    if ((f.ends_with("_id") || f.ends_with("_ids")) && ff.starts_with(fkey) && ff.size() - fkey.size() <= 3 &&
        ff.substr(fkey.size()).starts_with("id")) {
      return std::string(f);
    }
  }
  const std::string lkey = lowered(key);
  std::optional<std::string> best;
  std::size_t best_distance = 3;
  for (std::string_view f : fields) {
    const std::size_t d = edit_distance(lkey, lowered(f));
    const std::size_t longer = std::max(key.size(), f.size());
    if (d < best_distance && 3 * d <= longer) {
      best_distance = d;
      best = std::string(f);
    }
  }
  return best;
}

std::optional<DocKind> doc_kind(std::string_view name) {
  static constexpr std::pair<std::string_view, DocKind> kKinds[] = {
      {"schema", DocKind::Schema},       {"model-input", DocKind::ModelInput}, {"registry", DocKind::Registry},
      {"request", DocKind::Request},     {"plan", DocKind::Plan},              {"relations", DocKind::Relations},
      {"folds", DocKind::Folds},         {"envelope", DocKind::Envelope},
  };
  for (const auto& [n, k] : kKinds) {
    if (n == name) return k;
  }
  return std::nullopt;
}

std::vector<Finding> lint(DocKind kind, std::string_view text) {
  switch (kind) {
    case DocKind::Schema: return lint_as<DatasetSchema>(text);
    case DocKind::ModelInput: return lint_as<ModelInputSpec>(text);
    case DocKind::Registry: return lint_as<AdapterRegistrySpec>(text);
    case DocKind::Request: return lint_as<DataPlanRequest>(text);
    case DocKind::Plan: return lint_as<DataPlan>(text);
    case DocKind::Relations: return lint_as<SampleRelationTable>(text);
    case DocKind::Folds: return lint_as<FoldSet>(text);
    case DocKind::Envelope: return lint_as<CoordinatorEnvelopeWire>(text);
  }
  return {};
}

}  // namespace ostrel::diag
