"""The documents the command line reads: their kinds, the module function
that checks or fingerprints each kind, and reading a file (or standard input)
as UTF-8 text."""

from __future__ import annotations

import sys
from dataclasses import dataclass
from typing import Callable

import _ostrel

__all__ = ["VALIDATORS", "FINGERPRINTS", "KIND_NAMES", "STDIN", "STDIN_LABEL", "Document", "InputError",
           "label_of", "read_document"]

# CLI kind -> the module function that validates a document of that kind.
# A request has no validator of its own: only the planner reads it.
VALIDATORS: dict[str, Callable[[str], None]] = {
    "schema": _ostrel.validate_dataset_schema_json,
    "model-input": _ostrel.validate_model_input_spec_json,
    "registry": _ostrel.validate_adapter_registry_json,
    "plan": _ostrel.validate_data_plan_json,
    "relations": _ostrel.validate_sample_relation_table_json,
    "folds": _ostrel.validate_fold_set_json,
    "envelope": _ostrel.validate_coordinator_data_plan_envelope_json,
}

FINGERPRINTS: dict[str, Callable[[str], str]] = {
    "schema": _ostrel.dataset_schema_fingerprint_json,
    "plan": _ostrel.data_plan_fingerprint_json,
    "relations": _ostrel.sample_relation_table_fingerprint_json,
    "folds": _ostrel.fold_set_fingerprint_json,
}

# What a person calls a document of each kind (the lint kinds: a request too).
KIND_NAMES: dict[str, str] = {
    "schema": "dataset schema",
    "model-input": "model input spec",
    "registry": "adapter registry",
    "request": "data plan request",
    "plan": "data plan",
    "relations": "sample relation table",
    "folds": "fold set",
    "envelope": "coordinator data-plan envelope",
}

STDIN = "-"
STDIN_LABEL = "<stdin>"


class InputError(Exception):
    """A file that cannot be read as UTF-8 text, or a table that cannot be
    read at all (`table`); reported with exit status 2."""

    def __init__(self, label: str, message: str, kind: str = "", *, table: bool = False) -> None:
        super().__init__(f"{label}: {message}")
        self.label = label
        self.message = message
        self.kind = kind
        self.table = table


@dataclass(frozen=True)
class Document:
    """A document as read: the name it is reported under, its kind (one of
    the lint kinds, or "" for none) and its text. `is_file` is False for the
    built-in documents and requests built from options."""

    label: str
    text: str
    kind: str = ""
    is_file: bool = True


def label_of(path: str) -> str:
    return STDIN_LABEL if path == STDIN else path


def read_document(path: str, kind: str = "") -> Document:
    label = label_of(path)
    try:
        if path == STDIN:
            if sys.stdin is None:
                raise InputError(label, "no standard input", kind)
            data = sys.stdin.buffer.read()
        else:
            with open(path, "rb") as f:
                data = f.read()
    except OSError as exc:
        reason = exc.strerror or exc.__class__.__name__
        raise InputError(label, f"cannot read: {reason}", kind) from None
    try:
        return Document(label, data.decode("utf-8"), kind)
    except UnicodeDecodeError as exc:
        raise InputError(label, f"not UTF-8 text: byte {exc.start} ({exc.reason})", kind) from None
