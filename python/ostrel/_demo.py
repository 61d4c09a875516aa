"""``ostrel demo [DIR]``: the whole job on one directory of contract
documents, with a short summary a person can read.

DIR holds schema.json, model_input.json, request.json, relations.json and
folds.json, and may hold registry.json (used instead of the built-in adapter
registry) and the generated plan.json and envelope.json, which are then
checked against what the tool builds now. Without DIR the demo runs on the
example set that ships inside the package (``ostrel/examples``, a copy of
the repository's examples/ documents).
"""

from __future__ import annotations

import json
import shlex
from pathlib import Path
from typing import Any, Callable

import _ostrel

from ostrel import _format
from ostrel._documents import FINGERPRINTS, VALIDATORS, Document, InputError, read_document
from ostrel._output import EXIT_CONTRACT, EXIT_OK, Output

# The example documents that ship inside the package.
SHIPPED_EXAMPLES = Path(__file__).with_name("examples")

# The example set that `ostrel demo DIR` runs on, by role.
EXAMPLE_FILES: dict[str, str] = {
    "schema": "schema.json",
    "model-input": "model_input.json",
    "request": "request.json",
    "relations": "relations.json",
    "folds": "folds.json",
    "plan": "plan.json",
    "envelope": "envelope.json",
}

REQUIRED = ("schema", "model-input", "request", "relations", "folds")
GENERATED = ("plan", "envelope")


def _count(items: Any, word: str) -> str:
    n = len(items) if items is not None else 0
    return f"{n} {word}" + ("" if n == 1 else "s")


def _describe(kind: str, doc: dict[str, Any]) -> str:
    """One line on what a valid document holds."""
    if kind == "schema":
        sources = doc.get("sources", [])
        return (f"{_count(doc.get('sample_ids'), 'sample')}, {_count(sources, 'source')} "
                f"({', '.join(s['id'] for s in sources)}), {_count(doc.get('targets'), 'target')}, "
                f"{_count(doc.get('groups'), 'group')}, {_count(doc.get('folds'), 'fold definition')}")
    if kind == "model-input":
        ports = doc.get("ports", [])
        return f"{_count(ports, 'port')} ({', '.join(p['name'] for p in ports)})"
    if kind == "registry":
        return _count(doc.get("adapters"), "adapter")
    if kind == "relations":
        rows = doc.get("rows", [])
        augmented = sum(1 for r in rows if r.get("augmented"))
        excluded = sum(1 for r in rows if r.get("excluded"))
        repeated = sum(1 for r in rows if r.get("repetition_id") is not None)
        return (f"{_count(rows, 'row')}: {repeated} repeated measurements, "
                f"{augmented} augmented, {excluded} excluded")
    if kind == "folds":
        groups = set((doc.get("sample_groups") or {}).values())
        return (f"{_count(doc.get('folds'), 'fold')} over {_count(doc.get('sample_ids'), 'sample')}"
                + (f", {_count(groups, 'group')}" if groups else ""))
    if kind == "plan":
        return f"{_count(doc.get('steps'), 'step')}, output {doc.get('output_representation')}"
    if kind == "envelope":
        relations = (doc.get("coordinator_relations") or {}).get("records", [])
        return f"schema_version {doc.get('schema_version')}, {_count(relations, 'coordinator relation')}"
    return ""


class Demo:
    def __init__(self, directory: Path, out: Output) -> None:
        self.directory = directory
        self.out = out
        self.status = EXIT_OK
        self.problems = 0
        # Roles whose document failed on its own: every later step that reads
        # it is skipped, so that one fault is counted once.
        self.failed: set[str] = set()

    def path(self, role: str) -> Path:
        return self.directory / (EXAMPLE_FILES[role] if role in EXAMPLE_FILES else f"{role}.json")

    def say(self, text: str = "") -> None:
        self.out.line(text)

    def fail(self, label: str, exc: _ostrel.OstrelError) -> None:
        self.problems += 1
        self.status = max(self.status, self.out.failure(label, exc))

    def attempt(self, label: str, call: Callable[[], str]) -> str | None:
        """The result of a call, or None after reporting its failure."""
        try:
            return call()
        except _ostrel.OstrelError as exc:
            self.fail(label, exc)
            return None

    def valid(self, label: str, call: Callable[[], None]) -> bool:
        try:
            call()
        except _ostrel.OstrelError as exc:
            self.fail(label, exc)
            return False
        return True

    def check(self, role: str, doc: Document) -> bool:
        """Validate one document, reporting its failure with its place."""
        error = None
        try:
            VALIDATORS[role](doc.text)
        except _ostrel.OstrelError as exc:
            error = exc
        status = self.out.document(doc, self.out.findings(doc), error)
        if error is not None:
            self.problems += 1
            self.failed.add(role)
            self.status = max(self.status, status)
        return error is None

    def skipped(self, *roles: str) -> bool:
        """Whether a step must be left out because a document it reads failed."""
        bad = [role for role in roles if role in self.failed]
        if bad:
            self.say(f"  skipped: {', '.join(bad)} failed above")
        return bool(bad)

    def compare(self, role: str, compact: str, regenerate: str) -> None:
        """Check a checked-in generated file against what was just built."""
        path = self.path(role)
        expected = _format.indent_json(compact) + "\n"
        if not path.is_file():
            self.say(f"  {path} is not there; write it with:\n    {regenerate}")
        elif role in self.failed:
            self.say(f"  {path} failed above; regenerate with:\n    {regenerate}")
        elif path.read_bytes() == expected.encode("utf-8"):
            self.say(f"  {path}: identical to the rebuilt {role}")
        else:
            self.problems += 1
            self.status = max(self.status, EXIT_CONTRACT)
            self.say(f"  {path}: DIFFERS from the rebuilt {role}; regenerate with:\n    {regenerate}")

    def run(self) -> int:
        d = self.directory
        self.say(f"ostrel {_ostrel.version()}: validate, fingerprint, plan, bind and check {d}/")
        docs: dict[str, Document] = {}
        try:
            for role in REQUIRED + GENERATED + ("registry",):
                if role in REQUIRED or self.path(role).is_file():
                    docs[role] = read_document(str(self.path(role)), role)
        except InputError as exc:
            return self.out.unreadable(exc)

        registry = docs.get("registry") or Document("built-in registry", _ostrel.builtin_adapter_registry_json(),
                                                    "registry", is_file=False)

        self.say("\nvalidate")
        width = max(len(doc.label) for doc in docs.values())
        for role in ("schema", "model-input", "registry", "relations", "folds", "plan", "envelope"):
            doc = docs.get(role) or (registry if role == "registry" else None)
            if doc is None:
                continue
            if not self.check(role, doc):
                self.say(f"  {role:<12} {doc.label:<{width}}  FAILED")
                continue
            self.say(f"  {role:<12} {doc.label:<{width}}  ok  {_describe(role, json.loads(doc.text))}")

        self.say("\nfingerprints")
        for role in ("schema", "relations", "folds"):
            if role in self.failed:
                self.say(f"  {role:<10} skipped: failed above")
                continue
            digest = self.attempt(docs[role].label, lambda: FINGERPRINTS[role](docs[role].text))
            if digest:
                self.say(f"  {role:<10} {digest}")

        self.say(f"\nplan ({registry.label}, request {docs['request'].label})")
        plan = None
        if not self.skipped("schema", "model-input", "registry"):
            plan = self.attempt("plan", lambda: _ostrel.plan_model_input_json(
                docs["schema"].text, docs["model-input"].text, registry.text, docs["request"].text))
        if plan is not None:
            for line in _format.plan_text(json.loads(plan)).splitlines():
                self.say(f"  {line}" if line else "")
            self.say(f"  fingerprint {_ostrel.data_plan_fingerprint_json(plan)}")
            files = " ".join(f"--{r} {shlex.quote(str(self.path(r)))}" for r in ("schema", "model-input", "request"))
            if "registry" in docs:
                files += f" --registry {shlex.quote(str(self.path('registry')))}"
            self.compare("plan", plan, f"ostrel plan {files} --pretty > {shlex.quote(str(self.path('plan')))}")

            self.say("\nenvelope (schema + plan + relations)")
            envelope = None
            if not self.skipped("relations"):
                envelope = self.attempt("envelope", lambda: _ostrel.build_coordinator_data_plan_envelope_json(
                    docs["schema"].text, plan, docs["relations"].text))
            if envelope is not None and self.valid(
                    "envelope", lambda: _ostrel.validate_coordinator_data_plan_envelope_json(envelope)):
                wire = json.loads(envelope)
                self.say(f"  built and valid: {_describe('envelope', wire)}")
                self.say(f"  schema   {wire['schema_fingerprint']}\n  plan     {wire['plan_fingerprint']}"
                         f"\n  relation {wire['relation_fingerprint']}")
                self.compare("envelope", envelope,
                             f"ostrel envelope build --schema {shlex.quote(str(self.path('schema')))} "
                             f"--plan {shlex.quote(str(self.path('plan')))} "
                             f"--relations {shlex.quote(str(self.path('relations')))} --pretty "
                             f"> {shlex.quote(str(self.path('envelope')))}")

        self.say("\nfolds against relations")
        folds, relations = docs["folds"], docs["relations"]
        if not self.skipped("folds", "relations") and self.valid(
                folds.label, lambda: _ostrel.validate_fold_set_against_sample_relations_json(
                    folds.text, relations.text)):
            self.say(f"  {folds.label}: every relation sample covered, groups agree, "
                     f"no group or augmentation origin crosses train/validation")

        self.say("")
        self.say("all checks passed" if not self.problems else f"{_count(range(self.problems), 'problem')} found")
        return self.status


def run(directory: Path, out: Output) -> int:
    if not directory.is_dir():
        return out.unreadable(InputError(str(directory), "not a directory"))
    missing = [EXAMPLE_FILES[r] for r in REQUIRED if not (directory / EXAMPLE_FILES[r]).is_file()]
    if missing:
        return out.unreadable(InputError(str(directory), "missing " + ", ".join(missing)))
    return Demo(directory, out).run()


__all__ = ["SHIPPED_EXAMPLES", "run"]
