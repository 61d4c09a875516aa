// Large buffers and the pages under them: huge pages for large fresh
// buffers, and freed memory handed back to the system while a long
// operation goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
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

// `bytes` bytes of zeroed memory (null for none), given back by
// free_zeroed with the same size and `huge`. With `huge`, a block of 2 MiB
// or more is mapped on its own at a 2 MiB boundary and asked to be in huge
// pages, whatever its size (the advice then never reaches a shared heap),
// and comes zeroed as fresh pages do, with no pass writing the zeros.
void* allocate_zeroed(std::size_t bytes, bool huge);
void free_zeroed(void* p, std::size_t bytes, bool huge) noexcept;

// A fixed array of `n` zeroed elements (see allocate_zeroed), for elements
// whose all-zero bytes are their empty state.
template <class T>
class ZeroedArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  ZeroedArray() = default;
  ZeroedArray(std::size_t n, bool huge) : size_(n), huge_(huge) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    data_ = static_cast<T*>(allocate_zeroed(n * sizeof(T), huge));
  }
  ZeroedArray(ZeroedArray&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), huge_(o.huge_) {}
  ZeroedArray& operator=(ZeroedArray&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      huge_ = o.huge_;
    }
    return *this;
  }
  ~ZeroedArray() { release(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool huge() const { return huge_; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

 private:
  void release() noexcept {
    if (data_) free_zeroed(data_, size_ * sizeof(T), huge_);
    data_ = nullptr;
    size_ = 0;
  }
  T* data_ = nullptr;
  std::size_t size_ = 0;
  bool huge_ = false;
};

// Hands the free memory the allocator holds back to the system. Blocks of a
// few megabytes that are freed come from the heap once the allocator has
// raised its threshold for mapping them on their own, and stay resident when
// freed in the middle of it; an operation that frees such blocks while it
// grows a large output calls this now and then.
void return_free_memory() noexcept;

}  // namespace ostrel
