"""Builds the seed corpora of the fuzz harnesses.

    python3 fuzz/make_seeds.py OUT_DIR

OUT_DIR/<target>/ receives one file per seed (named by its SHA-1):
- every case text of tests/data/decode_vectors.jsonl, under its document kind;
- every *.json file under examples/ (if present), under the kind its name
  mentions, or under every document kind when it mentions none;
- valid documents built here, with the module when it can be imported (the
  built-in catalogue, a built envelope), so that the fuzzers start from
  inputs that get past validation;
- for the `multi` target, several documents joined by NUL bytes behind an
  operation byte (0 fold set against relations, 1 envelope building,
  2 planning), as fuzz_core.cpp reads them;
- for the `number` target, numbers at the edges of rounding and range;
- for the `module` target (the atheris harness), all of these, each behind
  the number of every function that reads its kind and the argument mode 0
  (the rest is the text); documents that go together (planning, fold set
  against relations, envelope building) joined by NUL bytes.
"""

import hashlib
import json
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
KINDS = ("dataset_schema", "model_input_spec", "adapter_registry", "data_plan", "data_plan_request",
         "sample_relation_table", "fold_set", "envelope")

SCHEMA = {
    "dataset_id": "d",
    "sample_ids": ["s1", "s2"],
    "sources": [{
        "id": "tab", "name": "Table", "type_id": "table", "modality": "tabular",
        "native_representation": {
            "id": "tabular_numeric", "type_id": "table", "rank": 2,
            "axes": [{"name": "sample", "kind": "sample"}, {"name": "feature", "kind": "feature"}],
            "container": "dataframe", "dtype": "float64"},
        "sample_key": "sample_id", "granularity": "per_sample"}],
    "targets": {"y": {"id": "target_vec", "type_id": "target", "rank": 1, "axes": [{"name": "sample", "kind": "sample"}],
                      "container": "ndarray", "dtype": None}},
}
TABLE = {"rows": [
    {"observation_id": "o2", "sample_id": "s2", "source_id": "tab", "group_id": "g", "repetition_id": "r1",
     "tags": ["t"], "metadata": {"k": 1.5, "n": [1, -2, None]}, "excluded": True},
    {"observation_id": "o1", "sample_id": "s1"},
    {"observation_id": "o3", "sample_id": "s9", "augmented": True, "origin_id": "o1",
     "augmentation": {"transform_id": "x", "params_fingerprint": "ab" * 32}},
]}
FOLDS = {"id": "fs", "sample_ids": ["s1", "s2", "s9"],
         "folds": [{"fold_id": "f1", "train_sample_ids": ["s1"], "validation_sample_ids": ["s2", "s9"]},
                   {"fold_id": "f2", "train_sample_ids": ["s2"], "validation_sample_ids": ["s1"],
                    "metadata": {"seed": 7}}],
         "sample_groups": {"s2": "g"}}
# The module functions (their numbers in module order) that read each kind
# as their only document.
MODULE_FUNCTIONS = {"dataset_schema": (6, 7), "model_input_spec": (8,), "adapter_registry": (9,),
                    "data_plan": (11, 12), "sample_relation_table": (13, 14), "fold_set": (15, 16),
                    "envelope": (19,)}
# The functions of several documents, by the operation byte of `multi` seeds.
MODULE_MULTI = {0: 17, 1: 18, 2: 10}
PLAN_MODEL_INPUT = 10


def dumps(doc):
    return doc if isinstance(doc, str) else json.dumps(doc, separators=(",", ":"))


# Words in example file names, most specific first, and the kind they mean.
NAME_WORDS = (("model_input", "model_input_spec"), ("registry", "adapter_registry"), ("request", "data_plan_request"),
              ("relation", "sample_relation_table"), ("fold", "fold_set"), ("envelope", "envelope"),
              ("schema", "dataset_schema"), ("plan", "data_plan"))


def kind_of(name):
    for word, kind in NAME_WORDS:
        if word in name:
            return kind
    return None


def main():
    out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "fuzz" / "seeds")
    seeds = {k: set() for k in KINDS + ("multi", "number")}

    vectors = ROOT / "tests" / "data" / "decode_vectors.jsonl"
    if vectors.exists():
        with vectors.open(encoding="ascii") as f:
            for line in f:
                case = json.loads(line)
                if case["doc"] in seeds:
                    seeds[case["doc"]].add(case["text"].encode("utf-8", "surrogatepass"))

    examples = ROOT / "examples"
    example = {}  # the first example of each kind, for the multi seeds
    if examples.is_dir():
        for path in sorted(examples.rglob("*.json")):
            data = path.read_bytes()
            kind = kind_of(path.name)
            for k in ([kind] if kind else KINDS):
                seeds[k].add(data)
            if kind:
                example.setdefault(kind, data)

    fixture = ROOT / "python" / "ostrel" / "fixtures" / "fold_set_fixture.json"
    if fixture.exists():
        seeds["fold_set"].add(fixture.read_bytes())
    seeds["dataset_schema"].add(dumps(SCHEMA).encode())
    seeds["sample_relation_table"].add(dumps(TABLE).encode())
    seeds["fold_set"].add(dumps(FOLDS).encode())
    seeds["data_plan_request"].update(dumps(r).encode() for r in (
        {"id": "p", "source_ids": ["tab"]}, {"id": "p", "source_ids": ["nir"]}, {"id": "p"},
        {"id": "p", "source_ids": ["nir", "tab"], "planning_policy": {"allow_lossy": True, "max_hops": 3,
                                                                     "preferred_adapters": ["spectra.flatten"]}}))

    # The number target: both readings of a number, side by side.
    seeds["number"].update((b"0.1", b"-0.0", b"5e-324", b"2.4703282292062327e-324", b"1.7976931348623159e308",
                            b"9007199254740993", b"1.00000000000000011102230246251565404236316680908203125",
                            b"123456789012345678901234567890e-40", b"1e-99999", b".5e+3", b"7.e", b"-"))

    multi = seeds["multi"]
    multi.add(b"\x00" + dumps(FOLDS).encode() + b"\x00" + dumps(TABLE).encode())
    try:
        import _ostrel
    except ImportError:
        _ostrel = None
    if _ostrel is not None:
        spec = _ostrel.tabular_numeric_model_input_spec_json()
        registry = _ostrel.builtin_adapter_registry_json()
        seeds["model_input_spec"].add(spec.encode())
        seeds["adapter_registry"].add(registry.encode())
        request = dumps({"id": "p", "source_ids": ["tab"]})
        plan = _ostrel.plan_model_input_json(dumps(SCHEMA), spec, registry, request)
        seeds["data_plan"].add(plan.encode())
        envelope = _ostrel.build_coordinator_data_plan_envelope_json(dumps(SCHEMA), plan, dumps(TABLE))
        seeds["envelope"].add(envelope.encode())
        seeds["envelope"].add(_ostrel.build_coordinator_data_plan_envelope_json(dumps(SCHEMA), plan).encode())
        # Version 2, with cohorts whose fingerprints the harness recomputes.
        for role, target_fp in (("inference", None), ("external_test", "1" * 64)):
            doc = json.loads(envelope)
            doc["schema_version"] = 2
            doc["predict_cohort"] = {
                "role": role, "physical_sample_ids": ["s1"], "origin_sample_ids": ["s1"], "target_names": ["y"],
                "relation_fingerprint": "0" * 64,
                "relations": {"records": [{"observation_id": "p1", "sample_id": "s1", "unit_level": "observation"}]},
                "data_content_fingerprint": "0" * 64, "target_content_fingerprint": target_fp,
                "cohort_fingerprint": "0" * 64}
            seeds["envelope"].add(dumps(doc).encode())
        multi.add(b"\x01" + b"\x00".join(x.encode() for x in (dumps(SCHEMA), plan, dumps(TABLE))))
        multi.add(b"\x01" + b"\x00".join(x.encode() for x in (dumps(SCHEMA), plan)))
        multi.add(b"\x02" + b"\x00".join(x.encode() for x in (dumps(SCHEMA), spec, registry, request)))
        example.setdefault("adapter_registry", registry.encode())
    # The examples together, as the operations of several documents take them.
    for op, kinds in ((0, ("fold_set", "sample_relation_table")), (1, ("dataset_schema", "data_plan")),
                      (1, ("dataset_schema", "data_plan", "sample_relation_table")),
                      (2, ("dataset_schema", "model_input_spec", "adapter_registry", "data_plan_request"))):
        if all(k in example for k in kinds):
            multi.add(bytes([op]) + b"\x00".join(example[k] for k in kinds))

    total = 0
    for kind, items in seeds.items():
        d = out / kind
        d.mkdir(parents=True, exist_ok=True)
        for data in items:
            (d / hashlib.sha1(data).hexdigest()).write_bytes(data)
        total += len(items)

    # The module harness takes every one of them: function number (module
    # order), argument mode 0, then the documents separated by NUL bytes.
    module = set()
    for kind, functions in MODULE_FUNCTIONS.items():
        for data in seeds[kind]:
            module.update(bytes([f, 0]) + data for f in functions)
    for data in multi:
        module.add(bytes([MODULE_MULTI[data[0]], 0]) + data[1:])
    # A request is planned against the first schema, spec and registry of a
    # planning seed, so that the call gets as far as the request.
    planning = next((data[1:] for data in sorted(multi) if data[0] == 2), None)
    if planning is not None:
        inputs = planning.split(b"\x00")[:3]
        for data in seeds["data_plan_request"]:
            module.add(bytes([PLAN_MODEL_INPUT, 0]) + b"\x00".join(inputs + [data]))
    d = out / "module"
    d.mkdir(parents=True, exist_ok=True)
    for data in module:
        (d / hashlib.sha1(data).hexdigest()).write_bytes(data)
    total += len(module)
    print(f"{total} seeds in {out}")


if __name__ == "__main__":
    main()
