#include "commands.hpp"
#include "json_text.hpp"

namespace harness {

// The bytes read as one generic JSON value (UTF-8 checked, as for bytes that
// did not come from a Python str); prints the value written back compactly,
// or fails with the reader's message and position.
int parse_transform(Args flags, std::string_view input, std::string& out, std::string& err) {
  if (!no_flags("parse", flags, err)) return kExitUsage;
  try {
    out += ostrel::json::to_text(ostrel::json::parse_document(input, true));
    return kExitOk;
  } catch (const ostrel::json::DecodeError& e) {
    err += ostrel::json::to_json_error(e, input, true).message();
    return kExitFailure;
  }
}

}  // namespace harness
