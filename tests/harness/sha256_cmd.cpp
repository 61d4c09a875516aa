#include <algorithm>
#include <charconv>
#include <cstdint>

#include "commands.hpp"
#include "sha256.hpp"

namespace harness {
namespace {

const char kHex[] = "0123456789abcdef";

}  // namespace

// Flags: --portable or --sha-ni pick the compression (default: what the CPU
// allows); --chunk=N feeds the input in updates of N bytes instead of one;
// --reuse hashes another message with the same hasher first, which checks
// that finish() leaves it as new.
int sha256_transform(Args flags, std::string_view input, std::string& out, std::string& err) {
  ostrel::Sha256Impl impl = ostrel::Sha256Impl::Auto;
  std::size_t chunk = 0;
  bool reuse = false;
  for (std::string_view flag : flags) {
    if (flag == "--portable") {
      impl = ostrel::Sha256Impl::Portable;
    } else if (flag == "--sha-ni") {
      // Asked for explicitly, the hardware path must really run: a silent
      // fallback would let a test of it pass on the portable code.
      if (!ostrel::sha256_shani_available()) {
        err = "sha256: this CPU or build has no SHA extensions\n";
        return kExitUsage;
      }
      impl = ostrel::Sha256Impl::ShaNi;
    } else if (flag.starts_with("--chunk=")) {
      const std::string_view number = flag.substr(8);
      const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), chunk);
      if (ec != std::errc() || end != number.data() + number.size() || chunk == 0) {
        err = "sha256: --chunk needs a positive number\n";
        return kExitUsage;
      }
    } else if (flag == "--reuse") {
      reuse = true;
    } else {
      err = "sha256: unknown option " + std::string(flag) + "\n";
      return kExitUsage;
    }
  }

  if (chunk == 0 && !reuse) {
    out += ostrel::sha256_hex(input, impl);  // the one-shot form the core uses
    return kExitOk;
  }
  ostrel::Sha256 hasher(impl);
  std::uint8_t digest[ostrel::Sha256::kDigestSize];
  if (reuse) {
    hasher.update(std::string(100, 'x'));
    hasher.finish(digest);
  }
  if (chunk == 0) chunk = input.size() + 1;
  for (std::size_t pos = 0; pos < input.size(); pos += chunk) {
    hasher.update(input.substr(pos, chunk));
  }
  hasher.finish(digest);
  for (std::uint8_t b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return kExitOk;
}

// sha256-pair [--chunk=N] FILE: the SHA-256 of the input and of the input
// from a third of its length on, hashed side by side (Sha256::update_pair)
// in updates of N and N + 7 bytes (default: the whole texts at once), so
// that the two messages differ in length and drift out of step: `A B`.
int sha256_pair_transform(Args flags, std::string_view input, std::string& out, std::string& err) {
  std::size_t chunk = 0;
  for (std::string_view flag : flags) {
    const std::string_view number = flag.substr(std::min<std::size_t>(flag.size(), 8));
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), chunk);
    if (!flag.starts_with("--chunk=") || ec != std::errc() || end != number.data() + number.size() || chunk == 0) {
      err = "sha256-pair: unknown option " + std::string(flag) + "\n";
      return kExitUsage;
    }
  }
  const std::string_view a = input, b = input.substr(input.size() / 3);
  const std::size_t step_a = chunk ? chunk : a.size() + 1, step_b = chunk ? chunk + 7 : b.size() + 1;
  ostrel::Sha256 ha, hb;
  for (std::size_t pa = 0, pb = 0; pa < a.size() || pb < b.size(); pa += step_a, pb += step_b) {
    ostrel::Sha256::update_pair(ha, a.substr(std::min(pa, a.size()), step_a), hb,
                                b.substr(std::min(pb, b.size()), step_b));
  }
  out += ha.finish_hex() + " " + hb.finish_hex();
  return kExitOk;
}

int sha256_impl_main(Args args) {
  if (!args.empty()) {
    write_stderr("sha256-impl: takes no arguments\n");
    return kExitUsage;
  }
#if defined(OSTREL_PORTABLE_ONLY)
  write_stdout("portable-only build\n");
#else
  const bool shani =
      ostrel::sha256_resolve(ostrel::Sha256Impl::Auto) == ostrel::Sha256Impl::ShaNi;
  write_stdout(shani ? "sha-ni\n" : "portable\n");
#endif
  return kExitOk;
}

}  // namespace harness
