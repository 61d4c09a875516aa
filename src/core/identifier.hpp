// Identifiers: texts of 1 to 128 bytes from [A-Za-z0-9._-], made only
// through their check; and the looser name rule for ports and adapters.
#pragma once

#include <bit>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/error.hpp"
#include "portable.hpp"

namespace ostrel {

#if defined(OSTREL_SSE2)
// Which of 16 bytes are identifier bytes (0xFF each). Letters are folded to
// lower case first; bytes from 0x80 on compare as negative, outside every
// range.
inline __m128i identifier_byte_mask(__m128i v) {
  const auto in = [](__m128i x, char lo, char hi) {
    return _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(lo - 1))),
                         _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(hi + 1)), x));
  };
  __m128i ok = _mm_or_si128(in(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z'), in(v, '0', '9'));
  ok = _mm_or_si128(ok, _mm_cmpeq_epi8(v, _mm_set1_epi8('-')));
  ok = _mm_or_si128(ok, _mm_cmpeq_epi8(v, _mm_set1_epi8('.')));
  return _mm_or_si128(ok, _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
}
#endif

class Identifier {
 public:
  Identifier() = default;  // empty until assigned from a checked value
  // The reason the text is not an identifier, or nullptr when it is one.
  static const char* problem(std::string_view text);
  // Whether every byte of `text` may appear in an identifier: with lengths
  // from 1 to 128 checked apart, the check of many identifiers at once.
  static bool only_identifier_bytes(std::string_view text);
  static std::optional<Identifier> make(std::string_view text) {
    if (problem(text)) return std::nullopt;
    return Identifier(std::string(text));
  }
  // Checks `text` and, when it is an identifier, takes it over in place
  // (reusing this one's storage); otherwise returns the reason and leaves
  // this one as it was.
  const char* assign(std::string_view text) {
    if (const char* reason = problem(text)) return reason;
    s_.assign(text.data(), text.size());
    return nullptr;
  }
  // The length of the identifier that the 16 bytes at `p` begin with, when
  // a quote follows it among them; 0 when they begin otherwise (or on
  // processors without the vector path). A string body read this way is
  // found and checked in one step: most identifiers in documents are this
  // short, and none of these bytes needs unescaping.
  static std::size_t quoted_within16(const char* p) {
#if defined(OSTREL_SSE2)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
    const auto ident = static_cast<unsigned>(_mm_movemask_epi8(identifier_byte_mask(v)));
    // Every byte before the first quote an identifier byte (so neither a
    // backslash nor a control character), and at least one of them.
    const int n = std::countr_zero(quotes);  // 32 when there is none
    if (n == 0 || n >= 16) return 0;
    return (((1u << n) - 1) & ~ident) != 0 ? 0 : static_cast<std::size_t>(n);
#else
    (void)p;
    return 0;
#endif
  }
  // Takes over `text`, which quoted_within16 (or problem) has passed.
  void assign_checked(std::string_view text) { s_.assign(text.data(), text.size()); }
  // The check as a ContractError (InvalidIdentifier).
  static ContractError error_for(std::string_view text);
  // For built-in data: a failure is a violated internal invariant.
  static Identifier builtin(std::string_view text);

  const std::string& str() const { return s_; }
  operator std::string_view() const { return s_; }
  bool operator==(const Identifier& o) const { return s_ == o.s_; }
  auto operator<=>(const Identifier& o) const { return s_.compare(o.s_) <=> 0; }

 private:
  explicit Identifier(std::string s) : s_(std::move(s)) {}
  std::string s_;
};

// Whether every byte of a name (an input port's, an adapter's id or
// version) is one the name rule allows; its emptiness is checked apart.
bool name_bytes(std::string_view name);

}  // namespace ostrel
