"""Inputs the fuzz harnesses once failed on (fuzz/regressions/<target>/),
fed to the module: each gives a result or one of the module's own errors,
the functions that read the same document agree, and where
fuzz/regressions/expected.json records the outcome, it is that outcome.

The inputs are stored as the harness read them: for a document target the
document itself; for `multi` an operation byte (0 fold set against relations,
1 envelope building, 2 planning) and NUL-separated documents; for `module`
the atheris layout of fuzz/fuzz_module.py."""

import json
import pathlib

import pytest

import _ostrel

ROOT = pathlib.Path(__file__).resolve().parent.parent / "fuzz" / "regressions"
EXPECTED = json.loads((ROOT / "expected.json").read_text()) if (ROOT / "expected.json").exists() else {}

SPEC = _ostrel.tabular_numeric_model_input_spec_json()
REGISTRY = _ostrel.builtin_adapter_registry_json()
# The schema the data_plan_request harness plans against (fuzz_core.cpp).
PLAN_SCHEMA = (
    '{"dataset_id":"d","sample_ids":["s1","s2"],"sources":['
    '{"id":"tab","name":"Table","type_id":"table","modality":"tabular","native_representation":'
    '{"id":"tabular_numeric","type_id":"table","rank":2,"axes":[{"name":"sample","kind":"sample"},'
    '{"name":"feature","kind":"feature"}],"container":"dataframe","dtype":"float64"},'
    '"sample_key":"sample_id","granularity":"per_sample"},'
    '{"id":"nir","name":"NIR","type_id":"dense_signal","modality":"spectral","native_representation":'
    '{"id":"signal_1d","type_id":"dense_signal","rank":2,"axes":[{"name":"sample","kind":"sample"},'
    '{"name":"wavelength","kind":"wavelength"}],"container":"ndarray","dtype":"float64"},'
    '"sample_key":"sample_id","granularity":"per_sample"}]}'
)

# Per document target: the functions that read it (validation first).
READERS = {
    "dataset_schema": ["validate_dataset_schema_json", "dataset_schema_fingerprint_json"],
    "model_input_spec": ["validate_model_input_spec_json"],
    "adapter_registry": ["validate_adapter_registry_json"],
    "data_plan": ["validate_data_plan_json", "data_plan_fingerprint_json"],
    "sample_relation_table": ["validate_sample_relation_table_json", "sample_relation_table_fingerprint_json"],
    "fold_set": ["validate_fold_set_json", "fold_set_fingerprint_json"],
    "envelope": ["validate_coordinator_data_plan_envelope_json"],
}


def outcome(fn, *args):
    """"ok" (None), "text:<result>", or "<ExceptionClass>: <message>"."""
    try:
        result = fn(*args)
    except (_ostrel.OstrelError, TypeError, UnicodeEncodeError) as e:
        return f"{type(e).__name__}: {e}"
    assert result is None or type(result) is str, result
    return "ok" if result is None else "text:" + result


def calls(target, data):
    """The module calls an input stands for: (function, args) pairs."""
    text = lambda b: b.decode("utf-8", "surrogateescape")  # noqa: E731 - bytes Python cannot hold stay unencodable
    if target in READERS:
        return [(getattr(_ostrel, name), (text(data),)) for name in READERS[target]]
    if target == "data_plan_request":
        return [(_ostrel.plan_model_input_json, (PLAN_SCHEMA, SPEC, REGISTRY, text(data)))]
    if target == "multi":
        if not data:
            return []
        docs = [text(d) for d in data[1:].split(b"\0")]
        op = data[0] % 3
        if op == 0:
            return [(_ostrel.validate_fold_set_against_sample_relations_json, tuple((docs + [""])[:2]))]
        if op == 1:
            return [(_ostrel.build_coordinator_data_plan_envelope_json, tuple((docs + [""])[:3]))]
        return [(_ostrel.plan_model_input_json, tuple((docs + [""] * 3)[:4]))]
    if target == "module":
        if len(data) < 2 or data[1] != 0:
            pytest.skip("fuzzed-argument inputs replay through fuzz/fuzz_module.py")
        fn = getattr(_ostrel, _ostrel.__all__[4 + data[0] % 20])
        return [(fn, tuple(text(data[2:]).split("\0")))]
    raise AssertionError(f"unknown target {target}")


def _inputs():
    if not ROOT.is_dir():
        return []
    return [pytest.param(p, id=f"{p.parent.name}/{p.name}")
            for p in sorted(ROOT.glob("*/*")) if p.is_file()]


@pytest.mark.parametrize("path", _inputs())
def test_regression_input(path):
    target = path.parent.name
    results = [outcome(fn, *args) for fn, args in calls(target, path.read_bytes())]
    if target in READERS and len(results) == 2:
        # Validation and fingerprint read the same document: the same failure,
        # or success and a digest.
        if results[0] == "ok":
            assert results[1].startswith("text:") and len(results[1]) == 5 + 64, results
        else:
            assert results[1] == results[0], results
    key = f"{target}/{path.name}"
    if key in EXPECTED:
        assert results[0] == EXPECTED[key]


def test_every_expectation_has_its_input():
    assert all((ROOT / key).is_file() for key in EXPECTED), sorted(k for k in EXPECTED if not (ROOT / k).is_file())
