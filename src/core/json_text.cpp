#include "json_text.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <iterator>
#include <limits>

#include "portable.hpp"
#include "unicode.hpp"

namespace ostrel::json {

void throw_unpositioned(std::string description) { throw DecodeError{std::move(description), kNoPos}; }

JsonError to_json_error(const DecodeError& e, std::string_view text, bool positioned) {
  JsonError out;
  out.description = e.description;
  if (positioned && e.offset != kNoPos) {
    std::size_t off = std::min(e.offset, text.size());
    std::size_t line_start = 0;
    for (std::size_t k = off; k > 0; --k) {
      if (text[k - 1] == '\n') {
        line_start = k;
        break;
      }
    }
    std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + line_start, '\n'));
    out.position = std::make_pair(line, off - line_start);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Value

Value::Value(std::string s) : kind_(Kind::String) { w_.s = new std::string(std::move(s)); }
Value::Value(Array a) : kind_(Kind::Array) { w_.a = new Array(std::move(a)); }
Value::Value(Object o) : kind_(Kind::Object) { w_.o = new Object(std::move(o)); }

Value::Value(const Value& o) : kind_(o.kind_), scale_(o.scale_), w_(o.w_) {
  switch (kind_) {
    case Kind::String: w_.s = new std::string(*o.w_.s); break;
    case Kind::Array: w_.a = new Array(*o.w_.a); break;
    case Kind::Object: w_.o = new Object(*o.w_.o); break;
    default: break;
  }
}

void Value::release_heap() noexcept {
  switch (kind_) {
    case Kind::String: delete w_.s; break;
    case Kind::Array: delete w_.a; break;
    case Kind::Object: delete w_.o; break;
    default: break;
  }
}

const Value* Value::find(std::string_view key) const {
  if (kind() != Kind::Object) return nullptr;
  const Object& o = as_object();
  auto it = std::lower_bound(o.begin(), o.end(), key,
                             [](const Member& m, std::string_view k) { return std::string_view(m.key) < k; });
  if (it != o.end() && it->key == key) return &it->value;
  return nullptr;
}

bool Value::operator==(const Value& o) const {
  if (kind() != o.kind()) return false;
  switch (kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return as_bool() == o.as_bool();
    case Kind::U64: return as_u64() == o.as_u64();
    case Kind::I64: return as_i64() == o.as_i64();
    case Kind::F64: return as_f64() == o.as_f64();
    case Kind::String: return as_string() == o.as_string();
    case Kind::Array: return as_array() == o.as_array();
    case Kind::Object: {
      const Object& a = as_object();
      const Object& b = o.as_object();
      if (a.size() != b.size()) return false;
      for (std::size_t k = 0; k < a.size(); ++k) {
        if (a[k].key != b[k].key || !(a[k].value == b[k].value)) return false;
      }
      return true;
    }
  }
  return false;
}

void normalize_object(Object& m) {
  auto less = [](const Member& a, const Member& b) { return key_less(a.key, b.key); };
  bool sorted = true;
  for (std::size_t k = 1; k < m.size(); ++k) {
    if (!less(m[k - 1], m[k])) {
      sorted = false;
      break;
    }
  }
  if (sorted) return;
  if (m.size() <= 16) {
    small_stable_sort(m, less);
  } else {
    std::stable_sort(m.begin(), m.end(), less);
  }
  // Keep the last of each run of equal keys.
  std::size_t w = 0;
  for (std::size_t r = 0; r < m.size(); ++r) {
    if (r + 1 < m.size() && m[r + 1].key == m[r].key) continue;
    if (w != r) m[w] = std::move(m[r]);
    ++w;
  }
  m.resize(w);
}

void object_set(Object& m, std::string key, Value value) {
  auto it = std::lower_bound(m.begin(), m.end(), key,
                             [](const Member& a, const std::string& k) { return a.key < k; });
  if (it != m.end() && it->key == key) {
    it->value = std::move(value);
  } else {
    m.insert(it, Member{std::move(key), std::move(value)});
  }
}

// ---------------------------------------------------------------------------
// Writer

void write_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Exact powers of ten: every one up to 1e22 is a double.
static constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                         1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

static constexpr std::uint64_t kPow10U[] = {1,          10,          100,          1000,
                                            10000,      100000,      1000000,      10000000,
                                            100000000,  1000000000,  10000000000,  100000000000,
                                            1000000000000, 10000000000000, 100000000000000, 1000000000000000};

// Number of decimal digits of d (d below 10^16).
static int decimal_digits(std::uint64_t d) {
  // From the bit length (log10(2) ~ 1233/4096), corrected by one comparison.
  const int bits = std::bit_width(d | 1);
  int n = (bits * 1233) >> 12;
  return n + (d >= kPow10U[n] ? 1 : 0);
}

// The eight decimal digits of x < 10^8, leading zeros included, as the
// bytes of a word, first digit lowest (in memory order on little-endian
// machines only): split in halves, quarters and single
// digits, each step for all lanes at once with one multiplication.
static inline std::uint64_t eight_digits(std::uint32_t x) {
  std::uint64_t t = (x / 10000) | (static_cast<std::uint64_t>(x % 10000) << 32);
  // Per 32-bit lane, n / 100 as (n * 5243) >> 19 (exact for n < 43699).
  std::uint64_t q = ((t * 5243) >> 19) & 0x0000007F0000007Fu;
  t = q | ((t - 100 * q) << 16);
  // Per 16-bit lane, n / 10 as (n * 103) >> 10 (exact for n < 179).
  q = ((t * 103) >> 10) & 0x000F000F000F000Fu;
  t = q | ((t - 10 * q) << 8);
  return t | 0x3030303030303030u;
}

// Lays out |v| (with its sign) as the decimal digits * 10^-k in positional
// form at `dst`, dropping the trailing zeros of the fraction; k is at most
// 22 and digits below 10^16, so at most 26 bytes, but `dst` must have room
// for 48: the parts are stored as whole 16-byte blocks, each overwriting the
// tail of the one before. The digits never go through memory on the way
// (a load of bytes just stored in pieces would stall).
static std::size_t format_scaled(char* dst, bool negative, std::uint64_t digits, int k) {
  while (k > 0 && digits % 10 == 0) {
    digits /= 10;
    --k;
  }
  const int n = decimal_digits(digits);
  char* p = dst;
  if (negative) *p++ = '-';
  if constexpr (std::endian::native != std::endian::little) {
    // Digit by digit from the end.
    const int len = k == 0 ? n + 2 : (n > k ? n + 1 : k + 2);
    char* q = p + len;
    if (k == 0) {
      *--q = '0';
      *--q = '.';
    }
    for (int f = 0; f < k; ++f) {
      *--q = static_cast<char>('0' + digits % 10);
      digits /= 10;
    }
    if (k != 0) *--q = '.';
    do {
      *--q = static_cast<char>('0' + digits % 10);
      digits /= 10;
    } while (digits != 0);
    return static_cast<std::size_t>(p + len - dst);
  }
  if (digits < 100000000 && k <= 8) {
    // The common short decimal: the same in one word.
    const std::uint64_t all = eight_digits(static_cast<std::uint32_t>(digits));
    auto store = [](char* at, std::uint64_t bytes) { std::memcpy(at, &bytes, 8); };
    if (n > k) {
      store(p, all >> (8 * (8 - n)));
      p += n - k;
      *p++ = '.';
    } else {
      p[0] = '0';
      p[1] = '.';
      p += 2;
    }
    if (k == 0) {
      *p++ = '0';
    } else {
      store(p, all >> (8 * (8 - k)));
      p += k;
    }
    return static_cast<std::size_t>(p - dst);
  }
  // All 16 digits, leading zeros included, first digit in the lowest byte
  // of the 128-bit number hi:lo; `store` lays out its last 16 - shift.
  const std::uint64_t lo = eight_digits(static_cast<std::uint32_t>(digits / 100000000));
  const std::uint64_t hi = eight_digits(static_cast<std::uint32_t>(digits % 100000000));
  auto store = [lo, hi](char* at, int shift) { port::store_shifted_u128(at, lo, hi, shift); };
  if (n > k) {
    store(p, 16 - n);
    p += n - k;
    *p++ = '.';
    if (k == 0) {
      *p++ = '0';
    } else {
      store(p, 16 - k);
      p += k;
    }
  } else {
    // Below one: "0.", the zeros after the point, the digits.
    p[0] = '0';
    p[1] = '.';
    p += 2;
    if (k > 16) {
      std::memset(p, '0', 8);
      p += k - 16;
      store(p, 0);
      p += 16;
    } else {
      store(p, 16 - k);
      p += k;
    }
  }
  return static_cast<std::size_t>(p - dst);
}

// Whether `digits` has at most 15 significant digits (trailing zeros do not count).
static bool at_most_15_significant(std::uint64_t digits) {
  if (digits < 1000000000000000) return true;
  while (digits % 10 == 0) digits /= 10;
  return digits < 1000000000000000;
}

// Whether a * 10^k is an integer below 2^53 that divided by 10^k gives back
// a exactly: then that integer * 10^-k is a decimal that reads back to a.
static bool exact_scaled(double a, int k, std::uint64_t& digits) {
  double y = a * kExactPow10[k];
  if (!(y < 9007199254740992.0)) return false;
  std::uint64_t d = static_cast<std::uint64_t>(y);
  if (static_cast<double>(d) != y || y / kExactPow10[k] != a) return false;
  digits = d;
  return true;
}

// Fast path for values in positional range that a decimal of at most 15
// significant digits reads back to exactly: such a decimal is the shortest
// round-trip form (two different decimals of up to 15 digits never read as
// the same double), so no digit search is needed. Most measured values
// (coordinates, weights) are of this kind. `scale` (when not 0) is the
// number of fraction digits to try first; by the same uniqueness, any scale
// that passes the check gives the same digits as the search. Lays the text
// out at `dst` (room for 48 bytes) and returns its length; 0 when the value
// is not of this kind.
static std::size_t format_short_f64(char* dst, double v, unsigned scale) {
  double a = std::fabs(v);
  if (!(a >= 1e-5 && a < 1e15)) return 0;
  std::uint64_t digits = 0;
  if (scale != 0 && scale <= 22 && exact_scaled(a, static_cast<int>(scale), digits) &&
      at_most_15_significant(digits)) {
    return format_scaled(dst, v < 0, digits, static_cast<int>(scale));
  }
  for (int k = 0; k < 16; ++k) {
    if (!(a * kExactPow10[k] < 9007199254740992.0)) return 0;
    // The product may round to an integer only at a larger k than needed;
    // format_scaled drops the zeros that gives.
    if (!exact_scaled(a, k, digits)) continue;
    if (!at_most_15_significant(digits)) return 0;
    return format_scaled(dst, v < 0, digits, k);
  }
  return 0;
}

void write_f64(std::string& out, double v, unsigned scale) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0.0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  if (std::size_t n = format_short_f64(buf, v, scale)) {
    out.append(buf, n);
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* s = buf;
  const char* end = r.ptr;
  if (*s == '-') {
    out += '-';
    ++s;
  }
  // s: d[.ddd]e(+|-)XX
  char digits[24];
  int n = 0;
  const char* q = s;
  for (; q < end && *q != 'e'; ++q) {
    if (*q != '.') digits[n++] = *q;
  }
  int exp = 0;
  std::from_chars(q[1] == '+' ? q + 2 : q + 1, end, exp);
  if (exp >= -5 && exp <= 15) {
    if (exp >= n - 1) {
      out.append(digits, static_cast<std::size_t>(n));
      out.append(static_cast<std::size_t>(exp - n + 1), '0');
      out += ".0";
    } else if (exp >= 0) {
      out.append(digits, static_cast<std::size_t>(exp + 1));
      out += '.';
      out.append(digits + exp + 1, static_cast<std::size_t>(n - exp - 1));
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits, static_cast<std::size_t>(n));
    }
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out += 'e';
    out += exp > 0 ? '+' : '-';
    write_i64(out, exp < 0 ? -exp : exp);
  }
}

std::string f64_text(double v) {
  std::string s;
  write_f64(s, v);
  return s;
}

void write_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::U64: write_u64(out, v.as_u64()); break;
    case Value::Kind::I64: write_i64(out, v.as_i64()); break;
    case Value::Kind::F64: write_f64(out, v.as_f64(), v.f64_scale()); break;
    case Value::Kind::String: write_string(out, v.as_string()); break;
    case Value::Kind::Array: write_array(out, v.as_array()); break;
    case Value::Kind::Object: {
      out += '{';
      bool first = true;
      for (const Member& m : v.as_object()) {
        if (!first) out += ',';
        first = false;
        write_string(out, m.key);
        out += ':';
        write_value(out, m.value);
      }
      out += '}';
      break;
    }
  }
}

void write_array(std::string& out, const Array& a) {
  // Numbers, the bulk of long arrays, are laid out in a local buffer that is
  // appended a kilobyte at a time; other elements go through write_value.
  char buf[1024];
  std::size_t used = 0;
  buf[used++] = '[';
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (used > sizeof buf - 64) {
      out.append(buf, used);
      used = 0;
    }
    if (k != 0) buf[used++] = ',';
    const Value& e = a[k];
    char* dst = buf + used;
    std::size_t n = 0;
    switch (e.kind()) {
      case Value::Kind::U64: n = static_cast<std::size_t>(std::to_chars(dst, dst + 24, e.as_u64()).ptr - dst); break;
      case Value::Kind::I64: n = static_cast<std::size_t>(std::to_chars(dst, dst + 24, e.as_i64()).ptr - dst); break;
      case Value::Kind::F64: {
        double f = e.as_f64();
        if (std::isfinite(f) && f != 0.0) n = format_short_f64(dst, f, e.f64_scale());
        break;
      }
      default: break;
    }
    if (n != 0) {
      used += n;
    } else {
      out.append(buf, used);
      used = 0;
      write_value(out, e);
    }
  }
  buf[used++] = ']';
  out.append(buf, used);
}

std::string to_text(const Value& v) {
  std::string s;
  write_value(s, v);
  return s;
}

// A float that the reader made as RN(D / 10^scale), D at most 2^53 (a
// NumberList scale tag). When D < 10^15 it is found again as the nearest
// integer to v * 10^scale: both roundings together are off by less than
// D * 2^-52 < 0.25. Such a D has at most 15 significant digits, so
// D * 10^-scale is the shortest decimal that reads back to v (two decimals
// of up to 15 digits never read as the same double), and v in [1e-5, 1e15)
// puts it in positional range: the text format_short_f64 would lay out,
// found without its checking division. 0 when v is not of this kind.
static inline std::size_t format_read_decimal(char* dst, double v, unsigned scale) {
  const double a = std::fabs(v);
  if (!(a >= 1e-5 && a < 1e15)) return 0;
  const std::uint64_t d = static_cast<std::uint64_t>(a * kExactPow10[scale] + 0.5);
  if (d >= 1000000000000000) return 0;
  return format_scaled(dst, v < 0, d, static_cast<int>(scale));
}

Value NumberList::at(std::size_t k) const {
  const std::uint8_t tag = tags[k];
  switch (tag) {
    case kUnsigned: return Value::u64(static_cast<std::uint64_t>(values[k]));
    case kSigned: return Value::i64(static_cast<std::int64_t>(values[k]));
    case kWideUnsigned:
    case kWideSigned: {
      std::size_t w = 0;
      for (std::size_t j = 0; j < k; ++j) w += tags[j] == kWideUnsigned || tags[j] == kWideSigned;
      return tag == kWideUnsigned ? Value::u64(wide[w]) : Value::i64(static_cast<std::int64_t>(wide[w]));
    }
    default: return Value::f64(values[k], tag);
  }
}

Array NumberList::to_values() const {
  Array out;
  out.reserve(values.size());
  std::size_t w = 0;
  for (std::size_t k = 0; k < values.size(); ++k) {
    switch (tags[k]) {
      case kUnsigned: out.push_back(Value::u64(static_cast<std::uint64_t>(values[k]))); break;
      case kSigned: out.push_back(Value::i64(static_cast<std::int64_t>(values[k]))); break;
      case kWideUnsigned: out.push_back(Value::u64(wide[w++])); break;
      case kWideSigned: out.push_back(Value::i64(static_cast<std::int64_t>(wide[w++]))); break;
      default: out.push_back(Value::f64(values[k], tags[k])); break;
    }
  }
  return out;
}

void write_numbers(std::string& out, const NumberList& list) {
  // As write_array: laid out in a local buffer appended a kilobyte at a time.
  char buf[1024];
  std::size_t used = 0;
  std::size_t w = 0;  // next of `wide`
  buf[used++] = '[';
  const std::size_t count = list.size();
  const double* values = list.values.data();
  const std::uint8_t* tags = list.tags.data();
  for (std::size_t k = 0; k < count; ++k) {
    if (used > sizeof buf - 64) {
      out.append(buf, used);
      used = 0;
    }
    if (k != 0) buf[used++] = ',';
    char* dst = buf + used;
    const double v = values[k];
    const std::uint8_t tag = tags[k];
    std::size_t n = 0;
    switch (tag) {
      case NumberList::kUnsigned:
        n = static_cast<std::size_t>(std::to_chars(dst, dst + 24, static_cast<std::uint64_t>(v)).ptr - dst);
        break;
      case NumberList::kSigned:
        n = static_cast<std::size_t>(std::to_chars(dst, dst + 24, static_cast<std::int64_t>(v)).ptr - dst);
        break;
      case NumberList::kWideUnsigned:
        n = static_cast<std::size_t>(std::to_chars(dst, dst + 24, list.wide[w++]).ptr - dst);
        break;
      case NumberList::kWideSigned:
        n = static_cast<std::size_t>(
            std::to_chars(dst, dst + 24, static_cast<std::int64_t>(list.wide[w++])).ptr - dst);
        break;
      default:
        if (tag != 0) n = format_read_decimal(dst, v, tag);
        if (n == 0 && std::isfinite(v) && v != 0.0) n = format_short_f64(dst, v, tag);
        if (n == 0) {
          out.append(buf, used);
          used = 0;
          write_f64(out, v, tag);
        }
        break;
    }
    used += n;
  }
  buf[used++] = ']';
  out.append(buf, used);
}

// ---------------------------------------------------------------------------
// Descriptions used in type errors

std::string describe_string(std::string_view s) {
  std::string out = "string ";
  unicode::append_debug_quoted(out, s);
  return out;
}

std::string TextReader::describe_number(const Number& n) {
  std::string out;
  switch (n.kind) {
    case Number::Kind::U64:
      out = "integer `";
      write_u64(out, n.u);
      break;
    case Number::Kind::I64:
      out = "integer `";
      write_i64(out, n.i);
      break;
    case Number::Kind::F64:
      out = "floating point `";
      write_f64(out, n.f);
      break;
  }
  out += '`';
  return out;
}

std::string describe_value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::U64: return TextReader::describe_number(Number{Number::Kind::U64, v.as_u64(), 0, 0});
    case Value::Kind::I64: return TextReader::describe_number(Number{Number::Kind::I64, 0, v.as_i64(), 0});
    case Value::Kind::F64: return TextReader::describe_number(Number{Number::Kind::F64, 0, 0, v.as_f64()});
    case Value::Kind::String: return describe_string(v.as_string());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "";
}

// ---------------------------------------------------------------------------
// Reader: strings

// First offset at or after `i` holding '"', '\\' or a control byte.
std::size_t TextReader::skip_plain(std::size_t i) const {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(p_);
#if defined(OSTREL_SSE2)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i bslash = _mm_set1_epi8('\\');
  const __m128i ctl = _mm_set1_epi8(0x1F);
  while (i + 16 <= n_) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bslash)),
                               _mm_cmpeq_epi8(_mm_max_epu8(v, ctl), ctl));
    int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < n_) {
    unsigned char c = s[i];
    if (c == '"' || c == '\\' || c < 0x20) return i;
    ++i;
  }
  return i;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

static int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_valid_utf8(std::string_view s) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  std::size_t k = 0;
  while (k < n) {
    unsigned char c = b[k];
    if (c < 0x80) {
      ++k;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (k + len > n) return false;
    for (std::size_t j = 1; j < len; ++j) {
      if ((b[k + j] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[k + j] & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    k += len;
  }
  return true;
}

void TextReader::check_utf8(std::string_view s, std::size_t end_offset) const {
  if (!is_valid_utf8(s)) throw DecodeError{"invalid unicode code point", end_offset};
}

// Reads four hex digits of a \u escape.
static std::uint32_t decode_hex4(const char* p, std::size_t n, std::size_t& i) {
  if (i + 4 > n) {
    i = n;
    throw DecodeError{"EOF while parsing a string", i};
  }
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hex_val(p[i + k]);
    if (h < 0) {
      i += 4;
      throw DecodeError{"invalid escape", i};
    }
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  i += 4;
  return v;
}

void TextReader::parse_escape() {
  if (i_ >= n_) error("EOF while parsing a string");
  char ch = p_[i_++];
  switch (ch) {
    case '"': scratch_ += '"'; return;
    case '\\': scratch_ += '\\'; return;
    case '/': scratch_ += '/'; return;
    case 'b': scratch_ += '\b'; return;
    case 'f': scratch_ += '\f'; return;
    case 'n': scratch_ += '\n'; return;
    case 'r': scratch_ += '\r'; return;
    case 't': scratch_ += '\t'; return;
    case 'u': break;
    default: error("invalid escape");
  }
  std::uint32_t n1 = decode_hex4(p_, n_, i_);
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) error("lone leading surrogate in hex escape");
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(scratch_, n1);
    return;
  }
  if (i_ >= n_) error("EOF while parsing a string");
  if (p_[i_] != '\\') {
    ++i_;
    error("unexpected end of hex escape");
  }
  ++i_;
  if (i_ >= n_) error("EOF while parsing a string");
  if (p_[i_] != 'u') {
    ++i_;
    error("unexpected end of hex escape");
  }
  ++i_;
  std::uint32_t n2 = decode_hex4(p_, n_, i_);
  if (n2 < 0xDC00 || n2 > 0xDFFF) error("lone leading surrogate in hex escape");
  append_utf8(scratch_, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
}

std::string_view TextReader::parse_str_slow() {
  std::size_t start = i_;
  bool copied = false;
  for (;;) {
    i_ = skip_plain(i_);
    if (i_ >= n_) error("EOF while parsing a string");
    char c = p_[i_];
    if (c == '"') {
      std::string_view out;
      if (!copied) {
        out = std::string_view(p_ + start, i_ - start);
      } else {
        scratch_.append(p_ + start, i_ - start);
        out = scratch_;
      }
      ++i_;
      if (check_utf8_) check_utf8(out, i_);
      return out;
    }
    if (c == '\\') {
      if (!copied) {
        scratch_.clear();
        copied = true;
      }
      scratch_.append(p_ + start, i_ - start);
      ++i_;
      parse_escape();
      start = i_;
    } else {
      ++i_;
      error("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }
}

void TextReader::ignore_str() {
  for (;;) {
    i_ = skip_plain(i_);
    if (i_ >= n_) error("EOF while parsing a string");
    char c = p_[i_];
    if (c == '"') {
      ++i_;
      return;
    }
    if (c == '\\') {
      ++i_;
      if (i_ >= n_) error("EOF while parsing a string");
      char e = p_[i_++];
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': decode_hex4(p_, n_, i_); break;
        default: error("invalid escape");
      }
    } else {
      error("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }
}

// ---------------------------------------------------------------------------
// Reader: numbers

static inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The fast conversions rely on each operation rounding once, to double.
static constexpr bool kDoubleArithmetic = FLT_EVAL_METHOD == 0;

// 2^53: every integer up to it is a double.
static constexpr std::uint64_t kMaxExactSignificand = std::uint64_t{1} << 53;

// An integer token's number: unsigned when not negative; negative zero and
// negatives beyond 64 signed bits as floats.
static Number integer_number(bool positive, std::uint64_t sig) {
  Number n;
  if (positive) {
    n.kind = Number::Kind::U64;
    n.u = sig;
  } else if (sig == 0 || sig > (std::uint64_t{1} << 63)) {
    n.kind = Number::Kind::F64;
    n.f = -static_cast<double>(sig);
  } else {
    n.kind = Number::Kind::I64;
    n.i = static_cast<std::int64_t>(0 - sig);
  }
  return n;
}

// One pass over the common forms, integers and plain decimals of at most 19
// digits without an exponent, on local copies of the cursor. Anything else
// (an exponent, longer digit strings, malformed text) is read again from the
// start by the complete reader, which also produces every failure.
// Appends the run of digits at i to `digits`, counting them in `count`;
// false (the run left unread) once there would be more than 19 in all.
// Eight bytes are looked at a time where the text allows it: the length of
// the run within them and its value come from a few word operations, with
// no branch per digit.
static inline bool append_digit_run(const unsigned char* s, std::size_t n, std::size_t& i, std::uint64_t& digits,
                                    std::size_t& count) {
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 8 <= n) {
      std::uint64_t t;
      std::memcpy(&t, s + i, 8);
      t ^= 0x3030303030303030u;  // digits become 0..9, every other byte more
      // High bit of each byte that is not a digit (a carry can only disturb
      // bytes after the first such one).
      const std::uint64_t stop = ((t + 0x7676767676767676u) | t) & 0x8080808080808080u;
      const unsigned len = stop != 0 ? static_cast<unsigned>(std::countr_zero(stop)) >> 3 : 8;
      if (len == 0) return true;
      if (count + len > 19) return false;
      // The run's digits at the end of the word, zeros before them, then
      // combined pairwise: 2, 4, then 8 digits per lane.
      t <<= 8 * (8 - len);
      t = (t * 2561) >> 8;
      t = ((t & 0x00FF00FF00FF00FFu) * 6553601) >> 16;
      t = ((t & 0x0000FFFF0000FFFFu) * 42949672960001u) >> 32;
      digits = digits * kPow10U[len] + t;
      count += len;
      i += len;
      if (len < 8) return true;
    }
  }
  while (i < n && is_digit(s[i])) {
    if (count == 19) return false;
    digits = digits * 10 + (s[i] - '0');
    ++i;
    ++count;
  }
  return true;
}

enum class Scan : std::uint8_t { Other, Integer, Decimal };

// The common forms on a local copy `i` of the cursor: an integer of at most
// 19 digits (`digits`), or a plain decimal whose digits D (the point left
// out) are at most 2^53, with 1 to 22 of them after the point (`scale`).
// Anything else (an exponent, longer digit strings, malformed text) is
// Other, read again from the start by the complete reader, which also
// produces every failure.
static inline Scan scan_number(const unsigned char* s, std::size_t n, std::size_t& i, std::uint64_t& digits,
                               std::size_t& scale) {
  std::size_t count = 0;  // digits in `digits`, leading zeros included
  digits = 0;
  if (i < n && s[i] == '0') {
    ++i;
    if (i < n && is_digit(s[i])) return Scan::Other;
  } else {
    if (!append_digit_run(s, n, i, digits, count) || count == 0) return Scan::Other;
  }
  int t = i < n ? s[i] : -1;
  if (t != '.') {
    if (t == 'e' || t == 'E') return Scan::Other;
    return Scan::Integer;
  }
  const std::size_t first = ++i;
  if (!append_digit_run(s, n, i, digits, count)) return Scan::Other;
  scale = i - first;
  t = i < n ? s[i] : -1;
  if (!kDoubleArithmetic || scale == 0 || scale > 22 || digits > kMaxExactSignificand || t == 'e' || t == 'E') {
    return Scan::Other;
  }
  return Scan::Decimal;
}

// As in parse_number_tail: one correctly rounded division of two exact doubles.
static inline double scaled_decimal(std::uint64_t digits, std::size_t scale, bool positive) {
  double v = static_cast<double>(digits) / kExactPow10[scale];
  return positive ? v : -v;
}

Number TextReader::parse_integer(bool positive) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(p_);
  std::size_t i = i_;
  std::uint64_t digits = 0;
  std::size_t scale = 0;
  switch (scan_number(s, n_, i, digits, scale)) {
    case Scan::Other: return parse_number_slow(positive);
    case Scan::Integer: i_ = i; return integer_number(positive, digits);
    case Scan::Decimal: break;
  }
  i_ = i;
  Number out;
  out.kind = Number::Kind::F64;
  out.f = scaled_decimal(digits, scale, positive);
  out.scale = static_cast<std::uint8_t>(scale);
  return out;
}

static void append_number(NumberList& out, const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64:
      out.values.push_back(static_cast<double>(n.u));
      if (n.u <= kMaxExactSignificand) {
        out.tags.push_back(NumberList::kUnsigned);
      } else {
        out.tags.push_back(NumberList::kWideUnsigned);
        out.wide.push_back(n.u);
      }
      return;
    case Number::Kind::I64:
      out.values.push_back(static_cast<double>(n.i));
      if (n.i >= -static_cast<std::int64_t>(kMaxExactSignificand)) {
        out.tags.push_back(NumberList::kSigned);
      } else {
        out.tags.push_back(NumberList::kWideSigned);
        out.wide.push_back(static_cast<std::uint64_t>(n.i));
      }
      return;
    case Number::Kind::F64:
      out.values.push_back(n.f);
      out.tags.push_back(n.scale);
      return;
  }
}

// While a list is read, a decimal waits as its digits (the bits of its
// `values` slot) and a tag with these bits set; its division is done in a
// separate pass once the list is read, where the divisions of neighbouring
// elements overlap instead of each holding up the reading of the next.
static constexpr std::uint8_t kPendingDecimal = 0x80;
static constexpr std::uint8_t kPendingNegative = 0x20;

bool TextReader::read_numbers(bool& first, NumberList& out) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(p_);
  const std::size_t from = out.size();
  auto settle = [&] {
    double* values = out.values.data();
    std::uint8_t* tags = out.tags.data();
    for (std::size_t k = from; k < out.size(); ++k) {
      const std::uint8_t tag = tags[k];
      if (!(tag & kPendingDecimal)) continue;
      const unsigned scale = tag & 0x1F;
      const double v = scaled_decimal(std::bit_cast<std::uint64_t>(values[k]), scale, !(tag & kPendingNegative));
      values[k] = v;
      tags[k] = static_cast<std::uint8_t>(scale);
    }
  };
  while (next_element(first)) {
    // A run of numbers separated by bare commas is read without the general
    // separator handling (which would take the same steps).
    for (;;) {
      const int c = s[i_];
      const bool positive = c != '-';
      if (positive && !is_digit(c)) {
        settle();
        return false;
      }
      if (!positive) ++i_;
      std::size_t i = i_;
      std::uint64_t digits = 0;
      std::size_t scale = 0;
      switch (scan_number(s, n_, i, digits, scale)) {
        case Scan::Decimal:
          i_ = i;
          out.values.push_back(std::bit_cast<double>(digits));
          out.tags.push_back(static_cast<std::uint8_t>(kPendingDecimal | (positive ? 0 : kPendingNegative) | scale));
          break;
        case Scan::Integer:
          i_ = i;
          append_number(out, integer_number(positive, digits));
          break;
        case Scan::Other: append_number(out, parse_number_slow(positive)); break;
      }
      if (i_ + 1 < n_ && s[i_] == ',' && (is_digit(s[i_ + 1]) || s[i_ + 1] == '-')) {
        ++i_;
        continue;
      }
      break;
    }
  }
  settle();
  return true;
}

Number TextReader::parse_number_slow(bool positive) {
  std::size_t start = positive ? i_ : i_ - 1;
  if (i_ >= n_) error("EOF while parsing a value");
  char c = p_[i_++];
  if (c == '0') {
    if (is_digit(peek())) peek_error("invalid number");
    return parse_number_tail(start, positive, 0);
  }
  if (c < '1' || c > '9') error("invalid number");
  std::uint64_t sig = static_cast<std::uint64_t>(c - '0');
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  while (i_ < n_) {
    int d = static_cast<unsigned char>(p_[i_]);
    if (!is_digit(d)) break;
    std::uint64_t digit = static_cast<std::uint64_t>(d - '0');
    if (sig >= kMax / 10 && (sig > kMax / 10 || digit > kMax % 10)) {
      // Too large for 64 bits: read on as a float.
      while (is_digit(peek())) ++i_;
      int t = peek();
      std::uint64_t unused_digits = 0;
      bool unused_exact = false;
      std::int64_t unused_scale = 0, unused_exp = 0;
      if (t == '.') {
        bool nz = true;
        parse_decimal_digits(nz, unused_digits, unused_exact, unused_scale);
        if (peek() == 'e' || peek() == 'E') parse_exponent(positive, true, unused_exp);
      } else if (t == 'e' || t == 'E') {
        parse_exponent(positive, true, unused_exp);
      }
      Number n;
      n.kind = Number::Kind::F64;
      n.f = parse_float_token(start, positive, false);
      return n;
    }
    ++i_;
    sig = sig * 10 + digit;
  }
  return parse_number_tail(start, positive, sig);
}

Number TextReader::parse_number_tail(std::size_t start, bool positive, std::uint64_t sig) {
  Number n;
  int t = peek();
  if (t == '.' || t == 'e' || t == 'E') {
    bool nonzero = sig != 0;
    // Every digit goes into `digits` while it stays exact, so that the common
    // number is converted here, without reading its text a second time.
    std::uint64_t digits = sig;
    bool exact = sig <= kMaxExactSignificand;
    std::int64_t scale = 0;  // fraction digits read
    std::int64_t exp = 0;
    if (t == '.') {
      parse_decimal_digits(nonzero, digits, exact, scale);
      t = peek();
      if (t == 'e' || t == 'E') exact &= parse_exponent(positive, nonzero, exp);
    } else {
      exact &= parse_exponent(positive, nonzero, exp);
    }
    n.kind = Number::Kind::F64;
    const std::int64_t e10 = exp - scale;
    if (kDoubleArithmetic && exact && e10 >= -22 && e10 <= 22) {
      // Significand and power of ten are both exact doubles, so one correctly
      // rounded division or multiplication gives the correctly rounded value.
      double v = static_cast<double>(digits);
      v = e10 < 0 ? v / kExactPow10[-e10] : v * kExactPow10[e10];
      n.f = positive ? v : -v;
      if (e10 < 0) n.scale = static_cast<std::uint8_t>(-e10);
      return n;
    }
    n.f = parse_float_token(start, positive, !nonzero);
    return n;
  }
  return integer_number(positive, sig);
}

// '.' under the cursor: reads the fraction digits, appending them to
// `digits` while it stays at most 2^53 (`exact` turns false past that).
void TextReader::parse_decimal_digits(bool& nonzero, std::uint64_t& digits, bool& exact, std::int64_t& scale) {
  ++i_;
  std::size_t first = i_;
  std::uint64_t d = digits;
  bool ok = exact;
  while (i_ < n_ && is_digit(static_cast<unsigned char>(p_[i_]))) {
    unsigned digit = static_cast<unsigned>(p_[i_] - '0');
    if (digit != 0) nonzero = true;
    if (ok) {
      d = d * 10 + digit;
      ok = d <= kMaxExactSignificand;
    }
    ++i_;
  }
  if (i_ == first) {
    if (i_ >= n_) peek_error("EOF while parsing a value");
    peek_error("invalid number");
  }
  digits = d;
  exact = ok;
  scale = static_cast<std::int64_t>(i_ - first);
}

// 'e' or 'E' under the cursor: reads the exponent into `exp`; false when it
// does not fit (the number is then converted from its text).
bool TextReader::parse_exponent(bool /*positive*/, bool nonzero, std::int64_t& exp_out) {
  ++i_;
  bool positive_exp = true;
  int s = peek();
  if (s == '+') {
    ++i_;
  } else if (s == '-') {
    positive_exp = false;
    ++i_;
  }
  if (i_ >= n_) error("EOF while parsing a value");
  char c = p_[i_++];
  if (!is_digit(static_cast<unsigned char>(c))) error("invalid number");
  std::int32_t exp = c - '0';
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  while (i_ < n_ && is_digit(static_cast<unsigned char>(p_[i_]))) {
    std::int32_t digit = p_[i_] - '0';
    ++i_;
    if (exp >= kMax / 10 && (exp > kMax / 10 || digit > kMax % 10)) {
      if (nonzero && positive_exp) error("number out of range");
      while (is_digit(peek())) ++i_;
      return false;
    }
    exp = exp * 10 + digit;
  }
  exp_out = positive_exp ? exp : -static_cast<std::int64_t>(exp);
  return true;
}

// Converts the number token [start, i_) correctly rounded. Too large in
// magnitude fails; too small becomes zero.
double TextReader::parse_float_token(std::size_t start, bool positive, bool zero_significand) {
  double v = 0.0;
  const char* b = p_ + start;
  const char* e = p_ + i_;
  auto r = port::read_double(b, e, v);
  if (r.ec == std::errc::result_out_of_range) {
    if (zero_significand) return positive ? 0.0 : -0.0;
    // Decide between overflow and underflow from the decimal exponent of
    // the first significant digit.
    const char* q = b + (positive ? 0 : 1);
    long long pos = 0;  // exponent of the first significant digit
    bool found = false;
    long long int_digits = 0;
    const char* k = q;
    for (; k < e && is_digit(static_cast<unsigned char>(*k)); ++k) {
      if (!found && *k != '0') {
        found = true;
        pos = 0;
      }
      if (found) ++int_digits;
    }
    if (found) pos = int_digits - 1;
    if (k < e && *k == '.') {
      ++k;
      long long z = 0;
      for (; k < e && is_digit(static_cast<unsigned char>(*k)); ++k) {
        if (!found) {
          if (*k != '0') {
            found = true;
            pos = -(z + 1);
          } else {
            ++z;
          }
        }
      }
    }
    long long ex = 0;
    if (k < e && (*k == 'e' || *k == 'E')) {
      ++k;
      bool neg = false;
      if (*k == '+' || *k == '-') neg = *k++ == '-';
      for (; k < e; ++k) {
        if (ex < 100000000000LL) ex = ex * 10 + (*k - '0');
      }
      if (neg) ex = -ex;
    }
    if (pos + ex > 0) error("number out of range");
    return positive ? 0.0 : -0.0;
  }
  return v;
}

void TextReader::parse_ident(const char* rest) {
  for (const char* q = rest; *q; ++q) {
    if (i_ >= n_) error("EOF while parsing a value");
    if (p_[i_++] != *q) error("expected ident");
  }
}

// ---------------------------------------------------------------------------
// Reader: skipping

void TextReader::ignore_integer() {
  char c = i_ < n_ ? p_[i_++] : '\0';
  if (c == '0') {
    if (is_digit(peek())) peek_error("invalid number");
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) ++i_;
  } else {
    error("invalid number");
  }
  int t = peek();
  if (t == '.') {
    ++i_;
    bool any = false;
    while (is_digit(peek())) {
      ++i_;
      any = true;
    }
    if (!any) peek_error("invalid number");
    t = peek();
  }
  if (t == 'e' || t == 'E') {
    ++i_;
    int s = peek();
    if (s == '+' || s == '-') ++i_;
    char d = i_ < n_ ? p_[i_++] : '\0';
    if (!is_digit(static_cast<unsigned char>(d))) error("invalid number");
    while (is_digit(peek())) ++i_;
  }
}

void TextReader::ignore_value() {
  if (skip_as_values_) {
    (void)parse_value();
    return;
  }
  // Iterative, with an explicit stack of open frames: skipped values have
  // no nesting limit.
  std::string frames;
  char enclosing = 0;
  for (;;) {
    int c = peek_ws();
    if (c < 0) peek_error("EOF while parsing a value");
    char frame = 0;
    switch (c) {
      case 'n': ++i_; parse_ident("ull"); break;
      case 't': ++i_; parse_ident("rue"); break;
      case 'f': ++i_; parse_ident("alse"); break;
      case '-': ++i_; ignore_integer(); break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': ignore_integer(); break;
      case '"': ++i_; ignore_str(); break;
      case '[': case '{':
        if (enclosing) frames += enclosing;
        enclosing = 0;
        ++i_;
        frame = static_cast<char>(c);
        break;
      default: peek_error("expected value");
    }
    bool accept_comma;
    if (frame) {
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!frames.empty()) {
      frame = frames.back();
      frames.pop_back();
      accept_comma = true;
    } else {
      return;
    }
    for (;;) {
      int d = peek_ws();
      if (d == ',' && accept_comma) {
        ++i_;
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        ++i_;
        if (frames.empty()) return;
        frame = frames.back();
        frames.pop_back();
        accept_comma = true;
        continue;
      }
      if (d >= 0) {
        if (accept_comma) peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        break;
      }
      peek_error(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
    }
    if (frame == '{') {
      int k = peek_ws();
      if (k == '"') {
        ++i_;
      } else if (k >= 0) {
        peek_error("key must be a string");
      } else {
        peek_error("EOF while parsing an object");
      }
      ignore_str();
      int col = peek_ws();
      if (col == ':') {
        ++i_;
      } else if (col >= 0) {
        peek_error("expected `:`");
      } else {
        peek_error("EOF while parsing an object");
      }
    }
    enclosing = frame;
  }
}

// ---------------------------------------------------------------------------
// Reader: structure

void TextReader::end_seq() {
  int c = peek_ws();
  if (c == ']') {
    ++i_;
    return;
  }
  if (c == ',') {
    ++i_;
    if (peek_ws() == ']') peek_error("trailing comma");
    peek_error("trailing characters");
  }
  if (c >= 0) peek_error("trailing characters");
  peek_error("EOF while parsing a list");
}

void TextReader::end_map() {
  int c = peek_ws();
  if (c == '}') {
    ++i_;
    return;
  }
  if (c == ',') peek_error("trailing comma");
  if (c >= 0) peek_error("trailing characters");
  peek_error("EOF while parsing an object");
}

void TextReader::parse_colon() {
  int c = peek_ws();
  if (c == ':') {
    ++i_;
    return;
  }
  if (c >= 0) peek_error("expected `:`");
  peek_error("EOF while parsing an object");
}

void TextReader::end() {
  if (peek_ws() >= 0) peek_error("trailing characters");
}

void TextReader::invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case 'n': ++i_; parse_ident("ull"); found = "null"; break;
    case 't': ++i_; parse_ident("rue"); found = "boolean `true`"; break;
    case 'f': ++i_; parse_ident("alse"); found = "boolean `false`"; break;
    case '-': ++i_; found = describe_number(parse_integer(false)); break;
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': found = describe_number(parse_integer(true)); break;
    case '"': {
      ++i_;
      found = describe_string(parse_str());
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: peek_error("expected value");
  }
  std::string msg = "invalid type: ";
  msg += found;
  msg += ", expected ";
  msg += expected;
  error_here(std::move(msg));
}

Value TextReader::parse_value() {
  int c = peek_ws();
  if (c < 0) peek_error("EOF while parsing a value");
  Value v;
  parse_value_into(v);
  return v;
}

// The number under the cursor ('-' or a digit) as a generic value.
Value TextReader::parse_number_value() {
  bool positive = peek() != '-';
  if (!positive) ++i_;
  Number n = parse_integer(positive);
  switch (n.kind) {
    case Number::Kind::U64: return Value::u64(n.u);
    case Number::Kind::I64: return Value::i64(n.i);
    case Number::Kind::F64: return Value::f64(n.f, n.scale);
  }
  return Value();
}

// Each value is built in its final place (an element or member slot), so
// nothing is returned through memory and moved again.
void TextReader::parse_value_into(Value& out) {
  switch (peek()) {
    case 'n': ++i_; parse_ident("ull"); return;
    case 't': ++i_; parse_ident("rue"); out = Value(true); return;
    case 'f': ++i_; parse_ident("alse"); out = Value(false); return;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': out = parse_number_value(); return;
    case '"': {
      ++i_;
      out = Value(std::string(parse_str()));
      return;
    }
    case '[': {
      // The elements gather on a stack shared by all arrays of the read
      // (nested ones above their parent's), and the array is allocated once,
      // at its size, when it closes.
      // Slots below `top_` are in use; the vector only grows.
      enter();
      const std::size_t base = top_;
      struct Pop {
        std::size_t& top;
        std::size_t base;
        ~Pop() { top = base; }
      } pop{top_, base};
      bool first = true;
      while (next_element(first)) {
        if (top_ == stack_.size()) stack_.resize(2 * stack_.size() + 256);
        int c = peek();
        if (c == '-' || is_digit(c)) {
          stack_[top_++] = parse_number_value();
          // A run of numbers separated by bare commas, the bulk of numeric
          // arrays, read without the general separator handling (which
          // would take the same steps).
          while (i_ + 1 < n_ && p_[i_] == ',' && (is_digit(static_cast<unsigned char>(p_[i_ + 1])) || p_[i_ + 1] == '-')) {
            ++i_;
            if (top_ == stack_.size()) stack_.resize(2 * stack_.size() + 256);
            stack_[top_++] = parse_number_value();
          }
        } else {
          Value v;
          parse_value_into(v);
          stack_[top_++] = std::move(v);
        }
      }
      end_seq();
      leave();
      auto from = stack_.begin();
      out = Value(Array(std::make_move_iterator(from + static_cast<std::ptrdiff_t>(base)),
                        std::make_move_iterator(from + static_cast<std::ptrdiff_t>(top_))));
      return;
    }
    case '{': {
      enter();
      out = Value(Object());
      Object& o = out.as_object();
      bool first = true;
      std::string_view key;
      while (next_key(first, key)) {
        Member& m = o.emplace_back(Member{std::string(key), Value()});
        parse_colon();
        if (peek_ws() < 0) peek_error("EOF while parsing a value");
        parse_value_into(m.value);
      }
      end_map();
      leave();
      normalize_object(o);
      return;
    }
    default: peek_error("expected value");
  }
}

void TextReader::skim_value() {
  int c = peek_ws();
  if (c < 0) peek_error("EOF while parsing a value");
  skim_value_here();
}

// parse_value_into step by step, keeping nothing.
void TextReader::skim_value_here() {
  switch (peek()) {
    case 'n': ++i_; parse_ident("ull"); return;
    case 't': ++i_; parse_ident("rue"); return;
    case 'f': ++i_; parse_ident("alse"); return;
    case '-': ++i_; (void)parse_integer(false); return;
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': (void)parse_integer(true); return;
    case '"': ++i_; (void)parse_str(); return;
    case '[': {
      enter();
      bool first = true;
      while (next_element(first)) skim_value_here();
      end_seq();
      leave();
      return;
    }
    case '{': {
      enter();
      bool first = true;
      std::string_view key;
      while (next_key(first, key)) {
        parse_colon();
        if (peek_ws() < 0) peek_error("EOF while parsing a value");
        skim_value_here();
      }
      end_map();
      leave();
      return;
    }
    default: peek_error("expected value");
  }
}

void TextReader::transcode_value(std::string& out) {
  int c = peek_ws();
  if (c < 0) peek_error("EOF while parsing a value");
  transcode_value_here(out);
}

// parse_value_into step by step, writing what write_value would.
void TextReader::transcode_value_here(std::string& out) {
  switch (peek()) {
    case 'n': ++i_; parse_ident("ull"); out += "null"; return;
    case 't': ++i_; parse_ident("rue"); out += "true"; return;
    case 'f': ++i_; parse_ident("alse"); out += "false"; return;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': write_value(out, parse_number_value()); return;
    case '"': ++i_; write_string(out, parse_str()); return;
    case '[': {
      enter();
      out += '[';
      bool first = true;
      bool any = false;
      while (next_element(first)) {
        if (any) out += ',';
        any = true;
        transcode_value_here(out);
      }
      end_seq();
      leave();
      out += ']';
      return;
    }
    case '{': {
      enter();
      out += '{';
      const std::size_t mark = open_members();
      bool first = true;
      std::string_view key;
      while (next_key(first, key)) {
        member(out, mark, key);
        parse_colon();
        if (peek_ws() < 0) peek_error("EOF while parsing a value");
        transcode_value_here(out);
      }
      end_map();
      leave();
      close_members(out, mark);
      out += '}';
      return;
    }
    default: peek_error("expected value");
  }
}

void TextReader::member(std::string& out, std::size_t mark, std::string_view key) {
  if (members_.size() > mark) {
    members_.back().end = out.size();
    out += ',';
  }
  members_.push_back(PendingMember{member_keys_.size(), key.size(), out.size(), 0});
  member_keys_.append(key);
  write_string(out, key);
  out += ':';
}

void TextReader::close_members(std::string& out, std::size_t mark) {
  if (members_.size() == mark) return;
  members_.back().end = out.size();
  const std::size_t keys_from = members_[mark].key_at;
  auto key = [&](std::size_t k) {
    return std::string_view(member_keys_.data() + members_[k].key_at, members_[k].key_size);
  };
  bool sorted = true;
  for (std::size_t k = mark + 1; k < members_.size(); ++k) {
    if (!key_less(key(k - 1), key(k))) {
      sorted = false;
      break;
    }
  }
  if (!sorted) {
    // In key order (stable), the last of a run of equal keys kept; the
    // texts are copied aside first, as they are rewritten in place.
    const std::size_t region = members_[mark].begin;
    member_texts_.assign(out, region, std::string::npos);
    member_order_.clear();
    for (std::size_t k = mark; k < members_.size(); ++k) member_order_.push_back(static_cast<std::uint32_t>(k));
    auto less = [&](std::uint32_t a, std::uint32_t b) { return key_less(key(a), key(b)); };
    if (member_order_.size() <= 16) {
      small_stable_sort(member_order_, less);
    } else {
      std::stable_sort(member_order_.begin(), member_order_.end(), less);
    }
    out.resize(region);
    bool first = true;
    for (std::size_t r = 0; r < member_order_.size(); ++r) {
      if (r + 1 < member_order_.size() && key(member_order_[r + 1]) == key(member_order_[r])) continue;
      const PendingMember& m = members_[member_order_[r]];
      if (!first) out += ',';
      first = false;
      out.append(member_texts_, m.begin - region, m.end - m.begin);
    }
  }
  members_.resize(mark);
  member_keys_.resize(keys_from);
}

Value parse_document(std::string_view text, bool check_utf8) {
  TextReader r(text, check_utf8);
  Value v = r.parse_value();
  r.end();
  return v;
}

}  // namespace ostrel::json
