/*
 * Reads cells of text, number, boolean and list columns straight out of Arrow buffers. A column is
 * bound to a schema first, which settles its kind and number width or throws BadInput; then it is
 * set to each batch, and only then can rows be read. The readers trust the bound kind and do not
 * check it again, so callers pick the one that fits. Dictionary and list columns hold a nested
 * column that is bound and set along with them. Nothing is copied: the batch must outlive the
 * column's use of it and any text returned.
 */
#include "arrow_column.hpp"

#include <cmath>
#include <cstring>

#include "json_text.hpp"

namespace ostrel::arrow {

namespace {

// `index` counts elements, not bytes. Copying with memcpy keeps the read valid when the buffer is
// not aligned for T.
template <class T>
T load(const void* buffer, std::int64_t index) {
  T v;
  std::memcpy(&v, static_cast<const char*>(buffer) + index * static_cast<std::int64_t>(sizeof(T)), sizeof(T));
  return v;
}

// Arrow bitmaps are packed from the least significant bit: index 10 is bit 2 of byte 1.
bool bit(const void* bitmap, std::int64_t index) {
  return (static_cast<const std::uint8_t*>(bitmap)[index >> 3] >> (index & 7)) & 1;
}

// Widens an IEEE half float exactly. 0x3E00 has exponent 15 and mantissa 512, so it gives (512 +
// 1024) * 2^-10 = 1.5.
double half_to_double(std::uint16_t h) {
  const int exponent = (h >> 10) & 0x1F;
  const int mantissa = h & 0x3FF;
  double v;
  if (exponent == 0) {
    // Zero and subnormals have no implicit leading bit, so 1024 is not added here.
    v = std::ldexp(mantissa, -24);
  } else if (exponent == 31) {
    v = mantissa ? std::nan("") : INFINITY;
  } else {
    v = std::ldexp(mantissa + 1024, exponent - 25);
  }
  // The sign goes on last, so 0x8000 comes out as -0.0.
  return (h & 0x8000) ? -v : v;
}

// An Arrow type as people write it, for messages.
std::string type_name(const ArrowSchema& s) {
  const std::string_view f = s.format ? s.format : "";
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"n", "null"},        {"b", "bool"},         {"c", "int8"},          {"C", "uint8"},
      {"s", "int16"},       {"S", "uint16"},       {"i", "int32"},         {"I", "uint32"},
      {"l", "int64"},       {"L", "uint64"},       {"e", "float16"},       {"f", "float"},
      {"g", "double"},      {"u", "string"},       {"U", "large_string"},  {"vu", "string_view"},
      {"z", "binary"},      {"Z", "large_binary"}, {"vz", "binary_view"},  {"+s", "struct"},
      {"+m", "map"},        {"tdD", "date32"},     {"tdm", "date64"},      {"+l", "list"},
      {"+L", "large_list"},
  };
  std::string name;
  // These formats must match in full. Those that carry parameters, such as "tsu:UTC", are matched
  // by prefix below.
  for (auto [format, label] : kNames) {
    if (f == format) name = label;
  }
  if (name.empty()) {
    if (f.rfind("ts", 0) == 0) {
      name = "timestamp";
    } else if (f.rfind("d:", 0) == 0) {
      name = "decimal";
    } else if (f.rfind("w:", 0) == 0) {
      name = "fixed_size_binary";
    } else if (f.rfind("+w:", 0) == 0) {
      name = "fixed_size_list";
    } else {
      name = "Arrow type \"" + std::string(f) + "\"";
    }
  }
  // A list names its values too, so "+l" over "u" reads "list<string>".
  if ((f == "+l" || f == "+L") && s.n_children == 1 && s.children[0]) name += "<" + type_name(*s.children[0]) + ">";
  // This replaces the name built so far, which was the index type's; messages show the type of the
  // values.
  if (s.dictionary) name = "dictionary<" + type_name(*s.dictionary) + ">";
  return name;
}

struct Format {
  Column::Kind kind;
  int width;
};

// Gives the kind and, for numbers, the bytes per value. Formats that no field takes, such as
// dates, binary and structs, give nullopt.
std::optional<Format> format_of(std::string_view f) {
  if (f.size() == 1) {
    switch (f[0]) {
      case 'n': return Format{Column::Kind::Null, 0};
      case 'b': return Format{Column::Kind::Bool, 0};
      case 'c': return Format{Column::Kind::Signed, 1};
      case 's': return Format{Column::Kind::Signed, 2};
      case 'i': return Format{Column::Kind::Signed, 4};
      case 'l': return Format{Column::Kind::Signed, 8};
      case 'C': return Format{Column::Kind::Unsigned, 1};
      case 'S': return Format{Column::Kind::Unsigned, 2};
      case 'I': return Format{Column::Kind::Unsigned, 4};
      case 'L': return Format{Column::Kind::Unsigned, 8};
      case 'e': return Format{Column::Kind::Float, 2};
      case 'f': return Format{Column::Kind::Float, 4};
      case 'g': return Format{Column::Kind::Float, 8};
      case 'u': return Format{Column::Kind::Text, 0};
      case 'U': return Format{Column::Kind::LargeText, 0};
      default: return std::nullopt;
    }
  }
  if (f == "vu") return Format{Column::Kind::TextView, 0};
  if (f == "+l") return Format{Column::Kind::List, 0};
  if (f == "+L") return Format{Column::Kind::LargeList, 0};
  return std::nullopt;
}

bool is_text(Column::Kind k) {
  return k == Column::Kind::Text || k == Column::Kind::LargeText || k == Column::Kind::TextView;
}
bool is_number(Column::Kind k) {
  return k == Column::Kind::Signed || k == Column::Kind::Unsigned || k == Column::Kind::Float;
}

}  // namespace

void Column::bind(const ArrowSchema& schema, Use use, std::string label) {
  label_ = std::move(label);
  auto refuse = [&](const char* accepted) {
    throw BadInput{"column " + label_ + " has type " + type_name(schema) + "; " + accepted, true};
  };
  const char* accepted = use == Use::Id     ? "ids are text or whole numbers"
                         : use == Use::Flag ? "flags are booleans, or the numbers 0 and 1"
                         : use == Use::Text ? "it holds JSON text"
                                            : "tags are lists of text";
  auto format = format_of(schema.format ? schema.format : "");
  if (!format) refuse(accepted);
  // For a dictionary-encoded column the format describes the index, so kind_ and width_ are the
  // index's, and the type of the values lives in dict_.
  kind_ = format->kind;
  width_ = format->width;
  // Binding again must not leave the nested columns of an earlier schema behind.
  dict_.reset();
  child_.reset();
  if (schema.dictionary) {
    // The index must be an integer; the values are read as the column's.
    if (kind_ != Kind::Signed && kind_ != Kind::Unsigned) refuse(accepted);
    auto values = format_of(schema.dictionary->format ? schema.dictionary->format : "");
    // Numbers as dictionary values are taken for ids only; JSON text needs text values.
    if (!values || !(is_text(values->kind) || (use == Use::Id && is_number(values->kind)))) refuse(accepted);
    if (use != Use::Id && use != Use::Text) refuse(accepted);
    dict_ = std::make_unique<Column>();
    dict_->bind(*schema.dictionary, use, label_);
    return;
  }
  // A column of the null type fits every use, since all its rows are null. Under TextList it has
  // no child_, so child() must not be called on it.
  bool ok = kind_ == Kind::Null;
  switch (use) {
    case Use::Id: ok = ok || is_text(kind_) || is_number(kind_); break;
    case Use::Flag: ok = ok || kind_ == Kind::Bool || is_number(kind_); break;
    case Use::Text: ok = ok || is_text(kind_); break;
    case Use::TextList:
      if (kind_ == Kind::List || kind_ == Kind::LargeList) {
        if (schema.n_children != 1 || !schema.children[0]) refuse(accepted);
        child_ = std::make_unique<Column>();
        child_->bind(*schema.children[0], Use::Text, label_);
        // A list whose values are of the null type is refused, unlike a null column itself.
        ok = child_->kind() != Kind::Null || child_->dictionary();
      }
      break;
  }
  if (!ok) refuse(accepted);
}

// Keeps a pointer to `array`, so it must stay alive and in place while rows are read. With an
// array offset of 3 and a parent offset of 2, row 0 is element 5 of the buffers.
void Column::set(const ArrowArray& array, std::int64_t parent_offset) {
  array_ = &array;
  offset_ = array.offset + parent_offset;
  // A null_count of -1 means not yet counted, so anything but 0 keeps the bitmap. A missing bitmap
  // means no nulls.
  validity_ = (array.null_count != 0 && array.n_buffers > 0) ? static_cast<const std::uint8_t*>(array.buffers[0]) : nullptr;
  // Text needs validity, offsets and data; numbers, booleans, lists and dictionary indexes need
  // validity and one more buffer.
  const std::int64_t need = kind_ == Kind::Null ? 0 : kind_ == Kind::TextView ? 3 : (is_text(kind_) && !dict_) ? 3 : 2;
  if (array.n_buffers < need) throw BadInput{"column " + label_ + ": malformed Arrow array (too few buffers)"};
  if (dict_) {
    if (!array.dictionary) throw BadInput{"column " + label_ + ": malformed Arrow array (no dictionary)"};
    // The parent's offset shifts the indexes, not the values they point to, so the dictionary
    // starts from its own offset alone. The same holds for list values below.
    dict_->set(*array.dictionary, 0);
  }
  if (child_) {
    if (array.n_children != 1 || !array.children[0]) {
      throw BadInput{"column " + label_ + ": malformed Arrow array (no list values)"};
    }
    child_->set(*array.children[0], 0);
  }
}

bool Column::is_null(std::int64_t row) const {
  if (kind_ == Kind::Null) return true;
  // The row's own validity is tested before its index is read, because the index in a null slot
  // may be anything. A valid index can still point to a null dictionary value.
  if (validity_ && !bit(validity_, row + offset_)) return true;
  if (dict_) return dict_->is_null(index_at(row));
  return false;
}

std::int64_t Column::index_at(std::int64_t row) const {
  return kind_ == Kind::Signed ? signed_at(row) : static_cast<std::int64_t>(unsigned_at(row));
}

std::string_view Column::text(std::int64_t row) const {
  if (dict_) return dict_->text(index_at(row));
  const std::int64_t i = row + offset_;
  const void* const* b = array_->buffers;
  switch (kind_) {
    case Kind::Text: {
      // Offsets have one entry more than there are rows. With offsets 0, 3, 3, 7, row 1 is empty
      // and row 2 is bytes 3 to 7.
      const auto start = load<std::int32_t>(b[1], i), end = load<std::int32_t>(b[1], i + 1);
      return {static_cast<const char*>(b[2]) + start, static_cast<std::size_t>(end - start)};
    }
    case Kind::LargeText: {
      const auto start = load<std::int64_t>(b[1], i), end = load<std::int64_t>(b[1], i + 1);
      return {static_cast<const char*>(b[2]) + start, static_cast<std::size_t>(end - start)};
    }
    case Kind::TextView: {
      // Each view takes 16 bytes and starts with the size. Up to 12 bytes of text follow inline;
      // longer text has a 4-byte prefix there, skipped here, then a buffer number and a position
      // in that buffer.
      const char* view = static_cast<const char*>(b[1]) + i * 16;
      std::int32_t size;
      std::memcpy(&size, view, 4);
      if (size <= 12) return {view + 4, static_cast<std::size_t>(size)};
      std::int32_t buffer, at;
      std::memcpy(&buffer, view + 8, 4);
      std::memcpy(&at, view + 12, 4);
      if (buffer < 0 || 2 + buffer >= array_->n_buffers) throw BadInput{"column " + label_ + ": malformed string view"};
      return {static_cast<const char*>(b[2 + buffer]) + at, static_cast<std::size_t>(size)};
    }
    // Other kinds give an empty view, which looks the same as an empty string, so the caller must
    // know the kind.
    default: return {};
  }
}

// Reads just two offsets however many rows are covered. `to` may equal the row count, and equal
// bounds give an empty span. Nulls are not looked at.
std::string_view Column::text_span(std::int64_t from, std::int64_t to) const {
  const void* const* b = array_->buffers;
  std::int64_t start, end;
  if (kind_ == Kind::Text) {
    start = load<std::int32_t>(b[1], from + offset_);
    end = load<std::int32_t>(b[1], to + offset_);
  } else {
    start = load<std::int64_t>(b[1], from + offset_);
    end = load<std::int64_t>(b[1], to + offset_);
  }
  return {static_cast<const char*>(b[2]) + start, static_cast<std::size_t>(end - start)};
}

// The result holds pointers into the current batch, so it has to be fetched again after each
// set().
std::optional<PlainText> Column::plain_text() const {
  if (dict_ || (kind_ != Kind::Text && kind_ != Kind::LargeText)) return std::nullopt;
  const void* const* b = array_->buffers;
  return PlainText{validity_, static_cast<const char*>(b[1]), static_cast<const char*>(b[2]), offset_,
                   kind_ == Kind::LargeText};
}

std::int64_t Column::text_size(std::int64_t row) const {
  const void* offsets = array_->buffers[1];
  const std::int64_t i = row + offset_;
  if (kind_ == Kind::Text) return load<std::int32_t>(offsets, i + 1) - load<std::int32_t>(offsets, i);
  return load<std::int64_t>(offsets, i + 1) - load<std::int64_t>(offsets, i);
}

// On a dictionary-encoded column this reads the index, not the value; go through resolve() first.
std::int64_t Column::signed_at(std::int64_t row) const {
  const void* data = array_->buffers[1];
  const std::int64_t i = row + offset_;
  switch (width_) {
    case 1: return load<std::int8_t>(data, i);
    case 2: return load<std::int16_t>(data, i);
    case 4: return load<std::int32_t>(data, i);
    default: return load<std::int64_t>(data, i);
  }
}

// Kept apart from signed_at so that 64-bit values above the signed maximum survive.
std::uint64_t Column::unsigned_at(std::int64_t row) const {
  const void* data = array_->buffers[1];
  const std::int64_t i = row + offset_;
  switch (width_) {
    case 1: return load<std::uint8_t>(data, i);
    case 2: return load<std::uint16_t>(data, i);
    case 4: return load<std::uint32_t>(data, i);
    default: return load<std::uint64_t>(data, i);
  }
}

double Column::float_at(std::int64_t row) const {
  const void* data = array_->buffers[1];
  const std::int64_t i = row + offset_;
  switch (width_) {
    case 2: return half_to_double(load<std::uint16_t>(data, i));
    case 4: return load<float>(data, i);
    default: return load<double>(data, i);
  }
}

bool Column::bool_at(std::int64_t row) const { return bit(array_->buffers[1], row + offset_); }

// The end is exclusive, and both bounds are rows to pass to child(), which adds its own offset.
std::pair<std::int64_t, std::int64_t> Column::list_range(std::int64_t row) const {
  const std::int64_t i = row + offset_;
  if (kind_ == Kind::List) return {load<std::int32_t>(array_->buffers[1], i), load<std::int32_t>(array_->buffers[1], i + 1)};
  return {load<std::int64_t>(array_->buffers[1], i), load<std::int64_t>(array_->buffers[1], i + 1)};
}

}  // namespace ostrel::arrow
