// The reader: numbers. The common forms (integers of up to 19 digits,
// plain decimals whose digits fit a double exactly) are read in one pass
// over their text; everything else by the complete reader.

#include "json_text.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "decimal.hpp"
#include "number_scan.hpp"
#include "portable.hpp"
#include "structure_scan.hpp"

namespace ostrel::json {

using namespace decimal;
using number_scan::Scan;
using number_scan::scan_number;

// ---------------------------------------------------------------------------
// Reader: numbers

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
  if (first && from == 0) {
    // A list of numbers has one element more than its commas: room for all
    // of them at once, rather than growing (and copying) the list a dozen
    // times on the way to thousands.
    const structure::ListExtent extent = structure::list_extent(p_ + i_, n_ - i_);
    if (extent.commas != 0) {
      out.values.reserve(extent.commas + 1);
      out.tags.reserve(extent.commas + 1);
    }
  }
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

}  // namespace ostrel::json
