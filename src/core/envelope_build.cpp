// Building an envelope: the relations of a sample relation table, the plan
// and the rows checked against the schema, and the envelope written as it
// is built.

#include "envelope.hpp"

#include <algorithm>
#include <deque>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "envelope_checks.hpp"
#include "ostrel/api.hpp"
#include "page_memory.hpp"
#include "relation_index.hpp"

namespace ostrel {

using namespace envelope_checks;
using Level = CoordinatorEntityUnitLevel;

// ---------------------------------------------------------------------------
// Building

namespace {

using Row = SampleRelation;
using Relation = CoordinatorRelation;

// A relation member that holds the value of a row member.
template <auto To, auto From>
struct Taken {
  static constexpr auto to = To;
  static constexpr auto from = From;
};

// What a relation takes from its row; the rest keep their defaults, but for
// the origin's sample, which comes from another row.
constexpr std::tuple kTaken{
    Taken<&Relation::observation_id, &Row::observation_id>{}, Taken<&Relation::sample_id, &Row::sample_id>{},
    Taken<&Relation::source_id, &Row::source_id>{},           Taken<&Relation::rep_id, &Row::repetition_id>{},
    Taken<&Relation::target_id, &Row::target_id>{},           Taken<&Relation::group_id, &Row::group_id>{},
    Taken<&Relation::is_augmented, &Row::augmented>{},        Taken<&Relation::excluded, &Row::excluded>{},
    Taken<&Relation::metadata, &Row::metadata>{},             Taken<&Relation::tags, &Row::tags>{},
};

template <class T>
void take(T& to, const T& from) {
  to = from;
}
void take(std::optional<std::string>& to, const std::optional<Identifier>& from) {
  if (from) to = from->str();
}

// The sample of an origin observation, which is an identifier.
void set_origin_sample(std::optional<Identifier>& to, std::string_view origin_sample) {
  if (to.emplace().assign(origin_sample)) {
    throw InvariantViolation{"the sample of an origin observation is not an identifier"};
  }
}

// The relation of one row, into a fresh `r`; `origin_sample` is the sample
// of the row's origin observation (unused without one).
void relation_of(const Row& row, std::string_view origin_sample, Relation& r) {
  std::apply([&](auto... t) { (take(r.*(decltype(t)::to), row.*(decltype(t)::from)), ...); }, kTaken);
  if (row.origin_id) set_origin_sample(r.origin_sample_id, origin_sample);
}

// Whether field description `F` is that of member `M`.
template <class F, auto M>
constexpr bool describes() {
  if constexpr (std::is_same_v<std::remove_cv_t<decltype(F::member)>, std::remove_cv_t<decltype(M)>>) {
    return F::member == M;
  } else {
    return false;
  }
}

// The place of member `M` in the description of `R`. A fold over indices
// rather than lambdas over the descriptions: some compilers fail on the
// latter in constant evaluation.
template <class R, auto M, std::size_t... I>
constexpr std::size_t field_index_of(std::index_sequence<I...>) {
  using Fields = std::remove_cvref_t<decltype(decode::Record<R>::fields)>;
  std::size_t found = sizeof...(I);
  ((describes<std::tuple_element_t<I, Fields>, M>() ? (void)(found = I) : (void)0), ...);
  return found;
}
template <class R, auto M>
constexpr std::size_t field_index_of() {
  return field_index_of<R, M>(std::make_index_sequence<decode::field_count<R>()>{});
}

// Whether a relation member of type To, taken from a row member of type From
// as `take` takes it, is written as that row member is. An identifier is
// written as its characters between quotes, as a string is when none of its
// characters needs escaping, and none of an identifier's ever does.
template <class To, class From>
constexpr bool same_output_form =
    std::is_same_v<To, From> ||
    (std::is_same_v<To, std::optional<std::string>> && std::is_same_v<From, std::optional<Identifier>>);

// The output form of a row's relation (as relation_of makes it and its codec
// writes it) straight from the output-form texts of the row's fields: a
// member taken from the row has the row member's text.
class RelationWriter {
 public:
  static constexpr std::size_t kFields = decode::field_count<Relation>();
  static constexpr std::size_t kRowFields = decode::field_count<Row>();
  using FieldTexts = std::array<std::string_view, kRowFields>;

  RelationWriter() {
    static const Relation fresh{};
    static const Row fresh_row{};
    std::size_t k = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using F = std::remove_cvref_t<decltype(f)>;
                F::codec::write(fixed_[k], fresh.*(F::member));
                emit_[k] = f.emit;
                ++k;
              }(),
              ...);
        },
        decode::Record<Relation>::fields);
    k = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using F = std::remove_cvref_t<decltype(f)>;
                F::codec::write(row_default_[k++], fresh_row.*(F::member));
              }(),
              ...);
        },
        decode::Record<Row>::fields);
    from_.fill(kRowFields);
    std::apply(
        [&](auto... t) {
          (
              [&] {
                using T = decltype(t);
                constexpr std::size_t to = field_index_of<Relation, T::to>();
                constexpr std::size_t from = field_index_of<Row, T::from>();
                static_assert(to < kFields && from < kRowFields);
                from_[to] = from;
                using ToType = typename decode::MemberOf<T::to>::type;
                using FromType = typename decode::MemberOf<T::from>::type;
                static_assert(same_output_form<ToType, FromType>, "a taken member is written as its row member");
              }(),
              ...);
        },
        kTaken);
  }

  // The id of the row's origin observation, if it names one.
  static std::optional<std::string_view> origin_of(const FieldTexts& values, std::uint32_t written) {
    constexpr std::size_t at = field_index_of<Row, &Row::origin_id>();
    if (!(written & (1u << at)) || values[at] == "null") return std::nullopt;
    return unquoted(values[at]);
  }

  // `origin_sample`: the sample of the row's origin observation, if any.
  void write(std::string& out, const FieldTexts& values, std::uint32_t written,
             std::optional<std::string_view> origin_sample) {
    std::string_view origin_text;
    if (origin_sample) {
      set_origin_sample(origin_, *origin_sample);
      scratch_.clear();
      decode::Codec<std::optional<Identifier>>::write(scratch_, origin_);
      origin_text = scratch_;
    }
    const Plan& plan = plan_for(written, origin_sample.has_value());
    for (const Step& s : plan.steps) {
      out += s.fixed;
      const std::string_view text = s.value == kOriginValue ? origin_text : values[s.value];
      if (s.emit != decode::Emit::Always) {
        if (decode::omitted_output(s.emit, text)) continue;
        out += s.opening;
      }
      out += text;
    }
    out += plan.tail;
  }

 private:
  // A record as the rows of one shape write it (which row fields they have
  // written, and whether they name an origin): the texts that are the same
  // for every such row, each run of them joined into one, between the
  // values that are not.
  static constexpr std::uint8_t kOriginValue = kRowFields;
  struct Step {
    std::string fixed;    // before the value
    std::uint8_t value;   // the row field, or kOriginValue
    decode::Emit emit;    // Always, or the rule that may leave the value out
    std::string opening;  // the value's own, where it may be left out
  };
  struct Plan {
    std::uint32_t shape = 0;
    std::vector<Step> steps;
    std::string tail;  // after the last value
  };

  // Rows of one table come in few shapes: the last one used is asked first.
  const Plan& plan_for(std::uint32_t written, bool origin) {
    const std::uint32_t shape = written | (origin ? 1u << kRowFields : 0u);
    if (last_ < plans_.size() && plans_[last_].shape == shape) return plans_[last_];
    for (last_ = 0; last_ < plans_.size(); ++last_) {
      if (plans_[last_].shape == shape) return plans_[last_];
    }
    plans_.push_back(make_plan(shape));
    return plans_.back();
  }

  // The plan of a shape: what write_record would write, field by field, with
  // each text known once the shape is (a default's, or a row field the row
  // leaves out) put into the runs.
  Plan make_plan(std::uint32_t shape) const {
    constexpr std::size_t origin_at = field_index_of<Relation, &Relation::origin_sample_id>();
    const auto& openings = decode::member_openings<Relation>();
    Plan plan;
    plan.shape = shape;
    std::string run = "{";
    bool first = true;
    for (std::size_t k = 0; k < kFields; ++k) {
      std::optional<std::uint8_t> value;
      std::string_view text = fixed_[k];
      if (const std::size_t j = from_[k]; j < kRowFields) {
        if (shape & (1u << j)) {
          value = static_cast<std::uint8_t>(j);
        } else {
          text = row_default_[j];
        }
      } else if (k == origin_at && (shape & (1u << kRowFields))) {
        value = kOriginValue;
      }
      const std::string_view opening = std::string_view(openings[k]).substr(first ? 1 : 0);
      if (!value) {
        if (decode::omitted_output(emit_[k], text)) continue;
        run += opening;
        run += text;
      } else if (emit_[k] == decode::Emit::Always) {
        run += opening;
        plan.steps.push_back(Step{std::exchange(run, {}), *value, decode::Emit::Always, {}});
      } else {
        // Whether a comma goes before a later member would then depend on
        // the value; the description starts with members always written.
        if (first) throw InvariantViolation{"a relation record starts with a member that may be left out"};
        plan.steps.push_back(Step{std::exchange(run, {}), *value, emit_[k], std::string(opening)});
        continue;
      }
      first = false;
    }
    plan.tail = std::move(run) + '}';
    return plan;
  }

  // An identifier is written as its characters between quotes.
  static std::string_view unquoted(std::string_view text) { return text.substr(1, text.size() - 2); }

  std::array<std::string, kFields> fixed_;  // the default relation's texts
  std::array<decode::Emit, kFields> emit_{};
  std::array<std::string, kRowFields> row_default_;  // the default row's texts
  std::array<std::size_t, kFields> from_{};          // the row field taken, or kRowFields
  std::optional<Identifier> origin_;
  std::string scratch_;
  std::vector<Plan> plans_;
  std::size_t last_ = 0;
};

Problem origin_missing(const SampleRelation& row) {
  return fail("origin_not_observation", row.origin_id->str());
}

// The relations of a validated table, sorted by observation id.
std::optional<CoordinatorRelationSet> relations_of(const SampleRelationTable& table, std::optional<ContractError>& err) {
  std::unordered_map<std::string_view, const Identifier*> sample_of;
  sample_of.reserve(table.rows.size());
  for (const SampleRelation& row : table.rows) sample_of.emplace(row.observation_id.str(), &row.sample_id);
  // Relations come out sorted by observation id: order the rows first, so
  // the (large) relation records are built in place and never moved.
  std::vector<const SampleRelation*> order;
  order.reserve(table.rows.size());
  for (const SampleRelation& row : table.rows) order.push_back(&row);
  std::stable_sort(order.begin(), order.end(), [](const SampleRelation* a, const SampleRelation* b) {
    return a->observation_id.str() < b->observation_id.str();
  });
  CoordinatorRelationSet set;
  set.records.reserve(table.rows.size());
  for (const SampleRelation* row : order) {
    std::string_view origin_sample;
    if (row->origin_id) {
      auto it = sample_of.find(row->origin_id->str());
      if (it == sample_of.end()) {
        err = origin_missing(*row);
        return std::nullopt;
      }
      origin_sample = it->second->str();
    }
    relation_of(*row, origin_sample, set.records.emplace_back());
  }
  return set;
}

// The sample of each row's origin observation, copied out of a finished
// index for when its texts are gone.
class OriginSamples {
 public:
  void reserve(std::size_t rows) {
    rows_.reserve(rows);
    ends_.reserve(rows);
  }
  // Rows in document order.
  void add(std::uint32_t row, std::string_view sample) {
    rows_.push_back(row);
    texts_ += sample;
    ends_.push_back(texts_.size());
  }
  // Empty for a row without an origin, as the index answers for an origin
  // that is no observation.
  std::string_view of(std::uint32_t row) const {
    // The rows are in document order.
    const auto at = std::lower_bound(rows_.begin(), rows_.end(), row);
    if (at == rows_.end() || *at != row) return {};
    const std::size_t k = static_cast<std::size_t>(at - rows_.begin());
    const std::size_t begin = k == 0 ? 0 : ends_[k - 1];
    return std::string_view(texts_).substr(begin, ends_[k] - begin);
  }

 private:
  std::vector<std::uint32_t> rows_;
  std::vector<std::size_t> ends_;
  std::string texts_;
};

// What building checks of the plan and of the rows against the schema.
class SchemaBindings {
 public:
  explicit SchemaBindings(const DatasetSchema& schema) : schema_(schema) {
    samples_.reserve(schema.sample_ids.size());
    for (const Identifier& id : schema.sample_ids) samples_.insert(id.str());
    sources_.reserve(schema.sources.size());
    for (const SourceDescriptor& s : schema.sources) sources_.insert(s.id.str());
  }

  Problem check_plan(const DataPlan& plan) const {
    for (const DataPlanStep& step : plan.steps) {
      if (step.source_id && !declares_source(step.source_id->str())) {
        return fail_text("plan references undeclared source `" + step.source_id->str() + "`");
      }
    }
    return std::nullopt;
  }

  // One row of a validated table; `origin_sample` is the sample of its
  // origin observation (empty: none).
  Problem check_row(const SampleRelation& row, std::string_view origin_sample) const {
    auto declared = [&](std::string_view s) { return declares_sample(s); };
    const bool links = declares_links(id_view(row.source_id), id_view(row.target_id));
    if (auto p = check_names(row.augmented, row.sample_id.str(), links, declared)) return p;
    if (row.augmented) return check_origin(declares_origin(origin_sample));
    return std::nullopt;
  }

  // The checks of a row that need no other row, in their order: of its
  // sample, and whether its source and target are declared (`links`, see
  // declares_links); `declared(sample)` tells whether the schema declares a
  // sample.
  template <class Declared>
  Problem check_names(bool augmented, std::string_view sample, bool links, Declared&& declared) const {
    if (!augmented && !declared(sample)) return undeclared_sample(sample);
    if (!links) return undeclared_links();
    return std::nullopt;
  }
  static Problem undeclared_sample(std::string_view sample) {
    return fail_text("relation references undeclared sample `" + std::string(sample) + "`");
  }
  static Problem undeclared_links() { return fail_text("relation references undeclared source or target"); }
  // Whether a row's source and target, as given (none: absent), are declared.
  bool declares_links(std::optional<std::string_view> source, std::optional<std::string_view> target) const {
    return (!source || declares_source(*source)) && (!target || schema_.targets.find(*target));
  }
  static std::optional<std::string_view> id_view(const std::optional<Identifier>& id) {
    if (!id) return std::nullopt;
    return std::string_view(id->str());
  }
  // An identifier member as a reading took it, as its output form (absent
  // when the row leaves it out). The grammar leaves nothing to escape.
  static std::optional<std::string_view> id_view(std::optional<std::string_view> text) {
    if (!text || *text == "null") return std::nullopt;
    return text->substr(1, text->size() - 2);
  }
  // The check of an augmented row, which follows check_names.
  static Problem check_origin(bool declared_origin) {
    if (!declared_origin) return fail_text("augmented relation origin is outside the schema");
    return std::nullopt;
  }
  bool declares_sample(std::string_view sample) const {
    return samples_.find(sample) != relations::TextIndex::kAbsent;
  }
  // Whether the schema declares each of `count` samples, `sample(k)` the
  // k-th: 1 yes, 0 no. A lookup in a large schema misses the cache, so the
  // slot of each is asked for a few lookups ahead.
  template <class Sample>
  std::vector<std::int8_t> declare_samples(std::size_t count, Sample&& sample) const {
    constexpr std::size_t kAhead = 16;
    std::vector<std::int8_t> declared(count);
    for (std::size_t k = 0; k < std::min(count, kAhead); ++k) samples_.prefetch(sample(k));
    for (std::size_t k = 0; k < count; ++k) {
      if (k + kAhead < count) samples_.prefetch(sample(k + kAhead));
      declared[k] = declares_sample(sample(k)) ? 1 : 0;
    }
    return declared;
  }
  bool declares_source(std::string_view source) const {
    return sources_.find(source) != relations::TextIndex::kAbsent;
  }
  bool declares_origin(std::string_view origin_sample) const {
    return !origin_sample.empty() && declares_sample(origin_sample);
  }

 private:
  const DatasetSchema& schema_;
  // Flat indexes of views: a schema's hundreds of thousands of samples go
  // in without a node each.
  relations::TextIndex samples_;
  relations::TextIndex sources_;
};

}  // namespace

std::optional<CoordinatorRelationSet> coordinator_relations_from_table(const SampleRelationTable& table,
                                                                       std::optional<ContractError>& err) {
  if ((err = validate_sample_relation_table(table))) return std::nullopt;
  auto set = relations_of(table, err);
  if (!set) return std::nullopt;
  if ((err = validate_coordinator_relation_set(*set))) return std::nullopt;
  return set;
}

std::optional<CoordinatorEnvelopeWire> build_coordinator_data_plan_envelope(const DatasetSchema& schema,
                                                                            const DataPlan& plan,
                                                                            const SampleRelationTable* table,
                                                                            std::optional<ContractError>& err) {
  auto stop = [&](Problem p) {
    err = std::move(p);
    return std::nullopt;
  };
  if (auto p = validate_dataset_schema(schema)) return stop(std::move(p));
  const SchemaBindings bindings(schema);
  if (auto p = bindings.check_plan(plan)) return stop(std::move(p));
  if (table) {
    if (auto p = validate_sample_relation_table(*table)) return stop(std::move(p));
    std::unordered_map<std::string_view, std::string_view> sample_of;
    sample_of.reserve(table->rows.size());
    for (const SampleRelation& row : table->rows) sample_of.emplace(row.observation_id.str(), row.sample_id.str());
    for (const SampleRelation& row : table->rows) {
      std::string_view origin_sample;
      if (row.origin_id) {
        auto it = sample_of.find(row.origin_id->str());
        if (it != sample_of.end()) origin_sample = it->second;
      }
      if (auto p = bindings.check_row(row, origin_sample)) return stop(std::move(p));
    }
  }
  CoordinatorEnvelopeWire e;
  // Validated above.
  std::string schema_fp = fingerprint_valid_schema(schema);
  auto plan_fp = data_plan_fingerprint(plan, err);
  if (!plan_fp) return std::nullopt;
  if (table) {
    auto table_fp = sample_relation_table_fingerprint(*table, err);
    if (!table_fp) return std::nullopt;
    // The table was validated above, and every effective unit id of its
    // relations is a distinct observation id, so the set is valid as built.
    auto set = relations_of(*table, err);
    if (!set) return std::nullopt;
    e.relation_fingerprint = std::move(*table_fp);
    e.coordinator_relations = std::move(*set);
  }
  e.schema_version = 1;
  e.schema_fingerprint = std::move(schema_fp);
  e.plan_fingerprint = std::move(*plan_fp);
  e.plan = plan;
  // The final envelope check holds by construction: version 1 without a
  // cohort, both fingerprints just computed (so well formed and matching the
  // plan, which its fingerprint validated), relations valid as built and
  // present exactly when their fingerprint is.
  return e;
}

namespace api {

Reply build_coordinator_data_plan_envelope_json(std::string_view schema_json, std::string_view data_plan_json,
                                                std::optional<std::string_view> sample_relations_json,
                                                TextSink* sink) {
  std::optional<ContractError> err;
  auto schema = load_dataset_schema(schema_json, err);
  if (!schema) return std::move(*err);
  auto plan = load_data_plan(data_plan_json, err);
  if (!plan) return std::move(*err);
  if (!sample_relations_json) {
    auto e = build_coordinator_data_plan_envelope(*schema, *plan, nullptr, err);
    if (!e) return std::move(*err);
    return write_coordinator_envelope(*e);
  }
  // The table is read row by row and kept only compactly, never as records;
  // the cross-checks and the relations decode its rows again from there.
  // What follows is build_coordinator_data_plan_envelope step by step (the
  // schema and the table have just passed their validation).
  relations::RelationIndex index(relations::RelationIndex::Keep::Text);
  // Dropped once the rows have been checked, before the output grows.
  std::optional<const SchemaBindings> bindings(std::in_place, *schema);
  // The rows' checks against the schema wait for the end of the table,
  // though their failures only count once the table and the plan have
  // passed: the first failing row (in document order) is found then. What
  // the reading keeps for them: the first row that names each sample (by
  // the index's number) without being augmented, and the first row whose
  // source or target is not declared (members the index never reads, taken
  // as their output forms). A sample's number is known once its row's group
  // check has run, at the next row or at the end of the table.
  std::vector<std::uint32_t> first_plain;  // by sample number; kNone: none
  std::uint32_t first_unlinked = relations::kNone;
  struct PendingRow {
    std::uint32_t row = 0;
    bool waiting = false;
  } pending;
  auto note_pending = [&] {
    if (!pending.waiting) return;
    pending.waiting = false;
    // A failing table is reported as such whatever its rows name.
    if (index.failed()) return;
    const std::uint32_t s = index.row_sample(pending.row);
    if (s >= first_plain.size()) {
      first_plain.resize(std::max<std::size_t>(s + 1, first_plain.size() * 2), relations::kNone);
    }
    if (first_plain[s] == relations::kNone) first_plain[s] = pending.row;
  };
  std::uint32_t rows = 0;
  using Texts = relations::RelationIndex::RowTexts;
  relations::RowForecast forecast(*sample_relations_json);
  auto visit = [&](const SampleRelation& row, std::string_view source, const Texts& texts) {
    forecast.seen(index, source);
    index.add(row, source, &texts);
    note_pending();
    const std::uint32_t r = rows++;
    // Rows after the first unlinked one cannot fail first.
    if (index.failed() || first_unlinked != relations::kNone) return;
    if (!row.augmented) pending = PendingRow{r, true};
    if (!bindings->declares_links(SchemaBindings::id_view(texts.text_of<&SampleRelation::source_id>()),
                                  SchemaBindings::id_view(texts.text_of<&SampleRelation::target_id>()))) {
      first_unlinked = r;
    }
  };
  if (!relations::stream_rows(*sample_relations_json, visit, err)) return std::move(*err);
  if (auto p = index.finish()) return std::move(*p);
  note_pending();
  if (auto p = bindings->check_plan(*plan)) return std::move(*p);
  const std::vector<std::int8_t> declared =
      bindings->declare_samples(index.sample_count(), [&](std::size_t s) { return index.sample_key(s); });
  // The first failing row: an undeclared sample of a row that is not
  // augmented, checked before the row's source and target.
  std::uint32_t names_row = first_unlinked;
  Problem names_failure;
  for (std::uint32_t s = 0; s < first_plain.size(); ++s) {
    const std::uint32_t r = first_plain[s];
    if (r == relations::kNone || r > names_row || declared[s]) continue;
    names_row = r;
    names_failure = SchemaBindings::undeclared_sample(index.sample_key(s));
  }
  if (!names_failure && names_row != relations::kNone) names_failure = SchemaBindings::undeclared_links();
  // The origin check of augmented rows (exactly the rows naming an origin in
  // a valid table) before the first failure above, in document order.
  OriginSamples origins;
  origins.reserve(index.origin_rows().size());
  for (const relations::RelationIndex::OriginRow& o : index.origin_rows()) {
    if (o.row >= names_row) break;
    const std::uint32_t s = index.observation_sample(o.origin);
    if (auto p = SchemaBindings::check_origin(s != relations::kNone && declared[s])) return std::move(*p);
    origins.add(o.row, index.sample_key(s));
  }
  if (names_failure) return std::move(*names_failure);
  bindings.reset();
  // The bindings are done with the schema, which load_dataset_schema has
  // validated: the fingerprint may take it.
  std::string schema_fp = fingerprint_valid_schema(std::move(*schema));
  auto plan_fp = data_plan_fingerprint(*plan, err);
  if (!plan_fp) return std::move(*err);

  CoordinatorEnvelopeWire e;
  e.schema_version = 1;
  e.schema_fingerprint = std::move(schema_fp);
  e.plan_fingerprint = std::move(*plan_fp);
  e.relation_fingerprint = index.fingerprint();
  e.plan = std::move(*plan);
  // Present, and written straight from the rows: every effective unit id is
  // a distinct observation id of the validated table, so the set is valid,
  // and the envelope check holds by construction as in the record path.
  e.coordinator_relations.emplace();
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::string out;
  decode::write_record_with<&CoordinatorEnvelopeWire::coordinator_relations>(out, e, [&](std::string& out) {
    // The set's own output form around its records, written one at a time.
    const std::string shell = decode::to_json(CoordinatorRelationSet{});
    const std::size_t records_end = shell.rfind(']');
    out.append(shell, 0, records_end);
    RelationWriter writer;
    bool first = true;
    // The index's texts are freed while the output grows; what is freed
    // goes back to the system every few dozen blocks, and what the reading
    // and the fingerprints left behind goes back now.
    constexpr std::size_t kBlocksPerReturn = 32;
    std::size_t freed = 0;
    return_free_memory();
    auto visit = [&](const RelationWriter::FieldTexts& values, std::uint32_t written, std::uint32_t row) {
      std::optional<std::string_view> origin_sample;
      if (RelationWriter::origin_of(values, written)) origin_sample = origins.of(row);
      if (!first) out += ',';
      first = false;
      writer.write(out, values, written, origin_sample);
      // Handed on after whole records, so between characters.
      if (sink && out.size() >= kPiece) {
        sink->take(out);
        out.clear();
      }
    };
    index.drain_row_fields_by_id(visit, [&](std::size_t blocks) {
      freed += blocks;
      if (freed >= kBlocksPerReturn) {
        return_free_memory();
        freed = 0;
      }
    });
    out.append(shell, records_end);
  });
  return out;
}

}  // namespace api

}  // namespace ostrel
