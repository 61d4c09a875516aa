"""Strict decoding of large documents into records, side by side with
json.loads (and orjson when installed) of the same text, plus the canonical
writer and SHA-256 through the fingerprint functions.

    python bench/bench_reader.py [--scale 1.0]

Times are process CPU seconds (best of three), so that other load on the
machine disturbs them less than wall-clock times.
"""

import argparse
import hashlib
import json
import sys
import time

import _ostrel

sys.path.insert(0, __import__("os").path.dirname(__file__))
import bench_envelope  # noqa: E402
import bench_schema  # noqa: E402


def cpu(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t = time.process_time()
        fn()
        best = min(best, time.process_time() - t)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scale", type=float, default=1.0)
    args = ap.parse_args()
    schema = bench_schema.make_schema(int(2000 * args.scale), 2000)
    _, _, table = bench_envelope.inputs(int(500_000 * args.scale))
    docs = [
        ("dataset schema (float coordinates)", schema, _ostrel.validate_dataset_schema_json,
         _ostrel.dataset_schema_fingerprint_json),
        ("sample relation table (ids, maps)", table, _ostrel.validate_sample_relation_table_json,
         _ostrel.sample_relation_table_fingerprint_json),
    ]
    try:
        import orjson
    except ImportError:
        orjson = None
    print(f"{'document':36} {'MB':>6} {'json.loads':>11} {'orjson':>8} {'validate':>9} {'fingerprint':>12}  (MB/s, CPU time)")
    for name, text, validate, fingerprint in docs:
        mb = len(text.encode()) / 1e6
        cols = [mb / cpu(lambda: json.loads(text))]
        cols.append(mb / cpu(lambda: orjson.loads(text)) if orjson else float("nan"))
        cols.append(mb / cpu(lambda: validate(text)))
        cols.append(mb / cpu(lambda: fingerprint(text)))
        print(f"{name:36} {mb:6.1f} {cols[0]:11.1f} {cols[1]:8.1f} {cols[2]:9.1f} {cols[3]:12.1f}")
    data = schema.encode()
    mb = len(data) / 1e6
    print(f"hashlib.sha256 of the schema text: {mb / cpu(lambda: hashlib.sha256(data).digest()):.0f} MB/s")


if __name__ == "__main__":
    main()
