"""Where the command line writes what it found, and in which form.

Text mode (the default): results on standard output, one line per failure
on standard error (``FILE: message``, followed by the JSON path of the
failure when it can be located), and lint findings as compiler-style lines
``FILE:LINE:COL: warning: ...`` on standard error.

Report mode (``--json``): nothing is written while the command runs; at the
end one JSON document goes to standard output::

    {"ok": bool,
     "files": [{"file", "kind", "ok", "error", "warnings"[, "fingerprint"][, "rows"][, "hint"]}],
     ...command-level members ("error", "plan", "explanation", "warnings")}

and nothing to standard error. The exit status is the same in both modes.
``--format sarif`` and ``--format github`` write the same report as a SARIF
log or as GitHub Actions workflow commands (see ``ostrel._annotations``).
A table (Parquet files) is reported as a document with its "rows"; its
failures have no JSON path. A document that fails only because ``--strict``
makes its lint findings errors has an "error" too (code
"strict_unknown_keys", placed at the first finding). A document may get a
"hint" (in text mode a ``FILE: hint: ...`` line on standard error after its
other lines): that the file is empty (beside its error), or that its
top-level keys are those of another kind of document, not of its own.
"""

from __future__ import annotations

import json
import re
import sys
import threading
from typing import Any, Callable, TypeVar

import _ostrel

from ostrel import _annotations, _format
from ostrel._documents import KIND_NAMES, STDIN_LABEL, VALIDATORS, Document, InputError
from ostrel.diagnostics import KINDS, Finding, Location, lint, locate

_T = TypeVar("_T")

# Below this a second thread costs more than the lint it would hide.
_LINT_ALONGSIDE_CHARS = 1 << 20

__all__ = ["EXIT_OK", "EXIT_CONTRACT", "EXIT_USAGE", "BOM_HINT", "Output"]

EXIT_OK = 0
EXIT_CONTRACT = 1
EXIT_USAGE = 2

BOM = "\ufeff"
BOM_HINT = "the file starts with a UTF-8 byte order mark"

_TABLE_HINT = ("Pass readable Parquet files holding the table's columns, in types its fields take, "
               "and an engine that can run.")

# A reader failure already says where it happened; a rule failure does not.
_POSITION = re.compile(r" at line \d+ column \d+$")


def _dumps(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def _descriptor(exc: _ostrel.OstrelError) -> dict[str, Any]:
    descriptor = getattr(exc, "descriptor_json", None)
    if isinstance(descriptor, str):
        parsed: dict[str, Any] = json.loads(descriptor)
        return parsed
    # The bare fallback error carries no descriptor.
    return {"category": "runtime", "code": "ostrel_error", "severity": "error", "message": str(exc),
            "remediation_hint": "", "context": {}}


def _finding(finding: Finding) -> dict[str, Any]:
    return {"path": finding.path, "line": finding.line, "column": finding.column,
            "message": finding.message, "suggestion": finding.suggestion}


def _strict_error(label: str, findings: list[Finding]) -> dict[str, Any]:
    """The error of a document that only fails because --strict makes its
    lint findings errors, placed at the first of them."""
    first = findings[0]
    made = "the unknown key an error:" if len(findings) == 1 else f"the {len(findings)} unknown keys errors; the first:"
    return {"category": "lint", "code": "strict_unknown_keys", "severity": "error",
            "message": f"--strict makes {made} {first.message} at {first.path}",
            "remediation_hint": "Correct or remove the keys that \"warnings\" lists (each with the field it most "
                                "likely meant, if any), or check without --strict.",
            "context": {"warnings": str(len(findings))}, "file": label, "path": first.path,
            "line": first.line, "column": first.column, "note": None}


# --- hints ------------------------------------------------------------------------


def _empty_hint(doc: Document) -> str | None:
    if doc.text.strip(" \t\n\r"):
        return None
    what = "standard input" if doc.label == STDIN_LABEL else "the file"
    held = "is empty" if not doc.text else "holds only white space"
    return f"{what} {held}: there is no JSON document in it"


def _top_level_key(path: str) -> str | None:
    """The key of a lint finding's path when it is a key of the document
    itself (`$.id`, `$["odd key"]`)."""
    rest = path[2:]
    if path.startswith("$.") and rest and "." not in rest and "[" not in rest:
        return rest
    if path.startswith('$["') and path.endswith('"]'):
        try:
            key = json.loads(rest[:-1])
        except ValueError:
            return None
        return key if isinstance(key, str) else None
    return None


def _skipped_keys(kind: str, keys: Any) -> set[str]:
    """Which of these top-level keys a document of `kind` does not have, as
    the lint machinery, which knows every kind's records, reports them."""
    probe = _dumps(dict.fromkeys(keys))
    return {key for f in lint(kind, probe) if (key := _top_level_key(f.path)) is not None}


def _kind_hint(doc: Document, findings: list[Finding]) -> str | None:
    """When the document's top-level keys are all those of another kind
    (and not of its own), which kind that is."""
    skipped = {key for f in findings if (key := _top_level_key(f.path)) is not None}
    if not skipped or doc.kind not in KIND_NAMES:
        return None
    # Cheap first: the kinds that have every key this kind skips.
    others = [kind for kind in KINDS if kind != doc.kind and not _skipped_keys(kind, skipped)]
    if not others:
        return None
    try:
        parsed = json.loads(doc.text)
    except (ValueError, RecursionError):
        return None
    if not isinstance(parsed, dict):
        return None
    keys = list(parsed)
    others = [kind for kind in others if not _skipped_keys(kind, keys)]
    valid = [kind for kind in others if kind in VALIDATORS and _passes(VALIDATORS[kind], doc.text)]
    asked = _a(KIND_NAMES[doc.kind])
    if valid:
        return f"the document is a valid {KIND_NAMES[valid[0]]} (kind `{valid[0]}`), not {asked}"
    if not others:
        return None
    shown = ", ".join(keys[:6]) + (", ..." if len(keys) > 6 else "")
    kinds = [f"{_a(KIND_NAMES[kind])} (kind `{kind}`)" for kind in others]
    named = kinds[0] if len(kinds) == 1 else ", ".join(kinds[:-1]) + " or " + kinds[-1]
    return f"its top-level keys ({shown}) are those of {named}, not of {asked}"


def _a(name: str) -> str:
    return ("an " if name[0] in "aeiou" else "a ") + name


def _passes(check: Callable[[str], None], text: str) -> bool:
    try:
        check(text)
    except _ostrel.OstrelError:
        return False
    return True


class Output:
    """What a command found, written as text or gathered into one report."""

    def __init__(self, *, pretty: bool = False, report: bool = False, strict: bool = False,
                 quiet: bool = False, style: str = "json") -> None:
        self.pretty = pretty
        self.report = report
        # How the report is written: "json", or a form CI systems annotate
        # with ("sarif", "github"; see ostrel._annotations).
        self.style = style
        self.strict = strict
        self.quiet = quiet
        self.files: list[dict[str, Any]] = []
        self.extra: dict[str, Any] = {}
        # Members whose value is compact JSON text from the module, spliced in
        # as it is so that every number keeps the bytes the module wrote.
        self.raw: dict[str, str] = {}

    # --- plain writing -------------------------------------------------------

    @staticmethod
    def _write(stream: Any, text: str) -> None:
        # Bytes, so that a non-UTF-8 locale never turns a result holding
        # non-ASCII text into an encoding error.
        data = (text + "\n").encode("utf-8")
        buffer = getattr(stream, "buffer", None)
        if buffer is not None:
            stream.flush()
            buffer.write(data)
            buffer.flush()
        else:
            stream.write(data.decode("utf-8"))
            stream.flush()

    def line(self, text: str) -> None:
        """A result line on standard output (held back in report mode)."""
        if not self.report:
            self._write(sys.stdout, text)

    def json(self, compact: str) -> None:
        self.line(_format.indent_json(compact) if self.pretty else compact)

    def warn(self, label: str, message: str) -> None:
        """A command-level warning: `LABEL: warning: message` on standard
        error, or a member of the report's "warnings"."""
        if self.report:
            self.extra.setdefault("warnings", []).append(message)
        else:
            self._write(sys.stderr, f"{label}: warning: {message}")

    def stderr(self, text: str) -> None:
        if not self.report:
            self._write(sys.stderr, text)

    # --- documents -----------------------------------------------------------

    @staticmethod
    def findings(doc: Document) -> list[Finding]:
        return lint(doc.kind, doc.text) if doc.kind and doc.is_file else []

    @classmethod
    def checked(cls, doc: Document, check: Callable[[str], _T]) -> tuple[_T | None, _ostrel.OstrelError | None,
                                                                           list[Finding]]:
        """Run `check` on the document's text and lint it: (result, error,
        findings). A large text is linted on a second thread, which lets go
        of the interpreter lock, while the contract module checks it, so the
        warnings add no wall time to validation."""
        found: list[list[Finding]] = []
        worker = None
        if doc.kind and doc.is_file and len(doc.text) >= _LINT_ALONGSIDE_CHARS:
            started = threading.Event()

            def lint_alongside() -> None:
                started.set()
                found.append(cls.findings(doc))

            worker = threading.Thread(target=lint_alongside, daemon=True)
            worker.start()
            # Let the worker reach the lint call (where it lets go of the
            # lock) before the contract module takes the lock for its whole call.
            started.wait()
        result, error = None, None
        try:
            result = check(doc.text)
        except _ostrel.OstrelError as exc:
            error = exc
        if worker is not None:
            worker.join()
        # Without a worker, or if it failed, lint here (so its error surfaces).
        findings = found[0] if found else cls.findings(doc)
        return result, error, findings

    def document(self, doc: Document, findings: list[Finding], error: _ostrel.OstrelError | None = None, *,
                 located: bool = True, ok_line: str | None = None, fingerprint: str | None = None,
                 fingerprinted: bool = False) -> int:
        """Report one document: its lint findings, then its failure or its
        ok line. `located` asks for the JSON path of the failure (not for a
        cross-check between documents, which is no failure of this text).
        Returns the exit status this document calls for."""
        failed = error is not None or (self.strict and bool(findings))
        location = self._locate(doc, error) if error is not None and located else None
        note = self._note(doc, error, location)
        hint = self._hint(doc, error, findings)
        if self.report:
            entry: dict[str, Any] = {"file": doc.label, "kind": doc.kind or None, "ok": not failed,
                                     "error": None, "warnings": [_finding(f) for f in findings]}
            if error is not None:
                entry["error"] = {**_descriptor(error), "file": doc.label,
                                  "path": location.path if location else None,
                                  "line": location.line if location else None,
                                  "column": location.column if location else None,
                                  "note": note}
            elif failed:
                entry["error"] = _strict_error(doc.label, findings)
            if fingerprinted:
                entry["fingerprint"] = fingerprint
            if hint is not None:
                entry["hint"] = hint
            self.files.append(entry)
        else:
            severity = "error" if self.strict else "warning"
            for f in findings:
                meant = f"; did you mean `{f.suggestion}`?" if f.suggestion else ""
                self._write(sys.stderr, f"{doc.label}:{f.line}:{f.column}: {severity}: {f.message} at {f.path}{meant}")
            if error is not None:
                self._write(sys.stderr, f"{doc.label}: {error}{self._where(str(error), location, note)}")
            elif not failed and ok_line is not None and not self.quiet:
                self._write(sys.stdout, ok_line)
            if hint is not None:
                self._write(sys.stderr, f"{doc.label}: hint: {hint}")
        return EXIT_CONTRACT if failed else EXIT_OK

    def table(self, label: str, kind: str, error: _ostrel.OstrelError | None = None, *, rows: int | None,
              note: str | None = None, ok_line: str | None = None, fingerprint: str | None = None,
              fingerprinted: bool = False) -> int:
        """Report one table (Parquet files): as a document, without lint
        findings or a JSON path, and with its number of rows (None when
        unknown). `note` says which file of the table holds a failing row."""
        if self.report:
            entry: dict[str, Any] = {"file": label, "kind": kind, "ok": error is None, "error": None,
                                     "warnings": [], "rows": rows}
            if error is not None:
                entry["error"] = {**_descriptor(error), "file": label, "path": None, "line": None,
                                  "column": None, "note": note}
            if fingerprinted:
                entry["fingerprint"] = fingerprint
            self.files.append(entry)
        elif error is not None:
            self._write(sys.stderr, f"{label}: {error}" + (f" ({note})" if note else ""))
        elif ok_line is not None and not self.quiet:
            self._write(sys.stdout, ok_line)
        return EXIT_OK if error is None else EXIT_CONTRACT

    def failure(self, label: str, exc: _ostrel.OstrelError) -> int:
        """A failure that belongs to no single input (the planner's or the
        envelope builder's cross-checks): the report's top-level "error"."""
        if self.report:
            self.extra["error"] = {**_descriptor(exc), "file": None, "path": None, "line": None,
                                   "column": None, "note": None}
        else:
            self._write(sys.stderr, f"{label}: {exc}")
        return EXIT_CONTRACT

    def unreadable(self, exc: InputError) -> int:
        if self.report:
            hint = _TABLE_HINT if exc.table else "Pass a readable file of UTF-8 JSON text."
            entry: dict[str, Any] = {
                "file": exc.label, "kind": exc.kind or None, "ok": False, "warnings": [],
                "error": {"category": "io", "code": "unreadable_input", "severity": "error",
                          "message": exc.message, "remediation_hint": hint,
                          "context": {"file": exc.label}, "file": exc.label, "path": None, "line": None,
                          "column": None, "note": None}}
            if exc.table:
                entry["rows"] = None
            self.files.append(entry)
        else:
            self._write(sys.stderr, f"{exc.label}: {exc.message}")
        return EXIT_USAGE

    def finish(self, status: int) -> int:
        """Write the report (report mode) and return the exit status."""
        if self.report and self.style == "sarif":
            log = _annotations.sarif_log({"files": self.files, **self.extra}, version=_ostrel.version(),
                                         status=status, strict=self.strict)
            self._write(sys.stdout, json.dumps(log, ensure_ascii=False, indent=2))
        elif self.report and self.style == "github":
            for command in _annotations.github_commands({"files": self.files, **self.extra}, strict=self.strict):
                self._write(sys.stdout, command)
        elif self.report:
            report = _dumps({"ok": status == EXIT_OK, "files": self.files, **self.extra})
            members = "".join(f",{_dumps(name)}:{text}" for name, text in self.raw.items())
            self._write(sys.stdout, report[:-1] + members + "}")
        return status

    # --- locating a failure ----------------------------------------------------

    @staticmethod
    def _locate(doc: Document, error: _ostrel.OstrelError) -> Location | None:
        if not doc.kind or getattr(error, "code", None) is None:
            return None
        return locate(doc.kind, doc.text)

    @staticmethod
    def _hint(doc: Document, error: _ostrel.OstrelError | None, findings: list[Finding]) -> str | None:
        """Advice on a file beyond what its error and warnings say."""
        if not doc.is_file:
            return None
        if error is not None and (empty := _empty_hint(doc)) is not None:
            return empty
        return _kind_hint(doc, findings)

    @staticmethod
    def _note(doc: Document, error: _ostrel.OstrelError | None, location: Location | None) -> str | None:
        notes = [location.note] if location is not None and location.note else []
        if error is not None and doc.text.startswith(BOM) and getattr(error, "code", None) == "serialization_error":
            notes.append(BOM_HINT)
        return "; ".join(notes) or None

    @staticmethod
    def _where(message: str, location: Location | None, note: str | None) -> str:
        """` (at PATH, line L column C; NOTE)` after the unchanged message:
        the position only where the message has none of its own."""
        parts: list[str] = []
        if location is not None:
            where = f"at {location.path}"
            if location.line is not None and not _POSITION.search(message):
                where += f", line {location.line} column {location.column}"
            if where != "at $":  # the whole document: says nothing
                parts.append(where)
        if note:
            parts.append(note)
        return f" ({'; '.join(parts)})" if parts else ""
