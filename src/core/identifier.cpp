#include "identifier.hpp"

#include "unicode.hpp"

namespace ostrel {

namespace {

// Bytes allowed in identifiers (and, with '/' and ':', in names).
struct ByteClass {
  bool ident[256] = {};
  bool name[256] = {};
  constexpr ByteClass() {
    for (int c = 'a'; c <= 'z'; ++c) ident[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) ident[c] = true;
    for (int c = '0'; c <= '9'; ++c) ident[c] = true;
    ident[static_cast<int>('-')] = ident[static_cast<int>('.')] = ident[static_cast<int>('_')] = true;
    for (int c = 0; c < 256; ++c) name[c] = ident[c];
    name[static_cast<int>('/')] = name[static_cast<int>(':')] = true;
  }
};
constexpr ByteClass kBytes;

}  // namespace

const char* Identifier::problem(std::string_view text) {
  if (text.empty()) return "identifier is empty";
  if (text.size() > 128) return "identifier is longer than 128 bytes";
  for (unsigned char c : text) {
    if (!kBytes.ident[c]) return "identifier contains unsupported characters";
  }
  return nullptr;
}

ContractError Identifier::error_for(std::string_view text) {
  const char* why = problem(text);
  return ContractError::invalid_identifier(std::string(text), why ? why : "");
}

Identifier Identifier::builtin(std::string_view text) {
  if (problem(text)) {
    throw InvariantViolation{error_for(text).message() + " (built-in identifier)"};
  }
  return Identifier(std::string(text));
}

std::optional<ContractError> check_name(std::string_view label, std::string_view name) {
  if (unicode::is_blank(name)) return ContractError::validation(std::string(label) + " name is empty");
  for (unsigned char c : name) {
    if (!kBytes.name[c]) {
      return ContractError::validation(std::string(label) + " `" + std::string(name) + "` contains unsupported characters");
    }
  }
  return std::nullopt;
}

}  // namespace ostrel
