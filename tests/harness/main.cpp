// ostrel_harness COMMAND ARGS...
//
// A byte-to-byte command reads FILE (`-` for standard input) and prints its
// output followed by one newline. `batch COMMAND [FLAGS] FILE` runs such a
// command once per line of FILE, each line holding the input as hexadecimal
// (an empty line is an empty input), and prints one line per input: the
// output as hexadecimal, or `!` and the hexadecimal of the error message when
// the command failed on that input (bad flags stop the whole batch). One process can so check hundreds of cases.
//
// To add a command, write its function (see commands.hpp) and add a row to
// kCommands below.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"

namespace harness {
namespace {

// Declared ahead because the table below points to both, while their bodies read the table in
// turn: batch_main through find_command, help_main directly.
int batch_main(Args args);
int help_main(Args args);

// The initializers are positional: a byte-to-byte command ends its row with its transform, and a
// command with its own arguments puts nullptr there and its main after it. Each row must set one
// of the two, since `main` calls the second whenever the first is null. help_main prints the rows
// in this order.
const Command kCommands[] = {
    {"sha256", "[--portable|--sha-ni] FILE", "SHA-256 of the bytes, as 64 hex digits",
     sha256_transform},
    {"sha256-pair", "[--chunk=N] FILE",
     "SHA-256 of the input and of its last two thirds, hashed side by side: `A B`", sha256_pair_transform},
    {"sha256-impl", "", "the compression the default picks here: sha-ni, portable, or none to pick (a portable-only build)", nullptr,
     sha256_impl_main},
    {"debug-quote", "FILE", "the text quoted as in decoding messages", debug_quote_transform},
    {"is-blank", "FILE", "true or false: empty after trimming Unicode white space",
     is_blank_transform},
    {"trim", "FILE", "the text without leading and trailing Unicode white space",
     trim_transform},
    {"debug-escape-ranges", "",
     "the code point ranges written as \\u{..} when quoted, one `FIRST LAST` (hex) a line",
     nullptr, debug_escape_ranges_main},
    {"white-space", "", "the White_Space code points, one (hex) a line", nullptr,
     white_space_main},
    {"parse", "FILE", "the bytes read as one JSON value and written back compactly", parse_transform},
    {"number-check", "[COUNT]",
     "the reader's number conversion and the float writer against slow references, on COUNT random cases",
     nullptr, number_check_main},
    {"read-double", "FILE",
     "the number at the start read by the C locale fallback and by std::from_chars: `FALLBACK STANDARD`",
     read_double_transform},
    {"scan-number", "FILE",
     "the number at the start scanned by the portable and by the vector reading: `PORTABLE VECTOR`",
     scan_number_transform},
    {"structure-paths", "", "the structural scan path taken here and every available one: `CHOSEN: PATH...`",
     nullptr, structure_paths_main},
    {"list-extent", "FILE",
     "commas before the first [ ] { } \" and where it is, on every available path: `PATH COMMAS STOP;...`",
     list_extent_transform},
    {"adapter-path", "[--time] FILE",
     "adapter path searches: {registry, policy, queries} to {outcomes} (see adapter_cmd.cpp)",
     adapter_path_transform},
    {"batch", "COMMAND [FLAGS] FILE", "a byte-to-byte command over hex lines (see main.cpp)",
     nullptr, batch_main},
    {"help", "", "this list", nullptr, help_main},
};

// Exact, case-sensitive match; null for an unknown name. The pointer goes into the constant table,
// so it stays valid for the whole run.
const Command* find_command(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Appends to `data` without clearing it, so callers pass an empty string. On failure `err` holds a
// full line, and `data` may hold the part read before the error.
bool read_input(std::string_view path, std::string& data, std::string& err) {
  // The path is copied into a std::string because fopen needs a terminating NUL, which a
  // string_view does not promise.
  std::FILE* f = path == "-" ? stdin : std::fopen(std::string(path).c_str(), "rb");
  if (f == nullptr) {
    err = "cannot open " + std::string(path) + "\n";
    return false;
  }
  char chunk[1 << 16];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.append(chunk, got);
  // fread returns 0 at the end of the file and on an error alike; only the stream's error flag
  // tells them apart, and it must be read before fclose.
  const bool ok = std::ferror(f) == 0;
  if (f != stdin) std::fclose(f);
  if (!ok) err = "cannot read " + std::string(path) + "\n";
  return ok;
}

void append_hex(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Taken as unsigned: where char is signed, a byte from 0x80 up would be negative and index
  // before the start of kHex.
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
}

// The digit's value, or -1 for any other character, a carriage return included, so a batch file
// needs plain line feeds.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty text succeeds with empty `bytes`. On failure `bytes` may hold old content or a decoded
// prefix and must not be used.
bool parse_hex(std::string_view hex, std::string& bytes) {
  if (hex.size() % 2 != 0) return false;
  bytes.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_digit(hex[i]);
    const int lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // High digit first: "4a" gives 4 * 16 + 10 = 74, the letter J.
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

int usage_error(std::string_view message) {
  write_stderr(message);
  write_stderr("\nrun `ostrel_harness help` for the commands\n");
  return kExitUsage;
}

// Splits `args` into the transform's flags and the input path (the last one).
int run_transform(const Command& command, Args args) {
  // Must come first: back() and size() - 1 below need at least one argument.
  if (args.empty()) {
    return usage_error(std::string(command.name) + ": missing FILE");
  }
  std::string input, out, err;
  if (!read_input(args.back(), input, err)) {
    write_stderr(err);
    return kExitUsage;
  }
  const int status = command.transform(args.first(args.size() - 1), input, out, err);
  // Whatever the transform put in `out` before failing is dropped; stdout stays empty.
  if (status != kExitOk) {
    write_stderr(err);
    return status;
  }
  out.push_back('\n');
  write_stdout(out);
  return kExitOk;
}

int batch_main(Args args) {
  if (args.size() < 2) return usage_error("batch: usage: batch COMMAND [FLAGS] FILE");
  const Command* command = find_command(args.front());
  // Commands with their own main, `batch` itself among them, are refused here, so a batch cannot
  // nest.
  if (command == nullptr || command->transform == nullptr) {
    return usage_error("batch: `" + std::string(args.front()) +
                       "` is not a byte-to-byte command");
  }
  // Drops the command name and the file: of `trim FILE` nothing is left, of `sha256 --portable
  // FILE` one flag. The size check above keeps size() - 2 from wrapping.
  const Args flags = args.subspan(1, args.size() - 2);
  std::string text, err;
  if (!read_input(args.back(), text, err)) {
    write_stderr(err);
    return kExitUsage;
  }

  // Results gather here and are printed only at the end, so a batch stopped by a bad line or bad
  // flags prints none of them.
  std::string report, input, out;
  std::size_t pos = 0;
  std::size_t line_number = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // A last line without a line feed still counts, and a final line feed adds no extra input:
    // "ab\n\n" gives two inputs, the byte 0xAB and an empty one.
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    ++line_number;
    if (!parse_hex(line, input)) {
      return usage_error("batch: line " + std::to_string(line_number) + " is not hexadecimal");
    }
    // The buffers are reused, and transforms may append to them, as parse_transform does; without
    // clearing, one line's result would run into the next.
    out.clear();
    err.clear();
    const int status = command->transform(flags, input, out, err);
    if (status == kExitOk) {
      append_hex(report, out);
    } else if (status == kExitUsage) {  // bad flags would fail every line alike
      write_stderr(err);
      return kExitUsage;
    } else {
      // `!` is no hex digit, so a failure cannot be mistaken for output. The batch goes on and
      // still returns kExitOk.
      report.push_back('!');
      append_hex(report, err);
    }
    report.push_back('\n');
  }
  write_stdout(report);
  return kExitOk;
}

int help_main(Args) {
  std::string text = "usage: ostrel_harness COMMAND ARGS (FILE may be - for stdin)\n";
  for (const Command& c : kCommands) {
    text += "  ";
    text += c.name;
    if (!c.usage.empty()) {
      text += ' ';
      text += c.usage;
    }
    text += "\n      ";
    text += c.help;
    text += '\n';
  }
  write_stdout(text);
  return kExitOk;
}

}  // namespace

void write_stdout(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

void write_stderr(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
}

// For transforms that take no options: false, with `err` naming the first flag, tells the caller
// to return kExitUsage.
bool no_flags(std::string_view command, Args flags, std::string& err) {
  if (flags.empty()) return true;
  err = std::string(command) + ": unknown option " + std::string(flags.front()) + "\n";
  return false;
}

}  // namespace harness

int main(int argc, char** argv) {
  using namespace harness;
  if (argc < 2) return usage_error("missing COMMAND");
  // Starts after the command name; with argc == 2 the range is empty. The views point into argv,
  // which outlives them.
  const std::vector<std::string_view> args(argv + 2, argv + argc);
  const Command* command = find_command(argv[1]);
  if (command == nullptr) return usage_error("unknown command `" + std::string(argv[1]) + "`");
  const int status = command->transform != nullptr ? run_transform(*command, args)
                                                   : command->main(args);
  // stdout is buffered, so a write error such as a full disk may only show here; it then replaces
  // the command's own status.
  if (std::fflush(stdout) != 0) return kExitFailure;
  return status;
}
