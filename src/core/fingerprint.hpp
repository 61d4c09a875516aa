// Canonical JSON text and fingerprints (SHA-256 in lower-case hex).
#pragma once

#include <algorithm>
#include <cstdint>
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

// Hashing a canonical text while it is written, so that it is never held
// whole: while a StreamingDigest is alive, writers of long lists call
// `drain_point` between elements, which hashes and clears the text written
// so far once it has grown past a chunk. Other texts written meanwhile (in
// other strings) are left alone.
class StreamingDigest {
 public:
  static constexpr std::size_t kChunk = std::size_t{1} << 18;

  StreamingDigest() : outer_(active_) {
    text_.reserve(kChunk + kChunk / 4);
    active_ = this;
  }
  ~StreamingDigest() { active_ = outer_; }
  StreamingDigest(const StreamingDigest&) = delete;
  StreamingDigest& operator=(const StreamingDigest&) = delete;

  // The buffer the text is written into.
  std::string& text() { return text_; }

  static void drain_point(std::string& out) {
    StreamingDigest* d = active_;
    if (d != nullptr && &out == &d->text_ && out.size() >= kChunk) {
      d->sha_.update(out);
      out.clear();
    }
  }

  // The fingerprint of everything written.
  std::string finish() {
    sha_.update(text_);
    text_.clear();
    return sha_.finish_hex();
  }

 private:
  static inline thread_local StreamingDigest* active_ = nullptr;
  StreamingDigest* outer_;
  std::string text_;
  Sha256 sha_;
};

// fingerprint_record for records with drain points: the same digest, with
// the canonical text held a chunk at a time.
template <class R>
std::string fingerprint_record_streamed(const R& record) {
  StreamingDigest digest;
  decode::Codec<R>::write(digest.text(), record);
  return digest.finish();
}

// Stable ascending sort by the bytes of a key.
template <class T, class Key>
void sort_by_key(std::vector<T>& items, Key&& key) {
  std::stable_sort(items.begin(), items.end(),
                   [&](const T& a, const T& b) { return std::string_view(key(a)) < std::string_view(key(b)); });
}

}  // namespace ostrel
