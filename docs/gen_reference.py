"""MkDocs hook (declared in mkdocs.yml) that makes pages from the installed
library itself, so that they never drift from it:

- ``documents/KIND.md`` for every document kind, and ``documents/index.md``:
  each record of the kind with its fields, types, defaults, descriptions,
  required fields, enumerations and positional (array) form, all read from
  ``ostrel.json_schema(kind)``; the kind's rules in the order they are
  checked, with their message templates and error codes, read from
  ``ostrel.diagnostics.rules(kind)`` (the table the validators raise their
  messages from); and the identifier grammar with the library's own
  messages for rejected identifiers;
- the usage text of the command line: a page line
  ``<!-- ostrel-usage: COMMAND -->`` becomes the help of that command, as
  ``ostrel.cli.build_parser()`` prints it (``<!-- ostrel-usage: -->`` for
  ``ostrel`` itself).

Anything in a schema that this file does not know how to show stops the
build, rather than being left out of a page.

``python docs/gen_reference.py DIR`` writes the generated pages to DIR, to
read them without building the site.
"""

from __future__ import annotations

import argparse
import contextlib
import html
import json
import os
import re
import sys
from collections.abc import Iterator
from pathlib import Path
from typing import Any

# What each kind is called in prose, and the functions of ``ostrel`` that
# check and fingerprint it (None: there is none).
KIND_NAMES = {
    "schema": "Dataset schema",
    "model-input": "Model input spec",
    "registry": "Adapter registry",
    "request": "Data plan request",
    "plan": "Data plan",
    "relations": "Sample relation table",
    "folds": "Fold set",
    "envelope": "Coordinator data-plan envelope",
}
KIND_FUNCTIONS = {
    "schema": ("validate_dataset_schema_json", "dataset_schema_fingerprint_json"),
    "model-input": ("validate_model_input_spec_json", None),
    "registry": ("validate_adapter_registry_json", None),
    "request": (None, None),
    "plan": ("validate_data_plan_json", "data_plan_fingerprint_json"),
    "relations": ("validate_sample_relation_table_json", "sample_relation_table_fingerprint_json"),
    "folds": ("validate_fold_set_json", "fold_set_fingerprint_json"),
    "envelope": ("validate_coordinator_data_plan_envelope_json", None),
}

# What a kind's rules section says beyond its table: where rules of other
# kinds or repeated visits come in.
RULE_NOTES = {
    "relations": "Rows are checked in document order, each row's rules before the next row's, so "
                 "the first failing row is reported (a repeated observation id is a fault of the row "
                 "that repeats it); the origins are checked once every row passed.",
    "folds": "Folds are checked in order. Checked against a sample relation table "
             "(`ostrel check-folds`, "
             "[`ostrel.validate_fold_set_against_sample_relations_json()`]"
             "[ostrel.validate_fold_set_against_sample_relations_json]), the fold set passes its own "
             "rules first, then the table passes [its rules](relations.md#rules), then the rules "
             "marked *FoldSet against SampleRelationTable* run.",
    "plan": "Steps are checked in order; `{step}` is a step's position, from 0.",
    "envelope": "A relation set's rules run on each relation set in turn: the predict cohort's "
                "relations, then (for an `external_test` cohort) the training relations in "
                "`coordinator_relations` before the overlap check, then `coordinator_relations` "
                "again after the plan. The envelope's `plan` passes the [data plan's rules]"
                "(plan.md#rules) right before its fingerprint is compared.",
}

# Identifiers shown on every page: accepted ones, and rejected ones whose
# message the library gives when they stand in a relation table.
GOOD_IDENTIFIERS = ["S01-V1", "lab.snv", "P_001", "2024.03.visit-2"]
BAD_IDENTIFIERS = ["P/001", "patient 7", "", "é", "x" * 129]

USAGE_MARKER = re.compile(r"^<!--\s*ostrel-usage:\s*(?P<command>[a-z -]*?)\s*-->[ \t]*$", re.MULTILINE)
ANY_MARKER = re.compile(r"<!--\s*ostrel-[a-z]+:")
HELP_WIDTH = "80"


class SchemaShapeError(Exception):
    """A schema holds something these pages cannot show."""


# --- types ---------------------------------------------------------------------


def _anchor(record: str) -> str:
    return record.lower()


def _ref_name(ref: str) -> str:
    prefix = "#/definitions/"
    if not ref.startswith(prefix):
        raise SchemaShapeError(f"unexpected $ref {ref!r}")
    return ref[len(prefix):]


def _ref_md(ref: str) -> str:
    name = _ref_name(ref)
    if name == "identifier":
        return "[identifier](#identifiers)"
    return f"[`{name}`](#{_anchor(name)})"


def _enum_values(node: dict[str, Any]) -> list[Any] | None:
    """The values of an enumeration, which a document writes as a string or
    as an object of that one key with a null value."""
    alts = node.get("anyOf")
    if not alts or len(alts) != 2:
        return None
    text, tagged = alts
    if (text.get("type") == "string" and "enum" in text and tagged.get("type") == "object"
            and tagged.get("propertyNames", {}).get("enum") == text["enum"]
            and tagged.get("maxProperties") == 1):
        return list(text["enum"])
    return None


def _integer_bound(value: int) -> str:
    if value >= 2**16 and (value + 1) & value == 0:
        return f"2<sup>{(value + 1).bit_length() - 1}</sup> − 1"
    return str(value)


HANDLED = {"description", "default", "$ref", "allOf", "anyOf", "const", "enum", "type", "items",
           "propertyNames", "additionalProperties", "minimum", "maximum", "minProperties", "maxProperties"}


def type_md(node: dict[str, Any], uses: dict[str, Any]) -> str:
    """The type of a field as Markdown; ``uses`` collects what the page
    must explain below the table ("enum": the first enumerated value)."""
    unknown = set(node) - HANDLED
    if unknown:
        raise SchemaShapeError(f"unexpected keys {sorted(unknown)} in {node}")
    if "$ref" in node:
        return _ref_md(node["$ref"])
    if "allOf" in node:
        if len(node["allOf"]) != 1:
            raise SchemaShapeError(f"allOf of several schemas: {node}")
        return type_md(node["allOf"][0], uses)
    values = _enum_values(node)
    if values is not None:
        uses.setdefault("enum", values[0])
        return "one of " + ", ".join(f"`{v}`" for v in values)
    if "anyOf" in node:
        return " or ".join(type_md(alt, uses) for alt in node["anyOf"])
    if "const" in node:
        return f"`{json.dumps(node['const'])}` (this value only)"
    types = node.get("type")
    if types is None:
        if set(node) - {"description", "default"}:
            raise SchemaShapeError(f"a field of no type: {node}")
        return "any value"
    if isinstance(types, list):
        rest = {k: v for k, v in node.items() if k != "type"}
        return " or ".join(type_md({**rest, "type": t}, uses) for t in types)
    if types == "null":
        return "null"
    if "enum" in node:
        uses.setdefault("enum", node["enum"][0])
        return "one of " + ", ".join(f"`{v}`" for v in node["enum"])
    if types in ("string", "boolean", "number"):
        return types
    if types == "integer":
        low, high = node.get("minimum"), node.get("maximum")
        if low is None and high is None:
            return "integer"
        if high is None:
            return f"integer (≥ {low})"
        return f"integer ({_integer_bound(low)} to {_integer_bound(high)})"
    if types == "array":
        items = node.get("items")
        if items is None:
            return "array"
        if isinstance(items, list):
            raise SchemaShapeError(f"a tuple-typed field: {node}")
        return f"list of {type_md(items, uses)}"
    if types == "object":
        keys, values_ = node.get("propertyNames"), node.get("additionalProperties")
        if keys is None and values_ is None:
            return "object (free-form)"
        key_md = type_md(keys, uses) if keys is not None else "string"
        value_md = "any value" if values_ in (None, True, {}) else type_md(values_, uses)
        return f"map of {key_md} to {value_md}"
    raise SchemaShapeError(f"unexpected type {types!r}")


def _refs(node: Any) -> Iterator[str]:
    """The records a field refers to, in order."""
    if isinstance(node, dict):
        if "$ref" in node:
            yield _ref_name(node["$ref"])
        for key, value in node.items():
            if key != "$ref":
                yield from _refs(value)
    elif isinstance(node, list):
        for value in node:
            yield from _refs(value)


# --- records -------------------------------------------------------------------


class Form:
    """One way of writing a record: an object with its fields, and the array
    of the same fields in order."""

    def __init__(self, obj: dict[str, Any], arr: dict[str, Any], record: str) -> None:
        if obj.get("type") != "object" or arr.get("type") != "array":
            raise SchemaShapeError(f"{record}: expected an object form followed by an array form")
        self.fields: dict[str, dict[str, Any]] = obj["properties"]
        self.required: list[str] = obj.get("required", [])
        positional = [name for name in self.fields if name != "$schema"]
        items = arr["items"]
        if len(items) != len(positional) or any(
                item.get("description") != self.fields[name].get("description")
                for name, item in zip(positional, items)):
            raise SchemaShapeError(f"{record}: the array form does not list the object's fields in order")
        self.positional = positional
        self.min_items: int = arr.get("minItems", 0)
        # The field whose constant value tells the forms apart, if any.
        self.tag = next(((name, f["const"]) for name, f in self.fields.items() if "const" in f), None)


def forms_of(record: str, node: dict[str, Any]) -> list[Form]:
    alts = node.get("oneOf")
    if not alts or len(alts) % 2:
        raise SchemaShapeError(f"{record}: expected pairs of object and array forms")
    return [Form(alts[i], alts[i + 1], record) for i in range(0, len(alts), 2)]


def _cell(text: str) -> str:
    return html.escape(text, quote=False).replace("|", "\\|").replace("\n", " ")


def _default_md(name: str, field: dict[str, Any], form: Form) -> str:
    if name in form.required:
        return "required"
    if "default" in field:
        return f"default `{json.dumps(field['default'])}`"
    return "optional"


def render_form(form: Form, uses: dict[str, Any]) -> list[str]:
    lines = ["| field | type | required / default | description |", "|---|---|---|---|"]
    for name, field in form.fields.items():
        lines.append(f"| `{name}` | {type_md(field, uses)} | {_default_md(name, field, form)} "
                     f"| {_cell(field.get('description', ''))} |")
    lines.append("")
    n, total = form.min_items, len(form.positional)
    if total == 0:
        lines.append("Positional form: an empty array `[]`.")
    else:
        if n == total:
            need = {1: "its one element is required", 2: "both elements are required"}.get(
                total, f"all {total} elements are required")
        elif n == 0:
            need = "every element may be left off from the end"
        else:
            need = (f"the first {n} of {total} elements are required; the rest may be left off "
                    "from the end, and then take their defaults")
        lines.append(f"Positional form: a JSON array of the fields in this order; {need}.")
        lines.append("")
        for i, name in enumerate(form.positional):
            mark = "required" if i < n else "optional"
            lines.append(f"{i + 1}. `{name}` ({mark})")
    lines.append("")
    return lines


def record_tree(root: str, records: dict[str, dict[str, Any]]) -> list[str]:
    """A nested list of the records of a document, each one expanded where
    it first appears."""
    lines: list[str] = []
    shown: set[str] = set()

    def walk(record: str, depth: int, via: str) -> None:
        indent = "    " * depth
        label = f"[`{record}`](#{_anchor(record)})"
        if record in shown:
            lines.append(f"{indent}- {via}{label} (above)")
            return
        shown.add(record)
        lines.append(f"{indent}- {via}{label}")
        for form in forms_of(record, records[record]):
            for name, field in form.fields.items():
                for target in dict.fromkeys(_refs(field)):
                    if target != "identifier":
                        walk(target, depth + 1, f"`{name}`: ")

    walk(root, 0, "")
    unreached = set(records) - shown
    if unreached:
        raise SchemaShapeError(f"records reached from no field: {sorted(unreached)}")
    return lines


# --- rules -------------------------------------------------------------------

ERROR_MESSAGES = {
    "data_contract_validation": "data contract validation failed: DETAIL",
    "relation_boundary_violation": "relation boundary violation (SUBJECT): DETAIL",
    "fingerprint_mismatch": "SUBJECT fingerprint mismatch: DETAIL",
}


def _code_md(text: str) -> str:
    """A code span that may itself hold backquotes."""
    return f"`` {_cell(text)} ``" if "`" in text else f"`{_cell(text)}`"


def rules_section(kind: str, records: dict[str, Any]) -> list[str]:
    from ostrel.diagnostics import rules

    name = KIND_NAMES.get(kind, kind)
    lines = ["## Rules { #rules }", ""]
    table = rules(kind)
    if not table:
        return lines + [f"A {name.lower()} has no rules of its own beyond its shape: it is checked against "
                        "the dataset schema, the model input spec and the adapter registry while a plan "
                        "is made.", ""]
    codes = list(dict.fromkeys(rule.code for rule in table))
    unknown = set(codes) - set(ERROR_MESSAGES)
    if unknown:
        raise SchemaShapeError(f"{kind}: rules raise error codes this page cannot explain: {sorted(unknown)}")
    lines += [
        "Once a document has decoded, the validator checks these rules in this order and reports the "
        "first one broken; records are visited in the order of the groups below (a record met again "
        "is listed again). Each message is the detail of the error, with every `{placeholder}` "
        "standing for the name or value inserted as it is; the error's message wraps it:",
        "",
        *[f"- `{code}`: {_code_md(ERROR_MESSAGES[code])}" for code in codes],
        "",
    ]
    if kind in RULE_NOTES:
        lines += [RULE_NOTES[kind], ""]
    position = 0
    group = 0
    previous = None
    for rule in table:
        if rule.record != previous:
            group += 1
            previous = rule.record
            label = (f"[`{rule.record}`](#{_anchor(rule.record)})" if rule.record in records
                     else " against ".join(f"`{part}`" for part in rule.record.split(" against ")))
            lines += ["", f"### {group}. {label} {{ #rules-{group} }}", "",
                      "| # | rule | message | error |", "|---|---|---|---|"]
        position += 1
        error = f"`{rule.code}`" + (f" ({rule.subject})" if rule.subject else "")
        lines.append(f"| {position} | `{rule.name}` | {_code_md(rule.message)} | {error} |")
    lines.append("")
    return lines


# --- identifiers ---------------------------------------------------------------


def identifier_section(schema: dict[str, Any]) -> list[str]:
    import ostrel

    ident = schema["definitions"]["identifier"]
    pattern = ident["pattern"]
    compiled = re.compile(pattern)
    lines = [
        "## Identifiers { #identifiers }",
        "",
        f"{_cell(ident['description'])} Every field typed *identifier* on this page follows this "
        f"grammar, the regular expression `{pattern}`: letters `A`–`Z` and `a`–`z`, digits `0`–`9`, "
        "`-`, `.` and `_`, all ASCII, so 1 to 128 bytes. Identifiers are compared byte for byte: no "
        "trimming, no case folding.",
        "",
        "Accepted: " + ", ".join(f"`{good}`" for good in GOOD_IDENTIFIERS) + ".",
        "",
        "Rejected, with the library's message for each when it stands as the observation id of a "
        "sample relation table (`{\"rows\": [{\"observation_id\": ID, \"sample_id\": \"s1\"}]}`); "
        "inside a document an invalid identifier is a `serialization_error`, reported with the line "
        "and column where reading stopped:",
        "",
        "```text",
    ]
    for good in GOOD_IDENTIFIERS:
        if not compiled.fullmatch(good):
            raise SchemaShapeError(f"identifier example {good!r} does not match {pattern}")
        ostrel.validate_sample_relation_table_json(_one_row(good))
    for bad in BAD_IDENTIFIERS:
        if compiled.fullmatch(bad):
            raise SchemaShapeError(f"identifier example {bad!r} matches {pattern}")
        try:
            ostrel.validate_sample_relation_table_json(_one_row(bad))
        except ostrel.OstrelError as err:
            shown = json.dumps(bad, ensure_ascii=False) if len(bad) < 20 else f'"{bad[0]}" × {len(bad)}'
            lines += [f"{shown}", f"    {err}"]
        else:
            raise SchemaShapeError(f"the library accepts the identifier {bad!r}")
    lines += ["```", ""]
    return lines


def _one_row(identifier: str) -> str:
    return json.dumps({"rows": [{"observation_id": identifier, "sample_id": "s1"}]}, ensure_ascii=False)


# --- pages -------------------------------------------------------------------


def _cli_kinds() -> dict[str, list[str]]:
    """The kinds each command of the command line takes."""
    from ostrel.cli import build_parser

    kinds = {}
    for name, sub in _subcommands(build_parser()).items():
        for action in sub._actions:
            if action.dest == "kind" and action.choices:
                kinds[name] = list(action.choices)
    return kinds



def _ways(cli: dict[str, Any], command: str, kind: str, function: str | None) -> str:
    """The command and the function that do `command` to a kind, as links."""
    ways = []
    if kind in cli.get(command, []):
        ways.append(f"`ostrel {command} {kind} FILE`")
    if function:
        ways.append(f"[`ostrel.{function}()`][ostrel.{function}]")
    return " and ".join(ways)


def kind_page(kind: str) -> str:
    import ostrel

    schema = ostrel.json_schema(kind)
    root = schema["title"]
    records = {root: schema, **{k: v for k, v in schema["definitions"].items() if k != "identifier"}}
    name = KIND_NAMES.get(kind, root)
    cli = _cli_kinds()
    validate, fingerprint = KIND_FUNCTIONS.get(kind, (None, None))
    lines = [
        "---",
        f"title: {json.dumps(name)}",
        "---",
        "",
        f"# {name} (`{kind}`)",
        "",
        f"{_cell(schema['description'])}",
        "",
        "<!-- Generated from ostrel.json_schema() by docs/gen_reference.py. -->",
        "",
    ]
    if checks := _ways(cli, "validate", kind, validate):
        lines.append("Checked by " + checks + ".")
    if kind == "request":
        lines.append("Read by `ostrel plan --request FILE` and "
                     "[`ostrel.plan_model_input_json()`][ostrel.plan_model_input_json].")
    if prints := _ways(cli, "fingerprint", kind, fingerprint):
        lines += ["", "Fingerprinted by " + prints + " ([fingerprints](../fingerprints.md))."]
    lines += [
        "",
        f"Its JSON Schema, for editors: `ostrel schema {kind}` or `ostrel.json_schema(\"{kind}\")` "
        "([set-up](../setup/editors.md)).",
        "",
        "This page describes the shape of the document: its records, their fields and the forms they "
        "are written in; the contract rules beyond the shape, checked on top of it, are listed under "
        "[Rules](#rules). "
        "How documents are decoded (unknown keys, repeated keys, `$schema`): [Documents](index.md).",
        "",
        "## Records",
        "",
        "Every record is written as a JSON object, or positionally as a JSON array of its field values "
        "in the order given below its table. A record reached by several fields is expanded once.",
        "",
        *record_tree(root, records),
        "",
    ]
    for record, node in records.items():
        uses: dict[str, Any] = {}
        lines += [f"## {record} {{ #{_anchor(record)} }}", ""]
        if node.get("description") and record != root:
            lines += [_cell(node["description"]), ""]
        forms = forms_of(record, node)
        for form in forms:
            if len(forms) > 1:
                if form.tag is None:
                    raise SchemaShapeError(f"{record}: several forms told apart by no constant field")
                tag_name, tag_value = form.tag
                lines += [f"### `{tag_name}`: `{json.dumps(tag_value)}`", "",
                          f"{_cell(form.fields[tag_name].get('description', ''))}", ""]
            lines += render_form(form, uses)
        if "enum" in uses:
            value = json.dumps(uses["enum"])
            lines += ["An enumerated value is written as its text, or as an object of that one key "
                      f"with a null value: `{value}` or `{{{value}: null}}`.", ""]
    lines += rules_section(kind, records)
    lines += identifier_section(schema)
    return "\n".join(lines)


def index_page() -> str:
    import ostrel
    from ostrel.diagnostics import KINDS

    cli = _cli_kinds()
    lines = [
        "# Documents",
        "",
        "<!-- Generated from ostrel.json_schema() by docs/gen_reference.py. -->",
        "",
        "Every document is one JSON text. The kinds, by the names the command line gives them:",
        "",
        "| kind | document | what it holds | root record | `ostrel validate` | `ostrel fingerprint` |",
        "|---|---|---|---|---|---|",
    ]
    for kind in KINDS:
        schema = ostrel.json_schema(kind)
        name = KIND_NAMES.get(kind, schema["title"])
        lines.append(f"| [`{kind}`]({kind}.md) | {name} | {_cell(schema['description'])} | `{schema['title']}` "
                     f"| {'yes' if kind in cli.get('validate', []) else 'no'} "
                     f"| {'yes' if kind in cli.get('fingerprint', []) else 'no'} |")
    lines += [
        "",
        "Each page is made from the library's own description of the records, the one it decodes "
        "with: `ostrel schema KIND` prints the same as a JSON Schema.",
        "",
        "Decoding is strict: a repeated key, a missing required field or a value of the wrong type is "
        "a `serialization_error` with its line and column. Keys the library does not know are skipped "
        "(except inside axes and predict cohorts), so a misspelt optional field turns its check off "
        "without a word: `ostrel validate` reports such keys as warnings, and `--strict` makes them "
        "errors. A document may name its JSON Schema in a root `\"$schema\"` key.",
        "",
    ]
    return "\n".join(lines)


def generated_pages() -> dict[str, str]:
    from ostrel.diagnostics import KINDS

    pages = {"documents/index.md": index_page()}
    for kind in KINDS:
        pages[f"documents/{kind}.md"] = kind_page(kind)
    return pages


# --- command-line usage --------------------------------------------------------


def _subcommands(parser: argparse.ArgumentParser) -> dict[str, argparse.ArgumentParser]:
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            return dict(action.choices)
    return {}


@contextlib.contextmanager
def _help_width() -> Iterator[None]:
    """argparse wraps help to the terminal's width, which it reads from COLUMNS."""
    saved = os.environ.get("COLUMNS")
    os.environ["COLUMNS"] = HELP_WIDTH
    try:
        yield
    finally:
        if saved is None:
            del os.environ["COLUMNS"]
        else:
            os.environ["COLUMNS"] = saved


def usage(command: str) -> str:
    from ostrel.cli import build_parser

    parser = build_parser()
    for word in command.split():
        subs = _subcommands(parser)
        if word not in subs:
            raise KeyError(f"ostrel has no command {command!r}")
        parser = subs[word]
    if hasattr(parser, "color"):
        parser.color = False  # plain text, whatever the terminal
    with _help_width():
        return parser.format_help().rstrip()


def expand_usage(markdown: str) -> str:
    def block(match: re.Match[str]) -> str:
        return f"```text\n{usage(match['command'])}\n```"

    expanded = USAGE_MARKER.sub(block, markdown)
    left = ANY_MARKER.search(expanded)
    if left:
        raise ValueError(f"unknown ostrel marker: {expanded[left.start():left.start() + 60]!r}")
    return expanded


# --- MkDocs events ----------------------------------------------------------------


def on_files(files: Any, config: Any) -> Any:
    from mkdocs.exceptions import PluginError
    from mkdocs.structure.files import File

    try:
        pages = generated_pages()
    except (SchemaShapeError, ImportError) as err:
        raise PluginError(f"gen_reference: {err}") from err
    for path, content in pages.items():
        files.append(File.generated(config, path, content=content))
    return files


def on_page_markdown(markdown: str, page: Any, config: Any, files: Any) -> str:
    from mkdocs.exceptions import PluginError

    try:
        return expand_usage(markdown)
    except (KeyError, ValueError) as err:
        raise PluginError(f"gen_reference: {page.file.src_uri}: {err}") from err


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: python docs/gen_reference.py DIR")
    out = Path(sys.argv[1])
    for path, content in generated_pages().items():
        (out / path).parent.mkdir(parents=True, exist_ok=True)
        (out / path).write_text(content, encoding="utf-8")
        print(out / path)
