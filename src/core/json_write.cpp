// The compact writer: values, arrays, and numbers in their shortest
// round-tripping text.

#include "json_text.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "decimal.hpp"
#include "portable.hpp"

namespace ostrel::json {

using namespace decimal;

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
    case Value::Kind::Bool: out += v.as_bool() ? std::string_view("true") : std::string_view("false"); break;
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

}  // namespace ostrel::json
