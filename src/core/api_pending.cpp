// Operations whose documents this build does not handle yet: each one
// answers that it is unavailable, naming itself. An area that lands removes
// its entries here and defines them in its own unit.
#include "ostrel/api.hpp"

namespace ostrel::api {

static Reply pending(const char* name) {
  return Unavailable{std::string(name) + "() is not available in this build of _ostrel yet"};
}

Reply contract_manifest_json() { return pending("contract_manifest_json"); }
Reply validate_sample_relation_table_json(std::string_view) { return pending("validate_sample_relation_table_json"); }
Reply sample_relation_table_fingerprint_json(std::string_view) { return pending("sample_relation_table_fingerprint_json"); }
Reply validate_fold_set_json(std::string_view) { return pending("validate_fold_set_json"); }
Reply fold_set_fingerprint_json(std::string_view) { return pending("fold_set_fingerprint_json"); }
Reply validate_fold_set_against_sample_relations_json(std::string_view, std::string_view) { return pending("validate_fold_set_against_sample_relations_json"); }
Reply build_coordinator_data_plan_envelope_json(std::string_view, std::string_view, std::optional<std::string_view>) { return pending("build_coordinator_data_plan_envelope_json"); }
Reply validate_coordinator_data_plan_envelope_json(std::string_view) { return pending("validate_coordinator_data_plan_envelope_json"); }

}  // namespace ostrel::api
