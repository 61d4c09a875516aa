"""Sample relation tables and fold tables of any size, checked as the JSON
functions check their documents, without a JSON text in between.

A relation table has a column per row field (``observation_id``,
``sample_id``, ``source_id``, ``target_id``, ``group_id``, ``origin_id``,
``repetition_id``, ``augmented``, ``excluded``, ``metadata``, ``tags``,
``augmentation``); a fold table has one row per fold and sample, with the
columns ``fold_id``, ``sample_id``, ``role`` ("train" or "validation") and
optionally ``group_id`` (the fold set's own sample groups).

A table (``source``) may be a pandas or polars DataFrame, a pyarrow Table,
RecordBatchReader or Dataset, a Parquet file, a directory or glob of Parquet
files (one table, files in sorted path order), a DuckDB relation, or a Spark
DataFrame. ``columns`` maps a field to the column that holds it (None leaves
the field out); by default every field whose name is a column is read.

Column types: text (string, large_string, string_view, dictionary-encoded),
integers (read as their decimal text) and whole floats for ids; booleans or
0/1 for flags; lists of text for ``tags``; JSON text for ``metadata`` and
``augmentation``. Nulls (and NaN) are absent ids and false flags.

Engines (``engine``):

- "arrow": in this process, the rows streaming through the library's core;
- "duckdb": an in-process DuckDB database with a memory limit and a spill
  directory, for tables larger than memory (``DuckDBEngine(memory_limit=...,
  spill_directory=...)`` sets them);
- "spark": a Spark DataFrame checked where it lives;
- "auto": arrow for in-memory tables, duckdb for files and DuckDB
  relations, spark for Spark DataFrames.

Every engine gives the JSON functions' answers on the same rows in the same
order: the same fingerprint, and for a rule failure the same exception,
message and context. A failure to decode a cell (an id outside the
identifier grammar, a value of the wrong type, bad JSON text) is the
library's "serialization_error" naming the row (counted from 0 in table
order) and the column. Row order is the stream's for Arrow data, file order
then row order for Parquet, and the ``order_by`` column when given (for
Spark, without ``order_by``, which failure is named first when there are
several is unspecified; whether a table passes never depends on the order).

Bad input (a missing column, a column of a type no field takes, a file that
is not Parquet, a path that matches no file, an engine that cannot start or
finish) raises ``TableError``.

Needs pyarrow (``ostrel[scale]``, which also brings DuckDB; ``ostrel[spark]``
for Spark).
"""

from __future__ import annotations

import importlib
from collections.abc import Mapping
from typing import Any

from ostrel.tables._core import (
    FOLD_FIELDS,
    RELATION_FIELDS,
    ColumnTypeError,
    Engine,
    FoldSetReport,
    Progress,
    RelationTableReport,
    TableError,
    finish_folds,
    finish_relations,
    read_into,
    relation_reader,
    resolve_columns,
    used_columns,
)
from ostrel.tables._sources import Source, open_source

__all__ = [
    "check_relation_table",
    "check_fold_set",
    "check_folds_against_relations",
    "fold_set_from_frame",
    "relation_table_from_source",
    "RelationTableReport",
    "FoldSetReport",
    "TableError",
    "ColumnTypeError",
    "ArrowEngine",
    "DuckDBEngine",
    "SparkEngine",
    "RELATION_FIELDS",
    "FOLD_FIELDS",
]

Columns = Mapping[str, "str | None"] | None
_ENGINE_MODULES = {"arrow": ("_arrow", "ArrowEngine"), "duckdb": ("_duckdb", "DuckDBEngine"),
                   "spark": ("_spark", "SparkEngine")}


def __getattr__(name: str) -> Any:
    for module, cls in _ENGINE_MODULES.values():
        if name == cls:
            return getattr(importlib.import_module(f"ostrel.tables.{module}"), cls)
    raise AttributeError(name)


def _engine(engine: Any, *sources: Source) -> Engine:
    if not isinstance(engine, str):
        return engine  # type: ignore[no-any-return]
    if engine == "auto":
        kinds = {s.kind for s in sources}
        engine = "spark" if "spark" in kinds else "duckdb" if kinds & {"files", "duckdb"} else "arrow"
    if engine not in _ENGINE_MODULES:
        raise ValueError(f"engine must be 'auto', 'arrow', 'duckdb' or 'spark', not {engine!r}")
    module, cls = _ENGINE_MODULES[engine]
    made: Engine = getattr(importlib.import_module(f"ostrel.tables.{module}"), cls)()
    return made


def check_relation_table(source: Any, *, columns: Columns = None, fingerprint: bool = True,
                         engine: Any = "auto", order_by: str | None = None,
                         progress: Progress | None = None) -> RelationTableReport:
    """Checks a sample relation table as ``validate_sample_relation_table_json``
    checks the document of the same rows, and fingerprints it as
    ``sample_relation_table_fingerprint_json`` does (unless ``fingerprint``
    is false).

    ``progress(phase, rows)``, when given, is called as the rows are read.
    Raises the library's error for a table that fails, ``TableError`` for
    input that cannot be read.
    """
    src = open_source(source)
    names = resolve_columns(RELATION_FIELDS, src.column_names, columns)
    return _engine(engine, src).check_relations(src, names, fingerprint=fingerprint, order_by=order_by,
                                                progress=progress)


def check_fold_set(source: Any, *, fold_set_id: str, columns: Columns = None, fingerprint: bool = True,
                   engine: Any = "auto", order_by: str | None = None,
                   progress: Progress | None = None) -> FoldSetReport:
    """Checks the fold set of a fold table (see ``fold_set_from_frame``) as
    ``validate_fold_set_json`` checks it, and fingerprints it as
    ``fold_set_fingerprint_json`` does (unless ``fingerprint`` is false)."""
    src = open_source(source)
    names = resolve_columns(FOLD_FIELDS, src.column_names, columns)
    return _engine(engine, src).check_folds(src, names, fold_set_id, fingerprint=fingerprint, order_by=order_by,
                                            progress=progress)


def check_folds_against_relations(folds: Any, relations: Any, *, fold_set_id: str, fold_columns: Columns = None,
                                  relation_columns: Columns = None, engine: Any = "auto",
                                  order_by: str | None = None, progress: Progress | None = None) -> None:
    """Checks a fold table against a relation table as
    ``validate_fold_set_against_sample_relations_json`` checks the two
    documents: the fold set first, then the relation table, then the
    samples, groups and augmentation origins between them."""
    fold_src, rel_src = open_source(folds), open_source(relations)
    fold_names = resolve_columns(FOLD_FIELDS, fold_src.column_names, fold_columns)
    rel_names = resolve_columns(RELATION_FIELDS, rel_src.column_names, relation_columns)
    _engine(engine, fold_src, rel_src).check_folds_against_relations(
        fold_src, fold_names, rel_src, rel_names, fold_set_id, order_by=order_by, progress=progress)


def fold_set_from_frame(frame: Any, *, fold_set_id: str, columns: Columns = None) -> str:
    """The fold set document of a fold table: ``sample_ids`` the distinct
    samples and the folds, both in order of first appearance; each fold's
    train and validation lists in row order, repeats kept (so that a
    repeated row fails as a repeated list entry does); ``sample_groups`` from
    the group column. The document is not checked (that is
    ``validate_fold_set_json``), but a row that cannot be part of one fails
    here, naming the row and the column: a null, an invalid sample or group
    id, a role other than "train" and "validation", a sample given two
    different groups."""
    from ostrel.tables._arrow import read_folds

    src = open_source(frame)
    names = resolve_columns(FOLD_FIELDS, src.column_names, columns)
    reader, _ = read_folds(src, names, fold_set_id, None, None)
    return str(finish_folds(reader, "document")[3])


def relation_table_from_source(source: Any, *, columns: Columns = None) -> str:
    """The sample relation table document of a table's rows, in table order,
    each row without the members that hold their defaults; checked as
    ``validate_sample_relation_table_json`` checks it."""
    src = open_source(source)
    names = resolve_columns(RELATION_FIELDS, src.column_names, columns)
    reader = relation_reader(names, document=True)
    read_into(reader, src.streams(used_columns(names)), None, "reading rows")
    return str(finish_relations(reader, False)[2])
