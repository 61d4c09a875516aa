/*
 * Judges texts by their bytes and turns the verdict into a reason, a ContractError or an
 * Identifier. Identifier bytes are tested in SSE2 blocks where available and otherwise through a
 * lookup table, so the table and the header's mask must accept the same bytes. Length is judged
 * only in problem(), on which error_for() and builtin() rest.
 */
#include "identifier.hpp"

#include <cstdint>
#include <cstring>

#include "portable.hpp"
#include "unicode.hpp"

namespace ostrel {

namespace {

// Bytes allowed in identifiers (and, with '/' and ':', in names).
struct ByteClass {
  bool ident[256] = {};
  bool name[256] = {};
  constexpr ByteClass() {
    for (int c = 'a'; c <= 'z'; ++c) ident[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) ident[c] = true;
    for (int c = '0'; c <= '9'; ++c) ident[c] = true;
    ident[static_cast<int>('-')] = ident[static_cast<int>('.')] = ident[static_cast<int>('_')] = true;
    for (int c = 0; c < 256; ++c) name[c] = ident[c];
    name[static_cast<int>('/')] = name[static_cast<int>(':')] = true;
  }
};
// Built at compile time, so it is ready even for checks that run during static initialization.
constexpr ByteClass kBytes;


#if defined(OSTREL_SSE2)
inline __m128i load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
#endif

// An empty text passes; problem() rejects it separately.
bool all_ident_bytes(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
#if defined(OSTREL_SSE2)
  // Columns of ids are checked whole: 64 bytes a test there. Then sixteen
  // bytes at a time, the last block overlapping the one before; from 8 to
  // 15 bytes, two overlapping halves.
  if (n >= 16) {
    std::size_t at = 0;
    for (; at + 64 <= n; at += 64) {
      // One bad byte in any of the four blocks clears its column in the combined mask.
      const __m128i ok = _mm_and_si128(_mm_and_si128(identifier_byte_mask(load16(p + at)), identifier_byte_mask(load16(p + at + 16))),
                                       _mm_and_si128(identifier_byte_mask(load16(p + at + 32)), identifier_byte_mask(load16(p + at + 48))));
      if (_mm_movemask_epi8(ok) != 0xFFFF) return false;
    }
    for (; at + 16 <= n; at += 16) {
      if (_mm_movemask_epi8(identifier_byte_mask(load16(p + at))) != 0xFFFF) return false;
    }
    // For 70 bytes the loops cover 0 to 63 and this block 54 to 69; it stays inside the text
    // because n is at least 16.
    return _mm_movemask_epi8(identifier_byte_mask(load16(p + n - 16))) == 0xFFFF;
  }
  if (n >= 8) {
    const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + n - 8));
    return _mm_movemask_epi8(identifier_byte_mask(_mm_unpacklo_epi64(lo, hi))) == 0xFFFF;
  }
  if (n >= 4) {
    // Two overlapping halves of four bytes, each twice over.
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    // The four-byte halves are repeated to fill the register, as zero padding would fail the mask.
    // For 6 bytes they are 0 to 3 and 2 to 5.
    const __m128i v = _mm_set1_epi64x(static_cast<long long>((std::uint64_t{hi} << 32) | lo));
    return _mm_movemask_epi8(identifier_byte_mask(v)) == 0xFFFF;
  }
#endif
  for (std::size_t k = 0; k < n; ++k) {
    // The cast keeps bytes from 0x80 on from becoming negative indexes where char is signed.
    if (!kBytes.ident[static_cast<unsigned char>(p[k])]) return false;
  }
  return true;
}

}  // namespace

const char* Identifier::problem(std::string_view text) {
  if (text.empty()) return "identifier is empty";
  // Length comes before content, so an overlong text is never scanned and reports its length even
  // if it also holds bad bytes.
  if (text.size() > 128) return "identifier is longer than 128 bytes";
  if (!all_ident_bytes(text)) return "identifier contains unsupported characters";
  return nullptr;
}

bool Identifier::only_identifier_bytes(std::string_view text) { return all_ident_bytes(text); }

ContractError Identifier::error_for(std::string_view text) {
  const char* why = problem(text);
  return ContractError::invalid_identifier(std::string(text), why ? why : "");
}

Identifier Identifier::builtin(std::string_view text) {
  if (problem(text)) {
    throw InvariantViolation{error_for(text).message() + " (built-in identifier)"};
  }
  return Identifier(std::string(text));
}

bool name_bytes(std::string_view name) {
  for (unsigned char c : name) {
    if (!kBytes.name[c]) return false;
  }
  return true;
}

}  // namespace ostrel
