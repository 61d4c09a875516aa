"""Planning benchmark: a generated dataset of many sources planned against a
large random adapter registry and a model of several ports.

    python bench/bench_planning.py [--sources 1000] [--adapters 2000] [--reps 200] [--ports 5]
                                   [--harness build/harness/ostrel_harness]

Reports the time of `plan_model_input_json` (median of --repeat runs) beside
the time to merely decode and validate the same documents, the number of path
searches the planner runs, and the peak memory of a process that plans once
against one that only loads the documents. With a harness (--harness or
OSTREL_HARNESS_BIN), the same searches are also timed directly in C++, the
search graph built once, and their count is checked against the plan.

The registry is made of random chains of 1 to 4 adapters over the
representations; a third of the chains end in one of the model's
representations. Each port accepts one of those (as type "table"), takes
several sources and is optional, so a dataset whose sources reach no port
still plans.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

import _ostrel

ADAPTER_SHARE_LOSSY = 0.10
ADAPTER_SHARE_STATEFUL = 0.05


def rep_id(k: int) -> str:
    return f"r{k:03d}"


def rep_type(k: int, ports: int) -> str:
    return "table" if k < ports else f"t{k % 10}"


def generate(n_sources: int, n_adapters: int, n_reps: int, n_ports: int, seed: int):
    rng = random.Random(seed)
    adapters = []
    while len(adapters) < n_adapters:
        length = rng.randint(1, 4)
        nodes = [rng.randrange(n_ports, n_reps)]
        for k in range(length):
            last = k == length - 1
            nodes.append(rng.randrange(n_ports) if last and rng.random() < 1 / 3 else rng.randrange(n_reps))
        for a, b in zip(nodes, nodes[1:]):
            if a == b or len(adapters) == n_adapters:
                continue
            stateful = rng.random() < ADAPTER_SHARE_STATEFUL
            adapters.append({
                "id": f"a{len(adapters):05d}",
                "version": "1.0.0",
                "input_type": rep_type(a, n_ports),
                "input_representation": rep_id(a),
                "output_type": rep_type(b, n_ports),
                "output_representation": rep_id(b),
                "cost": rng.randint(1, 50),
                "lossy": rng.random() < ADAPTER_SHARE_LOSSY,
                "stateful": stateful,
                "fit_scope": "fold_train" if stateful else "stateless",
                "params": {"seed": rng.randrange(1000)},
            })
    rng.shuffle(adapters)  # the registry is walked in id order, not list order

    sources = []
    for k in range(n_sources):
        r = rng.randrange(n_ports, n_reps)
        sources.append({
            "id": f"s{k:05d}",
            "name": f"Source {k}",
            "type_id": rep_type(r, n_ports),
            "modality": "bench",
            "native_representation": {
                "id": rep_id(r),
                "type_id": rep_type(r, n_ports),
                "rank": 2,
                "axes": [{"name": "sample", "kind": "sample"}, {"name": "feature", "kind": "feature"}],
                "container": "ndarray",
                "dtype": "float64",
            },
            "sample_key": "sample_id",
            "granularity": "per_sample",
        })
    rng.shuffle(sources)  # planned in id order

    schema = {"dataset_id": "bench", "sample_ids": ["x1", "x2"], "sources": sources}
    model = {"ports": [
        {"name": f"p{p}", "accepted_representations": [rep_id(p)], "accepted_types": ["table"],
         "rank": None, "multi_source": True, "optional": True}
        for p in range(n_ports)
    ], "default_fusion": {"alignment": "outer"}}
    registry = {"adapters": adapters}
    request = {"id": "bench", "planning_policy": {"allow_lossy": True, "allow_stateful": True}}
    return tuple(json.dumps(d) for d in (schema, model, registry, request))


def time_call(fn, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def kept_per_port(plan: dict, n_ports: int) -> list[int]:
    """The routes each port kept: its materialize steps (steps come port by
    port, each port's closed by its join step)."""
    kept = [0] * n_ports
    count = 0
    for step in plan["steps"]:
        if step["kind"] == "materialize":
            count += 1
        elif step["kind"] == "join":
            kept[int(step["metadata"]["output"][len("port:p"):])] = count
            count = 0
    return kept


def queries_of(model: dict, schema: dict) -> list[list[str]]:
    """The planner's first-pass searches: every port, every source in id order."""
    sources = sorted(schema["sources"], key=lambda s: s["id"])
    return [[s["type_id"], s["native_representation"]["id"], "table", port["accepted_representations"][0]]
            for port in model["ports"] for s in sources]


def run_harness(exe: str, model: dict, registry: dict, request: dict, schema: dict):
    """Times the planner's searches in C++ with one graph, and counts them as
    the planner runs them."""
    queries = queries_of(model, schema)
    sources = schema["sources"]
    doc = {"registry": registry, "policy": request["planning_policy"], "queries": queries}
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(doc, f)
        path = f.name
    try:
        out = subprocess.run([exe, "adapter-path", "--time", path], capture_output=True, check=True, text=True)
    finally:
        os.unlink(path)
    result = json.loads(out.stdout)
    outcomes = result["outcomes"]
    n = len(sources)
    searches = 0
    kept = []
    ambiguous_total = 0
    for p in range(len(model["ports"])):
        port_outcomes = outcomes[p * n:(p + 1) * n]
        found = [o for o in port_outcomes if o["path"] is not None or o["requires_user_choice"]]
        ambiguous = sum(1 for o in found if o["requires_user_choice"])
        # One search per source; an ambiguous one is searched again for its
        # default path; several kept routes are all routed again for the
        # port's common target (the same single candidate here).
        searches += n + ambiguous
        if len(found) > 1:
            searches += len(found) + ambiguous
        kept.append(len(found))
        ambiguous_total += ambiguous
    ns = result["nanoseconds"]
    return len(queries), ns["graph"] / 1e9, ns["searches"] / 1e9, searches, kept, ambiguous_total


# VmHWM rather than ru_maxrss, which Linux carries over from the parent
# across exec.
PEAK_SCRIPT = r"""
import sys, _ostrel
docs = [open(p).read() for p in sys.argv[2:6]]
if sys.argv[1] == "plan":
    _ostrel.plan_model_input_json(*docs)
else:
    _ostrel.validate_dataset_schema_json(docs[0])
    _ostrel.validate_adapter_registry_json(docs[2])
with open("/proc/self/status") as f:
    print(next(line.split()[1] for line in f if line.startswith("VmHWM:")))
"""


def peak_kib(mode: str, paths: list[str]) -> int:
    out = subprocess.run([sys.executable, "-c", PEAK_SCRIPT, mode, *paths], capture_output=True, check=True, text=True)
    return int(out.stdout.strip())


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sources", type=int, default=1000)
    ap.add_argument("--adapters", type=int, default=2000)
    ap.add_argument("--reps", type=int, default=200)
    ap.add_argument("--ports", type=int, default=5)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--harness", default=os.environ.get("OSTREL_HARNESS_BIN"))
    args = ap.parse_args()

    schema_json, model_json, registry_json, request_json = generate(
        args.sources, args.adapters, args.reps, args.ports, args.seed)
    docs = (schema_json, model_json, registry_json, request_json)
    size = sum(len(d) for d in docs)

    plan_json = _ostrel.plan_model_input_json(*docs)
    plan = json.loads(plan_json)
    kinds = {}
    for s in plan["steps"]:
        kinds[s["kind"]] = kinds.get(s["kind"], 0) + 1

    t_plan = time_call(lambda: _ostrel.plan_model_input_json(*docs), args.repeat)
    t_load = time_call(lambda: (_ostrel.validate_dataset_schema_json(schema_json),
                                _ostrel.validate_model_input_spec_json(model_json),
                                _ostrel.validate_adapter_registry_json(registry_json)), args.repeat)
    t_json = time_call(lambda: [json.loads(d) for d in docs], args.repeat)

    print(f"documents: {args.sources} sources, {args.adapters} adapters over {args.reps} representations, "
          f"{args.ports} ports; {size / 1e6:.2f} MB of JSON")
    print(f"plan: {len(plan['steps'])} steps {kinds}, {len(plan['issues'])} issues, {len(plan_json) / 1e6:.2f} MB")
    print(f"plan_model_input_json          {t_plan * 1e3:9.1f} ms  (median of {args.repeat})")
    print(f"  decode + validate inputs only {t_load * 1e3:8.1f} ms")
    print(f"  json.loads of the inputs      {t_json * 1e3:8.1f} ms  (reference)")

    with tempfile.TemporaryDirectory() as tmp:
        paths = []
        for name, d in zip(("schema", "model", "registry", "request"), docs):
            p = os.path.join(tmp, name + ".json")
            with open(p, "w") as f:
                f.write(d)
            paths.append(p)
        load_peak = peak_kib("load", paths)
        plan_peak = peak_kib("plan", paths)
    print(f"peak RSS: {plan_peak / 1024:.1f} MiB planning, {load_peak / 1024:.1f} MiB loading only "
          f"(+{(plan_peak - load_peak) / 1024:.1f} MiB)")

    if args.harness:
        model, registry, request, schema = (json.loads(d) for d in (model_json, registry_json, request_json, schema_json))
        queries, t_graph, t_search, searches, kept, ambiguous = run_harness(args.harness, model, registry, request, schema)
        # The replay must be the planner's: same routes kept, same ambiguities.
        assert kept == kept_per_port(plan, args.ports), (kept, kept_per_port(plan, args.ports))
        assert ambiguous == sum(1 for i in plan["issues"] if i["code"] == "ambiguous_path")
        distinct = len({tuple(q) for q in queries_of(model, schema)})
        print(f"path searches run by the planner: {searches} ({distinct} distinct start/target pairs, "
              f"each searched once per graph)")
        print(f"C++ find over one graph: {queries} searches in {t_search * 1e3:.1f} ms "
              f"({t_search / queries * 1e6:.1f} us each), graph built in {t_graph * 1e3:.2f} ms")
    else:
        print("path searches: give --harness (or OSTREL_HARNESS_BIN) to count and time them in C++")


if __name__ == "__main__":
    main()
