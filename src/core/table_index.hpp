// The checks and the fingerprint of a whole relation table read from Arrow
// batches, with its rows kept as views of the batches (which it keeps): no
// row is copied or written again until the fingerprint writes the rows in
// id order. The rules and their messages are those of RelationIndex (its
// one-row checks, its failure texts), checked in the same order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relation_collections.hpp"
#include "table_rows.hpp"

namespace ostrel::tables {

class TableIndex {
 public:
  using Columns = RecordColumns<SampleRelation>;

  explicit TableIndex(Columns::Names names) : names_(std::move(names)) {}

  // Room for a table of `rows` rows, when its size is known beforehand.
  void reserve(std::uint64_t rows);
  // Takes the batch over (leaving `batch` released) and checks its rows.
  void feed(const ArrowSchema& schema, ArrowArray& batch);
  std::uint64_t rows() const { return rows_; }
  // The first failure, as checking the rows in order finds it.
  Problem finish();
  // After a successful finish: the rows in observation id order.
  std::string fingerprint();

 private:
  struct Batch {
    std::unique_ptr<arrow::Owned<ArrowArray>> array;
    std::unique_ptr<Columns> columns;
    std::uint64_t first;
  };
  struct Origin {
    std::string_view id;
    std::uint32_t row;
  };

  void check_rows(Columns& columns, std::uint64_t first);
  // After finish: the observation ids in order.
  relations::MergedRuns sorted() const;
  // The rows' canonical texts in id order, as a table text, into `out`.
  template <class Out>
  void write_rows(Out& out);
  // Once enough rows are in: the sample index sized for the whole table.
  void size_samples_from_start();
  // An id cell as a view that lasts as long as the index.
  std::optional<std::string_view> id_at(const arrow::Column* c, std::int64_t i);

  Columns::Names names_;
  std::vector<Batch> batches_;
  std::uint64_t rows_ = 0;
  std::uint64_t expected_rows_ = 0;  // 0: not known
  bool samples_sized_ = false;
  std::uint64_t revisits_ = 0;  // rows of a sample seen before, but not in the row before
  std::optional<ContractError> decode_failure_;
  std::optional<RowFailure> local_;  // a conflict of groups, or a one-row rule
  std::vector<relations::SortKey> observations_;  // tag: the row
  std::size_t first_run_ = 0;  // after finish: observations_ as two sorted runs
  std::vector<Origin> origins_;
  relations::SampleGroupIndex samples_;
  relations::TextPool pool_;  // ids that columns of numbers give
  // The sample and group of the last row whose group was checked.
  struct Last {
    std::string_view sample, group;
    bool noted = false;
  } last_;
  SampleRelation row_;
  std::string scratch_;
};

}  // namespace ostrel::tables
