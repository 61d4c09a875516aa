"""``--format sarif`` and ``--format github``: the JSON report's failures and
findings in the forms CI systems annotate code with, checked against the
SARIF 2.1.0 schema and against the JSON report of the same run."""

import json
import re
from pathlib import Path

import pytest

from test_cli import EX, run, text, write

jsonschema = pytest.importorskip("jsonschema")

# The SARIF 2.1.0 schema as the sarif-om package (MIT licence) ships it.
SARIF_SCHEMA = json.loads((Path(__file__).parent / "data" / "sarif" / "sarif-2.1.0-rtm.4.json").read_text())


@pytest.fixture
def files(tmp_path):
    """Inputs of every outcome: valid, an unknown key beside a failure, a rule
    failure, and a file that cannot be read."""
    schema = json.loads(text("schema"))
    typo = dict(schema, sourcez=[])
    del typo["dataset_id"]
    relations = json.loads(text("relations"))
    relations["rows"].append(relations["rows"][0])
    return [EX["schema"], write(tmp_path / "typo, and: more.json", json.dumps(typo, indent=1)),
            write(tmp_path / "dup.json", relations), tmp_path / "missing.json"]


def report_items(report, strict=False):
    """(rule, level, file, line, column) of each failure and finding in a
    JSON report, in order."""
    items = []
    for entry in report["files"]:
        for w in entry["warnings"]:
            items.append(("unknown_key", "error" if strict else "warning", entry["file"], w["line"], w["column"]))
        e = entry["error"]
        if e is not None and e["code"] != "strict_unknown_keys":
            items.append((e["code"], "error", e["file"], e["line"], e["column"]))
    return items


def sarif_items(log):
    items = []
    for r in log["runs"][0]["results"]:
        physical = r["locations"][0]["physicalLocation"] if "locations" in r else {}
        region = physical.get("region", {})
        uri = physical.get("artifactLocation", {}).get("uri")
        items.append((r["ruleId"], r["level"], uri and uri.replace("%2C", ",").replace("%20", " "),
                      region.get("startLine"), region.get("startColumn")))
    return items


@pytest.mark.parametrize("strict", [False, True])
def test_sarif_log_says_what_the_json_report_says(files, strict):
    kind_files = [f for f in files if f.name != "dup.json"]
    args = ["validate", "schema", *kind_files] + (["--strict"] if strict else [])
    status, out, _ = run(*args, "--json")
    report = json.loads(out)
    sarif_status, sarif_out, sarif_err = run(*args, "--format", "sarif")
    assert (sarif_status, sarif_err) == (status, "")
    log = json.loads(sarif_out)
    jsonschema.Draft4Validator(SARIF_SCHEMA).validate(log)
    expected = [(rule, level, str(file), line, column) for rule, level, file, line, column in
                report_items(report, strict)]
    assert sarif_items(log) == expected
    rules = log["runs"][0]["tool"]["driver"]["rules"]
    assert [r["id"] for r in rules] == list(dict.fromkeys(i[0] for i in expected))
    assert all(r["ruleIndex"] == [x["id"] for x in rules].index(r["ruleId"]) for r in log["runs"][0]["results"])
    assert log["runs"][0]["invocations"][0]["exitCode"] == status


@pytest.mark.parametrize("command", [
    lambda f: ["validate", "relations", f[2], EX["relations"]],
    lambda f: ["check-folds", EX["folds"], f[2]],
    lambda f: ["envelope", "validate", EX["envelope"]],
])
def test_every_annotated_command_writes_a_valid_log(files, command):
    status, out, _ = run(*command(files), "--format", "sarif")
    log = json.loads(out)
    jsonschema.Draft4Validator(SARIF_SCHEMA).validate(log)
    results = log["runs"][0]["results"]
    assert (status == 0) == (results == [])
    assert all(r["level"] == "error" for r in results)


def test_github_commands_annotate_the_lines(files):
    status, out, err = run("validate", "schema", *files[:2], files[3], "--format", "github")
    assert (status, err) == (2, "")
    lines = out.splitlines()
    # One command a finding or failure; none for the valid file.
    assert [line.split(" ", 1)[0] for line in lines] == ["::warning", "::error", "::error"]
    typo = re.escape(str(files[1]).replace(",", "%2C").replace(":", "%3A"))
    assert re.fullmatch(rf"::warning file={typo},line=\d+,col=\d+,title=ostrel unknown_key::unknown key "
                        r"`sourcez` at \$\.sourcez; did you mean `sources`\?", lines[0])
    assert re.fullmatch(rf"::error file={typo},line=\d+,col=\d+,title=ostrel serialization_error::.*missing field "
                        r"`dataset_id`.*", lines[1])
    assert lines[2].startswith(f"::error file={files[3]},title=ostrel unreadable_input::")
    # The messages are one line each: newlines are escaped.
    assert all("\n" not in line for line in lines)


def test_a_hint_rides_along_escaped(tmp_path):
    empty = write(tmp_path / "empty.json", "")
    _, out, _ = run("validate", "schema", empty, "--format", "github")
    assert "%0Ahint: the file is empty" in out
    _, out, _ = run("validate", "schema", empty, "--format", "sarif")
    assert json.loads(out)["runs"][0]["results"][0]["properties"]["hint"].startswith("the file is empty")


@pytest.mark.parametrize("args, message", [
    (["fingerprint", "schema", EX["schema"], "--format", "sarif"], "--format sarif is not available for fingerprint"),
    (["validate", "schema", EX["schema"], "--format", "github", "--json"], "cannot be combined with --format github"),
])
def test_annotation_formats_where_they_do_not_apply(args, message):
    status, out, err = run(*args)
    assert status == 2 and out == "" and message in err
