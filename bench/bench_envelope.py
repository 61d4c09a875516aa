"""Envelope building and version 2 validation on large inputs, side by side
with json.loads of the same texts.

    python bench/bench_envelope.py [--rows 1000000] [--cohort 500000]

Each measurement runs in its own child process, which resets its peak
resident size (/proc/self/clear_refs) after reading the inputs, so the peak
reported is what the operation itself added.
"""

import argparse
import ctypes
import hashlib
import json
import multiprocessing as mp
import time

import _ostrel

SOURCES = 48  # with the built-in tabular spec: 48 materialize steps, an align and a join


def source(i):
    return {
        "id": f"src{i}", "name": f"Table {i}", "type_id": "table", "modality": "tabular",
        "native_representation": {
            "id": "tabular_numeric", "type_id": "table", "rank": 2,
            "axes": [{"name": "sample", "kind": "sample"}, {"name": "feature", "kind": "feature"}],
            "container": "dataframe", "dtype": "float64",
        },
        "sample_key": "sample_id", "granularity": "per_sample",
    }


def inputs(rows):
    samples = max(1, rows // 5)
    schema = {
        "dataset_id": "bench", "sample_ids": [f"s{k}" for k in range(samples)],
        "sources": [source(i) for i in range(SOURCES)],
        "targets": {"y": {"id": "target_vec", "type_id": "target", "rank": 1,
                          "axes": [{"name": "sample", "kind": "sample"}], "container": "ndarray", "dtype": None}},
    }
    schema_text = json.dumps(schema, separators=(",", ":"))
    plan = _ostrel.plan_model_input_json(
        schema_text, _ostrel.tabular_numeric_model_input_spec_json(), _ostrel.builtin_adapter_registry_json(),
        json.dumps({"id": "bench-plan"}),
    )
    out = []
    for k in range(rows):
        row = {"observation_id": f"o{k:07d}", "sample_id": f"s{k % samples}", "source_id": f"src{k % SOURCES}",
               "target_id": "y", "group_id": f"g{(k % samples) // 10}", "repetition_id": f"r{k // samples}",
               "metadata": {"instrument": k % 3, "batch": f"b{k % 17}"}, "tags": ["qc"]}
        if k % 10 == 9:
            row.update(augmented=True, origin_id=f"o{k - 1:07d}", sample_id=f"aug{k}",
                       augmentation={"transform_id": "jitter"})
        out.append(row)
    table = json.dumps({"rows": out}, separators=(",", ":"))
    return schema_text, plan, table


def cohort_envelope(n, base_envelope):
    records = [{"unit_level": "observation", "unit_id": None, "observation_id": f"q{k:07d}",
                "sample_id": f"t{k:07d}", "source_id": None, "rep_id": None, "target_id": None, "group_id": None,
                "origin_sample_id": None, "derived_unit_id": None, "component_observation_ids": [],
                "sample_influence_weight": 1.0, "quality_flag": None, "is_augmented": False} for k in range(n)]
    dumps = lambda v: json.dumps(v, separators=(",", ":"))  # noqa: E731
    canon = dumps([{"effective_unit_id": r["observation_id"], **r} for r in records])
    ids = [r["sample_id"] for r in records]
    body = {"role": "inference", "physical_sample_ids": ids, "origin_sample_ids": ids, "target_names": ["y"],
            "relation_fingerprint": hashlib.sha256(canon.encode()).hexdigest(), "relations": {"records": records},
            "data_content_fingerprint": "0" * 64, "target_content_fingerprint": None}
    cohort = dict(body, cohort_fingerprint=hashlib.sha256(dumps(body).encode()).hexdigest())
    del cohort["target_content_fingerprint"]
    doc = json.loads(base_envelope)
    doc.update(schema_version=2, predict_cohort=cohort)
    return dumps(doc)


def _peak_child(conn, label, make_call):
    call = make_call()
    # Free heap inherited from the parent (what building the inputs left)
    # counts as resident already; reused by the call, it would hide the
    # call's own growth. Hand it back first.
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    rss0 = _status("VmRSS")
    t = time.perf_counter()
    call()
    elapsed = time.perf_counter() - t
    conn.send((label, elapsed, _status("VmHWM") - rss0))


def _status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


def measure(label, make_call):
    parent, child = mp.Pipe()
    p = mp.get_context("fork").Process(target=_peak_child, args=(child, label, make_call))
    p.start()
    result = parent.recv()
    p.join()
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--cohort", type=int, default=500_000)
    args = ap.parse_args()

    schema, plan, table = inputs(args.rows)
    size = len(schema) + len(plan) + len(table)
    print(f"build: schema {len(schema) / 1e6:.1f} MB, plan {len(json.loads(plan)['steps'])} steps, "
          f"table {args.rows} rows {len(table) / 1e6:.1f} MB")
    rows = [
        measure("json.loads of the three inputs", lambda: lambda: [json.loads(t) for t in (schema, plan, table)]),
        measure("build_coordinator_data_plan_envelope_json",
                lambda: lambda: _ostrel.build_coordinator_data_plan_envelope_json(schema, plan, table)),
    ]
    report(rows, size)

    small_schema, small_plan, _ = inputs(10)
    base = _ostrel.build_coordinator_data_plan_envelope_json(small_schema, small_plan)
    envelope = cohort_envelope(args.cohort, base)
    assert _ostrel.validate_coordinator_data_plan_envelope_json(envelope) is None
    print(f"validate: version 2 envelope, cohort of {args.cohort} relations, {len(envelope) / 1e6:.1f} MB")
    rows = [
        measure("json.loads", lambda: lambda: json.loads(envelope)),
        measure("validate_coordinator_data_plan_envelope_json",
                lambda: lambda: _ostrel.validate_coordinator_data_plan_envelope_json(envelope)),
    ]
    report(rows, len(envelope))


def report(rows, size):
    base = rows[0][1]
    print(f"  {'operation':46} {'seconds':>8} {'MB/s':>8} {'vs loads':>9} {'peak MB':>8} {'peak/input':>10}")
    for label, t, peak in rows:
        print(f"  {label:46} {t:8.3f} {size / 1e6 / t:8.1f} {base / t:8.2f}x {peak / 1e6:8.1f} {peak / size:10.2f}")


if __name__ == "__main__":
    main()
