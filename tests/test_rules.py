"""The rule tables (ostrel.diagnostics.rules) against the validators: a
document with one planted fault per rule fails with exactly the message the
rule's template gives once filled in, every rule of the tables has such a
case, and two faults of neighbouring rules report the one the table puts
first."""

import copy
import json

import pytest

import _ostrel
from ostrel.diagnostics import KINDS, rules
from test_envelope import FULL, SCHEMA, TABLE, cohort, envelope, envelope_with, plan, relation, v2  # noqa: F401

RULES = {(kind, rule.name): rule for kind in KINDS for rule in rules(kind)}


def dumps(doc):
    return doc if isinstance(doc, str) else json.dumps(doc)


# --- base documents, each valid, and the faults planted in them ----------------


def schema(change):
    d = copy.deepcopy(SCHEMA)
    d["groups"] = [{"id": "g", "kind": "subject", "column": "patient"}]
    d["folds"] = [{"id": "f", "group_id": "g"}]
    change(d)
    return d


def src(d):
    return d["sources"][0]


def rep(d):
    return src(d)["native_representation"]


def axis(d):
    return rep(d)["axes"][1]


def coordinate(dtype, values, ordered=True, size=None, **axis_changes):
    """A change giving the feature axis these coordinates (and size)."""
    def change(d):
        ax = axis(d)
        ax.update(axis_changes)
        if size is not None:
            ax["size"] = size
        ax["coordinate"] = {"dtype": dtype, "ordered": ordered, "values": values}
    return change


def explicit(*values):
    return {"kind": "explicit", "values": list(values)}


def grid(start=0, step=1):
    return {"kind": "regular_grid", "start": start, "step": step}


def setting(path, value):
    """A change setting the value at `path` (keys and indices) of a document."""
    def change(d):
        for key in path[:-1]:
            d = d[key]
        d[path[-1]] = value
    return change


def both(*changes):
    def change(d):
        for c in changes:
            c(d)
    return change


REP = ("sources", 0, "native_representation")
AXIS = (*REP, "axes", 1)
CONTRACT = ("sources", 0, "shape_contract")
A = {"axis": "feature"}
R = {"representation": "tabular_numeric"}
S = {"source": "nir"}

SCHEMA_CASES = [
    ("dataset_id_empty", setting(("dataset_id",), " "), {}),
    ("dataset_no_samples", setting(("sample_ids",), []), {}),
    ("dataset_duplicate_sample", setting(("sample_ids",), ["s1", "s2", "s1"]), {}),
    ("source_duplicate_id", lambda d: d["sources"].append(copy.deepcopy(src(d))), S),
    ("source_name_empty", setting(("sources", 0, "name"), ""), S),
    ("source_sample_key_empty", setting(("sources", 0, "sample_key"), " "), S),
    ("representation_container_empty", setting((*REP, "container"), ""), R),
    ("representation_unranked_not_ragged", setting((*REP, "rank"), None), R),
    ("representation_rank_axes_mismatch", setting((*REP, "rank"), 3), {**R, "rank": "3", "axes": "2"}),
    ("axis_name_empty", setting((*AXIS, "name"), ""), {}),
    ("axis_variable_and_sized", both(setting((*AXIS, "variable"), True), setting((*AXIS, "size"), 3)), A),
    ("axis_unit_empty", setting((*AXIS, "unit"), ""), A),
    ("coordinates_on_variable_axis", coordinate("numeric", explicit(1, 2), variable=True), A),
    ("grid_not_numeric", coordinate("categorical", grid(), size=3), A),
    ("grid_without_size", coordinate("numeric", grid()), A),
    ("grid_step_zero", coordinate("numeric", grid(step=0), size=3), A),
    ("grid_not_ordered", coordinate("numeric", grid(), ordered=False, size=3), A),
    ("coordinates_empty", coordinate("numeric", explicit()), A),
    ("coordinates_size_mismatch", coordinate("numeric", explicit(1, 2), size=3), {**A, "count": "2", "size": "3"}),
    ("numeric_coordinate_not_finite", coordinate("numeric", explicit(1, "a")), {**A, "value": '"a"'}),
    ("numeric_coordinates_not_monotonic", coordinate("numeric", explicit(1, 3, 2)), A),
    ("categorical_coordinate_not_string", coordinate("categorical", explicit("a", "")), {**A, "value": '""'}),
    ("categorical_coordinate_duplicated", coordinate("categorical", explicit("a", "b", "a")), {**A, "value": "a"}),
    ("datetime_coordinate_not_string", coordinate("datetime", explicit(1)), {**A, "value": "1"}),
    ("datetime_coordinate_not_canonical", coordinate("datetime", explicit("2024-01-01")), {**A, "value": "2024-01-01"}),
    ("datetime_coordinates_not_monotonic",
     coordinate("datetime", explicit("2024-01-01T00:00:00Z", "2024-01-03T00:00:00Z", "2024-01-02T00:00:00Z")), A),
    ("representation_no_sample_axis", setting((*REP, "axes", 0, "kind"), "feature"), R),
    ("shape_contract_unconstrained", setting(CONTRACT, {}), {}),
    ("shape_contract_axis_name_empty", setting(CONTRACT, {"axis_sizes": {"": {"exact": 1}}}), {}),
    ("axis_size_unconstrained", setting(CONTRACT, {"axis_sizes": {"feature": {}}}), A),
    ("axis_size_min_above_max", setting(CONTRACT, {"axis_sizes": {"feature": {"min": 3, "max": 2}}}),
     {**A, "min": "3", "max": "2"}),
    ("axis_size_exact_below_min", setting(CONTRACT, {"axis_sizes": {"feature": {"exact": 1, "min": 2}}}),
     {**A, "exact": "1", "min": "2"}),
    ("axis_size_exact_above_max", setting(CONTRACT, {"axis_sizes": {"feature": {"exact": 3, "max": 2}}}),
     {**A, "exact": "3", "max": "2"}),
    ("shape_contract_rank_mismatch", setting(CONTRACT, {"rank": 3}), {**S, **R, "rank": "3", "actual": "2"}),
    ("shape_contract_ragged", both(setting((*REP, "ragged"), True), setting(CONTRACT, {"rank": 2})), {**S, **R}),
    ("shape_contract_missing_axis", setting(CONTRACT, {"axis_sizes": {"time": {"exact": 1}}}), {**S, "axis": "time"}),
    ("shape_contract_size_violated",
     both(setting((*AXIS, "size"), 3), setting(CONTRACT, {"axis_sizes": {"feature": {"exact": 4}}})),
     {**S, **A, "size": "3"}),
    ("shape_contract_size_unknown", setting(CONTRACT, {"axis_sizes": {"feature": {"exact": 4}}}), {**S, **A}),
    ("metadata_schema_no_fields", setting(("metadata_schema",), {"fields": {}}), {}),
    ("metadata_field_name_empty", setting(("metadata_schema",), {"fields": {"": {"kind": "number"}}}), {}),
    ("metadata_field_no_allowed_values", setting(("metadata_schema",), {"fields": {"site": {"kind": "categorical"}}}),
     {"field": "site"}),
    ("metadata_field_unit_empty", setting(("metadata_schema",), {"fields": {"age": {"kind": "number", "unit": ""}}}),
     {"field": "age"}),
    ("group_duplicate_id", lambda d: d["groups"].append(copy.deepcopy(d["groups"][0])), {"group": "g"}),
    ("group_unknown_source", setting(("groups", 0, "source_id"), "raman"), {"group": "g", "source": "raman"}),
    ("group_column_empty", setting(("groups", 0, "column"), " "), {"group": "g"}),
    ("group_metadata_key_empty", setting(("groups", 0, "metadata"), {"": 1}), {"group": "g"}),
    ("fold_duplicate_id", lambda d: d["folds"].append(copy.deepcopy(d["folds"][0])), {"fold": "f"}),
    ("fold_unknown_group", setting(("folds", 0, "group_id"), "h"), {"fold": "f", "group": "h"}),
    ("fold_id_empty", setting(("folds", 0, "id"), ""), {}),
    ("fold_without_split", setting(("folds", 0), {"id": "f"}), {"fold": "f"}),
    ("fold_split_column_empty", setting(("folds", 0, "split_column"), ""), {"fold": "f"}),
    ("fold_metadata_key_empty", setting(("folds", 0, "metadata"), {" ": 1}), {"fold": "f"}),
]


def model_input(change):
    d = json.loads(_ostrel.tabular_numeric_model_input_spec_json())
    change(d)
    return d


PORT = ("ports", 0)
MODEL_INPUT_CASES = [
    ("model_input_no_ports", setting(("ports",), []), {}),
    ("port_name_empty", setting((*PORT, "name"), ""), {}),
    ("port_name_unsupported", setting((*PORT, "name"), "x y"), {"port": "x y"}),
    ("port_no_representations", setting((*PORT, "accepted_representations"), []), {"port": "x"}),
    ("port_no_types", setting((*PORT, "accepted_types"), []), {"port": "x"}),
    ("port_duplicate_name", lambda d: d["ports"].append(copy.deepcopy(d["ports"][0])), {"port": "x"}),
]


def registry(change):
    d = json.loads(_ostrel.builtin_adapter_registry_json())
    change(d)
    return d


ADAPTER = ("adapters", 0)
AD = {"adapter": "spectra.flatten"}
REGISTRY_CASES = [
    ("adapter_name_empty", setting((*ADAPTER, "id"), " "), {}),
    ("adapter_name_unsupported", setting((*ADAPTER, "id"), "a b"), {"adapter": "a b"}),
    ("adapter_version_empty", setting((*ADAPTER, "version"), ""), {}),
    ("adapter_version_unsupported", setting((*ADAPTER, "version"), "1 0"), {"version": "1 0"}),
    ("adapter_not_deterministic", setting((*ADAPTER, "deterministic"), False), AD),
    ("adapter_stateful_stateless_scope", setting((*ADAPTER, "stateful"), True), AD),
    ("adapter_duplicate_id", lambda d: d["adapters"].append(copy.deepcopy(d["adapters"][0])), AD),
]


def data_plan(change):
    d = {"id": "p", "output_representation": "t", "steps": [
        {"kind": "materialize", "source_id": "nir", "output_representation": "t", "fit_scope": "stateless",
         "metadata": {"output": "a"}},
        {"kind": "adapt", "adapter_id": "x", "input_representation": "t", "output_representation": "t",
         "fit_scope": "stateless", "metadata": {"input": "a", "output": "b"}},
    ]}
    change(d)
    return d


STEP1 = ("steps", 1)
P0 = {"plan": "p", "step": "0"}
P1 = {"plan": "p", "step": "1"}
PLAN_CASES = [
    ("plan_id_empty", setting(("id",), ""), {}),
    ("plan_no_steps", setting(("steps",), []), {"plan": "p"}),
    ("step_adapt_without_adapter", setting((*STEP1, "adapter_id"), None), P1),
    ("step_materialize_without_source", setting(("steps", 0, "source_id"), None), P0),
    ("step_adapter_id_empty", setting((*STEP1, "adapter_id"), " "), P1),
    ("step_input_not_string", setting((*STEP1, "metadata", "input"), 1), P1),
    ("step_inputs_not_array", setting((*STEP1, "metadata", "inputs"), "a"), P1),
    ("step_inputs_empty", setting((*STEP1, "metadata", "inputs"), []), P1),
    ("step_inputs_not_strings", setting((*STEP1, "metadata", "inputs"), ["a", 2]), P1),
    ("step_first_not_materialize", lambda d: d["steps"].reverse(), P0),
    ("step_input_unknown", setting((*STEP1, "metadata", "input"), "z"), {**P1, "input": "z"}),
    ("step_input_representation_mismatch", setting((*STEP1, "input_representation"), "u"),
     {**P1, "input": "a", "produced": "t", "expected": "u"}),
    ("step_output_not_string", setting((*STEP1, "metadata", "output"), ""), P1),
    ("step_duplicate_output", setting((*STEP1, "metadata", "output"), "a"), {**P1, "output": "a"}),
    ("plan_output_mismatch", setting(("output_representation",), "u"), {"plan": "p"}),
]


def row(obs, sample, **kw):
    return dict(observation_id=obs, sample_id=sample, **kw)


AUG = row("o3", "s2", augmented=True, origin_id="o1", augmentation={"transform_id": "shift"})


def relations(*changes_or_rows):
    """A table of rows o1 (s1, group g), o2 (s2) and the augmented o3, with
    changes applied or rows appended."""
    d = {"rows": [row("o1", "s1", group_id="g"), row("o2", "s2"), copy.deepcopy(AUG)]}
    for c in changes_or_rows:
        if callable(c):
            c(d)
        else:
            d["rows"].append(c)
    return d


O3 = {"observation": "o3"}
RELATION_CASES = [
    ("relations_no_rows", lambda: {"rows": []}, {}),
    ("observation_duplicate_id", lambda: relations(row("o2", "s3")), {"observation": "o2"}),
    ("augmented_without_origin", lambda: relations(lambda d: d["rows"][2].pop("origin_id")), O3),
    ("origin_without_augmentation", lambda: relations(row("o4", "s2", origin_id="o1")), {"observation": "o4"}),
    ("augmentation_transform_empty", lambda: relations(setting(("rows", 2, "augmentation", "transform_id"), " ")), {}),
    ("augmentation_params_not_digest",
     lambda: relations(setting(("rows", 2, "augmentation", "params_fingerprint"), "ab")), {"transform": "shift"}),
    ("augmentation_metadata_key_empty", lambda: relations(setting(("rows", 2, "augmentation", "metadata"), {"": 1})),
     {"transform": "shift"}),
    ("augmentation_without_augmented",
     lambda: relations(row("o4", "s2", augmentation={"transform_id": "shift"})), {"observation": "o4"}),
    ("observation_own_origin", lambda: relations(setting(("rows", 2, "origin_id"), "o3")), O3),
    ("sample_conflicting_groups", lambda: relations(row("o4", "s1", group_id="h")),
     {"sample": "s1", "first": "g", "group": "h"}),
    ("origin_not_observation", lambda: relations(setting(("rows", 2, "origin_id"), "o9")), {"origin": "o9"}),
]


def fold_set(change=lambda d: None):
    """Samples s1, s2, s3 in two folds, each validated once."""
    d = {"id": "fs", "sample_ids": ["s1", "s2", "s3"], "sample_groups": {"s1": "g"}, "folds": [
        {"fold_id": "k0", "train_sample_ids": ["s2", "s3"], "validation_sample_ids": ["s1"]},
        {"fold_id": "k1", "train_sample_ids": ["s1"], "validation_sample_ids": ["s2", "s3"]},
    ]}
    change(d)
    return d


K0 = ("folds", 0)
F0 = {"fold": "k0"}
FOLD_CASES = [
    ("fold_set_id_empty", setting(("id",), ""), {}),
    ("fold_set_no_samples", setting(("sample_ids",), []), {}),
    ("fold_set_no_folds", setting(("folds",), []), {}),
    ("fold_set_duplicate_sample", setting(("sample_ids",), ["s1", "s2", "s3", "s2"]), {"sample": "s2"}),
    ("sample_groups_unknown_sample", setting(("sample_groups",), {"s9": "g"}), {"sample": "s9"}),
    ("fold_assignment_id_empty", setting((*K0, "fold_id"), " "), {}),
    ("fold_assignment_duplicate_id", setting(("folds", 1, "fold_id"), "k0"), F0),
    ("fold_train_duplicate_sample", setting((*K0, "train_sample_ids"), ["s2", "s3", "s2"]), {**F0, "sample": "s2"}),
    ("fold_validation_duplicate_sample", setting((*K0, "validation_sample_ids"), ["s1", "s1"]),
     {**F0, "sample": "s1"}),
    ("fold_no_validation", setting((*K0, "validation_sample_ids"), []), F0),
    ("fold_unknown_sample", setting((*K0, "train_sample_ids"), ["s2", "s9"]), {**F0, "sample": "s9"}),
    ("fold_train_validation_overlap", setting((*K0, "train_sample_ids"), ["s1", "s2"]), {**F0, "sample": "s1"}),
    ("fold_group_leak", setting(("sample_groups",), {"s1": "g", "s2": "g"}), {**F0, "group": "g"}),
    ("sample_validation_count", setting(("folds", 1, "validation_sample_ids"), ["s2"]),
     {"sample": "s3", "count": "0"}),
]

# Against a relation table of s1, s2, s3 (o3 of s3 augmented from o1 of s1).
CROSS_TABLE = {"rows": [row("o1", "s1"), row("o2", "s2"),
                        row("o3", "s3", augmented=True, origin_id="o1", augmentation={"transform_id": "t"})]}
CROSS_CASES = [
    ("fold_set_missing_relation_sample",
     (fold_set(), {"rows": [*CROSS_TABLE["rows"], row("o4", "s0")]}), {"fold_set": "fs", "sample": "s0"}),
    ("fold_set_sample_not_in_relations", (fold_set(), {"rows": CROSS_TABLE["rows"][:2]}),
     {"fold_set": "fs", "sample": "s3"}),
    ("fold_set_group_conflicts_with_relations", (fold_set(), {"rows": [row("o1", "s1", group_id="h"),
                                                                       *CROSS_TABLE["rows"][1:]]}),
     {"fold_set": "fs", "group": "g", "sample": "s1", "relation_group": "h"}),
    ("relation_group_leak",
     (fold_set(setting(("sample_groups",), {})), {"rows": [row("o1", "s1", group_id="h"), row("o2", "s2", group_id="h"),
                                                            CROSS_TABLE["rows"][2]]}),
     {"fold": "k0", "group": "h"}),
    ("relation_origin_leak", (fold_set(setting(("sample_groups",), {})), CROSS_TABLE), {"fold": "k0", "origin": "o1"}),
]


# Envelope cases take the built envelope (a fixture) as their argument.
def q(*records, **kw):
    return cohort([relation(*r) if isinstance(r, tuple) else r for r in records], **kw)


EXTERNAL = dict(role="external_test", target_fp=FULL)


def record_set(*records):
    """A cohort of these relation records as they are, with fingerprints
    that are placeholders: the relation set's own rules fail first."""
    records = [relation(*r) if isinstance(r, tuple) else r for r in records]
    c = q(("x", "t1"), set_fp=FULL)
    c["relations"] = {"records": records}
    return c


ENVELOPE_CASES = [
    ("envelope_unsupported_version", lambda e: envelope_with(e, schema_version=3), {"version": "3"}),
    ("envelope_v2_without_cohort", lambda e: v2(e, None), {}),
    ("cohort_fingerprint_not_digest", lambda e: v2(e, dict(q(("q1", "t1")), cohort_fingerprint="x")), {}),
    ("cohort_physical_ids_invalid", lambda e: v2(e, q(("q1", "t1"), physical=["t2", "t1"])), {}),
    ("cohort_origin_ids_invalid", lambda e: v2(e, q(("q1", "t1"), origin=["t1", "t1"])), {}),
    ("cohort_target_names_invalid", lambda e: v2(e, dict(q(("q1", "t1")), target_names=["y", "y"])), {}),
    ("cohort_data_content_not_digest", lambda e: v2(e, dict(q(("q1", "t1")), data_content_fingerprint="0")), {}),
    ("cohort_target_content_not_digest", lambda e: v2(e, q(("q1", "t1"), target_fp="ab")), {}),
    ("cohort_target_content_role", lambda e: v2(e, q(("q1", "t1"), target_fp=FULL)), {}),
    ("relation_set_empty", lambda e: v2(e, q(set_fp=FULL, physical=["t1"], origin=["t1"])), {}),
    ("relation_duplicate_observation", lambda e: v2(e, record_set(("q1", "t1"), ("q1", "t2"))), {"observation": "q1"}),
    ("relation_text_invalid", lambda e: v2(e, record_set(relation("q1", "t1", quality_flag=" "))),
     {"observation": "q1", "field": "quality_flag"}),
    ("relation_source_sample_without_source",
     lambda e: v2(e, record_set(relation("q1", "t1", unit_level="source_sample"))), {}),
    ("relation_combo_without_derived_unit", lambda e: v2(e, record_set(relation("q1", "t1", unit_level="combo"))), {}),
    ("relation_duplicate_unit", lambda e: v2(e, record_set(relation("q1", "t1", unit_id="u"),
                                                           relation("q2", "t1", unit_id="u"))), {}),
    ("relation_weight_invalid", lambda e: v2(e, record_set(relation("q1", "t1", sample_influence_weight=0))), {}),
    ("relation_components_without_combo",
     lambda e: v2(e, record_set(relation("q1", "t1", component_observation_ids=["q1"]))), {}),
    ("relation_combo_invalid", lambda e: v2(e, record_set(relation("q1", "t1", unit_level="combo", derived_unit_id="u"))),
     {}),
    ("relation_combo_component_invalid",
     lambda e: v2(e, record_set(relation("q1", "t1", unit_level="combo", derived_unit_id="u",
                                         component_observation_ids=["q9"]))), {}),
    ("cohort_relation_fingerprint_mismatch", lambda e: v2(e, q(("q1", "t1"), set_fp=FULL)), {}),
    ("cohort_ids_not_covering", lambda e: v2(e, q(("q1", "t1"), physical=["t1", "t2"])), {}),
    ("cohort_fingerprint_mismatch", lambda e: v2(e, dict(q(("q1", "t1")), cohort_fingerprint=FULL)), {}),
    ("envelope_external_test_without_relations",
     lambda e: v2(e, q(("q1", "t1"), **EXTERNAL), coordinator_relations=None, relation_fingerprint=None), {}),
    ("cohort_overlaps_training", lambda e: v2(e, q(("q1", "s1"), **EXTERNAL)), {}),
    ("envelope_schema_fingerprint_not_digest", lambda e: envelope_with(e, schema_fingerprint="abc"), {}),
    ("envelope_plan_fingerprint_not_digest", lambda e: envelope_with(e, plan_fingerprint="abc"), {}),
    ("envelope_plan_fingerprint_mismatch", lambda e: envelope_with(e, plan_fingerprint=FULL),
     lambda e: {"expected": FULL, "actual": json.loads(e)["plan_fingerprint"]}),
    ("envelope_relation_fingerprint_not_digest", lambda e: envelope_with(e, relation_fingerprint="g" * 64), {}),
    ("envelope_relation_fingerprint_without_relations", lambda e: envelope_with(e, coordinator_relations=None), {}),
    ("envelope_data_content_not_digest", lambda e: envelope_with(e, data_content_fingerprint="x" * 64), {}),
    ("envelope_target_content_not_digest", lambda e: envelope_with(e, target_content_fingerprint="x"), {}),
]


# Rules no document can reach through decoding, with what stops it first.
UNREACHABLE = {
    # JSON numbers are finite: the reader refuses one out of range.
    ("schema", "grid_not_finite"): lambda: _ostrel.validate_dataset_schema_json(dumps(
        schema(coordinate("numeric", grid(), size=3))).replace('"start": 0', '"start": 1e999')),
    # Decoding refuses a version 1 envelope with a cohort, in the same words.
    ("envelope", "envelope_v1_with_cohort"): None,
}

CHECKS = {
    "schema": lambda make: _ostrel.validate_dataset_schema_json(dumps(schema(make))),
    "model-input": lambda make: _ostrel.validate_model_input_spec_json(dumps(model_input(make))),
    "registry": lambda make: _ostrel.validate_adapter_registry_json(dumps(registry(make))),
    "plan": lambda make: _ostrel.validate_data_plan_json(dumps(data_plan(make))),
    "relations": lambda make: _ostrel.validate_sample_relation_table_json(dumps(make())),
    "folds": lambda make: _ostrel.validate_fold_set_json(dumps(fold_set(make))),
    "cross": lambda docs: _ostrel.validate_fold_set_against_sample_relations_json(*map(dumps, docs)),
}
CASES = [
    *[("schema", *c) for c in SCHEMA_CASES],
    *[("model-input", *c) for c in MODEL_INPUT_CASES],
    *[("registry", *c) for c in REGISTRY_CASES],
    *[("plan", *c) for c in PLAN_CASES],
    *[("relations", *c) for c in RELATION_CASES],
    *[("folds", *c) for c in FOLD_CASES],
    *[("cross", *c) for c in CROSS_CASES],
]


def failure(call):
    with pytest.raises(_ostrel.OstrelError) as info:
        call()
    return info.value


def assert_raised_by(kind, name, error, values):
    rule = RULES[kind, name]
    assert str(error) == rule.error_message(**values)
    assert error.code == rule.code


@pytest.mark.parametrize("kind, name, make, values", CASES, ids=[c[1] for c in CASES])
def test_planted_fault_fails_with_its_rule_message(kind, name, make, values):
    error = failure(lambda: CHECKS[kind](make))
    assert_raised_by("folds" if kind == "cross" else kind, name, error, values)


@pytest.mark.parametrize("name, make, values", ENVELOPE_CASES, ids=[c[0] for c in ENVELOPE_CASES])
def test_planted_envelope_fault_fails_with_its_rule_message(envelope, name, make, values):
    assert _ostrel.validate_coordinator_data_plan_envelope_json(envelope) is None
    error = failure(lambda: _ostrel.validate_coordinator_data_plan_envelope_json(dumps(make(envelope))))
    assert_raised_by("envelope", name, error, values(envelope) if callable(values) else values)


def test_every_base_document_is_valid():
    for kind in ("schema", "model-input", "registry", "plan", "folds"):
        assert CHECKS[kind](lambda d: None) is None, kind
    assert CHECKS["relations"](relations) is None
    assert CHECKS["cross"]((fold_set(setting(("sample_groups",), {})), {"rows": CROSS_TABLE["rows"][:2] + [
        row("o3", "s3")]})) is None


def test_every_rule_of_the_tables_has_a_planted_fault():
    covered = {("folds" if kind == "cross" else kind, name) for kind, name, *_ in CASES}
    covered |= {("envelope", name) for name, *_ in ENVELOPE_CASES}
    assert len(covered) == len(CASES) + len(ENVELOPE_CASES)  # no rule planted twice
    assert covered.isdisjoint(UNREACHABLE)
    assert sorted(covered | set(UNREACHABLE)) == sorted(RULES)
    assert not rules("request")  # checked while planning, by the planner's own failures
    with pytest.raises(ValueError):
        rules("dataset")


def test_unreachable_rules_are_stopped_by_decoding(envelope):
    error = failure(UNREACHABLE["schema", "grid_not_finite"])
    assert error.code == "serialization_error" and "number out of range" in str(error)
    error = failure(lambda: _ostrel.validate_coordinator_data_plan_envelope_json(
        dumps(envelope_with(envelope, predict_cohort=None))))
    assert error.code == "serialization_error"
    assert str(error).endswith(RULES["envelope", "envelope_v1_with_cohort"].message)


# --- check order: two faults of neighbouring rules report the earlier rule ------

ORDER = [
    # (kind, first rule, its values, second rule, the change planting both)
    ("schema", "source_sample_key_empty", S, "representation_container_empty",
     both(setting(("sources", 0, "sample_key"), ""), setting((*REP, "container"), ""))),
    ("schema", "axis_variable_and_sized", A, "axis_unit_empty",
     both(setting((*AXIS, "variable"), True), setting((*AXIS, "size"), 3), setting((*AXIS, "unit"), ""))),
    ("schema", "coordinates_size_mismatch", {**A, "count": "1", "size": "3"}, "numeric_coordinate_not_finite",
     coordinate("numeric", explicit("a"), size=3)),
    ("schema", "representation_no_sample_axis", R, "shape_contract_unconstrained",
     both(setting((*REP, "axes", 0, "kind"), "feature"), setting(CONTRACT, {}))),
    ("schema", "axis_size_exact_above_max", {**A, "exact": "3", "max": "2"}, "shape_contract_missing_axis",
     setting(CONTRACT, {"axis_sizes": {"feature": {"exact": 3, "max": 2}, "time": {"exact": 1}}})),
    ("schema", "group_column_empty", {"group": "g"}, "group_metadata_key_empty",
     both(setting(("groups", 0, "column"), ""), setting(("groups", 0, "metadata"), {"": 1}))),
    ("schema", "fold_unknown_group", {"fold": "f", "group": "h"}, "fold_id_empty", setting(("folds", 0), {
        "id": "f", "group_id": "h", "split_column": ""})),
    ("registry", "adapter_stateful_stateless_scope", AD, "adapter_duplicate_id",
     lambda d: d["adapters"].append(dict(d["adapters"][0], stateful=True))),
    ("plan", "step_input_representation_mismatch", {**P1, "input": "a", "produced": "t", "expected": "u"},
     "step_output_not_string",
     both(setting((*STEP1, "input_representation"), "u"), setting((*STEP1, "metadata", "output"), ""))),
    ("folds", "fold_train_validation_overlap", {**F0, "sample": "s1"}, "fold_group_leak",
     both(setting((*K0, "train_sample_ids"), ["s1", "s2"]), setting(("sample_groups",), {"s1": "g", "s2": "g"}))),
    ("folds", "fold_group_leak", {**F0, "group": "g"}, "sample_validation_count",
     both(setting(("sample_groups",), {"s1": "g", "s2": "g"}), setting(("folds", 1, "validation_sample_ids"), ["s2"]))),
]
RELATION_ORDER = [
    # Within one row, and the last row's before the table's origins.
    ("observation_duplicate_id", {"observation": "o2"}, "augmented_without_origin", relations(row("o2", "s3", augmented=True))),
    ("augmentation_metadata_key_empty", {"transform": "shift"}, "augmentation_without_augmented",
     relations(row("o4", "s2", augmentation={"transform_id": "shift", "metadata": {"": 1}}))),
    ("observation_duplicate_id", {"observation": "o1"}, "sample_conflicting_groups",
     relations(row("o1", "s1", group_id="h"))),
    ("sample_conflicting_groups", {"sample": "s1", "first": "g", "group": "h"}, "augmented_without_origin",
     relations(row("o4", "s1", group_id="h", augmented=True))),
    ("observation_own_origin", {"observation": "o3"}, "origin_not_observation",
     relations(setting(("rows", 2, "origin_id"), "o3"), row("o4", "s2", augmented=True, origin_id="o9"))),
]


@pytest.mark.parametrize("kind, first, values, second, change", ORDER, ids=[f"{o[1]}-{o[3]}" for o in ORDER])
def test_two_faults_report_the_rule_the_table_puts_first(kind, first, values, second, change):
    names = [rule.name for rule in rules(kind)]
    assert names.index(first) < names.index(second)
    assert_raised_by(kind, first, failure(lambda: CHECKS[kind](change)), values)


@pytest.mark.parametrize("first, values, second, doc", RELATION_ORDER, ids=[f"{o[0]}-{o[2]}" for o in RELATION_ORDER])
def test_two_relation_faults_report_the_rule_the_table_puts_first(first, values, second, doc):
    names = [rule.name for rule in rules("relations")]
    assert names.index(first) < names.index(second)
    assert_raised_by("relations", first, failure(lambda: CHECKS["relations"](lambda: doc)), values)


def test_two_envelope_faults_report_the_rule_the_table_puts_first(envelope):
    names = [rule.name for rule in rules("envelope")]
    pairs = [
        ("relation_duplicate_observation", {"observation": "q1"}, "relation_text_invalid",
         record_set(("q0", "t1"), ("q1", "t1"), relation("q1", "t1", rep_id=""))),
        ("relation_duplicate_unit", {}, "relation_weight_invalid",
         record_set(relation("q1", "t1", unit_id="u"), relation("q2", "t1", unit_id="u", sample_influence_weight=-1))),
        ("cohort_target_content_role", {}, "relation_set_empty", q(target_fp=FULL, physical=["t1"], origin=["t1"])),
    ]
    for first, values, second, c in pairs:
        assert names.index(first) < names.index(second)
        error = failure(lambda: _ostrel.validate_coordinator_data_plan_envelope_json(dumps(v2(envelope, c))))
        assert_raised_by("envelope", first, error, values)
