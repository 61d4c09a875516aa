// Columns of Arrow arrays, read through the Arrow C data interface (the
// structures below are that interface's, fixed by its ABI; nothing links to
// an Arrow library). A column is bound once to a schema and then read batch
// by batch, row by row, without copying the batch.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE
#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4
struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};
struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};
#endif
#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE
struct ArrowArrayStream {
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};
#endif
}

namespace ostrel::arrow {

// Input the reader cannot use at all (a missing column, a type no field
// takes, a malformed array): thrown, and reported as bad input rather than
// as a fault of the table's contents.
struct BadInput {
  std::string message;
  bool wrong_type = false;  // a column of a type its field does not take
};

// Owns a released-on-destruction schema, array or stream.
template <class T>
struct Owned {
  T value{};
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }
  void reset() {
    if (value.release) value.release(&value);
    value = T{};
  }
  T* operator->() { return &value; }
  T* get() { return &value; }
};

// The cells of a plain (not dictionary-encoded) text or large text column
// in one batch, read inline: the form loops over millions of rows take.
struct PlainText {
  const std::uint8_t* validity = nullptr;  // null: no nulls
  const char* offsets = nullptr;
  const char* data = nullptr;
  std::int64_t offset = 0;  // of row 0 within the buffers
  bool large = false;

  bool is_null(std::int64_t row) const {
    const std::int64_t i = row + offset;
    return validity && !((validity[i >> 3] >> (i & 7)) & 1);
  }
  const char* offset_address(std::int64_t row) const {
    return offsets + (row + offset) * (large ? 8 : 4);
  }
  std::string_view text(std::int64_t row) const {
    const char* at = offset_address(row);
    std::int64_t start, end;
    if (large) {
      std::memcpy(&start, at, 8);
      std::memcpy(&end, at + 8, 8);
    } else {
      std::int32_t s, e;
      std::memcpy(&s, at, 4);
      std::memcpy(&e, at + 4, 4);
      start = s;
      end = e;
    }
    return {data + start, static_cast<std::size_t>(end - start)};
  }
};

// What a field accepts of a column.
enum class Use : std::uint8_t {
  Id,    // text, whole numbers (their decimal text), floats that are whole
  Flag,  // booleans, numbers 0 and 1
  Text,  // text only
  TextList,  // lists of text
};

class Column {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Signed, Unsigned, Float, Text, LargeText, TextView, List, LargeList };

  // Checks `schema` against what `use` accepts; throws BadInput naming
  // `label` (how messages name the column).
  void bind(const ArrowSchema& schema, Use use, std::string label);
  // The column's values for the next batch; `offset` is the parent's offset.
  void set(const ArrowArray& array, std::int64_t parent_offset);

  const std::string& label() const { return label_; }
  Kind kind() const { return kind_; }
  bool dictionary() const { return dict_ != nullptr; }

  bool is_null(std::int64_t row) const;
  bool has_nulls() const { return kind_ == Kind::Null || validity_ != nullptr; }
  // Text and LargeText columns (not dictionary-encoded): the character data
  // of rows `from` to `to` (exclusive), back to back, and one value's size.
  std::string_view text_span(std::int64_t from, std::int64_t to) const;
  std::int64_t text_size(std::int64_t row) const;
  // The column that holds the value of `row`, with `row` moved to its place
  // there: the dictionary for a dictionary-encoded column, else this one.
  const Column& resolve(std::int64_t& row) const {
    if (!dict_) return *this;
    row = index_at(row);
    return *dict_;
  }
  // Text kinds (after the dictionary): the value's bytes.
  std::string_view text(std::int64_t row) const;
  // Text and LargeText columns not dictionary-encoded: their cells, for
  // reading inline; nullopt for every other column.
  std::optional<PlainText> plain_text() const;
  std::int64_t signed_at(std::int64_t row) const;
  std::uint64_t unsigned_at(std::int64_t row) const;
  double float_at(std::int64_t row) const;
  bool bool_at(std::int64_t row) const;
  // List kinds: the range of child rows.
  std::pair<std::int64_t, std::int64_t> list_range(std::int64_t row) const;
  const Column& child() const { return *child_; }

 private:
  Kind kind_ = Kind::Null;
  int width_ = 0;  // bytes of a number (2 for half floats)
  std::string label_;
  const ArrowArray* array_ = nullptr;
  std::int64_t offset_ = 0;  // of row 0 within the buffers
  const std::uint8_t* validity_ = nullptr;
  // Dictionary-encoded columns: the index (this column) and the values.
  std::unique_ptr<Column> dict_;
  std::unique_ptr<Column> child_;  // list values
  std::int64_t index_at(std::int64_t row) const;
};

}  // namespace ostrel::arrow
