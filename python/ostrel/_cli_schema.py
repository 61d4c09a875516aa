"""The command line's ``schema`` command: the JSON Schema of a document kind,
printed (``ostrel schema KIND``) or written for every kind to a directory
(``ostrel schema --all DIR``, one ``DIR/<kind>.schema.json`` each) for an
editor to point documents at."""

from __future__ import annotations

import argparse
from pathlib import Path

from ostrel import _format, _tools
from ostrel._output import EXIT_OK, EXIT_USAGE, Output
from ostrel.diagnostics import KINDS

__all__ = ["add_parser", "run", "schema_text"]


def schema_text(kind: str) -> str:
    """The schema of `kind` as indented JSON text."""
    return _format.indent_json(_tools.json_schema(kind))


def add_parser(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    p = subparsers.add_parser(
        "schema", help="print the JSON Schema of a document kind, for editors",
        description="Print the JSON Schema (draft-07) of documents of KIND, or write one file per kind with "
                    "--all. Editors use it to complete and check documents as they are typed; a document "
                    "may name its schema in a root \"$schema\" key.")
    p.add_argument("kind", nargs="?", choices=KINDS, metavar="KIND", help=", ".join(KINDS))
    p.add_argument("--all", metavar="DIR", dest="all_dir",
                   help="write DIR/KIND.schema.json for every kind (DIR is made if needed)")
    p.set_defaults(usage=p)
    return p


def run(args: argparse.Namespace, out: Output) -> int:
    usage: argparse.ArgumentParser = args.usage
    if (args.kind is None) == (args.all_dir is None):
        usage.error("give either KIND or --all DIR")
    if args.kind is not None:
        out.line(schema_text(args.kind))
        return EXIT_OK
    directory = Path(args.all_dir)
    try:
        directory.mkdir(parents=True, exist_ok=True)
        for kind in KINDS:
            path = directory / f"{kind}.schema.json"
            path.write_text(schema_text(kind) + "\n", encoding="utf-8")
            out.line(str(path))
    except OSError as exc:
        out.stderr(f"{args.all_dir}: cannot write the schemas: {exc.strerror or exc}")
        return EXIT_USAGE
    return EXIT_OK
