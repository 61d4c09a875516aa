"""Reference decoding cases: every case of a landed document kind must give
exactly the expected outcome through its module function."""

import json
import pathlib

import pytest

import _ostrel

DATA = pathlib.Path(__file__).parent / "data" / "decode_vectors.jsonl"

# Kinds whose module functions are built; a kind is added when its area lands.
LANDED = {
    "dataset_schema", "data_plan", "data_plan_request", "model_input_spec", "adapter_registry",
    "sample_relation_table", "fold_set", "envelope",
}

_CALLS = {
    "dataset_schema": _ostrel.validate_dataset_schema_json,
    "model_input_spec": _ostrel.validate_model_input_spec_json,
    "adapter_registry": _ostrel.validate_adapter_registry_json,
    "data_plan": _ostrel.validate_data_plan_json,
    "sample_relation_table": _ostrel.validate_sample_relation_table_json,
    "fold_set": _ostrel.validate_fold_set_json,
    "envelope": _ostrel.validate_coordinator_data_plan_envelope_json,
}


def _plan_request(text):
    return _ostrel.plan_model_input_json(
        _ostrel_schema_for_requests(),
        _ostrel.tabular_numeric_model_input_spec_json(),
        _ostrel.builtin_adapter_registry_json(),
        text,
    )


def _ostrel_schema_for_requests():
    # One source already in the type and representation that the tabular model
    # input accepts, so every request that decodes and names no other source plans.
    return json.dumps(
        {
            "dataset_id": "d",
            "sample_ids": ["s1", "s2"],
            "sources": [
                {
                    "id": "tab",
                    "name": "Table",
                    "type_id": "table",
                    "modality": "tabular",
                    "native_representation": {
                        "id": "tabular_numeric",
                        "type_id": "table",
                        "rank": 2,
                        "axes": [{"name": "sample", "kind": "sample"}, {"name": "feature", "kind": "feature"}],
                        "container": "dataframe",
                        "dtype": "float64",
                    },
                    "sample_key": "sample_id",
                    "granularity": "per_sample",
                }
            ],
        }
    )


_CALLS["data_plan_request"] = _plan_request


def _cases():
    with DATA.open(encoding="ascii") as f:
        for n, line in enumerate(f, 1):
            case = json.loads(line)
            yield pytest.param(case, id=f"{case['doc']}-{n}")


@pytest.mark.parametrize("case", [c for c in _cases() if c.values[0]["doc"] in LANDED])
def test_vector(case):
    call = _CALLS[case["doc"]]
    if case["ok"]:
        try:
            call(case["text"])
        except _ostrel.OstrelError as e:
            # Decoding succeeded; only a contract rule may fail.
            assert getattr(e, "code", None) != "serialization_error", str(e)
    else:
        with pytest.raises(_ostrel.OstrelCompatibilityError) as info:
            call(case["text"])
        assert str(info.value) == "serialization error: " + case["message"]
        assert info.value.code == "serialization_error"
        assert info.value.context == {"detail": case["message"]}
