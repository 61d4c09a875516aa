"""Throughput and peak memory of the relation-table and fold-set operations,
side by side with the same work done by the standard library, orjson and a
pydantic v2 model (the last two when installed).

    python bench/bench_relations.py [--rows N] [--repeat R] [--keep DIR]

Generates a sample relation table of N rows (default 1,000,000, about
260 MB: ids, sources, targets, groups, repetitions, metadata, tags, 10 %
augmented rows with origins; rows shuffled) and a fold set over its
0.3 * N samples in 5 group folds. Then, for

    sample_relation_table_fingerprint_json(table)
    validate_fold_set_json(fold_set)
    validate_fold_set_against_sample_relations_json(fold_set, table)

it reports MB/s (input bytes over the best wall time of R runs, and over
the best process CPU time, which a busy machine disturbs less) and the
peak memory above the input text. Every measurement runs in its own child
process: the child reads the input, resets its high-water mark
(/proc/self/clear_refs), runs the operation and reports VmHWM minus the
resident size it had before the call, so allocations made by C++ code are
counted too (tracemalloc would not see them). Every contender must reach
the same result as the module: the same fingerprint, or acceptance.

This is a benchmark, not a test; it prints a table and exits non-zero only
when a contender disagrees with the module.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import pathlib
import random
import re
import subprocess
import sys
import tempfile
import time

OPERATIONS = ("fingerprint", "validate_fold_set", "cross_check")
CONTENDERS = ("_ostrel", "stdlib", "orjson", "pydantic")

# ---------------------------------------------------------------------------
# Documents


def generate(rows: int, out: pathlib.Path) -> None:
    rng = random.Random(7)
    samples = max(1, rows * 3 // 10)
    digest = hashlib.sha256(b"spectral-noise sigma=0.01").hexdigest()
    lines = []
    for i in range(rows):
        s = i % samples
        row = {
            "observation_id": f"obs-{i:07d}",
            "sample_id": f"smp-{s:06d}",
            "source_id": ("nir", "mir", "raman")[i % 3],
            "target_id": "protein" if s % 4 else "moisture",
            "group_id": f"grp-{s // 10:05d}",
            "repetition_id": f"rep-{i // samples + 1}",
            "metadata": {"instrument": "nir-a", "batch": i % 50},
            "tags": ["calibration"],
        }
        # Defaults are mostly left out, as writers do.
        if i % 97 == 0:
            row["excluded"] = True
        # Augmented copies derive from the first observation of their sample.
        if i >= samples and i % 7 == 0:
            row["augmented"] = True
            row["origin_id"] = f"obs-{s:07d}"
            row["augmentation"] = {"transform_id": "spectral-noise", "params_fingerprint": digest}
        lines.append(json.dumps(row, separators=(",", ":")))
    rng.shuffle(lines)
    (out / "table.json").write_text('{"rows":[' + ",".join(lines) + "]}", encoding="utf-8")

    ids = [f"smp-{s:06d}" for s in range(samples)]
    fold_of = {sid: (s // 10) % 5 for s, sid in enumerate(ids)}
    folds = []
    for k in range(5):
        folds.append(
            {
                "fold_id": f"fold-{k + 1}",
                "train_sample_ids": [sid for sid in ids if fold_of[sid] != k],
                "validation_sample_ids": [sid for sid in ids if fold_of[sid] == k],
                "metadata": {"strategy": "group_k_fold", "seed": 7},
            }
        )
    shuffled = ids[:]
    rng.shuffle(shuffled)
    fold_set = {
        "id": "bench-group-5fold",
        "sample_ids": shuffled,
        "folds": folds,
        "sample_groups": {sid: f"grp-{s // 10:05d}" for s, sid in enumerate(ids)},
    }
    (out / "folds.json").write_text(json.dumps(fold_set, separators=(",", ":")), encoding="utf-8")


# ---------------------------------------------------------------------------
# The same rules in Python, over plain decoded values (dicts and lists)

IDENT = re.compile(r"[A-Za-z0-9._-]{1,128}\Z")
HEX64 = re.compile(r"[0-9a-fA-F]{64}\Z")


class Invalid(Exception):
    pass


def ident(v):
    if type(v) is not str or not IDENT.match(v):
        raise Invalid(f"invalid identifier {v!r}")
    return v


def opt_ident(v):
    return None if v is None else ident(v)


def boolean(v):
    if type(v) is not bool:
        raise Invalid("expected a boolean")
    return v


def sorted_value(v):
    """A free-form value with its objects in key order."""
    if type(v) is dict:
        return {k: sorted_value(v[k]) for k in sorted(v)}
    if type(v) is list:
        return [sorted_value(e) for e in v]
    return v


def canonical_row(r):
    """Decodes one row into its canonical form (a dict in field order)."""
    if type(r) is not dict:
        raise Invalid("expected struct SampleRelation")
    out = {
        "observation_id": ident(r["observation_id"]),
        "sample_id": ident(r["sample_id"]),
        "source_id": opt_ident(r.get("source_id")),
        "target_id": opt_ident(r.get("target_id")),
        "group_id": opt_ident(r.get("group_id")),
        "origin_id": opt_ident(r.get("origin_id")),
        "repetition_id": opt_ident(r.get("repetition_id")),
        "augmented": boolean(r.get("augmented", False)),
        "excluded": boolean(r.get("excluded", False)),
        "metadata": sorted_value(r.get("metadata", {})),
    }
    tags = r.get("tags", [])
    if type(tags) is not list or any(type(t) is not str for t in tags):
        raise Invalid("tags")
    if tags:
        out["tags"] = tags
    a = r.get("augmentation")
    if a is not None:
        aug = {"transform_id": a["transform_id"]}
        if a.get("params_fingerprint") is not None:
            aug["params_fingerprint"] = a["params_fingerprint"]
        if a.get("metadata"):
            aug["metadata"] = sorted_value(a["metadata"])
        out["augmentation"] = aug
    return out


def check_rows(rows):
    """The table rules over canonical rows; raises Invalid."""
    if not rows:
        raise Invalid("sample relation table contains no rows")
    seen, group_of, origins = set(), {}, set()
    for r in rows:
        oid = r["observation_id"]
        if oid in seen:
            raise Invalid(f"duplicate observation id `{oid}`")
        seen.add(oid)
        g = r["group_id"]
        if g is not None:
            first = group_of.setdefault(r["sample_id"], g)
            if first != g:
                raise Invalid("conflicting groups")
        if r["augmented"] != (r["origin_id"] is not None):
            raise Invalid("augmented/origin_id")
        a = r.get("augmentation")
        if a is not None:
            if not a["transform_id"].strip():
                raise Invalid("transform_id is empty")
            p = a.get("params_fingerprint")
            if p is not None and not HEX64.match(p):
                raise Invalid("params_fingerprint")
            if any(not k.strip() for k in a.get("metadata", {})):
                raise Invalid("empty key")
            if not r["augmented"]:
                raise Invalid("declares augmentation metadata")
        if r["origin_id"] is not None:
            if r["origin_id"] == oid:
                raise Invalid("own origin")
            origins.add(r["origin_id"])
    for o in sorted(origins):
        if o not in seen:
            raise Invalid(f"origin `{o}` is not present as an observation")


def table_canonical_text(rows, dumps):
    rows = sorted(rows, key=lambda r: r["observation_id"])
    return dumps({"rows": rows})


def decode_fold_set(doc):
    if type(doc) is not dict:
        raise Invalid("expected struct FoldSet")
    folds = []
    for f in doc["folds"]:
        folds.append(
            {
                "fold_id": f["fold_id"],
                "train_sample_ids": [ident(s) for s in f["train_sample_ids"]],
                "validation_sample_ids": [ident(s) for s in f["validation_sample_ids"]],
                "metadata": f.get("metadata", {}),
            }
        )
    groups = doc.get("sample_groups", {})
    return {
        "id": doc["id"],
        "sample_ids": [ident(s) for s in doc["sample_ids"]],
        "folds": folds,
        "sample_groups": {ident(k): ident(v) for k, v in groups.items()},
    }


def check_fold_set(fs):
    if not fs["id"].strip():
        raise Invalid("fold set id is empty")
    if not fs["sample_ids"] or not fs["folds"]:
        raise Invalid("empty")
    universe = set()
    for s in fs["sample_ids"]:
        if s in universe:
            raise Invalid("duplicate sample")
        universe.add(s)
    groups = fs["sample_groups"]
    for s in sorted(groups):
        if s not in universe:
            raise Invalid("unknown sample")
    counts = dict.fromkeys(universe, 0)
    fold_ids = set()
    sides = []
    for f in fs["folds"]:
        fid = f["fold_id"]
        if not fid.strip() or fid in fold_ids:
            raise Invalid("fold id")
        fold_ids.add(fid)
        train, val = set(f["train_sample_ids"]), set(f["validation_sample_ids"])
        if len(train) != len(f["train_sample_ids"]) or len(val) != len(f["validation_sample_ids"]):
            raise Invalid("duplicate sample")
        if not val:
            raise Invalid("no validation samples")
        if not (train | val) <= universe:
            raise Invalid("unknown sample")
        if train & val:
            raise Invalid("overlap")
        for s in val:
            counts[s] += 1
        leak_check(fid, train, val, groups)
        sides.append((fid, train, val))
    for s in sorted(counts):
        if counts[s] != 1:
            raise Invalid("validation count")
    return sides


def leak_check(fid, train, val, groups):
    if not groups:
        return
    train_groups = {groups[s] for s in train if s in groups}
    for s in sorted(val):
        if groups.get(s) in train_groups:
            raise Invalid(f"fold `{fid}` leaks group")


def fold_set_canonical_text(fs, dumps):
    folds = []
    for f in sorted(fs["folds"], key=lambda f: f["fold_id"]):
        o = {"fold_id": f["fold_id"]}
        if f["metadata"]:
            o["metadata"] = sorted_value(f["metadata"])
        o["train_sample_ids"] = sorted(f["train_sample_ids"])
        o["validation_sample_ids"] = sorted(f["validation_sample_ids"])
        folds.append(o)
    out = {"folds": folds, "id": fs["id"]}
    if fs["sample_groups"]:
        out["sample_groups"] = dict(sorted(fs["sample_groups"].items()))
    out["sample_ids"] = sorted(fs["sample_ids"])
    return dumps(out)


def cross_check(fs, sides, rows):
    rel_samples = {r["sample_id"] for r in rows}
    rel_groups = {r["sample_id"]: r["group_id"] for r in rows if r["group_id"] is not None}
    obs_sample = {r["observation_id"]: r["sample_id"] for r in rows}
    universe = set(fs["sample_ids"])
    if rel_samples - universe or universe - rel_samples:
        raise Invalid("coverage")
    for s, g in sorted(fs["sample_groups"].items()):
        if rel_groups.get(s, g) != g:
            raise Invalid("group conflict")
    origin_rows = [(r["sample_id"], r["origin_id"]) for r in rows if r["origin_id"] is not None]
    for fid, train, val in sides:
        leak_check(fid, train, val, rel_groups)
        for sample, origin in origin_rows:
            o = obs_sample.get(origin)
            if o is None:
                continue
            if (sample in train and o in val) or (sample in val and o in train):
                raise Invalid(f"fold `{fid}` leaks augmentation origin `{origin}`")


# ---------------------------------------------------------------------------
# Contenders


def plain(loads, dumps):
    def fingerprint(table):
        doc = loads(table)
        rows = [canonical_row(r) for r in doc["rows"]]
        check_rows(rows)
        return hashlib.sha256(table_canonical_text(rows, dumps)).hexdigest()

    def validate_fold_set(folds):
        check_fold_set(decode_fold_set(loads(folds)))
        return None

    def check(folds, table):
        fs = decode_fold_set(loads(folds))
        sides = check_fold_set(fs)
        rows = [canonical_row(r) for r in loads(table)["rows"]]
        check_rows(rows)
        cross_check(fs, sides, rows)
        return None

    return {"fingerprint": fingerprint, "validate_fold_set": validate_fold_set, "cross_check": check}


def stdlib_contender():
    def dumps(v):
        return json.dumps(v, separators=(",", ":"), ensure_ascii=False).encode()

    return plain(json.loads, dumps)


def orjson_contender():
    import orjson

    return plain(orjson.loads, orjson.dumps)


def pydantic_contender():
    from typing import Annotated, Any, Optional

    from pydantic import BaseModel, ConfigDict, StringConstraints

    Ident = Annotated[str, StringConstraints(pattern=r"^[A-Za-z0-9._-]{1,128}$")]

    class Model(BaseModel):
        model_config = ConfigDict(strict=True, extra="ignore")

    class Augmentation(Model):
        transform_id: str
        params_fingerprint: Optional[str] = None
        metadata: dict[str, Any] = {}

    class Row(Model):
        observation_id: Ident
        sample_id: Ident
        source_id: Optional[Ident] = None
        target_id: Optional[Ident] = None
        group_id: Optional[Ident] = None
        origin_id: Optional[Ident] = None
        repetition_id: Optional[Ident] = None
        augmented: bool = False
        excluded: bool = False
        metadata: dict[str, Any] = {}
        tags: list[str] = []
        augmentation: Optional[Augmentation] = None

    class Table(Model):
        rows: list[Row]

    class Fold(Model):
        fold_id: str
        train_sample_ids: list[Ident]
        validation_sample_ids: list[Ident]
        metadata: dict[str, Any] = {}

    class FoldSetModel(Model):
        id: str
        sample_ids: list[Ident]
        folds: list[Fold]
        sample_groups: dict[Ident, Ident] = {}

    def rows_of(text):
        out = []
        for r in Table.model_validate_json(text).rows:
            row = {
                "observation_id": r.observation_id,
                "sample_id": r.sample_id,
                "source_id": r.source_id,
                "target_id": r.target_id,
                "group_id": r.group_id,
                "origin_id": r.origin_id,
                "repetition_id": r.repetition_id,
                "augmented": r.augmented,
                "excluded": r.excluded,
                "metadata": sorted_value(r.metadata),
            }
            if r.tags:
                row["tags"] = r.tags
            if r.augmentation is not None:
                a = r.augmentation
                aug = {"transform_id": a.transform_id}
                if a.params_fingerprint is not None:
                    aug["params_fingerprint"] = a.params_fingerprint
                if a.metadata:
                    aug["metadata"] = sorted_value(a.metadata)
                row["augmentation"] = aug
            out.append(row)
        return out

    def fold_set_of(text):
        return FoldSetModel.model_validate_json(text).model_dump()

    def dumps(v):
        return json.dumps(v, separators=(",", ":"), ensure_ascii=False).encode()

    def fingerprint(table):
        rows = rows_of(table)
        check_rows(rows)
        return hashlib.sha256(table_canonical_text(rows, dumps)).hexdigest()

    def validate_fold_set(folds):
        check_fold_set(fold_set_of(folds))
        return None

    def check(folds, table):
        fs = fold_set_of(folds)
        sides = check_fold_set(fs)
        rows = rows_of(table)
        check_rows(rows)
        cross_check(fs, sides, rows)
        return None

    return {"fingerprint": fingerprint, "validate_fold_set": validate_fold_set, "cross_check": check}


def module_contender():
    import _ostrel

    return {
        "fingerprint": _ostrel.sample_relation_table_fingerprint_json,
        "validate_fold_set": _ostrel.validate_fold_set_json,
        "cross_check": _ostrel.validate_fold_set_against_sample_relations_json,
    }


FACTORIES = {
    "_ostrel": module_contender,
    "stdlib": stdlib_contender,
    "orjson": orjson_contender,
    "pydantic": pydantic_contender,
}

# ---------------------------------------------------------------------------
# Measurement (child side)


def status_kib(field: str) -> int:
    with open("/proc/self/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def reset_peak() -> bool:
    try:
        with open("/proc/self/clear_refs", "w", encoding="ascii") as f:
            f.write("5")
        return True
    except OSError:
        return False


def worker(operation: str, contender: str, data: pathlib.Path, repeat: int) -> None:
    run = FACTORIES[contender]()[operation]
    table = (data / "table.json").read_text(encoding="utf-8")
    folds = (data / "folds.json").read_text(encoding="utf-8")
    if operation == "fingerprint":
        args, size = (table,), len(table)
    elif operation == "validate_fold_set":
        args, size = (folds,), len(folds)
        del table
    else:
        args, size = (folds, table), len(folds) + len(table)
    if operation == "fingerprint":
        del folds
    # The baseline holds the input texts; the peak above it is the call's.
    exact = reset_peak()
    base = status_kib("VmRSS")
    best, best_cpu, result = float("inf"), float("inf"), None
    for _ in range(repeat):
        t0, c0 = time.perf_counter(), time.process_time()
        result = run(*args)
        best = min(best, time.perf_counter() - t0)
        best_cpu = min(best_cpu, time.process_time() - c0)
    peak = status_kib("VmHWM") - base
    print(json.dumps({"seconds": best, "cpu_seconds": best_cpu, "input": size, "peak_kib": peak, "exact_peak": exact,
                      "result": result}))


# ---------------------------------------------------------------------------
# Driver


def available(contender: str) -> bool:
    module = {"stdlib": "json", "_ostrel": "_ostrel"}.get(contender, contender)
    try:
        __import__(module)
        return True
    except ImportError:
        return False


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rows", type=int, default=1_000_000, help="rows of the relation table")
    ap.add_argument("--repeat", type=int, default=3, help="runs per measurement (best time kept)")
    ap.add_argument("--keep", type=pathlib.Path, help="write the documents here and keep them")
    ap.add_argument("--contenders", default=",".join(CONTENDERS))
    ap.add_argument("--worker", nargs=3, metavar=("OPERATION", "CONTENDER", "DIR"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        op, contender, data = args.worker
        worker(op, contender, pathlib.Path(data), args.repeat)
        return 0

    contenders = [c for c in args.contenders.split(",") if c]
    missing = [c for c in contenders if not available(c)]
    contenders = [c for c in contenders if c not in missing]
    with tempfile.TemporaryDirectory() as tmp:
        data = args.keep or pathlib.Path(tmp)
        data.mkdir(parents=True, exist_ok=True)
        t0 = time.perf_counter()
        generate(args.rows, data)
        sizes = {p: (data / p).stat().st_size for p in ("table.json", "folds.json")}
        print(
            f"table: {args.rows:,} rows, {sizes['table.json'] / 1e6:.1f} MB; "
            f"fold set: {max(1, args.rows * 3 // 10):,} samples in 5 folds, {sizes['folds.json'] / 1e6:.1f} MB "
            f"(generated in {time.perf_counter() - t0:.1f} s)"
        )
        if missing:
            print("not installed: " + ", ".join(missing))
        print()
        print(f"{'operation':<18} {'contender':<9} {'MB/s':>7} {'wall s':>7} {'cpu MB/s':>8} {'cpu s':>7} "
              f"{'peak MB':>8} {'peak/input':>10}")
        disagree = False
        for op in OPERATIONS:
            reference = None
            for contender in contenders:
                proc = subprocess.run(
                    [sys.executable, __file__, "--repeat", str(args.repeat), "--worker", op, contender, str(data)],
                    capture_output=True,
                    text=True,
                )
                if proc.returncode != 0:
                    print(f"{op:<18} {contender:<9} failed: {proc.stderr.strip().splitlines()[-1:]}")
                    disagree = True
                    continue
                m = json.loads(proc.stdout)
                if contender == contenders[0]:
                    reference = m["result"]
                elif m["result"] != reference:
                    disagree = True
                    print(f"  !! {contender} gives {m['result']!r}, {contenders[0]} gives {reference!r}")
                mb = m["input"] / 1e6
                peak = m["peak_kib"] * 1024
                note = "" if m["exact_peak"] else " (peak since start)"
                print(
                    f"{op:<18} {contender:<9} {mb / m['seconds']:7.1f} {m['seconds']:7.2f} "
                    f"{mb / m['cpu_seconds']:8.1f} {m['cpu_seconds']:7.2f} "
                    f"{peak / 1e6:8.1f} {peak / m['input']:9.2f}x{note}"
                )
            print()
    return 1 if disagree else 0


if __name__ == "__main__":
    sys.exit(main())
