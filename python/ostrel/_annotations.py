"""The command line's report in the forms CI systems show inline.

``--format sarif`` writes one SARIF 2.1.0 log (one run) that code-scanning
services read; ``--format github`` writes GitHub Actions workflow commands
(``::error file=...,line=...,col=...::message``), which the runner turns into
annotations on the lines they name. Both are made from the JSON report (see
``ostrel._output``), so they say exactly what it says: each failure is a
result named by its error code, each lint finding one named
``unknown_key`` (an error under ``--strict``, else a warning).
"""

from __future__ import annotations

from typing import Any
from urllib.parse import quote

__all__ = ["FORMATS", "sarif_log", "github_commands"]

FORMATS = ("sarif", "github")

SARIF_SCHEMA = "https://json.schemastore.org/sarif-2.1.0.json"
UNKNOWN_KEY = "unknown_key"
# Warnings of a whole command (not of one document) and failures that belong
# to no single input keep their own names.
COMMAND_WARNING = "command_warning"

_RULE_TEXT = {
    UNKNOWN_KEY: "A key that the document's record does not have: the library skips it, so a misspelt optional "
                 "field is never checked.",
    COMMAND_WARNING: "A warning about the command as a whole.",
}


class _Item:
    """One annotation: a failure or a finding, with where it is."""

    def __init__(self, rule: str, level: str, message: str, *, file: str | None = None, path: str | None = None,
                 line: int | None = None, column: int | None = None, category: str | None = None,
                 hint: str | None = None) -> None:
        self.rule, self.level, self.message = rule, level, message
        self.file, self.path, self.line, self.column = file, path, line, column
        self.category, self.hint = category, hint


def _items(report: dict[str, Any], strict: bool) -> list[_Item]:
    items: list[_Item] = []

    def failure(error: dict[str, Any], hint: str | None = None) -> _Item:
        return _Item(str(error.get("code") or "ostrel_error"), "error", str(error.get("message", "")),
                     file=error.get("file"), path=error.get("path"), line=error.get("line"),
                     column=error.get("column"), category=error.get("category"), hint=hint)

    for entry in report.get("files", []):
        for w in entry.get("warnings", []):
            meant = f"; did you mean `{w['suggestion']}`?" if w.get("suggestion") else ""
            items.append(_Item(UNKNOWN_KEY, "error" if strict else "warning", f"{w['message']} at {w['path']}{meant}",
                               file=entry.get("file"), path=w.get("path"), line=w.get("line"),
                               column=w.get("column")))
        error = entry.get("error")
        # Under --strict the findings above are the failure already.
        if error is not None and error.get("code") != "strict_unknown_keys":
            items.append(failure(error, entry.get("hint")))
    if report.get("error") is not None:
        items.append(failure(report["error"]))
    for message in report.get("warnings", []):
        items.append(_Item(COMMAND_WARNING, "warning", str(message)))
    return items


def _uri(file: str) -> str:
    return quote(file.replace("\\", "/"), safe="/:@-._~")


def sarif_log(report: dict[str, Any], *, version: str, status: int, strict: bool = False) -> dict[str, Any]:
    """The SARIF log of a JSON report; `status` is the command's exit status."""
    items = _items(report, strict)
    rules: list[dict[str, Any]] = []
    index: dict[str, int] = {}
    for item in items:
        if item.rule in index:
            continue
        index[item.rule] = len(rules)
        text = _RULE_TEXT.get(item.rule) or f"A contract failure of category {item.category or 'unknown'}, " \
                                           f"code {item.rule}."
        rules.append({"id": item.rule, "name": item.rule, "shortDescription": {"text": text},
                      "defaultConfiguration": {"level": item.level}})
    results: list[dict[str, Any]] = []
    for item in items:
        result: dict[str, Any] = {"ruleId": item.rule, "ruleIndex": index[item.rule], "level": item.level,
                                  "message": {"text": item.message}}
        location: dict[str, Any] = {}
        if item.file is not None:
            physical: dict[str, Any] = {"artifactLocation": {"uri": _uri(item.file)}}
            if item.line is not None:
                region = {"startLine": item.line}
                if item.column is not None:
                    region["startColumn"] = max(item.column, 1)
                physical["region"] = region
            location["physicalLocation"] = physical
        if item.path is not None:
            location["logicalLocations"] = [{"fullyQualifiedName": item.path, "kind": "object"}]
        if location:
            result["locations"] = [location]
        if item.hint:
            result["properties"] = {"hint": item.hint}
        results.append(result)
    return {
        "$schema": SARIF_SCHEMA,
        "version": "2.1.0",
        "runs": [{
            "tool": {"driver": {"name": "ostrel", "version": version, "rules": rules}},
            "invocations": [{"executionSuccessful": status in (0, 1), "exitCode": status}],
            "results": results,
        }],
    }


def _data(text: str) -> str:
    return text.replace("%", "%25").replace("\r", "%0D").replace("\n", "%0A")


def _property(text: str) -> str:
    return _data(text).replace(":", "%3A").replace(",", "%2C")


def github_commands(report: dict[str, Any], *, strict: bool = False) -> list[str]:
    """The workflow commands of a JSON report, one a line."""
    lines = []
    for item in _items(report, strict):
        props = []
        if item.file is not None:
            props.append(f"file={_property(item.file)}")
            if item.line is not None:
                props.append(f"line={item.line}")
                if item.column is not None:
                    props.append(f"col={max(item.column, 1)}")
        props.append(f"title={_property('ostrel ' + item.rule)}")
        message = item.message
        if item.path is not None and item.path != "$" and item.rule != UNKNOWN_KEY:
            message += f" (at {item.path})"
        if item.hint:
            message += f"\nhint: {item.hint}"
        lines.append(f"::{item.level} {','.join(props)}::{_data(message)}")
    return lines
