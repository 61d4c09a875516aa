#include "structure_scan.hpp"

#include <bit>
#include <cstring>

#include "portable.hpp"

// The vector paths, where the build may use them (checked at run time).
#if defined(OSTREL_X86_64) && !defined(OSTREL_PORTABLE_ONLY)
#define OSTREL_WIDE_VECTORS 1
#include <immintrin.h>
#endif

namespace ostrel::structure {
namespace {

// Bytes that end the counted part of a list body: those that open or close
// a container, and over plain elements the quote too.
template <Elements E>
constexpr bool is_stop(unsigned char c) {
  return c == '[' || c == ']' || c == '{' || c == '}' || (E == Elements::Plain && c == '"');
}

template <Elements E>
ListExtent extent_bytes(const char* p, std::size_t size, std::size_t at, ListExtent e) noexcept {
  for (; at < size; ++at) {
    const auto c = static_cast<unsigned char>(p[at]);
    if (is_stop<E>(c)) {
      e.stop = at;
      return e;
    }
    e.commas += c == ',';
    if constexpr (E == Elements::Strings) e.quotes += c == '"';
  }
  e.stop = size;
  return e;
}

// Counts the commas (and quotes) of a block below its first stop, all of
// them when it has none; the masks hold one bit per byte, the same bit of
// each. True when the block holds a stop.
template <Elements E, class Mask>
bool count_block(ListExtent& e, Mask stop, Mask commas, Mask quotes) noexcept {
  const Mask below = stop == 0 ? ~Mask{0} : (stop & (0 - stop)) - 1;
  e.commas += static_cast<std::size_t>(std::popcount(commas & below));
  if constexpr (E == Elements::Strings) e.quotes += static_cast<std::size_t>(std::popcount(quotes & below));
  return stop != 0;
}

// The high bit of each byte of `v` that is zero, and of no other byte.
constexpr std::uint64_t zero_bytes(std::uint64_t v) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  return ~(((v & kLow7) + kLow7) | v | kLow7);
}

// Eight bytes a step, in one word: where the processor has no vectors, this
// still reads a long list about as fast as the reader takes it apart.
template <Elements E>
ListExtent extent_portable(const char* p, std::size_t size, std::size_t at, ListExtent e) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kEach = 0x0101010101010101ull;
    for (; at + 8 <= size; at += 8) {
      std::uint64_t v;
      std::memcpy(&v, p + at, 8);
      const std::uint64_t folded = v | 0x20 * kEach;
      const std::uint64_t quotes = zero_bytes(v ^ '"' * kEach);
      const std::uint64_t stop = zero_bytes(folded ^ 0x7B * kEach) | zero_bytes(folded ^ 0x7D * kEach) |
                                 (E == Elements::Plain ? quotes : 0);
      if (count_block<E>(e, stop, zero_bytes(v ^ ',' * kEach), quotes)) {
        e.stop = at + static_cast<std::size_t>(std::countr_zero(stop)) / 8;  // 8 * byte + 7
        return e;
      }
    }
  }
  return extent_bytes<E>(p, size, at, e);
}

#if defined(OSTREL_WIDE_VECTORS)

// The system keeps the state of these registers across switches (XCR0):
// the processor having the instructions is not enough.
std::uint64_t enabled_state() noexcept {
  unsigned r[4] = {};
  if (!port::cpuid(1, 0, r) || !(r[2] & (1u << 27))) return 0;  // OSXSAVE
#if defined(_MSC_VER)
  return _xgetbv(0);
#else
  unsigned lo, hi;
  asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (std::uint64_t{hi} << 32) | lo;
#endif
}

bool detect_avx2() noexcept {
  unsigned r[4] = {};
  if ((enabled_state() & 0x6) != 0x6) return false;  // XMM and YMM
  if (!port::cpuid(7, 0, r)) return false;
  return (r[1] & (1u << 5)) != 0;
}

bool detect_avx512() noexcept {
  unsigned r[4] = {};
  if ((enabled_state() & 0xE6) != 0xE6) return false;  // and the mask and ZMM registers
  if (!port::cpuid(7, 0, r)) return false;
  const bool f = (r[1] & (1u << 16)) != 0, bw = (r[1] & (1u << 30)) != 0;
  return f && bw;
}

OSTREL_TARGET("avx2") inline std::uint32_t mask(__m256i bytes) noexcept {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(bytes));
}

// '[' and '{' are 0x5B and 0x7B, ']' and '}' 0x5D and 0x7D: with bit 5 set,
// each pair becomes one byte, and no other byte becomes either.
template <Elements E>
OSTREL_TARGET("avx2,popcnt") ListExtent extent_avx2(const char* p, std::size_t size) noexcept {
  const __m256i comma = _mm256_set1_epi8(','), quote = _mm256_set1_epi8('"');
  const __m256i bit5 = _mm256_set1_epi8(0x20), open = _mm256_set1_epi8(0x7B), close = _mm256_set1_epi8(0x7D);
  ListExtent e;
  std::size_t at = 0;
  for (; at + 32 <= size; at += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
    const __m256i folded = _mm256_or_si256(v, bit5);
    const std::uint32_t quotes = mask(_mm256_cmpeq_epi8(v, quote));
    const std::uint32_t stop = mask(_mm256_or_si256(_mm256_cmpeq_epi8(folded, open), _mm256_cmpeq_epi8(folded, close))) |
                               (E == Elements::Plain ? quotes : 0u);
    const std::uint32_t commas = mask(_mm256_cmpeq_epi8(v, comma));
    if (count_block<E>(e, stop, commas, quotes)) {
      e.stop = at + static_cast<std::size_t>(std::countr_zero(stop));
      return e;
    }
  }
  return extent_portable<E>(p, size, at, e);
}

template <Elements E>
OSTREL_TARGET("avx512f,avx512bw,popcnt") ListExtent extent_avx512(const char* p, std::size_t size) noexcept {
  const __m512i comma = _mm512_set1_epi8(','), quote = _mm512_set1_epi8('"');
  const __m512i bit5 = _mm512_set1_epi8(0x20), open = _mm512_set1_epi8(0x7B), close = _mm512_set1_epi8(0x7D);
  ListExtent e;
  std::size_t at = 0;
  for (; at + 64 <= size; at += 64) {
    const __m512i v = _mm512_loadu_si512(p + at);
    const __m512i folded = _mm512_or_si512(v, bit5);
    const std::uint64_t quotes = _mm512_cmpeq_epi8_mask(v, quote);
    const std::uint64_t stop = _mm512_cmpeq_epi8_mask(folded, open) | _mm512_cmpeq_epi8_mask(folded, close) |
                               (E == Elements::Plain ? quotes : 0);
    if (count_block<E>(e, stop, std::uint64_t{_mm512_cmpeq_epi8_mask(v, comma)}, quotes)) {
      e.stop = at + static_cast<std::size_t>(std::countr_zero(stop));
      return e;
    }
  }
  return extent_portable<E>(p, size, at, e);
}

#endif

template <Elements E>
ListExtent extent_portable_whole(const char* p, std::size_t size) noexcept {
  return extent_portable<E>(p, size, 0, ListExtent{});
}

using ExtentFn = ListExtent (*)(const char*, std::size_t) noexcept;

template <Elements E>
ExtentFn extent_fn(Path path) noexcept {
  switch (path) {
#if defined(OSTREL_WIDE_VECTORS)
    case Path::Avx512: return extent_avx512<E>;
    case Path::Avx2: return extent_avx2<E>;
#else
    case Path::Avx512:
    case Path::Avx2: break;
#endif
    case Path::Portable: break;
  }
  return extent_portable_whole<E>;
}

ExtentFn extent_fn(Path path, Elements elements) noexcept {
  return elements == Elements::Plain ? extent_fn<Elements::Plain>(path) : extent_fn<Elements::Strings>(path);
}

struct Chosen {
  Path path = Path::Portable;
  ExtentFn plain = extent_portable_whole<Elements::Plain>;
  ExtentFn strings = extent_portable_whole<Elements::Strings>;
  Chosen() noexcept {
    for (Path p : kPaths) {
      if (path_available(p)) {
        path = p;
        plain = extent_fn<Elements::Plain>(p);
        strings = extent_fn<Elements::Strings>(p);
        return;
      }
    }
  }
};

const Chosen& chosen() noexcept {
  static const Chosen c;
  return c;
}

}  // namespace

std::string_view path_name(Path path) noexcept {
  switch (path) {
    case Path::Avx512: return "avx512";
    case Path::Avx2: return "avx2";
    case Path::Portable: break;
  }
  return "portable";
}

bool path_available(Path path) noexcept {
  switch (path) {
#if defined(OSTREL_WIDE_VECTORS)
    case Path::Avx512: {
      static const bool has = detect_avx512();
      return has;
    }
    case Path::Avx2: {
      static const bool has = detect_avx2();
      return has;
    }
#else
    case Path::Avx512:
    case Path::Avx2: return false;
#endif
    case Path::Portable: break;
  }
  return true;
}

Path chosen_path() noexcept { return chosen().path; }

ListExtent list_extent(const char* p, std::size_t size, Elements elements) noexcept {
  return (elements == Elements::Plain ? chosen().plain : chosen().strings)(p, size);
}

ListExtent list_extent_on(Path path, const char* p, std::size_t size, Elements elements) noexcept {
  return extent_fn(path, elements)(p, size);
}

}  // namespace ostrel::structure
