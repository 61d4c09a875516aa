// Identifiers: texts of 1 to 128 bytes from [A-Za-z0-9._-], made only
// through their check; and the looser name rule for ports and adapters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ostrel/error.hpp"

namespace ostrel {

class Identifier {
 public:
  Identifier() = default;  // empty until assigned from a checked value
  // The reason the text is not an identifier, or nullptr when it is one.
  static const char* problem(std::string_view text);
  // Whether every byte of `text` may appear in an identifier: with lengths
  // from 1 to 128 checked apart, the check of many identifiers at once.
  static bool only_identifier_bytes(std::string_view text);
  static std::optional<Identifier> make(std::string_view text) {
    if (problem(text)) return std::nullopt;
    return Identifier(std::string(text));
  }
  // Checks `text` and, when it is an identifier, takes it over in place
  // (reusing this one's storage); otherwise returns the reason and leaves
  // this one as it was.
  const char* assign(std::string_view text) {
    if (const char* reason = problem(text)) return reason;
    s_.assign(text.data(), text.size());
    return nullptr;
  }
  // The check as a ContractError (InvalidIdentifier).
  static ContractError error_for(std::string_view text);
  // For built-in data: a failure is a violated internal invariant.
  static Identifier builtin(std::string_view text);

  const std::string& str() const { return s_; }
  operator std::string_view() const { return s_; }
  bool operator==(const Identifier& o) const { return s_ == o.s_; }
  auto operator<=>(const Identifier& o) const { return s_.compare(o.s_) <=> 0; }

 private:
  explicit Identifier(std::string s) : s_(std::move(s)) {}
  std::string s_;
};

// Whether every byte of a name (an input port's, an adapter's id or
// version) is one the name rule allows; its emptiness is checked apart.
bool name_bytes(std::string_view name);

}  // namespace ostrel
