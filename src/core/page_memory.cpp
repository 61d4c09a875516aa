#include "page_memory.hpp"

#include <cstdint>
#include <cstring>
#include <new>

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

namespace {
constexpr std::size_t kHugePage = std::size_t{1} << 21;

#if defined(__linux__) && defined(MADV_HUGEPAGE)
bool maps_huge(std::size_t bytes, bool huge) { return huge && bytes >= kHugePage; }
std::size_t mapped_size(std::size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }
#endif
}  // namespace

void* allocate_zeroed(std::size_t bytes, bool huge) {
  if (bytes == 0) return nullptr;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (maps_huge(bytes, huge)) {
    // Mapped a huge page larger, then trimmed to a boundary at both ends.
    if (bytes > SIZE_MAX - 2 * kHugePage) throw std::bad_alloc();
    const std::size_t size = mapped_size(bytes);
    void* m = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(m);
    const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
    if (begin != start) (void)munmap(m, begin - start);
    if (const std::size_t tail = start + size + kHugePage - (begin + size)) {
      (void)munmap(reinterpret_cast<void*>(begin + size), tail);
    }
    (void)madvise(reinterpret_cast<void*>(begin), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(begin);
  }
#else
  (void)huge;
#endif
  // From the heap, as any buffer: it may reuse pages freed there.
  void* p = ::operator new(bytes);
  std::memset(p, 0, bytes);
  return p;
}

void free_zeroed(void* p, std::size_t bytes, bool huge) noexcept {
  if (!p) return;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (maps_huge(bytes, huge)) {
    (void)munmap(p, mapped_size(bytes));
    return;
  }
#else
  (void)bytes;
  (void)huge;
#endif
  ::operator delete(p);
}

void return_free_memory() noexcept {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace ostrel
