// The single error value of the contract core and its structured descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ostrel {

enum class ErrorKind : std::uint8_t {
  InvalidIdentifier = 0,
  Validation = 1,
  FingerprintMismatch = 2,
  UnknownHandle = 3,
  RelationBoundaryViolation = 4,
  IncompatibleReducer = 5,
  SignalTypeMismatch = 6,
  Serialization = 7,
};

// A failure of the JSON reader or writer: its description and, for reading,
// the position (line from 1, column = bytes read on that line).
struct JsonError {
  std::string description;
  std::optional<std::pair<std::size_t, std::size_t>> position;  // line, column

  std::string message() const;
};

// A context value is text, or an unsigned integer (only the handle of
// UnknownHandle uses the latter).
using ContextValue = std::variant<std::string, std::uint64_t>;

struct ErrorDescriptor {
  std::string category;
  std::string code;
  std::string severity;
  std::string message;
  std::string remediation_hint;
  // Sorted by key bytes.
  std::vector<std::pair<std::string, ContextValue>> context;

  std::string context_json() const;
  std::string json() const;
  // json() around its two long parts, so that a caller can assemble it from
  // texts it already holds: json() == json_head() + the message as a JSON
  // string + json_middle() + context_json() + "}".
  std::string json_head() const;
  std::string json_middle() const;
};

class ContractError {
 public:
  static ContractError invalid_identifier(std::string value, std::string reason);
  static ContractError validation(std::string detail);
  static ContractError fingerprint_mismatch(std::string kind, std::string expected,
                                            std::string actual);
  static ContractError unknown_handle(std::string kind, std::uint64_t handle);
  static ContractError relation_boundary_violation(std::string kind, std::string detail);
  static ContractError incompatible_reducer(std::string reducer, std::string task);
  static ContractError signal_type_mismatch(std::string expected, std::string actual);
  static ContractError serialization(JsonError error);

  ErrorKind kind() const { return kind_; }
  // The display text: the kind's template filled in field order.
  std::string message() const;
  ErrorDescriptor descriptor() const;

  // Fields by declaration order of the kind (a, b, c); handle for UnknownHandle.
  const std::string& field(int i) const { return i == 0 ? a_ : i == 1 ? b_ : c_; }
  std::uint64_t handle() const { return handle_; }
  const JsonError& json_error() const { return json_; }

 private:
  ErrorKind kind_ = ErrorKind::Validation;
  std::string a_, b_, c_;
  std::uint64_t handle_ = 0;
  JsonError json_;
};

// A violated internal invariant (a condition valid built-in data always
// meets). Thrown, never returned; the module boundary turns it into an
// exception outside the Exception hierarchy.
struct InvariantViolation {
  std::string message;
};

// Raised by operations that this build does not provide yet.
struct Unavailable {
  std::string message;
};

// Appends `s` to `out` as a JSON string literal under the writer's escaping
// rules (only ", \, and controls below U+0020 are escaped).
void append_json_string(std::string& out, std::string_view s);
// Whether append_json_string writes `s` unchanged between its quotes.
bool json_string_is_plain(std::string_view s);

}  // namespace ostrel
