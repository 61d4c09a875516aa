"""The duckdb engine: tables larger than memory, on one machine.

An in-process DuckDB database (its memory capped, spilling to a private
directory that is removed afterwards) runs the rules that look at several
rows (``_rules``) and sorts the rows for the fingerprint. The rows
themselves are read by the core: once in table order, for the cells and
the rules of one row, and once in observation id order, for the canonical
text, which is hashed as it comes. Neither pass keeps the table in memory.
"""

from __future__ import annotations

import shutil
import tempfile
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

from ostrel import _tools
from ostrel._relations import require
from ostrel.tables import _rules
from ostrel.tables._arrow import ArrowEngine, read_folds
from ostrel.tables._core import (
    FoldSetReport,
    Progress,
    RelationTableReport,
    TableError,
    call,
    contract_error,
    finish_folds,
    first_line,
    read_into,
    relation_reader,
    used_columns,
)
from ostrel.tables._sources import Source

_BATCH = 65536
# The view of the rules: its id columns and the fields they hold.
_VIEW_IDS = (("obs", 0), ("sample", 1), ("grp", 4), ("origin", 5))


def _ident(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def _literal(text: str) -> str:
    return "'" + text.replace("'", "''") + "'"


class DuckDBEngine:
    """An in-process DuckDB database. ``memory_limit`` (as DuckDB writes it:
    "2GB", "500MB") caps its memory; ``spill_directory`` is where it spills
    (in a fresh directory made there and removed afterwards; default: the
    system's temporary directory); ``threads`` is its number of threads
    (default: DuckDB's)."""
    name = "duckdb"

    def __init__(self, memory_limit: str | None = None, spill_directory: str | None = None,
                 threads: int | None = None) -> None:
        self.memory_limit = memory_limit
        self.spill_directory = spill_directory
        self.threads = threads

    @contextmanager
    def _connect(self) -> Iterator[Any]:
        duckdb = require("duckdb", "scale")
        try:
            spill = tempfile.mkdtemp(prefix="ostrel-duckdb-", dir=self.spill_directory)
        except OSError as err:
            raise TableError(f"cannot make a spill directory in {self.spill_directory}: {err}") from None
        config: dict[str, Any] = {"temp_directory": spill, "preserve_insertion_order": True}
        if self.memory_limit is not None:
            config["memory_limit"] = self.memory_limit
        if self.threads is not None:
            config["threads"] = self.threads
        try:
            try:
                # A database file in the spill directory: what the engine
                # copies in lives on disk, not in memory.
                con = duckdb.connect(f"{spill}/work.duckdb", config=config)
            except duckdb.Error as err:
                raise TableError(f"DuckDB could not start: {first_line(err)}") from None
            try:
                yield con
            except duckdb.OutOfMemoryException as err:
                raise TableError(f"DuckDB ran out of memory (memory limit {self.memory_limit or 'default'}): "
                                 f"{first_line(err)}") from None
            except duckdb.IOException as err:
                raise TableError(f"DuckDB could not read the table: {first_line(err)}") from None
            except duckdb.Error as err:
                raise TableError(f"DuckDB failed: {first_line(err)}") from None
            finally:
                con.close()
        finally:
            shutil.rmtree(spill, ignore_errors=True)

    # -- relation tables -----------------------------------------------------

    def check_relations(self, src: Source, names: tuple[str | None, ...], *, fingerprint: bool,
                        order_by: str | None, progress: Progress | None) -> RelationTableReport:
        with self._connect() as con:
            rows = _check(con, src, names, order_by, progress)
            digest = _fingerprint(con, names, progress) if fingerprint else None
        return RelationTableReport(rows=rows, fingerprint=digest, engine=self.name)

    # -- fold tables ---------------------------------------------------------

    def check_folds(self, src: Source, names: tuple[str | None, ...], fold_set_id: str, *, fingerprint: bool,
                    order_by: str | None, progress: Progress | None) -> FoldSetReport:
        # The core holds a fold set while it checks it (its ids, compactly),
        # as the JSON function does: there is nothing for the database to do.
        report = ArrowEngine().check_folds(src, names, fold_set_id, fingerprint=fingerprint, order_by=order_by,
                                           progress=progress)
        return FoldSetReport(folds=report.folds, samples=report.samples, rows=report.rows,
                             fingerprint=report.fingerprint, engine=self.name)

    def check_folds_against_relations(self, folds: Source, fold_names: tuple[str | None, ...], relations: Source,
                                      relation_names: tuple[str | None, ...], fold_set_id: str, *,
                                      order_by: str | None, progress: Progress | None) -> None:
        fold_reader, _ = read_folds(folds, fold_names, fold_set_id, order_by, progress)
        finish_folds(fold_reader, "check")
        with self._connect() as con:
            _check(con, relations, relation_names, order_by, progress)
            if progress is not None:
                progress("checking folds against relations", 0)
            # The few rows that carry the samples, groups and crossing origins
            # of the table go to the core, which checks the folds against them.
            crossing = con.sql(_rules.CROSSING).to_arrow_reader(_BATCH)
            reader = relation_reader(("observation_id", "sample_id", None, None, "group_id", "origin_id", None,
                                      "augmented", None, None, None, None), keep="samples")
            read_into(reader, [crossing], None, "")
        finish_folds(fold_reader, "relations", relations=reader)


def _register(con: Any, src: Source, order_by: str | None, columns: list[str]) -> None:
    """The view ``t_base``: the table's columns and ``_row``, its place in
    table order (or in ``order_by`` order)."""
    pa = require("pyarrow", "scale")
    if src.kind == "files":
        sizes = [require("pyarrow.parquet", "scale").ParquetFile(f).metadata.num_rows for f in src.files]
        bases = [sum(sizes[:k]) for k in range(len(sizes))]
        con.register("t_offsets", pa.table({"_ostrel_file": src.files, "_ostrel_base": bases}))
        files = ", ".join(_literal(f) for f in src.files)
        scan = (f"SELECT * FROM read_parquet([{files}], filename='_ostrel_file', file_row_number=true) "
                f"JOIN t_offsets USING (_ostrel_file)")
        place = "_ostrel_base + file_row_number"
        if order_by is not None:
            place = f"row_number() OVER (ORDER BY {_ident(order_by)}, {place}) - 1"
        con.execute(f"CREATE VIEW t_base AS SELECT {_select(columns)}, {place} AS _row FROM ({scan})")
        return
    # Anything else is copied in once, in table order (the database spills
    # it to disk as needed): a stream can be read only once, and a DuckDB
    # relation belongs to its own connection.
    stream = pa.RecordBatchReader.from_stream(next(iter(src.streams(columns, order_by))))
    con.register("t_stream", stream)
    con.execute(f"CREATE TABLE t_copy AS SELECT {_select(columns)} FROM t_stream")
    con.unregister("t_stream")
    con.execute(f"CREATE VIEW t_base AS SELECT {_select(columns)}, rowid AS _row FROM t_copy")


def _select(columns: list[str]) -> str:
    return ", ".join(_ident(c) for c in columns)


def _check(con: Any, src: Source, names: tuple[str | None, ...], order_by: str | None,
           progress: Progress | None) -> int:
    """Every check of the table; its row count when it passes."""
    columns = used_columns(names)
    reader = relation_reader(names, mode="rows")
    _register(con, src, order_by, columns)
    if src.kind == "files" and order_by is None:
        streams: Any = src.streams(columns)  # file after file: table order without a sort
    else:
        streams = [con.sql(f"SELECT {_select(columns)} FROM t_base ORDER BY _row").to_arrow_reader(_BATCH)]
    read_into(reader, streams, progress, "checking rows")
    rows, decode_failure, row_failure = _tools.relation_failures(reader)
    if decode_failure is not None:
        raise contract_error(decode_failure[1])
    types = {name: kind for name, kind, *_ in con.sql("DESCRIBE t_base").fetchall()}
    ids = ", ".join(f"{_id_expr(names[field], types)} AS {view}" for view, field in _VIEW_IDS)
    con.execute(f"CREATE VIEW t AS SELECT _row, {ids} FROM t_base")
    if progress is not None:
        progress("checking duplicates, groups and origins", rows)
    error = _rules.first_failure(lambda sql: con.sql(sql).fetchall(), row_failure)
    if error is not None:
        raise error
    return int(rows)


def _id_expr(column: str | None, types: dict[str, str]) -> str:
    """An id column as the core reads it: text as it is, whole numbers as
    their decimal text, NaN as null (the cells have passed the core)."""
    if column is None:
        return "CAST(NULL AS VARCHAR)"
    c, kind = _ident(column), types[column].upper()
    if kind in ("FLOAT", "DOUBLE", "REAL"):
        return f"CASE WHEN isnan({c}) THEN NULL ELSE CAST(CAST({c} AS BIGINT) AS VARCHAR) END"
    return f"CAST({c} AS VARCHAR)"


def _fingerprint(con: Any, names: tuple[str | None, ...], progress: Progress | None) -> str:
    """The table's rows in observation id order, hashed as the core writes
    their canonical text."""
    hasher = call(_tools.relation_hasher, names)
    if progress is not None:
        progress("sorting for the fingerprint", 0)
    types = {name: kind for name, kind, *_ in con.sql("DESCRIBE t_base").fetchall()}
    ordered = con.sql(f"SELECT {_select(used_columns(names))} FROM t_base ORDER BY {_id_expr(names[0], types)}")
    read_into(hasher, [ordered.to_arrow_reader(_BATCH)], progress, "hashing")
    return str(_tools.hasher_finish(hasher))
