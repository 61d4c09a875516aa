"""Lint against validation on a large sample relation table.

    python bench/bench_lint.py [--rows N] [--repeat R]

Generates the relation table of bench_relations.py (N rows, default
1,000,000) with one misspelt key in the middle, then reports the best wall
and CPU time of R runs of validate_sample_relation_table_json and of
ostrel.lint("relations", ...), and their ratio. Lint is a separate call: it
must stay within twice the validation time, and validation itself does not
pay for it.

This is a benchmark, not a test.
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import tempfile
import time

import _ostrel
import ostrel

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_relations import generate  # noqa: E402


def best(fn, text, repeat):
    wall, cpu = float("inf"), float("inf")
    result = None
    for _ in range(repeat):
        w0, c0 = time.perf_counter(), time.process_time()
        result = fn(text)
        wall = min(wall, time.perf_counter() - w0)
        cpu = min(cpu, time.process_time() - c0)
    return wall, cpu, result


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        generate(args.rows, pathlib.Path(tmp))
        text = (pathlib.Path(tmp) / "table.json").read_text(encoding="utf-8")
    middle = text.index('"sample_id"', len(text) // 2)
    text = text[:middle] + '"sampel_id":"x",' + text[middle:]

    v_wall, v_cpu, _ = best(_ostrel.validate_sample_relation_table_json, text, args.repeat)
    l_wall, l_cpu, findings = best(lambda t: ostrel.lint("relations", t), text, args.repeat)
    assert [f.suggestion for f in findings] == ["sample_id"], findings
    mb = len(text.encode()) / 1e6
    print(f"{args.rows} rows, {mb:.0f} MB, one finding at {findings[0].path}")
    print(f"{'':10} {'wall s':>8} {'cpu s':>8} {'MB/s (cpu)':>11}")
    print(f"{'validate':10} {v_wall:8.3f} {v_cpu:8.3f} {mb / v_cpu:11.0f}")
    print(f"{'lint':10} {l_wall:8.3f} {l_cpu:8.3f} {mb / l_cpu:11.0f}")
    print(f"lint / validate (cpu): {l_cpu / v_cpu:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
