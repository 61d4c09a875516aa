// What the validators share: a rule passes (nullopt) or fails with the first
// violation, usually a Validation error carrying the rule's detail.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ostrel/error.hpp"

namespace ostrel {

using Problem = std::optional<ContractError>;

inline Problem fail(std::string detail) { return ContractError::validation(std::move(detail)); }

// A name as messages show it: between backquotes, inserted as it is.
inline std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '`';
  out += s;
  out += '`';
  return out;
}

}  // namespace ostrel
