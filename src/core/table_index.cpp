#include "table_index.hpp"

#include <algorithm>
#include <limits>

#include "json_text.hpp"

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
  // No huge pages: measured, their faults cost more here than the walks
  // they spare.
  observations_.reserve(static_cast<std::size_t>(rows));
  expected_rows_ = rows;
}

void TableIndex::size_samples_from_start() {
  // In a table that lists each sample's rows together, new samples come at
  // the same rate throughout: the index is sized once, from the rate in the
  // first rows, rather than rebuilt at every doubling (it grows as before
  // when the guess falls short). Only where those rows show it: a sample's
  // rows side by side (at most one new sample every second row), and rows
  // seldom coming back to a sample seen earlier. Otherwise the first rows'
  // rate says nothing of the rest: in a shuffled table, or one that lists
  // every sample once and then again, nearly every early row is a new
  // sample. The index then grows as it must.
  constexpr std::uint64_t kSampleRows = 1 << 16;
  if (samples_sized_ || expected_rows_ == 0 || rows_ < std::min(expected_rows_, kSampleRows)) return;
  samples_sized_ = true;
  if (revisits_ * 1000 > rows_ || samples_.size() * 2 > rows_) return;
  const double rate = static_cast<double>(samples_.size()) / static_cast<double>(rows_);
  samples_.reserve(static_cast<std::size_t>(rate * static_cast<double>(expected_rows_)));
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
  if (!local_) {
    check_rows(*b.columns, b.first);
    size_samples_from_start();
  }
  batches_.push_back(std::move(b));
}

namespace {

// The id cells of one column of a batch: inline for plain text columns, the
// general reading (`other`) for the rest.
template <class Other>
class IdCells {
 public:
  IdCells(const arrow::Column* c, Other& other) : column_(c), other_(other) {
    if (c) plain_ = c->plain_text();
  }
  std::optional<std::string_view> operator()(std::int64_t i) const {
    if (plain_) {
      if (plain_->is_null(i)) return std::nullopt;
      return plain_->text(i);
    }
    if (!column_) return std::nullopt;
    return other_(column_, i);
  }

 private:
  const arrow::Column* column_;
  Other& other_;
  std::optional<arrow::PlainText> plain_;
};

}  // namespace

void TableIndex::check_rows(Columns& columns, std::uint64_t first) {
  auto read = [this](const arrow::Column* c, std::int64_t i) { return id_at(c, i); };
  const IdCells obs(columns.column(kObservation), read);
  const IdCells sample(columns.column(kSample), read);
  const IdCells group(columns.column(kGroup), read);
  const IdCells origin(columns.column(kOrigin), read);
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
    ahead[i].sample = *sample(i);
    ahead[i].probe = relations::SampleGroupIndex::Probe(ahead[i].sample);
    samples_.prefetch(ahead[i].probe);
  }
  for (std::int64_t i = 0; i < n; ++i) {
    const auto row = static_cast<std::uint32_t>(first + static_cast<std::uint64_t>(i));
    const Ahead now = ahead[i % kAhead];
    if (i + kAhead < n) {
      Ahead& next = ahead[i % kAhead];
      const std::string_view before = ahead[(i + kAhead - 1) % kAhead].sample;
      next.sample = *sample(i + kAhead);
      // A run of one sample's rows is fetched once.
      if (next.sample != before) {
        next.probe = relations::SampleGroupIndex::Probe(next.sample);
        samples_.prefetch(next.probe);
      } else {
        next.probe = ahead[(i + kAhead - 1) % kAhead].probe;
      }
    }
    observations_.emplace_back(*obs(i), row);
    const std::string_view g = group(i).value_or(std::string_view{});
    // Tables mostly list a sample's rows together: a row with the sample
    // and the group of the row before it cannot conflict where that one
    // did not, and needs no look in the index.
    if (!(last_.noted && now.sample == last_.sample && g == last_.group)) {
      const std::size_t known = samples_.size();
      const auto noted = samples_.note(now.probe, now.sample, g, keep);
      if (noted.sample < known && !(last_.noted && now.sample == last_.sample)) ++revisits_;
      if (noted.conflict) {
        local_.emplace(RowFailure{row, relations::conflicting_groups_error(now.sample, *noted.conflict, g)});
        return;
      }
      last_ = Last{now.sample, g, true};
    }
    const std::optional<std::string_view> o = origin(i);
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
  first_run_ = relations::sort_keys_as_two_runs(observations_);
  // Within a run of equal ids (in row order) every key but the first is a
  // repeat; the earliest of them is the row a check in order stops at.
  std::uint32_t repeat = relations::kNone;
  std::string_view repeated;
  relations::MergedRuns order = sorted();
  for (const SortKey *before = order.next(), *k; (k = order.next()) != nullptr; before = k) {
    if (*k == *before && k->tag < repeat) {
      repeat = k->tag;
      repeated = k->text();
    }
  }
  const std::uint64_t local = local_ ? local_->row : relations::kNone;
  if (repeat != relations::kNone && repeat <= local) return relations::duplicate_observation_error(repeated);
  if (local_) return local_->error;
  std::vector<SortKey> origins;
  origins.reserve(origins_.size());
  for (std::uint32_t k = 0; k < origins_.size(); ++k) origins.push_back(SortKey(origins_[k].id, k));
  relations::sort_keys(origins);
  // An origin is present when either run holds it.
  const std::span<const SortKey> runs[2] = {std::span<const SortKey>(observations_).first(first_run_),
                                            std::span<const SortKey>(observations_).subspan(first_run_)};
  std::size_t cursor[2] = {0, 0};
  for (const SortKey& o : origins) {
    bool found = false;
    for (int r = 0; r < 2; ++r) {
      cursor[r] = relations::gallop(runs[r], cursor[r], o);
      found = found || (cursor[r] < runs[r].size() && runs[r][cursor[r]] == o);
    }
    if (!found) return relations::missing_origin_error(o.text());
  }
  return std::nullopt;
}

relations::MergedRuns TableIndex::sorted() const {
  const std::span<const SortKey> all(observations_);
  return relations::MergedRuns(all.first(first_run_), all.subspan(first_run_));
}

std::string TableIndex::fingerprint() {
  // Below this, a second thread costs more than it saves.
  constexpr std::size_t kPipelineFrom = 1 << 16;
  if (observations_.size() < kPipelineFrom) {
    relations::HashedText out;
    write_rows(out);
    return out.hex();
  }
  relations::PipelinedHashedText out;
  write_rows(out);
  return out.hex();
}

template <class Out>
void TableIndex::write_rows(Out& out) {
  std::string& text = out.out();
  text += "{\"rows\":[";
  // Rows are written in id order, which is scattered over the batches:
  // the places of a row's cells are fetched 2 * kAhead rows before it is
  // written, the cells themselves kAhead rows before.
  constexpr std::size_t kAhead = 8;
  struct Place {
    Batch* batch;
    std::int64_t i;
    std::uint32_t row;
  };
  Place ring[2 * kAhead];
  const std::size_t n = observations_.size();
  relations::MergedRuns order = sorted();
  // The place of the next row in id order.
  auto place = [&] {
    const std::uint64_t row = order.next()->tag;
    auto b = std::upper_bound(batches_.begin(), batches_.end(), row,
                              [](std::uint64_t r, const Batch& x) { return r < x.first; }) - 1;
    return Place{&*b, static_cast<std::int64_t>(row - b->first), static_cast<std::uint32_t>(row)};
  };
  for (std::size_t k = 0; k < std::min(n, 2 * kAhead); ++k) {
    ring[k] = place();
    ring[k].batch->columns->prefetch(ring[k].i, false);
  }
  for (std::size_t k = 0; k < std::min(n, kAhead); ++k) ring[k].batch->columns->prefetch(ring[k].i, true);
  for (std::size_t k = 0; k < n; ++k) {
    const Place now = ring[k % (2 * kAhead)];
    if (k + kAhead < n) {
      const Place& next = ring[(k + kAhead) % (2 * kAhead)];
      next.batch->columns->prefetch(next.i, true);
    }
    if (k + 2 * kAhead < n) {
      Place& far = ring[k % (2 * kAhead)];
      far = place();
      far.batch->columns->prefetch(far.i, false);
    }
    if (k) text += ',';
    now.batch->columns->write_canonical(now.i, now.row, text, row_);
    out.flush_if_full();
  }
  text += "]}";
}

}  // namespace ostrel::tables
