// What the core needs from the compiler, the processor and the standard
// library beyond portable C++20, in one place: GCC and Clang (libstdc++ or
// libc++) and MSVC each get the same meaning from every name here, so that
// call sites stay free of conditionals.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

// x86-64, whatever the compiler calls it (ARM64EC defines _M_X64 too, but
// has none of the instructions behind it).
#if defined(__x86_64__) || (defined(_M_X64) && !defined(_M_ARM64EC))
#define OSTREL_X86_64 1
#endif

// SSE2 vectors: always there on x86-64, where MSVC defines no __SSE2__.
// A build with OSTREL_PORTABLE_ONLY has none of the processor-specific
// paths (these, nor the SHA instructions), so that the portable ones can be
// measured beside them.
#if (defined(__SSE2__) || defined(OSTREL_X86_64)) && !defined(OSTREL_PORTABLE_ONLY)
#define OSTREL_SSE2 1
#include <emmintrin.h>
#endif

#if defined(_MSC_VER)
#include <intrin.h>
#elif defined(OSTREL_X86_64)
#include <cpuid.h>
#endif

// A function compiled for instructions the rest of the build may not assume
// (its callers check for them at run time). MSVC lets any function use any
// intrinsic, so it needs no such mark.
#if defined(__GNUC__) || defined(__clang__)
#define OSTREL_TARGET(isa) __attribute__((target(isa)))
#else
#define OSTREL_TARGET(isa)
#endif

// A hint to fetch the cache line at `p`; nothing where there is no such hint.
#if defined(__GNUC__) || defined(__clang__)
#define OSTREL_PREFETCH(p) __builtin_prefetch(p)
#elif defined(_MSC_VER) && (defined(_M_IX86) || defined(OSTREL_X86_64))
#define OSTREL_PREFETCH(p) _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0)
#else
#define OSTREL_PREFETCH(p) ((void)(p))
#endif

// A small function of a hot loop that the compiler must inline (its
// results pass through memory otherwise).
#if defined(__GNUC__) || defined(__clang__)
#define OSTREL_FORCE_INLINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define OSTREL_FORCE_INLINE __forceinline
#else
#define OSTREL_FORCE_INLINE inline
#endif

// A step that a hot loop takes rarely, kept out of it so that it does not
// weigh on how the compiler lays out the loop.
#if defined(__GNUC__) || defined(__clang__)
#define OSTREL_NOINLINE __attribute__((noinline))
#elif defined(_MSC_VER)
#define OSTREL_NOINLINE __declspec(noinline)
#else
#define OSTREL_NOINLINE
#endif

// Whether the standard library reads floating point text (std::from_chars
// for double); libc++ before 20, Apple's included, does not.
#if defined(__cpp_lib_to_chars)
#define OSTREL_STD_FLOAT_FROM_CHARS 1
#endif

namespace ostrel::port {

#if defined(OSTREL_X86_64)
// CPUID `leaf`, `subleaf` into eax, ebx, ecx, edx; false when the processor
// has no such leaf.
inline bool cpuid(unsigned leaf, unsigned subleaf, unsigned regs[4]) noexcept {
#if defined(_MSC_VER)
  int r[4];
  __cpuid(r, 0);
  if (static_cast<unsigned>(r[0]) < leaf) return false;
  __cpuidex(r, static_cast<int>(leaf), static_cast<int>(subleaf));
  for (int k = 0; k < 4; ++k) regs[k] = static_cast<unsigned>(r[k]);
  return true;
#else
  return __get_cpuid_count(leaf, subleaf, &regs[0], &regs[1], &regs[2], &regs[3]) != 0;
#endif
}
#endif

// The bytes of a word in the other order (std::byteswap is C++23).
constexpr std::uint64_t byte_swap(std::uint64_t v) noexcept {
#if defined(__GNUC__) || defined(__clang__)
  return __builtin_bswap64(v);
#else
  std::uint64_t out = 0;
  for (int k = 0; k < 8; ++k) out = (out << 8) | ((v >> (8 * k)) & 0xFF);
  return out;
#endif
}

// The 128-bit number hi:lo shifted right by `bytes` (0 to 15) bytes, stored
// little-endian as 16 bytes at `at`. Without a 128-bit integer type (MSVC),
// from the two halves.
inline void store_shifted_u128(char* at, std::uint64_t lo, std::uint64_t hi, int bytes) noexcept {
#if defined(__SIZEOF_INT128__)
  const unsigned __int128 all = static_cast<unsigned __int128>(lo) | static_cast<unsigned __int128>(hi) << 64;
  const unsigned __int128 out = all >> (8 * bytes);
  std::memcpy(at, &out, 16);
#else
  const int bits = 8 * bytes;
  std::uint64_t out[2];
  if (bits == 0) {
    out[0] = lo;
    out[1] = hi;
  } else if (bits < 64) {
    out[0] = (lo >> bits) | (hi << (64 - bits));
    out[1] = hi >> bits;
  } else {
    out[0] = hi >> (bits - 64);
    out[1] = 0;
  }
  std::memcpy(at, out, 16);
#endif
}

// An array of `n` elements left uninitialized, as
// std::make_unique_for_overwrite (libc++ has it from 16 on).
template <class A>
  requires std::is_unbounded_array_v<A>
std::unique_ptr<A> make_unique_for_overwrite(std::size_t n) {
#if defined(__cpp_lib_smart_ptr_for_overwrite)
  return std::make_unique_for_overwrite<A>(n);
#else
  return std::unique_ptr<A>(new std::remove_extent_t<A>[n]);
#endif
}

// Reads the decimal number at the start of [first, last) as std::from_chars
// does for a double (the general format): correctly rounded, the longest
// prefix of the form -?(d+.?d*|.d+)([eE][+-]?d+)? taken, `ptr` after it.
// result_out_of_range (with `value` left as it was) when the number rounds
// to an infinity, or to zero from a nonzero significand; a subnormal result
// is a result. Infinity and NaN are not read (the JSON reader never asks).
// This is the C library's strtod in the C locale, so that a locale set by
// the embedding process cannot change the decimal point.
std::from_chars_result from_chars_c_locale(const char* first, const char* last, double& value);

// std::from_chars for a double where the standard library has it, the C
// locale reading above otherwise: the same results bit for bit.
inline std::from_chars_result read_double(const char* first, const char* last, double& value) {
#if defined(OSTREL_STD_FLOAT_FROM_CHARS)
  return std::from_chars(first, last, value);
#else
  return from_chars_c_locale(first, last, value);
#endif
}

}  // namespace ostrel::port
