/*
 * Exposes the Unicode helpers to tests in two ways. The transforms refuse flags, then append one
 * library result for the whole input to out, with no newline added. The listings take no input and
 * print what a predicate says of each value from 0 to 0x10FFFF, surrogates included.
 */
#include <cstdio>

#include "commands.hpp"
#include "unicode.hpp"

namespace harness {

int debug_quote_transform(Args flags, std::string_view input, std::string& out,
                          std::string& err) {
  if (!no_flags("debug-quote", flags, err)) return kExitUsage;
  ostrel::unicode::append_debug_quoted(out, input);
  return kExitOk;
}

int is_blank_transform(Args flags, std::string_view input, std::string& out, std::string& err) {
  if (!no_flags("is-blank", flags, err)) return kExitUsage;
  out += ostrel::unicode::is_blank(input) ? "true" : "false";
  return kExitOk;
}

int trim_transform(Args flags, std::string_view input, std::string& out, std::string& err) {
  if (!no_flags("trim", flags, err)) return kExitUsage;
  out += ostrel::unicode::trim_white_space(input);
  return kExitOk;
}

// Both listings walk the whole code space through the public predicates, so
// a test can compare them with an independent source of Unicode data.
int debug_escape_ranges_main(Args args) {
  if (!args.empty()) {
    write_stderr("debug-escape-ranges: takes no arguments\n");
    return kExitUsage;
  }
  std::string text = "# Unicode " + std::string(ostrel::unicode::tables_version()) + "\n";
  char line[32];
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (!ostrel::unicode::debug_escape(c)) continue;
    // Extends the run while the next value also matches, so c ends on its last member: if 5 to 7
    // match, the line is "5 7", and a lone 9 gives "9 9". The bound keeps c + 1 within the code
    // space.
    const char32_t first = c;
    while (c < 0x10FFFF && ostrel::unicode::debug_escape(c + 1)) ++c;
    std::snprintf(line, sizeof line, "%x %x\n", static_cast<unsigned>(first),
                  static_cast<unsigned>(c));
    text += line;
  }
  write_stdout(text);
  return kExitOk;
}

int white_space_main(Args args) {
  if (!args.empty()) {
    write_stderr("white-space: takes no arguments\n");
    return kExitUsage;
  }
  std::string text;
  // The longest line, "10ffff\n", needs 8 bytes with its terminator.
  char line[16];
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (!ostrel::unicode::is_white_space(c)) continue;
    std::snprintf(line, sizeof line, "%x\n", static_cast<unsigned>(c));
    text += line;
  }
  write_stdout(text);
  return kExitOk;
}

}  // namespace harness
