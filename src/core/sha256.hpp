// SHA-256 (FIPS 180-4), written here so the core needs no crypto library.
// Fingerprints hash whole canonical texts, so throughput matters: on x86-64
// CPUs with the SHA extensions the compression runs on them, chosen once at
// run time; everywhere else a portable C++ compression is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel {

// Which compression function a hasher uses. `Auto` takes the SHA extensions
// when the CPU has them. `ShaNi` asks for them explicitly and quietly falls
// back to `Portable` where they are missing, so a caller never crashes on an
// older CPU; `sha256_resolve` tells which one a request ends up with. Tests
// pass `Portable` to check that path on machines where `Auto` would not.
enum class Sha256Impl : std::uint8_t { Auto, Portable, ShaNi };

// True when this build and this CPU can run the SHA-extension path.
bool sha256_shani_available() noexcept;

// The implementation a request resolves to: `Portable` or `ShaNi`.
Sha256Impl sha256_resolve(Sha256Impl impl) noexcept;

// Streaming hasher. `finish` writes the digest and resets the hasher, so one
// object can hash several messages in turn.
class Sha256 {
 public:
  static constexpr std::size_t kDigestSize = 32;
  static constexpr std::size_t kBlockSize = 64;

  explicit Sha256(Sha256Impl impl = Sha256Impl::Auto) noexcept;

  void update(const void* data, std::size_t size) noexcept;
  void update(std::string_view bytes) noexcept { update(bytes.data(), bytes.size()); }
  // a.update(x) and b.update(y), with the blocks of both hashed side by side
  // where the SHA instructions run: two texts hashed in step take about
  // two thirds of the time of one after the other.
  static void update_pair(Sha256& a, std::string_view x, Sha256& b, std::string_view y) noexcept;
  void finish(std::uint8_t out[kDigestSize]) noexcept;
  // `finish`, with the digest as 64 lower-case hexadecimal characters.
  std::string finish_hex();
  void reset() noexcept;

  // The compression actually in use (`Portable` or `ShaNi`).
  Sha256Impl impl() const noexcept { return impl_; }

 private:
  // Fills the pending part-block from `p` (moving `p` and `size` past what it
  // took), hashing it once whole.
  void top_up(const std::uint8_t*& p, std::size_t& size) noexcept;

  std::uint32_t state_[8];
  std::uint64_t total_ = 0;  // bytes hashed so far
  std::uint8_t buffer_[kBlockSize];
  std::size_t buffered_ = 0;
  Sha256Impl impl_;
};

// Digest of `bytes` as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes, Sha256Impl impl = Sha256Impl::Auto);

// Same, written into `out` (exactly 64 characters, no terminator).
void sha256_hex_into(std::string_view bytes, char out[64],
                     Sha256Impl impl = Sha256Impl::Auto) noexcept;

}  // namespace ostrel
