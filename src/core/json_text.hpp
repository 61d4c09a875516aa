// Strict JSON text reading, the generic JSON value, and the compact writer.
//
// The reader works on a borrowed UTF-8 buffer in one pass. Failures are
// thrown as DecodeError carrying a byte offset; line and column are worked
// out from that offset only when the failure is reported. A failure raised
// away from the text (a missing field, an identifier check) starts without an
// offset and takes the reader's position at the nearest enclosing value, as
// described at `TextReader::fix`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel/error.hpp"
#include "portable.hpp"

namespace ostrel::json {

inline constexpr std::size_t kNoPos = static_cast<std::size_t>(-1);

struct DecodeError {
  std::string description;
  std::size_t offset = kNoPos;  // kNoPos: not positioned (yet)
};

[[noreturn]] void throw_unpositioned(std::string description);

// Turns a decoding failure into the reader's error with line and column.
JsonError to_json_error(const DecodeError& e, std::string_view text, bool positioned);

// ---------------------------------------------------------------------------
// Generic value

class Value;
struct Member;
using Array = std::vector<Value>;
// Members sorted by key bytes, each key once.
using Object = std::vector<Member>;

// 16 bytes: a kind and one word (numbers inline; text, arrays and objects
// on the heap), so number-heavy documents stay compact in memory.
class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

  Value() noexcept {}
  static Value null() { return Value(); }
  explicit Value(bool b) noexcept : kind_(Kind::Bool) { w_.b = b; }
  static Value u64(std::uint64_t u) noexcept { Value v; v.kind_ = Kind::U64; v.w_.u = u; return v; }
  static Value i64(std::int64_t i) noexcept { Value v; v.kind_ = Kind::I64; v.w_.i = i; return v; }
  // `scale`: see `f64_scale`.
  static Value f64(double f, std::uint8_t scale = 0) noexcept {
    Value v;
    v.kind_ = Kind::F64;
    v.scale_ = scale;
    v.w_.f = f;
    return v;
  }
  explicit Value(std::string s);
  explicit Value(const char* s) : Value(std::string(s)) {}
  explicit Value(Array a);
  explicit Value(Object o);

  Value(const Value& o);
  Value(Value&& o) noexcept : kind_(o.kind_), scale_(o.scale_), w_(o.w_) { o.kind_ = Kind::Null; }
  Value& operator=(const Value& o) {
    if (this != &o) *this = Value(o);
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      release();
      kind_ = o.kind_;
      scale_ = o.scale_;
      w_ = o.w_;
      o.kind_ = Kind::Null;
    }
    return *this;
  }
  ~Value() { release(); }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_number() const { return kind_ == Kind::U64 || kind_ == Kind::I64 || kind_ == Kind::F64; }
  bool as_bool() const { return w_.b; }
  std::uint64_t as_u64() const { return w_.u; }
  std::int64_t as_i64() const { return w_.i; }
  double as_f64() const { return w_.f; }
  // For a float read from text: the number of fraction digits it was
  // written with (1..22), a first guess for the writer; 0 when unknown.
  std::uint8_t f64_scale() const { return scale_; }
  // Any number converted to a double.
  double to_f64() const {
    switch (kind_) {
      case Kind::U64: return static_cast<double>(w_.u);
      case Kind::I64: return static_cast<double>(w_.i);
      case Kind::F64: return w_.f;
      default: return std::numeric_limits<double>::quiet_NaN();
    }
  }
  const std::string& as_string() const { return *w_.s; }
  std::string& as_string() { return *w_.s; }
  const Array& as_array() const { return *w_.a; }
  Array& as_array() { return *w_.a; }
  const Object& as_object() const { return *w_.o; }
  Object& as_object() { return *w_.o; }

  // Object member lookup (binary search); nullptr when absent or not an object.
  const Value* find(std::string_view key) const;

  bool operator==(const Value& o) const;

 private:
  // Inline so that dropping arrays of numbers costs a test per element.
  void release() noexcept {
    if (kind_ >= Kind::String) release_heap();
    kind_ = Kind::Null;
  }
  void release_heap() noexcept;

  Kind kind_ = Kind::Null;
  std::uint8_t scale_ = 0;  // in the padding: the value stays 16 bytes
  union Word {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double f;
    std::string* s;
    Array* a;
    Object* o;
  } w_{};
};

struct Member {
  std::string key;
  Value value;
};

// Byte order of keys; most keys of one object differ in their first byte,
// which is compared before the rest.
inline bool key_less(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return b.size() > a.size() && a.empty();
  if (a[0] != b[0]) return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  return a < b;
}

// Stable sort of a small vector by `less`: an insertion sort that shifts
// elements along instead of swapping them, with no buffer.
template <class T, class Less>
void small_stable_sort(std::vector<T>& v, Less less) {
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (!less(v[i], v[i - 1])) continue;
    T t = std::move(v[i]);
    std::size_t j = i;
    do {
      v[j] = std::move(v[j - 1]);
      --j;
    } while (j > 0 && less(t, v[j - 1]));
    v[j] = std::move(t);
  }
}

// Sorts members by key and keeps the last of repeated keys.
void normalize_object(Object& members);

// Object member insert keeping order; replaces an existing key.
void object_set(Object& members, std::string key, Value value);

// ---------------------------------------------------------------------------
// Writer

// Appends one code point as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);
void write_u64(std::string& out, std::uint64_t v);
void write_i64(std::string& out, std::int64_t v);
// Shortest round-trip digits; positional for decimal exponents -5..15,
// otherwise d.ddde±X; NaN and infinities as null. `scale`, when not 0, is
// the number of fraction digits the value is likely written with (a guess
// that is checked, never trusted).
void write_f64(std::string& out, double v, unsigned scale = 0);
inline void write_string(std::string& out, std::string_view s) { append_json_string(out, s); }
void write_value(std::string& out, const Value& v);
void write_array(std::string& out, const Array& a);
std::string to_text(const Value& v);

// The text of a float as the writer prints it (also used in messages).
std::string f64_text(double v);

// The numbers of a list held compactly, 9 bytes each instead of a generic
// value's 16: the double that comparisons read, and a tag keeping what the
// writer needs to give back each number as a generic value would be written.
// Only the reader (`TextReader::read_numbers`) fills one, which is what
// makes a scale tag a fact rather than a guess.
struct NumberList {
  // Tags 0..22: a float; 1..22 when it was read as D / 10^tag with the
  // integer D at most 2^53 (one correctly rounded division), 0 otherwise.
  static constexpr std::uint8_t kUnsigned = 0x40;  // integer 0..2^53, exact in `values`
  static constexpr std::uint8_t kSigned = 0x41;    // integer -2^53..-1, exact in `values`
  static constexpr std::uint8_t kWideUnsigned = 0x42;  // beyond 2^53: the integer's bits in `wide`
  static constexpr std::uint8_t kWideSigned = 0x43;

  std::vector<double> values;
  std::vector<std::uint8_t> tags;
  std::vector<std::uint64_t> wide;  // integers beyond 2^53 in magnitude, in list order

  std::size_t size() const { return values.size(); }
  // Element k as the generic value the reader would have built.
  Value at(std::size_t k) const;
  // All of them so.
  Array to_values() const;
  bool operator==(const NumberList&) const = default;
};

// The same text as write_array of the list's generic values.
void write_numbers(std::string& out, const NumberList& list);

// ---------------------------------------------------------------------------
// Text reader

struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 } kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
  std::uint8_t scale = 0;  // F64: as `Value::f64_scale`
};

class TextReader {
 public:
  explicit TextReader(std::string_view text, bool check_utf8 = false)
      : p_(text.data()), n_(text.size()), check_utf8_(check_utf8) {}

  std::string_view text() const { return {p_, n_}; }
  std::size_t offset() const { return i_; }

  // Skips white space; returns the next byte or -1 at the end.
  OSTREL_FORCE_INLINE int peek_ws() {
    while (i_ < n_) {
      unsigned char c = static_cast<unsigned char>(p_[i_]);
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        return c;
      }
    }
    return -1;
  }
  int peek() const { return i_ < n_ ? static_cast<unsigned char>(p_[i_]) : -1; }
  void eat() { ++i_; }

  // Failure at the current offset (what has been read).
  [[noreturn]] void error(const char* description) const { throw DecodeError{description, i_}; }
  // Failure counting the byte under the cursor as read.
  [[noreturn]] void peek_error(const char* description) const {
    throw DecodeError{description, i_ + 1 < n_ ? i_ + 1 : n_};
  }
  [[noreturn]] void error_here(std::string description) const {
    throw DecodeError{std::move(description), i_};
  }

  // After an opening quote has been eaten: the string's bytes, borrowed from
  // the text when it holds no escape, otherwise from an internal buffer that
  // the next string read overwrites.
  OSTREL_FORCE_INLINE std::string_view parse_str() {
#if defined(OSTREL_SSE2)
    // Most strings are short and plain: the closing quote within the next
    // 16 bytes, and nothing before it to unescape or refuse.
    if (i_ + 16 <= n_ && !check_utf8_) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + i_));
      const __m128i ctl = _mm_set1_epi8(0x1F);
      const __m128i hit = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
          _mm_cmpeq_epi8(_mm_max_epu8(v, ctl), ctl));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
      if (mask != 0) {
        const std::size_t end = i_ + static_cast<std::size_t>(std::countr_zero(mask));
        if (p_[end] == '"') {
          const std::string_view out(p_ + i_, end - i_);
          i_ = end + 1;
          return out;
        }
      }
    }
#endif
    return parse_str_slow();
  }
  // Writes a string that parse_str returned as write_string would: one
  // borrowed from the text holds no escape, and nothing in it needs one.
  void write_read_string(std::string& out, std::string_view s) const {
    const auto at = reinterpret_cast<std::uintptr_t>(s.data());
    const auto text = reinterpret_cast<std::uintptr_t>(p_);
    if (at >= text && at - text <= n_) {
      out += '"';
      out += s;
      out += '"';
    } else {
      write_string(out, s);
    }
  }
  // The body of a string (opening quote eaten) that `head` finds whole in
  // the next 16 bytes, read past its closing quote; an empty view, nothing
  // read, when it does not. `head(p)` is the length of a body at `p` that a
  // quote ends there and that passes every check parse_str makes, or 0.
  template <class Head>
  OSTREL_FORCE_INLINE std::string_view take_str_within16(Head&& head) {
    if (i_ + 16 <= n_) {
      if (const std::size_t len = head(p_ + i_)) {
        const std::string_view out(p_ + i_, len);
        i_ += len + 1;
        return out;
      }
    }
    return {};
  }
  // Skips a string body (opening quote eaten) as unknown values are skipped.
  void ignore_str();
  // Reads a number; for a negative one the '-' has been eaten already.
  Number parse_integer(bool positive);
  void parse_ident(const char* rest);
  // Skips one value as an unknown field's value is skipped.
  void ignore_value();
  // Makes skipped values pass every check a generic value read makes
  // (nesting limit, number range), so that a text this reader accepts is
  // also one `parse_document` accepts.
  void skip_as_values() { skip_as_values_ = true; }
  // Reads the elements of a list (its '[' entered) into `out` while they
  // are numbers: true at the closing ']' (not eaten); false at the first
  // element that is not a number, with the cursor on it and `first` as
  // next_element leaves it. Reads and fails exactly as parse_value would.
  bool read_numbers(bool& first, NumberList& out);
  // At the start of an element of a list of strings: a guess at how many
  // elements are left, this one included (the bound of structure::list_extent
  // over strings), for sizing storage once; it may be off either way where
  // the strings hold commas, quotes or brackets.
  std::size_t strings_ahead() const noexcept;
  // Reads a whole generic value (free-form JSON).
  Value parse_value();
  // Reads a value as parse_value does, with the same checks, failures and
  // positions, but builds nothing: for values that only need to be valid.
  void skim_value();
  // Reads a value as parse_value does (same checks, failures and positions)
  // and appends to `out` the text write_value gives for the value it would
  // have built, building none.
  void transcode_value(std::string& out);

  // For codecs that write an object's output form while reading it: after
  // its '{', `mark = open_members()`; each member's key, as the reader
  // returned it, goes through `member(out, mark, key)` (which writes the
  // separator and the key) and its value is appended after it;
  // `close_members(out, mark)` then puts the members in key order, the last
  // of repeated keys kept, as normalize_object leaves them.
  std::size_t open_members() const { return members_.size(); }
  void member(std::string& out, std::size_t mark, std::string_view key);
  void close_members(std::string& out, std::size_t mark);
  // Reads the scalar under the cursor (if any) and fails with
  // "invalid type: <found>, expected <expected>".
  [[noreturn]] void invalid_type(std::string_view expected);
  // Builds "invalid type/value" texts for a number already read.
  static std::string describe_number(const Number& n);

  // Closing of a list or object when the visit is over (see `fix`).
  void end_seq();
  void end_map();
  void parse_colon();
  // Trailing content after the document.
  void end();

  // Opening of a nested list or object.
  void enter() {
    if (--depth_ == 0) peek_error("recursion limit exceeded");
    ++i_;
  }
  void leave() { ++depth_; }

  // A failure without a position, raised while a list or object was being
  // visited, takes the position reached after the list/object has been
  // closed as far as it goes (the close itself may fail; that failure is
  // dropped in favour of the first).
  template <class Visit, class Close>
  void visit_closed(Visit&& visit, Close&& close) {
    try {
      visit();
    } catch (DecodeError& e) {
      if (e.offset == kNoPos) {
        try {
          close();
        } catch (DecodeError&) {
        }
        e.offset = i_;
      }
      throw;
    }
    close();
  }

  // A whole list: `element()` reads each element (the cursor on its first
  // character); anything but a list fails as "invalid type" naming
  // `expected`.
  template <class Element>
  void read_seq(std::string_view expected, Element&& element) {
    int c = peek_ws();
    if (c != '[') {
      if (c < 0) peek_error("EOF while parsing a value");
      invalid_type(expected);
    }
    enter();
    visit_closed(
        [&] {
          bool first = true;
          while (next_element(first)) element();
        },
        [&] { end_seq(); });
    leave();
  }
  // A whole object: `member(key)` reads each member from its key on (the
  // colon not yet read; the key may live in a buffer the next string read
  // reuses).
  template <class Member>
  void read_map(std::string_view expected, Member&& member) {
    int c = peek_ws();
    if (c != '{') {
      if (c < 0) peek_error("EOF while parsing a value");
      invalid_type(expected);
    }
    enter();
    visit_closed(
        [&] {
          bool first = true;
          std::string_view key;
          while (next_key(first, key)) member(key);
        },
        [&] { end_map(); });
    leave();
  }

  // Iteration over the elements of a list whose '[' has been eaten.
  // Returns false at ']' (not eaten).
  bool next_element(bool& first) {
    int c = peek_ws();
    if (c == ']') return false;
    if (c == ',' && !first) {
      ++i_;
      c = peek_ws();
    } else if (c >= 0) {
      if (!first) peek_error("expected `,` or `]`");
      first = false;
    } else {
      peek_error("EOF while parsing a list");
    }
    if (c == ']') peek_error("trailing comma");
    if (c < 0) peek_error("EOF while parsing a value");
    return true;
  }
  // For objects whose members mostly come in a known order: whether the
  // next member's key is the one quoted in `quoted_colon` (`"name":`),
  // written with no white space before its colon nor around the comma
  // before it. If so, the text up to the colon is read, exactly the steps
  // next_key takes for that key, and the colon is under the cursor; if not,
  // nothing is read, and next_key takes the member.
  OSTREL_FORCE_INLINE bool next_key_is(bool& first, std::string_view quoted_colon) {
    std::size_t at = i_;
    if (!first) {
      if (at >= n_ || p_[at] != ',') return false;
      ++at;
    }
    if (n_ - at < quoted_colon.size() || !same_bytes(p_ + at, quoted_colon.data(), quoted_colon.size())) {
      return false;
    }
    i_ = at + quoted_colon.size() - 1;
    first = false;
    return true;
  }
  // Iteration over the members of an object whose '{' has been eaten.
  // Returns false at '}' (not eaten); otherwise the key (its quote eaten).
  OSTREL_FORCE_INLINE bool next_key(bool& first, std::string_view& key) {
    int c = peek_ws();
    if (c == '}') return false;
    if (c == ',' && !first) {
      ++i_;
      c = peek_ws();
    } else if (c >= 0) {
      if (!first) peek_error("expected `,` or `}`");
      first = false;
    } else {
      peek_error("EOF while parsing an object");
    }
    if (c == '"') {
      ++i_;
      key = parse_str();
      return true;
    }
    if (c == '}') peek_error("trailing comma");
    if (c < 0) peek_error("EOF while parsing a value");
    peek_error("key must be a string");
  }

 private:
  // Whether n bytes at a and b are the same: keys are short, and a call
  // into the C library for each would cost more than the comparison.
  OSTREL_FORCE_INLINE static std::uint64_t word_at(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  OSTREL_FORCE_INLINE static bool same_bytes(const char* a, const char* b, std::size_t n) {
    if (n >= 8 && n <= 16) return ((word_at(a) ^ word_at(b)) | (word_at(a + n - 8) ^ word_at(b + n - 8))) == 0;
    if (n > 16 && n <= 24) {
      return ((word_at(a) ^ word_at(b)) | (word_at(a + 8) ^ word_at(b + 8)) | (word_at(a + n - 8) ^ word_at(b + n - 8))) == 0;
    }
    return std::memcmp(a, b, n) == 0;
  }
  std::string_view parse_str_slow();
  Number parse_number_slow(bool positive);
  Number parse_number_tail(std::size_t start, bool positive, std::uint64_t significand);
  double parse_float_token(std::size_t start, bool positive, bool zero_significand);
  void parse_decimal_digits(bool& nonzero, std::uint64_t& digits, bool& exact, std::int64_t& scale);
  bool parse_exponent(bool positive, bool nonzero, std::int64_t& exp);
  void parse_escape();
  void ignore_integer();
  std::size_t skip_plain(std::size_t i) const;
  void parse_value_into(Value& out);
  void skim_value_here();
  void transcode_value_here(std::string& out);
  Value parse_number_value();
  void check_utf8(std::string_view s, std::size_t end_offset) const;

  const char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  int depth_ = 128;
  bool check_utf8_;
  bool skip_as_values_ = false;
  std::string scratch_;
  std::vector<Value> stack_;  // elements of the arrays being read
  std::size_t top_ = 0;
  // Members of the objects being transcoded (nested ones above their
  // parent's): the key, kept in `member_keys_`, and the member's text in the
  // output from its key's quote on.
  struct PendingMember {
    std::size_t key_at, key_size, begin, end;
  };
  std::vector<PendingMember> members_;
  std::vector<std::uint32_t> member_order_;
  std::string member_keys_, member_texts_;
};

// Whether the bytes are well-formed UTF-8 (no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Reads a whole text as one generic value (trailing content refused).
Value parse_document(std::string_view text, bool check_utf8 = false);

// "invalid type" / "invalid value" found-descriptions of a generic value.
std::string describe_value(const Value& v);
std::string describe_string(std::string_view s);

}  // namespace ostrel::json
