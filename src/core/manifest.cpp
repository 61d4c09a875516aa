// The contract manifest: which documents, versions and capabilities this
// build supports, and the names of the same operations on the other
// surfaces.
#include <initializer_list>
#include <string_view>

#include "json_text.hpp"
#include "ostrel/api.hpp"

namespace ostrel::api {

namespace {

using json::Value;

// Fold-set fingerprint of python/ostrel/fixtures/fold_set_fixture.json, the
// fixture every surface fingerprints alike; a test recomputes it from the
// shipped file.
constexpr std::string_view kFoldSetFixtureFingerprint =
    "b285163570bb800f3bd1beb4ffa2d78b216dd3de02431b0d631bceb93126276a";

// One list serves both python_exports and wasm_exports in the manifest below. "version" has to
// stay first, because the wasm copy has its entry at index 0 renamed; a new operation put ahead of
// it would be renamed in its place.
constexpr std::string_view kFunctions[] = {
    "version",
    "contract_manifest_json",
    "builtin_data_models_json",
    "builtin_representations_json",
    "builtin_adapter_registry_json",
    "tabular_numeric_model_input_spec_json",
    "validate_dataset_schema_json",
    "dataset_schema_fingerprint_json",
    "validate_model_input_spec_json",
    "validate_adapter_registry_json",
    "plan_model_input_json",
    "validate_data_plan_json",
    "data_plan_fingerprint_json",
    "validate_sample_relation_table_json",
    "sample_relation_table_fingerprint_json",
    "validate_fold_set_json",
    "fold_set_fingerprint_json",
    "validate_fold_set_against_sample_relations_json",
    "build_coordinator_data_plan_envelope_json",
    "validate_coordinator_data_plan_envelope_json",
};

Value text(std::string_view s) { return Value(std::string(s)); }

// Copies each view into an owned JSON string and keeps the order. Being generic lets it take the
// constexpr array above; a braced list, from which Range cannot be deduced, goes to the overload
// below.
template <class Range>
Value texts(const Range& items) {
  json::Array a;
  for (std::string_view s : items) a.push_back(text(s));
  return Value(std::move(a));
}

Value texts(std::initializer_list<std::string_view> items) {
  // The explicit template argument is what reaches the generic version. A plain texts(items) would
  // prefer this non-template overload and recurse without end.
  return texts<std::initializer_list<std::string_view>>(items);
}

// Elements of an initializer_list are const, so a value the caller moved into the list is still
// copied from there into the object.
Value object(std::initializer_list<std::pair<std::string_view, Value>> members) {
  json::Object o;
  for (const auto& [key, value] : members) json::object_set(o, std::string(key), value);
  return Value(std::move(o));
}

}  // namespace

Reply contract_manifest_json() {
  json::Array contracts;
  // The loop gives each of these contracts version 1, so one that moves to another version needs a
  // number of its own.
  for (std::string_view id : {"dataset_schema", "model_input_spec", "adapter_registry", "data_plan",
                              "sample_relation_table", "fold_set", "coordinator_data_plan_envelope",
                              "feature_fusion_selector", "coordinator_branch_view", "fitted_adapter_ref"}) {
    contracts.push_back(object({{"id", text(id)}, {"version", Value::u64(1)}}));
  }
  Value wasm = texts(kFunctions);
  // Only this copy changes: python_exports is built afresh from kFunctions and still begins with
  // "version".
  wasm.as_array()[0] = text("ostrel_version");

  // Members are listed in ascending byte order of their keys: "c_abi_symbols" precedes
  // "capabilities" because '_' (0x5F) is less than 'a' (0x61).
  Value manifest = object({
      {"c_abi_symbols", texts({"ostrel_schema_fingerprint_json", "ostrel_fold_set_validate_json",
                               "ostrel_fold_set_fingerprint_json", "ostrel_fold_set_validate_against_relations_json",
                               "ostrel_aggregation_policy_validate_json",
                               "ostrel_coordinator_multi_target_arrow_json"})},
      {"capabilities",
       texts({"validate_json_contracts", "fingerprint_json_contracts", "plan_model_input",
              "build_coordinator_data_plan_envelope", "validate_fold_set_against_sample_relations",
              "corvath_core_schema_fields", "builtin_data_models", "structured_error_descriptors"})},
      {"contracts", Value(std::move(contracts))},
      {"crate", text("ostrel")},
      {"package", text("ostrel")},
      {"python_exports", texts(kFunctions)},
      {"schema_version", Value::u64(1)},
      {"shared", object({{"fold_set_fixture_fingerprint", text(kFoldSetFixtureFingerprint)}})},
      {"surface", text("json-contract-bindings")},
      {"version", text(kVersion)},
      {"wasm_exports", std::move(wasm)},
  });
  return json::to_text(manifest);
}

}  // namespace ostrel::api
