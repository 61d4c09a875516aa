/*
 * Checks the rule table while compiling and turns a broken rule into its error at run time. The
 * static_assert runs well_formed over kRules, and violation and of_kind rely on what it proves:
 * braces pair up, a kind's rules are adjacent, and a fingerprint rule has two placeholders.
 * violation is reached through fail, which has already matched the number of values to the
 * template.
 */
#include "rules.hpp"

namespace ostrel::rules {

namespace {

constexpr bool snake_case(std::string_view s) {
  if (s.empty() || s.front() < 'a' || s.front() > 'z' || s.back() == '_') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return s.find("__") == std::string_view::npos;
}

// Names unique and snake_case, each kind's rules in one run (of_kind gives
// a run), braces only around placeholders.
constexpr bool well_formed() {
  constexpr std::size_t n = std::size(kRules);
  for (std::size_t i = 0; i < n; ++i) {
    const Rule& r = kRules[i];
    if (!snake_case(r.name) || r.kind.empty() || r.record.empty() || r.message.empty()) return false;
    bool open = false;
    for (char c : r.message) {
      if (c != '{' && c != '}') continue;
      // Fails on a brace that repeats the current state: a second '{' while one is open, or a '}'
      // with none open.
      if (open == (c == '{')) return false;
      open = c == '{';
    }
    if (open) return false;
    // A subject must be present for these two errors and absent for the others.
    if ((r.error == ErrorKind::RelationBoundaryViolation || r.error == ErrorKind::FingerprintMismatch) ==
        r.subject.empty()) {
      return false;
    }
    if (r.error == ErrorKind::FingerprintMismatch && placeholders(r.message) != 2) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (kRules[j].name == r.name) return false;
      // An earlier rule has this kind but the one just before does not, so the run was broken:
      // kinds A, B, A fail at i = 2.
      if (kRules[j].kind == r.kind && kRules[i - 1].kind != r.kind) return false;
    }
  }
  return true;
}
static_assert(well_formed(), "rule_table.hpp: a rule name repeats or is not snake_case, a kind's rules are split, "
                             "a brace is unmatched, or a subject is missing or misplaced");

}  // namespace

ContractError violation(const Rule& rule, std::initializer_list<std::string_view> values) {
  std::string text;
  const std::string_view* value = values.begin();
  std::string_view m = rule.message;
  std::size_t total = m.size();
  for (std::string_view v : values) total += v.size();
  text.reserve(total);
  for (std::size_t k = 0; k < m.size(); ++k) {
    if (m[k] != '{') {
      text += m[k];
      continue;
    }
    // Jumps to the closing brace, and the loop's ++k then steps past it, so the placeholder's name
    // never reaches the text.
    k = m.find('}', k);
    if (value != values.end()) text += *value++;
  }
  switch (rule.error) {
    case ErrorKind::RelationBoundaryViolation:
      return ContractError::relation_boundary_violation(std::string(rule.subject), std::move(text));
    case ErrorKind::FingerprintMismatch: {
      // Its display is made by the error itself: "SUBJECT fingerprint
      // mismatch: expected E, actual A"; the template names the two values.
      const std::string_view* v = values.begin();
      return ContractError::fingerprint_mismatch(std::string(rule.subject), std::string(v[0]), std::string(v[1]));
    }
    default:
      return ContractError::validation(std::move(text));
  }
}

std::span<const Rule> of_kind(std::string_view kind) {
  const Rule* first = std::begin(kRules);
  while (first != std::end(kRules) && first->kind != kind) ++first;
  const Rule* last = first;
  while (last != std::end(kRules) && last->kind == kind) ++last;
  // With no match, first and last both stand at the table's end and the span is empty.
  return {first, last};
}

}  // namespace ostrel::rules
