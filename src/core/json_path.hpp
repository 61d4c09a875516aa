// JSON paths over document text: "$", "$.sources[0].id", "$[\"odd key\"]".
// A tolerant walk of the text finds the innermost value at a byte offset
// (also in text that breaks off or goes wrong after it) and visits values
// with their paths; nothing here needs the text to be a valid document.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel::diag {

// Appends ".key" for plain keys, otherwise ["key"] with the key written as a
// JSON string.
void append_key(std::string& path, std::string_view key);
void append_index(std::string& path, std::size_t index);

// Line (from 1) and column of the byte at `offset`, the column counting that
// byte as read (so the first byte of a line is column 1), as the contract
// messages count.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset);
// The offset of a (line, column) position of a contract message: the byte
// read last, or the line's start for column 0.
std::size_t offset_of(std::string_view text, std::size_t line, std::size_t column);

// The path of the innermost value, or member (its key included), whose text
// contains the byte at `at`. When the text goes wrong before that value is
// complete, the path of what was open there; past the end of the document,
// or deeper than the walk goes, "$".
std::string path_at(std::string_view text, std::size_t at);

// One scalar value or object key met by `visit_values`: its path (for a key,
// the path of its member), the offset of its first byte, and for strings and
// keys the decoded text (for other scalars their text as written).
struct ScalarHit {
  std::string_view path;
  std::size_t offset;
  bool is_string;
  std::string_view text;
  bool is_key = false;
};

// Visits the keys and scalar values of a document in text order until
// `visit` returns false or the text goes wrong.
void visit_values(std::string_view text, const std::function<bool(const ScalarHit&)>& visit);

// The parent of a path ("$.a[0].b" -> "$.a[0]"; "$" for "$"), reading quoted
// keys as JSON strings.
std::string_view parent_path(std::string_view path);
// A path with its list indices left out: "$.a[3].b" -> "$.a[].b".
std::string path_shape(std::string_view path);

// Whether the walks of this unit go through the whole text: they give up at
// values nested more than 200 levels deep (which documents hold only in the
// values of keys their records do not know), and searches that gave up
// cannot say what lies beyond.
bool walk_reaches_everywhere(std::string_view text);

// The offset of the value at `path` (as written by append_key/append_index),
// or npos when there is none.
std::size_t find_path(std::string_view text, std::string_view path);

}  // namespace ostrel::diag
