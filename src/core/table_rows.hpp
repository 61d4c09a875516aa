// Sample relation rows and fold assignments read from Arrow columns instead
// of JSON text. A relation row is filled field by field from the record's
// own description (so a column reads exactly what the JSON field reads), and
// the same checks, messages and canonical text follow; only where a decoding
// failure lies is said differently: a row and a column for a line and a
// column.
#pragma once

#include <array>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arrow_column.hpp"
#include "decode.hpp"
#include "fold_index.hpp"
#include "relation.hpp"
#include "relation_collections.hpp"
#include "relation_index.hpp"
#include "rules.hpp"

namespace ostrel::tables {

using arrow::BadInput;

// A failure tied to a row of the table (rows count from 0 in table order).
struct RowFailure {
  std::uint64_t row;
  ContractError error;
};

// The failure of reading a cell, as the decoding failure of a JSON document
// is reported, with the row and the column in place of a line and a column.
ContractError cell_error(std::string description, std::uint64_t row, std::string_view column);

// The columns of a batch that hold the fields of record R, by the record's
// description: `names[k]` is the column of field k, empty when the table
// does not give that field (it then takes its default).
template <class R>
class RecordColumns {
 public:
  static constexpr std::size_t kFields = decode::field_count<R>();
  using Names = std::array<std::string, kFields>;

  explicit RecordColumns(Names names) : names_(std::move(names)) {}

  // Resolves the names against the batch's (struct) schema.
  void bind(const ArrowSchema& schema);
  void set(const ArrowArray& batch);
  std::int64_t length() const { return length_; }
  const Names& names() const { return names_; }

  // Row `i` of the batch into `out`, every field the table leaves out at its
  // default; a cell that does not read fails as `cell_error` says.
  std::optional<ContractError> read(std::int64_t i, std::uint64_t row, R& out);
  // Field K of row `i` alone into `out`.
  template <std::size_t K>
  std::optional<ContractError> read_field(std::int64_t i, std::uint64_t row, R& out);
  // The failure of the first cell of the batch (rows in order, each row's
  // fields in order) that does not read, its row numbered from `first_row`.
  // Columns are checked whole where their type allows (ids of text: lengths
  // and bytes), cell by cell otherwise.
  std::optional<RowFailure> first_failure(std::uint64_t first_row);

  // Of a batch that read: the column of field k, or null when not given.
  const arrow::Column* column(std::size_t k) const { return child_[k] < 0 ? nullptr : &columns_[k]; }

  // Of a batch whose cells read: row `i`'s canonical text appended to `out`,
  // as decode::write_record writes the record the row reads into. Cells of
  // plain text are copied as they are; the other fields are read into
  // `scratch` first.
  void write_canonical(std::int64_t i, std::uint64_t row, std::string& out, R& scratch);
  // Asks for the cache lines that writing row `i` reads: the places of its
  // text cells (`values` false), or, once those have come, the cells.
  void prefetch(std::int64_t i, bool values) const {
    for (const auto& p : plain_) {
      if (!p) continue;
      if (values) {
        relations::prefetch_line(p->text(i).data());
      } else {
        relations::prefetch_line(p->offset_address(i));
        if (p->validity) relations::prefetch_line(reinterpret_cast<const char*>(p->validity + ((i + p->offset) >> 3)));
      }
    }
  }

 private:
  template <std::size_t K>
  std::int64_t first_bad_row(std::int64_t limit);

  Names names_;
  std::array<int, kFields> child_{};  // column of each field in the batch, or -1
  std::array<arrow::Column, kFields> columns_;
  std::array<std::optional<arrow::PlainText>, kFields> plain_;  // the plain text columns of ids
  std::int64_t length_ = 0;
  std::string scratch_;
};

// Reads a sample relation table from Arrow batches, in table order.
//
// Whole: the table's own checks run over the rows as they come (the index of
// the JSON functions); decoding failures anywhere come before any rule
// failure, as they do for a document that does not decode. With `document`,
// the rows are also written as a table text, each without the members that
// hold their defaults.
//
// Rows: only decoding and the checks that look at one row run; an engine
// that aggregates the other rules elsewhere takes the earliest failure of
// each kind. With `canonical`, each row's canonical text is kept per batch.
// An id cell of a batch whose cells read: its text (a number written into
// `scratch`), nullopt for a null or an absent column.
std::optional<std::string_view> id_text(const arrow::Column* c, std::int64_t i, std::string& scratch);

// The checks of one row (RelationIndex::check_row) for row `i` of a batch
// whose cells read, given its observation id and origin: a row that names no
// origin, sets no augmented flag and carries no augmentation record passes
// them unread; otherwise only what they look at is read, into `scratch`.
Problem check_one_row(RecordColumns<SampleRelation>& columns, std::int64_t i, std::uint64_t row, std::string_view id,
                      const std::optional<std::string_view>& origin, SampleRelation& scratch);

class TableIndex;

class RelationReader {
 public:
  enum class Mode : std::uint8_t { Whole, Rows };
  struct Options {
    Mode mode = Mode::Whole;
    relations::RelationIndex::Keep keep = relations::RelationIndex::Keep::Checks;
    bool document = false;
    bool canonical = false;
  };
  using Columns = RecordColumns<SampleRelation>;

  RelationReader(Columns::Names names, Options options);
  ~RelationReader();

  void bind(const ArrowSchema& schema);
  // The next batch, numbered on from the rows before it (or from `first_row`
  // when given: for engines that read a table in pieces). The reader may
  // take the batch over, leaving `batch` released.
  void feed(ArrowArray& batch, std::optional<std::uint64_t> first_row = std::nullopt);

  std::uint64_t rows() const { return rows_; }
  // Whole: room for a table of `rows` rows, when that is known beforehand.
  void reserve(std::uint64_t rows);
  // Whole: the first failure of the table; then its fingerprint (when it
  // was asked to keep text).
  Problem finish();
  std::string fingerprint();
  // Whole, keeping samples (for the fold checks).
  relations::RelationIndex& index() { return index_; }
  std::string& document() { return document_; }

  // Rows: the earliest failure of each kind so far.
  const std::optional<RowFailure>& decode_failure() const { return decode_failure_; }
  const std::optional<RowFailure>& row_failure() const { return row_failure_; }
  // Rows with `canonical`: the texts of the last batch's rows, back to back,
  // and where each ends.
  const std::string& canonical_text() const { return canonical_; }
  const std::vector<std::int64_t>& canonical_ends() const { return ends_; }

 private:
  Columns columns_;
  Options options_;
  relations::RelationIndex index_;
  // Whole tables that need neither samples nor a document: rows kept as
  // views of the batches (see TableIndex).
  std::unique_ptr<TableIndex> table_;
  const ArrowSchema* schema_ = nullptr;
  SampleRelation row_;
  std::uint64_t rows_ = 0;
  std::optional<RowFailure> decode_failure_, row_failure_;
  std::string document_, canonical_, scratch_, origin_scratch_;
  std::vector<std::int64_t> ends_;
};

// The fingerprint of a table whose rows come in observation id order (an
// engine sorted them) and were checked already: their canonical texts
// hashed as they come.
class SortedRelationHasher {
 public:
  explicit SortedRelationHasher(RelationReader::Columns::Names names) : columns_(std::move(names)) {
    out_.out() += "{\"rows\":[";
  }
  void bind(const ArrowSchema& schema) { columns_.bind(schema); }
  // A failure here means the rows changed since they were checked.
  Problem feed(const ArrowArray& batch);
  // Canonical row texts already written (by the executors of an engine).
  void feed_text(std::string_view row_text);
  std::string finish();

 private:
  RelationReader::Columns columns_;
  relations::HashedText out_;
  SampleRelation row_;
  std::uint64_t rows_ = 0;
};

// A fold table: one row per fold and sample, with the sample's role in the
// fold ("train" or "validation") and optionally its group. It is read into
// the fold set it stands for: the samples and the folds in order of first
// appearance, each fold's lists in row order (repeats kept, for the checks
// to find), the groups from the group column.
class FoldTableReader {
 public:
  enum Field : std::uint8_t { FoldId, SampleId, Role, GroupId, kFields };
  using Names = std::array<std::string, kFields>;

  FoldTableReader(Names names, std::string fold_set_id);
  void bind(const ArrowSchema& schema);
  void feed(const ArrowArray& batch);
  std::uint64_t rows() const { return rows_; }
  // The first row that does not read; else the fold set is ready (it may
  // be asked for again).
  Problem finish();
  const FoldSet& fold_set() const { return fs_; }

 private:
  Names names_;
  std::array<int, kFields> child_{};
  std::array<arrow::Column, kFields> columns_;
  std::uint64_t rows_ = 0;
  std::optional<RowFailure> failure_;
  bool finished_ = false;
  FoldSet fs_;
  relations::TextPool pool_;
  relations::TextIndex folds_, samples_;
  std::vector<std::string_view> group_of_;  // by sample number; empty: none
  std::vector<std::uint64_t> group_row_;     // the row that gave it
  std::string scratch_;
};

}  // namespace ostrel::tables
