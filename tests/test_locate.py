"""locate: the JSON path (and position) of a document's first failure, for
failures the module reports with a position and for those it reports
without one."""

import json
import re
import pytest

import _ostrel
from ostrel.diagnostics import Location, locate
from ostrel._documents import VALIDATORS

from examples_util import EXAMPLE_FILES, EXAMPLES, example


def position(text, needle, nth):
    """Line and column (from 1) of the first byte of the nth occurrence of needle."""
    at = -1
    for _ in range(nth + 1):
        at = text.index(needle, at + 1)
    return text.count("\n", 0, at) + 1, at - (text.rfind("\n", 0, at) + 1) + 1


def edit(kind, change):
    doc = example(kind)
    change(doc)
    return json.dumps(doc, indent=2)


def setitem(steps, value):
    def change(doc):
        for step in steps[:-1]:
            doc = doc[step]
        doc[steps[-1]] = value
    return change


def duplicate_sample(doc):
    doc["sample_ids"].insert(3, doc["sample_ids"][1])


def leak_group(doc):
    fold = doc["folds"][0]
    doc["sample_groups"][fold["train_sample_ids"][0]] = doc["sample_groups"][fold["validation_sample_ids"][0]]


def repeat_unit(doc):
    records = doc["coordinator_relations"]["records"]
    records[3]["unit_id"] = records[1]["observation_id"]


# Failures without a position: (kind, change, path, note, (needle, occurrence) of
# the value at path). The value's position is checked against the text.
RULES = [
    ("schema", duplicate_sample, "$.sample_ids[3]", "duplicate sample id `S01-V2`", ('"S01-V2"', 1)),
    ("schema", setitem(["sources", 2, "id"], "nir"), "$.sources[2].id", None, ('"nir"', 1)),
    ("schema", setitem(["groups", 0, "source_id"], "nope"), "$.groups[0].source_id", None, ('"nope"', 0)),
    # Entities named by their map key.
    ("schema", lambda d: d["metadata_schema"]["fields"]["sex"].pop("allowed_values"), "$.metadata_schema.fields.sex",
     None, ('"sex": {', 0)),
    ("schema", lambda d: d["metadata_schema"]["fields"].update({"a[0].b": {"kind": "categorical"}}),
     '$.metadata_schema.fields["a[0].b"]', None, ('"a[0].b"', 0)),
    ("registry", lambda d: d["adapters"][5].update(id=d["adapters"][2]["id"]), "$.adapters[5].id", None,
     ('"spectra.raman_flatten"', 1)),
    ("model-input", setitem(["ports", 1, "name"], "spectra"), "$.ports[1].name", None, ('"spectra"', 1)),
    ("folds", lambda d: d["folds"][1]["train_sample_ids"].append(d["folds"][1]["train_sample_ids"][0]),
     "$.folds[1].train_sample_ids[18]", None, None),
    ("folds", setitem(["folds", 1, "fold_id"], "fold-1"), "$.folds[1].fold_id", None, ('"fold-1"', 1)),
    ("folds", leak_group, "$.folds[0].validation_sample_ids[0]",
     "validation sample `S01-V1` and train sample `S02-V1` are both in group `S01`", None),
    ("relations", lambda d: d["rows"][7].update(observation_id=d["rows"][2]["observation_id"]),
     "$.rows[7].observation_id", None, None),
    ("relations", setitem(["rows", 9, "augmented"], True), "$.rows[9].observation_id", None, None),
    ("plan", setitem(["steps", 1, "adapter_id"], None), "$.steps[1]", None, None),
    ("plan", setitem(["output_representation"], "zzz"), "$.output_representation", None, ('"zzz"', 0)),
    ("envelope", setitem(["schema_version"], 7), "$.schema_version", None, ("7", 0)),
    ("envelope", setitem(["plan_fingerprint"], "0" * 64), "$.plan_fingerprint", None, ('"' + "0" * 64, 0)),
    ("envelope", repeat_unit, "$.coordinator_relations.records[3]", "duplicate unit id `S01-V1.nir.r1.noise`", None),
    ("envelope", setitem(["coordinator_relations", "records", 2, "sample_influence_weight"], -1),
     "$.coordinator_relations.records[2].sample_influence_weight", "sample_influence_weight -1", ("-1", 0)),
]


@pytest.mark.parametrize("kind, change, path, note, where", RULES, ids=[f"{r[0]}:{r[2]}" for r in RULES])
def test_failures_without_position_are_placed_by_reading_again(kind, change, path, note, where):
    text = edit(kind, change)
    with pytest.raises(_ostrel.OstrelError) as failure:
        VALIDATORS[kind](text)
    assert " at line " not in str(failure.value)
    found = locate(kind, text)
    assert (found.path, found.note) == (path, note)
    assert found.line is not None and found.column is not None
    if where is not None:
        assert (found.line, found.column) == position(text, *where)


# Failures with a position: the path of the innermost value there, and the
# message's own line and column.
POSITIONED = [
    ("schema", setitem(["sources", 1, "granularity"], "per_sampl"), "$.sources[1].granularity"),
    ("schema", lambda d: d.pop("dataset_id"), "$"),
    ("schema", setitem(["sources", 0, "native_representation", "axes", 0, "sise"], 1),
     "$.sources[0].native_representation.axes[0].sise"),
    # An identifier is checked once its list is read: the position is past
    # the list, the path is the value's.
    ("schema", setitem(["sample_ids", 2], "bad id"), "$.sample_ids[2]"),
    ("folds", lambda d: d["sample_groups"].update({"S01-V1": "bad group"}), '$.sample_groups["S01-V1"]'),
    ("folds", setitem(["sample_ids"], 3), "$.sample_ids"),
    ("relations", setitem(["rows", 4, "excluded"], "no"), "$.rows[4].excluded"),
    ("request", setitem(["planning_policy", "max_hops"], -1), "$.planning_policy.max_hops"),
    ("model-input", setitem(["ports", 0, "rank"], 1.5), "$.ports[0].rank"),
]


@pytest.mark.parametrize("kind, change, path", POSITIONED, ids=[f"{p[0]}:{p[2]}" for p in POSITIONED])
def test_positioned_failures_get_the_path_at_their_position(kind, change, path):
    text = edit(kind, change)
    found = locate(kind, text)
    assert found.path == path and found.note is None
    if kind != "request":
        with pytest.raises(_ostrel.OstrelError, match=f"at line {found.line} column {found.column}$"):
            VALIDATORS[kind](text)


VALID_FOLDS = '{"id": "f", "sample_ids": ["a"], "folds": [{"fold_id": "k", "train_sample_ids": [], "validation_sample_ids": ["a"]}]}'


@pytest.mark.parametrize("text, path", [
    ('{"id": "f", "sample_ids": ["a",\n  3', "$.sample_ids[1]"),
    ('{"id": "f", "sample_ids": ["a" "b"]}', "$.sample_ids"),
    ('{"id": "f", "id": "g"}', "$.id"),
    ('{"id": "f", "sample_ids": ["a"], "folds": [{"fold_id": "k", "train_sample_ids": [],', "$.folds[0]"),
    (VALID_FOLDS + " x", "$"),
    ("", "$"),
])
def test_syntax_failures_take_the_path_of_what_was_open(text, path):
    with pytest.raises(_ostrel.OstrelError) as failure:
        _ostrel.validate_fold_set_json(text)
    line, column = map(int, re.search(r"at line (\d+) column (\d+)$", str(failure.value)).groups())
    assert locate("folds", text) == Location(path, line, column, None)


def test_envelope_second_stage_failures_are_read_again_from_the_text():
    text = edit("envelope", setitem(["plan", "steps", 1, "fit_scope"], "stateful"))
    with pytest.raises(_ostrel.OstrelError) as failure:
        _ostrel.validate_coordinator_data_plan_envelope_json(text)
    assert str(failure.value).endswith("expected one of `stateless`, `fold_train`, `full_train`, `inference_only`")
    found = locate("envelope", text)
    assert found.path == "$.plan.steps[1].fit_scope"
    assert found.line == position(text, '"stateful"', 0)[0]
    line = text.splitlines()[found.line - 1]
    assert line[: found.column].endswith('"stateful"')


def test_envelope_missing_field_points_at_the_end_of_the_document():
    text = edit("envelope", lambda d: d.pop("schema_fingerprint"))
    found = locate("envelope", text)
    assert found.path == "$" and found.line == text.count("\n") + 1


@pytest.mark.parametrize("kind", sorted(EXAMPLE_FILES))
def test_valid_documents_have_no_location(kind):
    assert locate(kind, (EXAMPLES / EXAMPLE_FILES[kind]).read_text(encoding="utf-8")) is None


def test_keys_that_need_quoting_are_written_as_json_strings():
    text = '{"id": "f", "sample_ids": ["a"], "folds": [], "sample_groups": {"a b": 1}}'
    found = locate("folds", text)
    assert found.path == '$.sample_groups["a b"]'


def test_unknown_kind():
    with pytest.raises(ValueError):
        locate("schemas", "{}")


def mutations(text, count, seed):
    """Deterministic damaged copies: cuts, dropped and replaced bytes."""
    import random

    rng = random.Random(seed)
    for _ in range(count):
        at = rng.randrange(len(text))
        how = rng.randrange(3)
        if how == 0:
            yield text[:at]
        elif how == 1:
            yield text[:at] + text[at + 1:]
        else:
            yield text[:at] + rng.choice('{}[],:"x0- \n\\') + text[at + 1:]


@pytest.mark.parametrize("kind", sorted(VALIDATORS))
def test_a_location_exactly_when_validation_fails(kind):
    # Damaged documents of every kind: locate agrees with the module on
    # whether there is a failure, and its position is the message's own
    # when the message has one.
    text = json.dumps(example(kind), indent=1)
    for damaged in mutations(text, 150, seed=len(kind)):
        found = locate(kind, damaged)
        try:
            VALIDATORS[kind](damaged)
        except _ostrel.OstrelError as failure:
            assert found is not None, damaged
            assert found.path.startswith("$")
            m = re.search(r" at line (\d+) column (\d+)$", str(failure))
            if m:
                assert (found.line, found.column) == tuple(map(int, m.groups()))
        else:
            assert found is None


# --- texts nested past the walk (200 levels) ------------------------------------

@pytest.mark.parametrize("kind, path, column", [
    ("relations", "$[0][0]", 3), ("model-input", "$[0][0]", 3), ("registry", "$[0][0]", 3),
    ("schema", "$", 1), ("folds", "$", 1),
    # decoding's own limit is reached first: the path of the list it stopped at
    ("envelope", "$" + "[0]" * 127, 128),
])
def test_a_failure_in_a_deeply_nested_text_gets_its_own_path(kind, path, column):
    text = "[" * 300 + "]" * 300
    with pytest.raises(_ostrel.OstrelError, match=f"at line 1 column {column}$"):
        VALIDATORS[kind](text)
    assert locate(kind, text) == Location(path, 1, column, None)


@pytest.mark.parametrize("depth", [150, 250])
def test_deeply_nested_unknown_values_are_placed_exactly_or_not_at_all(depth):
    # Decoding skips an unknown key's value at any depth. A reader failure
    # inside it gets its exact path, or, deeper than the walk goes, none...
    text = '{"id": "f", "zz": ' + "[" * depth + "1 2" + "]" * depth + "}"
    path = "$.zz" + "[0]" * (depth - 1) if depth < 200 else "$"
    assert locate("folds", text) == Location(path, 1, 21 + depth, None)
    # ...and a rule failure after it is not given a place the module's
    # searches, which stop 200 levels down, could have got wrong.
    text = '{"zz": ' + "[" * depth + "]" * depth + ', "id": "f", "sample_ids": ["a", "a"], "folds": []}'
    with pytest.raises(_ostrel.OstrelContractError):
        _ostrel.validate_fold_set_json(text)
    expected = Location("$.folds", 1, text.index('"folds"') + 10, None) if depth < 200 else \
        Location("$", None, None, None)
    assert locate("folds", text) == expected
