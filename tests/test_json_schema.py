"""JSON Schemas of the document kinds, for editors: they accept every
document the library decodes, in object and positional form, describe every
field, and refuse the keys the library skips (those lint reports)."""

import functools
import json

import pytest

import _ostrel
import ostrel
from ostrel import _cli_schema, cli
from ostrel._documents import VALIDATORS
from ostrel._output import Output

jsonschema = pytest.importorskip("jsonschema")
from ostrel.diagnostics import KINDS, lint

from examples_util import example
from test_vectors import DATA, _plan_request

VECTOR_KINDS = {
    "dataset_schema": "schema", "model_input_spec": "model-input", "adapter_registry": "registry",
    "data_plan_request": "request", "data_plan": "plan", "sample_relation_table": "relations",
    "fold_set": "folds", "envelope": "envelope",
}


@functools.cache
def schema(kind):
    return ostrel.json_schema(kind)


@functools.cache
def validator(kind):
    return jsonschema.Draft7Validator(schema(kind))


def without_closed_objects(node):
    """The schema with every object open to unknown keys."""
    if isinstance(node, dict):
        return {k: without_closed_objects(v) for k, v in node.items() if (k, v) != ("additionalProperties", False)}
    if isinstance(node, list):
        return [without_closed_objects(v) for v in node]
    return node


def decodes(kind, text):
    """The library's verdict on a document's shape: it decodes (a contract
    rule may still fail it). A request is decoded by the planner alone."""
    try:
        VALIDATORS.get(kind, _plan_request)(text)
    except _ostrel.OstrelError as exc:
        return exc.code != "serialization_error"
    return True


def messages(errors):
    for e in errors:
        yield e.message
        yield from messages(e.context or [])


def documents(kind):
    """The example of `kind` and every reference document of that kind, as texts."""
    yield json.dumps(example(kind))
    if kind == "model-input":
        yield _ostrel.tabular_numeric_model_input_spec_json()
    with DATA.open(encoding="ascii") as f:
        for line in f:
            case = json.loads(line)
            if VECTOR_KINDS[case["doc"]] == kind:
                yield case["text"]


@pytest.mark.parametrize("kind", KINDS)
def test_every_document_the_library_decodes_is_valid(kind):
    # Lint-clean documents against the schema itself; the others (keys the
    # library skips) are refused by it, and valid once objects are left open.
    open_schema = jsonschema.Draft7Validator(without_closed_objects(schema(kind)))
    clean = with_unknown_keys = 0
    for text in documents(kind):
        if not decodes(kind, text):
            continue
        doc = json.loads(text)
        if lint(kind, text):
            assert not validator(kind).is_valid(doc), text
            assert open_schema.is_valid(doc), (text, jsonschema.exceptions.best_match(open_schema.iter_errors(doc)))
            with_unknown_keys += 1
        else:
            assert validator(kind).is_valid(doc), (text, jsonschema.exceptions.best_match(
                validator(kind).iter_errors(doc)))
            clean += 1
    assert clean and with_unknown_keys  # both branches ran


def positional(kind):
    """The example's root record in positional form: its values in the
    schema's field order, each absent one as the schema's default (or null);
    and how many elements the schema requires."""
    doc = example(kind)
    object_form, array_form = schema(kind)["oneOf"]
    fields = {k: v for k, v in object_form["properties"].items() if k != "$schema"}
    assert len(fields) == len(array_form["items"])
    return [doc.get(name, field.get("default")) for name, field in fields.items()], array_form["minItems"]


CUTS = {
    "every element": (lambda values, least: values, True),
    "the required elements": (lambda values, least: values[:least], True),
    "one element short": (lambda values, least: values[:least - 1], False),
    "one element too many": (lambda values, least: values + [None], False),
}


# A record whose every field is defaulted has no array that is too short.
@pytest.mark.parametrize("kind, cut", [(kind, cut) for kind in KINDS for cut in CUTS
                                       if cut != "one element short" or positional(kind)[1] > 0])
def test_positional_form_takes_the_elements_the_decoder_takes(kind, cut):
    values, least = positional(kind)
    shorten, accepted = CUTS[cut]
    doc = shorten(values, least)
    assert decodes(kind, json.dumps(doc)) is accepted
    assert validator(kind).is_valid(doc) is accepted


def edited(kind, steps, change):
    doc = example(kind)
    target = doc
    for step in steps:
        target = target[step]
    change(target)
    return doc


COORDINATES = ["sources", 0, "native_representation", "axes", 1, "coordinate", "values"]

# (kind, path of an object, misspelt key): the library skips it, lint reports it.
MISSPELT = [
    ("folds", [], "sample_group"),
    ("schema", ["sources", 0, "native_representation"], "signal_typ"),
    ("schema", COORDINATES, "stpe"),
    ("model-input", ["ports", 0], "multisource"),
    ("registry", ["adapters", 0], "losy"),
    ("request", ["planning_policy"], "max_hop"),
    ("plan", ["steps", 0], "adaptr_id"),
    ("relations", ["rows", 0], "exluded"),
    ("envelope", ["plan"], "isues"),
    ("envelope", ["coordinator_relations", "records", 0], "is_augmnted"),
]


@pytest.mark.parametrize("kind, steps, key", MISSPELT, ids=[f"{k}:{key}" for k, _, key in MISSPELT])
def test_a_misspelt_key_is_refused(kind, steps, key):
    doc = edited(kind, steps, lambda target: target.update({key: True}))
    text = json.dumps(doc)
    assert decodes(kind, text)
    assert [f.message for f in lint(kind, text)] == [f"unknown key `{key}`"]
    errors = list(validator(kind).iter_errors(doc))
    assert any(repr(key) in m and "unexpected" in m for m in messages(errors))


def with_version_2(extra):
    return lambda d: d.update({"schema_version": 2, **extra})


# Decoding rules the schemas state: (kind, path, change, decodes).
RULES = [
    ("folds", ["sample_ids"], lambda ids: ids.__setitem__(0, "s 1"), False),  # identifier grammar
    ("folds", ["sample_ids"], lambda ids: ids.__setitem__(0, "s" * 129), False),
    ("folds", ["sample_ids"], lambda ids: ids.__setitem__(0, "A-z_0.9"), True),
    ("plan", ["steps", 0], lambda s: s.update(kind="fold"), False),  # enumerations
    ("plan", ["steps", 0], lambda s: s.update(kind={"adapt": None}), True),
    ("plan", ["steps", 0], lambda s: s.update(kind={"adapt": 1}), False),
    ("relations", ["rows", 0], lambda r: r.update(group_id=None), True),  # null only where optional
    ("relations", ["rows", 0], lambda r: r.update(excluded=None), False),
    ("request", ["planning_policy"], lambda p: p.update(max_hops=-1), False),  # unsigned
    ("envelope", [], lambda e: e.update(schema_version=2 ** 32), False),
    ("model-input", [], lambda m: m.update(ports={}), False),
    ("model-input", [], lambda m: m.pop("ports"), False),  # required
    ("schema", COORDINATES, lambda c: c.pop("step"), False),
    ("schema", COORDINATES, lambda c: c.update(kind="explicit"), False),  # a grid's fields are no list's
    ("schema", ["sources", 0, "native_representation", "axes", 0], lambda a: a.update(label="x"), False),  # strict
    ("envelope", [], lambda e: e.update(predict_cohort=None), False),  # version 1 carries no cohort
    ("envelope", [], with_version_2({"predict_cohort": None}), True),
    ("envelope", [], with_version_2({"$schema": "envelope.schema.json"}), False),  # version 2: no key of its own
]


@pytest.mark.parametrize("kind, steps, change, accepted", RULES)
def test_schema_and_decoder_agree(kind, steps, change, accepted):
    doc = edited(kind, steps, change)
    assert decodes(kind, json.dumps(doc)) is accepted
    assert validator(kind).is_valid(doc) is accepted


@pytest.mark.parametrize("kind", KINDS)
def test_a_root_schema_key_is_accepted(kind):
    doc = {"$schema": f"https://example.org/{kind}.schema.json", **example(kind)}
    text = json.dumps(doc)
    assert lint(kind, text) == []
    assert decodes(kind, text)
    assert validator(kind).is_valid(doc)
    assert not validator(kind).is_valid({**doc, "$schema": 1})


def record_forms(kind):
    """Every record (and tagged value) of the schema: the root, then each
    definition that has an object or array form."""
    root = schema(kind)
    yield "$", root
    for name, definition in root["definitions"].items():
        yield name, definition


@pytest.mark.parametrize("kind", KINDS)
def test_every_field_is_described_and_defaults_are_values_of_their_field(kind):
    definitions = schema(kind)["definitions"]
    fields = 0
    for name, node in record_forms(kind):
        assert node.get("description"), name
        for form in node.get("oneOf", []):
            described = form["properties"].items() if form["type"] == "object" else enumerate(form["items"])
            for field, field_schema in described:
                assert field_schema.get("description"), (name, field)
                if "default" in field_schema:
                    check = jsonschema.Draft7Validator({**field_schema, "definitions": definitions})
                    assert check.is_valid(field_schema["default"]), (name, field)
                fields += 1
    assert fields > 2 * len(schema(kind)["oneOf"][0]["properties"])  # the definitions were walked too


@pytest.mark.parametrize("kind", KINDS)
def test_schemas_are_draft_7(kind):
    jsonschema.Draft7Validator.check_schema(schema(kind))
    assert schema(kind)["$schema"] == "http://json-schema.org/draft-07/schema#"


def test_unknown_kind_names_the_valid_ones():
    with pytest.raises(ValueError, match="unknown document kind 'fold'; expected one of schema, model-input"):
        ostrel.json_schema("fold")
    assert "json_schema" in ostrel.__all__


# --- the schema command ------------------------------------------------------


@pytest.fixture
def schema_command():
    """Parses a command line of the schema command alone."""
    import argparse

    parser = argparse.ArgumentParser(prog="ostrel")
    _cli_schema.add_parser(parser.add_subparsers(dest="command"))
    return lambda *argv: _cli_schema.run(parser.parse_args(["schema", *argv]), Output())


def test_schema_command_prints_the_schema_indented(schema_command, capsys):
    assert schema_command("folds") == 0
    printed = capsys.readouterr().out
    assert json.loads(printed) == schema("folds")
    assert printed.startswith('{\n  "$schema": ')


def test_schema_command_writes_every_kind(schema_command, capsys, tmp_path):
    target = tmp_path / "made" / "here"
    assert schema_command("--all", str(target)) == 0
    assert sorted(p.name for p in target.iterdir()) == sorted(f"{kind}.schema.json" for kind in KINDS)
    for kind in KINDS:
        assert json.loads((target / f"{kind}.schema.json").read_text(encoding="utf-8")) == schema(kind)
    assert capsys.readouterr().out.split() == [str(target / f"{kind}.schema.json") for kind in KINDS]


@pytest.mark.parametrize("argv", [[], ["folds", "--all", "d"], ["fold"]])
def test_schema_command_usage_errors(schema_command, capsys, argv):
    with pytest.raises(SystemExit) as exit_:
        schema_command(*argv)
    assert exit_.value.code == 2
    assert "usage: ostrel schema" in capsys.readouterr().err


def test_schema_command_reports_a_directory_it_cannot_make(schema_command, capsys, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    assert schema_command("--all", str(blocker / "sub")) == 2
    assert capsys.readouterr().err.startswith(f"{blocker / 'sub'}: cannot write the schemas: ")


def test_schema_through_the_command_line(capsys, tmp_path):
    assert cli.main(["schema", "envelope"]) == 0
    assert json.loads(capsys.readouterr().out) == schema("envelope")
    assert cli.main(["schema", "--all", str(tmp_path)]) == 0
    assert len(list(tmp_path.glob("*.schema.json"))) == len(KINDS)
    with pytest.raises(SystemExit):
        cli.main(["--json", "schema", "folds"])
