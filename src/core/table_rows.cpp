/*
 * Reads Arrow columns into sample relation records and fold sets, and names the row and column of
 * a cell that does not read. RecordColumns ties record fields to columns in bind, takes a batch in
 * set, then reads rows or checks columns through the read_member overloads; their
 * json::DecodeError is caught and becomes a cell_error. RelationReader numbers rows across batches
 * and keeps the failures found, or hands batches to a TableIndex; SortedRelationHasher hashes
 * canonical rows, and FoldTableReader binds its own columns and fills a FoldSet. Call bind first,
 * then feed for each batch, then finish.
 */
#include "table_rows.hpp"

#include <cmath>
#include <cstring>
#include <type_traits>

#include "json_text.hpp"
#include "table_index.hpp"

namespace ostrel::tables {

using arrow::Column;
using arrow::Use;
using json::Value;
using relations::RelationIndex;

ContractError cell_error(std::string description, std::uint64_t row, std::string_view column) {
  description += " at row ";
  json::write_u64(description, row);
  description += " column ";
  description += quoted(column);
  return ContractError::serialization(JsonError{std::move(description), std::nullopt});
}

namespace {

// A null is reported as a value of the wrong type. It never returns, so callers may dereference
// their optional straight after the null test.
[[noreturn]] void fail_null(std::string_view expected) { decode::fail_type_value(Value::null(), expected); }

// The text of an id cell: text as it is, a whole number as its decimal
// digits; nullopt for a null (or a float NaN, which frames use for null).
std::optional<std::string_view> id_cell(const Column& column, std::int64_t i, std::string& scratch) {
  // The null test uses the caller's row index, so it comes before resolve, which gives the column
  // that the rest of the function reads with i.
  if (column.is_null(i)) return std::nullopt;
  const Column& c = column.resolve(i);
  switch (c.kind()) {
    case Column::Kind::Signed:
      scratch.clear();
      json::write_i64(scratch, c.signed_at(i));
      // The result is a view into scratch: the next number written to the same scratch overwrites
      // it, so two ids needed at once need two scratch strings.
      return scratch;
    case Column::Kind::Unsigned:
      scratch.clear();
      json::write_u64(scratch, c.unsigned_at(i));
      return scratch;
    case Column::Kind::Float: {
      const double d = c.float_at(i);
      if (std::isnan(d)) return std::nullopt;
      // Only whole numbers that fit a signed 64-bit integer pass: 3.0 gives "3", while 2.5 fails.
      // The upper bound, 2^63, is excluded because casting it would overflow; infinity equals its
      // own floor but fails the bounds.
      if (!(d == std::floor(d) && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) {
        decode::fail_type_value(Value::f64(d), "a string");
      }
      scratch.clear();
      json::write_i64(scratch, static_cast<std::int64_t>(d));
      return scratch;
    }
    default: return c.text(i);
  }
}

// Null and NaN count as false. A number must be exactly 0 or 1, so 2, -1 and 0.5 fail instead of
// being taken as true.
bool flag_cell(const Column& c, std::int64_t i) {
  if (c.is_null(i)) return false;
  switch (c.kind()) {
    case Column::Kind::Bool: return c.bool_at(i);
    case Column::Kind::Signed: {
      const std::int64_t v = c.signed_at(i);
      if (v != 0 && v != 1) decode::fail_type_value(Value::i64(v), "a boolean");
      return v == 1;
    }
    case Column::Kind::Unsigned: {
      const std::uint64_t v = c.unsigned_at(i);
      if (v > 1) decode::fail_type_value(Value::u64(v), "a boolean");
      return v == 1;
    }
    case Column::Kind::Float: {
      const double d = c.float_at(i);
      if (std::isnan(d)) return false;
      if (d != 0 && d != 1) decode::fail_type_value(Value::f64(d), "a boolean");
      return d == 1;
    }
    default: return false;
  }
}

// A cell of JSON text, read by the strict reader as field type T reads it.
template <class T>
void json_cell(const Column& column, std::int64_t i, T& out) {
  const Column& c = column.resolve(i);
  json::TextReader r(c.text(i), true);
  decode::Codec<T>::read(r, out);
  r.end();
}

// Throws the identifier's own message without a position; the reader that catches it adds the row
// and the column.
void check_identifier(std::string_view s) {
  if (Identifier::problem(s)) json::throw_unpositioned(Identifier::error_for(s).message());
}

// Each member type reads its cell as its JSON field reads its value.
template <class T>
constexpr Use use_of() {
  // The choice is made at compile time from the member's type. Use::Id also decides which columns
  // set() tries to keep as plain text and which ones first_bad_row may check whole.
  if constexpr (std::is_same_v<T, bool>) return Use::Flag;
  if constexpr (std::is_same_v<T, std::vector<std::string>>) return Use::TextList;
  if constexpr (std::is_same_v<T, Identifier> || std::is_same_v<T, std::optional<Identifier>>) return Use::Id;
  return Use::Text;  // JSON text: maps and records
}

// For a member that must have an id: a null fails. assign gives a true result when the text is
// refused, and the message is then built from that text.
void read_member(const Column& c, std::int64_t i, Identifier& out, std::string& scratch) {
  auto s = id_cell(c, i, scratch);
  if (!s) fail_null("a string");
  if (out.assign(*s)) json::throw_unpositioned(Identifier::error_for(*s).message());
}

void read_member(const Column& c, std::int64_t i, std::optional<Identifier>& out, std::string& scratch) {
  auto s = id_cell(c, i, scratch);
  if (!s) {
    out.reset();
    return;
  }
  // An identifier left from an earlier row is assigned over; a new one is made only when the last
  // row had none.
  if (!out) out.emplace();
  if (out->assign(*s)) json::throw_unpositioned(Identifier::error_for(*s).message());
}

void read_member(const Column& c, std::int64_t i, bool& out, std::string&) { out = flag_cell(c, i); }

void read_member(const Column& column, std::int64_t i, std::vector<std::string>& out, std::string&) {
  // The member is reused from row to row, so it is emptied before the null test; a null list
  // therefore reads as an empty list.
  out.clear();
  if (column.is_null(i)) return;
  auto [begin, end] = column.list_range(i);
  const Column& values = column.child();
  for (std::int64_t k = begin; k < end; ++k) {
    // A null list is allowed, but a null inside a list is not, as the list holds plain strings.
    if (values.is_null(k)) fail_null("a string");
    // resolve works on a copy of the index, so the loop counter k keeps its place whatever resolve
    // does to it.
    std::int64_t at = k;
    std::string_view s = values.resolve(at).text(at);
    if (!json::is_valid_utf8(s)) json::throw_unpositioned("invalid unicode code point");
    out.emplace_back(s);
  }
}

// Whether the first `limit` cells of a column without nulls are all 1 to 128
// bytes long: a loop without branches, which compilers vectorise.
template <class Offset>
bool sizes_within_id_bounds(const arrow::PlainText& cells, std::int64_t limit) {
  const char* at = cells.offset_address(0);
  std::uint64_t bad = 0;
  for (std::int64_t i = 0; i < limit; ++i) {
    Offset start, end;
    // Copied with memcpy because the offsets are reached through a char pointer, whose alignment
    // is not known here. Cell i runs from offset i to offset i + 1, so `limit` cells read limit +
    // 1 offsets.
    std::memcpy(&start, at + i * static_cast<std::int64_t>(sizeof(Offset)), sizeof(Offset));
    std::memcpy(&end, at + (i + 1) * static_cast<std::int64_t>(sizeof(Offset)), sizeof(Offset));
    // One unsigned comparison tests both bounds. Length 1 gives 0 and 128 gives 127, which pass;
    // 129 gives 128, which fails; 0 gives -1, which wraps to a huge number and fails too. The
    // results are gathered with |= so that the loop has no early exit.
    bad |= static_cast<std::uint64_t>(static_cast<std::int64_t>(end) - static_cast<std::int64_t>(start) - 1) > 127;
  }
  return bad == 0;
}

// Maps and records given as JSON text; null is their default.
template <class T>
void read_member(const Column& c, std::int64_t i, T& out, std::string&) {
  // Reset first, so that a null does not leave the previous row's value in a reused record.
  // Identifiers, flags and string lists do not come here, as the plain overloads win over this
  // template.
  out = T{};
  if (!c.is_null(i)) json_cell(c, i, out);
}

}  // namespace

std::optional<std::string_view> id_text(const Column* c, std::int64_t i, std::string& scratch) {
  return c ? id_cell(*c, i, scratch) : std::nullopt;
}

Problem check_one_row(RecordColumns<SampleRelation>& columns, std::int64_t i, std::uint64_t row, std::string_view id,
                      const std::optional<std::string_view>& origin, SampleRelation& scratch) {
  // Positions of the two fields in the record's description. They must change with it if fields
  // are added or moved, as must the columns 0 and 5 used in RelationReader::feed and the explicit
  // instantiation of read_field below.
  enum : std::size_t { kAugmented = 7, kAugmentation = 11 };
  const Column* augmented = columns.column(kAugmented);
  const Column* augmentation = columns.column(kAugmentation);
  const bool flagged = augmented && flag_cell(*augmented, i);
  const bool described = augmentation && !augmentation->is_null(i);
  if (!origin && !flagged && !described) return std::nullopt;
  (void)scratch.observation_id.assign(id);
  // Only the fields set from here on belong to row i; the rest of scratch may still hold values of
  // earlier rows.
  scratch.augmented = flagged;
  if (origin) {
    if (!scratch.origin_id) scratch.origin_id.emplace();
    (void)scratch.origin_id->assign(*origin);
  } else {
    scratch.origin_id.reset();
  }
  // Cleared first because read_field runs only when the cell holds a record; without this, a row
  // with none would be checked against an earlier row's.
  scratch.augmentation.reset();
  if (described && columns.read_field<kAugmentation>(i, row, scratch)) {
    // The caller promises a batch whose cells read, so a failure here is a broken promise between
    // methods and not bad input.
    throw InvariantViolation{"a row that read fails to read again"};
  }
  return relations::RelationIndex::check_row(scratch);
}

// Finds the column of each named field by comparing names; when two columns share a name the first
// is taken. A field with an empty name stays at -1 and reads as its default, while a name that
// matches no column is bad input.
template <class R>
void RecordColumns<R>::bind(const ArrowSchema& schema) {
  // "+s" is the Arrow C data interface's format string for a struct, whose children are the
  // table's columns.
  if (!schema.format || std::string_view(schema.format) != "+s") {
    throw BadInput{"a table's batches must be struct arrays (record batches)"};
  }
  std::size_t k = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = std::remove_cvref_t<decltype(std::declval<R&>().*(std::remove_cvref_t<decltype(f)>::member))>;
              // The comma fold runs the lambda once per field from left to right, so k counts the
              // fields in the order of names_, child_ and columns_.
              const std::size_t field = k++;
              child_[field] = -1;
              if (names_[field].empty()) return;
              for (std::int64_t c = 0; c < schema.n_children; ++c) {
                const ArrowSchema* s = schema.children[c];
                if (s && s->name && names_[field] == s->name) {
                  child_[field] = static_cast<int>(c);
                  columns_[field].bind(*s, use_of<M>(), quoted(names_[field]));
                  // Leaves the lambda for this field only; the fold goes on with the next one.
                  // Reaching the throw below means that no column matched.
                  return;
                }
              }
              throw BadInput{"column " + quoted(names_[field]) + " (for " + std::string(f.name) + ") is not in the table"};
            }(),
            ...);
      },
      decode::Record<R>::fields);
}

// Points the bound columns at a new batch, so bind must have run. It must be called again for each
// batch, as the columns and plain_ describe the current one.
template <class R>
void RecordColumns<R>::set(const ArrowArray& batch) {
  length_ = batch.length;
  for (std::size_t k = 0; k < kFields; ++k) {
    plain_[k].reset();
    if (child_[k] < 0) continue;
    // The child numbers come from the schema, so they are checked against this batch before they
    // are used as indexes.
    if (child_[k] >= batch.n_children || !batch.children[child_[k]]) throw BadInput{"a batch does not match its schema"};
    // The struct's own offset is passed on because it shifts the rows of its children: with offset
    // 10, row 0 of the batch is entry 10 of each child, before the child's own offset.
    columns_[k].set(*batch.children[child_[k]], batch.offset);
  }
  std::size_t k = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              // Names f outside decltype too: clang 14 crashes on a pack
              // element that a lambda in the fold only names there.
              (void)f;
              using M = std::remove_cvref_t<decltype(std::declval<R&>().*(std::remove_cvref_t<decltype(f)>::member))>;
              const std::size_t field = k++;
              // plain_text may give nothing for an id column; its ids then take the read_field
              // path in write_canonical.
              if (child_[field] >= 0 && use_of<M>() == Use::Id) plain_[field] = columns_[field].plain_text();
            }(),
            ...);
      },
      decode::Record<R>::fields);
}

template <class R>
void RecordColumns<R>::write_canonical(std::int64_t i, std::uint64_t row, std::string& out, R& scratch) {
  const auto& openings = decode::member_openings<R>();
  out += '{';
  bool first = true;
  [&]<std::size_t... K>(std::index_sequence<K...>) {
    (
        [&] {
          const auto& f = std::get<K>(decode::Record<R>::fields);
          using F = std::remove_cvref_t<decltype(f)>;
          // An id is written as its quoted text, which needs no escapes.
          if (plain_[K] && !plain_[K]->is_null(i)) {
            const std::string_view text = plain_[K]->text(i);
            // Starting at position 1 drops the comma that leads each opening, for the first member
            // written. `first` changes only when a member is really written, so omitted fields
            // ahead of it leave no stray comma.
            out.append(openings[K], first ? 1 : 0);
            first = false;
            const std::size_t at = out.size();
            // Grows the text once by the id and its two quotes: an id of 3 bytes adds 5. The
            // pointer is taken after the resize, which may move the buffer.
            out.resize(at + text.size() + 2);
            char* p = out.data() + at;
            *p = '"';
            std::memcpy(p + 1, text.data(), text.size());
            p[text.size() + 1] = '"';
            return;
          }
          if (read_field<K>(i, row, scratch)) throw InvariantViolation{"a row that read fails to read again"};
          const auto& member = scratch.*(F::member);
          // Tested after the read, as whether a member is left out depends on its value; nothing
          // has been appended for it yet.
          if (decode::omitted(f.emit, member)) return;
          out.append(openings[K], first ? 1 : 0);
          first = false;
          F::codec::write(out, member);
        }(),
        ...);
  }(std::make_index_sequence<kFields>{});
  out += '}';
}

// Reads the fields in order and stops at the first that fails, which makes it the one reported. On
// failure `out` holds a mix of this row and earlier ones and must not be used.
template <class R>
std::optional<ContractError> RecordColumns<R>::read(std::int64_t i, std::uint64_t row, R& out) {
  std::size_t k = 0;
  std::optional<ContractError> failure;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const std::size_t field = k++;
              // A fold cannot be broken off, so the remaining fields are passed over one by one.
              if (failure) return;
              auto& member = out.*(std::remove_cvref_t<decltype(f)>::member);
              if (child_[field] < 0) {
                // Written on every row, since a reused record could hold something else.
                member = std::remove_cvref_t<decltype(member)>{};
                return;
              }
              try {
                read_member(columns_[field], i, member, scratch_);
              } catch (json::DecodeError& e) {
                failure = cell_error(std::move(e.description), row, names_[field]);
              }
            }(),
            ...);
      },
      decode::Record<R>::fields);
  return failure;
}

// Reads one field as read() does, with the field fixed at compile time, and leaves the other
// members of `out` as they were.
template <class R>
template <std::size_t K>
std::optional<ContractError> RecordColumns<R>::read_field(std::int64_t i, std::uint64_t row, R& out) {
  using F = std::remove_cvref_t<decltype(std::get<K>(decode::Record<R>::fields))>;
  auto& member = out.*(F::member);
  if (child_[K] < 0) {
    member = std::remove_cvref_t<decltype(member)>{};
    return std::nullopt;
  }
  try {
    read_member(columns_[K], i, member, scratch_);
  } catch (json::DecodeError& e) {
    return cell_error(std::move(e.description), row, names_[K]);
  }
  return std::nullopt;
}

// Gives the first row below `limit` whose cell in field K does not read, or `limit` itself when
// there is none. The shortcuts must agree with read_member, because first_failure reads the row
// again to get the message.
template <class R>
template <std::size_t K>
std::int64_t RecordColumns<R>::first_bad_row(std::int64_t limit) {
  using F = std::remove_cvref_t<decltype(std::get<K>(decode::Record<R>::fields))>;
  using M = std::remove_cvref_t<decltype(std::declval<R&>().*(F::member))>;
  const Column& c = columns_[K];
  const bool required = std::get<K>(decode::Record<R>::fields).sort == decode::Sort::Required;
  constexpr Use use = use_of<M>();
  const auto first_null = [&](std::int64_t to) {
    if (!c.has_nulls()) return to;
    for (std::int64_t i = 0; i < to; ++i) {
      if (c.is_null(i)) return i;
    }
    return to;
  };
  // Columns with a dictionary skip the shortcuts and are read cell by cell.
  if (!c.dictionary()) {
    const Column::Kind kind = c.kind();
    if (kind == Column::Kind::Null) return required ? std::min<std::int64_t>(0, limit) : limit;
    if (use == Use::Flag && kind == Column::Kind::Bool) return limit;
    // A 64-bit integer is at most 20 characters of digits and a minus sign, within the length an
    // id may have, so only a null can fail, and only in a required field.
    if (use == Use::Id && (kind == Column::Kind::Signed || kind == Column::Kind::Unsigned)) {
      return required ? first_null(limit) : limit;
    }
    if (use == Use::Id && (kind == Column::Kind::Text || kind == Column::Kind::LargeText)) {
      // Ids of text, checked whole: every length within 1..128 (nulls aside,
      // when allowed), then every byte of the values at once.
      const arrow::PlainText cells = *c.plain_text();
      bool lengths = true;
      if (!cells.validity) {
        lengths = cells.large ? sizes_within_id_bounds<std::int64_t>(cells, limit)
                              : sizes_within_id_bounds<std::int32_t>(cells, limit);
      } else {
        // With nulls present, lengths are checked one at a time. A null cell may have a length out
        // of bounds, such as 0, when the field is optional; in a required field a null fails
        // whatever its length.
        for (std::int64_t i = 0; i < limit && lengths; ++i) {
          const std::size_t size = cells.text(i).size();
          if (size < 1 || size > 128) lengths = cells.is_null(i) && !required;
          else if (required && cells.is_null(i)) lengths = false;
        }
      }
      // A pass clears the whole column, but a miss does not yet mean a bad row: the span may take
      // in bytes that lie under nulls. The loop below then decides and finds the row.
      if (lengths && limit > 0 && Identifier::only_identifier_bytes(c.text_span(0, limit))) return limit;
    }
  }
  // Cell by cell, as the row reader reads them.
  M scratch{};
  for (std::int64_t i = 0; i < limit; ++i) {
    try {
      read_member(c, i, scratch, scratch_);
    } catch (json::DecodeError&) {
      return i;
    }
  }
  return limit;
}

// Finds the earliest bad row first and its message second, so a batch without failures never
// builds a record.
template <class R>
std::optional<RowFailure> RecordColumns<R>::first_failure(std::uint64_t first_row) {
  // Each column is searched only below the earliest bad row so far. With 100 rows, a field that
  // fails at row 40 leaves the next one rows 0 to 39; if that fails at row 12, `bad` is 12. A
  // column that fails at row 12 too changes nothing.
  std::int64_t bad = length_;
  [&]<std::size_t... K>(std::index_sequence<K...>) {
    ((bad = child_[K] < 0 ? bad : first_bad_row<K>(bad)), ...);
  }(std::make_index_sequence<kFields>{});
  if (bad == length_) return std::nullopt;
  R scratch{};
  const std::uint64_t row = first_row + static_cast<std::uint64_t>(bad);
  // Reading the row in field order picks the first failing field, whichever column's check found
  // the row.
  auto error = read(bad, row, scratch);
  if (!error) throw InvariantViolation{"a cell that failed its column's check reads"};
  return RowFailure{row, std::move(*error)};
}

// The member definitions live in this source file, so each record type used elsewhere needs an
// instantiation here.
template class RecordColumns<SampleRelation>;
// Instantiating the class does not instantiate its member templates; this line lets read_field<11>
// be called from other source files.
template std::optional<ContractError> RecordColumns<SampleRelation>::read_field<11>(std::int64_t, std::uint64_t,
                                                                                   SampleRelation&);

// ---------------------------------------------------------------------------

RelationReader::RelationReader(Columns::Names names, Options options)
    : columns_(names), options_(options), index_(options.keep) {
  // Only a whole table that needs neither a document nor kept samples uses TableIndex. The names
  // can be moved now because columns_ was given its own copy.
  if (options.mode == Mode::Whole && !options.document && options.keep != relations::RelationIndex::Keep::Samples) {
    table_ = std::make_unique<TableIndex>(std::move(names));
  }
}

// Defined here because the header only declares TableIndex, and destroying the unique_ptr needs
// the complete type.
RelationReader::~RelationReader() = default;

void RelationReader::bind(const ArrowSchema& schema) {
  // Only the pointer is kept, and feed reads through it when a TableIndex is in use, so the schema
  // must outlive the feeds.
  schema_ = &schema;
  if (!table_) columns_.bind(schema);
}

void RelationReader::feed(ArrowArray& batch, std::optional<std::uint64_t> first_row) {
  if (table_) {
    table_->feed(*schema_, batch);
    rows_ = table_->rows();
    return;
  }
  columns_.set(batch);
  if (first_row) rows_ = *first_row;
  const std::int64_t n = columns_.length();
  const bool whole = options_.mode == Mode::Whole;
  if (options_.canonical) {
    canonical_.clear();
    ends_.clear();
    ends_.reserve(static_cast<std::size_t>(n));
  }
  if (!whole && !options_.canonical) {
    // The cells of the batch at once; then the checks of single rows, while
    // the batch has no cell that fails (a table that has one fails there).
    const std::uint64_t first = rows_;
    // Advanced before any return, so the next batch is numbered correctly even when this one
    // fails.
    rows_ += static_cast<std::uint64_t>(n);
    if (auto f = columns_.first_failure(first)) {
      // Batches given with first_row may come out of table order, so a later call can still bring
      // an earlier row. Returning here leaves the single-row checks of this batch undone.
      if (!decode_failure_ || f->row < decode_failure_->row) decode_failure_.emplace(std::move(*f));
      return;
    }
    for (std::int64_t i = 0; i < n; ++i) {
      const std::uint64_t r = first + static_cast<std::uint64_t>(i);
      // Only the earliest failure is kept, so rows after one already found need no check.
      if (row_failure_ && row_failure_->row < r) break;
      // first_failure has just passed the batch, and a null in the id column would have failed
      // there, so the text is present.
      const std::string_view id = *id_text(columns_.column(0), i, scratch_);
      // Uses a scratch string of its own: when both columns hold numbers, `id` is still a view
      // into scratch_.
      const std::optional<std::string_view> origin = id_text(columns_.column(5), i, origin_scratch_);
      if (auto p = check_one_row(columns_, i, r, id, origin, row_)) {
        if (!row_failure_ || r < row_failure_->row) row_failure_.emplace(RowFailure{r, std::move(*p)});
        break;
      }
    }
    return;
  }
  // Row by row, for whole tables that keep samples or a document and for rows with canonical text.
  // Rows are counted even when they are skipped.
  for (std::int64_t i = 0; i < n; ++i) {
    const std::uint64_t r = rows_++;
    // A table that fails to decode fails there whatever its rows say.
    if (whole && decode_failure_) continue;
    if (auto e = columns_.read(i, r, row_)) {
      if (!decode_failure_ || r < decode_failure_->row) decode_failure_.emplace(RowFailure{r, std::move(*e)});
      // A row that failed still gets an end, equal to the one before it, so that ends_ has one
      // entry per row. Texts of 40 and 60 bytes around a failed row give 40, 40, 100.
      if (options_.canonical) ends_.push_back(static_cast<std::int64_t>(canonical_.size()));
      continue;
    }
    if (whole) {
      index_.add(row_);
      if (options_.document) {
        // Row 0 opens the document and each later row brings its own comma, so the rows must be
        // numbered from 0.
        document_ += r == 0 ? "{\"rows\":[" : ",";
        decode::write_record_sparse(document_, row_);
      }
      continue;
    }
    if (auto p = RelationIndex::check_row(row_)) {
      if (!row_failure_ || r < row_failure_->row) row_failure_.emplace(RowFailure{r, std::move(*p)});
    }
    // The text is written even when the row's check failed; only a row that did not decode goes
    // without.
    if (options_.canonical) {
      decode::write_record(canonical_, row_);
      ends_.push_back(static_cast<std::int64_t>(canonical_.size()));
    }
  }
}

// Decoding failures come before the index's findings. With a document, call this once, as each
// call would append the closing text again.
Problem RelationReader::finish() {
  if (table_) return table_->finish();
  if (decode_failure_) return decode_failure_->error;
  // Without rows, feed never wrote the opening, so the whole empty text is added here.
  if (options_.document) document_ += rows_ == 0 ? "{\"rows\":[]}" : "]}";
  return index_.finish();
}

void RelationReader::reserve(std::uint64_t rows) {
  if (table_) table_->reserve(rows);
}

std::string RelationReader::fingerprint() { return table_ ? table_->fingerprint() : index_.fingerprint(); }

Problem SortedRelationHasher::feed(const ArrowArray& batch) {
  columns_.set(batch);
  std::string& text = out_.out();
  for (std::int64_t i = 0; i < columns_.length(); ++i) {
    if (auto e = columns_.read(i, rows_, row_)) return e;
    // The old value of rows_ is tested, so each row but the very first gets a comma, across
    // batches too. The count moves only after a successful read, so a failure carries the number
    // of its own row.
    if (rows_++) text += ',';
    decode::write_record(text, row_);
    out_.flush_if_full();
  }
  return std::nullopt;
}

void SortedRelationHasher::feed_text(std::string_view row_text) {
  std::string& text = out_.out();
  // Shares the row count with feed, so rows from either method join into one list.
  if (rows_++) text += ',';
  text += row_text;
  out_.flush_if_full();
}

std::string SortedRelationHasher::finish() {
  // Closes the text that the constructor opened; no row may be fed after it.
  out_.out() += "]}";
  return out_.hex();
}

// ---------------------------------------------------------------------------

FoldTableReader::FoldTableReader(Names names, std::string fold_set_id) : names_(std::move(names)) {
  fs_.id = std::move(fold_set_id);
}

void FoldTableReader::bind(const ArrowSchema& schema) {
  if (!schema.format || std::string_view(schema.format) != "+s") {
    throw BadInput{"a table's batches must be struct arrays (record batches)"};
  }
  static constexpr Use kUses[kFields] = {Use::Id, Use::Id, Use::Text, Use::Id};
  for (std::size_t k = 0; k < kFields; ++k) {
    child_[k] = -1;
    if (names_[k].empty()) {
      // Only the group column may be left out; its child stays at -1 and feed then skips the group
      // step.
      if (k != GroupId) throw BadInput{"a fold table needs its fold, sample and role columns"};
      continue;
    }
    for (std::int64_t c = 0; c < schema.n_children; ++c) {
      const ArrowSchema* s = schema.children[c];
      if (s && s->name && names_[k] == s->name) {
        child_[k] = static_cast<int>(c);
        columns_[k].bind(*s, kUses[k], quoted(names_[k]));
        break;
      }
    }
    if (child_[k] < 0) throw BadInput{"column " + quoted(names_[k]) + " is not in the table"};
  }
}

void FoldTableReader::feed(const ArrowArray& batch) {
  for (std::size_t k = 0; k < kFields; ++k) {
    if (child_[k] < 0) continue;
    if (child_[k] >= batch.n_children || !batch.children[child_[k]]) throw BadInput{"a batch does not match its schema"};
    columns_[k].set(*batch.children[child_[k]], batch.offset);
  }
  // Gives the indexes a way to put a new key in the pool, as the cell's view points into the batch
  // or scratch_ and does not outlast them.
  auto keep = [&](std::string_view v) { return pool_.add(v); };
  for (std::int64_t i = 0; i < batch.length; ++i) {
    const std::uint64_t r = rows_++;
    // The first row that does not read is the one reported.
    if (failure_ || finished_) continue;
    // Names the column being read, for the catch block below; it must be moved on before each step
    // that can throw.
    int field = FoldId;
    try {
      auto fold = id_cell(columns_[FoldId], i, scratch_);
      if (!fold) fail_null("a string");
      const auto [f, new_fold] = folds_.insert(*fold, keep);
      // Folds are appended only when their key is new, so the number f from the index is also the
      // position in fs_.folds.
      if (new_fold) fs_.folds.emplace_back().fold_id.assign(*fold);

      field = SampleId;
      // Writes over scratch_, which is why the fold's text is used up before this point.
      auto sample = id_cell(columns_[SampleId], i, scratch_);
      if (!sample) fail_null("a string");
      check_identifier(*sample);
      const auto [s, new_sample] = samples_.insert(*sample, keep);
      if (new_sample) {
        fs_.sample_ids.push_back(*sample);
        // Grows together with sample_ids, so the sample number s finds its group here.
        group_of_.emplace_back();
      }

      field = Role;
      if (columns_[Role].is_null(i)) fail_null("a string");
      std::int64_t at = i;
      const std::string_view role = columns_[Role].resolve(at).text(at);
      FoldAssignment& assignment = fs_.folds[f];
      if (role == "train") {
        assignment.train_sample_ids.push_back(samples_.key(s));
      } else if (role == "validation") {
        assignment.validation_sample_ids.push_back(samples_.key(s));
      } else {
        json::throw_unpositioned("unknown variant " + quoted(role) + ", expected `train` or `validation`");
      }

      field = GroupId;
      // Goes on to the next row; the sample and its role are already recorded.
      if (child_[GroupId] < 0) continue;
      auto group = id_cell(columns_[GroupId], i, scratch_);
      // A null group says nothing about the sample: it neither clears nor contradicts a group
      // given by another row.
      if (!group) continue;
      check_identifier(*group);
      std::string_view& known = group_of_[s];
      // An empty view means no group so far. The first one given is kept; a later row may repeat
      // it, but a different one fails.
      if (known.empty()) {
        known = pool_.add(*group);
      } else if (known != *group) {
        json::throw_unpositioned("sample " + quoted(samples_.key(s)) + " is given groups " + quoted(known) + " and " +
                                 quoted(*group));
      }
    } catch (json::DecodeError& e) {
      // The row may already have added a fold or a sample. Later rows are only counted, and finish
      // returns this failure, so the partial fold set is not reported as ready.
      failure_.emplace(RowFailure{r, cell_error(std::move(e.description), r, names_[field])});
    }
  }
}

Problem FoldTableReader::finish() {
  if (failure_) return failure_->error;
  if (finished_) return std::nullopt;
  // Set before the groups are added, so a second call neither repeats them nor lets a later feed
  // change the set.
  finished_ = true;
  for (std::uint32_t s = 0; s < group_of_.size(); ++s) {
    if (!group_of_[s].empty()) fs_.sample_groups.push_back(samples_.key(s), group_of_[s]);
  }
  // Run once after all the groups are in, as they were pushed in the order the samples first
  // appeared.
  fs_.sample_groups.normalize();
  return std::nullopt;
}

}  // namespace ostrel::tables
