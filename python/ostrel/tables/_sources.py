"""What a table can be: an in-memory frame or Arrow object, Parquet files,
a DuckDB relation or a Spark DataFrame; and its rows as Arrow streams in
table order."""

from __future__ import annotations

import glob
import os
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import Any

from ostrel._relations import require
from ostrel.tables._core import ColumnTypeError, TableError

_GLOB_CHARS = set("*?[")


def _module(obj: Any) -> str:
    return type(obj).__module__.split(".")[0]


@dataclass
class Source:
    """A table and where it lives: ``kind`` is "memory", "files", "duckdb"
    or "spark"."""
    kind: str
    obj: Any
    column_names: list[str]
    files: list[str] = field(default_factory=list)
    label: str = "table"
    rows: int | None = None  # when known before reading

    def streams(self, columns: list[str], order_by: str | None = None) -> Iterator[Any]:
        """The rows in table order (or sorted by ``order_by``), as objects
        with ``__arrow_c_stream__``; each file of a file table is a stream of
        its own."""
        if self.kind == "files":
            if order_by is not None:
                raise TableError("order_by needs the duckdb engine for Parquet files")
            for path in self.files:
                yield _parquet_stream(path, columns)
            return
        if self.kind == "duckdb":
            rel = self.obj.select(*[_quote_ident(c) for c in columns])
            if order_by is not None:
                rel = rel.order(_quote_ident(order_by))
            reader = getattr(rel, "to_arrow_reader", None) or rel.fetch_record_batch
            yield reader(65536)
            return
        if self.kind == "spark":
            raise TableError("a Spark DataFrame is read by the spark engine")
        yield _memory_stream(self.obj, columns, order_by)


def _quote_ident(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def open_source(source: Any) -> Source:
    """Recognises a table, or raises TypeError for anything else."""
    if isinstance(source, Source):
        return source
    if isinstance(source, (str, os.PathLike)):
        files = parquet_files(os.fspath(source))
        pq = require("pyarrow.parquet", "scale")
        try:
            names = list(pq.read_schema(files[0]).names)
        except Exception as err:  # pyarrow raises several kinds for a file that is not Parquet
            raise TableError(f"{files[0]}: not a readable Parquet file ({err})") from None
        return Source("files", source, names, files, label=os.fspath(source))
    module = _module(source)
    if module == "pyspark" and hasattr(source, "sparkSession"):
        return Source("spark", source, list(source.columns), label="Spark DataFrame")
    if module == "duckdb" and hasattr(source, "columns") and hasattr(source, "fetch_record_batch"):
        return Source("duckdb", source, list(source.columns), label="DuckDB relation")
    if module == "pandas" and type(source).__name__ == "DataFrame":
        return Source("memory", source, [str(c) for c in source.columns], label="frame", rows=len(source))
    if module == "polars" and type(source).__name__ == "DataFrame":
        return Source("memory", source, list(source.columns), label="frame", rows=source.height)
    if module == "pyarrow":
        name = type(source).__name__
        if name in ("Table", "RecordBatch"):
            return Source("memory", source, list(source.column_names), rows=source.num_rows)
        if name == "RecordBatchReader":
            return Source("memory", source, list(source.schema.names))
        if hasattr(source, "scanner") and hasattr(source, "schema"):  # a pyarrow.dataset.Dataset
            return Source("memory", source, list(source.schema.names))
    if hasattr(source, "__arrow_c_stream__"):
        pa = require("pyarrow", "scale")
        reader = pa.RecordBatchReader.from_stream(source)
        return Source("memory", reader, list(reader.schema.names))
    raise TypeError("expected a pandas or polars DataFrame, a pyarrow Table, RecordBatchReader or Dataset, "
                    f"a Parquet file, directory or glob, a DuckDB relation or a Spark DataFrame, got "
                    f"{type(source).__name__}")


def parquet_files(path: str) -> list[str]:
    """The Parquet files of a file, a directory (every ``*.parquet`` below
    it) or a glob, in sorted path order."""
    if os.path.isdir(path):
        files = sorted(glob.glob(os.path.join(glob.escape(path), "**", "*.parquet"), recursive=True))
    elif _GLOB_CHARS & set(path):
        files = sorted(p for p in glob.glob(path, recursive=True) if os.path.isfile(p))
    elif os.path.isfile(path):
        files = [path]
    else:
        raise TableError(f"{path}: no such file or directory")
    if not files:
        raise TableError(f"{path}: matches no Parquet file")
    return files


def _parquet_stream(path: str, columns: list[str]) -> Any:
    pa = require("pyarrow", "scale")
    pq = require("pyarrow.parquet", "scale")
    try:
        handle = pq.ParquetFile(path)
        missing = [c for c in columns if c not in handle.schema_arrow.names]
        if missing:
            raise TableError(f"{path}: has no column {missing[0]!r}")
        schema = handle.schema_arrow
        schema = pa.schema([schema.field(c) for c in columns])
    except TableError:
        raise
    except Exception as err:
        raise TableError(f"{path}: not a readable Parquet file ({err})") from None

    def batches() -> Iterator[Any]:
        try:
            yield from handle.iter_batches(batch_size=65536, columns=columns)
        except Exception as err:
            raise TableError(f"{path}: not a readable Parquet file ({err})") from None
    return pa.RecordBatchReader.from_batches(schema, batches())


def _memory_stream(obj: Any, columns: list[str], order_by: str | None) -> Any:
    pa = require("pyarrow", "scale")
    module, name = _module(obj), type(obj).__name__
    wanted = columns + ([order_by] if order_by is not None and order_by not in columns else [])
    if order_by is not None and order_by not in _names(obj):
        raise TableError(f"order_by column {order_by!r} is not in the table")
    if module == "pandas":
        table = pa.table({c: _pandas_column(obj, c) for c in wanted})
    elif module == "polars":
        table = pa.table(obj.select(wanted))
    elif name == "RecordBatch":
        table = pa.Table.from_batches([obj]).select(wanted)
    elif name == "Table":
        table = obj.select(wanted)
    elif name == "RecordBatchReader":
        if order_by is None:
            return obj
        table = obj.read_all()
    else:  # a dataset
        scanner = obj.scanner(columns=wanted)
        if order_by is None:
            return scanner.to_reader()
        table = scanner.to_table()
    if order_by is not None:
        table = table.sort_by([(order_by, "ascending")])
    return table


def _names(obj: Any) -> list[str]:
    if _module(obj) == "pandas":
        return [str(c) for c in obj.columns]
    if _module(obj) == "polars":
        return list(obj.columns)
    schema = getattr(obj, "schema")
    return list(schema.names)


def _pandas_column(frame: Any, name: str) -> Any:
    """A pandas column as an Arrow array (NaN read as null)."""
    pa = require("pyarrow", "scale")
    if name not in frame.columns:
        raise TableError(f"column {name!r} is not in the table")
    try:
        return pa.array(frame[name], from_pandas=True)
    except (pa.ArrowInvalid, pa.ArrowTypeError) as err:
        raise ColumnTypeError(f"column `{name}` mixes value types that no field takes: {err}") from None
