// One description per record, and the generic decoder and writer built from
// it. A record lists its fields once (JSON name, sort, how it is written,
// the member it fills); from that come decoding from text (object and
// positional forms, with positions) and from a parsed value (no positions),
// the output form, and the texts of "struct X with N elements" and
// "expected one of ...".
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "identifier.hpp"
#include "json_text.hpp"
#include "portable.hpp"
#include "ostrel/error.hpp"

namespace ostrel::decode {

using json::DecodeError;
using json::TextReader;
using json::Value;

// ---------------------------------------------------------------------------
// Descriptions

enum class Sort : std::uint8_t {
  Required,   // absent: "missing field"
  Optional,   // absent or null: no value (must still be given positionally)
  Defaulted,  // absent: the member's default (may be left off positionally)
};

enum class Emit : std::uint8_t {
  Always,       // written; an absent optional value as null
  OmitAbsent,   // left out when the optional value is absent
  OmitEmpty,    // left out when the list or map is empty
  OmitFalse,    // a flag left out unless set
};

template <std::size_t N>
struct Lit {
  char s[N];
  constexpr Lit(const char (&v)[N]) { std::copy_n(v, N, s); }
  constexpr std::string_view view() const { return {s, N - 1}; }
};

template <class T>
struct Codec;  // per type: read(TextReader&, T&), read(const Value&, T&), write(std::string&, const T&);
               // and, where it saves work, skim(TextReader&): read and checked, nothing kept;
               // transcode(TextReader&, std::string&): read, checked and written, nothing kept

template <auto M>
struct MemberOf;
template <class R, class T, T R::*M>
struct MemberOf<M> {
  using record = R;
  using type = T;
};

template <auto M, class C>
struct Field {
  std::string_view name;
  Sort sort;
  Emit emit;
  std::string_view description;  // for people (the JSON schemas); never read by decoding
  static constexpr auto member = M;
  using codec = C;

  // The same field described: field<&R::m>("m").doc("What m holds.").
  constexpr Field doc(std::string_view text) const {
    Field f = *this;
    f.description = text;
    return f;
  }
};

// field<&R::m>("name", sort, emit); the codec follows the member's type
// unless given.
template <auto M, class C = Codec<typename MemberOf<M>::type>>
constexpr Field<M, C> field(std::string_view name, Sort sort = Sort::Required, Emit emit = Emit::Always) {
  return Field<M, C>{name, sort, emit, {}};
}

// Specialised per record:
//   static constexpr std::string_view name = "X";
//   static constexpr std::string_view doc = "What an X is.";
//   static constexpr bool deny_unknown = false;
//   static constexpr auto fields = std::tuple{field<...>(...).doc("..."), ...};
template <class R>
struct Record;

// Specialised per enumeration: static constexpr std::array<std::string_view, N> names;
// the enumerators are 0..N-1 in declaration order.
template <class E>
struct Enum;

// Ordered map keyed by text: sorted by key bytes, each key once.
template <class K, class V>
struct SortedMap {
  std::vector<std::pair<K, V>> items;

  bool empty() const { return items.empty(); }
  std::size_t size() const { return items.size(); }
  auto begin() const { return items.begin(); }
  auto end() const { return items.end(); }
  auto begin() { return items.begin(); }
  auto end() { return items.end(); }
  const V* find(std::string_view key) const {
    auto it = std::lower_bound(items.begin(), items.end(), key,
                               [](const auto& e, std::string_view k) { return std::string_view(e.first) < k; });
    if (it != items.end() && std::string_view(it->first) == key) return &it->second;
    return nullptr;
  }
  // Sorts by key, the later of repeated keys winning.
  void normalize() {
    auto less = [](const auto& a, const auto& b) {
      return json::key_less(std::string_view(a.first), std::string_view(b.first));
    };
    bool sorted = true;
    for (std::size_t k = 1; k < items.size(); ++k) {
      if (!less(items[k - 1], items[k])) {
        sorted = false;
        break;
      }
    }
    if (sorted) return;
    if (items.size() <= 16) {
      json::small_stable_sort(items, less);
    } else {
      std::stable_sort(items.begin(), items.end(), less);
    }
    auto key = [](const auto& e) { return std::string_view(e.first); };
    std::size_t w = 0;
    for (std::size_t r = 0; r < items.size(); ++r) {
      if (r + 1 < items.size() && key(items[r + 1]) == key(items[r])) continue;
      if (w != r) items[w] = std::move(items[r]);
      ++w;
    }
    items.resize(w);
  }
  bool operator==(const SortedMap&) const = default;
};

using JsonMap = SortedMap<std::string, Value>;

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
template <std::size_t N>
std::string expected_list(const std::array<std::string_view, N>& names) {
  std::string out;
  if constexpr (N == 1) {
    out += '`';
    out += names[0];
    out += '`';
  } else if constexpr (N == 2) {
    out += '`';
    out += names[0];
    out += "` or `";
    out += names[1];
    out += '`';
  } else {
    out += "one of ";
    for (std::size_t k = 0; k < N; ++k) {
      if (k) out += ", ";
      out += '`';
      out += names[k];
      out += '`';
    }
  }
  return out;
}

[[noreturn]] inline void fail_type_value(const Value& v, std::string_view expected) {
  std::string m = "invalid type: ";
  m += json::describe_value(v);
  m += ", expected ";
  m += expected;
  json::throw_unpositioned(std::move(m));
}

// ---------------------------------------------------------------------------
// Scalars

template <>
struct Codec<std::string> {
  static void read(TextReader& r, std::string& out) { out.assign(read_view(r)); }
  static void skim(TextReader& r) { (void)read_view(r); }
  static void transcode(TextReader& r, std::string& out) { json::write_string(out, read_view(r)); }
  // A string; the view lasts until the next string is read.
  static std::string_view read_view(TextReader& r) {
    int c = r.peek_ws();
    if (c == '"') {
      r.eat();
      return r.parse_str();
    }
    if (c < 0) r.peek_error("EOF while parsing a value");
    r.invalid_type("a string");
  }
  static void read(const Value& v, std::string& out) {
    if (v.kind() != Value::Kind::String) fail_type_value(v, "a string");
    out = v.as_string();
  }
  static void write(std::string& out, const std::string& v) { json::write_string(out, v); }
};

template <>
struct Codec<Identifier> {
  static Identifier check(std::string_view s) {
    auto id = Identifier::make(s);
    if (!id) json::throw_unpositioned(Identifier::error_for(s).message());
    return std::move(*id);
  }
  static void read(TextReader& r, Identifier& out) { out.assign_checked(read_view(r)); }
  static void skim(TextReader& r) { (void)read_view(r); }
  static void transcode(TextReader& r, std::string& out) { write_text(out, read_view(r)); }
  static void read(const Value& v, Identifier& out) {
    if (v.kind() != Value::Kind::String) fail_type_value(v, "a string");
    assign(out, v.as_string());
  }
  // The grammar leaves nothing to escape.
  static void write(std::string& out, const Identifier& v) { write_text(out, v.str()); }

  // A checked identifier; the view lasts until the next string is read.
  // Short ones are found and checked in one step (Identifier::quoted_within16),
  // inline where the reading is; the rest out of line.
  OSTREL_FORCE_INLINE static std::string_view read_view(TextReader& r) {
    if (r.peek_ws() == '"') {
      r.eat();
      const std::string_view s = r.take_str_within16(Identifier::quoted_within16);
      return s.empty() ? read_body(r) : s;
    }
    return checked(Codec<std::string>::read_view(r));
  }
  // The body of a string (opening quote eaten), checked.
  OSTREL_NOINLINE static std::string_view read_body(TextReader& r) { return checked(r.parse_str()); }
  // `s`, failing as a read of it does when it is no identifier.
  static std::string_view checked(std::string_view s) {
    if (Identifier::problem(s)) json::throw_unpositioned(Identifier::error_for(s).message());
    return s;
  }
 private:
  static void assign(Identifier& out, std::string_view s) {
    if (out.assign(s)) json::throw_unpositioned(Identifier::error_for(s).message());
  }
  static void write_text(std::string& out, std::string_view s) {
    const std::size_t at = out.size();
    out.resize(at + s.size() + 2);
    char* p = out.data() + at;
    p[0] = '"';
    std::memcpy(p + 1, s.data(), s.size());
    p[s.size() + 1] = '"';
  }
};

template <>
struct Codec<bool> {
  static void read(TextReader& r, bool& out) {
    int c = r.peek_ws();
    if (c == 't') {
      r.eat();
      r.parse_ident("rue");
      out = true;
      return;
    }
    if (c == 'f') {
      r.eat();
      r.parse_ident("alse");
      out = false;
      return;
    }
    if (c < 0) r.peek_error("EOF while parsing a value");
    r.invalid_type("a boolean");
  }
  static void read(const Value& v, bool& out) {
    if (v.kind() != Value::Kind::Bool) fail_type_value(v, "a boolean");
    out = v.as_bool();
  }
  // Lengths known here, not counted at run time.
  static void write(std::string& out, bool v) { out += v ? std::string_view("true") : std::string_view("false"); }
};

// Unsigned integers, named in messages as the field's integer type.
template <class T, Lit Name>
struct UIntCodec {
  static constexpr std::uint64_t kMax = std::numeric_limits<T>::max();
  static void accept(const json::Number& n, T& out, bool positioned, TextReader* r) {
    std::string m;
    if (n.kind == json::Number::Kind::U64 && n.u <= kMax) {
      out = static_cast<T>(n.u);
      return;
    }
    m = n.kind == json::Number::Kind::F64 ? "invalid type: " : "invalid value: ";
    m += TextReader::describe_number(n);
    m += ", expected ";
    m += Name.view();
    if (positioned) r->error_here(std::move(m));
    json::throw_unpositioned(std::move(m));
  }
  static void read(TextReader& r, T& out) {
    int c = r.peek_ws();
    if (c == '-') {
      r.eat();
      accept(r.parse_integer(false), out, true, &r);
      return;
    }
    if (c >= '0' && c <= '9') {
      accept(r.parse_integer(true), out, true, &r);
      return;
    }
    if (c < 0) r.peek_error("EOF while parsing a value");
    r.invalid_type(Name.view());
  }
  static void read(const Value& v, T& out) {
    json::Number n;
    switch (v.kind()) {
      case Value::Kind::U64: n.kind = json::Number::Kind::U64; n.u = v.as_u64(); break;
      case Value::Kind::I64: n.kind = json::Number::Kind::I64; n.i = v.as_i64(); break;
      case Value::Kind::F64: n.kind = json::Number::Kind::F64; n.f = v.as_f64(); break;
      default: fail_type_value(v, Name.view());
    }
    accept(n, out, false, nullptr);
  }
  static void write(std::string& out, T v) { json::write_u64(out, v); }
};

using Usize = UIntCodec<std::uint64_t, "usize">;
using U64 = UIntCodec<std::uint64_t, "u64">;
using U32 = UIntCodec<std::uint32_t, "u32">;

template <>
struct Codec<std::uint64_t> : Usize {};
template <>
struct Codec<std::uint32_t> : U32 {};

template <>
struct Codec<double> {
  static double of(const json::Number& n) {
    switch (n.kind) {
      case json::Number::Kind::U64: return static_cast<double>(n.u);
      case json::Number::Kind::I64: return static_cast<double>(n.i);
      case json::Number::Kind::F64: return n.f;
    }
    return 0;
  }
  static void read(TextReader& r, double& out) {
    int c = r.peek_ws();
    if (c == '-') {
      r.eat();
      out = of(r.parse_integer(false));
      return;
    }
    if (c >= '0' && c <= '9') {
      out = of(r.parse_integer(true));
      return;
    }
    if (c < 0) r.peek_error("EOF while parsing a value");
    r.invalid_type("f64");
  }
  static void read(const Value& v, double& out) {
    if (!v.is_number()) fail_type_value(v, "f64");
    out = v.to_f64();
  }
  static void write(std::string& out, double v) { json::write_f64(out, v); }
};

template <>
struct Codec<Value> {
  static void read(TextReader& r, Value& out) { out = r.parse_value(); }
  static void skim(TextReader& r) { r.skim_value(); }
  static void transcode(TextReader& r, std::string& out) { r.transcode_value(out); }
  static void read(const Value& v, Value& out) { out = v; }
  static void write(std::string& out, const Value& v) { json::write_value(out, v); }
};

// ---------------------------------------------------------------------------
// Containers

// Reads a value of type T with codec C only to check it: with the codec's
// skim where it has one, otherwise into a value that is dropped.
template <class C, class T>
void skim_as(TextReader& r) {
  if constexpr (requires { C::skim(r); }) {
    C::skim(r);
  } else {
    T dropped{};
    C::read(r, dropped);
  }
}

// Reads a value of type T with codec C and appends its output form: with
// the codec's transcode where it has one, otherwise through a value.
template <class C, class T>
void transcode_as(TextReader& r, std::string& out) {
  if constexpr (requires { C::transcode(r, out); }) {
    C::transcode(r, out);
  } else {
    T value{};
    C::read(r, value);
    C::write(out, value);
  }
}

// The codec of an optional value with a given inner codec.
template <class T, class Inner>
struct OptionalOf {
  static void read(TextReader& r, std::optional<T>& out) {
    if (read_null(r)) {
      out.reset();
    } else {
      Inner::read(r, out.emplace());
    }
  }
  static void skim(TextReader& r) {
    if (!read_null(r)) skim_as<Inner, T>(r);
  }
  static void transcode(TextReader& r, std::string& out) {
    if (read_null(r)) {
      out += "null";
    } else {
      transcode_as<Inner, T>(r, out);
    }
  }
  static void read(const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    Inner::read(v, out.emplace());
  }
  static void write(std::string& out, const std::optional<T>& v) {
    if (v) {
      Inner::write(out, *v);
    } else {
      out += "null";
    }
  }
 private:
  // Reads a null where one is next; false, with nothing read, otherwise.
  static bool read_null(TextReader& r) {
    if (r.peek_ws() != 'n') return false;
    r.eat();
    r.parse_ident("ull");
    return true;
  }
};

template <class T>
struct Codec<std::optional<T>> : OptionalOf<T, Codec<T>> {};

template <class T>
struct Codec<std::vector<T>> {
  static void read(TextReader& r, std::vector<T>& out) {
    r.read_seq("a sequence", [&] {
      // A list of texts that has shown itself long is sized for the rest
      // once, rather than grown (and moved) a dozen times; short lists,
      // the most, never pay for the look ahead.
      if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Identifier>) {
        if (out.size() == kLong) reserve_rest(r, out);
      }
      Codec<T>::read(r, out.emplace_back());
    });
  }
  static constexpr std::size_t kLong = 64;
  OSTREL_NOINLINE static void reserve_rest(TextReader& r, std::vector<T>& out) {
    out.reserve(out.size() + r.strings_ahead());
  }
  static void skim(TextReader& r) {
    r.read_seq("a sequence", [&] { skim_as<Codec<T>, T>(r); });
  }
  static void transcode(TextReader& r, std::string& out) {
    bool any = false;
    out += '[';
    r.read_seq("a sequence", [&] {
      if (any) out += ',';
      any = true;
      transcode_as<Codec<T>, T>(r, out);
    });
    out += ']';
  }
  static void read(const Value& v, std::vector<T>& out) {
    if (v.kind() != Value::Kind::Array) fail_type_value(v, "a sequence");
    out.reserve(v.as_array().size());
    for (const Value& e : v.as_array()) Codec<T>::read(e, out.emplace_back());
  }
  static void write(std::string& out, const std::vector<T>& v) {
    write(out, v, [](std::string&) {});
  }
  // The same, with `drain(out)` after each element: a long list written
  // into a digest's buffer is hashed as it goes instead of held whole.
  template <class Drain>
  static void write(std::string& out, const std::vector<T>& v, Drain&& drain) {
    out += '[';
    bool first = true;
    for (const T& e : v) {
      if (!first) out += ',';
      first = false;
      Codec<T>::write(out, e);
      drain(out);
    }
    out += ']';
  }
};

template <class K>
struct KeyCodec;
template <>
struct KeyCodec<std::string> {
  static std::string from(std::string_view s) { return std::string(s); }
  static void skim(std::string_view) {}
};
template <>
struct KeyCodec<Identifier> {
  static Identifier from(std::string_view s) { return Codec<Identifier>::check(s); }
  static void skim(std::string_view s) { (void)Codec<Identifier>::checked(s); }
};

template <class K, class V>
struct Codec<SortedMap<K, V>> {
  static void read(TextReader& r, SortedMap<K, V>& out) {
    r.read_map("a map", [&](std::string_view key) {
      K k = KeyCodec<K>::from(key);
      r.parse_colon();
      auto& e = out.items.emplace_back(std::move(k), V{});
      Codec<V>::read(r, e.second);
    });
    out.normalize();
  }
  static void skim(TextReader& r) {
    r.read_map("a map", [&](std::string_view key) {
      KeyCodec<K>::skim(key);
      r.parse_colon();
      skim_as<Codec<V>, V>(r);
    });
  }
  static void transcode(TextReader& r, std::string& out) {
    out += '{';
    const std::size_t mark = r.open_members();
    r.read_map("a map", [&](std::string_view key) {
      KeyCodec<K>::skim(key);
      r.member(out, mark, key);
      r.parse_colon();
      transcode_as<Codec<V>, V>(r, out);
    });
    r.close_members(out, mark);
    out += '}';
  }
  static void read(const Value& v, SortedMap<K, V>& out) {
    if (v.kind() != Value::Kind::Object) fail_type_value(v, "a map");
    out.items.reserve(v.as_object().size());
    for (const json::Member& m : v.as_object()) {
      auto& e = out.items.emplace_back(KeyCodec<K>::from(m.key), V{});
      Codec<V>::read(m.value, e.second);
    }
  }
  static void write(std::string& out, const SortedMap<K, V>& v) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v.items) {
      if (!first) out += ',';
      first = false;
      json::write_string(out, std::string_view(k));
      out += ':';
      Codec<V>::write(out, e);
    }
    out += '}';
  }
};

// ---------------------------------------------------------------------------
// Enumerations: a string naming the value, or {"name": null}.

template <class E>
std::string unknown_variant(std::string_view s) {
  constexpr auto& names = Enum<E>::names;
  std::string m = "unknown variant `";
  m += s;
  if constexpr (names.size() == 0) {
    m += "`, there are no variants";
  } else {
    m += "`, expected ";
    m += expected_list(names);
  }
  return m;
}

template <class E>
bool lookup_variant(std::string_view s, E& out) {
  constexpr auto& names = Enum<E>::names;
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (names[k] == s) {
      out = static_cast<E>(k);
      return true;
    }
  }
  return false;
}

template <class E>
  requires std::is_enum_v<E>
struct Codec<E> {
  static void read_name(TextReader& r, E& out) {
    // The quote is under the cursor.
    r.eat();
    std::string_view s = r.parse_str();
    if (!lookup_variant(s, out)) r.error_here(unknown_variant<E>(s));
  }
  static void read(TextReader& r, E& out) {
    int c = r.peek_ws();
    if (c == '"') {
      read_name(r, out);
      return;
    }
    if (c == '{') {
      r.enter();
      int k = r.peek_ws();
      if (k == '"') {
        read_name(r, out);
      } else if (k < 0) {
        r.peek_error("EOF while parsing an object");
      } else if (k == '}') {
        r.peek_error("expected value");
      } else {
        // Where a key belongs, anything but a string is what it is in any
        // other object.
        r.peek_error("key must be a string");
      }
      r.parse_colon();
      int u = r.peek_ws();
      if (u == 'n') {
        r.eat();
        r.parse_ident("ull");
      } else if (u < 0) {
        r.peek_error("EOF while parsing a value");
      } else {
        r.invalid_type("unit");
      }
      r.leave();
      int e = r.peek_ws();
      if (e == '}') {
        r.eat();
        return;
      }
      if (e >= 0) r.error("expected value");
      r.error("EOF while parsing an object");
    }
    if (c < 0) r.peek_error("EOF while parsing a value");
    r.peek_error("expected value");
  }
  static void read(const Value& v, E& out) {
    std::string_view name;
    const Value* unit = nullptr;
    if (v.kind() == Value::Kind::String) {
      name = v.as_string();
    } else if (v.kind() == Value::Kind::Object) {
      if (v.as_object().size() != 1) json::throw_unpositioned("invalid value: map, expected map with a single key");
      name = v.as_object()[0].key;
      unit = &v.as_object()[0].value;
    } else {
      fail_type_value(v, "string or map");
    }
    if (!lookup_variant(name, out)) json::throw_unpositioned(unknown_variant<E>(name));
    if (unit && !unit->is_null()) fail_type_value(*unit, "unit");
  }
  static void write(std::string& out, E v) { json::write_string(out, Enum<E>::names[static_cast<std::size_t>(v)]); }
};

template <class E>
std::string_view enum_name(E v) {
  return Enum<E>::names[static_cast<std::size_t>(v)];
}

// ---------------------------------------------------------------------------
// Records

template <class R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<R>::fields)>>;
}

template <class R>
std::string struct_expected() {
  return "struct " + std::string(Record<R>::name);
}

template <class R>
std::string struct_with_elements() {
  constexpr std::size_t n = field_count<R>();
  std::string m = "struct ";
  m += Record<R>::name;
  m += " with ";
  json::write_u64(m, n);
  m += n == 1 ? " element" : " elements";
  return m;
}

template <class R>
constexpr auto field_names() {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
                    Record<R>::fields);
}

// A key as two words: its first and its last eight bytes (four for keys of 4
// to 7 bytes, which then overlap; the bytes themselves below that). With the
// length they are the whole key up to 16 bytes, so matching a key against
// the names of a record takes a few word comparisons and no call.
struct KeyWords {
  std::uint64_t head = 0, tail = 0;

  static constexpr std::uint64_t word(const char* p, std::size_t n) {
    std::uint64_t w = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const auto b = static_cast<std::uint64_t>(static_cast<unsigned char>(p[k]));
      w |= b << (8 * (std::endian::native == std::endian::little ? k : n - 1 - k));
    }
    return w;
  }
  // At compile time, from a name.
  static constexpr KeyWords of_name(std::string_view s) {
    const std::size_t n = s.size();
    if (n >= 8) return {word(s.data(), 8), word(s.data() + n - 8, 8)};
    if (n >= 4) return {word(s.data(), 4), word(s.data() + n - 4, 4)};
    if (n == 0) return {};
    const char b[3] = {s[0], s[n / 2], s[n - 1]};
    return {word(b, 3), 0};
  }
  // At run time, reading only the key's own bytes.
  static KeyWords of(std::string_view s) {
    const std::size_t n = s.size();
    const char* p = s.data();
    KeyWords w;
    if (n >= 8) {
      std::memcpy(&w.head, p, 8);
      std::memcpy(&w.tail, p + n - 8, 8);
    } else if (n >= 4) {
      std::uint32_t h, t;
      std::memcpy(&h, p, 4);
      std::memcpy(&t, p + n - 4, 4);
      w.head = h;
      w.tail = t;
    } else if (n != 0) {
      const char b[3] = {p[0], p[n / 2], p[n - 1]};
      w.head = word(b, 3);
    }
    return w;
  }
};

template <class R>
struct FieldKeys {
  static constexpr auto names = field_names<R>();
  static constexpr auto words = [] {
    std::array<KeyWords, names.size()> out{};
    for (std::size_t k = 0; k < names.size(); ++k) out[k] = KeyWords::of_name(names[k]);
    return out;
  }();
};

// Each field's key as it opens a member of compact text: `"name":`.
template <class R>
const std::array<std::string, field_count<R>()>& quoted_keys() {
  static const auto keys = [] {
    std::array<std::string, field_count<R>()> out;
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = "\"" + std::string(FieldKeys<R>::names[k]) + "\":";
    return out;
  }();
  return keys;
}

// The order of the members in the record of type R read last: rows of a
// table list theirs alike, so the key that followed a field there is the
// one tried first after it. Only a guess, shared by every thread (relaxed
// atomics: a guess spoiled by another thread costs a comparison, nothing
// more). Slot k holds how far past field k + 1 (counting round the fields
// and one slot for "none") the following key was; slot n stands for the
// record's start. Zero everywhere, the start, is field order.
template <class R>
struct MemberOrder {
  static constexpr std::size_t kSlots = field_count<R>() + 1;
  static inline std::atomic<std::uint8_t> after[kSlots];
  // The field guessed to follow `prev` (field_count<R>(): none).
  static std::size_t guess(std::size_t prev) {
    return (prev + 1 + after[prev].load(std::memory_order_relaxed)) % kSlots;
  }
  static void note(std::size_t prev, std::size_t next) {
    after[prev].store(static_cast<std::uint8_t>((next + kSlots - prev - 1) % kSlots), std::memory_order_relaxed);
  }
};

// The field named `key`, or -1. The names are tried from field `from` on
// (and then from the first): documents mostly list fields in their order,
// so the field after the last one found is the likely next.
template <class R>
int find_field(std::string_view key, std::size_t from = 0) {
  using Keys = FieldKeys<R>;
  constexpr std::size_t n = Keys::names.size();
  const KeyWords w = KeyWords::of(key);
  if (from >= n) from = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t k = from + j < n ? from + j : from + j - n;
    if (Keys::names[k].size() == key.size() && Keys::words[k].head == w.head && Keys::words[k].tail == w.tail &&
        (key.size() <= 16 || Keys::names[k] == key)) {
      return static_cast<int>(k);
    }
  }
  return -1;
}

template <auto A, auto B>
constexpr bool same_member() {
  if constexpr (std::is_same_v<decltype(A), decltype(B)>) {
    return A == B;
  } else {
    return false;
  }
}

// Plans for some members of a record, which a text reading takes instead of
// reading them into the record (the members keep what they held). Their
// values are checked exactly as a read checks them, with the same failures
// at the same positions.
//
// Skim: nothing kept, for callers that never look at those members.
template <auto... M>
struct Skim {
  template <auto F>
  static constexpr bool has() {
    return (same_member<F, M>() || ...);
  }
  template <class F, class T>
  void take(TextReader& r) {
    skim_as<typename F::codec, T>(r);
  }
};
using SkimNone = Skim<>;

// Transcode: their output forms kept, for write_member_values_with.
template <auto... M>
struct Transcode {
  template <auto F>
  static constexpr int slot() {
    int k = 0, found = -1;
    ((same_member<F, M>() ? (found = k, ++k) : ++k), ...);
    return found;
  }
  template <auto F>
  static constexpr bool has() {
    return slot<F>() >= 0;
  }
  template <class F, class T>
  void take(TextReader& r) {
    constexpr int s = slot<F::member>();
    begin[s] = text.size();
    transcode_as<typename F::codec, T>(r, text);
    end[s] = text.size();
    taken |= 1u << s;
  }
  // The output form of member F, when the reading took it.
  template <auto F>
  std::optional<std::string_view> text_of() const {
    constexpr int s = slot<F>();
    if (!(taken & (1u << s))) return std::nullopt;
    return std::string_view(text).substr(begin[s], end[s] - begin[s]);
  }
  void clear() {
    text.clear();
    taken = 0;
  }

  static_assert(sizeof...(M) <= 32);
  std::string text;
  std::array<std::size_t, sizeof...(M)> begin{}, end{};
  std::uint32_t taken = 0;
};

// Reads field F of `out` from `src`, or has `plan` take it.
template <class F, class Plan, class Src, class R>
void read_member(Src& src, R& out, Plan& plan) {
  using Member = std::remove_cvref_t<decltype(out.*(F::member))>;
  if constexpr (std::is_same_v<Src, TextReader> && Plan::template has<F::member>()) {
    plan.template take<F, Member>(src);
  } else {
    F::codec::read(src, out.*(F::member));
  }
}

template <class R, class Plan, class Src, std::size_t... I>
void read_field_at(int idx, Src& src, R& out, Plan& plan, std::index_sequence<I...>) {
  (void)((idx == static_cast<int>(I)
              ? (read_member<std::tuple_element_t<I, std::remove_cvref_t<decltype(Record<R>::fields)>>>(src, out, plan),
                 true)
              : false) ||
         ...);
}
template <class R, class Src, std::size_t... I>
void read_field_at(int idx, Src& src, R& out, std::index_sequence<I...> fields) {
  SkimNone none;
  read_field_at(idx, src, out, none, fields);
}

template <class R>
[[noreturn]] void fail_unknown_field(std::string_view key) {
  static constexpr auto names = field_names<R>();
  std::string m = "unknown field `";
  m += key;
  if constexpr (names.size() == 0) {
    m += "`, there are no fields";
  } else {
    m += "`, expected ";
    m += expected_list(names);
  }
  json::throw_unpositioned(std::move(m));
}

template <class R>
void check_missing(std::uint64_t seen) {
  static constexpr auto names = field_names<R>();
  std::size_t k = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (f.sort == Sort::Required && !(seen & (std::uint64_t{1} << k))) {
                json::throw_unpositioned("missing field `" + std::string(names[k]) + "`");
              }
              ++k;
            }(),
            ...);
      },
      Record<R>::fields);
}

template <class R>
[[noreturn]] void fail_short(std::size_t position) {
  std::string m = "invalid length ";
  json::write_u64(m, position);
  m += ", expected ";
  m += struct_with_elements<R>();
  json::throw_unpositioned(std::move(m));
}

// Positional form: elements in field order; `next` yields whether another
// element is there (and positions the source on it), `read(field)` reads
// it.
template <class R, class Next, class Read>
void read_positional(Next&& next, Read&& read) {
  bool ended = false;
  std::size_t k = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!ended && next()) {
                read(f);
              } else {
                ended = true;
                if (f.sort != Sort::Defaulted) fail_short<R>(k);
              }
              ++k;
            }(),
            ...);
      },
      Record<R>::fields);
}

template <class R, class Plan = SkimNone>
void read_record(TextReader& r, R& out, Plan&& plan = Plan{}) {
  constexpr std::size_t n = field_count<R>();
  static_assert(n <= 64);
  int c = r.peek_ws();
  if (c == '{') {
    r.enter();
    r.visit_closed(
        [&] {
          std::uint64_t seen = 0;
          bool first = true;
          std::string_view key;
          std::size_t next = 0;
          // The key guessed to come next (see MemberOrder) is tried first as
          // it stands in compact text.
          using Order = MemberOrder<R>;
          const auto& quoted = quoted_keys<R>();
          std::size_t prev = n;
          for (;;) {
            int idx;
            const std::size_t guess = Order::guess(prev);
            const bool expected = guess < n && r.next_key_is(first, quoted[guess]);
            if (expected) {
              idx = static_cast<int>(guess);
            } else {
              if (!r.next_key(first, key)) break;
              idx = find_field<R>(key, next);
              if (idx < 0) {
                if constexpr (Record<R>::deny_unknown) fail_unknown_field<R>(key);
                r.parse_colon();
                r.ignore_value();
                continue;
              }
              Order::note(prev, static_cast<std::size_t>(idx));
            }
            prev = static_cast<std::size_t>(idx);
            std::uint64_t bit = std::uint64_t{1} << idx;
            if (seen & bit) {
              json::throw_unpositioned("duplicate field `" + std::string(field_names<R>()[static_cast<std::size_t>(idx)]) + "`");
            }
            seen |= bit;
            next = static_cast<std::size_t>(idx) + 1;
            if (expected) {
              r.eat();  // the colon next_key_is saw
            } else {
              r.parse_colon();
            }
            read_field_at(idx, r, out, plan, std::make_index_sequence<n>{});
          }
          check_missing<R>(seen);
        },
        [&] { r.end_map(); });
    r.leave();
    return;
  }
  if (c == '[') {
    r.enter();
    r.visit_closed(
        [&] {
          bool first = true;
          read_positional<R>(
              [&] { return r.next_element(first); },
              [&](const auto& f) { read_member<std::remove_cvref_t<decltype(f)>>(r, out, plan); });
        },
        [&] { r.end_seq(); });
    r.leave();
    return;
  }
  if (c < 0) r.peek_error("EOF while parsing a value");
  r.invalid_type(struct_expected<R>());
}

template <class R>
void read_record(const Value& v, R& out) {
  constexpr std::size_t n = field_count<R>();
  if (v.kind() == Value::Kind::Object) {
    std::uint64_t seen = 0;
    for (const json::Member& m : v.as_object()) {
      int idx = find_field<R>(m.key);
      if (idx < 0) {
        if constexpr (Record<R>::deny_unknown) fail_unknown_field<R>(m.key);
        continue;
      }
      seen |= std::uint64_t{1} << idx;
      read_field_at(idx, m.value, out, std::make_index_sequence<n>{});
    }
    check_missing<R>(seen);
    return;
  }
  if (v.kind() == Value::Kind::Array) {
    const json::Array& a = v.as_array();
    std::size_t pos = 0;
    const Value* cur = nullptr;
    read_positional<R>(
        [&] {
          if (pos >= a.size()) return false;
          cur = &a[pos++];
          return true;
        },
        [&](const auto& f) {
          SkimNone none;
          read_member<std::remove_cvref_t<decltype(f)>>(*cur, out, none);
        });
    if (pos < a.size()) {
      std::string m = "invalid length ";
      json::write_u64(m, a.size());
      m += ", expected fewer elements in array";
      json::throw_unpositioned(std::move(m));
    }
    return;
  }
  fail_type_value(v, struct_expected<R>());
}

inline bool omitted(Emit emit, const auto& value) {
  if (emit == Emit::OmitAbsent) {
    if constexpr (requires { value.has_value(); }) return !value.has_value();
  }
  if (emit == Emit::OmitEmpty) {
    if constexpr (requires { value.empty(); }) return value.empty();
  }
  if (emit == Emit::OmitFalse) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, bool>) return !value;
  }
  return false;
}

// `,"name":` of every field, written once.
template <class R>
const std::array<std::string, field_count<R>()>& member_openings() {
  static const auto openings = [] {
    std::array<std::string, field_count<R>()> out;
    constexpr auto names = field_names<R>();
    for (std::size_t k = 0; k < names.size(); ++k) {
      out[k] += ',';
      json::write_string(out[k], names[k]);
      out[k] += ':';
    }
    return out;
  }();
  return openings;
}

// Whether a member holds its field's default (absent, false, empty).
inline bool holds_default(const auto& member) {
  if constexpr (requires { member.has_value(); }) {
    return !member.has_value();
  } else if constexpr (requires { member.empty(); }) {
    return member.empty();
  } else if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>, bool>) {
    return !member;
  } else {
    return false;
  }
}

// A record's output form, except that the value of member `M` is written by
// `value(out)` (the record's own value only decides whether it is left out):
// for a large member produced while the text is written. `Sparse` leaves
// out every member that holds its field's default as well: the shortest
// text that decodes to the same record.
template <auto M, bool Sparse = false, class R, class Value>
void write_record_with(std::string& out, const R& v, Value&& value) {
  const auto& openings = member_openings<R>();
  out += '{';
  bool first = true;
  std::size_t k = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using F = std::remove_cvref_t<decltype(f)>;
              const auto& member = v.*(F::member);
              const std::string& opening = openings[k++];
              if (omitted(f.emit, member)) return;
              if (Sparse && f.sort != Sort::Required && holds_default(member)) return;
              out.append(opening, first ? 1 : 0);
              first = false;
              if constexpr (std::is_same_v<std::remove_cv_t<decltype(F::member)>, std::remove_cv_t<decltype(M)>>) {
                if (F::member == M) {
                  value(out);
                  return;
                }
              }
              F::codec::write(out, member);
            }(),
            ...);
      },
      Record<R>::fields);
  out += '}';
}

// A record's output form: its written fields in order, members left out as
// their descriptions say.
template <class R>
void write_record(std::string& out, const R& v) {
  // No member is a null pointer: every value is the record's own.
  write_record_with<nullptr>(out, v, [](std::string&) {});
}

// The record's members without those that hold their defaults.
template <class R>
void write_record_sparse(std::string& out, const R& v) {
  write_record_with<nullptr, true>(out, v, [](std::string&) {});
}

// Whether the output form `text` of a value is one that `emit` leaves out.
inline bool omitted_output(Emit emit, std::string_view text) {
  switch (emit) {
    case Emit::Always: return false;
    case Emit::OmitAbsent: return text == "null";
    case Emit::OmitEmpty: return text == "[]" || text == "{}" || text == "\"\"";
    case Emit::OmitFalse: return text == "false";
  }
  return false;
}

// The output form of a record member by member (see write_member_values),
// where the members that a Transcode plan took are written from their
// output forms.
template <class R, auto... M, class Written>
void write_member_values_with(std::string& out, const R& v, const Transcode<M...>& plan, Written&& written) {
  std::size_t k = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using F = std::remove_cvref_t<decltype(f)>;
              const std::size_t index = k++;
              if constexpr (Transcode<M...>::template has<F::member>()) {
                if (const auto text = plan.template text_of<F::member>()) {
                  if (omitted_output(f.emit, *text)) return;
                  out.append(*text);
                  written(index, text->size());
                  return;
                }
              }
              const auto& value = v.*(F::member);
              if (omitted(f.emit, value)) return;
              const std::size_t at = out.size();
              F::codec::write(out, value);
              written(index, out.size() - at);
            }(),
            ...);
      },
      Record<R>::fields);
}

// The output form of a record member by member: the value texts of the
// written fields, one after another, and `written(k, size)` for each (k: the
// field's place in the description). write_record's text is these values,
// each after its opening from member_openings (the first without its comma),
// between braces.
template <class R, class Written>
void write_member_values(std::string& out, const R& v, Written&& written) {
  write_member_values_with(out, v, Transcode<>{}, std::forward<Written>(written));
}

template <class R>
  requires requires { Record<R>::name; }
struct Codec<R> {
  static void read(TextReader& r, R& out) { read_record(r, out); }
  static void read(const Value& v, R& out) { read_record(v, out); }
  static void write(std::string& out, const R& v) { write_record(out, v); }
};

// ---------------------------------------------------------------------------
// Documents

// Decodes a whole text into a record: the reader's failure (with its
// position) as a Serialization error.
template <class R>
bool decode_text(std::string_view text, R& out, std::optional<ContractError>& err, bool check_utf8 = false) {
  TextReader r(text, check_utf8);
  try {
    Codec<R>::read(r, out);
    r.end();
    return true;
  } catch (DecodeError& e) {
    if (e.offset == json::kNoPos) e.offset = r.offset();
    err = ContractError::serialization(json::to_json_error(e, text, true));
    return false;
  }
}

// Decodes a record from a parsed value: failures carry no position.
template <class R>
bool decode_value(const Value& v, R& out, std::optional<ContractError>& err) {
  try {
    Codec<R>::read(v, out);
    return true;
  } catch (DecodeError& e) {
    err = ContractError::serialization(JsonError{std::move(e.description), std::nullopt});
    return false;
  }
}

template <class T>
std::string to_json(const T& v) {
  std::string out;
  out.reserve(128);
  Codec<T>::write(out, v);
  return out;
}

}  // namespace ostrel::decode
