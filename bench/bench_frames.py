"""Time of turning a data frame into a sample relation table, side by side
with the plain way of writing the same columns as JSON.

    python bench/bench_frames.py [--rows N] [--repeat R]

Builds one frame of N rows (default 1,000,000): text observation, source,
target and repetition ids, integer sample ids, text group ids, 10 %
augmented rows with an origin (null elsewhere), a few excluded rows. For the
pandas, polars and pyarrow form of that frame it times

    ostrel.frames.relation_table_from_frame(frame, ...)   (validation included)

against the baseline

    json.dumps(df.to_dict("records"))                     (pandas, same columns)

and prints the best wall and CPU times of R runs and the ratios baseline /
bridge (the bridge is meant to be at least 5 times faster). It also reports how much of
the bridge's time is the library's validation of the text it built. Every
run of the bridge must give the same text, and that text must describe the
same rows as the baseline.

Needs ostrel[frames] with pandas and polars. A benchmark, not a test.
"""

from __future__ import annotations

import argparse
import json
import math
import sys
import time
from typing import Any, Callable

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa

import ostrel
from ostrel.frames import relation_table_from_frame

COLUMNS = dict(source_id="source_id", target_id="target_id", group_id="group_id", origin_id="origin_id",
               repetition_id="repetition_id", augmented="augmented", excluded="excluded")


def make_frame(rows: int) -> pd.DataFrame:
    rng = np.random.default_rng(7)
    i = np.arange(rows)
    samples = i // 3
    augmented = rng.random(rows) < 0.1
    augmented[0] = False
    # An augmented row is made from the first observation of its own sample.
    origin = np.where(augmented, np.char.add("obs-", (samples * 3).astype(str)), None)
    augmented &= origin != np.char.add("obs-", i.astype(str))
    origin = np.where(augmented, origin, None)
    return pd.DataFrame({
        "observation_id": np.char.add("obs-", i.astype(str)),
        "sample_id": samples,
        "source_id": np.array(["nir", "mir", "raman"])[i % 3],
        "target_id": "glucose",
        "group_id": np.char.add("subject-", (samples // 4).astype(str)),
        "origin_id": origin,
        "repetition_id": np.char.add("r", (i % 3).astype(str)),
        "augmented": augmented,
        "excluded": rng.random(rows) < 0.01,
    })


def best(fn: Callable[[], Any], repeat: int) -> tuple[float, float, Any]:
    """Best wall time and best process CPU time (which a busy machine
    disturbs less) of R runs, and the result."""
    walls, cpus, result = [], [], None
    for _ in range(repeat):
        wall, cpu = time.perf_counter(), time.process_time()
        result = fn()
        walls.append(time.perf_counter() - wall)
        cpus.append(time.process_time() - cpu)
    return min(walls), min(cpus), result


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    df = make_frame(args.rows)
    frames = {"pandas": df, "polars": pl.from_pandas(df), "pyarrow": pa.Table.from_pandas(df, preserve_index=False)}
    base_wall, base_cpu, baseline = best(lambda: json.dumps(df.to_dict("records")), args.repeat)
    print(f"{args.rows:,} rows; baseline json.dumps(df.to_dict('records')): {base_wall:.3f} s wall, "
          f"{base_cpu:.3f} s CPU ({len(baseline) / 1e6:.0f} MB)")

    expected = json.loads(baseline)
    # What the table says for the same values: integer ids as text, and no
    # member for a null (None or NaN) or a false flag.
    expected = [{k: str(v) if k == "sample_id" else v for k, v in r.items()
                 if v is not None and v is not False and not (isinstance(v, float) and math.isnan(v))}
                for r in expected]
    texts = set()
    ok = True
    for name, frame in frames.items():
        wall, cpu, text = best(lambda: relation_table_from_frame(frame, **COLUMNS), args.repeat)
        texts.add(text)
        print(f"  {name:8s} relation_table_from_frame: {wall:.3f} s wall, {cpu:.3f} s CPU "
              f"({len(text) / 1e6:.0f} MB; {base_wall / wall:.1f}x faster by wall time, "
              f"{base_cpu / cpu:.1f}x by CPU time)")
    wall, cpu, _ = best(lambda: ostrel.validate_sample_relation_table_json(next(iter(texts))), args.repeat)
    print(f"  of which the library's validation of the text: {wall:.3f} s wall, {cpu:.3f} s CPU")
    if len(texts) != 1:
        print("the three frames gave different texts", file=sys.stderr)
        ok = False
    elif json.loads(next(iter(texts)))["rows"] != expected:
        print("the table does not describe the frame's rows", file=sys.stderr)
        ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
