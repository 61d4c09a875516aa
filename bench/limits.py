"""Very large inputs: each must give a result or the error defined for it, in time
linear in its size and memory a small multiple of it.

    python -P bench/limits.py [--scale F] [CASE...]

Every case runs in a fresh interpreter: it builds its input text, resets the
peak resident size (/proc/self/clear_refs), makes one module call and reports
the time of the call, the peak resident size during the call above what the
process held just before it (the input text included there), and the
outcome. --scale shrinks every size (0.01 for a quick look). Needs Linux and
about 6 GB of free memory at full scale.
"""

import argparse
import json
import os
import subprocess
import sys
import time

GB, MB, M = 1 << 30, 1 << 20, 1_000_000


def rows_table(total_bytes):
    """A sample relation table of about `total_bytes`."""
    row = '{"observation_id":"o%09d","sample_id":"s%09d","group_id":"g%06d","tags":["a"]}'
    n = max(1, total_bytes // len(row % (0, 0, 0)))
    body = ",".join(row % (k, k // 2, k // 64) for k in range(n))
    return '{"rows":[' + body + "]}"


def fold_set(n):
    """A fold set of `n` samples in two folds."""
    ids = ['"s%08d"' % k for k in range(n)]
    half = n // 2
    a, b = ",".join(ids[:half]), ",".join(ids[half:])
    return ('{"id":"fs","sample_ids":[' + ",".join(ids) + '],"folds":[{"fold_id":"f1","train_sample_ids":[' + a +
            '],"validation_sample_ids":[' + b + ']},{"fold_id":"f2","train_sample_ids":[' + b +
            '],"validation_sample_ids":[' + a + ']}]}')


def schema(dataset_id='"d"', sample_ids='"s1"', extra=""):
    return ('{"dataset_id":' + dataset_id + ',"sample_ids":[' + sample_ids + '],"sources":[{"id":"tab","name":"T",'
            '"type_id":"table","modality":"m","native_representation":{"id":"tabular_numeric","type_id":"table",'
            '"rank":2,"axes":[{"name":"sample","kind":"sample"},{"name":"f","kind":"feature"' + extra + '}],'
            '"container":"dataframe","dtype":"float64"},"sample_key":"sample_id","granularity":"per_sample"}]}')


def coordinate(values, size):
    return (',"size":%d,"coordinate":{"dtype":"numeric","ordered":true,"values":{"kind":"explicit","values":[%s]}}'
            % (size, values))


def envelope_metadata(value):
    return ('{"schema_fingerprint":"a","plan_fingerprint":"b","plan":{"id":"p","steps":[],"output_representation":"r"},'
            '"metadata":{"k":' + value + '}}')


def cases(s):
    """name -> (function name, builder of the argument text)."""
    n10m = int(10 * M * s)
    s100 = int(100 * MB * s)
    g1 = int(GB * s)
    return {
        # 1 GB documents
        "table-1GB-validate": ("validate_sample_relation_table_json", lambda: rows_table(g1)),
        "table-1GB-fingerprint": ("sample_relation_table_fingerprint_json", lambda: rows_table(g1)),
        "foldset-1GB-fingerprint": ("fold_set_fingerprint_json", lambda: fold_set(int(g1 / 44))),
        # 10 million elements
        "schema-10M-sample-ids": ("dataset_schema_fingerprint_json",
                                  lambda: schema(sample_ids=",".join('"s%d"' % k for k in range(n10m)))),
        "schema-10M-coordinates": ("dataset_schema_fingerprint_json",
                                   lambda: schema(extra=coordinate(",".join("%d.5" % k for k in range(n10m)), n10m))),
        "foldset-10M-samples": ("fold_set_fingerprint_json", lambda: fold_set(n10m)),
        "envelope-10M-free-array": ("validate_coordinator_data_plan_envelope_json",
                                    lambda: envelope_metadata("[" + ",".join(["0"] * n10m) + "]")),
        "schema-10M-skipped-array": ("validate_dataset_schema_json",
                                     lambda: schema().replace("{", '{"skip":[' + ",".join(["[]"] * n10m) + "],", 1)),
        # 100 MB strings
        "schema-100MB-id": ("dataset_schema_fingerprint_json", lambda: schema(dataset_id='"' + "d" * s100 + '"')),
        "schema-100MB-escaped-id": ("dataset_schema_fingerprint_json",
                                    lambda: schema(dataset_id='"' + "\\n" * (s100 // 2) + '"')),
        "schema-100MB-nonascii-id": ("dataset_schema_fingerprint_json",
                                     lambda: schema(dataset_id='"' + "\u00e9" * (s100 // 2) + '"')),
        "schema-100MB-bad-identifier": ("validate_dataset_schema_json",
                                        lambda: schema(sample_ids='"' + "x" * s100 + '"')),
        "schema-100MB-wrong-type": ("validate_dataset_schema_json",
                                    lambda: schema().replace('["s1"]', '"' + "\\t" * (s100 // 2) + '"')),
        "schema-100MB-skipped-string": ("validate_dataset_schema_json",
                                        lambda: schema().replace("{", '{"skip":"' + "x" * s100 + '",', 1)),
    }


def _hwm_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM")


def _rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def run_case(name, scale):
    import _ostrel

    fn_name, build = cases(scale)[name]
    built = time.perf_counter()
    text = build()
    built = time.perf_counter() - built
    size = len(text.encode("utf-8")) if not text.isascii() else len(text)
    fn = getattr(_ostrel, fn_name)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = _rss_kib()
    t0 = time.perf_counter()
    try:
        result = fn(text)
        outcome = "ok" if result is None else f"ok: {result[:16]}..." if len(result) > 20 else f"ok: {result}"
    except Exception as e:  # noqa: BLE001 - reported
        msg = str(e)
        outcome = f"{type(e).__name__}: {msg[:90]}{'...' if len(msg) > 90 else ''} ({len(msg)} chars)"
    seconds = time.perf_counter() - t0
    peak = _hwm_kib()
    print(json.dumps({"case": name, "function": fn_name, "input_bytes": size, "seconds": round(seconds, 3),
                      "build_seconds": round(built, 1), "rss_before_mib": round(before / 1024, 1),
                      "peak_above_mib": round((peak - before) / 1024, 1),
                      "peak_over_input": round((peak - before) * 1024 / max(size, 1), 2), "outcome": outcome}))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--one", help=argparse.SUPPRESS)
    ap.add_argument("names", nargs="*")
    args = ap.parse_args()
    if args.one:
        run_case(args.one, args.scale)
        return
    names = args.names or list(cases(args.scale))
    rows = []
    for name in names:
        done = subprocess.run([sys.executable, "-P", os.path.abspath(__file__), "--scale", str(args.scale),
                               "--one", name], capture_output=True, text=True)
        if done.returncode != 0:
            rows.append({"case": name, "outcome": f"PROCESS FAILED ({done.returncode}): {done.stderr[-300:]}"})
        else:
            rows.append(json.loads(done.stdout.strip().splitlines()[-1]))
        print(json.dumps(rows[-1]), flush=True)
    print()
    print("| case | input | call time | peak above start | peak/input | outcome |")
    print("|---|---|---|---|---|---|")
    for r in rows:
        if "seconds" not in r:
            print(f"| {r['case']} | | | | | {r['outcome']} |")
            continue
        mb = r["input_bytes"] / MB
        print(f"| {r['case']} | {mb:,.0f} MiB | {r['seconds']:.2f} s ({mb / max(r['seconds'], 1e-9):,.0f} MiB/s) "
              f"| {r['peak_above_mib']:,.0f} MiB | {r['peak_over_input']} | {r['outcome'].replace('|', '/')} |")
    sys.exit(any("seconds" not in r for r in rows))


if __name__ == "__main__":
    main()
