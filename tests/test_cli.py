"""The ``ostrel`` command line, end to end in a child process, on the bundled
examples and on broken copies of them; plus the README's document examples
and the pre-commit hooks, which both go through the same command line."""

import importlib.resources
import importlib.util
import json
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import _ostrel
from ostrel import _format

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
EX = {name: EXAMPLES / f"{name}.json" for name in
      ("schema", "model_input", "request", "relations", "folds", "plan", "envelope")}


def run(*args, stdin=None, cwd=ROOT):
    proc = subprocess.run([sys.executable, "-P", "-m", "ostrel", *map(str, args)],
                          input=stdin, capture_output=True, cwd=cwd, timeout=300)
    return proc.returncode, proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")


def text(name):
    return EX[name].read_text(encoding="utf-8")


def write(path, doc):
    path.write_text(doc if isinstance(doc, str) else json.dumps(doc), encoding="utf-8")
    return path


def plan_args(*extra, model_input=EX["model_input"]):
    return ("plan", "--schema", EX["schema"], "--model-input", model_input, *extra)


def assert_one_error_line(err, label):
    lines = err.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"{label}: "), err
    assert "Traceback" not in err


# --- the examples -----------------------------------------------------------

@pytest.mark.parametrize("kind, name", [
    ("schema", "schema"), ("model-input", "model_input"), ("relations", "relations"),
    ("folds", "folds"), ("plan", "plan"), ("envelope", "envelope"),
])
def test_every_example_validates(kind, name):
    assert run("validate", kind, EX[name]) == (0, f"{EX[name]}: ok\n", "")


@pytest.mark.parametrize("kind, name, function", [
    ("schema", "schema", _ostrel.dataset_schema_fingerprint_json),
    ("plan", "plan", _ostrel.data_plan_fingerprint_json),
    ("relations", "relations", _ostrel.sample_relation_table_fingerprint_json),
    ("folds", "folds", _ostrel.fold_set_fingerprint_json),
])
def test_fingerprint_prints_the_bare_digest(kind, name, function):
    status, out, err = run("fingerprint", kind, EX[name])
    assert (status, err) == (0, "")
    assert out == function(text(name)) + "\n"
    assert re.fullmatch(r"[0-9a-f]{64}\n", out)


def test_checked_in_plan_and_envelope_rebuild_to_the_same_bytes():
    status, out, err = run(*plan_args("--request", EX["request"], "--pretty"))
    assert (status, err) == (0, "")
    assert out.encode() == EX["plan"].read_bytes()
    status, out, err = run("envelope", "build", "--schema", EX["schema"], "--plan", EX["plan"],
                           "--relations", EX["relations"], "--pretty")
    assert (status, err) == (0, "")
    assert out.encode() == EX["envelope"].read_bytes()
    # and the envelope binds exactly these documents
    envelope = json.loads(out)
    assert envelope["schema_fingerprint"] == _ostrel.dataset_schema_fingerprint_json(text("schema"))
    assert envelope["relation_fingerprint"] == _ostrel.sample_relation_table_fingerprint_json(text("relations"))
    assert envelope["plan"] == json.loads(text("plan"))


def test_examples_plan_against_the_builtin_registry_as_intended():
    plan = json.loads(text("plan"))
    kinds = [(s["kind"], s["source_id"], s["adapter_id"]) for s in plan["steps"]]
    assert kinds == [
        ("materialize", "nir", None), ("adapt", "nir", "spectra.identity_features"),
        ("materialize", "raman", None), ("adapt", "raman", "spectra.raman_flatten"),
        ("align", None, None), ("join", None, None),
        ("materialize", "clinical", None), ("join", None, None),
    ]
    assert plan["issues"] == []


def test_check_folds_on_the_examples():
    assert run("check-folds", EX["folds"], EX["relations"]) == (
        0, f"{EX['folds']}: ok against {EX['relations']}\n", "")


def test_demo_runs_the_whole_job():
    status, out, err = run("demo", "examples")
    assert (status, err) == (0, "")
    for expected in ("examples/schema.json", "port spectra <- tabular_numeric",
                     "examples/plan.json: identical to the rebuilt plan",
                     "examples/envelope.json: identical to the rebuilt envelope",
                     _ostrel.dataset_schema_fingerprint_json(text("schema")), "all checks passed"):
        assert expected in out


def test_demo_reports_a_stale_envelope_and_a_broken_document(tmp_path):
    shutil.copytree(EXAMPLES, tmp_path / "ex")
    envelope = json.loads(text("envelope"))
    envelope["metadata"] = {"note": "edited by hand"}
    write(tmp_path / "ex" / "envelope.json", json.dumps(envelope, indent=2))
    status, out, err = run("demo", tmp_path / "ex")
    assert status == 1 and "DIFFERS from the rebuilt envelope" in out and "1 problem found" in out
    write(tmp_path / "ex" / "folds.json", "{")
    status, out, err = run("demo", tmp_path / "ex")
    assert status == 1 and f"{tmp_path / 'ex' / 'folds.json'}: serialization error: EOF" in err
    assert run("demo", tmp_path / "nowhere")[0] == 2


# --- failures: exit status and standard error ---------------------------------

def _drop_first_sample(doc):
    doc["sample_ids"] = doc["sample_ids"] + doc["sample_ids"][:1]


@pytest.mark.parametrize("kind, name, content, message", [
    ("schema", "schema", "{", "serialization error: EOF while parsing an object at line 1 column 1"),
    ("schema", "schema", _drop_first_sample, "data contract validation failed: "
                                             "dataset schema contains duplicate sample ids"),
    ("model-input", "model_input", {"ports": [{"name": " p", "accepted_representations": [],
                                               "accepted_types": []}]},
     "data contract validation failed: input port ` p` contains unsupported characters"),
    ("registry", "registry", {"adapters": [{"id": "a", "version": "1", "input_type": "t",
                                            "input_representation": "r", "output_type": "t",
                                            "output_representation": "q", "cost": 1,
                                            "deterministic": False, "fit_scope": "stateless"}]},
     "data contract validation failed: adapter `a` is not deterministic"),
    ("relations", "relations", {"rows": []}, "data contract validation failed: sample relation table contains no rows"),
    ("folds", "folds", lambda d: d["folds"][0]["train_sample_ids"].append("S01-V1"),
     "data contract validation failed: fold `fold-1` has train/validation overlap at sample `S01-V1`"),
    ("envelope", "envelope", lambda d: d.update(plan_fingerprint=d["plan_fingerprint"].upper()),
     "plan fingerprint mismatch: expected "),
])
def test_contract_violation_exits_1_with_one_readable_line(tmp_path, kind, name, content, message):
    if callable(content):
        doc = json.loads(text(name))
        content(doc)
        content = doc
    path = write(tmp_path / f"{name}.json", content)
    status, out, err = run("validate", kind, path)
    assert (status, out) == (1, "")
    assert_one_error_line(err, str(path))
    assert err.startswith(f"{path}: {message}")


def report(*args, stdin=None):
    """A --json run: exactly one JSON document on standard output, nothing
    on standard error."""
    status, out, err = run(*args, stdin=stdin)
    assert err == "", err
    assert out.endswith("}\n") and out.count("\n") == 1, out
    return status, json.loads(out)


LOCATION_KEYS = ("file", "path", "line", "column", "note")


@pytest.mark.parametrize("args", [
    ("--json", "validate", "folds", "FILE"), ("validate", "folds", "--json", "FILE"),
    ("validate", "--format", "json", "folds", "FILE"), ("fingerprint", "folds", "FILE", "--json"),
])
def test_json_report_carries_the_descriptor_and_the_place(tmp_path, args):
    path = write(tmp_path / "folds.json", '{"id": "f",\n "sample_ids": ["s1", "s1"], "folds": []}')
    with pytest.raises(_ostrel.OstrelError) as caught:
        _ostrel.validate_fold_set_json(path.read_text())
    status, doc = report(*(str(path) if a == "FILE" else a for a in args))
    assert status == 1 and doc["ok"] is False
    [entry] = doc["files"]
    assert (entry["file"], entry["kind"], entry["ok"], entry["warnings"]) == (str(path), "folds", False, [])
    error = entry["error"]
    assert {k: v for k, v in error.items() if k not in LOCATION_KEYS} == json.loads(caught.value.descriptor_json)
    assert error["file"] == str(path)
    assert error["path"].startswith("$") and error["line"] == 2
    assert ("fingerprint" in entry) == ("fingerprint" in args)


@pytest.mark.parametrize("args, kinds", [
    (("validate", "schema", EX["schema"], EX["schema"]), ["schema", "schema"]),
    (("envelope", "validate", EX["envelope"]), ["envelope"]),
    (("check-folds", EX["folds"], EX["relations"]), ["folds", "relations"]),
    (("plan", "--schema", EX["schema"], "--model-input", EX["model_input"], "--request", EX["request"]),
     ["schema", "model-input", "request"]),
    (("envelope", "build", "--schema", EX["schema"], "--plan", EX["plan"]), ["schema", "plan"]),
])
def test_json_report_of_passing_commands(args, kinds):
    status, doc = report(*args, "--json")
    assert status == 0 and doc["ok"] is True
    assert [f["kind"] for f in doc["files"]] == kinds
    assert all(f["ok"] and f["error"] is None and f["warnings"] == [] for f in doc["files"])
    if args[0] == "plan":
        assert doc["plan"] == json.loads(text("plan")) and doc.get("error") is None
    if args[:2] == ("envelope", "build"):
        assert doc["envelope"]["plan"] == json.loads(text("plan"))


def test_json_report_names_a_cross_check_failure_and_the_fingerprints(tmp_path):
    status, doc = report("plan", "--schema", EX["schema"], "--id", "p", "--source", "uv", "--json")
    assert status == 1 and doc["ok"] is False and doc["plan"] is None
    assert doc["error"]["message"] == "data contract validation failed: data plan request references " \
                                      "unknown source `uv`"
    assert doc["files"][0]["ok"] is True  # the schema itself is fine
    bad = write(tmp_path / "bad.json", "{")
    status, doc = report("fingerprint", "folds", EX["folds"], bad, "--format", "json")
    assert status == 1
    assert [(f["file"], f["ok"], f["fingerprint"]) for f in doc["files"]] == [
        (str(EX["folds"]), True, _ostrel.fold_set_fingerprint_json(text("folds"))), (str(bad), False, None)]


@pytest.mark.parametrize("name, content, reason", [
    ("missing.json", None, "cannot read: No such file or directory"),
    ("", None, "cannot read: Is a directory"),
    ("latin1.json", '{"id":"caf\xe9"}'.encode("latin-1"), "not UTF-8 text: byte 10 (invalid continuation byte)"),
])
def test_unreadable_input_exits_2_without_traceback(tmp_path, name, content, reason):
    path = tmp_path / name
    if content is not None:
        path.write_bytes(content)
    for args in (("validate", "schema", path), ("fingerprint", "folds", path),
                 ("plan", "--schema", path, "--id", "p"), ("check-folds", path, EX["relations"])):
        status, out, err = run(*args)
        assert (status, out, err) == (2, "", f"{path}: {reason}\n"), args
    status, doc = report("--json", "validate", "plan", path)
    error = doc["files"][0]["error"]
    assert status == 2 and (error["code"], error["message"], error["file"]) == ("unreadable_input", reason, str(path))


@pytest.mark.parametrize("args, usage, complaint", [
    ((), "ostrel", "usage: ostrel"),
    (("validate", "dataset", "x.json"), "ostrel validate", "invalid choice: 'dataset'"),
    (("validate", "schema"), "ostrel validate", "the following arguments are required: FILE"),
    (("fingerprint", "envelope", "x.json"), "ostrel fingerprint", "invalid choice: 'envelope'"),
    (("plan", "--schema", "s.json"), "ostrel plan", "plan needs --request FILE or --id ID"),
    (("plan", "--schema", "s.json", "--request", "r.json", "--id", "p", "--allow-lossy"), "ostrel plan",
     "--request cannot be combined with --id, --allow-lossy"),
    (("plan", "--schema", "s.json", "--id", "p", "--max-hops", "-1"), "ostrel plan",
     "not a non-negative integer: '-1'"),
    (("plan", "--schema", "s.json", "--id", "p", "--sources", "nir"), "ostrel plan",
     "unrecognized arguments: --sources nir"),
    (("plan", "--schema", "s.json", "--id", "p", "--json", "--format", "text"), "ostrel plan",
     "cannot be combined with --format text"),
    (("plan", "--schema", "s.json", "--id", "p", "--explain", "--format", "dot"), "ostrel plan",
     "--explain works with --format json or text"),
    (("validate", "schema", "-", "-"), "ostrel validate", "standard input (-) can be given only once"),
    (("plan", "--schema", "-", "--registry", "-", "--id", "p"), "ostrel plan",
     "standard input (-) can be given only once"),
    (("envelope",), "ostrel envelope", "the following arguments are required: ACTION"),
    # --pretty only where there is a JSON document to indent, --json only where there is a report
    (("--pretty", "validate", "schema", "x.json"), "ostrel validate", "--pretty does nothing for validate"),
    (("validate", "schema", "x.json", "--pretty"), "ostrel validate", "unrecognized arguments: --pretty"),
    (("--pretty", "check-folds", "a.json", "b.json"), "ostrel check-folds", "--pretty does nothing"),
    (("--pretty", "envelope", "validate", "x.json"), "ostrel envelope validate", "--pretty does nothing"),
    (("--json", "demo"), "ostrel demo", "--json is not available for demo"),
    (("--json", "manifest"), "ostrel manifest", "--json is not available for manifest"),
])
def test_usage_errors_exit_2_with_the_usage_of_the_command(args, usage, complaint):
    status, out, err = run(*args)
    assert (status, out) == (2, "")
    assert complaint in err and "Traceback" not in err
    assert err.startswith(f"usage: {usage} ") or err.startswith(f"usage: {usage}\n"), err


def test_several_files_one_line_each_and_the_worst_status(tmp_path):
    bad = write(tmp_path / "bad.json", {"rows": []})
    missing = tmp_path / "missing.json"
    status, out, err = run("validate", "relations", EX["relations"], bad, EX["relations"])
    assert status == 1
    assert out == f"{EX['relations']}: ok\n" * 2
    assert_one_error_line(err, str(bad))
    status, out, err = run("validate", "relations", missing, bad, EX["relations"])
    assert status == 2 and out == f"{EX['relations']}: ok\n"
    assert err.splitlines() == [f"{missing}: cannot read: No such file or directory",
                                f"{bad}: data contract validation failed: sample relation table contains no rows "
                                "(at $.rows, line 1 column 10)"]


def test_standard_input():
    assert run("validate", "schema", "-", stdin=EX["schema"].read_bytes()) == (0, "<stdin>: ok\n", "")
    status, out, err = run("validate", "schema", "-", stdin=b"[]")
    assert status == 1 and err == "<stdin>: serialization error: invalid length 0, expected struct DatasetSchema " \
                                  "with 8 elements at line 1 column 2\n"
    assert run("validate", "schema", "-", stdin=b"\xff{}")[0:3:2] == (2, "<stdin>: not UTF-8 text: byte 0 "
                                                                         "(invalid start byte)\n")
    status, out, err = run("plan", "--schema", "-", "--model-input", EX["model_input"], "--request", EX["request"],
                           stdin=EX["schema"].read_bytes())
    assert (status, err) == (0, "") and json.loads(out) == json.loads(text("plan"))


# --- results ------------------------------------------------------------------

@pytest.mark.parametrize("args, function", [
    (("catalogue", "representations"), _ostrel.builtin_representations_json),
    (("catalogue", "data-models"), _ostrel.builtin_data_models_json),
    (("catalogue", "adapters"), _ostrel.builtin_adapter_registry_json),
    (("catalogue", "tabular-spec"), _ostrel.tabular_numeric_model_input_spec_json),
    (("manifest",), _ostrel.contract_manifest_json),
])
def test_catalogue_and_manifest_compact_and_pretty(args, function):
    assert run(*args) == (0, function() + "\n", "")
    for pretty in (("--pretty", *args), (*args, "--pretty")):
        status, out, _ = run(*pretty)
        assert status == 0 and out == _format.indent_json(function()) + "\n"
        assert json.loads(out) == json.loads(function()) and "\n  " in out


def test_version():
    assert run("--version") == (0, f"ostrel {_ostrel.version()}\n", "")
    assert run("-V") == (0, f"ostrel {_ostrel.version()}\n", "")
    script = Path(sys.executable).with_name("ostrel")
    if script.exists():  # the console script declared by the package
        proc = subprocess.run([script, "--version"], capture_output=True, text=True, timeout=60)
        assert proc.stdout == f"ostrel {_ostrel.version()}\n"


@pytest.mark.parametrize("compact", [
    '{"a":[],"b":{},"c":[1,2.5,1e-6,-0.0],"d":"x,{\\"y\\":[]}\\\\","e":{"f":null}}',
    '"just a string: {[,]}"',
    '[[[]],{"k":"\u00e9"}]',
])
def test_indent_json_keeps_every_token(compact):
    pretty = _format.indent_json(compact)
    assert json.loads(pretty) == json.loads(compact)
    # dropping the added white space gives the compact text back byte for byte
    assert re.sub(r'\n *|(?<=":) ', "", pretty) == compact.replace('": ', '":')


# --- plans -------------------------------------------------------------------

AMBIGUOUS_REGISTRY = {"adapters": [
    {"id": i, "version": "2.0", "input_type": "dense_signal", "input_representation": "signal_1d",
     "output_type": "table", "output_representation": "tabular_numeric", "cost": 5, "fit_scope": "stateless"}
    for i in ("lab.snv", "lab.msc")]}


def test_plan_from_flags_builds_the_request():
    status, out, err = run(*plan_args("--id", "p", "--source", "nir", "--source", "raman", "--max-hops", "2"))
    assert (status, err) == (0, "")
    expected = _ostrel.plan_model_input_json(text("schema"), text("model_input"),
                                             _ostrel.builtin_adapter_registry_json(),
                                             '{"id":"p","source_ids":["nir","raman"],"planning_policy":{"max_hops":2}}')
    assert out == expected + "\n"
    # the policy flags let the lossy, stateful metadata encoder feed the table port too
    status, out, _ = run(*plan_args("--id", "p", "--allow-lossy", "--allow-stateful", "--format", "text"))
    assert status == 0
    assert "clinical: sample_metadata -> metadata.encoder 1.0.0 [fit on fold_train] -> tabular_numeric" in out
    assert "align (inner): clinical + nir + raman" in out
    # without --model-input and --registry: the built-in tabular spec and registry
    status, out, _ = run("plan", "--schema", EX["schema"], "--id", "p", "--source", "nir")
    assert status == 0 and json.loads(out)["steps"][-1]["metadata"] == {"inputs": ["step:adapt:0"], "output": "port:x"}


@pytest.mark.parametrize("args, label, message", [
    (("--id", "p", "--max-hops", "0"), "plan",
     "data contract validation failed: no source can satisfy required model input port `spectra`"),
    (("--id", "p", "--source", "uv"), "plan",
     "data contract validation failed: data plan request references unknown source `uv`"),
    (("--request", "BAD_REQUEST"), "BAD_REQUEST", "serialization error: missing field `id`"),
    (("--id", "p", "--registry", "BAD_REGISTRY"), "BAD_REGISTRY",
     "data contract validation failed: duplicate adapter id `lab.snv`"),
])
def test_plan_failures_name_the_input_at_fault(tmp_path, args, label, message):
    request = write(tmp_path / "request.json", {"source_ids": ["nir"]})
    registry = write(tmp_path / "registry.json", {"adapters": AMBIGUOUS_REGISTRY["adapters"][:1] * 2})
    paths = {"BAD_REQUEST": str(request), "BAD_REGISTRY": str(registry)}
    status, out, err = run(*plan_args(*(paths.get(a, a) for a in args)))
    assert (status, out) == (1, "")
    assert_one_error_line(err, paths.get(label, label))
    assert message in err


def test_plan_text_and_dot(tmp_path):
    status, out, _ = run(*plan_args("--request", EX["request"], "--format", "text"))
    assert status == 0
    assert out.splitlines() == [
        "plan plasma-glucose-v1: 8 steps, output sample_metadata",
        "",
        "port spectra <- tabular_numeric",
        "  nir: signal_1d -> spectra.identity_features 1.0.0 -> tabular_numeric",
        "  raman: raman_signal -> spectra.raman_flatten 1.0.0 -> tabular_numeric",
        "  align (inner): nir + raman",
        "  join: nir + raman -> port:spectra",
        "",
        "port covariates <- sample_metadata",
        "  clinical: sample_metadata",
        "  join: clinical -> port:covariates",
        "",
        "issues: none",
    ]
    registry = write(tmp_path / "registry.json", AMBIGUOUS_REGISTRY)
    status, out, _ = run(*plan_args("--id", "p", "--source", "nir", "--registry", registry, "--format", "text"))
    assert status == 0
    assert out.endswith("issues: 1\n  ambiguous_path: multiple equivalent adapter paths require user choice\n"
                        "    choices: lab.msc | lab.snv\n")
    assert "  nir: signal_1d -> lab.msc 2.0 -> tabular_numeric\n" in out

    status, dot, _ = run(*plan_args("--id", "p", "--source", "nir", "--registry", registry, "--format", "dot"))
    assert status == 0 and dot.startswith("digraph plan {") and dot.endswith("}\n")
    for fragment in ('s0 [shape=cylinder, style=solid, label="nir\\nsignal_1d"];',
                     's0 -> s1 [label="src:nir"];', 's1 -> s2 [label="step:adapt:0"];',
                     'label="port:spectra\\ntabular_numeric"', "issue0 -> s1 [style=dashed"):
        assert fragment in dot
    graphviz = shutil.which("dot")
    if graphviz:  # the graph is well-formed for Graphviz itself
        proc = subprocess.run([graphviz, "-Tsvg"], input=dot, capture_output=True, text=True, timeout=60)
        assert proc.returncode == 0 and "<svg" in proc.stdout, proc.stderr


def test_plan_renderings_of_a_hand_written_plan():
    # A plan not shaped by the planner: steps after the last join, a collate
    # step, a consumed name nobody produced (only rendering, no validation).
    plan = {"id": "hand", "output_representation": "t", "issues": [], "steps": [
        {"kind": "materialize", "source_id": "a", "output_representation": "r", "metadata": {}},
        {"kind": "collate", "source_id": None, "input_representation": "r", "output_representation": "t",
         "fit_scope": "full_train", "requires_user_choice": True, "metadata": {"inputs": ["src:a", "ghost"]}},
    ]}
    assert _format.plan_text(plan).splitlines()[2:5] == [
        "steps not bound to a port", "  a: r", "  step 1 collate: collate (r -> t) from a + ghost"]
    dot = _format.plan_dot(plan)
    assert '"missing ghost" -> s1' in dot and "color=red" in dot


# --- envelopes ---------------------------------------------------------------

def test_envelope_build_without_relations_and_its_failures(tmp_path):
    status, out, err = run("envelope", "build", "--schema", EX["schema"], "--plan", EX["plan"])
    assert (status, err) == (0, "")
    envelope = json.loads(out)
    assert envelope["relation_fingerprint"] is None and envelope["coordinator_relations"] is None
    assert run("envelope", "validate", "-", stdin=out.encode()) == (0, "<stdin>: ok\n", "")

    plan = json.loads(text("plan"))
    plan["steps"][0]["source_id"] = "uv"
    plan["steps"][1]["source_id"] = "uv"
    bad_plan = write(tmp_path / "plan.json", plan)
    status, _, err = run("envelope", "build", "--schema", EX["schema"], "--plan", bad_plan)
    assert status == 1 and err == "envelope: data contract validation failed: plan references undeclared source `uv`\n"

    rows = json.loads(text("relations"))
    rows["rows"][0]["target_id"] = "cholesterol"
    bad_rows = write(tmp_path / "relations.json", rows)
    status, _, err = run("envelope", "build", "--schema", EX["schema"], "--plan", EX["plan"], "--relations", bad_rows)
    assert status == 1 and err.startswith("envelope: data contract validation failed: relation references undeclared")
    write(bad_rows, '{"rows": [}')
    status, _, err = run("envelope", "build", "--schema", EX["schema"], "--plan", EX["plan"], "--relations", bad_rows)
    assert status == 1 and err.startswith(f"{bad_rows}: serialization error: expected value")


# --- folds against relations ---------------------------------------------------

@pytest.mark.parametrize("mutate, named, message", [
    # a cross-check between two valid documents names the fold set
    (lambda rows: rows[-1].update(origin_id="S06-V1.nir.r1"), "folds",
     "relation boundary violation (origin): fold `fold-1` leaks augmentation origin `S06-V1.nir.r1`"),
    (lambda rows: [r.update(group_id="site-a") for r in rows if r["sample_id"] in ("S01-V1", "S01-V2", "S02-V1")],
     "folds", "relation boundary violation (group): fold `fold-1` leaks group `site-a`"),
    (lambda rows: rows.append({"observation_id": "S13-V1.nir", "sample_id": "S13-V1"}), "folds",
     "fold set `subject-4fold` is missing relation sample `S13-V1`"),
    # an invalid relation table is named itself
    (lambda rows: rows[0].update(group_id="S02"), "relations",
     "sample `S01-V1` appears with conflicting groups `S02` and `S01`"),
])
def test_check_folds_failures(tmp_path, mutate, named, message):
    table = json.loads(text("relations"))
    mutate(table["rows"])
    relations = write(tmp_path / "relations.json", table)
    # without its own sample_groups the fold set leaves the grouping to the relations
    fold_set = json.loads(text("folds"))
    del fold_set["sample_groups"]
    folds = write(tmp_path / "folds.json", fold_set)
    status, out, err = run("check-folds", folds, relations)
    assert (status, out) == (1, "")
    assert_one_error_line(err, str(folds if named == "folds" else relations))
    assert message in err


# --- lint, located failures ----------------------------------------------------

def _rename(key, new, where=lambda d: d):
    def mutate(doc):
        target = where(doc)
        target[new] = target.pop(key)
    return mutate


def _position(body, key):
    """Line and column (both from 1) of the first `"key"` in a text."""
    at = body.index(f'"{key}"')
    return body.count("\n", 0, at) + 1, at - body.rfind("\n", 0, at)


@pytest.mark.parametrize("kind, name, mutate, path, suggestion", [
    ("folds", "folds", _rename("sample_groups", "sample_group"), "$.sample_group", "sample_groups"),
    ("schema", "schema", _rename("metadata_schema", "metdata_schema"), "$.metdata_schema", "metadata_schema"),
    ("relations", "relations", _rename("group_id", "groupid", lambda d: d["rows"][3]), "$.rows[3].groupid",
     "group_id"),
    ("model-input", "model_input", _rename("optional", "optinal", lambda d: d["ports"][1]), "$.ports[1].optinal",
     "optional"),
])
def test_typos_are_warnings_and_errors_under_strict(tmp_path, kind, name, mutate, path, suggestion):
    doc = json.loads(text(name))
    mutate(doc)
    body = json.dumps(doc, indent=2)
    typo = write(tmp_path / f"{name}.json", body)
    key = path.rsplit(".", 1)[1]
    line, column = _position(body, key)
    warning = (f"{typo}:{line}:{column}: warning: unknown key `{key}` at {path}; "
               f"did you mean `{suggestion}`?\n")
    assert run("validate", kind, typo) == (0, f"{typo}: ok\n", warning)
    assert run("validate", kind, "--strict", typo) == (1, "", warning.replace(" warning: ", " error: "))
    assert run("validate", kind, "--quiet", typo) == (0, "", warning)
    status, doc = report("validate", kind, "--strict", "--json", typo)
    [entry] = doc["files"]
    assert status == 1 and entry["ok"] is False
    assert entry["warnings"] == [
        {"path": path, "line": line, "column": column, "message": f"unknown key `{key}`", "suggestion": suggestion}]
    # the report says why the file failed: its warnings, made errors by --strict
    error = entry["error"]
    assert (error["category"], error["code"], error["file"], error["path"], error["line"], error["column"]) == (
        "lint", "strict_unknown_keys", str(typo), path, line, column)
    assert "--strict" in error["message"] and f"`{key}`" in error["message"] and error["remediation_hint"]
    assert report("validate", kind, "--json", typo)[1]["files"][0]["error"] is None


@pytest.mark.parametrize("command, duplicate", [
    (("validate", "relations"), False),
    (("validate", "relations"), True),
    (("fingerprint", "relations"), False),
])
def test_large_files_get_their_warnings_and_their_error(tmp_path, command, duplicate):
    # Large texts are linted on a second thread beside the contract check.
    rows = [{"observation_id": f"o{i}", "sample_id": f"s{i}", "tags": ["x"] * 8} for i in range(20000)]
    rows[15000]["groupid"] = "g"
    if duplicate:
        rows[19999]["observation_id"] = "o7"
    body = json.dumps({"rows": rows}, indent=1)
    assert len(body) > 1 << 20
    big = write(tmp_path / "big.json", body)
    line, column = _position(body, "groupid")
    status, out, err = run(*command, big)
    warning = f"{big}:{line}:{column}: warning: unknown key `groupid` at $.rows[15000].groupid; did you mean `group_id`?"
    assert err.splitlines()[0] == warning
    if duplicate:
        assert status == 1 and out == ""
        assert err.splitlines()[1].startswith(f"{big}: ") and "`o7`" in err.splitlines()[1]
    else:
        assert status == 0 and len(err.splitlines()) == 1
        expected = _ostrel.sample_relation_table_fingerprint_json(body) if command[0] == "fingerprint" else f"{big}: ok"
        assert out == expected + "\n"


def test_quiet_and_strict_say_nothing_for_passing_files():
    for args in (("validate", "--strict", "--quiet", "relations", EX["relations"], EX["relations"]),
                 ("envelope", "validate", "--quiet", "--strict", EX["envelope"]),
                 ("check-folds", "--quiet", "--strict", EX["folds"], EX["relations"])):
        assert run(*args) == (0, "", ""), args


def test_typos_in_every_input_of_a_plan_are_reported(tmp_path):
    request = write(tmp_path / "request.json", {"id": "p", "source_id": ["nir"]})
    status, out, err = run(*plan_args("--request", request))
    assert status == 0 and json.loads(out)["id"] == "p"
    assert err == f"{request}:1:13: warning: unknown key `source_id` at $.source_id; did you mean `source_ids`?\n"


@pytest.mark.parametrize("kind, name, mutate, message, where", [
    # a rule failure has no position of its own: the path, line and column are added,
    # and the duplicate that the message does not name
    ("schema", "schema", lambda d: d["sample_ids"].append("S01-V1"),
     "data contract validation failed: dataset schema contains duplicate sample ids",
     "(at $.sample_ids[24], line 28 column 3; duplicate sample id `S01-V1`)"),
    # a reader failure has its position: only the path is added
    ("folds", "folds", lambda d: d["folds"][1].update(fold_id=7),
     "serialization error: invalid type: integer `7`, expected a string at line ",
     "(at $.folds[1].fold_id)"),
    # the second reading stage of an envelope has no position either
    ("envelope", "envelope", lambda d: d["plan"]["steps"][1].update(fit_scope="stateful"),
     "serialization error: unknown variant `stateful`, expected one of ",
     "(at $.plan.steps[1].fit_scope, line "),
])
def test_failures_name_their_json_path(tmp_path, kind, name, mutate, message, where):
    doc = json.loads(text(name))
    mutate(doc)
    path = write(tmp_path / f"{name}.json", json.dumps(doc, indent=1))
    with pytest.raises(_ostrel.OstrelError) as caught:
        VALIDATE[kind](path.read_text())
    status, out, err = run("validate", kind, path)
    assert (status, out) == (1, "")
    assert_one_error_line(err, str(path))
    assert err.startswith(f"{path}: {caught.value} (at ")  # the message itself is unchanged
    assert message in err and where in err, err


VALIDATE = {"schema": _ostrel.validate_dataset_schema_json, "folds": _ostrel.validate_fold_set_json,
            "envelope": _ostrel.validate_coordinator_data_plan_envelope_json}


def test_byte_order_mark_hint(tmp_path):
    path = tmp_path / "schema.json"
    path.write_bytes(b"\xef\xbb\xbf" + EX["schema"].read_bytes())
    status, out, err = run("validate", "schema", path)
    assert (status, out) == (1, "")
    assert_one_error_line(err, str(path))
    assert "expected value at line 1 column 1" in err and "the file starts with a UTF-8 byte order mark" in err
    status, doc = report("validate", "--json", "schema", path)
    assert "the file starts with a UTF-8 byte order mark" in doc["files"][0]["error"]["note"]
    # the hint is only given where it applies
    status, out, err = run("validate", "schema", "-", stdin=b"\xef\xbb\xbf{}x")
    assert "byte order mark" in err
    assert "byte order mark" not in run("validate", "schema", "-", stdin=b"x")[2]


@pytest.mark.parametrize("content, hint", [
    (b"", "the file is empty"), (b" \n\t\r\n", "the file holds only white space"),
])
def test_an_empty_file_gets_a_hint_beside_its_unchanged_error(tmp_path, content, hint):
    path = tmp_path / "folds.json"
    path.write_bytes(content)
    with pytest.raises(_ostrel.OstrelError) as caught:
        _ostrel.validate_fold_set_json(content.decode())
    hint += ": there is no JSON document in it"
    assert run("validate", "folds", path) == (1, "", f"{path}: {caught.value}\n{path}: hint: {hint}\n")
    status, doc = report("validate", "--json", "folds", path)
    [entry] = doc["files"]
    assert (status, entry["error"]["message"], entry["hint"]) == (1, str(caught.value), hint)
    assert run("validate", "folds", "-", stdin=b"")[2].endswith(
        "<stdin>: hint: standard input is empty: there is no JSON document in it\n")
    assert "hint" not in run("validate", "folds", "-", stdin=b"{")[2]


def test_a_document_of_another_kind_is_named(tmp_path):
    status, out, err = run("validate", "schema", EX["folds"])
    assert (status, out) == (1, "") and "missing field" in err
    assert err.splitlines()[-1] == f"{EX['folds']}: hint: the document is a valid fold set (kind `folds`), " \
                                   "not a dataset schema"
    # a fold set passes as an (empty) adapter registry, with warnings only
    status, out, err = run("validate", "registry", EX["folds"])
    assert (status, out) == (0, f"{EX['folds']}: ok\n") and err.splitlines()[-1] == (
        f"{EX['folds']}: hint: the document is a valid fold set (kind `folds`), not an adapter registry")
    # the keys of a kind that cannot be validated on its own
    status, doc = report("validate", "--json", "plan", EX["request"])
    assert status == 1 and doc["files"][0]["hint"] == (
        "its top-level keys (id, source_ids, planning_policy) are those of a data plan request (kind `request`), "
        "not of a data plan")
    # a typo names no other kind, and a document of its own kind gets no hint
    folds = json.loads(text("folds"))
    folds["sample_group"] = folds.pop("sample_groups")
    typo = write(tmp_path / "folds.json", folds)
    assert "hint" not in run("validate", "--strict", "folds", typo)[2]
    assert "hint" not in report("validate", "--json", "--strict", "folds", typo, EX["folds"])[1]["files"][0]


# --- fingerprints of several files -------------------------------------------------


def test_fingerprint_of_several_files_prints_digest_and_name(tmp_path):
    other = json.loads(text("folds"))
    other["id"] = "other"
    other_path = write(tmp_path / "other.json", other)
    bad = write(tmp_path / "bad.json", "{}")
    status, out, err = run("fingerprint", "folds", EX["folds"], other_path)
    assert (status, err) == (0, "")
    assert out == (f"{_ostrel.fold_set_fingerprint_json(text('folds'))}  {EX['folds']}\n"
                   f"{_ostrel.fold_set_fingerprint_json(json.dumps(other))}  {other_path}\n")
    status, out, err = run("fingerprint", "folds", bad, EX["folds"], tmp_path / "missing.json")
    assert status == 2 and out == f"{_ostrel.fold_set_fingerprint_json(text('folds'))}  {EX['folds']}\n"
    assert [line.split(": ")[0] for line in err.splitlines()] == [str(bad), str(tmp_path / "missing.json")]


# --- plan explanations, issues, unknown adapters -----------------------------------


def test_plan_explains_a_hop_limit_and_a_forbidden_adapter():
    status, out, err = run(*plan_args("--id", "p", "--source", "raman", "--max-hops", "0", "--explain",
                                      "--format", "text"))
    assert status == 1 and "no source can satisfy required model input port `spectra`" in err
    assert "port spectra (required): unsatisfied; accepts tabular_numeric" in out
    assert "  raman: raman_signal: rejected\n    - needs 1 hop but max_hops is 0\n" in out

    status, out, err = run("plan", "--schema", EX["schema"], "--id", "p", "--source", "nir",
                           "--forbid", "spectra.identity_features", "--explain")
    assert status == 1 and "no source can satisfy required model input port `x`" in err
    doc = json.loads(out)
    assert doc["plan"] is None
    [port] = doc["explanation"]["ports"]
    assert (port["name"], port["outcome"]) == ("x", "unsatisfied")
    [source] = port["sources"]
    assert (source["source_id"], source["outcome"]) == ("nir", "rejected")
    assert any("forbidden adapter `spectra.identity_features`" in reason for reason in source["reasons"])


def test_plan_explains_the_winner_and_keeps_the_plan_bytes():
    status, out, err = run(*plan_args("--request", EX["request"], "--explain"))
    assert (status, err) == (0, "")
    compact = _ostrel.plan_model_input_json(text("schema"), text("model_input"),
                                            _ostrel.builtin_adapter_registry_json(), text("request"))
    assert out.startswith('{"plan":' + compact + ',"explanation":{')  # the module's bytes, untouched
    doc = json.loads(out)
    chosen = {(p["name"], s["source_id"]): s for p in doc["explanation"]["ports"] for s in p["sources"]
              if s["outcome"] == "chosen"}
    assert chosen[("spectra", "nir")]["path"] == ["spectra.identity_features"]
    assert chosen[("spectra", "raman")]["path"] == ["spectra.raman_flatten"]
    status, out, _ = run(*plan_args("--request", EX["request"], "--explain", "--format", "text"))
    plan_part, explanation = out.split("\n\nexplanation\n")
    assert plan_part.startswith("plan plasma-glucose-v1: 8 steps")
    assert "  nir: signal_1d -> spectra.identity_features -> tabular_numeric" in explanation


def test_unknown_adapters_in_the_policy_are_warnings(tmp_path):
    status, out, err = run("plan", "--schema", EX["schema"], "--id", "p", "--source", "nir",
                           "--prefer", "nonexistent.adapter", "--forbid", "lab.nothing")
    assert status == 0 and json.loads(out)["id"] == "p"
    assert err.splitlines() == ["plan: warning: unknown adapter `nonexistent.adapter` in prefer",
                                "plan: warning: unknown adapter `lab.nothing` in forbid"]
    status, doc = report("plan", "--schema", EX["schema"], "--id", "p", "--source", "nir",
                         "--prefer", "nonexistent.adapter", "--json")
    assert status == 0 and doc["warnings"] == ["unknown adapter `nonexistent.adapter` in prefer"]


def test_fail_on_issues(tmp_path):
    registry = write(tmp_path / "registry.json", AMBIGUOUS_REGISTRY)
    args = plan_args("--id", "p", "--source", "nir", "--registry", registry)
    status, plan, err = run(*args)
    assert (status, err) == (0, "") and json.loads(plan)["issues"][0]["code"] == "ambiguous_path"
    status, out, err = run(*args, "--fail-on-issues")
    assert (status, out) == (1, plan)  # the plan is still written
    assert err == "plan: the plan carries 1 issue (ambiguous_path); failing as --fail-on-issues asks\n"
    assert run(*plan_args("--request", EX["request"], "--fail-on-issues"))[0] == 0
    status, doc = report(*args, "--fail-on-issues", "--json")
    assert status == 1 and doc["ok"] is False and doc["plan"]["issues"]


# --- demo, graph title, module structure, plots ------------------------------------


def test_demo_without_a_directory_runs_on_the_shipped_examples():
    shipped = importlib.resources.files("ostrel").joinpath("examples")
    status, out, err = run("demo")
    assert (status, err) == (0, "") and "all checks passed" in out
    assert out.splitlines()[0].endswith(f" check {shipped}/")


def test_the_shipped_examples_are_the_repository_examples():
    # The package ships a copy of the example documents for `ostrel demo`;
    # after changing examples/, copy its JSON files to python/ostrel/examples/.
    shipped = importlib.resources.files("ostrel").joinpath("examples")
    documents = sorted(p.name for p in EXAMPLES.glob("*.json"))
    assert sorted(p.name for p in shipped.iterdir()) == documents
    for name in documents:
        assert shipped.joinpath(name).read_bytes() == (EXAMPLES / name).read_bytes(), name
    # the rest of examples/ are scripts to run from the repository
    assert {p.suffix for p in EXAMPLES.iterdir() if p.suffix != ".json"} == {".py"}


def test_demo_counts_one_fault_once(tmp_path):
    shutil.copytree(EXAMPLES, tmp_path / "ex")
    folds = json.loads(text("folds"))
    fold = folds["folds"][0]
    # one group on both sides of the first fold: a single leak
    folds["sample_groups"][fold["validation_sample_ids"][0]] = folds["sample_groups"][fold["train_sample_ids"][0]]
    write(tmp_path / "ex" / "folds.json", json.dumps(folds, indent=2))
    status, out, err = run("demo", tmp_path / "ex")
    assert status == 1
    assert out.rstrip().endswith("1 problem found"), out
    assert err.count("relation boundary violation (group)") == 1, err


def test_dot_title_names_every_port():
    status, dot, _ = run(*plan_args("--request", EX["request"], "--format", "dot"))
    assert status == 0
    title = re.search(r"graph \[.*label=(\"[^\"]*\")\];", dot).group(1)
    assert title == '"plan plasma-glucose-v1: port spectra <- tabular_numeric, port covariates <- sample_metadata"'


def test_demo_does_not_import_the_command_line():
    code = "import sys, ostrel._demo; print(sorted(m for m in sys.modules if m.startswith('ostrel.')))"
    proc = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert "ostrel._demo" in proc.stdout and "ostrel.cli" not in proc.stdout


def test_check_folds_plot(tmp_path):
    target = tmp_path / "folds.svg"
    status, out, err = run("check-folds", EX["folds"], EX["relations"], "--plot", target)
    if importlib.util.find_spec("matplotlib") is None:
        assert (status, out) == (2, "") and "usage: ostrel check-folds" in err and "matplotlib" in err
        assert not target.exists()
    else:
        assert (status, err) == (0, "")
        assert target.read_bytes().lstrip().startswith((b"<?xml", b"<svg"))


@pytest.mark.parametrize("where, status, written, message", [
    ("folds.svg", 0, True, None),
    # a directory that does not exist: the report says why no picture came
    ("missing/folds.svg", 2, False, "cannot write the plot: "),
])
def test_check_folds_plot_in_the_report(tmp_path, where, status, written, message):
    pytest.importorskip("matplotlib")
    target = tmp_path / where
    got, out, err = run("check-folds", EX["folds"], EX["relations"], "--plot", target, "--json")
    report = json.loads(out)
    assert (got, err, report["ok"]) == (status, "", status == 0)
    plot = report["plot"]
    assert (plot["file"], plot["written"], target.exists()) == (str(target), written, written)
    assert plot["message"] is None if message is None else plot["message"].startswith(message)


# --- README and pre-commit -----------------------------------------------------

README_EXAMPLE = re.compile(r"<!-- ostrel-example: ([a-z-]+) -->\s*```json\n(.*?)```", re.S)


README = (ROOT / "README.md").read_text(encoding="utf-8")


def test_readme_examples_validate(tmp_path):
    found = README_EXAMPLE.findall(README)
    assert sorted(kind for kind, _ in found) == sorted(
        ["schema", "model-input", "registry", "request", "plan", "relations", "folds", "envelope"])
    docs = dict(found)
    for kind, body in found:
        if kind != "request":
            assert run("validate", kind, "-", stdin=body.encode()) == (0, "<stdin>: ok\n", ""), kind
    # the request is only read by the planner: plan it against the README schema
    schema = write(tmp_path / "schema.json", docs["schema"])
    status, out, err = run("plan", "--schema", schema, "--request", "-", "--format", "text",
                           stdin=docs["request"].encode())
    assert (status, err) == (0, ""), err
    assert "nir: signal_1d -> spectra.identity_features 1.0.0 -> tabular_numeric" in out
    # the envelope binds the README schema and plan
    envelope = json.loads(docs["envelope"])
    assert envelope["schema_fingerprint"] == _ostrel.dataset_schema_fingerprint_json(docs["schema"])
    assert envelope["plan"] == json.loads(docs["plan"])


def test_readme_python_examples_run(monkeypatch, capsys):
    monkeypatch.chdir(ROOT)
    blocks = re.findall(r"```python\n(.*?)```", README, re.S)
    assert blocks
    for block in blocks:
        exec(compile(block, "README.md", "exec"), {})
    assert "serialization_error" in capsys.readouterr().out


def _hooks():
    hooks, current = [], None
    for line in (ROOT / ".pre-commit-hooks.yaml").read_text().splitlines():
        m = re.match(r"(- |  )(\w+): (.*)$", line)
        if m:
            if m.group(1) == "- ":
                current = {}
                hooks.append(current)
            current[m.group(2)] = m.group(3).strip("'")
    return hooks


def test_pre_commit_hooks_validate_their_kind():
    hooks = _hooks()
    assert {h["id"] for h in hooks} == {f"ostrel-{k}" for k in
                                        ("schema", "model-input", "registry", "plan", "relations", "folds", "envelope")}
    names = {"model-input": "model_input.json", "registry": "lab.registry.json"}
    for hook in hooks:
        program, *arguments = hook["entry"].split()
        kind = arguments[-1]
        assert (program, arguments[0], hook["language"]) == ("ostrel", "validate", "python")
        assert set(arguments[1:-1]) == {"--strict", "--quiet"}, hook
        name = names.get(kind, f"{kind}.json")
        assert re.search(hook["files"], f"repo/contracts/{name}"), hook
        assert not re.search(hook["files"], f"repo/contracts/not{name.split('.')[-2]}.json"), hook
        if (EXAMPLES / name).exists():  # a passing file: nothing printed
            assert run(*arguments, EXAMPLES / name) == (0, "", "")


def test_pre_commit_hook_fails_a_typo_and_the_readme_pins_a_commit(tmp_path):
    hook = next(h for h in _hooks() if h["id"] == "ostrel-folds")
    doc = json.loads(text("folds"))
    doc["sample_group"] = doc.pop("sample_groups")
    typo = write(tmp_path / "folds.json", doc)
    status, out, err = run(*hook["entry"].split()[1:], EX["folds"], typo)
    assert (status, out) == (1, "")
    assert err.startswith(f"{typo}:1:") and "error: unknown key `sample_group`" in err
    # the configuration shown works as written: its rev is a commit id, not a tag that was never made
    config = re.search(r"```yaml\n(repos:.*?)```", README, re.S).group(1)
    assert re.search(r"^    rev: [0-9a-f]{40}\b", config, re.M), config
    ids = {h["id"] for h in _hooks()}
    assert set(re.findall(r"- id: (\S+)", config)) <= ids
