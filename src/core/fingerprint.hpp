// Canonical JSON text and fingerprints (SHA-256 in lower-case hex).
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "decode.hpp"
#include "json_text.hpp"
#include "sha256.hpp"

namespace ostrel {

// Record form: the record's output form. Decoding the output form back
// gives the same record for every validated record (all floats read from
// text are finite), so the text is written once, directly.
template <class R>
std::string canonical_json_bytes(const R& record) {
  return decode::to_json(record);
}

// Value form: every object with its members in key order.
inline std::string canonical_value_bytes(const json::Value& v) { return json::to_text(v); }

template <class R>
std::string fingerprint_record(const R& record) {
  return sha256_hex(canonical_json_bytes(record));
}

// Stable ascending sort by the bytes of a key.
template <class T, class Key>
void sort_by_key(std::vector<T>& items, Key&& key) {
  std::stable_sort(items.begin(), items.end(),
                   [&](const T& a, const T& b) { return std::string_view(key(a)) < std::string_view(key(b)); });
}

}  // namespace ostrel
