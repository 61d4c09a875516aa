#!/usr/bin/env bash
# Runs every fuzz harness for a bounded time:
#   bash fuzz/run.sh SECONDS [TARGET...]
# SECONDS applies to each harness. The libFuzzer harness (fuzz_core.cpp) runs
# once per document target; the atheris harness (fuzz_module.py) over the
# module functions runs as target `module` when atheris and the module can be
# imported by $PYTHON (default python3). Regression inputs in
# fuzz/regressions/<target>/ are replayed first. New corpus entries go to
# build/fuzz/corpus/<target>/, crash inputs to build/fuzz/crashes/.
# Needs clang++ with libFuzzer (Debian: clang, libclang-rt-14-dev).
# Exits non-zero if any harness finds a failure.
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:?usage: fuzz/run.sh SECONDS [TARGET...]}"
shift
python="${PYTHON:-python3}"
out="$root/build/fuzz"
all_targets=(dataset_schema model_input_spec adapter_registry data_plan data_plan_request
             sample_relation_table fold_set envelope multi number module)
targets=("$@")
((${#targets[@]})) || targets=("${all_targets[@]}")

make -s -C "$root/fuzz" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-2}" OUT="$out" || exit 1
"$python" -P "$root/fuzz/make_seeds.py" "$out/seeds" >/dev/null || exit 1
mkdir -p "$out/crashes" "$out/logs"

# Shared by both engines: bounded memory per input, a slow input is a hang.
common=(-timeout=20 -rss_limit_mb=2560 -max_len=16384 -print_final_stats=1)
status=0
summary=()
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus/$t"
  regressions=()
  [[ -d "$root/fuzz/regressions/$t" ]] && regressions=("$root/fuzz/regressions/$t")
  log="$out/logs/$t.log"
  if [[ "$t" == module ]]; then
    if ! "$python" -c 'import atheris, _ostrel' 2>/dev/null; then
      summary+=("$t: skipped (atheris or _ostrel not importable by $python)")
      continue
    fi
    # The module is native code without coverage hooks, so the seeds (real
    # documents of every kind, which add little harness coverage over tiny
    # inputs) would be dropped on loading: keep them, cross over with any of
    # them, and let the largest example through whole.
    "$python" -P "$root/fuzz/fuzz_module.py" "${common[@]}" -max_len=65536 -keep_seed=1 \
      -cross_over_uniform_dist=1 -max_total_time="$seconds" \
      -artifact_prefix="$out/crashes/$t-" "$out/corpus/$t" "$out/seeds/$t" "${regressions[@]}" >"$log" 2>&1
  else
    OSTREL_FUZZ_TARGET="$t" "$out/fuzz_core" "${common[@]}" -max_total_time="$seconds" \
      -artifact_prefix="$out/crashes/$t-" "$out/corpus/$t" "$out/seeds/$t" "${regressions[@]}" >"$log" 2>&1
  fi
  rc=$?
  runs="$(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$log" | tail -1)"
  cov="$(grep -o 'cov: [0-9]*' "$log" | tail -1)"
  if ((rc != 0)); then
    status=1
    summary+=("$t: FAILED (exit $rc), see $log")
    grep -m1 -A4 -E 'ostrel fuzz check failed|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error|Traceback' "$log" | sed 's/^/    /' >&2
  else
    summary+=("$t: ok, ${runs:-no runs reported}${cov:+, $cov}")
  fi
done
printf '%s\n' "${summary[@]}"
exit "$status"
