/*
 * Maps between byte offsets, line and column positions, and JSON paths in text that may be broken.
 * A single recursive walker serves the searches: the caller sets one goal (an offset, a target
 * path or a visitor), calls run, and reads the result from the walker. The walker keeps one path
 * string that grows on the way into a member or element and is cut back only after that value
 * succeeds, so a failed walk leaves the path of what was open. The remaining functions work on
 * path or document text alone.
 */
#include "json_path.hpp"

#include <algorithm>
#include <cstdint>
#include <cctype>
#include <cstring>
#include <optional>

#include "json_text.hpp"
#include "ostrel/error.hpp"

namespace ostrel::diag {

namespace {

// Decides between the .key and ["key"] spellings. Empty keys, keys starting with a digit and keys
// with other bytes, such as "a-b", need the quoted form, because each_segment ends a plain key at
// the next '.' or '['.
bool plain_key(std::string_view key) {
  if (key.empty()) return false;
  auto c0 = static_cast<unsigned char>(key[0]);
  if (!(c0 == '_' || (c0 >= 'a' && c0 <= 'z') || (c0 >= 'A' && c0 <= 'Z'))) return false;
  return std::all_of(key.begin(), key.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// A recursive walk that forgives: it stops (rather than fails) where the
// text stops being JSON, leaving `path` at what was open there.
class Walker {
 public:
  explicit Walker(std::string_view text) : t_(text) {}

  // Innermost value containing `at`.
  std::size_t at = std::string::npos;
  std::optional<std::string> answer;
  // Offset of the value whose path is `target`.
  std::optional<std::string_view> target;
  std::size_t target_offset = std::string::npos;
  // Borrowed from the caller, so it must outlive run().
  const std::function<bool(const ScalarHit&)>* visit = nullptr;

  // A false from value() can mean success as well as failure, so the results are read from the
  // fields. If the document closed without covering `at`, the offset lies after it and the answer
  // is "$".
  void run() {
    if (!value()) {
      // A walk that went no deeper knows nothing better than the whole
      // document; any path it had open would be a guess.
      if (at != std::string::npos && !answer) answer = too_deep_ ? "$" : path_;
      return;
    }
    if (at != std::string::npos && !answer) answer = "$";
  }
  // Whether the walk gave up at a value nested more deeply than it goes.
  bool too_deep() const { return too_deep_; }

 private:
  // Bounds the recursion of value(), object() and array(): 200 open containers are walked, the
  // 201st ends the walk.
  static constexpr int kMaxDepth = 200;

  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\t' || t_[i_] == '\r')) ++i_;
  }
  bool done() const { return answer.has_value() || target_offset != std::string::npos || stopped_; }
  bool contains(std::size_t start, std::size_t end) const { return at != std::string::npos && start <= at && at < end; }

  // Reads a string whose opening quote is under the cursor into buf_.
  bool string() {
    ++i_;
    buf_.clear();
    while (i_ < t_.size()) {
      char c = t_[i_++];
      if (c == '"') return true;
      if (c != '\\') {
        buf_ += c;
        continue;
      }
      if (i_ >= t_.size()) return false;
      char e = t_[i_++];
      switch (e) {
        case 'b': buf_ += '\b'; break;
        case 'f': buf_ += '\f'; break;
        case 'n': buf_ += '\n'; break;
        case 'r': buf_ += '\r'; break;
        case 't': buf_ += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          // A high surrogate followed by a low one forms a single code point: D83D and DE00 give
          // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. If the second escape is no low surrogate,
          // the cursor goes back so that it is decoded on its own.
          if (cp >= 0xD800 && cp < 0xDC00 && i_ + 1 < t_.size() && t_[i_] == '\\' && t_[i_ + 1] == 'u') {
            std::size_t keep = i_;
            i_ += 2;
            std::uint32_t lo = 0;
            if (hex4(lo) && lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              i_ = keep;
            }
          }
          json::append_utf8(buf_, cp);
          break;
        }
        // Covers the quote, backslash and slash, and keeps the character of an unknown escape
        // instead of failing.
        default: buf_ += e;
      }
    }
    return false;
  }
  // Shifts digits into `out`, which must therefore start at zero. On failure the cursor may
  // already have moved past some digits.
  bool hex4(std::uint32_t& out) {
    if (i_ + 4 > t_.size()) return false;
    for (int k = 0; k < 4; ++k) {
      char c = t_[i_++];
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // false: the walk is over (an answer was found, or the text went wrong).
  bool value() {
    // Copied first, because walking nested containers overwrites parent_.
    const std::size_t parent = parent_;
    ws();
    if (i_ >= t_.size()) return false;
    const std::size_t start = i_;
    // Past `at` with nothing closed around it: the value open there holds it,
    // however deep the text goes on from here.
    if (at != std::string::npos && start > at) {
      // In {"a": 1} the colon is at offset 4 and the value starts at 6. Asking for 4 lands here
      // with a parent length of 1, so the answer is "$" and not "$.a".
      answer = parent == std::string::npos ? std::string("$") : path_.substr(0, parent);
      return false;
    }
    // Compared before the value is parsed, so a target is found even if its own text is broken.
    if (target && path_ == *target) {
      target_offset = start;
      return false;
    }
    const char c = t_[i_];
    if (c == '{' || c == '[') {
      // The depth is not lowered on the failing returns, since the walk is over by then.
      if (++depth_ > kMaxDepth) {
        too_deep_ = true;
        return false;
      }
      ++i_;
      if (!(c == '{' ? object() : array())) return false;
      --depth_;
    } else if (c == '"') {
      if (!string()) return false;
      if (visit && !(*visit)(ScalarHit{path_, start, true, buf_})) return stop();
    } else {
      // Takes numbers, true, false and null as one loose run of characters without checking their
      // spelling. An empty run means that no value starts here.
      while (i_ < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[i_])) || t_[i_] == '-' ||
                                t_[i_] == '+' || t_[i_] == '.')) {
        ++i_;
      }
      if (i_ == start) return false;
      if (visit && !(*visit)(ScalarHit{path_, start, false, t_.substr(start, i_ - start)})) return stop();
    }
    // Tested after the children, which have already ended the walk if one of them holds `at`. A
    // container thus answers only for bytes of its own, such as its closing bracket.
    if (contains(start, i_)) {
      answer = path_;
      return false;
    }
    return true;
  }
  bool stop() {
    stopped_ = true;
    return false;
  }

  // The first member must follow the brace directly and later ones need a comma. A comma before
  // the closing brace ends the walk, because a quote must come next.
  bool object() {
    bool first = true;
    for (;;) {
      ws();
      if (i_ >= t_.size()) return false;
      if (t_[i_] == '}') {
        ++i_;
        return true;
      }
      if (!first) {
        if (t_[i_] != ',') return false;
        ++i_;
        ws();
        if (i_ >= t_.size()) return false;
      }
      first = false;
      if (t_[i_] != '"') return false;
      const std::size_t key_start = i_;
      // `at` fell on the comma or whitespace before this key, which belongs to the object itself.
      if (at != std::string::npos && key_start > at) {
        answer = path_;
        return false;
      }
      if (!string()) return false;
      const std::size_t keep = path_.size();
      append_key(path_, buf_);
      // A byte inside the key, quotes included, counts as the member, so the path already has the
      // key appended.
      if (contains(key_start, i_)) {
        answer = path_;
        return false;
      }
      if (visit && !(*visit)(ScalarHit{path_, key_start, true, buf_, true})) return stop();
      ws();
      if (i_ >= t_.size() || t_[i_] != ':') return false;
      ++i_;
      // Set right before value(), which reads it on entry; an earlier sibling's walk may have
      // changed it.
      parent_ = keep;
      if (!value()) return false;
      path_.resize(keep);
    }
  }

  bool array() {
    std::size_t index = 0;
    for (;;) {
      ws();
      if (i_ >= t_.size()) return false;
      if (t_[i_] == ']') {
        ++i_;
        return true;
      }
      if (index > 0) {
        if (t_[i_] != ',') return false;
        ++i_;
      }
      const std::size_t keep = path_.size();
      // Appended before the value is read, so text breaking off after "[1," reports "$[1]".
      append_index(path_, index++);
      parent_ = keep;
      if (!value()) return false;
      path_.resize(keep);
    }
  }

  std::string_view t_;
  std::size_t i_ = 0;
  int depth_ = 0;
  bool stopped_ = false, too_deep_ = false;
  std::size_t parent_ = std::string::npos;  // length of the path of the value's container
  std::string path_ = "$";
  // Shared by keys and string values, so each string read overwrites the one before.
  std::string buf_;
};

}  // namespace

void append_key(std::string& path, std::string_view key) {
  if (plain_key(key)) {
    path += '.';
    path += key;
  } else {
    path += '[';
    append_json_string(path, key);
    path += ']';
  }
}

void append_index(std::string& path, std::size_t index) {
  path += '[';
  path += std::to_string(index);
  path += ']';
}

namespace {

// Start offsets of the segments of a path after "$": ".key", ["key"], [3].
template <class Each>
void each_segment(std::string_view path, Each&& each) {
  // Starts behind the "$", which is assumed and not checked.
  std::size_t k = 1;
  while (k < path.size()) {
    const std::size_t start = k;
    if (path[k] == '.') {
      ++k;
      while (k < path.size() && path[k] != '.' && path[k] != '[') ++k;
    } else if (path[k] == '[' && k + 1 < path.size() && path[k + 1] == '"') {
      // Steps over backslash pairs, so an escaped quote does not end the key, and dots or brackets
      // inside it do not split the segment. A cut-off path can push k past the end, hence the
      // clamp below.
      k += 2;
      while (k < path.size() && path[k] != '"') k += path[k] == '\\' ? 2 : 1;
      k = std::min(path.size(), k + 2);  // the quote and the bracket
    } else {
      while (k < path.size() && path[k] != ']') ++k;
      k = std::min(path.size(), k + 1);
    }
    each(start, k);
  }
}

}  // namespace

// Cuts the path where its last segment starts. The result is a view into `path` and lives no
// longer than that text.
std::string_view parent_path(std::string_view path) {
  std::size_t last = 1;
  each_segment(path, [&](std::size_t start, std::size_t) { last = start; });
  return path.substr(0, std::max<std::size_t>(last, 1));
}

std::string path_shape(std::string_view path) {
  std::string out = "$";
  each_segment(path, [&](std::size_t start, std::size_t end) {
    std::string_view seg = path.substr(start, end - start);
    // A digit after the bracket marks a list index; the quoted key ["3"] has a quote there and is
    // kept.
    if (seg.size() > 1 && seg[0] == '[' && seg[1] >= '0' && seg[1] <= '9') {
      out += "[]";
    } else {
      out += seg;
    }
  });
  return out;
}

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t k = 0; k < offset; ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return {line, offset - line_start + 1};
}

std::size_t offset_of(std::string_view text, std::size_t line, std::size_t column) {
  std::size_t start = 0;
  for (std::size_t l = 1; l < line; ++l) {
    const void* nl = std::memchr(text.data() + start, '\n', text.size() - start);
    if (!nl) break;
    start = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
  }
  return column == 0 ? start : start + column - 1;
}

std::string path_at(std::string_view text, std::size_t at) {
  Walker w(text);
  w.at = at;
  w.run();
  return w.answer.value_or("$");
}

// The path and any decoded text handed to `visit` point into the walker's buffers, which change as
// it moves on; a callback that keeps them must copy them.
void visit_values(std::string_view text, const std::function<bool(const ScalarHit&)>& visit) {
  Walker w(text);
  w.visit = &visit;
  w.run();
}

// With no goal set, only the end of the text, a syntax error or the depth limit stops the walk,
// and only the depth limit gives false.
bool walk_reaches_everywhere(std::string_view text) {
  Walker w(text);
  w.run();
  return !w.too_deep();
}

// Paths are compared as text, so `path` must use the exact spelling of the append functions. With
// duplicate keys the first match wins.
std::size_t find_path(std::string_view text, std::string_view path) {
  Walker w(text);
  w.target = path;
  w.run();
  return w.target_offset;
}

}  // namespace ostrel::diag
