#!/usr/bin/env bash
# Builds and installs ostrel with its test extra into a private virtual
# environment, then runs the whole test suite against the installed package.
# Extra arguments go to pytest.
#   OSTREL_VENV=dir     reuse (or create) this venv instead of a temporary one
#   OSTREL_SANITIZE=1   build with ASan+UBSan and run the tests under them
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
python="${PYTHON:-python3}"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"

if [[ -n "${OSTREL_VENV:-}" ]]; then
  venv="$OSTREL_VENV"
else
  scratch="$(mktemp -d)"
  trap 'rm -rf "$scratch"' EXIT
  venv="$scratch/venv"
fi
[[ -x "$venv/bin/python" ]] || "$python" -m venv "$venv"

pip_args=()
sanitize_build=""
run_env=()
if [[ "${OSTREL_SANITIZE:-0}" == 1 ]]; then
  # One sanitized build of the core serves the module and the C++ harness.
  sanitize_build="$root/build/sanitize"
  pip_args+=(-C cmake.define.OSTREL_SANITIZE=ON -C cmake.define.OSTREL_HARNESS=ON
             -C cmake.build-type=RelWithDebInfo -C build-dir="$sanitize_build")
  # The interpreter is not instrumented, so the ASan runtime has to be loaded
  # first, with libstdc++ beside it (ASan resolves its C++ throw hook at
  # start-up, before the module would bring libstdc++ in). Its leak check
  # would only report the interpreter's own arenas.
  asan="$(${CXX:-g++} -print-file-name=libasan.so)"
  cxxlib="$(${CXX:-g++} -print-file-name=libstdc++.so)"
  for lib in "$asan" "$cxxlib"; do
    [[ -e "$lib" ]] || { echo "sanitizer run: $lib not found" >&2; exit 1; }
  done
  run_env+=(LD_PRELOAD="$asan $cxxlib" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 PYTHONMALLOC=malloc
           UBSAN_OPTIONS=print_stacktrace=1
           # Tests that measure memory (RSS, tracemalloc) read this to skip:
           # ASan's quarantine and the malloc allocator make those figures meaningless.
           OSTREL_SANITIZED=1)
  # Capture at the Python level only, so that a sanitizer report written to
  # file descriptor 2 reaches the log even when it ends the process.
  set -- --capture=sys "$@"
fi

"$venv/bin/python" -m pip install --quiet "${pip_args[@]}" "$root[test]"
# The test extra brings CMake and Ninja for the C++ harness; put them first.
run_env+=(PATH="$venv/bin:$PATH")

if [[ "${OSTREL_SANITIZE:-0}" == 1 && -x "$sanitize_build/ostrel_harness" ]]; then
  run_env+=(OSTREL_HARNESS_BIN="$sanitize_build/ostrel_harness")
fi

# From the repository root with -P: the tree itself is not put on sys.path, so
# the tests import the installed package only.
cd "$root"
# Not exec'd: the temporary venv's trap has to run when pytest ends.
env "${run_env[@]}" "$venv/bin/python" -P -m pytest -p no:cacheprovider "$@"
