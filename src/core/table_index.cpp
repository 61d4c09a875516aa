#include "table_index.hpp"

#include <algorithm>
#include <limits>

#include "json_text.hpp"
#include "page_memory.hpp"

namespace ostrel::tables {

using relations::SortKey;

namespace {

// The fields the index reads beside the checks of single rows.
enum : std::size_t { kObservation = 0, kSample = 1, kGroup = 4, kOrigin = 5 };

}  // namespace

std::optional<std::string_view> TableIndex::id_at(const arrow::Column* c, std::int64_t i) {
  auto text = id_text(c, i, scratch_);
  // A number's text was written into the scratch: it needs a lasting copy.
  if (text && !text->empty() && text->data() == scratch_.data()) return pool_.add(*text);
  return text;
}

void TableIndex::reserve(std::uint64_t rows) {
  if (rows >= std::numeric_limits<std::uint32_t>::max()) return;
  observations_.reserve(static_cast<std::size_t>(rows));
  advise_huge_pages(observations_.data(), observations_.capacity() * sizeof(SortKey));
}

void TableIndex::feed(const ArrowSchema& schema, ArrowArray& batch) {
  if (decode_failure_) return;  // the table fails there, whatever follows
  Batch b{std::make_unique<arrow::Owned<ArrowArray>>(), std::make_unique<Columns>(names_), rows_};
  b.array->value = batch;
  batch.release = nullptr;
  b.columns->bind(schema);
  b.columns->set(b.array->value);
  if (auto f = b.columns->first_failure(rows_)) {
    decode_failure_ = std::move(f->error);
    batches_.clear();
    return;
  }
  const std::uint64_t n = static_cast<std::uint64_t>(b.columns->length());
  if (rows_ + n >= std::numeric_limits<std::uint32_t>::max()) {
    throw arrow::BadInput{"the arrow engine takes tables of fewer than 4,294,967,295 rows; use the duckdb engine"};
  }
  rows_ += n;
  if (!local_) check_rows(*b.columns, b.first);
  batches_.push_back(std::move(b));
}

void TableIndex::check_rows(Columns& columns, std::uint64_t first) {
  const arrow::Column* obs = columns.column(kObservation);
  const arrow::Column* sample = columns.column(kSample);
  const arrow::Column* group = columns.column(kGroup);
  const arrow::Column* origin = columns.column(kOrigin);
  auto keep = [](std::string_view v) { return v; };
  const std::int64_t n = columns.length();
  // The samples' slots are scattered over a large table: each is fetched a
  // few rows before its row is checked.
  constexpr std::int64_t kAhead = 8;
  struct Ahead {
    std::string_view sample;
    relations::SampleGroupIndex::Probe probe{std::string_view{}};
  } ahead[kAhead];
  for (std::int64_t i = 0; i < std::min(kAhead, n); ++i) {
    ahead[i].sample = *id_at(sample, i);
    ahead[i].probe = relations::SampleGroupIndex::Probe(ahead[i].sample);
    samples_.prefetch(ahead[i].probe);
  }
  for (std::int64_t i = 0; i < n; ++i) {
    const auto row = static_cast<std::uint32_t>(first + static_cast<std::uint64_t>(i));
    const Ahead now = ahead[i % kAhead];
    if (i + kAhead < n) {
      Ahead& next = ahead[i % kAhead];
      next.sample = *id_at(sample, i + kAhead);
      next.probe = relations::SampleGroupIndex::Probe(next.sample);
      samples_.prefetch(next.probe);
    }
    observations_.emplace_back(*id_at(obs, i), row);
    const std::string_view g = id_at(group, i).value_or(std::string_view{});
    const auto noted = samples_.note(now.probe, now.sample, g, keep);
    if (noted.conflict) {
      local_.emplace(RowFailure{row, relations::conflicting_groups_error(now.sample, *noted.conflict, g)});
      return;
    }
    const std::optional<std::string_view> o = id_at(origin, i);
    if (auto p = check_one_row(columns, i, row, observations_.back().text(), o, row_)) {
      local_.emplace(RowFailure{row, std::move(*p)});
      return;
    }
    if (o) origins_.push_back(Origin{*o, row});
  }
}

Problem TableIndex::finish() {
  if (decode_failure_) return decode_failure_;
  if (rows_ == 0) return relations::no_rows_error();
  // The groups have been checked: their index goes before the sort takes room.
  samples_ = relations::SampleGroupIndex();
  relations::sort_keys_in_two(observations_);
  // Within a run of equal ids (in row order) every key but the first is a
  // repeat; the earliest of them is the row a check in order stops at.
  std::uint32_t repeat = relations::kNone;
  std::string_view repeated;
  for (std::size_t k = 1; k < observations_.size(); ++k) {
    if (observations_[k] == observations_[k - 1] && observations_[k].tag < repeat) {
      repeat = observations_[k].tag;
      repeated = observations_[k].text();
    }
  }
  const std::uint64_t local = local_ ? local_->row : relations::kNone;
  if (repeat != relations::kNone && repeat <= local) return relations::duplicate_observation_error(repeated);
  if (local_) return local_->error;
  std::vector<SortKey> origins;
  origins.reserve(origins_.size());
  for (std::uint32_t k = 0; k < origins_.size(); ++k) origins.push_back(SortKey(origins_[k].id, k));
  relations::sort_keys(origins);
  std::size_t cursor = 0;
  for (const SortKey& o : origins) {
    cursor = relations::gallop(observations_, cursor, o);
    if (cursor == observations_.size() || !(observations_[cursor] == o)) {
      return relations::missing_origin_error(o.text());
    }
  }
  return std::nullopt;
}

std::string TableIndex::fingerprint() {
  relations::HashedText out;
  std::string& text = out.out();
  text += "{\"rows\":[";
  for (std::size_t k = 0; k < observations_.size(); ++k) {
    const std::uint64_t row = observations_[k].tag;
    auto b = std::upper_bound(batches_.begin(), batches_.end(), row,
                              [](std::uint64_t r, const Batch& x) { return r < x.first; }) - 1;
    if (b->columns->read(static_cast<std::int64_t>(row - b->first), row, row_)) {
      throw InvariantViolation{"a row that read fails to read again"};
    }
    if (k) text += ',';
    decode::write_record(text, row_);
    out.flush_if_full();
  }
  text += "]}";
  return out.hex();
}

}  // namespace ostrel::tables
