#include "page_memory.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ostrel {

void advise_huge_pages(const void* data, std::size_t size) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  // Buffers this large are mapped on their own by the usual allocators
  // (glibc's threshold for that never rises above 32 MiB), so the advice
  // goes with the buffer when it is freed and never reaches a shared heap.
  constexpr std::size_t kLeast = std::size_t{32} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  if (size < kLeast || start > UINTPTR_MAX - size) return;
  const std::uintptr_t begin = (start + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (start + size) & ~(kHuge - 1);
  if (end <= begin) return;
  // Refusal (no huge pages configured, or not this kind of memory) leaves
  // the buffer as it was, which is all that advice may do.
  (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

void return_free_memory() noexcept {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace ostrel
