// JSON Schemas of the document kinds, walked out of the record descriptions
// (decode.hpp) by type: a record is a definition offering its object form
// and its positional form, and every codec a field names has a schema of
// what it reads (SchemaOf below; a codec without one does not compile).
#include "json_schema.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "adapter.hpp"
#include "builtin_models.hpp"
#include "decode.hpp"
#include "envelope.hpp"
#include "json_list.hpp"
#include "json_text.hpp"
#include "plan.hpp"
#include "relation.hpp"
#include "schema.hpp"

namespace ostrel::diag {

namespace {

using decode::Codec;
using decode::Record;
using decode::Sort;

// A JSON object whose members keep the order they were added in: the generic
// value sorts its keys, and a schema reads best with "type" or "description"
// first and "definitions" last.
class Obj {
 public:
  // `value` is JSON text; a key given again takes the new value in its old place.
  Obj& raw(std::string_view key, std::string value) {
    for (auto& m : members_) {
      if (m.first == key) {
        m.second = std::move(value);
        return *this;
      }
    }
    members_.emplace_back(std::string(key), std::move(value));
    return *this;
  }
  Obj& text(std::string_view key, std::string_view s) {
    std::string v;
    json::write_string(v, s);
    return raw(key, std::move(v));
  }
  Obj& number(std::string_view key, std::uint64_t n) {
    std::string v;
    json::write_u64(v, n);
    return raw(key, std::move(v));
  }
  Obj& add(std::string_view key, const Obj& o) { return raw(key, o.str()); }
  Obj& merge(const Obj& o) {
    for (const auto& [key, value] : o.members_) raw(key, value);
    return *this;
  }
  const std::string* find(std::string_view key) const {
    for (const auto& m : members_) {
      if (m.first == key) return &m.second;
    }
    return nullptr;
  }
  bool empty() const { return members_.empty(); }
  std::string str() const {
    std::string out = "{";
    for (const auto& [key, value] : members_) {
      if (out.size() > 1) out += ',';
      json::write_string(out, key);
      out += ':';
      out += value;
    }
    out += '}';
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

// A JSON array of JSON texts.
std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& item : items) {
    if (out.size() > 1) out += ',';
    out += item;
  }
  out += ']';
  return out;
}

std::string quoted(std::string_view s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

// A JSON array of strings.
template <class Texts>
std::string strings(const Texts& texts) {
  std::vector<std::string> items;
  for (std::string_view t : texts) items.push_back(quoted(t));
  return list(items);
}

Obj of_type(std::string_view type) { return Obj().text("type", type); }

// The definitions of one schema, each made once, when first referred to, and
// kept in that order (a record before the records it holds).
class Definitions {
 public:
  // A reference to definition `name`; `make()` gives its schema the first time.
  template <class Make>
  Obj ref(std::string_view name, Make&& make) {
    const bool known = std::any_of(defs_.begin(), defs_.end(), [&](const auto& d) { return d.first == name; });
    if (!known) {
      // Placed before it is made, so that the definitions it refers to come after it.
      defs_.emplace_back(std::string(name), std::string());
      const std::size_t at = defs_.size() - 1;
      std::string schema = make().str();
      defs_[at].second = std::move(schema);
    }
    return Obj().text("$ref", "#/definitions/" + std::string(name));
  }
  Obj all() const {
    Obj out;
    for (const auto& [name, schema] : defs_) out.raw(name, schema);
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::string>> defs_;
};

// `s` or null.
Obj nullable(Obj s) {
  if (s.empty()) return s;  // any value, null included
  const std::string* type = s.find("type");
  if (type && type->front() == '"') return s.raw("type", "[" + *type + ",\"null\"]");
  return Obj().raw("anyOf", list({s.str(), of_type("null").str()}));
}

// ---------------------------------------------------------------------------
// What each codec reads

template <class C>
struct SchemaOf;  // static Obj of(Definitions&)

template <>
struct SchemaOf<Codec<std::string>> {
  static Obj of(Definitions&) { return of_type("string"); }
};

template <>
struct SchemaOf<Codec<Identifier>> {
  static Obj of(Definitions& defs) {
    return defs.ref("identifier", [] {
      return Obj()
          .text("description", "An identifier: 1 to 128 ASCII letters, digits, \"-\", \".\" or \"_\".")
          .text("type", "string")
          .text("pattern", "^[A-Za-z0-9._-]{1,128}$");
    });
  }
};

template <>
struct SchemaOf<Codec<bool>> {
  static Obj of(Definitions&) { return of_type("boolean"); }
};

// The unsigned integer codecs (UIntCodec and the codecs made from it).
template <class C>
  requires requires { C::kMax; }
struct SchemaOf<C> {
  static Obj of(Definitions&) { return of_type("integer").number("minimum", 0).number("maximum", C::kMax); }
};

template <>
struct SchemaOf<Codec<double>> {
  static Obj of(Definitions&) { return of_type("number"); }
};

template <>
struct SchemaOf<Codec<json::Value>> {
  static Obj of(Definitions&) { return Obj(); }
};

template <class T>
struct SchemaOf<Codec<std::optional<T>>> {
  static Obj of(Definitions& defs) { return nullable(SchemaOf<Codec<T>>::of(defs)); }
};

template <class T>
struct SchemaOf<Codec<std::vector<T>>> {
  static Obj of(Definitions& defs) { return of_type("array").add("items", SchemaOf<Codec<T>>::of(defs)); }
};

template <class K, class V>
struct SchemaOf<Codec<decode::SortedMap<K, V>>> {
  static Obj of(Definitions& defs) {
    Obj s = of_type("object");
    if constexpr (std::is_same_v<K, Identifier>) s.add("propertyNames", SchemaOf<Codec<Identifier>>::of(defs));
    const Obj value = SchemaOf<Codec<V>>::of(defs);
    if (!value.empty()) s.add("additionalProperties", value);
    return s;
  }
};

template <class E>
  requires std::is_enum_v<E>
struct SchemaOf<Codec<E>> {
  static Obj of(Definitions&) {
    const std::string names = strings(decode::Enum<E>::names);
    // The reader takes {"name": null} as well as "name".
    const Obj keyed = of_type("object")
                          .add("propertyNames", Obj().raw("enum", names))
                          .add("additionalProperties", of_type("null"))
                          .number("minProperties", 1)
                          .number("maxProperties", 1);
    return Obj().raw("anyOf", list({of_type("string").raw("enum", names).str(), keyed.str()}));
  }
};

template <class R>
constexpr bool documented() {
  return !Record<R>::doc.empty() &&
         std::apply([](const auto&... f) { return (!f.description.empty() && ...); }, Record<R>::fields);
}

// A field of record R: its codec's schema with its description and, for a
// defaulted field, the output form of the member's default.
template <class R, std::size_t I>
Obj field_schema(Definitions& defs) {
  constexpr auto f = std::get<I>(Record<R>::fields);
  using F = std::remove_cvref_t<decltype(f)>;
  Obj s = SchemaOf<typename F::codec>::of(defs);
  // Draft-07 ignores the members beside a "$ref".
  if (s.find("$ref")) s = Obj().raw("allOf", list({s.str()}));
  Obj out = Obj().text("description", f.description).merge(s);
  if (f.sort == Sort::Defaulted) {
    const R blank{};
    std::string value;
    F::codec::write(value, blank.*(F::member));
    out.raw("default", std::move(value));
  }
  return out;
}

struct Forms {
  Obj object;
  Obj array;
};

// The object form and the positional form of record R, as the decoder reads
// them: required fields must be named in the object; the array holds the
// fields in order, may end early only where every field left off is
// defaulted, and holds no more. At the root, a "$schema" key names the
// document's schema for editors.
template <class R>
Forms record_forms(Definitions& defs, bool root) {
  static_assert(documented<R>(), "describe the record and each of its fields: field<...>(...).doc(\"...\")");
  Obj properties;
  if (root) {
    properties.add("$schema", Obj()
                                  .text("description", "Where editors find this document's JSON Schema; "
                                                       "the library skips the key.")
                                  .text("type", "string"));
  }
  std::vector<std::string_view> required;
  std::vector<std::string> items;
  std::size_t min_items = 0;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          constexpr auto f = std::get<I>(Record<R>::fields);
          Obj s = field_schema<R, I>(defs);
          properties.add(f.name, s);
          items.push_back(s.str());
          if (f.sort == Sort::Required) required.push_back(f.name);
          if (f.sort != Sort::Defaulted) min_items = I + 1;
        }(),
        ...);
  }(std::make_index_sequence<decode::field_count<R>()>{});
  Forms forms;
  forms.object = of_type("object").add("properties", properties);
  if (!required.empty()) forms.object.raw("required", strings(required));
  forms.object.raw("additionalProperties", "false");
  forms.array = of_type("array").raw("items", list(items)).number("minItems", min_items).raw("additionalItems", "false");
  return forms;
}

template <class R>
  requires requires { Record<R>::name; }
struct SchemaOf<Codec<R>> {
  static Obj of(Definitions& defs) {
    return defs.ref(Record<R>::name, [&] {
      Forms forms = record_forms<R>(defs, false);
      return Obj().text("description", Record<R>::doc).raw("oneOf", list({forms.object.str(), forms.array.str()}));
    });
  }
};

// ---------------------------------------------------------------------------
// Codecs of their own

template <>
struct SchemaOf<Codec<NameSet>> : SchemaOf<Codec<std::vector<std::string>>> {};
template <>
struct SchemaOf<Codec<IdentifierList>> : SchemaOf<Codec<std::vector<Identifier>>> {};
template <>
struct SchemaOf<Codec<IdentifierMap>> : SchemaOf<Codec<decode::SortedMap<Identifier, Identifier>>> {};
template <>
struct SchemaOf<decode::SourceListCodec> : SchemaOf<Codec<std::vector<SourceDescriptor>>> {};
template <>
struct SchemaOf<decode::RelationRecordsCodec> : SchemaOf<Codec<std::vector<CoordinatorRelation>>> {};

template <>
struct SchemaOf<Codec<JsonList>> {
  static Obj of(Definitions&) { return of_type("array"); }
};

// The object form and the positional form of a variant of coordinate
// values: the tag, then the variant's fields, every one of them required
// (schema.cpp reads both forms).
void add_variant(std::vector<std::string>& forms, const CoordinateVariant& variant) {
  const Obj kind = Obj().text("description", variant.doc).raw("const", quoted(variant.name));
  Obj properties = Obj().add(kCoordinateTag, kind);
  std::vector<std::string_view> required{kCoordinateTag};
  std::vector<std::string> items{kind.str()};
  for (const CoordinateVariant::Member& m : variant.fields()) {
    const Obj schema = Obj().text("description", m.doc).text("type", m.json_type);
    properties.add(m.name, schema);
    required.push_back(m.name);
    items.push_back(schema.str());
  }
  forms.push_back(of_type("object")
                      .add("properties", properties)
                      .raw("required", strings(required))
                      .raw("additionalProperties", "false")
                      .str());
  forms.push_back(
      of_type("array").raw("items", list(items)).number("minItems", items.size()).raw("additionalItems", "false").str());
}

template <>
struct SchemaOf<Codec<CoordinateValues>> {
  static Obj of(Definitions& defs) {
    return defs.ref("CoordinateValues", [] {
      std::vector<std::string> forms;
      for (const CoordinateVariant& v : kCoordinateVariants) add_variant(forms, v);
      return Obj()
          .text("description", "Coordinates: an explicit list, or a regular grid given by its start and step.")
          .raw("oneOf", list(forms));
    });
  }
};

// ---------------------------------------------------------------------------
// Documents

// Read only by the catalogue, never as a document: described all the same.
static_assert(documented<BuiltinDataModel>());

template <class R>
constexpr std::string_view field_name(std::string_view name) {
  constexpr auto names = decode::field_names<R>();
  return std::find(names.begin(), names.end(), name) != names.end() ? name : std::string_view();
}

// The envelope's root is read with two rules beyond its record (see
// decode_coordinator_envelope): version 2 allows no key but the record's
// fields, so no "$schema" either; version 1 (or no version, or one that is
// no unsigned integer) carries no predict_cohort, not even as null.
void add_envelope_root_rules(Obj& object) {
  using Wire = CoordinatorEnvelopeWire;
  constexpr std::string_view version = field_name<Wire>("schema_version");
  constexpr std::string_view cohort = field_name<Wire>("predict_cohort");
  static_assert(!version.empty() && !cohort.empty());
  const std::string version_list = strings(std::array{version});
  const Obj v2 = Obj()
                     .add("if", Obj()
                                    .raw("required", version_list)
                                    .add("properties", Obj().add(version, Obj().raw("const", "2"))))
                     .add("then", Obj().add("properties", Obj().raw("$schema", "false")));
  const Obj other_version = of_type("integer").number("minimum", 0).add("not", Obj().raw("const", "1"));
  const Obj v1 = Obj()
                     .add("if", Obj().add("not", Obj()
                                                     .raw("required", version_list)
                                                     .add("properties", Obj().add(version, other_version))))
                     .add("then", Obj().add("not", Obj().raw("required", strings(std::array{cohort}))));
  object.raw("allOf", list({v2.str(), v1.str()}));
}

template <class R>
std::string document_schema() {
  Definitions defs;
  Forms forms = record_forms<R>(defs, true);
  if constexpr (std::is_same_v<R, CoordinatorEnvelopeWire>) add_envelope_root_rules(forms.object);
  return Obj()
      .text("$schema", "http://json-schema.org/draft-07/schema#")
      .text("title", Record<R>::name)
      .text("description", Record<R>::doc)
      .raw("oneOf", list({forms.object.str(), forms.array.str()}))
      .add("definitions", defs.all())
      .str();
}

}  // namespace

std::string json_schema(DocKind kind) {
  switch (kind) {
    case DocKind::Schema: return document_schema<DatasetSchema>();
    case DocKind::ModelInput: return document_schema<ModelInputSpec>();
    case DocKind::Registry: return document_schema<AdapterRegistrySpec>();
    case DocKind::Request: return document_schema<DataPlanRequest>();
    case DocKind::Plan: return document_schema<DataPlan>();
    case DocKind::Relations: return document_schema<SampleRelationTable>();
    case DocKind::Folds: return document_schema<FoldSet>();
    case DocKind::Envelope: return document_schema<CoordinatorEnvelopeWire>();
  }
  return {};
}

}  // namespace ostrel::diag
