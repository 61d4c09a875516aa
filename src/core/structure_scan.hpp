// Vector passes over the structure of a text, with one portable path and,
// on x86-64, AVX2 and AVX-512 paths picked at run time from what the
// processor and the system offer. Every path gives the same result on every
// input; the fuzz harness and the test harness hold them against each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ostrel::structure {

enum class Path : std::uint8_t { Portable, Avx2, Avx512 };

// The paths in order of preference, and the name of each (as the harness
// prints it).
inline constexpr Path kPaths[] = {Path::Avx512, Path::Avx2, Path::Portable};
std::string_view path_name(Path path) noexcept;
// Whether this build has the path and this processor can run it.
bool path_available(Path path) noexcept;
// The path the passes below take here: the first available one.
Path chosen_path() noexcept;

// How far the body of a list reaches as far as its separators tell: the
// commas before the first byte that opens or closes a container or starts
// a string ([ ] { } "), and where that byte is (`size` when there is none).
// For a list of numbers, one more than `commas` is the number of elements,
// so the reader sizes its storage once instead of growing it.
//
// Over a list of strings (`Elements::Strings`), quotes do not stop the count
// but are counted too: the commas and the quotes before the first of
// [ ] { }. Strings may hold any of these bytes, so this only bounds a guess
// for sizing storage: from the start of an element, the elements left are
// at most one more than the commas and at most half the quotes, as long as
// no string holds a comma, a quote or a bracket.
enum class Elements : std::uint8_t { Plain, Strings };
struct ListExtent {
  std::size_t commas = 0;
  std::size_t quotes = 0;  // 0 for Elements::Plain
  std::size_t stop = 0;
  bool operator==(const ListExtent&) const = default;
};
ListExtent list_extent(const char* p, std::size_t size, Elements elements = Elements::Plain) noexcept;
// The same on the given path, which must be available.
ListExtent list_extent_on(Path path, const char* p, std::size_t size, Elements elements = Elements::Plain) noexcept;

}  // namespace ostrel::structure
