// libFuzzer harness over the contract core: every document decoder and
// validator, text in, error or record out.
//
// The target is chosen by OSTREL_FUZZ_TARGET (see kTargets); without it the
// first input byte chooses and the rest is the document. For every input the
// harness checks what the module promises beyond "no crash":
//   - the module operation (ostrel::api) and the record path (decode, then
//     validate) agree on the outcome and on the exact message;
//   - a record that decodes and validates writes (decode::to_json) and
//     fingerprints, and its output decodes again (from text and through the
//     generic value) into a record with the same output and fingerprint;
//   - the module operation accepts that output and gives the same fingerprint;
//   - fingerprints written by hand (fold set, relation table) equal the ones
//     built from the generic value form of the same record;
//   - every error has a descriptor whose context is a JSON object, and for
//     valid UTF-8 input every text that leaves the core is valid UTF-8;
//   - the `number` target: the C locale number reading (the fallback where
//     the C++ library has no floating-point from_chars) and std::from_chars
//     take the same text and give the same double, bit for bit; and the
//     vector and portable scans of the reader agree at every digit, the
//     one-step reading of short identifiers measures what the string scan
//     and the identifier check find, the radix sort of sort keys gives the
//     order of comparisons and the sample index numbers texts as a map
//     does, every structural scan path gives the portable one's list extents, and
//     two texts hashed side by side give the digests of each hashed alone.
// A broken promise aborts with a description, which libFuzzer reports.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "adapter.hpp"
#include "builtin_models.hpp"
#include "decode.hpp"
#include "envelope.hpp"
#include "fingerprint.hpp"
#include "json_text.hpp"
#include "number_scan.hpp"
#include "structure_scan.hpp"
#include "ostrel/api.hpp"
#include "ostrel/error.hpp"
#include "plan.hpp"
#include "portable.hpp"
#include "relation.hpp"
#include "relation_collections.hpp"
#include "schema.hpp"
#include "sha256.hpp"

using namespace ostrel;
using api::Reply;

namespace {

// ---------------------------------------------------------------------------
// Reporting

[[noreturn]] void fail(const char* what, std::string_view a = {}, std::string_view b = {}) {
  std::fprintf(stderr, "\n*** ostrel fuzz check failed: %s\n", what);
  if (!a.empty()) std::fprintf(stderr, "  first:  %.*s\n", static_cast<int>(std::min<std::size_t>(a.size(), 2000)), a.data());
  if (!b.empty()) std::fprintf(stderr, "  second: %.*s\n", static_cast<int>(std::min<std::size_t>(b.size(), 2000)), b.data());
  std::abort();
}

#define CHECK(cond, ...)                        \
  do {                                          \
    if (!(cond)) fail(#cond, ##__VA_ARGS__);    \
  } while (0)

bool valid_utf8(std::string_view s) { return ostrel::json::is_valid_utf8(s); }

// Whether the current input is valid UTF-8 (as every text from Python is).
bool g_utf8 = true;

void check_text_out(std::string_view s) {
  if (g_utf8) CHECK(valid_utf8(s), s);
}

// Every error must describe itself; its context is what the module hands
// to json.loads.
void check_error(const ContractError& e) {
  std::string msg = e.message();
  ErrorDescriptor d = e.descriptor();
  CHECK(d.message == msg, d.message, msg);
  std::string ctx = d.context_json();
  std::string whole = d.json();
  check_text_out(msg);
  check_text_out(ctx);
  check_text_out(whole);
  try {
    json::Value v = json::parse_document(ctx);
    CHECK(v.kind() == json::Value::Kind::Object, ctx);
    json::Value w = json::parse_document(whole);
    CHECK(w.kind() == json::Value::Kind::Object, whole);
  } catch (const json::DecodeError& de) {
    fail("descriptor is not JSON", ctx, de.description);
  }
}

std::string describe(const Reply& r) {
  if (std::holds_alternative<api::None>(r)) return "None";
  if (auto* s = std::get_if<std::string>(&r)) return "text " + *s;
  if (auto* e = std::get_if<ContractError>(&r)) return "error " + e->message();
  return "unavailable " + std::get<Unavailable>(r).message;
}

void check_reply(const Reply& r) {
  CHECK(!std::holds_alternative<Unavailable>(r), describe(r));
  if (auto* e = std::get_if<ContractError>(&r)) check_error(*e);
  if (auto* s = std::get_if<std::string>(&r)) check_text_out(*s);
}

void expect_error(const Reply& r, const ContractError& e) {
  check_error(e);
  auto* got = std::get_if<ContractError>(&r);
  if (!got) fail("module succeeded where the record path failed", describe(r), e.message());
  CHECK(got->message() == e.message(), got->message(), e.message());
  CHECK(got->kind() == e.kind(), got->message(), e.message());
}

void expect_none(const Reply& r) {
  if (!std::holds_alternative<api::None>(r)) fail("module failed where the record path succeeded", describe(r));
}

void expect_text(const Reply& r, std::string_view text) {
  auto* s = std::get_if<std::string>(&r);
  if (!s) fail("module gave no text where the record path did", describe(r), text);
  CHECK(*s == text, *s, text);
}

template <class T>
T must(std::optional<T> v, const std::optional<ContractError>& err, const char* what) {
  if (!v) fail(what, err ? err->message() : std::string("(no error)"));
  return std::move(*v);
}

// ---------------------------------------------------------------------------
// Generic record checks

// Whether a record type can be read from a generic value (the dataset schema
// is only ever read from text: its coordinate values have no value reader).
template <class R>
constexpr bool kFromValue = !std::is_same_v<R, DatasetSchema>;

// The record form of a fingerprint goes through the generic value form and
// back; the writer takes a shortcut that is only sound when this holds.
template <class R>
void value_round_trip(const std::string& out) {
  std::optional<ContractError> err;
  json::Value v;
  try {
    v = json::parse_document(out);
  } catch (const json::DecodeError& de) {
    fail("output is not a JSON value", out, de.description);
  }
  R from_value;
  if (!decode::decode_value(v, from_value, err)) fail("output does not decode from its value", out, err->message());
  std::string out3 = decode::to_json(from_value);
  CHECK(out3 == out, out3, out);
}

// Output of a validated record: decodes again, from text and through the
// generic value, to a record with the same output; validates again.
template <class R, class Validate>
R round_trip(const std::string& out, Validate&& validate) {
  check_text_out(out);
  R again;
  std::optional<ContractError> err;
  if (!decode::decode_text(out, again, err)) fail("output does not decode", out, err->message());
  if (auto e = validate(again)) fail("output does not validate", out, e->message());
  std::string out2 = decode::to_json(again);
  CHECK(out2 == out, out2, out);
  if constexpr (kFromValue<R>) value_round_trip<R>(out);
  return again;
}

// A document read as text, and through its generic value when the text is a
// value within the nesting limit: the two readings must agree on success.
template <class R>
void value_agrees(std::string_view text, const std::string& out) {
  json::Value v;
  try {
    v = json::parse_document(text);
  } catch (const json::DecodeError&) {
    return;  // skipped unknown values may nest deeper than a value may
  }
  R rec;
  std::optional<ContractError> err;
  if (!decode::decode_value(v, rec, err)) fail("text decodes but its value does not", text, err->message());
  std::string o = decode::to_json(rec);
  CHECK(o == out, o, out);
}

// ---------------------------------------------------------------------------
// Targets

// Dataset schema used by the planner target: a table already in the form the
// tabular spec takes, and a spectrum the built-in adapters can bring there.
constexpr std::string_view kPlanSchema =
    R"({"dataset_id":"d","sample_ids":["s1","s2"],"sources":[)"
    R"({"id":"tab","name":"Table","type_id":"table","modality":"tabular","native_representation":)"
    R"({"id":"tabular_numeric","type_id":"table","rank":2,"axes":[{"name":"sample","kind":"sample"},)"
    R"({"name":"feature","kind":"feature"}],"container":"dataframe","dtype":"float64"},)"
    R"("sample_key":"sample_id","granularity":"per_sample"},)"
    R"({"id":"nir","name":"NIR","type_id":"dense_signal","modality":"spectral","native_representation":)"
    R"({"id":"signal_1d","type_id":"dense_signal","rank":2,"axes":[{"name":"sample","kind":"sample"},)"
    R"({"name":"wavelength","kind":"wavelength"}],"container":"ndarray","dtype":"float64"},)"
    R"("sample_key":"sample_id","granularity":"per_sample"}]})";

void check_dataset_schema(std::string_view text) {
  Reply v = api::validate_dataset_schema_json(text);
  Reply f = api::dataset_schema_fingerprint_json(text);
  check_reply(v);
  check_reply(f);
  DatasetSchema s;
  std::optional<ContractError> err;
  if (!decode::decode_text(text, s, err)) {
    expect_error(v, *err);
    expect_error(f, *err);
    return;
  }
  if (auto e = validate_dataset_schema(s)) {
    expect_error(v, *e);
    expect_error(f, *e);
    return;
  }
  expect_none(v);
  std::string out = decode::to_json(s);
  std::string fp = must(dataset_schema_fingerprint(s, err), err, "schema does not fingerprint");
  expect_text(f, fp);
  DatasetSchema again = round_trip<DatasetSchema>(out, validate_dataset_schema);
  CHECK(must(dataset_schema_fingerprint(again, err), err, "output does not fingerprint") == fp);
  expect_text(api::dataset_schema_fingerprint_json(out), fp);
}

void check_model_input_spec(std::string_view text) {
  Reply v = api::validate_model_input_spec_json(text);
  check_reply(v);
  ModelInputSpec s;
  std::optional<ContractError> err;
  if (!decode::decode_text(text, s, err)) return expect_error(v, *err);
  if (auto e = validate_model_input_spec(s)) return expect_error(v, *e);
  expect_none(v);
  std::string out = decode::to_json(s);
  value_agrees<ModelInputSpec>(text, out);
  std::string fp = fingerprint_record(s);
  ModelInputSpec again = round_trip<ModelInputSpec>(out, validate_model_input_spec);
  CHECK(fingerprint_record(again) == fp);
  expect_none(api::validate_model_input_spec_json(out));
}

std::optional<ContractError> build_only(const AdapterRegistrySpec& spec) {
  std::optional<ContractError> err;
  build_adapter_registry(spec, err);
  return err;
}

void check_adapter_registry(std::string_view text) {
  Reply v = api::validate_adapter_registry_json(text);
  check_reply(v);
  AdapterRegistrySpec s;
  std::optional<ContractError> err;
  if (!decode::decode_text(text, s, err)) return expect_error(v, *err);
  auto built = build_adapter_registry(s, err);
  if (!built) return expect_error(v, *err);
  expect_none(v);
  std::string out = decode::to_json(s);
  value_agrees<AdapterRegistrySpec>(text, out);
  round_trip<AdapterRegistrySpec>(out, build_only);
  // The built registry (sorted by id) is a registry document too.
  AdapterRegistrySpec sorted{built->adapters};
  CHECK(std::is_sorted(sorted.adapters.begin(), sorted.adapters.end(),
                       [](const AdapterSpec& a, const AdapterSpec& b) { return a.id < b.id; }));
  std::string sorted_out = decode::to_json(sorted);
  round_trip<AdapterRegistrySpec>(sorted_out, build_only);
  expect_none(api::validate_adapter_registry_json(sorted_out));
}

std::optional<ContractError> validate_plan(const DataPlan& p) { return validate_data_plan(p); }

// A plan that validated: output, fingerprint and the module's view of it.
void check_valid_plan(const DataPlan& p) {
  std::optional<ContractError> err;
  std::string out = decode::to_json(p);
  std::string fp = must(data_plan_fingerprint(p, err), err, "plan does not fingerprint");
  CHECK(fp == fingerprint_record(p));
  DataPlan again = round_trip<DataPlan>(out, validate_plan);
  CHECK(must(data_plan_fingerprint(again, err), err, "output does not fingerprint") == fp);
  expect_none(api::validate_data_plan_json(out));
  expect_text(api::data_plan_fingerprint_json(out), fp);
}

void check_data_plan(std::string_view text) {
  Reply v = api::validate_data_plan_json(text);
  Reply f = api::data_plan_fingerprint_json(text);
  check_reply(v);
  check_reply(f);
  DataPlan p;
  std::optional<ContractError> err;
  if (!decode::decode_text(text, p, err)) {
    expect_error(v, *err);
    expect_error(f, *err);
    return;
  }
  if (auto e = validate_data_plan(p)) {
    expect_error(v, *e);
    expect_error(f, *e);
    return;
  }
  expect_none(v);
  value_agrees<DataPlan>(text, decode::to_json(p));
  expect_text(f, fingerprint_record(p));
  check_valid_plan(p);
}

// A built plan must validate and survive the plan checks.
void check_planned(const Reply& r, const std::optional<DataPlan>& plan, const std::optional<ContractError>& err) {
  check_reply(r);
  if (!plan) return expect_error(r, *err);
  if (auto e = validate_data_plan(*plan)) fail("planner built an invalid plan", decode::to_json(*plan), e->message());
  expect_text(r, decode::to_json(*plan));
  check_valid_plan(*plan);
}

std::optional<ContractError> no_check(const DataPlanRequest&) { return std::nullopt; }

void check_data_plan_request(std::string_view text) {
  static const std::string spec_text = decode::to_json(tabular_numeric_model_input_spec());
  static const std::string registry_text = decode::to_json(builtin_adapter_registry());
  Reply r = api::plan_model_input_json(kPlanSchema, spec_text, registry_text, text);
  check_reply(r);
  std::optional<ContractError> err;
  DataPlanRequest req;
  if (!decode::decode_text(text, req, err)) return expect_error(r, *err);
  std::string out = decode::to_json(req);
  value_agrees<DataPlanRequest>(text, out);
  round_trip<DataPlanRequest>(out, no_check);
  DatasetSchema schema = must(load_dataset_schema(kPlanSchema, err), err, "fixed schema");
  ModelInputSpec spec = must(load_model_input_spec(spec_text, err), err, "fixed spec");
  AdapterRegistry reg = must(load_adapter_registry(registry_text, err), err, "fixed registry");
  auto plan = plan_model_input(schema, spec, reg, req, err);
  check_planned(r, plan, err);
}

std::optional<ContractError> validate_table(const SampleRelationTable& t) { return validate_sample_relation_table(t); }

// The relation table fingerprint as its definition reads: record form of the
// table with its rows sorted by observation id.
std::string table_fingerprint_oracle(SampleRelationTable t) {
  std::stable_sort(t.rows.begin(), t.rows.end(), [](const SampleRelation& a, const SampleRelation& b) {
    return a.observation_id.str() < b.observation_id.str();
  });
  return sha256_hex(decode::to_json(t));
}

void check_sample_relation_table(std::string_view text) {
  Reply v = api::validate_sample_relation_table_json(text);
  Reply f = api::sample_relation_table_fingerprint_json(text);
  check_reply(v);
  check_reply(f);
  SampleRelationTable t;
  std::optional<ContractError> err;
  // The module reads the rows as a stream; the whole record must fail and
  // succeed in exactly the same way.
  if (!decode::decode_text(text, t, err)) {
    expect_error(v, *err);
    expect_error(f, *err);
    return;
  }
  if (auto e = validate_sample_relation_table(t)) {
    expect_error(v, *e);
    expect_error(f, *e);
    return;
  }
  expect_none(v);
  std::string out = decode::to_json(t);
  value_agrees<SampleRelationTable>(text, out);
  std::string fp = must(sample_relation_table_fingerprint(t, err), err, "table does not fingerprint");
  CHECK(fp == table_fingerprint_oracle(t), fp);
  expect_text(f, fp);
  SampleRelationTable again = round_trip<SampleRelationTable>(out, validate_table);
  CHECK(must(sample_relation_table_fingerprint(again, err), err, "output does not fingerprint") == fp);
  expect_text(api::sample_relation_table_fingerprint_json(out), fp);
}

std::optional<ContractError> validate_folds(const FoldSet& f) { return validate_fold_set(f); }

// The fold set fingerprint as its definition reads: the generic value of the
// record, sorted, empty maps left out, written in key order.
std::string fold_set_fingerprint_oracle(const FoldSet& fs) {
  json::Value v = json::parse_document(decode::to_json(fs));
  json::Object& root = v.as_object();
  auto sort_ids = [](json::Value& list) {
    std::stable_sort(list.as_array().begin(), list.as_array().end(),
                     [](const json::Value& a, const json::Value& b) { return a.as_string() < b.as_string(); });
  };
  json::Object out;
  for (json::Member& m : root) {
    if (m.key == "sample_ids") sort_ids(m.value);
    if (m.key == "sample_groups" && m.value.as_object().empty()) continue;
    if (m.key == "folds") {
      json::Array& folds = m.value.as_array();
      for (json::Value& fold : folds) {
        json::Object kept;
        for (json::Member& fm : fold.as_object()) {
          if (fm.key == "train_sample_ids" || fm.key == "validation_sample_ids") sort_ids(fm.value);
          if (fm.key == "metadata" && fm.value.as_object().empty()) continue;
          if (fm.key != "fold_id" && fm.key != "train_sample_ids" && fm.key != "validation_sample_ids" &&
              fm.key != "metadata") {
            continue;
          }
          kept.push_back(std::move(fm));
        }
        fold = json::Value(std::move(kept));
      }
      std::stable_sort(folds.begin(), folds.end(), [](const json::Value& a, const json::Value& b) {
        return a.find("fold_id")->as_string() < b.find("fold_id")->as_string();
      });
    }
    out.push_back(std::move(m));
  }
  return sha256_hex(json::to_text(json::Value(std::move(out))));
}

void check_fold_set(std::string_view text) {
  Reply v = api::validate_fold_set_json(text);
  Reply f = api::fold_set_fingerprint_json(text);
  check_reply(v);
  check_reply(f);
  FoldSet fs;
  std::optional<ContractError> err;
  if (!decode::decode_text(text, fs, err)) {
    expect_error(v, *err);
    expect_error(f, *err);
    return;
  }
  if (auto e = validate_fold_set(fs)) {
    expect_error(v, *e);
    expect_error(f, *e);
    return;
  }
  expect_none(v);
  std::string out = decode::to_json(fs);
  value_agrees<FoldSet>(text, out);
  std::string fp = must(fold_set_fingerprint(fs, err), err, "fold set does not fingerprint");
  CHECK(fp == fold_set_fingerprint_oracle(fs), fp, out);
  expect_text(f, fp);
  FoldSet again = round_trip<FoldSet>(out, validate_folds);
  CHECK(must(fold_set_fingerprint(again, err), err, "output does not fingerprint") == fp);
  expect_text(api::fold_set_fingerprint_json(out), fp);
}

// An envelope that decodes and validates: written, read and validated again,
// it writes the same text.
void check_valid_envelope(const CoordinatorEnvelopeWire& e) {
  std::string out = write_coordinator_envelope(e);
  check_text_out(out);
  std::optional<ContractError> err;
  auto again = decode_coordinator_envelope(out, err);
  if (!again) fail("envelope output does not decode", out, err->message());
  if (auto p = validate_coordinator_envelope(*again)) fail("envelope output does not validate", out, p->message());
  std::string out2 = write_coordinator_envelope(*again);
  CHECK(out2 == out, out2, out);
  expect_none(api::validate_coordinator_data_plan_envelope_json(out));
}

bool is_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The envelope with every fingerprint it checks recomputed (and every other
// one given a well-formed digest), so that mutated envelopes get past those
// checks to the writer and the second reading.
void repair_fingerprints(CoordinatorEnvelopeWire& e) {
  const std::string any(64, 'a');
  auto form = [&](std::string& s) {
    if (!is_hex64(s)) s = any;
  };
  auto form_opt = [&](std::optional<std::string>& s) {
    if (s) form(*s);
  };
  std::optional<ContractError> err;
  form(e.schema_fingerprint);
  form_opt(e.relation_fingerprint);
  form_opt(e.data_content_fingerprint);
  form_opt(e.target_content_fingerprint);
  if (auto fp = data_plan_fingerprint(e.plan, err)) e.plan_fingerprint = *fp;
  if (e.predict_cohort) {
    PredictCohort& c = *e.predict_cohort;
    form(c.data_content_fingerprint);
    form_opt(c.target_content_fingerprint);
    if (auto fp = coordinator_relation_set_fingerprint(c.relations, err)) c.relation_fingerprint = *fp;
    if (auto fp = predict_cohort_fingerprint(c, err)) c.cohort_fingerprint = *fp;
  }
}

void check_envelope(std::string_view text) {
  Reply v = api::validate_coordinator_data_plan_envelope_json(text);
  check_reply(v);
  std::optional<ContractError> err;
  auto e = decode_coordinator_envelope(text, err);
  if (!e) return expect_error(v, *err);
  if (auto p = validate_coordinator_envelope(*e)) {
    expect_error(v, *p);
    CoordinatorEnvelopeWire fixed = *e;
    repair_fingerprints(fixed);
    if (!validate_coordinator_envelope(fixed)) check_valid_envelope(fixed);
    return;
  }
  expect_none(v);
  check_valid_envelope(*e);
}

// Documents of several-document operations, separated by NUL bytes (which
// no JSON text holds outside a failure).
std::vector<std::string_view> split_nul(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t k = s.find('\0', start);
    if (k == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, k - start));
    start = k + 1;
  }
}

// First byte: 0 fold set against relations, 1 envelope building, 2 planning.
void check_multi(std::string_view text) {
  if (text.empty()) return;
  unsigned op = static_cast<unsigned char>(text[0]) % 3;
  std::vector<std::string_view> docs = split_nul(text.substr(1));
  std::optional<ContractError> err;
  if (op == 0) {
    docs.resize(2);
    Reply r = api::validate_fold_set_against_sample_relations_json(docs[0], docs[1]);
    check_reply(r);
    auto fs = load_fold_set(docs[0], err);
    if (!fs) return expect_error(r, *err);
    auto t = load_sample_relation_table(docs[1], err);
    if (!t) return expect_error(r, *err);
    if (auto p = validate_fold_set_against_sample_relations(*t, *fs)) return expect_error(r, *p);
    expect_none(r);
    return;
  }
  if (op == 1) {
    std::optional<std::string_view> rel;
    if (docs.size() >= 3) rel = docs[2];
    docs.resize(2);
    Reply r = api::build_coordinator_data_plan_envelope_json(docs[0], docs[1], rel);
    check_reply(r);
    auto schema = load_dataset_schema(docs[0], err);
    if (!schema) return expect_error(r, *err);
    auto plan = load_data_plan(docs[1], err);
    if (!plan) return expect_error(r, *err);
    std::optional<SampleRelationTable> table;
    if (rel) {
      table = load_sample_relation_table(*rel, err);
      if (!table) return expect_error(r, *err);
    }
    auto env = build_coordinator_data_plan_envelope(*schema, *plan, table ? &*table : nullptr, err);
    if (!env) return expect_error(r, *err);
    if (auto p = validate_coordinator_envelope(*env)) fail("built envelope does not validate", write_coordinator_envelope(*env), p->message());
    expect_text(r, write_coordinator_envelope(*env));
    check_valid_envelope(*env);
    // What the envelope binds: the schema and the plan fingerprints.
    CHECK(env->schema_fingerprint == must(dataset_schema_fingerprint(*schema, err), err, "schema fingerprint"));
    CHECK(env->plan_fingerprint == must(data_plan_fingerprint(*plan, err), err, "plan fingerprint"));
    if (table) {
      CHECK(env->relation_fingerprint == must(sample_relation_table_fingerprint(*table, err), err, "table fingerprint"));
    }
    return;
  }
  docs.resize(4);
  Reply r = api::plan_model_input_json(docs[0], docs[1], docs[2], docs[3]);
  check_reply(r);
  auto schema = load_dataset_schema(docs[0], err);
  if (!schema) return expect_error(r, *err);
  auto spec = load_model_input_spec(docs[1], err);
  if (!spec) return expect_error(r, *err);
  auto reg = load_adapter_registry(docs[2], err);
  if (!reg) return expect_error(r, *err);
  auto req = decode_data_plan_request(docs[3], err);
  if (!req) return expect_error(r, *err);
  auto plan = plan_model_input(*schema, *spec, *reg, *req, err);
  check_planned(r, plan, err);
}

// The vector reading of short numbers, wherever it takes a number, gives
// what the portable reading gives: the same kind, end, digits and scale.
void check_number_scans(std::string_view text) {
#if defined(OSTREL_SSE2)
  namespace scan = json::number_scan;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (!json::decimal::is_digit(s[at])) continue;
    std::size_t vi = at, pi = at, vscale = 0, pscale = 0;
    std::uint64_t vdigits = 0, pdigits = 0;
    scan::Scan vkind{};
    if (!scan::scan_short_number(s, text.size(), vi, vdigits, vscale, vkind)) continue;
    const scan::Scan pkind = scan::scan_number_portable(s, text.size(), pi, pdigits, pscale);
    const std::string_view from = text.substr(at, std::min<std::size_t>(32, text.size() - at));
    CHECK(vkind == pkind && vi == pi && vdigits == pdigits, from, "vector and portable scans differ");
    CHECK(vkind != scan::Scan::Decimal || vscale == pscale, from, "vector and portable scales differ");
  }
#else
  (void)text;
#endif
}

// The one-step reading of short identifiers, wherever 16 bytes remain,
// measures what the string scan and the identifier check find there: the
// body up to the first quote, when that is an identifier within them.
void check_identifier_heads(std::string_view text) {
  for (std::size_t at = 0; at + 16 <= text.size(); ++at) {
    const std::string_view window = text.substr(at, 16);
    const std::size_t quote = window.find('"');
    const bool fits = quote != std::string_view::npos && !Identifier::problem(window.substr(0, quote));
#if defined(OSTREL_SSE2)
    const std::size_t want = fits ? quote : 0;
#else
    const std::size_t want = 0;  // no one-step reading without vectors
#endif
    const std::size_t got = Identifier::quoted_within16(window.data());
    CHECK(got == want, window, "identifier head " + std::to_string(got) + ", expected " + std::to_string(want));
  }
}

// Pieces of the input, of every length around the heads' 16 bytes and the
// tails' 48, each twice (so that equal texts and equal heads are many).
std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t len = std::min<std::size_t>(text.size() - at, static_cast<unsigned char>(text[at]) % 61);
    out.push_back(text.substr(at, len));
    at += std::max<std::size_t>(len, 1);
  }
  const std::size_t n = out.size();
  for (std::size_t k = 0; k < n; ++k) out.push_back(out[(k * 7) % n]);
  return out;
}

// sort_keys gives the order comparisons give.
void check_sorted(const std::vector<std::string_view>& texts) {
  std::vector<relations::SortKey> got, want;
  for (std::uint32_t k = 0; k < texts.size(); ++k) got.push_back(relations::SortKey(texts[k], k));
  want = got;
  relations::sort_keys(got);
  std::sort(want.begin(), want.end(), relations::SortKey::before);
  for (std::size_t k = 0; k < got.size(); ++k) CHECK(got[k].tag == want[k].tag, got[k].text(), want[k].text());
}

// The radix sort of sort keys (by whole heads, or by leading bits with ties
// compared, or where many tie by what follows the bytes they share) gives
// the order comparisons give; and the sample index numbers pieces as a map
// of their texts does.
void check_sort_and_sample_index(std::string_view text) {
  const std::vector<std::string_view> texts = pieces(text);
  check_sorted(texts);
  // The pieces (enough of them for long runs of ties) behind a prefix that
  // they all share, and every other one behind a second one too.
  if (!texts.empty()) {
    const std::string first(16 + static_cast<unsigned char>(text[0]) % 40, 'p');
    const std::string second(1 + static_cast<unsigned char>(text.back()) % 30, text[text.size() / 2]);
    std::vector<std::string> owned;
    for (std::size_t k = 0; owned.size() < std::max<std::size_t>(200, texts.size()); ++k) {
      owned.push_back(first + (k % 2 ? second : std::string()) + std::string(texts[(k * 5) % texts.size()]));
    }
    check_sorted(std::vector<std::string_view>(owned.begin(), owned.end()));
  }

  relations::SampleGroupIndex index(false);
  std::map<std::string, std::uint32_t, std::less<>> numbers;
  std::map<std::uint32_t, std::string> groups;
  for (std::size_t k = 0; k < texts.size(); ++k) {
    const std::string_view sample = texts[k], group = texts[texts.size() - 1 - k];
    const relations::SampleGroupIndex::Probe probe(sample);
    const auto noted = index.note(probe, sample, group, [](std::string_view v) { return v; });
    const auto [it, added] = numbers.emplace(std::string(sample), static_cast<std::uint32_t>(numbers.size()));
    CHECK(noted.sample == it->second, sample, "sample number");
    // Groups are never empty; an empty one stands for none.
    if (group.empty()) continue;
    const auto [g, first] = groups.emplace(noted.sample, std::string(group));
    CHECK(noted.conflict.has_value() == (!first && g->second != group), sample, group);
    if (noted.conflict) CHECK(*noted.conflict == g->second, *noted.conflict, g->second);
  }
}

// Every available path of the structural scan gives the portable path's
// extent, from every start within the first vector widths (so that each
// byte meets every place in a block).
void check_structure_paths(std::string_view text) {
  auto shown = [](const structure::ListExtent& e) {
    return std::to_string(e.commas) + "/" + std::to_string(e.quotes) + "/" + std::to_string(e.stop);
  };
  for (std::size_t at = 0; at < std::min<std::size_t>(text.size(), 130); ++at) {
    const char* p = text.data() + at;
    const std::size_t size = text.size() - at;
    for (structure::Elements elements : {structure::Elements::Plain, structure::Elements::Strings}) {
      const auto want = structure::list_extent_on(structure::Path::Portable, p, size, elements);
      for (structure::Path path : structure::kPaths) {
        if (!structure::path_available(path)) continue;
        const auto got = structure::list_extent_on(path, p, size, elements);
        CHECK(got == want, text.substr(at, 64),
              std::string(structure::path_name(path)) + (elements == structure::Elements::Strings ? " (strings)" : "") +
                  ": " + shown(got) + ", portable: " + shown(want));
      }
    }
  }
}

// Two messages hashed side by side (in pieces that leave step) give their
// digests hashed one at a time.
void check_sha_pair(std::string_view text) {
  const std::string_view a = text, b = text.substr(text.size() / 3);
  const std::size_t step = 1 + (text.empty() ? 0 : static_cast<unsigned char>(text[0]) % 200);
  Sha256 ha, hb;
  for (std::size_t pa = 0, pb = 0; pa < a.size() || pb < b.size(); pa += step, pb += step + 5) {
    Sha256::update_pair(ha, a.substr(std::min(pa, a.size()), step), hb, b.substr(std::min(pb, b.size()), step + 5));
  }
  CHECK(ha.finish_hex() == sha256_hex(a), text.substr(0, 64), "first of a pair");
  CHECK(hb.finish_hex() == sha256_hex(b), text.substr(0, 64), "second of a pair");
}

void check_number(std::string_view text) {
  check_number_scans(text);
  check_identifier_heads(text);
  check_sort_and_sample_index(text);
  check_structure_paths(text);
  check_sha_pair(text);
#if defined(OSTREL_STD_FLOAT_FROM_CHARS)
  const char* first = text.data();
  const char* last = first + text.size();
  double fallback = 1.5, standard = 1.5;
  const auto a = port::from_chars_c_locale(first, last, fallback);
  const auto b = std::from_chars(first, last, standard);
  // Infinity and NaN are words only std::from_chars reads.
  if (b.ec == std::errc() && !std::isfinite(standard)) return;
  const std::string taken = std::to_string(a.ptr - first) + " " + std::to_string(b.ptr - first);
  CHECK(a.ec == b.ec, text, taken);
  CHECK(a.ptr == b.ptr, text, taken);
  CHECK(std::memcmp(&fallback, &standard, sizeof fallback) == 0, text, json::f64_text(fallback) + " " + json::f64_text(standard));
#else
  (void)text;
#endif
}

struct Target {
  const char* name;
  void (*run)(std::string_view);
};

constexpr Target kTargets[] = {
    {"dataset_schema", check_dataset_schema},
    {"model_input_spec", check_model_input_spec},
    {"adapter_registry", check_adapter_registry},
    {"data_plan", check_data_plan},
    {"data_plan_request", check_data_plan_request},
    {"sample_relation_table", check_sample_relation_table},
    {"fold_set", check_fold_set},
    {"envelope", check_envelope},
    {"multi", check_multi},
    {"number", check_number},
};
constexpr std::size_t kTargetCount = sizeof kTargets / sizeof kTargets[0];

const Target* g_target = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* name = std::getenv("OSTREL_FUZZ_TARGET");
  if (!name || !*name) return 0;
  for (const Target& t : kTargets) {
    if (std::strcmp(t.name, name) == 0) g_target = &t;
  }
  if (!g_target) {
    std::fprintf(stderr, "unknown OSTREL_FUZZ_TARGET %s; one of:", name);
    for (const Target& t : kTargets) std::fprintf(stderr, " %s", t.name);
    std::fprintf(stderr, "\n");
    std::exit(2);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const Target* t = g_target;
  if (!t) {
    if (text.empty()) return 0;
    t = &kTargets[static_cast<unsigned char>(text[0]) % kTargetCount];
    text.remove_prefix(1);
  }
  g_utf8 = valid_utf8(text);
  try {
    t->run(text);
  } catch (const InvariantViolation& e) {
    fail("internal invariant escaped", e.message);
  }
  // Any other exception escapes to libFuzzer, which reports it as a crash.
  return 0;
}
