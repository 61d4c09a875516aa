// The common forms of JSON numbers read in one pass over their text:
// integers of at most 19 digits, and plain decimals whose digits fit a
// double exactly. A portable reading, and where the processor has vectors a
// faster one for short numbers that gives exactly the same results (the
// fuzz harness holds the two against each other).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "decimal.hpp"
#include "portable.hpp"

namespace ostrel::json::number_scan {

using namespace decimal;

// The value of the first `len` (1..8) bytes of `t`, digits from which '0'
// has been taken away, in memory order on a little-endian machine: moved
// to the top of the word (zeros below them), then combined pairwise: 2, 4,
// then 8 digits per lane.
inline std::uint64_t leading_digits_value(std::uint64_t t, unsigned len) {
  t <<= 8 * (8 - len);
  t = (t * 2561) >> 8;
  t = ((t & 0x00FF00FF00FF00FFu) * 6553601) >> 16;
  t = ((t & 0x0000FFFF0000FFFFu) * 42949672960001u) >> 32;
  return t;
}

// The value of the `len` (1..8) digits at `p`, with eight bytes readable.
inline std::uint64_t digits_at(const unsigned char* p, unsigned len) {
  std::uint64_t t;
  std::memcpy(&t, p, 8);
  return leading_digits_value(t ^ 0x3030303030303030u, len);
}

// Appends the run of digits at i to `digits`, counting them in `count`;
// false (the run left unread) once there would be more than 19 in all.
// Eight bytes are looked at a time where the text allows it: the length of
// the run within them and its value come from a few word operations, with
// no branch per digit.
inline bool append_digit_run(const unsigned char* s, std::size_t n, std::size_t& i, std::uint64_t& digits,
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
      digits = digits * kPow10U[len] + leading_digits_value(t, len);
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
inline Scan scan_number_portable(const unsigned char* s, std::size_t n, std::size_t& i, std::uint64_t& digits,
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

#if defined(OSTREL_SSE2)
// As scan_number_portable, for a number with at most 8 digits before the
// point and 8 after it, followed within 16 bytes by what ends it: where its
// parts end comes from one vector comparison, and both parts are converted
// at once rather than one after the other. False, with nothing changed,
// for any other text, which the portable reading then takes.
OSTREL_FORCE_INLINE bool scan_short_number(const unsigned char* s, std::size_t n, std::size_t& i, std::uint64_t& digits,
                                           std::size_t& scale, Scan& kind) {
  if constexpr (std::endian::native != std::endian::little || !kDoubleArithmetic) return false;
  // Sixteen bytes to look at, and eight after the point to convert.
  if (n < 24 || i > n - 24) return false;
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
  const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
  const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
  const unsigned stop = ~static_cast<unsigned>(_mm_movemask_epi8(digit)) & 0xFFFFu;
  const unsigned whole = static_cast<unsigned>(std::countr_zero(stop));  // 32 when none
  if (whole == 0 || whole > 8 || (whole > 1 && s[i] == '0')) return false;
  const std::uint64_t whole_value = digits_at(s + i, whole);
  const unsigned char after = s[i + whole];
  if (after != '.') {
    if (after == 'e' || after == 'E') return false;
    digits = whole_value;
    i += whole;
    kind = Scan::Integer;
    return true;
  }
  const unsigned end = static_cast<unsigned>(std::countr_zero(stop & (stop - 1)));
  const unsigned fraction = end - whole - 1;  // huge when no end was found
  if (fraction == 0 || fraction > 8 || s[i + end] == 'e' || s[i + end] == 'E') return false;
  const std::uint64_t value = whole_value * kPow10U[fraction] + digits_at(s + i + whole + 1, fraction);
  if (value > kMaxExactSignificand) return false;
  digits = value;
  scale = fraction;
  i += end;
  kind = Scan::Decimal;
  return true;
}
#endif

// The reading the reader uses: the vector one where it applies.
OSTREL_FORCE_INLINE Scan scan_number(const unsigned char* s, std::size_t n, std::size_t& i, std::uint64_t& digits,
                                     std::size_t& scale) {
#if defined(OSTREL_SSE2)
  Scan kind;
  if (scan_short_number(s, n, i, digits, scale, kind)) return kind;
#endif
  return scan_number_portable(s, n, i, digits, scale);
}

}  // namespace ostrel::json::number_scan
