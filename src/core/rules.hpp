// What the validators share: a rule passes (nullopt) or fails with the first
// violation, usually a Validation error carrying the rule's detail.
//
// Every rule of a document kind is an entry of the table in rule_table.hpp,
// in the order the validator checks it; a validator fails through
//   return fail("axis_variable_and_sized", ax.name);
// which finds the entry at compile time (a name not in the table, or a count
// of values other than the template's placeholders, does not compile) and
// fills its template. So the message the reference shows is the one raised.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "ostrel/error.hpp"

namespace ostrel {

using Problem = std::optional<ContractError>;

struct Rule {
  std::string_view kind;     // the document kind, as ostrel.diagnostics.KINDS names it
  std::string_view record;   // the record the rule looks at
  std::string_view name;     // stable, snake_case, unique across kinds
  // The detail of the error; each {placeholder} takes the next value given
  // to fail(), inserted as it is.
  std::string_view message;
  ErrorKind error = ErrorKind::Validation;
  // What a RelationBoundaryViolation says crossed the boundary ("group",
  // "origin"), or the fingerprint a FingerprintMismatch names ("plan").
  std::string_view subject = {};
};

}  // namespace ostrel

#include "rule_table.hpp"

namespace ostrel {

namespace rules {

constexpr std::size_t placeholders(std::string_view message) {
  std::size_t n = 0;
  for (char c : message) n += c == '{';
  return n;
}

consteval const Rule& find(std::string_view name) {
  for (const Rule& r : kRules) {
    if (r.name == name) return r;
  }
  throw "no rule of this name in rule_table.hpp";
}

// A rule named at compile time, checked to take `N` values.
template <std::size_t N>
struct Named {
  const Rule* rule;
  consteval Named(const char* name) : rule(&find(name)) {
    if (placeholders(rule->message) != N) throw "the values given do not match the rule's placeholders";
  }
};

// The rule's error with its template filled (the failure path only).
ContractError violation(const Rule& rule, std::initializer_list<std::string_view> values);

// The rules of a document kind, in check order (empty for a kind with none).
std::span<const Rule> of_kind(std::string_view kind);

}  // namespace rules

template <class... Values>
Problem fail(std::type_identity_t<rules::Named<sizeof...(Values)>> rule, const Values&... values) {
  return rules::violation(*rule.rule, {std::string_view(values)...});
}

// A Validation error whose text no rule of the tables describes: the
// planner's failures and the envelope builder's checks of a plan and a table
// against a schema, which belong to no one document.
inline Problem fail_text(std::string detail) { return ContractError::validation(std::move(detail)); }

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
