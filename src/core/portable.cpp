#include "portable.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

#include <locale.h>
#if defined(__APPLE__)
#include <xlocale.h>  // strtod_l; after <cstdlib>, whose _l functions it adds
#endif

namespace ostrel::port {
namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

double strtod_c(const char* text, char** end) {
#if defined(_WIN32)
  static const _locale_t c_locale = _create_locale(LC_ALL, "C");
  return _strtod_l(text, end, c_locale);
#else
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(text, end, c_locale);
#endif
}

}  // namespace

std::from_chars_result from_chars_c_locale(const char* first, const char* last, double& value) {
  // The extent of the number first: strtod would also take white space, a
  // plus sign, hexadecimal and words, and needs a terminating NUL.
  const char* p = first;
  if (p != last && *p == '-') ++p;
  bool nonzero = false;
  const char* digits = p;
  for (; p != last && is_digit(*p); ++p) nonzero |= *p != '0';
  std::size_t count = static_cast<std::size_t>(p - digits);
  if (p != last && *p == '.') {
    const char* fraction = ++p;
    for (; p != last && is_digit(*p); ++p) nonzero |= *p != '0';
    count += static_cast<std::size_t>(p - fraction);
  }
  if (count == 0) return {first, std::errc::invalid_argument};
  if (p != last && (*p == 'e' || *p == 'E')) {
    const char* q = p + 1;
    if (q != last && (*q == '+' || *q == '-')) ++q;
    if (q != last && is_digit(*q)) {
      while (q != last && is_digit(*q)) ++q;
      p = q;
    }
  }
  const std::size_t size = static_cast<std::size_t>(p - first);
  char small[64];
  std::string large;
  const char* text = small;
  if (size < sizeof small) {
    std::memcpy(small, first, size);
    small[size] = '\0';
  } else {
    large.assign(first, size);
    text = large.c_str();
  }
  char* end = nullptr;
  const double v = strtod_c(text, &end);
  if (end != text + size) return {first, std::errc::invalid_argument};  // not reached: the extent is a number
  // strtod's ERANGE also covers subnormal results, which are results here.
  if (std::isinf(v) || (v == 0 && nonzero)) return {p, std::errc::result_out_of_range};
  value = v;
  return {p, std::errc{}};
}

}  // namespace ostrel::port
