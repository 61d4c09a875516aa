"""The command line's tables: FILE arguments that are Parquet files (a
.parquet file, a directory of them, a glob: one table), read through
:mod:`ostrel.tables` and reported as documents are, with the engine, memory
limit, fold set id and progress display the command asks for."""

from __future__ import annotations

import argparse
import glob
import importlib
import os
import re
import sys
from collections.abc import Iterator
from contextlib import AbstractContextManager, contextmanager
from dataclasses import dataclass, field
from typing import Any, Callable, Sequence

import _ostrel

from ostrel._documents import (
    STDIN,
    VALIDATORS,
    Document,
    InputError,
    label_of,
    read_document,
)
from ostrel._output import EXIT_OK, Output
from ostrel._progress import ProgressLine, progress_display

TABLE_KINDS = ("relations", "folds")
_GLOB_CHARS = frozenset("*?[")
# The end of a message naming a cell that failed to decode.
_AT_ROW = re.compile(r" at row (\d+) column `.*`$")


def is_table(path: str, kind: str) -> bool:
    """Whether a FILE argument names a table of Parquet files rather than a
    JSON document: a .parquet file, a directory holding Parquet files, or a
    glob that matches a file. Any other directory, a glob that matches
    nothing (an unexpanded shell pattern) and an existing file whose name
    holds a glob character stay documents, read and reported as before."""
    if kind not in TABLE_KINDS or path == STDIN:
        return False
    if os.path.isdir(path):
        pattern = os.path.join(glob.escape(path), "**", "*.parquet")
        return next(glob.iglob(pattern, recursive=True), None) is not None
    if path.lower().endswith(".parquet"):
        return True
    if not _GLOB_CHARS & set(path) or os.path.exists(path):
        return False
    return any(os.path.isfile(p) for p in glob.iglob(path, recursive=True))


@dataclass
class Table:
    """A table argument, opened: its columns known, no row read yet."""

    label: str
    kind: str
    source: Any  # the ostrel.tables source of its Parquet files
    _file_rows: list[int] | None = field(default=None, init=False, repr=False)

    def file_rows(self) -> list[int] | None:
        """The rows of each file, from the footers (None if one cannot be read)."""
        if self._file_rows is None:
            pq = importlib.import_module("pyarrow.parquet")
            try:
                self._file_rows = [int(pq.read_metadata(path).num_rows) for path in self.source.files]
            except Exception:  # a file that is not Parquet after all: its count is unknown
                return None
        return self._file_rows

    def rows(self) -> int | None:
        counts = self.file_rows()
        return None if counts is None else sum(counts)

    def note(self, error: _ostrel.OstrelError | None) -> str | None:
        """Which file of a table of several holds the row a failure names
        (rows counted over the whole table, file after file: not so in
        Spark, see Tables.note)."""
        match = _AT_ROW.search(str(error)) if error is not None else None
        counts = self.file_rows() if match is not None and len(self.source.files) > 1 else None
        if match is None or counts is None:
            return None
        row = int(match.group(1))
        for path, count in zip(self.source.files, counts):
            if row < count:
                return f"row {row} of {path}"
            row -= count
        return None


@dataclass(frozen=True)
class TableCheck:
    """A table checked on its own: its rows and fingerprint, or its failure."""

    rows: int | None
    fingerprint: str | None = None
    error: _ostrel.OstrelError | None = None
    note: str | None = None


class Tables:
    """The table arguments of one command, read through ostrel.tables with
    the engine, memory limit, fold set id and progress display asked for."""

    def __init__(self, args: argparse.Namespace, out: Output, paths: set[str]) -> None:
        self.paths = paths
        self.engine_name: str = args.engine
        self.memory_limit: str | None = args.memory_limit
        self.fold_set_id: str = args.fold_set_id if args.fold_set_id is not None else ""
        self.show_progress = not (out.quiet or out.report)
        self._spark: Any = None  # the Spark session, once started

    @classmethod
    def of(cls, args: argparse.Namespace, out: Output, inputs: Sequence[tuple[str, str]]) -> Tables | None:
        """The tables among (path, kind) inputs, or None when there is none;
        a table that cannot be read for want of pyarrow or options is a usage
        error, raised before any work."""
        tables = [(path, kind) for path, kind in inputs if is_table(path, kind)]
        if not tables:
            return None
        usage: argparse.ArgumentParser = args.usage
        try:
            importlib.import_module("pyarrow.parquet")
        except ImportError:
            usage.error(f'{tables[0][0]} is a table: reading tables needs pyarrow (pip install "ostrel[scale]")')
        if args.memory_limit is not None and args.engine not in ("auto", "duckdb"):
            usage.error(f"--memory-limit is the duckdb engine's limit; it does nothing for --engine {args.engine}")
        folds = [path for path, kind in tables if kind == "folds"]
        if folds and args.fold_set_id is None:
            usage.error(f"{folds[0]} is a fold table: give the id of its fold set with --fold-set-id ID")
        return cls(args, out, {path for path, _ in tables})

    @contextmanager
    def reading(self, label: str, kind: str) -> Iterator[None]:
        """A table that cannot be read at all (or an engine that cannot be
        loaded), as an input error of this table."""
        from ostrel.tables import TableError

        try:
            yield
        except (TableError, ImportError) as exc:
            raise self.input_error(label, kind, exc) from None

    @staticmethod
    def input_error(label: str, kind: str, exc: Exception) -> InputError:
        message = str(exc)
        if message.startswith(f"{label}: "):  # said once, by the report
            message = message[len(label) + 2:]
        return InputError(label, message, kind, table=True)

    def progress(self) -> AbstractContextManager[ProgressLine | None]:
        return progress_display(self.show_progress)

    def note(self, table: Table, error: _ostrel.OstrelError | None) -> str | None:
        # Spark numbers rows in partition order, which is not file order.
        return None if self.engine_name == "spark" else table.note(error)

    def source(self, table: Table) -> Any:
        """The table as the engine reads it: the spark engine takes a relation
        table only as a Spark DataFrame (a fold table is read by the core)."""
        if self.engine_name != "spark" or table.kind != "relations":
            return table.source
        from ostrel._relations import require
        from ostrel.tables._core import TableError, first_line

        if self._spark is None:
            sql = require("pyspark.sql", "spark")
            # A local session's workers run this interpreter, which has the
            # library (unless told otherwise); our own progress line replaces
            # Spark's console progress bars.
            os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
            builder = sql.SparkSession.builder.config("spark.ui.showConsoleProgress", "false")
            try:
                self._spark = sql.SparkSession.getActiveSession() or builder.getOrCreate()
            except Exception as exc:  # Java and Spark fail in many ways, each a session that did not start
                raise TableError(f"Spark could not start: {first_line(exc)}") from None
        try:
            return self._spark.read.parquet(*table.source.files)
        except Exception as exc:
            raise TableError(f"Spark could not read the files: {first_line(exc)}") from None

    def engine(self) -> Any:
        if self.memory_limit is None:
            return self.engine_name
        import ostrel.tables

        return ostrel.tables.DuckDBEngine(memory_limit=self.memory_limit)

    def open(self, path: str, kind: str) -> Table:
        from ostrel.tables._core import FOLD_FIELDS, RELATION_FIELDS, resolve_columns
        from ostrel.tables._sources import open_source

        label = label_of(path)
        with self.reading(label, kind):
            source = open_source(path)
            # A missing column is found before any row is read, so that it
            # is this table's fault even when two are read together.
            resolve_columns(RELATION_FIELDS if kind == "relations" else FOLD_FIELDS, source.column_names, None)
        return Table(label, kind, source)

    def check(self, table: Table, *, fingerprint: bool) -> TableCheck:
        import ostrel.tables

        with self.reading(table.label, table.kind), self.progress() as progress:
            try:
                if table.kind == "relations":
                    report: Any = ostrel.tables.check_relation_table(
                        self.source(table), fingerprint=fingerprint, engine=self.engine(), progress=progress)
                else:
                    report = ostrel.tables.check_fold_set(
                        table.source, fold_set_id=self.fold_set_id, fingerprint=fingerprint, engine=self.engine(),
                        progress=progress)
            except _ostrel.OstrelError as exc:
                return TableCheck(rows=table.rows(), error=exc, note=self.note(table, exc))
        return TableCheck(rows=report.rows, fingerprint=report.fingerprint)

    def fails_alone(self, table: Table) -> bool:
        try:
            return self.check(table, fingerprint=False).error is not None
        except InputError:
            return True

    def check_folds(self, folds: Table, relations: Any) -> None:
        """The cross-check of a fold table against relations (a table's
        source, or an Arrow table)."""
        import ostrel.tables

        with self.progress() as progress:
            ostrel.tables.check_folds_against_relations(folds.source, relations, fold_set_id=self.fold_set_id,
                                                        engine=self.engine(), progress=progress)


def _check_two_tables(tables: Tables, folds: Table, relations: Table) -> tuple[_ostrel.OstrelError | None, Table]:
    """(error, the table at fault) of a cross-check between two tables. The
    table at fault is the first that fails on its own, read again only
    after a failure (as _first_failing does for documents); a cross-check
    between two valid tables is the fold table's."""
    from ostrel.tables import ColumnTypeError, TableError

    try:
        with tables.reading(relations.label, relations.kind):  # where Spark cannot start
            source = tables.source(relations)
        tables.check_folds(folds, source)
    except _ostrel.OstrelError as exc:
        if tables.fails_alone(folds) or not tables.fails_alone(relations):
            return exc, folds
        return exc, relations
    except ColumnTypeError as exc:
        at_fault = relations if not tables.fails_alone(folds) else folds
        raise tables.input_error(at_fault.label, at_fault.kind, exc) from None
    except (TableError, ImportError) as exc:
        # An unreadable file says which it is. The rest (an engine that
        # cannot start or finish) is put on the relation table: the engines
        # do their work on it, while a fold table is read by the core.
        named = any(str(exc).startswith(f"{path}: ") for path in folds.source.files)
        at_fault = folds if named else relations
        raise tables.input_error(at_fault.label, at_fault.kind, exc) from None
    return None, folds


def check_folds_with_tables(args: argparse.Namespace, out: Output, tables: Tables) -> int:
    """check-folds with a table on either side. A relation document beside
    a fold table becomes an Arrow table; a relation table beside a fold set
    document becomes its document (held in memory), since a fold set
    document may list samples that no fold table row could carry."""
    if args.plot is not None:
        args.usage.error("--plot draws JSON documents, not tables")
    folds: Document | Table = (tables.open(args.folds, "folds") if args.folds in tables.paths
                               else read_document(args.folds, "folds"))
    relations: Document | Table = (tables.open(args.relations, "relations") if args.relations in tables.paths
                                   else read_document(args.relations, "relations"))
    error: _ostrel.OstrelError | None = None
    at_fault: Document | Table = folds
    located = True
    if isinstance(folds, Table) and isinstance(relations, Table):
        error, at_fault = _check_two_tables(tables, folds, relations)
    elif isinstance(folds, Table):
        assert isinstance(relations, Document)
        error = _error_of(VALIDATORS["relations"], relations.text)
        if error is None:
            from ostrel.frames import relation_frame

            with tables.reading(folds.label, "folds"):
                error = _error_of(lambda frame: tables.check_folds(folds, frame),
                                  relation_frame(relations.text, backend="pyarrow"))
        else:
            # The fold set is checked first, as the JSON function reads it first.
            own = tables.check(folds, fingerprint=False).error
            error, at_fault = (own, folds) if own is not None else (error, relations)
    else:
        assert isinstance(relations, Table)
        error = _error_of(VALIDATORS["folds"], folds.text)
        if error is None:
            import ostrel.tables

            with tables.reading(relations.label, "relations"):
                rows = _call(ostrel.tables.relation_table_from_source, relations.source)
            if isinstance(rows, _ostrel.OstrelError):
                error, at_fault = rows, relations
            else:
                error = _error_of(lambda text: _ostrel.validate_fold_set_against_sample_relations_json(
                    folds.text, text), rows)
                located = False  # a cross-check: no place in the fold set document

    status = EXIT_OK
    for side in (folds, relations):
        failed = error if side is at_fault else None
        if isinstance(side, Table):
            status = max(status, out.table(side.label, side.kind, failed, rows=side.rows(),
                                           note=tables.note(side, failed)))
        elif side.is_file:
            status = max(status, out.document(side, out.findings(side), failed, located=located))
    if status == EXIT_OK and not out.quiet:
        out.line(f"{folds.label}: ok against {relations.label}")
    return status


def _error_of(check: Callable[[Any], object], value: Any) -> _ostrel.OstrelError | None:
    try:
        check(value)
    except _ostrel.OstrelError as exc:
        return exc
    return None


def _call(function: Callable[[Any], str], value: Any) -> str | _ostrel.OstrelError:
    try:
        return function(value)
    except _ostrel.OstrelError as exc:
        return exc


