// Text-in, text-out operations behind the twenty module functions. Each one
// decodes its documents in parameter order, validates them, runs one
// operation and returns its result, or the first failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ostrel/error.hpp"

namespace ostrel::api {

// What a call produced: None, a text (JSON or a bare fingerprint), a
// contract failure, or an operation this build does not offer.
struct None {};
using Reply = std::variant<None, std::string, ContractError, Unavailable>;

inline constexpr std::string_view kVersion = "0.2.13";

Reply version();
Reply contract_manifest_json();
Reply builtin_data_models_json();
Reply builtin_representations_json();
Reply builtin_adapter_registry_json();
Reply tabular_numeric_model_input_spec_json();
Reply validate_dataset_schema_json(std::string_view json);
Reply dataset_schema_fingerprint_json(std::string_view json);
Reply validate_model_input_spec_json(std::string_view json);
Reply validate_adapter_registry_json(std::string_view json);
Reply plan_model_input_json(std::string_view schema_json, std::string_view model_input_json,
                            std::string_view adapter_registry_json,
                            std::string_view request_json);
Reply validate_data_plan_json(std::string_view json);
Reply data_plan_fingerprint_json(std::string_view json);
Reply validate_sample_relation_table_json(std::string_view json);
Reply sample_relation_table_fingerprint_json(std::string_view json);
Reply validate_fold_set_json(std::string_view json);
Reply fold_set_fingerprint_json(std::string_view json);
Reply validate_fold_set_against_sample_relations_json(std::string_view fold_set_json,
                                                      std::string_view sample_relations_json);
// Takes a long result text in pieces while it is being written, so that it
// is never held whole twice (here and by the caller). Every piece ends
// between two UTF-8 characters; `take` may change the string it is handed.
class TextSink {
 public:
  virtual void take(std::string& piece) = 0;

 protected:
  ~TextSink() = default;
};

// With a sink, the envelope text may go to it in pieces; the text returned
// is then what follows the last piece.
Reply build_coordinator_data_plan_envelope_json(
    std::string_view schema_json, std::string_view data_plan_json,
    std::optional<std::string_view> sample_relations_json, TextSink* sink = nullptr);
Reply validate_coordinator_data_plan_envelope_json(std::string_view json);

}  // namespace ostrel::api
