"""The contract manifest and the shared fold-set fixture it publishes."""

import importlib.resources
import json
import re

import _ostrel

CONTRACT_IDS = [
    "dataset_schema", "model_input_spec", "adapter_registry", "data_plan", "sample_relation_table", "fold_set",
    "coordinator_data_plan_envelope", "feature_fusion_selector", "coordinator_branch_view", "fitted_adapter_ref",
]


def manifest():
    return json.loads(_ostrel.contract_manifest_json())


def test_text_form():
    text = _ostrel.contract_manifest_json()
    assert text.startswith('{"c_abi_symbols":["ostrel_schema_fingerprint_json",')
    assert " " not in text and "\n" not in text
    assert list(json.loads(text)) == [
        "c_abi_symbols", "capabilities", "contracts", "crate", "package", "python_exports", "schema_version",
        "shared", "surface", "version", "wasm_exports",
    ]
    assert text == _ostrel.contract_manifest_json()


def test_members():
    m = manifest()
    assert m["version"] == _ostrel.version() == "0.2.13"
    assert m["python_exports"] == _ostrel.__all__[4:]
    assert m["wasm_exports"] == ["ostrel_version"] + m["python_exports"][1:]
    assert m["contracts"] == [{"id": c, "version": 1} for c in CONTRACT_IDS]
    assert (m["crate"], m["package"], m["surface"], m["schema_version"]) == (
        "ostrel", "ostrel", "json-contract-bindings", 1)
    assert m["c_abi_symbols"] == [
        "ostrel_schema_fingerprint_json", "ostrel_fold_set_validate_json", "ostrel_fold_set_fingerprint_json",
        "ostrel_fold_set_validate_against_relations_json", "ostrel_aggregation_policy_validate_json",
        "ostrel_coordinator_multi_target_arrow_json",
    ]
    assert m["capabilities"] == [
        "validate_json_contracts", "fingerprint_json_contracts", "plan_model_input",
        "build_coordinator_data_plan_envelope", "validate_fold_set_against_sample_relations",
        "corvath_core_schema_fields", "builtin_data_models", "structured_error_descriptors",
    ]


def test_shared_fixture_fingerprint_is_that_of_the_shipped_fixture():
    shared = manifest()["shared"]
    assert list(shared) == ["fold_set_fixture_fingerprint"]
    published = shared["fold_set_fixture_fingerprint"]
    assert re.fullmatch("[0-9a-f]{64}", published)
    fixture = importlib.resources.files("ostrel").joinpath("fixtures", "fold_set_fixture.json").read_text("utf-8")
    assert _ostrel.validate_fold_set_json(fixture) is None
    assert _ostrel.fold_set_fingerprint_json(fixture) == published
