"""ostrel side by side with its peers on the same texts: json.loads,
orjson.loads, msgspec typed decoding into Struct models of the same
document, and hashlib SHA-256 of the bytes alone.

    python bench/bench_peers.py [--scale 1.0] [--repeat 3] [--jobs a,b] [--out bench/RESULTS.md]
                                [--json FILE] [--baseline FILE] [--baseline-module DIR]
                                [--baseline-label TEXT]

Generates the inputs (at scale 1: a relation table of 1M rows, a dataset
schema of 10,000 sources x 2,000 float coordinates, envelope inputs of 1M
rows, a version 2 envelope with a cohort of 500k relations, a table
whose first identifier is a 100 MB text, and the relation table again
with UUIDs for its ids and with ids under one long prefix), then runs
every contender of every job in its own child process. A child reads its
input, resets its high-water mark (/proc/self/clear_refs), runs the
operation `--repeat` times and reports the median process CPU time and the
peak resident size above what it held before (the loaded input). The
garbage collector is off during every timed call, so the Python decoders
are measured at their best.

Peers are optional (`pip install .[bench]`); a missing one is reported and
skipped. The table is printed and written to `--out`; `--json` keeps the
raw figures and `--baseline` compares ostrel against such an earlier file.
Since CPU times on a shared machine move with its load, `--baseline-module
DIR` (a directory holding another build of `_ostrel`, say of the previous
commit, or a build with `-DOSTREL_PORTABLE_ONLY=ON`, which has the portable
paths only) runs that build as one more contender in the same run instead;
`--baseline-label` names it in the table.
"""

import argparse
import gc
import hashlib
import json
import os
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Any, Optional, Union

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

# job: (input files, ostrel function, peers, description)
JOBS = {
    "relation_fingerprint": (("table.json",), "sample_relation_table_fingerprint_json",
                             ("json", "orjson", "msgspec", "sha256"), "relation-table fingerprint"),
    "relation_validate": (("table.json",), "validate_sample_relation_table_json",
                          ("json", "orjson", "msgspec", "sha256"), "relation-table validate"),
    "relation_validate_uuid": (("table_uuid.json",), "validate_sample_relation_table_json",
                               ("json", "orjson", "msgspec", "sha256"), "relation-table validate, UUID ids"),
    "relation_validate_prefix": (("table_prefix.json",), "validate_sample_relation_table_json",
                                 ("json", "orjson", "msgspec", "sha256"),
                                 "relation-table validate, ids under one prefix"),
    "schema_validate": (("schema.json",), "validate_dataset_schema_json",
                        ("json", "orjson", "msgspec", "sha256"), "dataset schema validate"),
    "schema_fingerprint": (("schema.json",), "dataset_schema_fingerprint_json",
                           ("json", "orjson", "msgspec", "sha256"), "dataset schema fingerprint"),
    "envelope_build": (("env_schema.json", "env_plan.json", "env_table.json"),
                       "build_coordinator_data_plan_envelope_json", ("json", "orjson", "sha256"),
                       "envelope build"),
    "envelope_validate": (("envelope.json",), "validate_coordinator_data_plan_envelope_json",
                          ("json", "orjson", "sha256"), "envelope validate (v2)"),
    "huge_error": (("huge.json",), "validate_sample_relation_table_json", ("json", "orjson", "sha256"),
                   "error quoting a huge value"),
}


# ---------------------------------------------------------------------------
# Inputs


def generate(scale: float, out: pathlib.Path) -> None:
    import _ostrel

    import bench_envelope
    import bench_relations
    import bench_schema

    bench_relations.generate(max(10, int(1_000_000 * scale)), out)
    (out / "folds.json").unlink()
    (out / "schema.json").write_text(bench_schema.make_schema(max(1, int(10_000 * scale)), 2000), encoding="utf-8")
    schema, plan, table = bench_envelope.inputs(max(10, int(1_000_000 * scale)))
    for name, text in (("env_schema.json", schema), ("env_plan.json", plan), ("env_table.json", table)):
        (out / name).write_text(text, encoding="utf-8")
    small_schema, small_plan, _ = bench_envelope.inputs(10)
    base = _ostrel.build_coordinator_data_plan_envelope_json(small_schema, small_plan)
    (out / "envelope.json").write_text(bench_envelope.cohort_envelope(max(10, int(500_000 * scale)), base),
                                       encoding="utf-8")
    huge = "x" * max(1000, int(100_000_000 * scale))
    (out / "huge.json").write_text('{"rows":[{"observation_id":"' + huge + '","sample_id":"s"}]}', encoding="utf-8")


def with_uuid_ids(text: str) -> str:
    """The same table with its observation and sample ids (origins too) as
    UUIDs, 36 bytes each, as many exports name them."""
    def uuid_of(m: re.Match) -> str:
        h = hashlib.sha256(m.group(0).encode()).hexdigest()
        return f'"{h[:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:32]}"'
    return re.sub(r'"(?:obs|smp)-[0-9]+"', uuid_of, text)


def with_prefixed_ids(text: str) -> str:
    """The same table with its observation and sample ids (origins too)
    named under one prefix, as exports name them after a dataset and a day:
    every id shares its first 23 bytes."""
    return re.sub(r'"(obs|smp)-([0-9]+)"', r'"field-trial-2027-01-03-\1-\2"', text)


# ---------------------------------------------------------------------------
# msgspec models of the same documents


def msgspec_models():
    import msgspec
    from msgspec import Struct, field

    class Augmentation(Struct):
        transform_id: str
        params_fingerprint: Optional[str] = None
        metadata: dict[str, Any] = field(default_factory=dict)

    class Row(Struct):
        observation_id: str
        sample_id: str
        source_id: Optional[str] = None
        target_id: Optional[str] = None
        group_id: Optional[str] = None
        origin_id: Optional[str] = None
        repetition_id: Optional[str] = None
        augmented: bool = False
        excluded: bool = False
        metadata: dict[str, Any] = field(default_factory=dict)
        tags: list[str] = field(default_factory=list)
        augmentation: Optional[Augmentation] = None

    class Table(Struct):
        rows: list[Row]

    class Explicit(Struct, tag_field="kind", tag="explicit"):
        values: list[float]

    class RegularGrid(Struct, tag_field="kind", tag="regular_grid"):
        start: float
        step: float

    class Coordinate(Struct):
        dtype: str
        values: Union[Explicit, RegularGrid]
        ordered: bool = False

    class Axis(Struct, forbid_unknown_fields=True):
        name: str
        kind: str
        unit: Optional[str] = None
        size: Optional[int] = None
        variable: bool = False
        coordinate: Optional[Coordinate] = None

    class Representation(Struct):
        id: str
        type_id: str
        axes: list[Axis]
        container: str
        rank: Optional[int] = None
        dtype: Optional[str] = None
        sparse: bool = False
        ragged: bool = False
        signal_type: Optional[str] = None

    class Source(Struct):
        id: str
        name: str
        type_id: str
        modality: str
        native_representation: Representation
        sample_key: str
        granularity: str
        schema: dict[str, Any] = field(default_factory=dict)
        tags: dict[str, Any] = field(default_factory=dict)
        shape_contract: Optional[dict[str, Any]] = None

    class Schema(Struct):
        dataset_id: str
        sample_ids: list[str]
        sources: list[Source]
        targets: dict[str, Representation] = field(default_factory=dict)
        metadata: dict[str, Representation] = field(default_factory=dict)
        metadata_schema: Optional[dict[str, Any]] = None
        groups: list[dict[str, Any]] = field(default_factory=list)
        folds: list[dict[str, Any]] = field(default_factory=list)

    return {"table.json": msgspec.json.Decoder(Table), "table_uuid.json": msgspec.json.Decoder(Table),
            "table_prefix.json": msgspec.json.Decoder(Table), "schema.json": msgspec.json.Decoder(Schema)}


# ---------------------------------------------------------------------------
# Child side


def contender_call(job: str, contender: str, texts: list[str]):
    """The call to time, over inputs already loaded."""
    files, function, _, _ = JOBS[job]
    if contender in ("ostrel", "baseline"):
        if contender == "baseline":
            sys.path.insert(0, os.environ["BENCH_BASELINE_MODULE"])
        import _ostrel

        fn = getattr(_ostrel, function)
        if job == "huge_error":
            def expect_error():
                try:
                    fn(*texts)
                except _ostrel.OstrelError:
                    return
                raise SystemExit("the huge value was accepted")
            return expect_error
        return lambda: fn(*texts)
    if contender == "json":
        return lambda: [json.loads(t) for t in texts]
    if contender == "orjson":
        import orjson

        return lambda: [orjson.loads(t) for t in texts]
    if contender == "msgspec":
        decoder = msgspec_models()[files[0]]
        return lambda: decoder.decode(texts[0])
    if contender == "sha256":
        data = [t.encode() for t in texts]
        return lambda: [hashlib.sha256(d).digest() for d in data]
    raise SystemExit(f"unknown contender {contender}")


def status_kib(key: str) -> int:
    with open("/proc/self/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {key} in /proc/self/status")


def worker(job: str, contender: str, data: pathlib.Path, repeat: int) -> None:
    files = JOBS[job][0]
    texts = [(data / f).read_text(encoding="utf-8") for f in files]
    size = sum(len(t.encode()) for t in texts)
    call = contender_call(job, contender, texts)
    with open("/proc/self/clear_refs", "w", encoding="ascii") as f:
        f.write("5")
    base = status_kib("VmRSS")
    times = []
    for _ in range(repeat):
        gc.collect()
        gc.disable()
        t = time.process_time()
        result = call()
        times.append(time.process_time() - t)
        gc.enable()
        del result
    peak = status_kib("VmHWM") - base
    print(json.dumps({"cpu": statistics.median(times), "input": size, "peak": peak * 1024}))


# ---------------------------------------------------------------------------
# Driver


def available(contender: str) -> bool:
    if contender == "baseline":
        return "BENCH_BASELINE_MODULE" in os.environ
    module = {"ostrel": "_ostrel", "json": "json", "sha256": "hashlib"}.get(contender, contender)
    try:
        __import__(module)
        return True
    except ImportError:
        return False


LABELS = {"ostrel": "ostrel", "baseline": "ostrel (baseline build)", "json": "json.loads", "orjson": "orjson.loads",
          "msgspec": "msgspec typed (Struct)", "sha256": "hashlib SHA-256"}


def run_child(job: str, contender: str, data: pathlib.Path, repeat: int) -> Optional[dict]:
    proc = subprocess.run([sys.executable, __file__, "--repeat", str(repeat), "--worker", job, contender, str(data)],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        print(f"  {job} / {contender} failed: {proc.stderr.strip().splitlines()[-1:]}", file=sys.stderr)
        return None
    return json.loads(proc.stdout)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--scale", type=float, default=1.0, help="input sizes relative to the defaults")
    ap.add_argument("--repeat", type=int, default=3, help="runs per measurement (median CPU time kept)")
    ap.add_argument("--jobs", default=",".join(JOBS), help="comma-separated subset of: " + ", ".join(JOBS))
    ap.add_argument("--out", type=pathlib.Path, default=HERE / "RESULTS.md")
    ap.add_argument("--json", type=pathlib.Path, help="also write the raw figures here")
    ap.add_argument("--baseline", type=pathlib.Path, help="raw figures of an earlier run to compare ostrel with")
    ap.add_argument("--baseline-module", type=pathlib.Path,
                    help="directory with another build of _ostrel, run as one more contender")
    ap.add_argument("--baseline-label", help="what the table calls that build (say, its portable paths only)")
    ap.add_argument("--keep", type=pathlib.Path, help="write the inputs here and keep them (reused when present)")
    ap.add_argument("--worker", nargs=3, metavar=("JOB", "CONTENDER", "DIR"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        job, contender, data = args.worker
        worker(job, contender, pathlib.Path(data), args.repeat)
        return 0

    if args.baseline_module:
        os.environ["BENCH_BASELINE_MODULE"] = str(args.baseline_module.resolve())
    if args.baseline_label:
        LABELS["baseline"] = args.baseline_label
    jobs = [j for j in args.jobs.split(",") if j]
    unknown = [j for j in jobs if j not in JOBS]
    if unknown:
        ap.error("unknown job " + ", ".join(unknown))
    baseline = json.loads(args.baseline.read_text()) if args.baseline else {}
    missing = sorted({c for j in jobs for c in JOBS[j][2] + ("baseline",) if not available(c)})
    with tempfile.TemporaryDirectory() as tmp:
        data = args.keep or pathlib.Path(tmp)
        data.mkdir(parents=True, exist_ok=True)
        if not (data / "huge.json").exists():
            t0 = time.perf_counter()
            generate(args.scale, data)
            print(f"inputs generated in {time.perf_counter() - t0:.0f} s")
        for name, rename in (("table_uuid.json", with_uuid_ids), ("table_prefix.json", with_prefixed_ids)):
            if not (data / name).exists():
                text = rename((data / "table.json").read_text(encoding="utf-8"))
                (data / name).write_text(text, encoding="utf-8")
        raw: dict[str, dict[str, dict]] = {}
        peer_cache: dict[tuple, dict] = {}
        for job in jobs:
            files, _, peers, _ = JOBS[job]
            raw[job] = {}
            for contender in ("ostrel", "baseline") + peers:
                if contender in missing:
                    continue
                key = (files, contender)
                m = peer_cache.get(key) if contender not in ("ostrel", "baseline") else None
                if m is None:
                    m = run_child(job, contender, data, args.repeat)
                    if m is None:
                        continue
                    if contender not in ("ostrel", "baseline"):
                        peer_cache[key] = m
                raw[job][contender] = m
                print(f"  {job:22} {LABELS[contender]:24} {m['cpu']:8.3f} s", flush=True)
    text = report(raw, args, missing, baseline)
    print(text)
    args.out.write_text(text, encoding="utf-8")
    if args.json:
        args.json.write_text(json.dumps(raw, indent=1), encoding="utf-8")
    return 0


def report(raw: dict, args, missing: list[str], baseline: dict) -> str:
    lines = [
        "# ostrel against its peers",
        "",
        f"`python bench/bench_peers.py --scale {args.scale:g} --repeat {args.repeat}`: median process CPU time of "
        f"{args.repeat} runs, each contender in its own child process, GC off during the timed calls; "
        "peak = resident high-water mark above the loaded input. "
        "`x ostrel` = the contender's CPU time over ostrel's (above 1: ostrel is faster).",
        "",
    ]
    missing = [c for c in missing if c != "baseline"]
    if missing:
        lines += [f"Not installed, skipped: {', '.join(missing)}.", ""]
    lines += ["| job | contender | input MB | CPU s | MB/s | x ostrel | peak MB | peak / input |"
              + (" ostrel vs baseline |" if baseline else ""),
              "|---|---|---:|---:|---:|---:|---:|---:|" + ("---:|" if baseline else "")]
    for job, rows in raw.items():
        if "ostrel" not in rows:
            continue
        ours = rows["ostrel"]["cpu"]
        for contender, m in rows.items():
            mb = m["input"] / 1e6
            cell = ""
            if baseline:
                before = baseline.get(job, {}).get(contender)
                cell = f" {before['cpu'] / m['cpu']:.2f}x |" if contender == "ostrel" and before else " |"
            lines.append(f"| {JOBS[job][3]} | {LABELS[contender]} | {mb:.1f} | {m['cpu']:.3f} | "
                         f"{mb / m['cpu']:.0f} | {m['cpu'] / ours:.2f} | {m['peak'] / 1e6:.1f} | "
                         f"{m['peak'] / m['input']:.2f} |" + cell)
    lines += ["", "Targets:", ""]
    lines += targets(raw)
    return "\n".join(lines) + "\n"


def targets(raw: dict) -> list[str]:
    out = []

    def ratio(job, a, b):
        rows = raw.get(job, {})
        if a in rows and b in rows:
            return rows[a]["cpu"] / rows[b]["cpu"]
        return None

    def peak(job):
        m = raw.get(job, {}).get("ostrel")
        return m["peak"] / m["input"] if m else None

    def line(text, value, ok):
        if value is not None:
            out.append(f"- {text}: {value:.2f} ({'met' if ok(value) else 'not met'})")

    def rate(job):
        m = raw.get(job, {}).get("ostrel")
        return m["input"] / 1e6 / m["cpu"] if m else None

    line("relation-table validate, MB/s of CPU time (at least 1000)", rate("relation_validate"), lambda v: v >= 1000)
    line("schema validate, MB/s of CPU time (at least 1000)", rate("schema_validate"), lambda v: v >= 1000)
    line("relation-table fingerprint, CPU time / SHA-256 time (at most 3)",
         ratio("relation_fingerprint", "ostrel", "sha256"), lambda v: v <= 3)
    line("relation-table fingerprint, peak / input (at most 1.5)", peak("relation_fingerprint"), lambda v: v <= 1.5)
    line("envelope build, json.loads time / ostrel time (at least 1.5)",
         ratio("envelope_build", "json", "ostrel"), lambda v: v >= 1.5)
    line("envelope build, peak / input (at most 3)", peak("envelope_build"), lambda v: v <= 3)
    line("envelope validate, json.loads time / ostrel time (at least 2)",
         ratio("envelope_validate", "json", "ostrel"), lambda v: v >= 2)
    line("error quoting a huge value, peak / input (at most 3)", peak("huge_error"), lambda v: v <= 3)
    return out


if __name__ == "__main__":
    sys.exit(main())
