"""Relation tables of millions of rows through the engines of ostrel.tables.

    python bench/bench_scale.py [--rows 20000000] [--duckdb-rows 10000000,100000000]
                                [--spark-rows 10000000] [--dir DIR] [--out bench/SCALE.md]

Generates Parquet tables (in DIR, default a temporary directory; kept and
reused when DIR is given) of sample relation rows: samples of three
repetitions each, groups of ten samples, a source and a target per row, and
10 % augmented rows whose origins lie in their own sample. Then, each in a
child process of its own:

- arrow engine: the table loaded into memory as a pyarrow Table, then
  checked (rows/s), and checked and fingerprinted; peak = the resident
  high-water mark above the loaded table, against the table's Arrow size;
- duckdb engine: the Parquet files checked and fingerprinted end to end,
  peak = the whole process's resident high-water mark;
- spark engine, local[2]: the same files as a Spark DataFrame, checked and
  fingerprinted; its fingerprint must equal the duckdb engine's.

Every run of one table must give the same fingerprint; the script exits
non-zero when two disagree. It writes its table to --out (and prints it).
This is a benchmark, not a test.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

ROW_GROUP = 1_000_000


def generate(rows: int, directory: pathlib.Path, files: int = 4) -> list[pathlib.Path]:
    """The table as `files` Parquet files of consecutive rows (kept when
    they exist already)."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.compute as pc
    import pyarrow.parquet as pq

    directory.mkdir(parents=True, exist_ok=True)
    paths = [directory / f"part-{k:03d}.parquet" for k in range(files)]
    if all(p.exists() for p in paths):
        return paths
    per_file = -(-rows // files)
    for k, path in enumerate(paths):
        start, stop = k * per_file, min(rows, (k + 1) * per_file)
        with pq.ParquetWriter(path, _schema(pa)) as writer:
            for lo in range(start, stop, ROW_GROUP):
                writer.write_table(_rows(np, pa, pc, lo, min(stop, lo + ROW_GROUP)))
    return paths


def _schema(pa):  # noqa: ANN001, ANN202
    s = pa.string()
    return pa.schema([("observation_id", s), ("sample_id", s), ("source_id", s), ("target_id", s),
                      ("group_id", s), ("origin_id", s), ("repetition_id", s), ("augmented", pa.bool_())])


def _rows(np, pa, pc, lo: int, hi: int):  # noqa: ANN001, ANN202
    """Rows lo..hi: every tenth row is augmented from the row before it
    (the same sample); the others are repetitions of their sample."""
    i = np.arange(lo, hi, dtype=np.int64)
    augmented = (i % 10) == 9
    sample = i // 3
    text = lambda prefix, values: pc.binary_join_element_wise(  # noqa: E731
        pa.scalar(prefix), pc.cast(pa.array(values), pa.string()), pa.scalar(""))
    obs = pc.if_else(pa.array(augmented), text("aug-", i), text("obs-", i))
    origin_index = np.where(augmented, i - 1, 0)
    origin_obs = pc.if_else(pa.array((origin_index % 10) == 9), text("aug-", origin_index), text("obs-", origin_index))
    origin = pc.if_else(pa.array(augmented), origin_obs, pa.scalar(None, pa.string()))
    sample = np.where(augmented, (i - 1) // 3, sample)
    return pa.table({
        "observation_id": obs,
        "sample_id": text("smp-", sample),
        "source_id": pa.array(np.array(["nir", "mir", "raman"])[i % 3]),
        "target_id": pa.array(np.full(len(i), "glucose")),
        "group_id": text("grp-", sample // 10),
        "origin_id": origin,
        "repetition_id": text("rep-", i % 3),
        "augmented": pa.array(augmented),
    }, schema=_schema(pa))


# ---------------------------------------------------------------------------
# Measurements, each in a child process


def _rss_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def _reset_peak() -> None:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def child(spec: dict) -> dict:
    from ostrel import tables

    files = [str(p) for p in spec["files"]]
    engine = spec["engine"]
    out: dict = {}
    if engine == "arrow":
        import pyarrow.parquet as pq

        table = pq.read_table(files)
        out["arrow_mb"] = table.nbytes / 1e6
        source = table
    elif engine == "spark":
        from pyspark.sql import SparkSession

        # The workers run this interpreter, which has the library.
        os.environ.setdefault("PYSPARK_PYTHON", sys.executable)

        spark = (SparkSession.builder.master("local[2]").config("spark.ui.enabled", "false")
                 .config("spark.driver.memory", "12g").getOrCreate())
        source = spark.read.parquet(*files)
        engine = tables.SparkEngine(spark)
    else:
        source = os.path.dirname(files[0])
        engine = tables.DuckDBEngine(memory_limit=spec.get("memory_limit"))
    base = _rss_kib("VmRSS")
    _reset_peak()
    cpu0, t0 = time.process_time(), time.perf_counter()
    report = tables.check_relation_table(source, engine=engine, fingerprint=spec["fingerprint"],
                                         order_by=spec.get("order_by"))
    out.update(wall=time.perf_counter() - t0, cpu=time.process_time() - cpu0, rows=report.rows,
               fingerprint=report.fingerprint, peak_above_mb=(_rss_kib("VmHWM") - base) * 1024 / 1e6,
               peak_mb=_rss_kib("VmHWM") * 1024 / 1e6)
    return out


def measure(spec: dict) -> dict:
    spec = {**spec, "files": [str(p) for p in spec["files"]]}
    proc = subprocess.run([sys.executable, __file__, "--child", json.dumps(spec)], capture_output=True, text=True)
    if proc.returncode != 0:
        raise SystemExit(f"child failed: {spec['engine']} {spec.get('label')}\n{proc.stderr[-3000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main() -> int:
    p = argparse.ArgumentParser()
    p.add_argument("--rows", type=int, default=20_000_000, help="rows for the arrow engine (0: no arrow run)")
    p.add_argument("--duckdb-rows", default="10000000,100000000")
    p.add_argument("--spark-rows", type=int, default=10_000_000, help="0: no Spark run")
    p.add_argument("--memory-limit", default="2GB", help="the duckdb engine's memory limit")
    p.add_argument("--dir", type=pathlib.Path)
    p.add_argument("--out", type=pathlib.Path, default=pathlib.Path(__file__).with_name("SCALE.md"))
    p.add_argument("--child")
    args = p.parse_args()
    if args.child:
        print(json.dumps(child(json.loads(args.child))))
        return 0

    root = args.dir or pathlib.Path(tempfile.mkdtemp(prefix="ostrel-scale-"))
    results = []
    fingerprints: dict[int, set[str]] = {}

    def run(engine: str, rows: int, fingerprint: bool, **extra: object) -> None:
        files = generate(rows, root / f"rows-{rows}")
        got = measure({"engine": engine, "files": files, "fingerprint": fingerprint, **extra})
        got.update(engine=engine, fingerprinted=fingerprint, **extra)
        if got["fingerprint"]:
            fingerprints.setdefault(rows, set()).add(got["fingerprint"])
        results.append(got)
        print(json.dumps(got), flush=True)

    if args.rows:
        run("arrow", args.rows, False)
        run("arrow", args.rows, True)
    for rows in [int(r) for r in args.duckdb_rows.split(",") if r]:
        run("duckdb", rows, True, memory_limit=args.memory_limit)
    if args.spark_rows:
        run("spark", args.spark_rows, True)

    lines = [
        "# ostrel.tables at scale",
        "",
        f"`python bench/bench_scale.py --rows {args.rows} --duckdb-rows {args.duckdb_rows} "
        f"--spark-rows {args.spark_rows}` on a {os.cpu_count()}-core machine. Generated Parquet tables (samples of "
        "three repetitions, groups of ten samples, 10 % augmented rows). Arrow: the table already loaded as a "
        "pyarrow Table; peak above = resident high-water mark above the loaded table. DuckDB and Spark: end to end "
        "from the Parquet files; peak = the whole process (for Spark, the Python driver only).",
        "",
        "| engine | rows | work | wall s | CPU s | rows/s | Arrow MB | peak above MB | peak MB | fingerprint |",
        "|---|---:|---|---:|---:|---:|---:|---:|---:|---|",
    ]
    for r in results:
        work = "check + fingerprint" if r["fingerprinted"] else "check"
        lines.append(f"| {r['engine']} | {r['rows']:,} | {work} | {r['wall']:.1f} | {r['cpu']:.1f} | "
                     f"{r['rows'] / r['wall']:,.0f} | {r.get('arrow_mb', 0):,.0f} | {r['peak_above_mb']:,.0f} | "
                     f"{r['peak_mb']:,.0f} | {(r['fingerprint'] or '')[:12]} |")
    disagree = {rows: fps for rows, fps in fingerprints.items() if len(fps) > 1}
    lines += ["", "Every engine gave the same fingerprint on the same table." if not disagree
              else f"FINGERPRINTS DISAGREE: {disagree}"]
    text = "\n".join(lines) + "\n"
    args.out.write_text(text)
    print(text)
    resource.getrusage(resource.RUSAGE_SELF)
    return 1 if disagree else 0


if __name__ == "__main__":
    sys.exit(main())
