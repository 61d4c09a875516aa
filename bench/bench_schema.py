"""Dataset schema: validate and fingerprint a large generated schema, side by
side with json.loads (and orjson when installed) on the same text.

    python bench/bench_schema.py [--sources 10000] [--points 2000] [--repeat 3]
"""

import argparse
import hashlib
import json
import random
import time

import _ostrel


def make_schema(sources: int, points: int, seed: int = 7) -> str:
    rnd = random.Random(seed)
    base = [round(900 + 0.5 * k + rnd.random() * 0.1, 4) for k in range(points)]
    srcs = []
    for s in range(sources):
        coords = [round(x + s * 1e-3, 6) for x in base]
        srcs.append(
            {
                "id": f"src_{s:05d}",
                "name": f"Spectrometer {s}",
                "type_id": "dense_signal",
                "modality": "nir",
                "native_representation": {
                    "id": "signal_1d",
                    "type_id": "dense_signal",
                    "rank": 2,
                    "axes": [
                        {"name": "sample", "kind": "sample"},
                        {
                            "name": "wavelength",
                            "kind": "wavelength",
                            "unit": "nm",
                            "size": points,
                            "coordinate": {"dtype": "numeric", "ordered": True,
                                           "values": {"kind": "explicit", "values": coords}},
                        },
                    ],
                    "container": "ndarray",
                    "dtype": "float32",
                    "signal_type": "absorbance",
                },
                "sample_key": "sample_id",
                "granularity": "per_sample",
                "tags": {"site": f"lab{s % 7}", "batch": s % 13},
            }
        )
    doc = {"dataset_id": "bench", "sample_ids": [f"s{k}" for k in range(1000)], "sources": srcs}
    return json.dumps(doc, separators=(",", ":"))


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sources", type=int, default=10000)
    ap.add_argument("--points", type=int, default=2000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    text = make_schema(args.sources, args.points)
    mb = len(text.encode()) / 1e6
    print(f"schema: {args.sources} sources x {args.points} coordinates, {mb:.1f} MB")
    rows = [
        ("json.loads", lambda: json.loads(text)),
        ("validate_dataset_schema_json", lambda: _ostrel.validate_dataset_schema_json(text)),
        ("dataset_schema_fingerprint_json", lambda: _ostrel.dataset_schema_fingerprint_json(text)),
        ("hashlib.sha256 (bytes only)", lambda: hashlib.sha256(text.encode()).hexdigest()),
    ]
    try:
        import orjson

        rows.insert(1, ("orjson.loads", lambda: orjson.loads(text)))
    except ImportError:
        pass
    base = None
    print(f"{'operation':36} {'seconds':>8} {'MB/s':>8} {'vs json.loads':>14}")
    for name, fn in rows:
        t = best(fn, args.repeat)
        base = base or t
        print(f"{name:36} {t:8.3f} {mb / t:8.1f} {base / t:13.2f}x")


if __name__ == "__main__":
    main()
