"""Lint: keys that the records of a document skip, with their JSON paths,
positions and suggestions; never keys inside free-form values."""

import json

import pytest

import _ostrel
import ostrel
from ostrel.diagnostics import KINDS, Finding, lint
from ostrel._documents import VALIDATORS

from examples_util import EXAMPLE_FILES, EXAMPLES, example


def walk(doc, steps):
    for step in steps:
        doc = doc[step]
    return doc


def rename(doc, steps, old, new):
    """Renames key `old` of the object at `steps` to `new`, keeping its place."""
    target = walk(doc, steps)
    items = list(target.items())
    assert old in target
    target.clear()
    target.update((new if k == old else k, v) for k, v in items)


def add(doc, steps, key, value):
    walk(doc, steps)[key] = value


def position_of(text, key):
    """Line and column (from 1) of the one occurrence of the key `"key":`."""
    needle = json.dumps(key) + ":"
    assert text.count(needle) == 1, needle
    at = text.index(needle)
    line = text.count("\n", 0, at) + 1
    return line, at - (text.rfind("\n", 0, at) + 1) + 1


# (kind, edit, expected path, expected suggestion)
TYPOS = [
    ("schema", lambda d: rename(d, [], "metadata_schema", "metdata_schema"), "$.metdata_schema", "metadata_schema"),
    ("schema", lambda d: rename(d, ["sources", 1], "shape_contract", "shape_contracts"),
     "$.sources[1].shape_contracts", "shape_contract"),
    ("schema", lambda d: rename(d, ["groups", 0], "source_id", "sourceId"), "$.groups[0].sourceId", "source_id"),
    ("schema", lambda d: add(d, ["metadata_schema", "fields", "sex"], "allowed_value", ["X"]),
     "$.metadata_schema.fields.sex.allowed_value", "allowed_values"),
    ("schema", lambda d: add(d, ["sources", 0, "native_representation", "axes", 1, "coordinate"], "orderd", True),
     "$.sources[0].native_representation.axes[1].coordinate.orderd", "ordered"),
    ("schema", lambda d: add(d, [], "data set", 1), '$["data set"]', None),
    # Schema metadata maps names to representations: records, so linted.
    ("schema", lambda d: add(d, ["metadata", "visit_date"], "raged", True), "$.metadata.visit_date.raged", "ragged"),
    ("schema", lambda d: add(d, ["targets", "glucose"], "type", "x"), "$.targets.glucose.type", "type_id"),
    ("model-input", lambda d: rename(d, ["ports", 1], "multi_source", "multisource"), "$.ports[1].multisource",
     "multi_source"),
    ("model-input", lambda d: rename(d, [], "default_fusion", "default_fussion"), "$.default_fussion",
     "default_fusion"),
    ("registry", lambda d: rename(d, ["adapters", 3], "lossy", "lossey"), "$.adapters[3].lossey", "lossy"),
    ("registry", lambda d: add(d, ["adapters", 0], "Fit_Scope", "stateless"), "$.adapters[0].Fit_Scope", "fit_scope"),
    ("request", lambda d: rename(d, ["planning_policy"], "max_hops", "max_hop"), "$.planning_policy.max_hop",
     "max_hops"),
    ("request", lambda d: rename(d, [], "source_ids", "sources_ids"), "$.sources_ids", "source_ids"),
    ("plan", lambda d: add(d, ["steps", 1], "adaptr_id", "x"), "$.steps[1].adaptr_id", "adapter_id"),
    ("plan", lambda d: add(d, [], "issue", []), "$.issue", "issues"),
    ("relations", lambda d: rename(d, ["rows", 5], "group_id", "grup_id"), "$.rows[5].grup_id", "group_id"),
    ("relations", lambda d: add(d, ["rows", 2], "colour", "red"), "$.rows[2].colour", None),
    ("relations", lambda d: add(d, ["rows", 4], "augmentation", {"transform": "jitter"}),
     "$.rows[4].augmentation.transform", "transform_id"),
    ("folds", lambda d: rename(d, [], "sample_groups", "sample_group"), "$.sample_group", "sample_groups"),
    ("folds", lambda d: rename(d, ["folds", 1], "validation_sample_ids", "validation_samples_ids"),
     "$.folds[1].validation_samples_ids", "validation_sample_ids"),
    ("folds", lambda d: add(d, [], "ix", 1), "$.ix", None),
    ("envelope", lambda d: add(d, [], "metadta", {}), "$.metadta", "metadata"),
    ("envelope", lambda d: rename(d, ["plan", "steps", 0], "fit_scope", "fitscope"), "$.plan.steps[0].fitscope",
     "fit_scope"),
    ("envelope", lambda d: add(d, ["coordinator_relations", "records", 2], "sample_influence_weigth", 1.0),
     "$.coordinator_relations.records[2].sample_influence_weigth", "sample_influence_weight"),
]


# Typos of required fields fail validation ("missing field") as well.
REQUIRED_FIELD_TYPOS = {"$.folds[1].validation_samples_ids", "$.plan.steps[0].fitscope", "$.rows[4].augmentation.transform"}


@pytest.mark.parametrize("kind, edit, path, suggestion", TYPOS, ids=[t[2] for t in TYPOS])
def test_typo_is_found_with_path_position_and_suggestion(kind, edit, path, suggestion):
    doc = example(kind)
    edit(doc)
    text = json.dumps(doc, indent=2)
    findings = lint(kind, text)
    assert [f.path for f in findings] == [path]
    f = findings[0]
    key = json.loads(path[2:-1]) if path.endswith('"]') else path.rsplit(".", 1)[1]
    assert f.message == f"unknown key `{key}`"
    assert (f.line, f.column) == position_of(text, key)
    assert f.suggestion == suggestion


@pytest.mark.parametrize("kind", sorted(VALIDATORS))
def test_typos_of_optional_fields_pass_validation_silently(kind):
    # The reason lint exists: the contract module accepts each of them.
    checked = 0
    for typo_kind, edit, path, _ in TYPOS:
        if typo_kind != kind or path in REQUIRED_FIELD_TYPOS:
            continue
        doc = example(kind)
        edit(doc)
        VALIDATORS[kind](json.dumps(doc))
        checked += 1
    assert checked


@pytest.mark.parametrize("kind", sorted(set(EXAMPLE_FILES) | {"registry"}))
def test_bundled_examples_have_no_findings(kind):
    text = json.dumps(example(kind)) if kind == "registry" else (EXAMPLES / EXAMPLE_FILES[kind]).read_text()
    assert lint(kind, text) == []


def test_builtin_catalogue_documents_have_no_findings():
    assert lint("model-input", _ostrel.tabular_numeric_model_input_spec_json()) == []
    assert lint("registry", _ostrel.builtin_adapter_registry_json()) == []


@pytest.mark.parametrize("kind, edit", [
    # Free-form values: metadata, tags, params, a source's schema, plan step metadata.
    ("schema", lambda d: add(d, ["sources", 0, "schema"], "shape_contracts", 1)),
    ("schema", lambda d: add(d, ["sources", 0], "tags", {"sample_id": "x"})),
    ("registry", lambda d: add(d, ["adapters", 0], "params", {"losy": True, "cost": {"costs": 1}})),
    ("plan", lambda d: add(d, ["steps", 0, "metadata"], "adapter_idd", "x")),
    ("relations", lambda d: add(d, ["rows", 0], "metadata", {"group": {"group_idd": 1}})),
    ("folds", lambda d: add(d, ["folds", 0], "metadata", {"sample_group": 1})),
    ("envelope", lambda d: add(d, ["metadata"], "plan_fingerprnt", "x")),
    # Records that reject unknown keys fail validation instead.
    ("schema", lambda d: add(d, ["sources", 0, "native_representation", "axes", 0], "sise", 3)),
])
def test_no_findings_inside_free_form_values_or_strict_records(kind, edit):
    doc = example(kind)
    edit(doc)
    assert lint(kind, json.dumps(doc)) == []


def test_findings_come_in_document_order_across_nesting():
    doc = {"id": "fs", "x1": 0, "sample_ids": ["a"], "folds": [
        {"fold_id": "f", "train_sample_ids": [], "validation_sample_ids": ["a"], "x2": 0},
        {"fold_id": "g", "x3": {"x9": 1}, "train_sample_ids": [], "validation_sample_ids": ["a"]}], "x4": 0}
    assert [f.path for f in lint("folds", json.dumps(doc))] == [
        "$.x1", "$.folds[0].x2", "$.folds[1].x3", "$.x4"]


def test_positional_records_are_walked_by_field_order():
    # A request given as an array: its policy (third field) is still a record.
    text = '["r", null, {"max_hop": 1}]'
    assert lint("request", text) == [Finding("$[2].max_hop", 1, 14, "unknown key `max_hop`", "max_hops")]


def test_escaped_keys_are_reported_decoded_and_positioned_at_the_quote():
    text = '{"id": "f",\n  "sample_\\u0067roup": {}}'
    assert lint("folds", text) == [Finding("$.sample_group", 2, 3, "unknown key `sample_group`", "sample_groups")]


@pytest.mark.parametrize("text", ["", "{", '{"id": "f", "x": }', '{"x": 1} 2', '{"x": 1,}', "\ufeff{}"])
def test_text_that_does_not_parse_has_no_findings(text):
    assert lint("folds", text) == []


def test_values_of_the_wrong_type_are_skipped_not_fatal():
    # The walk does not validate: a wrong shape is validation's report.
    text = '{"folds": 3, "sample_ids": {"x": 1}, "sample_group": {}}'
    assert [f.path for f in lint("folds", text)] == ["$.sample_group"]


def test_kinds_and_unknown_kind():
    assert set(KINDS) == set(EXAMPLE_FILES) | {"registry"}
    for kind in KINDS:
        assert lint(kind, "{}") == []
    with pytest.raises(ValueError, match="unknown document kind"):
        lint("fold", "{}")


def test_package_exports_lint():
    assert ostrel.lint is lint
    assert lint.__doc__


@pytest.mark.parametrize("kind", KINDS)
def test_damaged_documents(kind):
    # Deterministic damage: text that is no longer JSON has no findings;
    # text that still is has every finding pointing at its key's quote.
    import random

    rng = random.Random(len(kind))
    text = json.dumps(example(kind) if kind != "request" else json.loads((EXAMPLES / "request.json").read_text()),
                      indent=1)
    for _ in range(150):
        at = rng.randrange(len(text))
        damaged = text[:at] + rng.choice('{}[],:"x0_ \n') + text[at + 1:]
        findings = lint(kind, damaged)
        try:
            json.loads(damaged)
        except ValueError:
            assert findings == []
            continue
        lines = damaged.split("\n")
        for f in findings:
            key = f.message.removeprefix("unknown key `").removesuffix("`")
            assert lines[f.line - 1][f.column - 1:].startswith(json.dumps(key)), (f, damaged)


@pytest.mark.parametrize("key, suggestion", [
    ("fodls", "folds"),  # a swap of neighbours counts one edit
    ("Sample_IDs", "sample_ids"),
    ("sampleids", "sample_ids"),
    ("sample-groups", "sample_groups"),
    ("fold", "folds"),
    ("sample_groupz", "sample_groups"),
    ("smple_grops", "sample_groups"),
    ("i", None),  # one edit is too many for a two-letter field
    ("xyz", None),
    ("identifier", None),
])
def test_suggestion_rule(key, suggestion):
    (finding,) = lint("folds", json.dumps({key: 1}))
    assert finding.suggestion == suggestion


def test_only_a_root_schema_key_is_silent():
    # A document names its JSON Schema for editors at its root; elsewhere the
    # key is as unknown as any other.
    doc = {"$schema": "folds.schema.json", "id": "fs", "sample_ids": ["a"], "folds": [
        {"$schema": 1, "fold_id": "f", "train_sample_ids": [], "validation_sample_ids": ["a"]}]}
    assert [f.path for f in lint("folds", json.dumps(doc))] == ['$.folds[0]["$schema"]']
    positional = ["fs", ["a"], [{"$schema": 1, "fold_id": "f", "train_sample_ids": [], "validation_sample_ids": ["a"]}]]
    assert [f.path for f in lint("folds", json.dumps(positional))] == ['$[2][0]["$schema"]']


COORDINATE = ["sources", 0, "native_representation", "axes", 1, "coordinate"]


@pytest.mark.parametrize("values, keys, suggestion", [
    ({"kind": "regular_grid", "start": 1, "stpe": 2, "step": 2}, ["stpe"], "step"),
    ({"strat": 1, "step": 2, "start": 1, "kind": "regular_grid"}, ["strat"], "start"),  # tag last
    ({"kind": "explicit", "values": [1], "start": 1}, ["start"], None),  # the other variant's field
    ({"kind": "regular_grid", "start": 1, "step": 2}, [], None),
    ({"kind": "grid", "x": 1}, [], None),  # no known variant: decoding fails, nothing to name
    (["explicit", [1, 2]], [], None),
])
def test_keys_that_coordinate_values_skip(values, keys, suggestion):
    doc = example("schema")
    add(doc, COORDINATE, "values", values)
    findings = lint("schema", json.dumps(doc))
    assert [f.path.rsplit(".", 1)[1] for f in findings] == keys
    assert all(f.path.startswith("$.sources[0].native_representation.axes[1].coordinate.values.") for f in findings)
    assert [f.suggestion for f in findings] == [suggestion] * len(keys)
