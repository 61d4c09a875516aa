/*
 * Validates dataset schemas, fingerprints them, and reads and writes their coordinate values as
 * JSON. load_dataset_schema decodes the text and then runs validate_dataset_schema, which walks
 * samples, sources, targets, metadata, groups and folds, and returns the first Problem met, so the
 * order of checks decides which error a caller sees. Sources are gathered before groups and groups
 * before folds, because the later ones refer to the earlier. Fingerprinting sorts the samples,
 * sources, groups and folds of an already valid schema first, so their listing order does not
 * change the result. The codec at the end holds an object's members until its tag is known, then
 * fills the matching variant.
 */
#include "schema.hpp"

#include <cmath>
#include <set>

#include "fingerprint.hpp"
#include "relation_collections.hpp"
#include "rules.hpp"
#include "ostrel/api.hpp"
#include "unicode.hpp"

namespace ostrel {

using decode::Codec;
using json::DecodeError;
using json::TextReader;

namespace {



std::string num(std::uint64_t v) { return std::to_string(v); }

bool blank(std::string_view s) { return unicode::is_blank(s); }

// ---------------------------------------------------------------------------
// Coordinates

bool canonical_timestamp(std::string_view s) {
  // The one accepted form is 20 characters long, as in 2024-02-29T08:30:00Z. Checking the length
  // first keeps the fixed indexes below within the string.
  if (s.size() != 20) return false;
  static constexpr int digits[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
  for (int k : digits) {
    if (s[k] < '0' || s[k] > '9') return false;
  }
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != 'Z') return false;
  // Reads two digits as a number. It relies on the digit check above; the year 2024 comes out as
  // 20 * 100 + 24.
  auto two = [&](int k) { return (s[k] - '0') * 10 + (s[k + 1] - '0'); };
  int year = two(0) * 100 + two(2);
  int month = two(5), day = two(8), hour = two(11), minute = two(14), second = two(17);
  if (month < 1 || month > 12) return false;
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap only when 400 divides them: 2000 has a 29 February, 1900 does not.
  bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  int max_day = days[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > max_day) return false;
  // Second 60 is refused, so a leap second has no canonical form here.
  return hour <= 23 && minute <= 59 && second <= 59;
}

template <class T>
bool strictly_monotonic(const std::vector<T>& v) {
  // With fewer than two values there is no direction to break, so an empty or single list passes.
  if (v.size() < 2) return true;
  if (v[0] == v[1]) return false;
  bool up = v[0] < v[1];
  // The first pair has set the direction, so the walk starts at the second pair. For 1, 3, 2 the
  // direction is up and the pair 3, 2 fails.
  for (std::size_t k = 1; k + 1 < v.size(); ++k) {
    if (up ? !(v[k] < v[k + 1]) : !(v[k + 1] < v[k])) return false;
  }
  return true;
}

Problem not_finite(const std::string& axis, const Value& e) {
  return fail("numeric_coordinate_not_finite", axis, json::to_text(e));
}

// The checks run from the axis to the form of the coordinates and then to their values. A grid is
// settled by its start, step and size alone; an explicit list is checked value by value according
// to dtype.
Problem validate_axis_coordinates(const CoordinateSpec& c, const std::string& axis,
                                  const std::optional<std::uint64_t>& size, bool variable) {
  if (variable) return fail("coordinates_on_variable_axis", axis);
  const CoordinateValues& v = c.values;
  if (v.kind == CoordinateValues::Kind::RegularGrid) {
    if (c.dtype != CoordinateDType::Numeric) return fail("grid_not_numeric", axis);
    // A grid lists no values, so the axis size is the one thing that says how many points it has.
    if (!size) return fail("grid_without_size", axis);
    if (!std::isfinite(v.start) || !std::isfinite(v.step)) return fail("grid_not_finite", axis);
    if (v.step == 0.0) return fail("grid_step_zero", axis);
    // A nonzero step always moves one way, so a grid that is declared unordered contradicts
    // itself.
    if (!c.ordered) return fail("grid_not_ordered", axis);
    return std::nullopt;
  }
  const std::size_t n = v.values.size();
  // From here on n is at least 1, which the at(0) calls below depend on.
  if (n == 0) return fail("coordinates_empty", axis);
  // An axis without a size accepts a list of any length; with one, 3 values on an axis of size 4
  // fail.
  if (size && *size != n) return fail("coordinates_size_mismatch", axis, num(n), num(*size));
  switch (c.dtype) {
    case CoordinateDType::Numeric: {
      bool monotonic = true;
      if (v.values.numeric()) {
        // Every value must be finite (that failure wins over the order),
        // and every neighbouring pair must rise, or every one fall,
        // strictly: the direction of the first pair kept throughout. The
        // list has surveyed itself for both.
        if (!v.values.all_finite()) {
          const double* xs = v.values.numbers().values.data();
          for (std::size_t k = 0; k < n; ++k) {
            if (!std::isfinite(xs[k])) return not_finite(axis, v.values.at(k));
          }
        }
        monotonic = v.values.rising() || v.values.falling();
      } else {
        // One pass: every value is checked to be a finite number first
        // (that failure wins), the order is followed alongside.
        bool up = true;
        double prev = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
          const Value& e = v.values.values()[k];
          double x = e.to_f64();
          if (!e.is_number() || !std::isfinite(x)) return not_finite(axis, e);
          // The second value sets the direction and an equal pair already breaks it. For 1, 2, 2
          // the direction is up at k = 1, then 2 < 2 clears the flag at k = 2. A single value
          // leaves it true.
          if (k == 1) {
            monotonic = x != prev;
            up = prev < x;
          } else if (k > 1 && monotonic) {
            monotonic = up ? prev < x : x < prev;
          }
          // Kept even after the order has broken, since the loop goes on to look for a value that
          // is not finite.
          prev = x;
        }
      }
      // A broken order matters only when the coordinates claim to be ordered; otherwise repeats
      // and turns are accepted.
      if (c.ordered && !monotonic) return fail("numeric_coordinates_not_monotonic", axis);
      return std::nullopt;
    }
    case CoordinateDType::Categorical: {
      // A numeric list holds no strings, so its first value is already the offender to report.
      if (v.values.numeric()) {
        return fail("categorical_coordinate_not_string", axis, json::to_text(v.values.at(0)));
      }
      // Holds views of the strings inside v.values, which stay in place for the whole check, so no
      // label is copied.
      std::set<std::string_view> seen;
      for (const Value& e : v.values.values()) {
        if (e.kind() != Value::Kind::String || e.as_string().empty()) {
          return fail("categorical_coordinate_not_string", axis, json::to_text(e));
        }
        if (!seen.insert(e.as_string()).second) {
          return fail("categorical_coordinate_duplicated", axis, e.as_string());
        }
      }
      return std::nullopt;
    }
    case CoordinateDType::Datetime: {
      if (v.values.numeric()) {
        return fail("datetime_coordinate_not_string", axis, json::to_text(v.values.at(0)));
      }
      std::vector<std::string_view> stamps;
      stamps.reserve(n);
      for (const Value& e : v.values.values()) {
        if (e.kind() != Value::Kind::String) {
          return fail("datetime_coordinate_not_string", axis, json::to_text(e));
        }
        if (!canonical_timestamp(e.as_string())) {
          return fail("datetime_coordinate_not_canonical", axis, e.as_string());
        }
        stamps.push_back(e.as_string());
      }
      // Canonical stamps have a fixed width and run from year to second, so comparing them as text
      // compares them in time. Repeated stamps fail only when the coordinates are ordered.
      if (c.ordered && !strictly_monotonic(stamps)) return fail("datetime_coordinates_not_monotonic", axis);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Representations, sources, shape contracts

Problem validate_axis(const AxisSpec& ax) {
  // The name comes first because the later messages quote it. The coordinate check runs last and
  // takes the size and the variable flag, which by then are known not to be set together.
  if (blank(ax.name)) return fail("axis_name_empty");
  if (ax.variable && ax.size) return fail("axis_variable_and_sized", ax.name);
  if (ax.unit && blank(*ax.unit)) return fail("axis_unit_empty", ax.name);
  if (ax.coordinate) return validate_axis_coordinates(*ax.coordinate, ax.name, ax.size, ax.variable);
  return std::nullopt;
}

Problem validate_axis_size_contract(const AxisSizeContract& c, const std::string& axis) {
  // A contract with no bound at all would accept everything, so it counts as an error rather than
  // as a pass.
  if (!c.exact && !c.min && !c.max) return fail("axis_size_unconstrained", axis);
  // Each pair of bounds is compared only when both are given, and equal bounds are allowed. With
  // min 2, max 5 and exact 7, this check passes and the one for exact above max fails.
  if (c.min && c.max && *c.min > *c.max) {
    return fail("axis_size_min_above_max", axis, num(*c.min), num(*c.max));
  }
  if (c.exact && c.min && *c.exact < *c.min) {
    return fail("axis_size_exact_below_min", axis, num(*c.exact), num(*c.min));
  }
  if (c.exact && c.max && *c.exact > *c.max) {
    return fail("axis_size_exact_above_max", axis, num(*c.exact), num(*c.max));
  }
  return std::nullopt;
}

Problem validate_shape_contract(const ShapeContract& c) {
  // allow_ragged alone does not count as a constraint: a rank or at least one axis size is needed.
  if (!c.rank && c.axis_sizes.empty()) return fail("shape_contract_unconstrained");
  for (const auto& [axis, sc] : c.axis_sizes) {
    if (blank(axis)) return fail("shape_contract_axis_name_empty");
    if (auto p = validate_axis_size_contract(sc, axis)) return p;
  }
  return std::nullopt;
}

Problem check_source_shape_contract(const ShapeContract& c, const std::string& source,
                                    const RepresentationSpec& rep) {
  // The contract must make sense by itself before the representation is held against it, so a
  // contradictory contract is reported as such and not as a mismatch.
  if (auto p = validate_shape_contract(c)) return p;
  // A representation without a rank cannot meet a contract that asks for one; the message then
  // shows None as its rank.
  if (c.rank && (!rep.rank || *rep.rank != *c.rank)) {
    return fail("shape_contract_rank_mismatch", source, num(*c.rank), rep.id.str(),
                rep.rank ? num(*rep.rank) : std::string("None"));
  }
  if (rep.ragged && !c.allow_ragged) {
    return fail("shape_contract_ragged", source, rep.id.str());
  }
  for (const auto& [axis, sc] : c.axis_sizes) {
    const AxisSpec* found = nullptr;
    for (const AxisSpec& ax : rep.axes) {
      if (ax.name == axis) {
        found = &ax;
        break;
      }
    }
    // A contract may name only axes that the representation has. Axes it leaves out are not
    // constrained.
    if (!found) return fail("shape_contract_missing_axis", source, axis);
    // The bounds are inclusive: with min 2 and max 5, sizes 2 and 5 pass and 6 fails.
    if (found->size) {
      std::uint64_t n = *found->size;
      if ((sc.exact && n != *sc.exact) || (sc.min && n < *sc.min) || (sc.max && n > *sc.max)) {
        return fail("shape_contract_size_violated", source, axis, num(n));
      }
    } else if (!found->variable) {
      return fail("shape_contract_size_unknown", source, axis);
    }
  }
  return std::nullopt;
}

Problem validate_source(const SourceDescriptor& src) {
  const std::string& s = src.id.str();
  if (blank(src.name)) return fail("source_name_empty", s);
  if (blank(src.sample_key)) return fail("source_sample_key_empty", s);
  // The representation is validated before the shape contract is compared with it, so the
  // comparison can rely on a given rank being equal to the number of axes.
  if (auto p = validate_representation(src.native_representation)) return p;
  if (src.shape_contract) return check_source_shape_contract(*src.shape_contract, src.id.str(), src.native_representation);
  return std::nullopt;
}

Problem validate_metadata_schema(const MetadataSchema& m) {
  if (m.fields.empty()) return fail("metadata_schema_no_fields");
  for (const auto& [name, spec] : m.fields) {
    if (blank(name)) return fail("metadata_field_name_empty");
    // Only a categorical field needs a list of allowed values; for other kinds an empty list is
    // accepted.
    if (spec.kind == MetadataValueKind::Categorical && spec.allowed_values.empty()) {
      return fail("metadata_field_no_allowed_values", name);
    }
    if (spec.unit && blank(*spec.unit)) return fail("metadata_field_unit_empty", name);
  }
  return std::nullopt;
}

// Blank keys are looked for at the top level of the map only; the values, nested maps included,
// are not examined.
bool has_blank_key(const JsonMap& m) {
  for (const auto& [k, v] : m) {
    if (blank(k)) return true;
  }
  return false;
}

Problem validate_group(const GroupSpec& g) {
  if (blank(g.column)) return fail("group_column_empty", g.id.str());
  if (has_blank_key(g.metadata)) return fail("group_metadata_key_empty", g.id.str());
  return std::nullopt;
}

Problem validate_fold(const FoldSpec& f) {
  if (blank(f.id)) return fail("fold_id_empty");
  // A fold needs a group or a split column and may have both. Whether the group exists is checked
  // by validate_dataset_schema, which knows the groups.
  if (!f.group_id && !f.split_column) return fail("fold_without_split", f.id);
  if (f.split_column && blank(*f.split_column)) return fail("fold_split_column_empty", f.id);
  if (has_blank_key(f.metadata)) return fail("fold_metadata_key_empty", f.id);
  return std::nullopt;
}

}  // namespace

Problem validate_representation(const RepresentationSpec& r) {
  const std::string& s = r.id.str();
  if (blank(r.container)) return fail("representation_container_empty", s);
  // A rank may be left out only when the representation is ragged.
  if (!r.rank && !r.ragged) return fail("representation_unranked_not_ragged", s);
  // A given rank must equal the number of axes, also for a ragged representation: rank 2 with
  // three axes fails.
  if (r.rank && *r.rank != r.axes.size()) {
    return fail("representation_rank_axes_mismatch", s, num(*r.rank), num(r.axes.size()));
  }
  for (const AxisSpec& ax : r.axes) {
    if (auto p = validate_axis(ax)) return p;
  }
  // A graph batch needs no sample axis, but its container, rank and axes have been checked like
  // the others. Moving this return up would skip those checks.
  if (r.container == "graph_batch") return std::nullopt;
  for (const AxisSpec& ax : r.axes) {
    if (ax.kind == AxisKind::Sample) return std::nullopt;
  }
  return fail("representation_no_sample_axis", s);
}

namespace {

// The sample ids in byte order, as keys tagged with their places: a schema
// may list hundreds of thousands, which keys order mostly from their heads.
// The places are exact while they fit a tag (orders_by_places); equal ids
// lie side by side whatever the tags.
std::vector<relations::SortKey> sample_order(const DatasetSchema& s) {
  std::vector<relations::SortKey> keys;
  relations::place_all(s.sample_ids, keys);
  return keys;
}

// Beyond this many ids the tags can no longer tell all places apart. Finding duplicates still
// works then, but reordering the ids by tag does not.
bool orders_by_places(const DatasetSchema& s) { return s.sample_ids.size() <= relations::kNone; }

}  // namespace

Problem validate_dataset_schema(const DatasetSchema& s) {
  if (blank(s.dataset_id)) return fail("dataset_id_empty");
  if (s.sample_ids.empty()) return fail("dataset_no_samples");
  {
    const std::vector<relations::SortKey> keys = sample_order(s);
    // Sorting puts equal ids next to each other, so comparing neighbours finds a duplicate without
    // a set. The inner block frees the keys before the remaining checks.
    for (std::size_t k = 1; k < keys.size(); ++k) {
      if (keys[k] == keys[k - 1]) return fail("dataset_duplicate_sample");
    }
  }
  // Kept beyond its loop, because the groups below look up their source_id in it. It holds views
  // into s, which is not changed here.
  std::set<std::string_view> sources;
  for (const SourceDescriptor& src : s.sources) {
    if (!sources.insert(src.id.str()).second) return fail("source_duplicate_id", src.id.str());
    if (auto p = validate_source(src)) return p;
  }
  for (const auto& [k, rep] : s.targets) {
    if (auto p = validate_representation(rep)) return p;
  }
  for (const auto& [k, rep] : s.metadata) {
    if (auto p = validate_representation(rep)) return p;
  }
  if (s.metadata_schema) {
    if (auto p = validate_metadata_schema(*s.metadata_schema)) return p;
  }
  std::set<std::string_view> groups;
  for (const GroupSpec& g : s.groups) {
    if (!groups.insert(g.id.str()).second) return fail("group_duplicate_id", g.id.str());
    // A group may leave out its source, but a source it names must be among those listed above.
    if (g.source_id && !sources.count(g.source_id->str())) {
      return fail("group_unknown_source", g.id.str(), g.source_id->str());
    }
    if (auto p = validate_group(g)) return p;
  }
  std::set<std::string_view> folds;
  for (const FoldSpec& f : s.folds) {
    if (!folds.insert(f.id).second) return fail("fold_duplicate_id", f.id);
    // The group must exist in this schema. A fold without a group passes here and is left to
    // validate_fold, which then asks for a split column.
    if (f.group_id && !groups.count(f.group_id->str())) {
      return fail("fold_unknown_group", f.id, f.group_id->str());
    }
    if (auto p = validate_fold(f)) return p;
  }
  return std::nullopt;
}

// On failure the result is empty and err holds the reason, from decoding or from validation.
std::optional<DatasetSchema> load_dataset_schema(std::string_view text, std::optional<ContractError>& err) {
  DatasetSchema s;
  if (!decode::decode_text(text, s, err)) return std::nullopt;
  // The assignment also clears err when validation passes, so a returned schema never comes with
  // an old error.
  if ((err = validate_dataset_schema(s))) return std::nullopt;
  return s;
}

// Expects a schema that has passed validation and does not check it again. The schema is taken by
// value because its lists are reordered and its ids moved, which the caller's own copy must not
// see.
std::string fingerprint_valid_schema(DatasetSchema s) {
  if (orders_by_places(s)) {
    // Moved into their order rather than sorted where they lie: each id is
    // moved once, and compared by its key.
    std::vector<Identifier> sorted;
    sorted.reserve(s.sample_ids.size());
    // k.tag is the id's place in the original list. The list is left whole until the swap, so the
    // places keep their meaning while ids are moved out: for b, a the tags come as 1, 0 and sorted
    // becomes a, b.
    for (const relations::SortKey& k : sample_order(s)) sorted.push_back(std::move(s.sample_ids[k.tag]));
    s.sample_ids.swap(sorted);
  } else {
    // Too many ids for exact tags, so they are sorted directly.
    std::sort(s.sample_ids.begin(), s.sample_ids.end());
  }
  // Validation has ruled out repeated ids in these three lists, so each has exactly one sorted
  // order, and a schema listing groups b, a gives the same fingerprint as one listing a, b.
  sort_by_key(s.sources, [](const SourceDescriptor& x) -> const std::string& { return x.id.str(); });
  sort_by_key(s.groups, [](const GroupSpec& x) -> const std::string& { return x.id.str(); });
  sort_by_key(s.folds, [](const FoldSpec& x) -> const std::string& { return x.id; });
  return fingerprint_record_streamed(s);
}

// For a schema that may not be valid yet: it is validated first, and a failure leaves its reason
// in err and gives no fingerprint.
std::optional<std::string> dataset_schema_fingerprint(DatasetSchema s, std::optional<ContractError>& err) {
  if ((err = validate_dataset_schema(s))) return std::nullopt;
  return fingerprint_valid_schema(std::move(s));
}

namespace api {

Reply validate_dataset_schema_json(std::string_view json) {
  std::optional<ContractError> err;
  // The schema itself is dropped; only whether it loaded matters. err is set whenever the load
  // fails, so it can be dereferenced.
  if (!load_dataset_schema(json, err)) return std::move(*err);
  return None{};
}

Reply dataset_schema_fingerprint_json(std::string_view json) {
  std::optional<ContractError> err;
  auto s = load_dataset_schema(json, err);
  if (!s) return std::move(*err);
  // load_dataset_schema has just validated this very record, and validation
  // is a pure function of it: a second run could only repeat its verdict.
  return fingerprint_valid_schema(std::move(*s));
}

}  // namespace api

}  // namespace ostrel

// ---------------------------------------------------------------------------
// Coordinate values

namespace ostrel::decode {

namespace {

using Kind = CoordinateValues::Kind;

Kind read_coordinate_tag(TextReader& r) {
  int c = r.peek_ws();
  if (c == '"') {
    r.eat();
    std::string_view s = r.parse_str();
    for (std::size_t k = 0; k < kCoordinateVariants.size(); ++k) {
      // The position in kCoordinateVariants becomes the Kind, so that table and the enum must keep
      // the same order.
      if (s == kCoordinateVariants[k].name) return static_cast<Kind>(k);
    }
    r.error_here("unknown variant `" + std::string(s) + "`, expected `explicit` or `regular_grid`");
  }
  if (c < 0) r.peek_error("EOF while parsing a value");
  r.invalid_type("variant identifier");
}

const char* variant_expected(Kind k) {
  return k == Kind::Explicit ? "struct variant CoordinateValues::Explicit with 1 element"
                             : "struct variant CoordinateValues::RegularGrid with 2 elements";
}

// A member gathered beside the tag: a list given for "values" is read
// straight into its compact form, anything else as a generic value.
struct Gathered {
  // Members can come before the tag, when it is not yet known which variant they belong to, so
  // they wait here together with their names.
  std::string key;
  Value value;
  JsonList list;
  // Tells which of the two is filled: list when true, value when false.
  bool is_list = false;
};

void read_variant_field(Kind k, std::size_t index, const Value& v, CoordinateValues& out) {
  if (k == Kind::Explicit) {
    Codec<JsonList>::read(v, out.values);
  } else {
    // Index 0 is start and index 1 is step, so the variant's field table must list them in that
    // order.
    Codec<double>::read(v, index == 0 ? out.start : out.step);
  }
}

// The variant's fields from the members gathered beside the tag.
void from_members(Kind k, std::vector<Gathered>& members, CoordinateValues& out) {
  out.kind = k;
  const auto fields = coordinate_variant(k).fields();
  const std::size_t count = fields.size();
  auto names = [&](std::size_t f) { return fields[f].name; };
  // One bit for each field of the variant: after "step" alone, bit 1 is set and seen is 2, so the
  // loop at the end reports "start" as missing.
  unsigned seen = 0;
  for (Gathered& m : members) {
    for (std::size_t f = 0; f < count; ++f) {
      // A member whose name matches no field of the variant is passed over without an error, so
      // "values" beside a regular_grid tag is ignored.
      if (m.key != names(f)) continue;
      if (seen & (1u << f)) json::throw_unpositioned("duplicate field `" + m.key + "`");
      seen |= 1u << f;
      if (m.is_list) {
        // Only "values" is gathered as a list, and only the explicit
        // variant names it.
        out.values = std::move(m.list);
      } else if (k == Kind::Explicit && m.value.kind() == Value::Kind::Array) {
        out.values = JsonList(std::move(m.value.as_array()));
      } else {
        read_variant_field(k, f, m.value, out);
      }
    }
  }
  // Runs after all members have been seen, so a duplicate is reported before a missing field, and
  // missing fields are reported in table order.
  for (std::size_t f = 0; f < count; ++f) {
    if (!(seen & (1u << f))) json::throw_unpositioned("missing field `" + std::string(names(f)) + "`");
  }
}

// Reads the variant's fields by position, with the tag already taken off: ["regular_grid", 0, 0.5]
// leaves 0 and 0.5, which become start and step.
void from_elements(Kind k, json::Array& rest, CoordinateValues& out) {
  out.kind = k;
  const std::size_t count = coordinate_variant(k).count;
  for (std::size_t f = 0; f < count; ++f) {
    // The number reported is how many fields were present, without the tag: ["regular_grid", 0]
    // gives invalid length 1.
    if (f >= rest.size()) {
      json::throw_unpositioned("invalid length " + std::to_string(f) + ", expected " + variant_expected(k));
    }
    if (k == Kind::Explicit && rest[f].kind() == Value::Kind::Array) {
      out.values = JsonList(std::move(rest[f].as_array()));
    } else {
      read_variant_field(k, f, rest[f], out);
    }
  }
  // Extra elements are refused, unlike unknown members in the object form. The fields are read
  // first, so a bad field is reported before the length.
  if (rest.size() > count) {
    json::throw_unpositioned("invalid length " + std::to_string(rest.size()) + ", expected " +
                             std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence"));
  }
}

}  // namespace

// Accepts two forms: an object with the tag among its members in any position, or an array whose
// first element is the tag.
void Codec<CoordinateValues>::read(TextReader& r, CoordinateValues& out) {
  int c = r.peek_ws();
  if (c == '{') {
    r.enter();
    // Empty until the tag has been read, which is how both a second tag and a missing one are
    // noticed.
    std::optional<Kind> tag;
    std::vector<Gathered> members;
    r.visit_closed(
        [&] {
          bool first = true;
          std::string_view key;
          while (r.next_key(first, key)) {
            if (key == kCoordinateTag) {
              if (tag) json::throw_unpositioned("duplicate field `kind`");
              r.parse_colon();
              tag = read_coordinate_tag(r);
            } else {
              Gathered& m = members.emplace_back();
              m.key.assign(key);
              r.parse_colon();
              // Only an array under "values" takes the compact path. It is taken before the
              // variant is known, so from_members must still decide whether the list is used.
              if (m.key == "values" && r.peek_ws() == '[') {
                m.list.read(r);
                m.is_list = true;
              } else {
                m.value = r.parse_value();
              }
            }
          }
          if (!tag) json::throw_unpositioned("missing field `kind`");
        },
        [&] { r.end_map(); });
    r.leave();
    // The tag is known to be set here, since the closure above throws when it is missing.
    from_members(*tag, members, out);
    return;
  }
  if (c == '[') {
    r.enter();
    Kind tag = Kind::Explicit;
    json::Array rest;
    r.visit_closed(
        [&] {
          bool first = true;
          // An empty array has no tag, so it gives the same error as an object without one.
          if (!r.next_element(first)) json::throw_unpositioned("missing field `kind`");
          tag = read_coordinate_tag(r);
          while (r.next_element(first)) rest.push_back(r.parse_value());
        },
        [&] { r.end_seq(); });
    r.leave();
    from_elements(tag, rest, out);
    return;
  }
  if (c < 0) r.peek_error("EOF while parsing a value");
  r.invalid_type("internally tagged enum CoordinateValues");
}

void Codec<CoordinateValues>::write(std::string& out, const CoordinateValues& v) {
  // Writes the tag first and then only the fields of the active variant, so whatever the other
  // variant's fields hold is not written. The key order and the lack of spaces are fixed here.
  if (v.kind == Kind::Explicit) {
    out += "{\"kind\":\"explicit\",\"values\":";
    v.values.write(out);
  } else {
    out += "{\"kind\":\"regular_grid\",\"start\":";
    json::write_f64(out, v.start);
    out += ",\"step\":";
    json::write_f64(out, v.step);
  }
  out += '}';
}

}  // namespace ostrel::decode
