/*
 * Turns bytes given in pieces into SHA-256 digests. Whole 64-byte blocks go through compress,
 * which picks the SHA-instruction or the plain C++ routine from the choice fixed in the
 * constructor; both work on the same eight state words, so their results are interchangeable. A
 * hasher carries those words, a count of bytes taken in and a pending part-block between calls:
 * update first completes the pending block, then hashes whole blocks in place, then keeps the
 * remainder. finish pads what is pending, writes the digest and resets, and the hex functions are
 * wrappers over it.
 */
#include "sha256.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "portable.hpp"

// The SHA instructions, where the build may use them (checked at run time).
#if defined(OSTREL_X86_64) && !defined(OSTREL_PORTABLE_ONLY)
#define OSTREL_SHA_NI 1
#endif

#if defined(OSTREL_SHA_NI)
#include <immintrin.h>
#endif

namespace ostrel {
namespace {

// The 16-byte alignment is required by the SHA paths, which read four constants at a time with the
// aligned load _mm_load_si128. Their offsets must therefore stay multiples of four.
alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

constexpr std::uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Each byte is widened to an unsigned 32-bit value before the shift; left as a promoted int, a
// first byte of 0x80 or more would be shifted into the sign bit. Bytes 01 02 03 04 give 0x01020304
// whatever the byte order of the machine.
inline std::uint32_t load_be32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
         (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

inline void store_be32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// ---- portable compression ------------------------------------------------

// One round; the caller rotates the roles of the eight working variables
// instead of moving values between them.
#define OSTREL_SHA_ROUND(a, b, c, d, e, f, g, h, k, w)                                 \
  do {                                                                                 \
    std::uint32_t t1 = (h) + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) + \
                       (((e) & (f)) ^ (~(e) & (g))) + (k) + (w);                       \
    std::uint32_t t2 = (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) +       \
                       (((a) & (b)) ^ ((a) & (c)) ^ ((b) & (c)));                      \
    (d) += t1;                                                                         \
    (h) = t1 + t2;                                                                     \
  } while (0)

// Next message word in the 16-word ring: W[t] from W[t-16], W[t-15], W[t-7], W[t-2].
#define OSTREL_SHA_SCHEDULE(w, j)                                                    \
  (w[j] += (std::rotr(w[((j) + 14) & 15], 17) ^ std::rotr(w[((j) + 14) & 15], 19) ^ \
            (w[((j) + 14) & 15] >> 10)) +                                           \
           w[((j) + 9) & 15] +                                                      \
           (std::rotr(w[((j) + 1) & 15], 7) ^ std::rotr(w[((j) + 1) & 15], 18) ^    \
            (w[((j) + 1) & 15] >> 3)))

// Eight rounds bring the rotated names back to where they began, so uses can follow one another
// with no moves between them. It needs a to h in scope. OSTREL_SHA_ROUND expands its w argument
// exactly once, and must keep doing so, because the schedule expressions passed as W0 to W7 modify
// the ring as they are evaluated.
#define OSTREL_SHA_EIGHT(r, W0, W1, W2, W3, W4, W5, W6, W7)                 \
  do {                                                                      \
    OSTREL_SHA_ROUND(a, b, c, d, e, f, g, h, kRound[(r) + 0], W0);          \
    OSTREL_SHA_ROUND(h, a, b, c, d, e, f, g, kRound[(r) + 1], W1);          \
    OSTREL_SHA_ROUND(g, h, a, b, c, d, e, f, kRound[(r) + 2], W2);          \
    OSTREL_SHA_ROUND(f, g, h, a, b, c, d, e, kRound[(r) + 3], W3);          \
    OSTREL_SHA_ROUND(e, f, g, h, a, b, c, d, kRound[(r) + 4], W4);          \
    OSTREL_SHA_ROUND(d, e, f, g, h, a, b, c, kRound[(r) + 5], W5);          \
    OSTREL_SHA_ROUND(c, d, e, f, g, h, a, b, kRound[(r) + 6], W6);          \
    OSTREL_SHA_ROUND(b, c, d, e, f, g, h, a, kRound[(r) + 7], W7);          \
  } while (0)

// Reads blocks * 64 bytes from p, with no alignment needed, and updates the eight words of state
// in place. With zero blocks the state is left as it was.
void compress_portable(std::uint32_t* state, const std::uint8_t* p, std::size_t blocks) noexcept {
  for (; blocks != 0; --blocks, p += 64) {
    std::uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(p + 4 * i);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];

    OSTREL_SHA_EIGHT(0, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
    OSTREL_SHA_EIGHT(8, w[8], w[9], w[10], w[11], w[12], w[13], w[14], w[15]);
    // Each pass replaces all sixteen ring words, in index order, just before the round that uses
    // them. At r = 16, w[0] still holds W[0] and becomes W[16] from w[14], w[9] and w[1]; two
    // rounds later w[2] reads w[0], which by then is W[16], as the recurrence needs. Computing the
    // words in another order would mix old and new values.
    for (int r = 16; r < 64; r += 16) {
      OSTREL_SHA_EIGHT(r, OSTREL_SHA_SCHEDULE(w, 0), OSTREL_SHA_SCHEDULE(w, 1),
                       OSTREL_SHA_SCHEDULE(w, 2), OSTREL_SHA_SCHEDULE(w, 3),
                       OSTREL_SHA_SCHEDULE(w, 4), OSTREL_SHA_SCHEDULE(w, 5),
                       OSTREL_SHA_SCHEDULE(w, 6), OSTREL_SHA_SCHEDULE(w, 7));
      OSTREL_SHA_EIGHT(r + 8, OSTREL_SHA_SCHEDULE(w, 8), OSTREL_SHA_SCHEDULE(w, 9),
                       OSTREL_SHA_SCHEDULE(w, 10), OSTREL_SHA_SCHEDULE(w, 11),
                       OSTREL_SHA_SCHEDULE(w, 12), OSTREL_SHA_SCHEDULE(w, 13),
                       OSTREL_SHA_SCHEDULE(w, 14), OSTREL_SHA_SCHEDULE(w, 15));
    }

    // The working variables are added to the state the block started from, modulo 2^32, rather
    // than replacing it. The sum is the starting state of the next block.
    state[0] += a; state[1] += b; state[2] += c; state[3] += d;
    state[4] += e; state[5] += f; state[6] += g; state[7] += h;
  }
}

#undef OSTREL_SHA_EIGHT
#undef OSTREL_SHA_SCHEDULE
#undef OSTREL_SHA_ROUND

// ---- SHA-extension compression (x86-64) -----------------------------------

#if defined(OSTREL_SHA_NI)

bool detect_shani() noexcept {
  unsigned r[4] = {};  // eax, ebx, ecx, edx
  if (!port::cpuid(1, 0, r)) return false;
  // The leaf 1 flags have to be taken out of r here, because the leaf 7 query below reuses the
  // same array. A failed query counts as the instructions being absent.
  const bool ssse3 = (r[2] & (1u << 9)) != 0;
  const bool sse41 = (r[2] & (1u << 19)) != 0;
  if (!port::cpuid(7, 0, r)) return false;
  const bool sha = (r[1] & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
}

// The SHA instructions keep the state as two vectors, ABEF and CDGH (A in
// the highest lane); sha256rnds2 does two rounds, so each group of four
// message words takes two of them.
OSTREL_TARGET("sha,sse4.1,ssse3") inline void load_state(const std::uint32_t* state, __m128i& st0, __m128i& st1) noexcept {
  // The lane notes on these lines name the highest lane first, so DCBA means state[0] is in the
  // lowest lane.
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));  // DCBA
  st1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));      // HGFE
  tmp = _mm_shuffle_epi32(tmp, 0xB1);                                      // CDAB
  st1 = _mm_shuffle_epi32(st1, 0x1B);                                      // EFGH
  // This has to precede the blend, which overwrites st1: the EF half is taken from it here, the GH
  // half there.
  st0 = _mm_alignr_epi8(tmp, st1, 8);                                      // ABEF
  st1 = _mm_blend_epi16(st1, tmp, 0xF0);                                   // CDGH
}

// Undoes load_state, returning the words to the order state[0] to state[7] that compress_portable
// and finish use. As there, st1 is overwritten last, since the blend still needs its DC half.
OSTREL_TARGET("sha,sse4.1,ssse3") inline void store_state(std::uint32_t* state, __m128i st0, __m128i st1) noexcept {
  const __m128i tmp = _mm_shuffle_epi32(st0, 0x1B);  // FEBA
  st1 = _mm_shuffle_epi32(st1, 0xB1);                // DCHG
  st0 = _mm_blend_epi16(tmp, st1, 0xF0);             // DCBA
  st1 = _mm_alignr_epi8(st1, tmp, 8);                // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), st0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), st1);
}

// Loads sixteen bytes from any alignment and reverses the bytes within each 32-bit lane, giving
// the same values as four load_be32 calls. The first word lands in the lowest lane, where
// sha256rnds2 looks for the earlier round.
OSTREL_TARGET("sha,sse4.1,ssse3") inline __m128i load_words(const std::uint8_t* p) noexcept {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), byte_swap);
}

// m0 holds W[t-16..t-13], m1 W[t-12..t-9], m2 W[t-8..t-5], m3 W[t-4..t-1];
// m0 becomes W[t..t+3].
#define OSTREL_SHANI_SCHEDULE(m0, m1, m2, m3)                                              \
  m0 = _mm_sha256msg2_epu32(                                                               \
      _mm_add_epi32(_mm_sha256msg1_epu32(m0, m1), _mm_alignr_epi8(m3, m2, 4)), m3)

// The state stays in its two-vector form across all the blocks, so the cost of rearranging it is
// paid once per call and not once per block. This is why one call with many blocks is better than
// many calls with one.
OSTREL_TARGET("sha,sse4.1,ssse3") void compress_shani(
    std::uint32_t* state, const std::uint8_t* p, std::size_t blocks) noexcept {
  __m128i st0, st1;
  load_state(state, st0, st1);

// sha256rnds2 uses only the two low lanes of t, so the shuffle by 0x0E brings the upper two sums
// down for the second pair of rounds. The instruction returns the new ABEF, while the old ABEF
// serves as the new CDGH; st0 and st1 thus swap roles after the first call and are back in place
// after the second.
#define OSTREL_SHANI_ROUNDS(m, r)                                                       \
  do {                                                                                  \
    __m128i t = _mm_add_epi32(m, _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + (r)))); \
    st1 = _mm_sha256rnds2_epu32(st1, st0, t);                                           \
    t = _mm_shuffle_epi32(t, 0x0E);                                                     \
    st0 = _mm_sha256rnds2_epu32(st0, st1, t);                                           \
  } while (0)

// The four vectors form a ring whose oldest member is replaced at each step. With r = 16, m0 turns
// from W[0..3] into W[16..19] and feeds rounds 16 to 19; m1 then becomes W[20..23] with m0 as the
// newest. The argument order must rotate in this way, since the schedule finds W[t-7..t-4] by
// joining its third and fourth arguments.
#define OSTREL_SHANI_SIXTEEN(r)                    \
  do {                                             \
    OSTREL_SHANI_SCHEDULE(m0, m1, m2, m3);         \
    OSTREL_SHANI_ROUNDS(m0, (r) + 0);              \
    OSTREL_SHANI_SCHEDULE(m1, m2, m3, m0);         \
    OSTREL_SHANI_ROUNDS(m1, (r) + 4);              \
    OSTREL_SHANI_SCHEDULE(m2, m3, m0, m1);         \
    OSTREL_SHANI_ROUNDS(m2, (r) + 8);              \
    OSTREL_SHANI_SCHEDULE(m3, m0, m1, m2);         \
    OSTREL_SHANI_ROUNDS(m3, (r) + 12);             \
  } while (0)

  for (; blocks != 0; --blocks, p += 64) {
    const __m128i abef = st0;
    const __m128i cdgh = st1;
    __m128i m0 = load_words(p), m1 = load_words(p + 16), m2 = load_words(p + 32), m3 = load_words(p + 48);
    OSTREL_SHANI_ROUNDS(m0, 0);
    OSTREL_SHANI_ROUNDS(m1, 4);
    OSTREL_SHANI_ROUNDS(m2, 8);
    OSTREL_SHANI_ROUNDS(m3, 12);
    OSTREL_SHANI_SIXTEEN(16);
    OSTREL_SHANI_SIXTEEN(32);
    OSTREL_SHANI_SIXTEEN(48);
    // Both operands have the same lane order, so the per-block addition works on the packed form
    // without unpacking it.
    st0 = _mm_add_epi32(st0, abef);
    st1 = _mm_add_epi32(st1, cdgh);
  }

#undef OSTREL_SHANI_SIXTEEN
#undef OSTREL_SHANI_ROUNDS

  store_state(state, st0, st1);
}

// Two messages' blocks side by side, one of each per step: the rounds of one
// run while those of the other wait on their results, which one message at
// a time leaves the unit idle for (about half as fast again, for two).
OSTREL_TARGET("sha,sse4.1,ssse3") void compress_shani_pair(
    std::uint32_t* state_a, const std::uint8_t* p, std::uint32_t* state_b, const std::uint8_t* q,
    std::size_t blocks) noexcept {
  // As in compress_shani, the first vector of each pair is ABEF and the second CDGH. The two
  // states must be distinct arrays: both are read here and written back at the end, so with a
  // shared one the second store would discard the first message's result.
  __m128i a0, a1, b0, b1;
  load_state(state_a, a0, a1);
  load_state(state_b, b0, b1);

// The two messages share only the round constants, so their instructions can be interleaved
// freely; within one message the order of the two sha256rnds2 calls and the shuffle between them
// must stay.
#define OSTREL_SHANI_ROUNDS_PAIR(x, y, r)                                                \
  do {                                                                                   \
    const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + (r)));    \
    __m128i tx = _mm_add_epi32(x, k), ty = _mm_add_epi32(y, k);                          \
    a1 = _mm_sha256rnds2_epu32(a1, a0, tx);                                              \
    b1 = _mm_sha256rnds2_epu32(b1, b0, ty);                                              \
    tx = _mm_shuffle_epi32(tx, 0x0E);                                                    \
    ty = _mm_shuffle_epi32(ty, 0x0E);                                                    \
    a0 = _mm_sha256rnds2_epu32(a0, a1, tx);                                              \
    b0 = _mm_sha256rnds2_epu32(b0, b1, ty);                                              \
  } while (0)

// The next four words of both schedules (x and y), then their four rounds.
#define OSTREL_SHANI_STEP_PAIR(i, j, k, l, r)                                            \
  do {                                                                                   \
    OSTREL_SHANI_SCHEDULE(x##i, x##j, x##k, x##l);                                       \
    OSTREL_SHANI_SCHEDULE(y##i, y##j, y##k, y##l);                                       \
    OSTREL_SHANI_ROUNDS_PAIR(x##i, y##i, r);                                             \
  } while (0)

// The first four arguments of each step must be literal digits, because they are pasted onto x and
// y to form the variable names.
#define OSTREL_SHANI_SIXTEEN_PAIR(r)                                                     \
  do {                                                                                   \
    OSTREL_SHANI_STEP_PAIR(0, 1, 2, 3, (r) + 0);                                         \
    OSTREL_SHANI_STEP_PAIR(1, 2, 3, 0, (r) + 4);                                         \
    OSTREL_SHANI_STEP_PAIR(2, 3, 0, 1, (r) + 8);                                         \
    OSTREL_SHANI_STEP_PAIR(3, 0, 1, 2, (r) + 12);                                        \
  } while (0)

  // One count drives both inputs, so p and q must each have that many whole blocks.
  for (; blocks != 0; --blocks, p += 64, q += 64) {
    const __m128i abef_a = a0, cdgh_a = a1, abef_b = b0, cdgh_b = b1;
    __m128i x0 = load_words(p), x1 = load_words(p + 16), x2 = load_words(p + 32), x3 = load_words(p + 48);
    __m128i y0 = load_words(q), y1 = load_words(q + 16), y2 = load_words(q + 32), y3 = load_words(q + 48);
    OSTREL_SHANI_ROUNDS_PAIR(x0, y0, 0);
    OSTREL_SHANI_ROUNDS_PAIR(x1, y1, 4);
    OSTREL_SHANI_ROUNDS_PAIR(x2, y2, 8);
    OSTREL_SHANI_ROUNDS_PAIR(x3, y3, 12);
    OSTREL_SHANI_SIXTEEN_PAIR(16);
    OSTREL_SHANI_SIXTEEN_PAIR(32);
    OSTREL_SHANI_SIXTEEN_PAIR(48);
    a0 = _mm_add_epi32(a0, abef_a);
    a1 = _mm_add_epi32(a1, cdgh_a);
    b0 = _mm_add_epi32(b0, abef_b);
    b1 = _mm_add_epi32(b1, cdgh_b);
  }

#undef OSTREL_SHANI_SIXTEEN_PAIR
#undef OSTREL_SHANI_STEP_PAIR
#undef OSTREL_SHANI_ROUNDS_PAIR

  store_state(state_a, a0, a1);
  store_state(state_b, b0, b1);
}

#undef OSTREL_SHANI_SCHEDULE

#endif  // OSTREL_SHA_NI

// Expects a value that sha256_resolve has returned. ShaNi is acted on with no further CPU check,
// and anything else takes the portable routine.
inline void compress(Sha256Impl impl, std::uint32_t* state, const std::uint8_t* p,
                     std::size_t blocks) noexcept {
#if defined(OSTREL_SHA_NI)
  if (impl == Sha256Impl::ShaNi) {
    compress_shani(state, p, blocks);
    return;
  }
#else
  (void)impl;
#endif
  compress_portable(state, p, blocks);
}

}  // namespace

bool sha256_shani_available() noexcept {
#if defined(OSTREL_SHA_NI)
  // The processor is queried on the first call only; initialization of a local static is also safe
  // when several threads arrive together.
  static const bool available = detect_shani();
  return available;
#else
  return false;
#endif
}

// Auto and ShaNi are handled alike, and Auto is never returned, so impl_ holds a concrete choice
// that the tests in update_pair can compare directly.
Sha256Impl sha256_resolve(Sha256Impl impl) noexcept {
  if (impl == Sha256Impl::Portable) return Sha256Impl::Portable;
  return sha256_shani_available() ? Sha256Impl::ShaNi : Sha256Impl::Portable;
}

Sha256::Sha256(Sha256Impl impl) noexcept : impl_(sha256_resolve(impl)) { reset(); }

// The bytes in buffer_ are left as they are: only the first buffered_ of them count, and that is
// now zero.
void Sha256::reset() noexcept {
  std::memcpy(state_, kInitial, sizeof state_);
  total_ = 0;
  buffered_ = 0;
}

// On return either size is 0 or buffered_ is 0, and both callers build on that. With 60 bytes
// pending and 100 given, it takes 4, hashes the full block and leaves 96 for the caller. An empty
// pending block is skipped so that whole blocks need not be copied through the buffer.
void Sha256::top_up(const std::uint8_t*& p, std::size_t& size) noexcept {
  if (buffered_ == 0 || size == 0) return;
  const std::size_t take = std::min(size, kBlockSize - buffered_);
  std::memcpy(buffer_ + buffered_, p, take);
  buffered_ += take;
  total_ += take;
  p += take;
  size -= take;
  if (buffered_ < kBlockSize) return;
  compress(impl_, state_, buffer_, 1);
  buffered_ = 0;
}

void Sha256::update(const void* data, std::size_t size) noexcept {
  const auto* p = static_cast<const std::uint8_t*>(data);
  top_up(p, size);
  if (size == 0) return;  // what was given fitted in the pending block
  // Counts only what remains, as top_up has already added the bytes it took.
  total_ += size;
  // Whole blocks straight from the caller's memory, in one call.
  const std::size_t blocks = size / kBlockSize;
  if (blocks != 0) {
    compress(impl_, state_, p, blocks);
    p += blocks * kBlockSize;
    size -= blocks * kBlockSize;
  }
  // Fewer than 64 bytes are left and the pending block is empty at this point, so they go to the
  // start of the buffer. For 150 bytes given to a fresh hasher, two blocks are hashed and 22 bytes
  // are kept.
  if (size != 0) {
    std::memcpy(buffer_, p, size);
    buffered_ = size;
  }
}

void Sha256::update_pair(Sha256& a, std::string_view x, Sha256& b, std::string_view y) noexcept {
#if defined(OSTREL_SHA_NI)
  // The same object passed twice must take x and then y in sequence, so it falls through to the
  // plain updates below.
  if (a.impl_ == Sha256Impl::ShaNi && b.impl_ == Sha256Impl::ShaNi && &a != &b) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(x.data());
    const auto* q = reinterpret_cast<const std::uint8_t*>(y.data());
    std::size_t n = x.size(), m = y.size();
    // Each completes the block it holds; then whole blocks of both in step.
    a.top_up(p, n);
    b.top_up(q, m);
    // The paired routine reads straight from the callers' texts, so both hashers must be at a
    // block boundary. One that is not has used up its text in top_up, and there is nothing to
    // pair.
    if (a.buffered_ == 0 && b.buffered_ == 0) {
      // The shorter text sets the count. With 200 and 130 bytes left, two blocks of each are
      // hashed together, and the updates below take the other 72 and 2.
      const std::size_t blocks = std::min(n, m) / kBlockSize;
      if (blocks != 0) {
        compress_shani_pair(a.state_, p, b.state_, q, blocks);
        const std::size_t bytes = blocks * kBlockSize;
        // The paired routine touches only the states, so the byte counts that finish relies on are
        // advanced here.
        a.total_ += bytes;
        b.total_ += bytes;
        p += bytes;
        q += bytes;
        n -= bytes;
        m -= bytes;
      }
    }
    a.update(p, n);
    b.update(q, m);
    return;
  }
#endif
  a.update(x);
  b.update(y);
}

void Sha256::finish(std::uint8_t out[kDigestSize]) noexcept {
  // total_ includes the bytes still pending, so this is the length of the whole message; the
  // product wraps modulo 2^64.
  const std::uint64_t bit_length = total_ * 8;
  // Padding: 0x80, zeros up to 56 mod 64, then the length in bits (big-endian).
  std::uint8_t tail[2 * kBlockSize] = {};
  std::memcpy(tail, buffer_, buffered_);
  tail[buffered_] = 0x80;
  // The 0x80 byte and the 8-byte length need nine free bytes. With 55 pending they just fill one
  // block; with 56 the length has no room and a second block is added. At most 63 bytes are ever
  // pending, so two blocks suffice.
  const std::size_t tail_size = buffered_ < 56 ? kBlockSize : 2 * kBlockSize;
  for (int i = 0; i < 8; ++i) {
    // The lowest byte goes last: a 3-byte message has 24 bits, so the final byte is 0x18 and the
    // seven before it are zero.
    tail[tail_size - 1 - i] = static_cast<std::uint8_t>(bit_length >> (8 * i));
  }
  compress(impl_, state_, tail, tail_size / kBlockSize);
  for (int i = 0; i < 8; ++i) store_be32(out + 4 * i, state_[i]);
  // The message is gone after this, so calling finish again at once gives the digest of the empty
  // message.
  reset();
}

namespace {

// Writes exactly 64 characters and no terminator, the high half of each byte first: 0xAF becomes
// "af". Like finish, it leaves the hasher reset.
void finish_hex_into(Sha256& hasher, char out[64]) noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint8_t digest[Sha256::kDigestSize];
  hasher.finish(digest);
  for (std::size_t i = 0; i < Sha256::kDigestSize; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
}

}  // namespace

std::string Sha256::finish_hex() {
  // The string is allocated before the hasher is finished, so if the allocation throws, the
  // message hashed so far is still intact.
  std::string hex(2 * kDigestSize, '\0');
  finish_hex_into(*this, hex.data());
  return hex;
}

// The hasher and digest live on the stack and nothing is allocated, which lets this form be
// noexcept while sha256_hex, which builds a string, is not.
void sha256_hex_into(std::string_view bytes, char out[64], Sha256Impl impl) noexcept {
  Sha256 hasher(impl);
  hasher.update(bytes);
  finish_hex_into(hasher, out);
}

std::string sha256_hex(std::string_view bytes, Sha256Impl impl) {
  std::string hex(64, '\0');
  sha256_hex_into(bytes, hex.data(), impl);
  return hex;
}

}  // namespace ostrel
