// Large buffers and the pages under them: huge pages for large fresh
// buffers, and freed memory handed back to the system while a long
// operation goes on.
#pragma once

#include <cstddef>
#include <vector>

namespace ostrel {

// Asks for transparent huge pages over the whole 2 MiB pages that lie
// inside [data, data + size), where the system grants them on request: the
// first touch of a buffer of hundreds of megabytes then takes one fault per
// 2 MiB instead of one per 4 KiB. Advice only: nothing happens for buffers
// under 32 MiB, on other systems, or when the request is refused. Best given
// before the buffer is first touched.
void advise_huge_pages(const void* data, std::size_t size) noexcept;

// Room for `n` elements in `v`, the fresh pages under it asked to be huge
// ones (as above) before anything touches them.
template <class T>
void reserve_huge(std::vector<T>& v, std::size_t n) {
  if (n <= v.capacity()) return;
  v.reserve(n);
  advise_huge_pages(v.data() + v.size(), (v.capacity() - v.size()) * sizeof(T));
}

// Hands the free memory the allocator holds back to the system. Blocks of a
// few megabytes that are freed come from the heap once the allocator has
// raised its threshold for mapping them on their own, and stay resident when
// freed in the middle of it; an operation that frees such blocks while it
// grows a large output calls this now and then.
void return_free_memory() noexcept;

}  // namespace ostrel
