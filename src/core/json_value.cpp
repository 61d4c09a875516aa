// The generic JSON value, decoding failures as the reader's errors, and
// the descriptions of values that type errors quote.

#include "json_text.hpp"

#include <algorithm>
#include <iterator>

#include "unicode.hpp"

namespace ostrel::json {

// Carries kNoPos as its offset, which to_json_error turns into an error without a position.
void throw_unpositioned(std::string description) { throw DecodeError{std::move(description), kNoPos}; }

JsonError to_json_error(const DecodeError& e, std::string_view text, bool positioned) {
  JsonError out;
  out.description = e.description;
  if (positioned && e.offset != kNoPos) {
    // An offset past the end is clamped so that the backward scan stays inside the text.
    std::size_t off = std::min(e.offset, text.size());
    std::size_t line_start = 0;
    for (std::size_t k = off; k > 0; --k) {
      if (text[k - 1] == '\n') {
        line_start = k;
        break;
      }
    }
    std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + line_start, '\n'));
    out.position = std::make_pair(line, off - line_start);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Value

Value::Value(std::string s) : kind_(Kind::String) { w_.s = new std::string(std::move(s)); }
Value::Value(Array a) : kind_(Kind::Array) { w_.a = new Array(std::move(a)); }
Value::Value(Object o) : kind_(Kind::Object) { w_.o = new Object(std::move(o)); }

// Copying w_ is enough for scalars. For the heap kinds it first copies the other value's pointer,
// which the switch must replace with a deep copy, or both values would free the same block.
Value::Value(const Value& o) : kind_(o.kind_), scale_(o.scale_), w_(o.w_) {
  switch (kind_) {
    case Kind::String: w_.s = new std::string(*o.w_.s); break;
    case Kind::Array: w_.a = new Array(*o.w_.a); break;
    case Kind::Object: w_.o = new Object(*o.w_.o); break;
    default: break;
  }
}

// Leaves kind_ and the pointer as they were, so the caller must overwrite them or end the value's
// life before anything reads or releases it again.
void Value::release_heap() noexcept {
  switch (kind_) {
    case Kind::String: delete w_.s; break;
    case Kind::Array: delete w_.a; break;
    case Kind::Object: delete w_.o; break;
    default: break;
  }
}

// Binary search, so the object must be sorted by key, as normalize_object and object_set keep it.
// A value that is not an object gives null, just like an absent key.
const Value* Value::find(std::string_view key) const {
  if (kind() != Kind::Object) return nullptr;
  const Object& o = as_object();
  auto it = std::lower_bound(o.begin(), o.end(), key,
                             [](const Member& m, std::string_view k) { return std::string_view(m.key) < k; });
  if (it != o.end() && it->key == key) return &it->value;
  return nullptr;
}

// Kinds must match before contents count: U64 1 differs from F64 1.0. The scale of a float is
// ignored, and NaN is unequal even to itself.
bool Value::operator==(const Value& o) const {
  if (kind() != o.kind()) return false;
  switch (kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return as_bool() == o.as_bool();
    case Kind::U64: return as_u64() == o.as_u64();
    case Kind::I64: return as_i64() == o.as_i64();
    case Kind::F64: return as_f64() == o.as_f64();
    case Kind::String: return as_string() == o.as_string();
    case Kind::Array: return as_array() == o.as_array();
    case Kind::Object: {
      const Object& a = as_object();
      const Object& b = o.as_object();
      if (a.size() != b.size()) return false;
      // Comparing index by index relies on both objects being sorted with unique keys.
      for (std::size_t k = 0; k < a.size(); ++k) {
        if (a[k].key != b[k].key || !(a[k].value == b[k].value)) return false;
      }
      return true;
    }
  }
  return false;
}

void normalize_object(Object& m) {
  auto less = [](const Member& a, const Member& b) { return key_less(a.key, b.key); };
  bool sorted = true;
  for (std::size_t k = 1; k < m.size(); ++k) {
    // The strict comparison also fails on equal neighbours, so passing it proves there are no
    // duplicates either.
    if (!less(m[k - 1], m[k])) {
      sorted = false;
      break;
    }
  }
  if (sorted) return;
  // Both sorts must be stable: equal keys stay in input order, which lets the last one win below.
  if (m.size() <= 16) {
    small_stable_sort(m, less);
  } else {
    std::stable_sort(m.begin(), m.end(), less);
  }
  // Keep the last of each run of equal keys.
  std::size_t w = 0;
  // For example a:1, b:2, a:3 sorts to a:1, a:3, b:2 and is compacted to a:3, b:2.
  for (std::size_t r = 0; r < m.size(); ++r) {
    if (r + 1 < m.size() && m[r + 1].key == m[r].key) continue;
    // Skips moving a member onto itself while nothing has been dropped yet.
    if (w != r) m[w] = std::move(m[r]);
    ++w;
  }
  m.resize(w);
}

// Needs a sorted object and keeps it sorted, replacing the value of an existing key. Each
// insertion shifts the members after it.
void object_set(Object& m, std::string key, Value value) {
  auto it = std::lower_bound(m.begin(), m.end(), key,
                             [](const Member& a, const std::string& k) { return a.key < k; });
  if (it != m.end() && it->key == key) {
    it->value = std::move(value);
  } else {
    m.insert(it, Member{std::move(key), std::move(value)});
  }
}

// ---------------------------------------------------------------------------
// Descriptions used in type errors

std::string describe_string(std::string_view s) {
  std::string out = "string ";
  unicode::append_debug_quoted(out, s);
  return out;
}

std::string TextReader::describe_number(const Number& n) {
  std::string out;
  switch (n.kind) {
    case Number::Kind::U64:
      out = "integer `";
      write_u64(out, n.u);
      break;
    case Number::Kind::I64:
      out = "integer `";
      write_i64(out, n.i);
      break;
    case Number::Kind::F64:
      out = "floating point `";
      write_f64(out, n.f);
      break;
  }
  out += '`';
  return out;
}

std::string describe_value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    // Just the number field that the kind selects is read; the others are filler.
    case Value::Kind::U64: return TextReader::describe_number(Number{Number::Kind::U64, v.as_u64(), 0, 0});
    case Value::Kind::I64: return TextReader::describe_number(Number{Number::Kind::I64, 0, v.as_i64(), 0});
    case Value::Kind::F64: return TextReader::describe_number(Number{Number::Kind::F64, 0, 0, v.as_f64()});
    case Value::Kind::String: return describe_string(v.as_string());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "";
}

}  // namespace ostrel::json
