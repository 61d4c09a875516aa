// A free-form JSON array that stays compact while every element is a number:
// long lists of coordinates are held at 9 bytes per number and written back
// from there, instead of as generic values. Any other element turns the
// whole list into generic values; either way the list reads, fails and
// writes exactly as a generic array does.
#pragma once

#include <cmath>
#include <cstddef>
#include <string>
#include <utility>

#include "decode.hpp"
#include "json_text.hpp"

namespace ostrel {

class JsonList {
 public:
  JsonList() = default;
  // A list of generic values, kept as they are.
  explicit JsonList(json::Array values) : numeric_(false), values_(std::move(values)) {}

  std::size_t size() const { return numeric_ ? numbers_.size() : values_.size(); }
  bool empty() const { return size() == 0; }
  // Whether every element is a number held in `numbers()`; otherwise the
  // elements are `values()`.
  bool numeric() const { return numeric_; }
  const json::NumberList& numbers() const { return numbers_; }
  const json::Array& values() const { return values_; }
  // Element k as a generic value.
  json::Value at(std::size_t k) const { return numeric_ ? numbers_.at(k) : values_[k]; }
  // For a numeric list: whether every number is finite, and whether every
  // neighbouring pair rises (falls) strictly. Worked out as the list is
  // read, while its numbers are still in cache, rather than by a later
  // pass that has to fetch them again.
  bool all_finite() const { return finite_; }
  bool rising() const { return rising_; }
  bool falling() const { return falling_; }

  // Reads the list whose '[' is under the cursor.
  void read(json::TextReader& r) {
    r.enter();
    bool first = true;
    if (!r.read_numbers(first, numbers_)) {
      // The elements read so far become generic values, the rest is read
      // as parse_value reads array elements.
      numeric_ = false;
      values_ = numbers_.to_values();
      numbers_ = {};
      do {
        values_.push_back(r.parse_value());
      } while (r.next_element(first));
    } else {
      survey();
    }
    r.end_seq();
    r.leave();
  }

  void write(std::string& out) const {
    if (numeric_) {
      json::write_numbers(out, numbers_);
    } else {
      json::write_array(out, values_);
    }
  }

 private:
  void survey() {
    const double* xs = numbers_.values.data();
    const std::size_t n = numbers_.size();
    bool finite = n == 0 || std::isfinite(xs[0]), rises = true, falls = true;
    for (std::size_t k = 1; k < n; ++k) {
      finite &= std::isfinite(xs[k]);
      rises &= xs[k - 1] < xs[k];
      falls &= xs[k] < xs[k - 1];
    }
    finite_ = finite;
    rising_ = rises;
    falling_ = falls;
  }

  bool numeric_ = true;
  bool finite_ = true, rising_ = true, falling_ = true;
  json::NumberList numbers_;
  json::Array values_;
};

}  // namespace ostrel

namespace ostrel::decode {

template <>
struct Codec<JsonList> {
  static void read(TextReader& r, JsonList& out) {
    int c = r.peek_ws();
    if (c == '[') {
      out.read(r);
      return;
    }
    if (c < 0) r.peek_error("EOF while parsing a value");
    r.invalid_type("a sequence");
  }
  static void read(const Value& v, JsonList& out) {
    if (v.kind() != Value::Kind::Array) fail_type_value(v, "a sequence");
    out = JsonList(v.as_array());
  }
  static void write(std::string& out, const JsonList& v) { v.write(out); }
};

}  // namespace ostrel::decode
