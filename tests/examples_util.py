"""The bundled example documents by command-line kind, for the diagnostics tests."""

import json
import pathlib

import _ostrel

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
EXAMPLE_FILES = {
    "schema": "schema.json",
    "model-input": "model_input.json",
    "request": "request.json",
    "plan": "plan.json",
    "relations": "relations.json",
    "folds": "folds.json",
    "envelope": "envelope.json",
}


def example(kind):
    """The example of `kind` as a parsed document (the registry is the built-in one)."""
    if kind == "registry":
        return json.loads(_ostrel.builtin_adapter_registry_json())
    return json.loads((EXAMPLES / EXAMPLE_FILES[kind]).read_text(encoding="utf-8"))
