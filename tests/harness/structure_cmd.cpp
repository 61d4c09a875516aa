// Commands over the structural scans: which paths run here, and what each
// gives on a text.

#include <string>

#include "commands.hpp"
#include "structure_scan.hpp"

namespace harness {

namespace structure = ostrel::structure;

// structure-paths: `CHOSEN: AVAILABLE...`, the path the scans take and
// every path this build and processor can run.
int structure_paths_main(Args args) {
  if (args.size() > 1) {
    write_stderr("structure-paths: takes no arguments\n");
    return kExitUsage;
  }
  std::string out(structure::path_name(structure::chosen_path()));
  out += ':';
  for (structure::Path path : structure::kPaths) {
    if (structure::path_available(path)) {
      out += ' ';
      out += structure::path_name(path);
    }
  }
  write_stdout(out + "\n");
  return kExitOk;
}

// list-extent FILE: `PATH COMMAS STOP COMMAS QUOTES STOP` for every
// available path, separated by `;`: the extent over plain elements, then
// over strings.
int list_extent_transform(Args flags, std::string_view input, std::string& out, std::string& err) {
  if (!no_flags("list-extent", flags, err)) return kExitUsage;
  for (structure::Path path : structure::kPaths) {
    if (!structure::path_available(path)) continue;
    const auto plain = structure::list_extent_on(path, input.data(), input.size());
    const auto strings = structure::list_extent_on(path, input.data(), input.size(), structure::Elements::Strings);
    if (!out.empty()) out += ';';
    out += std::string(structure::path_name(path));
    for (std::size_t n : {plain.commas, plain.stop, strings.commas, strings.quotes, strings.stop}) {
      out += ' ' + std::to_string(n);
    }
  }
  return kExitOk;
}

}  // namespace harness
