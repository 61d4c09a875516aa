/*
 * Builds contract errors and turns them into message text, structured descriptors and JSON. Each
 * factory stores its arguments in a few general slots (`a_`, `b_`, `c_`, `handle_`, `json_`) whose
 * meaning depends on the kind, and `message()` and `descriptor()` switch on that kind to read them
 * back, so a factory and both switches have to agree. A descriptor joins those slots with fixed
 * texts from a table indexed by kind, and its JSON functions then write it out. All JSON strings
 * go through one escaping writer, which tests eight bytes at a time and copies plain stretches
 * whole.
 */
#include "ostrel/error.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace ostrel {

namespace {

// Points at string literals, so a row owns nothing and stays valid for the whole run;
// `descriptor()` copies the texts out.
struct KindRow {
  const char* category;
  const char* code;
  const char* remediation_hint;
};

// Indexed by ErrorKind.
constexpr std::array<KindRow, 8> kKindRows = {{
    {"validation", "invalid_identifier",
     "Use a non-empty stable identifier that matches the ostrel identifier grammar."},
    {"data", "data_contract_validation",
     "Fix the data contract inputs, schema, handles or coordinator request before retrying."},
    {"compatibility", "fingerprint_mismatch",
     "Recompute the fingerprint from the current schema, plan, relations or fitted-adapter "
     "parameters, or replay against the contract version that produced it."},
    {"runtime", "unknown_handle",
     "Use a live handle returned by materialize/make_view; released or never-issued handles "
     "cannot be reused."},
    {"data", "relation_boundary_violation",
     "Keep every repetition group and augmentation origin within a single fold; the supplied "
     "fold set leaks across the train/validation boundary."},
    {"data", "incompatible_reducer",
     "The `vote` reducer aggregates classification predictions only; use a numeric reducer "
     "(mean, weighted_mean, median, robust_mean, exclude_outliers) or a custom reducer for a "
     "regression task."},
    {"compatibility", "signal_type_mismatch",
     "Convert the data to the expected signal type (e.g. convert_to_absorbance) before "
     "materialize or predict; a trained pipeline must be applied to the signal type it "
     "recorded."},
    {"compatibility", "serialization_error",
     "Check that the JSON payload matches the supported ostrel contract version."},
}};

void append_context_value(std::string& out, const ContextValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    append_json_string(out, *s);
  } else {
    // Written without quotes, as a JSON number. `std::get` throws if the variant holds anything
    // but a string or this integer type, so a new alternative needs its own branch.
    out += std::to_string(std::get<std::uint64_t>(v));
  }
}

// 256-entry table: true for the bytes the writer must escape.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  // Starts all false. Bytes from 0x80 up are left that way, so multi-byte UTF-8 text passes
  // through unchanged.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// Whether any byte of an 8-byte word is below 0x20, '"' or '\\'. Exact as a
// presence test (borrows only create false positives above a true hit).
inline bool word_needs_escape(std::uint64_t w) {
  // Multiplying by `ones` copies a byte value into all eight positions; `highs` keeps the top bit
  // of each byte, which serves as that byte's flag.
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  // A byte below 0x20 wraps when 0x20 is subtracted, which sets its top bit: 0x1F becomes 0xFF,
  // while 0x20 becomes 0x00. `~w` discards bytes that already had the top bit set, such as 0xC3,
  // whose difference 0xA3 would otherwise count as a hit.
  const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  // The XOR turns a matching byte into zero, and the next line flags zero bytes: 0x00 - 1 gives
  // 0xFF with the top bit set, while 0x01 - 1 gives 0x00. A borrow can also flag a 0x01 just above
  // a real zero, so the result tells that a hit exists but not where.
  const std::uint64_t q = w ^ (ones * '"');
  const std::uint64_t quote = (q - ones) & ~q & highs;
  const std::uint64_t b = w ^ (ones * '\\');
  const std::uint64_t backslash = (b - ones) & ~b & highs;
  return (below_space | quote | backslash) != 0;
}

}  // namespace

namespace {

// The reader's message after `out`: a value that it quotes may be huge, so
// it is appended once, into room made for all of it.
void append_json_message(std::string& out, const JsonError& e) {
  // The fixed words " at line " and " column " take 17 of the 48 bytes, leaving 31 for the two
  // numbers.
  out.reserve(out.size() + e.description.size() + (e.position ? 48 : 0));
  out += e.description;
  if (e.position) {
    out += " at line ";
    out += std::to_string(e.position->first);
    out += " column ";
    out += std::to_string(e.position->second);
  }
}

}  // namespace

std::string JsonError::message() const {
  std::string out;
  append_json_message(out, *this);
  return out;
}

// The factories take their strings by value and move them in, so a caller passing a temporary pays
// for no copy. Here `a_` is the rejected value and `b_` the reason.
ContractError ContractError::invalid_identifier(std::string value, std::string reason) {
  ContractError e;
  e.kind_ = ErrorKind::InvalidIdentifier;
  e.a_ = std::move(value);
  e.b_ = std::move(reason);
  return e;
}

ContractError ContractError::validation(std::string detail) {
  ContractError e;
  e.kind_ = ErrorKind::Validation;
  e.a_ = std::move(detail);
  return e;
}

// The one kind that fills all three text slots. The parameters share a type, so swapping
// `expected` and `actual` at a call compiles and merely yields a misleading message.
ContractError ContractError::fingerprint_mismatch(std::string kind, std::string expected,
                                                  std::string actual) {
  ContractError e;
  e.kind_ = ErrorKind::FingerprintMismatch;
  e.a_ = std::move(kind);
  e.b_ = std::move(expected);
  e.c_ = std::move(actual);
  return e;
}

ContractError ContractError::unknown_handle(std::string kind, std::uint64_t handle) {
  ContractError e;
  e.kind_ = ErrorKind::UnknownHandle;
  e.a_ = std::move(kind);
  e.handle_ = handle;
  return e;
}

ContractError ContractError::relation_boundary_violation(std::string kind, std::string detail) {
  ContractError e;
  e.kind_ = ErrorKind::RelationBoundaryViolation;
  e.a_ = std::move(kind);
  e.b_ = std::move(detail);
  return e;
}

ContractError ContractError::incompatible_reducer(std::string reducer, std::string task) {
  ContractError e;
  e.kind_ = ErrorKind::IncompatibleReducer;
  e.a_ = std::move(reducer);
  e.b_ = std::move(task);
  return e;
}

ContractError ContractError::signal_type_mismatch(std::string expected, std::string actual) {
  ContractError e;
  e.kind_ = ErrorKind::SignalTypeMismatch;
  e.a_ = std::move(expected);
  e.b_ = std::move(actual);
  return e;
}

// Keeps the reader's error whole; its text is put together when `message()` or `descriptor()` asks
// for it.
ContractError ContractError::serialization(JsonError error) {
  ContractError e;
  e.kind_ = ErrorKind::Serialization;
  e.json_ = std::move(error);
  return e;
}

std::string ContractError::message() const {
  std::string out;
  // There is no default branch, so a kind without a case would give an empty message.
  switch (kind_) {
    case ErrorKind::InvalidIdentifier:
      // The fixed text takes 23 bytes, 20 before the value and 3 after it, so 24 is enough for the
      // whole message.
      out.reserve(24 + a_.size() + b_.size());
      out += "invalid identifier `";
      out += a_;
      out += "`: ";
      out += b_;
      break;
    case ErrorKind::Validation:
      // 33 is the exact length of the prefix below, and assigning that prefix reuses the reserved
      // buffer.
      out.reserve(33 + a_.size());
      out = "data contract validation failed: ";
      out += a_;
      break;
    case ErrorKind::FingerprintMismatch:
      out = a_;
      out += " fingerprint mismatch: expected ";
      out += b_;
      out += ", actual ";
      out += c_;
      break;
    case ErrorKind::UnknownHandle:
      // Kind "view" with handle 7 gives: unknown view handle `7`.
      out = "unknown ";
      out += a_;
      out += " handle `";
      out += std::to_string(handle_);
      out += '`';
      break;
    case ErrorKind::RelationBoundaryViolation:
      out = "relation boundary violation (";
      out += a_;
      out += "): ";
      out += b_;
      break;
    case ErrorKind::IncompatibleReducer:
      out = "aggregation reducer `";
      out += a_;
      out += "` is incompatible with a ";
      out += b_;
      out += " task";
      break;
    case ErrorKind::SignalTypeMismatch:
      out = "signal type mismatch: expected ";
      out += a_;
      out += ", actual ";
      out += b_;
      break;
    case ErrorKind::Serialization:
      out = "serialization error: ";
      // Appends straight into `out`, sparing the temporary string that `json_.message()` would
      // create.
      append_json_message(out, json_);
      break;
  }
  return out;
}

ErrorDescriptor ContractError::descriptor() const {
  // The subscript is unchecked, so a new `ErrorKind` needs a row at the matching position in
  // `kKindRows`.
  const KindRow& row = kKindRows[static_cast<std::size_t>(kind_)];
  ErrorDescriptor d;
  d.category = row.category;
  d.code = row.code;
  d.severity = "error";
  d.message = message();
  d.remediation_hint = row.remediation_hint;

  auto& ctx = d.context;
  switch (kind_) {
    case ErrorKind::InvalidIdentifier:
      ctx.emplace_back("value", a_);
      ctx.emplace_back("reason", b_);
      break;
    case ErrorKind::Validation:
      ctx.emplace_back("detail", a_);
      break;
    case ErrorKind::FingerprintMismatch:
      ctx.emplace_back("kind", a_);
      ctx.emplace_back("expected", b_);
      ctx.emplace_back("actual", c_);
      break;
    case ErrorKind::UnknownHandle:
      ctx.emplace_back("kind", a_);
      ctx.emplace_back("handle", handle_);
      break;
    case ErrorKind::RelationBoundaryViolation:
      ctx.emplace_back("kind", a_);
      ctx.emplace_back("detail", b_);
      break;
    case ErrorKind::IncompatibleReducer:
      ctx.emplace_back("reducer", a_);
      ctx.emplace_back("task", b_);
      break;
    case ErrorKind::SignalTypeMismatch:
      ctx.emplace_back("expected", a_);
      ctx.emplace_back("actual", b_);
      break;
    case ErrorKind::Serialization:
      // The reader's text alone, without the "serialization error: " prefix that `message`
      // carries.
      ctx.emplace_back("detail", json_.message());
      break;
  }
  // Puts the keys in byte order whatever order the cases add them in: kind, expected, actual
  // becomes actual, expected, kind. Keys within one kind are distinct, so the unstable sort still
  // gives one fixed result.
  std::sort(ctx.begin(), ctx.end(),
            [](const auto& l, const auto& r) { return l.first < r.first; });
  return d;
}

namespace {

// Writes the pairs in the order given and does not sort, so a descriptor filled by hand keeps its
// own order. An empty context becomes `{}`.
void append_context(std::string& out, const std::vector<std::pair<std::string, ContextValue>>& context) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : context) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, key);
    out += ':';
    append_context_value(out, value);
  }
  out += '}';
}

// Room for a text and its context written as JSON: escapes aside, each text
// once plus the punctuation.
std::size_t json_size(const std::string& message,
                      const std::vector<std::pair<std::string, ContextValue>>& context) {
  std::size_t n = 160 + message.size();
  for (const auto& [key, value] : context) {
    // Six of the 8 bytes go to two pairs of quotes, a colon and a comma. Digits of integer values
    // are not counted and come out of the spare room; a low estimate costs a reallocation, not a
    // wrong result.
    n += key.size() + 8;
    if (const auto* s = std::get_if<std::string>(&value)) n += s->size();
  }
  return n;
}

}  // namespace

std::string ErrorDescriptor::context_json() const {
  std::string out;
  out.reserve(json_size({}, context));
  append_context(out, context);
  return out;
}

// Stops right after the `message` key's colon. The caller must append the message as a JSON
// string, then `json_middle()`, the context object and the closing brace, in that order, as
// `json()` does.
std::string ErrorDescriptor::json_head() const {
  std::string out = "{\"category\":";
  append_json_string(out, category);
  out += ",\"code\":";
  append_json_string(out, code);
  out += ",\"severity\":";
  append_json_string(out, severity);
  out += ",\"message\":";
  return out;
}

// Begins with the comma that follows the message value and ends where the context object has to
// come.
std::string ErrorDescriptor::json_middle() const {
  std::string out = ",\"remediation_hint\":";
  append_json_string(out, remediation_hint);
  out += ",\"context\":";
  return out;
}

std::string ErrorDescriptor::json() const {
  std::string out;
  out.reserve(json_size(message, context) + remediation_hint.size());
  out += json_head();
  append_json_string(out, message);
  out += json_middle();
  append_context(out, context);
  out += '}';
  return out;
}

// True when the text can stand between quotes as it is, which includes the empty string. It
// applies the same tests as `append_json_string`, so the two must change together.
bool json_string_is_plain(std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  for (; end - p >= 8; p += 8) {
    std::uint64_t w;
    // `memcpy` loads the word without requiring `p` to be aligned.
    std::memcpy(&w, p, 8);
    if (word_needs_escape(w)) return false;
  }
  for (; p < end; ++p) {
    if (kNeedsEscape[static_cast<unsigned char>(*p)]) return false;
  }
  return true;
}

// `s` must not view into `out`, because growing `out` can move its buffer while `s` is still being
// read.
void append_json_string(std::string& out, std::string_view s) {
  // Grow geometrically ourselves: a writer appends many short strings, and an
  // exact reserve per call would make that quadratic on some libraries.
  const std::size_t need = out.size() + s.size() + 2;
  // With capacity 100, size 95 and 10 new bytes, `need` is 107 and the reserve asks for 200.
  // Escapes are not counted in `need`; the appends below grow the string if they have to.
  if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
  out += '"';
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;  // start of the pending run of plain bytes
  while (p < end) {
    // Skip whole words of plain bytes.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      // The word test does not say which byte hit, so the byte loop that follows finds it, and
      // also handles the last few bytes.
      if (word_needs_escape(w)) break;
      p += 8;
    }
    while (p < end && !kNeedsEscape[static_cast<unsigned char>(*p)]) ++p;
    if (p == end) break;
    // The plain bytes must go out before the escape to keep the text in order. `p` then steps past
    // the escaped byte, and the next run starts there.
    out.append(run, static_cast<std::size_t>(p - run));
    const unsigned char c = static_cast<unsigned char>(*p++);
    run = p;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
        break;
      }
    }
  }
  // Writes the plain bytes after the last escape, or the whole text if nothing was escaped.
  out.append(run, static_cast<std::size_t>(end - run));
  out += '"';
}

}  // namespace ostrel
