/*
 * Classifies, trims and quotes UTF-8 text one character at a time. Trimming and quoting handle
 * bytes below 0x80 directly and pass the rest to one strict decoder. A decoded length of 0 marks a
 * malformed byte: trimming stops there, quoting writes a replacement. Code points are then tested
 * against a fixed switch for white space or a sorted range table for escapes. The functions share
 * only constant data, so they can be called in any order.
 */
#include "unicode.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace ostrel::unicode {
namespace {

// The binary search in debug_escape needs the ranges sorted by `first` and not overlapping.
struct CodePointRange {
  char32_t first;
  char32_t last;  // inclusive
};

#include "unicode_tables.inc"

static_assert(std::size(kDebugEscapeRanges) > 0);

// Length of the well-formed UTF-8 sequence at p (1 to 4) with its code point
// in `cp`, or 0 when the bytes there are not one (bad lead byte, missing or
// bad continuation, overlong form, surrogate, above U+10FFFF).
std::size_t decode_utf8(const unsigned char* p, std::size_t avail, char32_t& cp) noexcept {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 could only begin overlong forms, so they end in the last branch with stray
  // continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // Comes before the read of p[1], so a sequence cut off by the end of the text is not read past
  // it.
  if (avail < len) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  // Each continuation byte adds six bits: E2 80 A8 gives 0x2, then 0x80, then 0x2028.
  cp = (cp << 6) | (p[1] & 0x3F);
  for (std::size_t i = 2; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  return len;
}

bool is_ascii_white_space(unsigned char b) noexcept {
  return b == 0x20 || (b >= 0x09 && b <= 0x0D);
}

// Printable ASCII that a debug-quoted string copies as it is.
bool is_plain_ascii(unsigned char b) noexcept {
  return b >= 0x20 && b < 0x7F && b != '"' && b != '\\';
}

void append_code_escape(std::string& out, char32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  char digits[8];
  int n = 0;
  do {
    digits[n++] = kHex[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  out += "\\u{";
  while (n > 0) out.push_back(digits[--n]);
  out.push_back('}');
}

}  // namespace

std::string_view tables_version() noexcept { return kUnicodeVersion; }

bool is_white_space(char32_t c) noexcept {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
    case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return false;
  }
}

std::string_view trim_white_space(std::string_view utf8) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  std::size_t begin = 0;
  std::size_t end = utf8.size();

  while (begin < end) {
    if (p[begin] < 0x80) {
      if (!is_ascii_white_space(p[begin])) break;
      ++begin;
      continue;
    }
    char32_t cp;
    const std::size_t len = decode_utf8(p + begin, end - begin, cp);
    if (len == 0 || !is_white_space(cp)) break;
    begin += len;
  }

  while (end > begin) {
    if (p[end - 1] < 0x80) {
      if (!is_ascii_white_space(p[end - 1])) break;
      --end;
      continue;
    }
    // Step back over at most three continuation bytes to the lead byte; the
    // sequence must end exactly at `end` to count.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (p[start] & 0xC0) == 0x80) --start;
    char32_t cp;
    const std::size_t len = decode_utf8(p + start, end - start, cp);
    // In "x" C2 A0 80 the step back reaches C2, which decodes to two bytes and leaves 80 over, so
    // nothing is trimmed.
    if (len == 0 || start + len != end || !is_white_space(cp)) break;
    end = start;
  }

  return utf8.substr(begin, end - begin);
}

bool is_blank(std::string_view utf8) noexcept { return trim_white_space(utf8).empty(); }

bool debug_escape(char32_t c) noexcept {
  // Quote and backslash give false here; append_debug_quoted escapes them itself.
  if (c < 0x80) return c < 0x20 || c == 0x7F;
  if (c > 0x10FFFF) return true;
  // Last range starting at or before c.
  const auto* it = std::upper_bound(
      std::begin(kDebugEscapeRanges), std::end(kDebugEscapeRanges), c,
      [](char32_t value, const CodePointRange& range) { return value < range.first; });
  // With ranges 10-20 and 30-40, 25 finds the second range, steps back to the first and fails on
  // its end, 20.
  return it != std::begin(kDebugEscapeRanges) && c <= std::prev(it)->last;
}

void append_debug_quoted(std::string& out, std::string_view utf8) {
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    while (run < n && is_plain_ascii(p[run])) ++run;
    out.append(utf8.data() + i, run - i);
    i = run;
    if (i == n) break;

    const unsigned char b = p[i];
    if (b < 0x80) {
      switch (b) {
        case '\0': out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default: append_code_escape(out, b); break;  // other controls and DEL
      }
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t len = decode_utf8(p + i, n - i, cp);
    if (len == 0) {
      append_code_escape(out, 0xFFFD);
      // Moving one byte only gives each malformed byte its own replacement: a cut-off E2 82 yields
      // two.
      ++i;
    } else {
      if (debug_escape(cp)) {
        append_code_escape(out, cp);
      } else {
        out.append(utf8.data() + i, len);
      }
      i += len;
    }
  }
  out.push_back('"');
}

}  // namespace ostrel::unicode
