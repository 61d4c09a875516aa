"""The ``ostrel`` command line: validate, fingerprint, plan and bind contract
documents kept in files.

Results go to standard output (compact JSON unless ``--pretty``); every
failure goes to standard error as one line ``LABEL: message``, followed with
``--json`` by the error's descriptor as one JSON line. Exit status: 0 when
everything is valid, 1 when a document breaks its contract, 2 for a usage
error or a file that cannot be read as UTF-8 text.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, NoReturn, Sequence

import _ostrel

from ostrel import _format

EXIT_OK = 0
EXIT_CONTRACT = 1
EXIT_USAGE = 2

STDIN = "-"
STDIN_LABEL = "<stdin>"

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

CATALOGUE: dict[str, Callable[[], str]] = {
    "representations": _ostrel.builtin_representations_json,
    "data-models": _ostrel.builtin_data_models_json,
    "adapters": _ostrel.builtin_adapter_registry_json,
    "tabular-spec": _ostrel.tabular_numeric_model_input_spec_json,
}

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


class InputError(Exception):
    """A file that cannot be read as UTF-8 text; reported with exit status 2."""

    def __init__(self, label: str, message: str) -> None:
        super().__init__(f"{label}: {message}")
        self.label = label
        self.message = message


@dataclass(frozen=True)
class Document:
    label: str
    text: str


def label_of(path: str) -> str:
    return STDIN_LABEL if path == STDIN else path


def read_document(path: str) -> Document:
    label = label_of(path)
    try:
        if path == STDIN:
            if sys.stdin is None:
                raise InputError(label, "no standard input")
            data = sys.stdin.buffer.read()
        else:
            with open(path, "rb") as f:
                data = f.read()
    except OSError as exc:
        reason = exc.strerror or exc.__class__.__name__
        raise InputError(label, f"cannot read: {reason}") from None
    try:
        return Document(label, data.decode("utf-8"))
    except UnicodeDecodeError as exc:
        raise InputError(label, f"not UTF-8 text: byte {exc.start} ({exc.reason})") from None


class Output:
    """Where results and failures are written, and in which form."""

    def __init__(self, pretty: bool, json_errors: bool) -> None:
        self.pretty = pretty
        self.json_errors = json_errors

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
        self._write(sys.stdout, text)

    def json(self, compact: str) -> None:
        self.line(_format.indent_json(compact) if self.pretty else compact)

    def contract_failure(self, label: str, exc: _ostrel.OstrelError) -> int:
        self._write(sys.stderr, f"{label}: {exc}")
        if self.json_errors:
            descriptor = getattr(exc, "descriptor_json", None)
            if not isinstance(descriptor, str):  # the bare fallback error has no descriptor
                descriptor = json.dumps({"category": "runtime", "code": "ostrel_error", "severity": "error",
                                         "message": str(exc), "remediation_hint": "", "context": {}},
                                        separators=(",", ":"), ensure_ascii=False)
            self._write(sys.stderr, descriptor)
        return EXIT_CONTRACT

    def input_failure(self, exc: InputError) -> int:
        self._write(sys.stderr, f"{exc.label}: {exc.message}")
        if self.json_errors:
            self._write(sys.stderr, json.dumps(
                {"category": "io", "code": "unreadable_input", "severity": "error",
                 "message": exc.message, "remediation_hint": "Pass a readable file of UTF-8 JSON text.",
                 "context": {"file": exc.label}},
                separators=(",", ":"), ensure_ascii=False))
        return EXIT_USAGE


# --- argument parsing -------------------------------------------------------


def _non_negative_int(text: str) -> int:
    try:
        value = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a non-negative integer: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"not a non-negative integer: {text!r}")
    return value


def build_parser() -> argparse.ArgumentParser:
    # The output options are accepted before and after the command; inside a
    # command their default is SUPPRESS so that they never reset a value given
    # before the command.
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--pretty", action="store_true", default=argparse.SUPPRESS,
                        help="indent JSON results")
    common.add_argument("--json", action="store_true", default=argparse.SUPPRESS, dest="json_errors",
                        help="also write each error's descriptor as a JSON line on standard error")

    parser = argparse.ArgumentParser(
        prog="ostrel",
        description="Validate, fingerprint, plan and bind the JSON contract documents of an ML pipeline.",
        epilog="Exit status: 0 valid, 1 contract violation, 2 usage or input error. "
               "FILE may be - for standard input.",
    )
    parser.add_argument("--version", action="version", version=f"ostrel {_ostrel.version()}")
    parser.add_argument("--pretty", action="store_true", help="indent JSON results")
    parser.add_argument("--json", action="store_true", dest="json_errors",
                        help="also write each error's descriptor as a JSON line on standard error")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")

    p = sub.add_parser("validate", parents=[common], help="validate documents of one kind",
                       description="Validate each FILE as a document of KIND; one line per file.")
    p.add_argument("kind", choices=sorted(VALIDATORS), metavar="KIND", help=", ".join(VALIDATORS))
    p.add_argument("files", nargs="+", metavar="FILE")

    p = sub.add_parser("fingerprint", parents=[common], help="print the fingerprint of a document",
                       description="Print the 64-character SHA-256 fingerprint of FILE.")
    p.add_argument("kind", choices=sorted(FINGERPRINTS), metavar="KIND", help=", ".join(FINGERPRINTS))
    p.add_argument("file", metavar="FILE")

    p = sub.add_parser("check-folds", parents=[common], help="check a fold set against sample relations",
                       description="Check that FOLDS covers the samples of RELATIONS, agrees with its "
                                   "groups and leaks no group or augmentation origin across a fold.")
    p.add_argument("folds", metavar="FOLDS")
    p.add_argument("relations", metavar="RELATIONS")

    p = sub.add_parser("plan", parents=[common], help="plan a model's inputs",
                       description="Plan how the sources of a dataset reach the input ports of a model. "
                                   "Without --registry the built-in adapter registry is used, without "
                                   "--model-input the built-in tabular numeric model input spec.")
    p.add_argument("--schema", required=True, metavar="FILE", help="dataset schema")
    p.add_argument("--model-input", metavar="FILE", help="model input spec (default: built-in tabular spec)")
    p.add_argument("--registry", metavar="FILE", help="adapter registry (default: built-in registry)")
    p.add_argument("--request", metavar="FILE", help="data plan request; or build one with the options below")
    p.add_argument("--id", metavar="ID", help="plan id of the request")
    p.add_argument("--source", action="append", dest="sources", metavar="ID",
                   help="plan for this source (repeatable, in order; default: every source)")
    p.add_argument("--allow-lossy", action="store_true", help="allow lossy adapters")
    p.add_argument("--allow-stateful", action="store_true", help="allow stateful adapters")
    p.add_argument("--allow-supervised", action="store_true", help="allow supervised adapters")
    p.add_argument("--prefer", action="append", metavar="ADAPTER", help="preferred adapter (repeatable)")
    p.add_argument("--forbid", action="append", metavar="ADAPTER", help="forbidden adapter (repeatable)")
    p.add_argument("--max-hops", type=_non_negative_int, metavar="N", help="longest adapter chain")
    p.add_argument("--format", choices=("json", "text", "dot"), default="json",
                   help="json (default), text for people, dot for Graphviz")

    p = sub.add_parser("envelope", help="build or validate coordinator data-plan envelopes")
    env = p.add_subparsers(dest="envelope_command", metavar="ACTION")
    env.required = True
    b = env.add_parser("build", parents=[common], help="bind a schema, a plan and sample relations",
                       description="Build a version 1 coordinator data-plan envelope.")
    b.add_argument("--schema", required=True, metavar="FILE")
    b.add_argument("--plan", required=True, metavar="FILE")
    b.add_argument("--relations", metavar="FILE", help="sample relation table")
    v = env.add_parser("validate", parents=[common], help="validate envelopes")
    v.add_argument("files", nargs="+", metavar="FILE")

    p = sub.add_parser("catalogue", parents=[common], help="print a built-in catalogue document")
    p.add_argument("name", choices=tuple(CATALOGUE), metavar="NAME", help=", ".join(CATALOGUE))

    sub.add_parser("manifest", parents=[common], help="print the contract manifest")

    p = sub.add_parser("demo", parents=[common], help="run the whole job on an example directory",
                       description="Validate, fingerprint, plan, build the envelope and check the folds of "
                                   "the documents in DIR (" + ", ".join(EXAMPLE_FILES.values()) + ").")
    p.add_argument("directory", nargs="?", default="examples", metavar="DIR")
    return parser


# --- commands ---------------------------------------------------------------


def _stdin_once(parser: argparse.ArgumentParser, paths: Sequence[str | None]) -> None:
    if sum(1 for p in paths if p == STDIN) > 1:
        parser.error("standard input (-) can be given only once")


def _first_failing(candidates: Sequence[tuple[str, Callable[[str], object], str]]) -> str | None:
    """Which input of a multi-document call is at fault: the first one that
    fails on its own, or None when each is valid alone (a cross-check)."""
    for label, check, text in candidates:
        try:
            check(text)
        except _ostrel.OstrelError:
            return label
    return None


def cmd_validate(args: argparse.Namespace, out: Output, kind: str | None = None) -> int:
    validate = VALIDATORS[kind or args.kind]
    status = EXIT_OK
    for path in args.files:
        try:
            doc = read_document(path)
            validate(doc.text)
        except InputError as exc:
            status = max(status, out.input_failure(exc))
        except _ostrel.OstrelError as exc:
            status = max(status, out.contract_failure(label_of(path), exc))
        else:
            out.line(f"{doc.label}: ok")
    return status


def cmd_fingerprint(args: argparse.Namespace, out: Output) -> int:
    doc = read_document(args.file)
    try:
        out.line(FINGERPRINTS[args.kind](doc.text))
    except _ostrel.OstrelError as exc:
        return out.contract_failure(doc.label, exc)
    return EXIT_OK


def cmd_check_folds(args: argparse.Namespace, out: Output) -> int:
    folds = read_document(args.folds)
    relations = read_document(args.relations)
    try:
        _ostrel.validate_fold_set_against_sample_relations_json(folds.text, relations.text)
    except _ostrel.OstrelError as exc:
        label = _first_failing([
            (folds.label, _ostrel.validate_fold_set_json, folds.text),
            (relations.label, _ostrel.validate_sample_relation_table_json, relations.text),
        ]) or folds.label
        return out.contract_failure(label, exc)
    out.line(f"{folds.label}: ok against {relations.label}")
    return EXIT_OK


POLICY_FLAGS = ("allow_lossy", "allow_stateful", "allow_supervised")


def request_from_flags(args: argparse.Namespace) -> str:
    policy: dict[str, Any] = {flag: True for flag in POLICY_FLAGS if getattr(args, flag)}
    if args.prefer:
        policy["preferred_adapters"] = args.prefer
    if args.forbid:
        policy["forbidden_adapters"] = args.forbid
    if args.max_hops is not None:
        policy["max_hops"] = args.max_hops
    request: dict[str, Any] = {"id": args.id}
    if args.sources is not None:
        request["source_ids"] = args.sources
    if policy:
        request["planning_policy"] = policy
    return json.dumps(request, ensure_ascii=False, separators=(",", ":"))


def cmd_plan(args: argparse.Namespace, out: Output, parser: argparse.ArgumentParser) -> int:
    flags = [name for name, given in (
        ("--id", args.id is not None), ("--source", args.sources is not None),
        ("--allow-lossy", args.allow_lossy), ("--allow-stateful", args.allow_stateful),
        ("--allow-supervised", args.allow_supervised), ("--prefer", args.prefer is not None),
        ("--forbid", args.forbid is not None), ("--max-hops", args.max_hops is not None)) if given]
    if args.request is not None and flags:
        parser.error(f"--request cannot be combined with {', '.join(flags)}")
    if args.request is None and args.id is None:
        parser.error("plan needs --request FILE or --id ID")
    _stdin_once(parser, [args.schema, args.model_input, args.registry, args.request])

    schema = read_document(args.schema)
    model_input = (read_document(args.model_input) if args.model_input is not None
                   else Document("<built-in tabular spec>", _ostrel.tabular_numeric_model_input_spec_json()))
    registry = (read_document(args.registry) if args.registry is not None
                else Document("<built-in registry>", _ostrel.builtin_adapter_registry_json()))
    request = (read_document(args.request) if args.request is not None
               else Document("<request>", request_from_flags(args)))
    try:
        plan = _ostrel.plan_model_input_json(schema.text, model_input.text, registry.text, request.text)
    except _ostrel.OstrelError as exc:
        label = _first_failing([
            (schema.label, _ostrel.validate_dataset_schema_json, schema.text),
            (model_input.label, _ostrel.validate_model_input_spec_json, model_input.text),
            (registry.label, _ostrel.validate_adapter_registry_json, registry.text),
        ])
        if label is None:
            # The request is only decoded; anything else is the planner's own finding.
            label = request.label if getattr(exc, "code", None) == "serialization_error" else "plan"
        return out.contract_failure(label, exc)
    if args.format == "json":
        out.json(plan)
    else:
        document = json.loads(plan)
        out.line(_format.plan_text(document) if args.format == "text" else _format.plan_dot(document))
    return EXIT_OK


def cmd_envelope_build(args: argparse.Namespace, out: Output, parser: argparse.ArgumentParser) -> int:
    _stdin_once(parser, [args.schema, args.plan, args.relations])
    schema = read_document(args.schema)
    plan = read_document(args.plan)
    relations = read_document(args.relations) if args.relations is not None else None
    try:
        envelope = _ostrel.build_coordinator_data_plan_envelope_json(
            schema.text, plan.text, relations.text if relations else None)
    except _ostrel.OstrelError as exc:
        candidates: list[tuple[str, Callable[[str], object], str]] = [
            (schema.label, _ostrel.validate_dataset_schema_json, schema.text),
            (plan.label, _ostrel.validate_data_plan_json, plan.text),
        ]
        if relations:
            candidates.append((relations.label, _ostrel.validate_sample_relation_table_json, relations.text))
        return out.contract_failure(_first_failing(candidates) or "envelope", exc)
    out.json(envelope)
    return EXIT_OK


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    out = Output(pretty=args.pretty, json_errors=args.json_errors)
    try:
        return _dispatch(args, out, parser)
    except InputError as exc:
        return out.input_failure(exc)
    except BrokenPipeError:
        # The reader went away (`ostrel catalogue adapters | head`): stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_USAGE
    except KeyboardInterrupt:
        return 130


def _dispatch(args: argparse.Namespace, out: Output, parser: argparse.ArgumentParser) -> int:
    command = args.command
    if command is None:
        parser.print_help(sys.stderr)
        return EXIT_USAGE
    if command == "validate":
        _stdin_once(parser, args.files)
        return cmd_validate(args, out)
    if command == "fingerprint":
        return cmd_fingerprint(args, out)
    if command == "check-folds":
        _stdin_once(parser, [args.folds, args.relations])
        return cmd_check_folds(args, out)
    if command == "plan":
        return cmd_plan(args, out, parser)
    if command == "envelope":
        if args.envelope_command == "build":
            return cmd_envelope_build(args, out, parser)
        _stdin_once(parser, args.files)
        return cmd_validate(args, out, kind="envelope")
    if command == "catalogue":
        out.json(CATALOGUE[args.name]())
        return EXIT_OK
    if command == "manifest":
        out.json(_ostrel.contract_manifest_json())
        return EXIT_OK
    if command == "demo":
        from ostrel import _demo

        return _demo.run(Path(args.directory), out)
    _fail(parser, f"unknown command {command!r}")


def _fail(parser: argparse.ArgumentParser, message: str) -> NoReturn:
    parser.error(message)
