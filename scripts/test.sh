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
run_env=()
if [[ "${OSTREL_SANITIZE:-0}" == 1 ]]; then
  pip_args+=(-C cmake.define.OSTREL_SANITIZE=ON -C cmake.build-type=RelWithDebInfo)
  # The interpreter is not instrumented, so the ASan runtime has to be loaded
  # first; its leak check would only report the interpreter's own arenas.
  asan="$(${CXX:-g++} -print-file-name=libasan.so)"
  [[ -e "$asan" ]] || { echo "libasan.so not found (got '$asan')" >&2; exit 1; }
  run_env+=(LD_PRELOAD="$asan" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 PYTHONMALLOC=malloc
           UBSAN_OPTIONS=print_stacktrace=1)
  # Capture at the Python level only, so that a sanitizer report written to
  # file descriptor 2 reaches the log even when it ends the process.
  set -- --capture=sys "$@"
fi

"$venv/bin/python" -m pip install --quiet "${pip_args[@]}" "$root[test]"
# The test extra brings CMake and Ninja for the C++ harness; put them first.
run_env+=(PATH="$venv/bin:$PATH")

if [[ "${OSTREL_SANITIZE:-0}" == 1 && -d "$root/tests/harness" && -z "${OSTREL_HARNESS_BIN:-}" ]]; then
  # The harness tests then drive a sanitized harness as well.
  harness_build="$root/build/harness-sanitize"
  PATH="$venv/bin:$PATH" cmake -S "$root" -B "$harness_build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_HARNESS=ON -DOSTREL_SANITIZE=ON \
    -DPython_EXECUTABLE="$venv/bin/python" >/dev/null
  PATH="$venv/bin:$PATH" cmake --build "$harness_build" --target ostrel_harness
  run_env+=(OSTREL_HARNESS_BIN="$harness_build/ostrel_harness")
fi

# From the repository root with -P: the tree itself is not put on sys.path, so
# the tests import the installed package only.
cd "$root"
exec env "${run_env[@]}" "$venv/bin/python" -P -m pytest -p no:cacheprovider "$@"
