// Large fresh buffers on transparent huge pages, where the system grants
// them on request: the first touch of a buffer of hundreds of megabytes then
// takes one fault per 2 MiB instead of one per 4 KiB.
#pragma once

#include <cstddef>

namespace ostrel {

// Asks for huge pages over the whole 2 MiB pages that lie inside
// [data, data + size). Advice only: nothing happens for small buffers, on
// other systems, or when the request is refused. Best given before the
// buffer is first touched.
void advise_huge_pages(const void* data, std::size_t size) noexcept;

}  // namespace ostrel
