// Commands of ostrel_harness, the test driver that the Python tests run to
// reach core code that the extension module does not expose directly.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace harness {

using Args = std::span<const std::string_view>;

// A byte-to-byte command: reads one input (a file, or a line of a batch),
// writes one output. `flags` are the options given before the input. Returns
// kExitOk, kExitFailure (this input fails) or kExitUsage (bad flags), the
// last two after writing a message to `err`.
using Transform = int (*)(Args flags, std::string_view input, std::string& out,
                          std::string& err);

// A command that handles its own arguments (everything after its name).
using Main = int (*)(Args args);

struct Command {
  std::string_view name;
  std::string_view usage;  // what follows the name
  std::string_view help;
  Transform transform = nullptr;  // set for byte-to-byte commands
  Main main = nullptr;            // set for the others
};

// Exit statuses shared by all commands.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // the command ran and reports a failure
inline constexpr int kExitUsage = 2;    // bad arguments or unreadable input

// sha256_cmd.cpp
int sha256_transform(Args flags, std::string_view input, std::string& out, std::string& err);
int sha256_impl_main(Args args);
int sha256_pair_transform(Args flags, std::string_view input, std::string& out, std::string& err);

// unicode_cmd.cpp
int debug_quote_transform(Args flags, std::string_view input, std::string& out,
                          std::string& err);
int is_blank_transform(Args flags, std::string_view input, std::string& out, std::string& err);
int trim_transform(Args flags, std::string_view input, std::string& out, std::string& err);
int debug_escape_ranges_main(Args args);
int white_space_main(Args args);

// json_cmd.cpp
int parse_transform(Args flags, std::string_view input, std::string& out, std::string& err);

// number_cmd.cpp
int number_check_main(Args args);
int read_double_transform(Args flags, std::string_view input, std::string& out, std::string& err);
int scan_number_transform(Args flags, std::string_view input, std::string& out, std::string& err);

// structure_cmd.cpp
int structure_paths_main(Args args);
int list_extent_transform(Args flags, std::string_view input, std::string& out, std::string& err);

// adapter_cmd.cpp
int adapter_path_transform(Args flags, std::string_view input, std::string& out, std::string& err);

// Shared helpers (main.cpp).
void write_stdout(std::string_view bytes);
void write_stderr(std::string_view bytes);
bool no_flags(std::string_view command, Args flags, std::string& err);

}  // namespace harness
