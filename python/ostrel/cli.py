"""The ``ostrel`` command line: validate, fingerprint, plan and bind contract
documents kept in files.

Results go to standard output (compact JSON unless ``--pretty``); every
failure goes to standard error as one line ``LABEL: message``, and lint
findings (unknown keys, which decoding skips) as ``FILE:LINE:COL: warning:``
lines. With ``--json`` the command writes one JSON report to standard output
instead and nothing to standard error (see :mod:`ostrel._output`). Exit
status: 0 when everything is valid, 1 when a document breaks its contract
(or has findings under ``--strict``), 2 for a usage error or a file that
cannot be read as UTF-8 text.

Sample relation tables and fold tables may also be Parquet files (a FILE
ending in .parquet, a directory of them or a glob: one table), read through
:mod:`ostrel.tables` and reported as documents are; a table that cannot be
read at all (a missing column, a column of the wrong type, a file that is
not Parquet, an engine that cannot run) exits with status 2.
"""

from __future__ import annotations

import argparse
import importlib
import json
import os
import re
import sys
from pathlib import Path
from typing import Any, Callable, NoReturn, Sequence

import _ostrel

from ostrel import _annotations, _cli_schema, _demo, _format
from ostrel._cli_tables import Tables, check_folds_with_tables
from ostrel._documents import (
    FINGERPRINTS,
    STDIN,
    VALIDATORS,
    Document,
    InputError,
    read_document,
)
from ostrel._output import EXIT_CONTRACT, EXIT_OK, EXIT_USAGE, Output
from ostrel.diagnostics import explain_plan

__all__ = ["main", "build_parser"]

CATALOGUE: dict[str, Callable[[], str]] = {
    "representations": _ostrel.builtin_representations_json,
    "data-models": _ostrel.builtin_data_models_json,
    "adapters": _ostrel.builtin_adapter_registry_json,
    "tabular-spec": _ostrel.tabular_numeric_model_input_spec_json,
}

# The commands that print a JSON document of their own (--pretty indents
# it), and those that can write the --json report instead of text.
PRETTY_COMMANDS = ("plan", "envelope build", "catalogue", "manifest")
REPORT_COMMANDS = ("validate", "fingerprint", "check-folds", "plan", "envelope build", "envelope validate")
# Those whose findings CI systems can show on the lines they concern.
ANNOTATED_COMMANDS = ("validate", "check-folds", "envelope validate")


# --- argument parsing -------------------------------------------------------


def _non_negative_int(text: str) -> int:
    try:
        value = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a non-negative integer: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"not a non-negative integer: {text!r}")
    return value


# What DuckDB takes as a memory limit: a number and a unit of bytes.
_MEMORY_SIZE = re.compile(r"(\d+(\.\d*)?|\.\d+) ?(b|[kmgt]b?|[kmgt]ib)", re.IGNORECASE)


def _memory_size(text: str) -> str:
    if not _MEMORY_SIZE.fullmatch(text.strip()):
        raise argparse.ArgumentTypeError(f"not a size such as 2GB or 512MiB: {text!r}")
    return text.strip()


def build_parser() -> argparse.ArgumentParser:
    # --pretty and --json are accepted before and after the command; inside a
    # command their default is SUPPRESS so that they never reset a value given
    # before it. Whether the command has a use for them is checked after parsing.
    pretty = argparse.ArgumentParser(add_help=False)
    pretty.add_argument("--pretty", action="store_true", default=argparse.SUPPRESS,
                        help="indent the JSON result")
    report = argparse.ArgumentParser(add_help=False)
    report.add_argument("--json", action="store_true", default=argparse.SUPPRESS, dest="report",
                        help="write one JSON report to standard output and nothing to standard error")
    text_or_json = argparse.ArgumentParser(add_help=False, parents=[report])
    text_or_json.add_argument("--format", choices=("text", "json", *_annotations.FORMATS), default="text",
                              dest="output_format",
                              help="text (default); json: the same as --json; sarif: a SARIF 2.1.0 log; github: "
                                   "GitHub Actions annotations (sarif and github: validate, check-folds and "
                                   "envelope validate)")
    checks = argparse.ArgumentParser(add_help=False)
    checks.add_argument("--strict", action="store_true",
                        help="treat lint findings (unknown keys) as errors: exit status 1")
    checks.add_argument("--quiet", action="store_true", help="print nothing for a passing file")
    tables = argparse.ArgumentParser(add_help=False)
    group = tables.add_argument_group(
        "tables", "relations and folds may be Parquet files: a FILE ending in .parquet, a directory of them or a "
                  "quoted glob is one table")
    group.add_argument("--engine", choices=("auto", "arrow", "duckdb", "spark"), default="auto",
                       help="what reads a table: auto (default: duckdb for files), arrow (in this process), "
                            "duckdb (larger than memory) or spark")
    group.add_argument("--memory-limit", type=_memory_size, metavar="SIZE",
                       help="memory limit of the duckdb engine, such as 2GB")
    group.add_argument("--fold-set-id", metavar="ID",
                       help="the id of the fold set a fold table holds (needed for a fold table)")

    parser = argparse.ArgumentParser(
        prog="ostrel",
        description="Validate, fingerprint, plan and bind the JSON contract documents of an ML pipeline.",
        epilog="Exit status: 0 valid, 1 contract violation, 2 usage or input error. "
               "FILE may be - for standard input.",
    )
    parser.add_argument("-V", "--version", action="version", version=f"ostrel {_ostrel.version()}")
    parser.add_argument("--pretty", action="store_true", help="indent JSON results (plan, envelope build, "
                                                              "catalogue, manifest)")
    parser.add_argument("--json", action="store_true", dest="report",
                        help="write one JSON report to standard output instead of text")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")

    p = sub.add_parser("validate", parents=[text_or_json, checks, tables], help="validate documents of one kind",
                       description="Validate each FILE as a document of KIND; one line per file. Unknown "
                                   "keys, which decoding skips, are reported as warnings.")
    p.add_argument("kind", choices=sorted(VALIDATORS), metavar="KIND", help=", ".join(VALIDATORS))
    p.add_argument("files", nargs="+", metavar="FILE")
    p.set_defaults(usage=p)

    p = sub.add_parser("fingerprint", parents=[text_or_json, tables], help="print the fingerprints of documents",
                       description="Print the 64-character SHA-256 fingerprint of each FILE: the bare digest "
                                   "for one file, DIGEST  FILE lines for several.")
    p.add_argument("kind", choices=sorted(FINGERPRINTS), metavar="KIND", help=", ".join(FINGERPRINTS))
    p.add_argument("files", nargs="+", metavar="FILE")
    p.set_defaults(usage=p)

    p = sub.add_parser("check-folds", parents=[text_or_json, checks, tables],
                       help="check a fold set against sample relations",
                       description="Check that FOLDS covers the samples of RELATIONS, agrees with its "
                                   "groups and leaks no group or augmentation origin across a fold.")
    p.add_argument("folds", metavar="FOLDS")
    p.add_argument("relations", metavar="RELATIONS")
    p.add_argument("--plot", metavar="FILE",
                   help="also draw the folds to FILE (PNG, SVG, PDF by its suffix; needs matplotlib)")
    p.set_defaults(usage=p)

    p = sub.add_parser("plan", parents=[pretty, report], help="plan a model's inputs",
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
    p.add_argument("--format", choices=("json", "text", "dot"), default="json", dest="output_format",
                   help="json (default), text for people, dot for Graphviz")
    p.add_argument("--explain", action="store_true",
                   help="say for each port and source what was tried and why it won or failed "
                        "(with --format json: {\"plan\": ..., \"explanation\": ...})")
    p.add_argument("--fail-on-issues", action="store_true",
                   help="exit with status 1 when the plan carries issues (such as an ambiguous path)")
    p.set_defaults(usage=p)

    p = sub.add_parser("envelope", help="build or validate coordinator data-plan envelopes")
    p.set_defaults(usage=p)
    env = p.add_subparsers(dest="envelope_command", metavar="ACTION")
    env.required = True
    b = env.add_parser("build", parents=[pretty, report], help="bind a schema, a plan and sample relations",
                       description="Build a version 1 coordinator data-plan envelope.")
    b.add_argument("--schema", required=True, metavar="FILE")
    b.add_argument("--plan", required=True, metavar="FILE")
    b.add_argument("--relations", metavar="FILE", help="sample relation table")
    b.set_defaults(usage=b)
    v = env.add_parser("validate", parents=[text_or_json, checks], help="validate envelopes")
    v.add_argument("files", nargs="+", metavar="FILE")
    v.set_defaults(usage=v)

    p = sub.add_parser("catalogue", parents=[pretty], help="print a built-in catalogue document")
    p.add_argument("name", choices=tuple(CATALOGUE), metavar="NAME", help=", ".join(CATALOGUE))
    p.set_defaults(usage=p)

    p = sub.add_parser("manifest", parents=[pretty], help="print the contract manifest")
    p.set_defaults(usage=p)

    p = sub.add_parser("demo", help="run the whole job on an example directory",
                       description="Validate, fingerprint, plan, build the envelope and check the folds of "
                                   "the documents in DIR (" + ", ".join(_demo.EXAMPLE_FILES.values()) + "); "
                                   "without DIR, of the examples that ship with ostrel.")
    p.add_argument("directory", nargs="?", metavar="DIR",
                   help="a directory of example documents (default: the examples that ship with ostrel)")
    p.set_defaults(usage=p)
    _cli_schema.add_parser(sub)
    return parser


def _command_name(args: argparse.Namespace) -> str:
    if args.command == "envelope":
        return f"envelope {args.envelope_command}"
    return str(args.command)


def _check_output_options(args: argparse.Namespace) -> None:
    name = _command_name(args)
    usage: argparse.ArgumentParser = args.usage
    if getattr(args, "output_format", None) == "json" and name in REPORT_COMMANDS and name != "plan":
        args.report = True
    if getattr(args, "output_format", None) in _annotations.FORMATS:
        if name not in ANNOTATED_COMMANDS:
            usage.error(f"--format {args.output_format} is not available for {name}")
        if args.report:
            usage.error(f"--json writes a JSON report; it cannot be combined with --format {args.output_format}")
        args.report = True
    if args.pretty and name not in PRETTY_COMMANDS:
        usage.error(f"--pretty does nothing for {name}: it prints no JSON document of its own")
    if args.report and name not in REPORT_COMMANDS:
        usage.error(f"--json is not available for {name}")
    if name == "plan":
        if args.report and args.output_format != "json":
            usage.error(f"--json writes a JSON report; it cannot be combined with --format {args.output_format}")
        if args.explain and args.output_format == "dot":
            usage.error("--explain works with --format json or text")


# --- commands ---------------------------------------------------------------


def _stdin_once(usage: argparse.ArgumentParser, paths: Sequence[str | None]) -> None:
    if sum(1 for p in paths if p == STDIN) > 1:
        usage.error("standard input (-) can be given only once")


def _first_failing(docs: Sequence[Document]) -> Document | None:
    """Which input of a multi-document call is at fault: the first one that
    fails on its own, or None when each is valid alone (a cross-check)."""
    for doc in docs:
        check = VALIDATORS.get(doc.kind)
        if check is None:
            continue
        try:
            check(doc.text)
        except _ostrel.OstrelError:
            return doc
    return None


def _report_all(out: Output, docs: Sequence[Document], at_fault: Document | None,
                error: _ostrel.OstrelError | None, located: bool = True) -> int:
    """Report the file inputs of a multi-document command: their findings,
    and the error on the one at fault."""
    status = EXIT_OK
    for doc in docs:
        if doc.is_file:
            failed = error if doc is at_fault else None
            status = max(status, out.document(doc, out.findings(doc), failed, located=located))
    return status


def cmd_validate(args: argparse.Namespace, out: Output, kind: str | None = None) -> int:
    kind = kind or args.kind
    validate = VALIDATORS[kind]
    tables = Tables.of(args, out, [(path, kind) for path in args.files])
    status = EXIT_OK
    for path in args.files:
        try:
            if tables is not None and path in tables.paths:
                table = tables.open(path, kind)
                checked = tables.check(table, fingerprint=False)
                status = max(status, out.table(table.label, kind, checked.error, rows=checked.rows,
                                               note=checked.note, ok_line=f"{table.label}: ok"))
                continue
            doc = read_document(path, kind)
        except InputError as exc:
            status = max(status, out.unreadable(exc))
            continue
        _, error, findings = out.checked(doc, validate)
        status = max(status, out.document(doc, findings, error, ok_line=f"{doc.label}: ok"))
    return status


def cmd_fingerprint(args: argparse.Namespace, out: Output) -> int:
    fingerprint = FINGERPRINTS[args.kind]
    several = len(args.files) > 1
    tables = Tables.of(args, out, [(path, args.kind) for path in args.files])
    status = EXIT_OK
    for path in args.files:
        try:
            if tables is not None and path in tables.paths:
                table = tables.open(path, args.kind)
                checked = tables.check(table, fingerprint=True)
                line = f"{checked.fingerprint}  {table.label}" if several else checked.fingerprint
                status = max(status, out.table(table.label, args.kind, checked.error, rows=checked.rows,
                                               note=checked.note, ok_line=line, fingerprint=checked.fingerprint,
                                               fingerprinted=True))
                continue
            doc = read_document(path, args.kind)
        except InputError as exc:
            status = max(status, out.unreadable(exc))
            continue
        digest, error, findings = out.checked(doc, fingerprint)
        line = f"{digest}  {doc.label}" if several else digest
        status = max(status, out.document(doc, findings, error, ok_line=line, fingerprint=digest,
                                          fingerprinted=True))
    return status


def cmd_check_folds(args: argparse.Namespace, out: Output) -> int:
    tables = Tables.of(args, out, [(args.folds, "folds"), (args.relations, "relations")])
    if tables is not None:
        return check_folds_with_tables(args, out, tables)
    plot = _plotter(args.usage) if args.plot is not None else None
    folds = read_document(args.folds, "folds")
    relations = read_document(args.relations, "relations")
    error = None
    try:
        _ostrel.validate_fold_set_against_sample_relations_json(folds.text, relations.text)
    except _ostrel.OstrelError as exc:
        error = exc
    at_fault = _first_failing([folds, relations]) if error is not None else None
    # A cross-check between two valid documents is reported on the fold set.
    status = _report_all(out, [folds, relations], at_fault or folds, error, located=at_fault is not None)
    if status == EXIT_OK and not out.quiet:
        out.line(f"{folds.label}: ok against {relations.label}")
    if plot is None:
        return status
    # The report says whether the picture was written, and why not.
    outcome: dict[str, Any] = {"file": args.plot, "written": False, "message": None}
    out.extra["plot"] = outcome
    if at_fault is not None:
        outcome["message"] = "not drawn: a document is not valid (see its error)"
        return status
    # A leaking fold set is drawn too: that is where a picture helps most.
    try:
        figure = plot(folds.text, relations.text)
    except _ostrel.OstrelError:
        outcome["message"] = "not drawn: the fold set and the relations disagree (see the error)"
        out.warn(args.plot, outcome["message"])
        return status
    try:
        figure.savefig(args.plot)
    except (OSError, ValueError) as exc:
        outcome["message"] = f"cannot write the plot: {exc}"
        out.stderr(f"{args.plot}: {outcome['message']}")
        return max(status, EXIT_USAGE)
    outcome["written"] = True
    return status


def _plotter(usage: argparse.ArgumentParser) -> Callable[[str, str], Any]:
    # Imported only when asked for: matplotlib is an optional extra, and
    # checked before any work so that its absence is a usage error.
    try:
        module = importlib.import_module("ostrel.plot")
    except ImportError as exc:
        usage.error(f"--plot needs matplotlib: {exc}")
    plot_folds: Callable[[str, str], Any] = module.plot_folds
    return plot_folds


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


def _names_adapters(request_text: str) -> bool:
    """Whether a request names preferred or forbidden adapters, whose ids
    are worth checking against the registry."""
    try:
        request = json.loads(request_text)
    except ValueError:
        return False
    policy = request.get("planning_policy") if isinstance(request, dict) else None
    return isinstance(policy, dict) and bool(policy.get("preferred_adapters") or policy.get("forbidden_adapters"))


def cmd_plan(args: argparse.Namespace, out: Output) -> int:
    usage: argparse.ArgumentParser = args.usage
    flags = [name for name, given in (
        ("--id", args.id is not None), ("--source", args.sources is not None),
        ("--allow-lossy", args.allow_lossy), ("--allow-stateful", args.allow_stateful),
        ("--allow-supervised", args.allow_supervised), ("--prefer", args.prefer is not None),
        ("--forbid", args.forbid is not None), ("--max-hops", args.max_hops is not None)) if given]
    if args.request is not None and flags:
        usage.error(f"--request cannot be combined with {', '.join(flags)}")
    if args.request is None and args.id is None:
        usage.error("plan needs --request FILE or --id ID")
    _stdin_once(usage, [args.schema, args.model_input, args.registry, args.request])

    schema = read_document(args.schema, "schema")
    model_input = (read_document(args.model_input, "model-input") if args.model_input is not None
                   else Document("<built-in tabular spec>", _ostrel.tabular_numeric_model_input_spec_json(),
                                 "model-input", is_file=False))
    registry = (read_document(args.registry, "registry") if args.registry is not None
                else Document("<built-in registry>", _ostrel.builtin_adapter_registry_json(), "registry",
                              is_file=False))
    request = (read_document(args.request, "request") if args.request is not None
               else Document("<request>", request_from_flags(args), "request", is_file=False))
    docs = [schema, model_input, registry, request]

    plan: str | None = None
    error = None
    try:
        plan = _ostrel.plan_model_input_json(schema.text, model_input.text, registry.text, request.text)
    except _ostrel.OstrelError as exc:
        error = exc
    at_fault = _first_failing(docs) if error is not None else None
    if error is not None and at_fault is None and getattr(error, "code", None) == "serialization_error":
        at_fault = request  # the request is only decoded, by the planner itself
    status = _report_all(out, docs, at_fault, error)
    if error is not None and at_fault is None:
        status = max(status, out.failure("plan", error))  # the planner's own finding

    explanation: dict[str, Any] | None = None
    if at_fault is None and (args.explain or _names_adapters(request.text)):
        explanation = explain_plan(schema.text, model_input.text, registry.text, request.text)
        for warning in explanation.get("warnings", []):
            out.warn("plan", warning)

    issues = (json.loads(plan).get("issues") or []) if plan is not None else []
    if issues and args.fail_on_issues:
        status = max(status, EXIT_CONTRACT)
        codes = ", ".join(sorted({str(i.get("code")) for i in issues}))
        out.stderr(f"plan: the plan carries {len(issues)} issue{'s' if len(issues) != 1 else ''} ({codes}); "
                   "failing as --fail-on-issues asks")

    if out.report:
        out.raw["plan"] = plan if plan is not None else "null"
        if args.explain:
            out.extra["explanation"] = explanation
    elif args.output_format == "json":
        if args.explain:
            out.json('{"plan":' + (plan if plan is not None else "null") + ',"explanation":'
                     + json.dumps(explanation, ensure_ascii=False, separators=(",", ":")) + "}")
        elif plan is not None:
            out.json(plan)
    else:
        parts = []
        if plan is not None:
            document = json.loads(plan)
            parts.append(_format.plan_text(document) if args.output_format == "text" else _format.plan_dot(document))
        if explanation is not None and args.explain:
            parts.append(_format.explanation_text(explanation))
        if parts:
            out.line("\n\n".join(parts))
    return status


def cmd_envelope_build(args: argparse.Namespace, out: Output) -> int:
    _stdin_once(args.usage, [args.schema, args.plan, args.relations])
    docs = [read_document(args.schema, "schema"), read_document(args.plan, "plan")]
    if args.relations is not None:
        docs.append(read_document(args.relations, "relations"))
    envelope: str | None = None
    error = None
    try:
        envelope = _ostrel.build_coordinator_data_plan_envelope_json(
            docs[0].text, docs[1].text, docs[2].text if len(docs) > 2 else None)
    except _ostrel.OstrelError as exc:
        error = exc
    at_fault = _first_failing(docs) if error is not None else None
    status = _report_all(out, docs, at_fault, error)
    if error is not None and at_fault is None:
        status = max(status, out.failure("envelope", error))
    if out.report:
        out.raw["envelope"] = envelope if envelope is not None else "null"
    elif envelope is not None:
        out.json(envelope)
    return status


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args, extras = parser.parse_known_args(argv)
    if args.command is None:
        if extras:
            parser.error(f"unrecognized arguments: {' '.join(extras)}")
        parser.print_help(sys.stderr)
        return EXIT_USAGE
    if extras:  # with the usage of the command they were given to
        args.usage.error(f"unrecognized arguments: {' '.join(extras)}")
    _check_output_options(args)
    style = args.output_format if getattr(args, "output_format", None) in _annotations.FORMATS else "json"
    out = Output(pretty=args.pretty, report=args.report, strict=getattr(args, "strict", False),
                 quiet=getattr(args, "quiet", False), style=style)
    try:
        status = _dispatch(args, out)
    except InputError as exc:
        status = out.unreadable(exc)
    except BrokenPipeError:
        # The reader went away (`ostrel catalogue adapters | head`): stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_USAGE
    except KeyboardInterrupt:
        return 130
    return out.finish(status)


def _dispatch(args: argparse.Namespace, out: Output) -> int:
    command = args.command
    usage: argparse.ArgumentParser = args.usage
    if command == "validate":
        _stdin_once(usage, args.files)
        return cmd_validate(args, out)
    if command == "fingerprint":
        _stdin_once(usage, args.files)
        return cmd_fingerprint(args, out)
    if command == "check-folds":
        _stdin_once(usage, [args.folds, args.relations])
        return cmd_check_folds(args, out)
    if command == "plan":
        return cmd_plan(args, out)
    if command == "envelope":
        if args.envelope_command == "build":
            return cmd_envelope_build(args, out)
        _stdin_once(usage, args.files)
        return cmd_validate(args, out, kind="envelope")
    if command == "catalogue":
        out.json(CATALOGUE[args.name]())
        return EXIT_OK
    if command == "manifest":
        out.json(_ostrel.contract_manifest_json())
        return EXIT_OK
    if command == "schema":
        return _cli_schema.run(args, out)
    if command == "demo":
        return _demo.run(_demo.SHIPPED_EXAMPLES if args.directory is None else Path(args.directory), out)
    _fail(usage, f"unknown command {command!r}")


def _fail(parser: argparse.ArgumentParser, message: str) -> NoReturn:
    parser.error(message)
