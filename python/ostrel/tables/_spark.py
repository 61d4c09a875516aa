"""The spark engine: a Spark DataFrame checked where it lives.

The table never comes to the driver. Each row gets a place: its partition
and its index there, after a sort by ``order_by`` when it is given (rows
with equal keys keep the DataFrame's own order; nulls last, as the other
engines sort), else in the DataFrame's own partition order. Places order
the rows as their numbers do; a row's number is its index plus the rows of
the partitions before it. The placed rows are persisted for the passes
below, so that every pass sees the same rows in the same places, and
dropped afterwards.

- The rows go through the core's row reader in the executors
  (``mapInArrow``): cells are decoded and the rules of one row checked.
  Each partition sends back one row: its count, and the place and error of
  its earliest decode failure and of its earliest row failure; the driver
  keeps the earliest of each. A cell that does not decode is the table's
  error, as it is for a document; that one row is read again on the
  driver, to name its number.
- The rules that look at several rows (``_rules``) run as Spark SQL over a
  view of the places and the ids (as the core reads them: text as it is,
  compared by its bytes; whole numbers as decimal text; NaN as null); each
  query returns one row at most.
- For the fingerprint the rows are sorted by observation id (Spark compares
  strings by their bytes, as the core does), the executors write each
  row's canonical text, one piece per batch, and the driver hashes the
  pieces in sorted order as ``toLocalIterator`` hands them over, one
  partition at a time; it never holds the whole text.

Fold tables are read whole by the core (it holds the fold set while
checking it), so a fold table in Spark comes to the driver as Arrow. Checked
against a relation table in Spark, only a few rows of it travel: for each
sample its first row that states a group, and the rows whose origin lies
in another sample (``_rules.CROSSING``). A relation table that is not a
Spark DataFrame is checked against the folds in this process, as the
arrow engine does. An in-memory table given to ``check_relations`` is made
a DataFrame of the engine's session (``SparkEngine(session)``, else the
active one, else a new local one); Parquet files and DuckDB relations are
not taken (read files with ``spark.read.parquet``).

What reaches the driver: one row per partition from the row pass, at
most one row per rule query, the canonical text one partition at a time,
and for the fold checks the fold table and the few crossing rows.

The executors run ostrel's core, so they must import ostrel (with pyarrow):
a session the engine starts itself runs its Python workers on this
interpreter (unless ``PYSPARK_PYTHON`` says otherwise); for a cluster,
install ``ostrel[spark]`` where the executors run.

Row order: without ``order_by`` the rows are numbered in partition order,
which Spark does not promise to keep from one run to the next; whether a
table passes never depends on it, but when a table has several faults,
which of them is named first (and the row number in a decode error) may
differ. Give ``order_by`` for a stable answer.

Spark and Java failures (a session that cannot start, a job that fails)
become ``TableError`` with one line of explanation.
"""

from __future__ import annotations

import itertools
import json
import os
import sys
import uuid
from collections.abc import Iterator
from contextlib import contextmanager
from functools import partial
from typing import Any, Self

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
    read_into,
    relation_reader,
    used_columns,
)
from ostrel.tables._sources import Source

# Working columns; the prefix keeps them apart from the table's own.
_PLACE = "_ostrel_place"  # a row's place: partition << 33 | index in the partition
_TIE = "_ostrel_tie"    # the DataFrame's own order, for rows with equal order_by keys
_KEY = "_ostrel_key"    # the observation id as text, for the fingerprint's sort
_BINARY = "UTF8_BINARY"  # Spark's collation of strings compared by their bytes
_PART_SHIFT = 33        # as monotonically_increasing_id writes it
_IN_PART = (1 << _PART_SHIFT) - 1
# The view of the rules: its id columns and the fields they hold.
_VIEW_IDS = (("obs", 0), ("sample", 1), ("grp", 4), ("origin", 5))
# What each partition of the row pass sends back (Spark DDL types).
_FAILURE_COLUMNS = (("part", "long"), ("rows", "long"), ("decode_at", "long"), ("decode", "string"),
                    ("rule_at", "long"), ("rule", "string"))
_FAILURES = ", ".join(f"{name} {kind}" for name, kind in _FAILURE_COLUMNS)
_PIECES = "first string, last string, rows long, text string"


def _ident(name: str) -> str:
    return "`" + name.replace("`", "``") + "`"


def _one_line(err: BaseException) -> str:
    """A Spark or Java failure in one line: the exception a Python worker
    raised (the last line of its traceback), the Java exception of a failed
    call, or else the message's first line."""
    lines = [line.strip() for line in str(err).splitlines() if line.strip()]
    if not lines:
        return type(err).__name__
    if any(line.startswith("Traceback (most recent call last)") for line in lines):
        return lines[-1]
    if lines[0].startswith("An error occurred while calling") and len(lines) > 1:
        return lines[1].lstrip(": ")
    return lines[0]


def _is_spark_error(err: BaseException) -> bool:
    return type(err).__module__.split(".")[0] in ("pyspark", "py4j")


@contextmanager
def _spark_errors() -> Iterator[None]:
    try:
        yield
    except Exception as err:
        if not _is_spark_error(err):
            raise
        raise TableError(f"Spark failed: {_one_line(err)}") from None


class SparkEngine:
    """A Spark DataFrame checked in its own session, the rows read by the
    core in the executors. ``session`` is the session for tables that are
    not Spark DataFrames (default: the active session, else a new one)."""
    name = "spark"

    def __init__(self, session: Any = None) -> None:
        self.session = session

    # -- relation tables -----------------------------------------------------

    def check_relations(self, src: Source, names: tuple[str | None, ...], *, fingerprint: bool,
                        order_by: str | None, progress: Progress | None) -> RelationTableReport:
        df = self._frame(src, names, order_by)
        with _spark_errors(), _Placed(df, names, order_by) as table:
            rows = table.check(progress)
            digest = table.fingerprint(progress) if fingerprint else None
        return RelationTableReport(rows=rows, fingerprint=digest, engine=self.name)

    # -- fold tables ---------------------------------------------------------

    def check_folds(self, src: Source, names: tuple[str | None, ...], fold_set_id: str, *, fingerprint: bool,
                    order_by: str | None, progress: Progress | None) -> FoldSetReport:
        # The core holds a fold set while it checks it, as the JSON function
        # does: the table comes over as Arrow (see fold_streams).
        with _spark_errors():
            report = ArrowEngine().check_folds(src, names, fold_set_id, fingerprint=fingerprint,
                                               order_by=order_by, progress=progress)
        return FoldSetReport(folds=report.folds, samples=report.samples, rows=report.rows,
                             fingerprint=report.fingerprint, engine=self.name)

    def check_folds_against_relations(self, folds: Source, fold_names: tuple[str | None, ...], relations: Source,
                                      relation_names: tuple[str | None, ...], fold_set_id: str, *,
                                      order_by: str | None, progress: Progress | None) -> None:
        if relations.kind != "spark":
            # The folds come to this process anyway; so do relations that
            # are not in Spark, read as the arrow engine reads them.
            with _spark_errors():
                ArrowEngine().check_folds_against_relations(folds, fold_names, relations, relation_names,
                                                            fold_set_id, order_by=order_by, progress=progress)
            return
        with _spark_errors():
            fold_reader, _ = read_folds(folds, fold_names, fold_set_id, order_by, progress)
        finish_folds(fold_reader, "check")
        df = self._frame(relations, relation_names, order_by)
        with _spark_errors(), _Placed(df, relation_names, order_by) as table:
            table.check(progress)
            if progress is not None:
                progress("checking folds against relations", 0)
            # The few rows that carry the samples, groups and crossing origins
            # of the table go to the core, which checks the folds against them.
            crossing = table.query_frame(_rules.CROSSING).toArrow()
        reader = relation_reader(("observation_id", "sample_id", None, None, "group_id", "origin_id", None,
                                  "augmented", None, None, None, None), keep="samples")
        read_into(reader, [crossing], None, "")
        finish_folds(fold_reader, "relations", relations=reader)

    # -- sources -------------------------------------------------------------

    def _frame(self, src: Source, names: tuple[str | None, ...], order_by: str | None) -> Any:
        """The table as a Spark DataFrame."""
        if src.kind == "spark":
            return src.obj
        if src.kind != "memory":
            raise TableError(f"{src.label}: the spark engine reads Spark DataFrames and tables in memory; read "
                             f"Parquet files with spark.read.parquet (or use the duckdb engine)")
        pa = require("pyarrow", "spark")
        columns = used_columns(names)
        wanted = columns + ([order_by] if order_by is not None and order_by not in columns else [])
        table = pa.RecordBatchReader.from_stream(next(iter(src.streams(wanted)))).read_all()
        _check_types(names, table.schema)  # as the arrow engine would, before Spark
        session = self._session()
        with _spark_errors():
            return session.createDataFrame(_plain(table))

    def _session(self) -> Any:
        if self.session is not None:
            return self.session
        sql = require("pyspark.sql", "spark")
        active = sql.SparkSession.getActiveSession()
        if active is not None:
            return active
        # The executors run the rows through ostrel: unless told otherwise,
        # they run this interpreter (Spark's default is any python3 on PATH).
        # Spark reads the variable when the session starts.
        unset = "PYSPARK_PYTHON" not in os.environ
        if unset:
            os.environ["PYSPARK_PYTHON"] = sys.executable
        try:
            return sql.SparkSession.builder.getOrCreate()
        except Exception as err:
            if not _is_spark_error(err):
                raise
            raise TableError(f"Spark could not start: {_one_line(err)}") from None
        finally:
            if unset:
                os.environ.pop("PYSPARK_PYTHON", None)


def _plain(table: Any) -> Any:
    """The table in column types Spark holds, each read by the core as the
    original is: text as plain strings, dictionaries decoded, lists as
    plain lists, half floats as floats, unsigned integers as signed ones
    (for uint64, while they fit)."""
    pa = require("pyarrow", "spark")

    def plain(t: Any) -> Any:
        if pa.types.is_dictionary(t):
            return plain(t.value_type)
        if pa.types.is_large_string(t) or pa.types.is_string_view(t):
            return pa.string()
        if pa.types.is_list(t) or pa.types.is_large_list(t):
            return pa.list_(plain(t.value_type))
        if pa.types.is_float16(t):
            return pa.float32()
        if pa.types.is_unsigned_integer(t):
            return pa.int64()
        return t
    try:
        return table.cast(pa.schema([pa.field(f.name, plain(f.type)) for f in table.schema]))
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError) as err:
        raise TableError(f"the table does not fit Spark's column types: {err}") from None


class _Placed:
    """The table's rows with their places, persisted while in use. A row's
    place (``_PLACE``) is its partition's number shifted left by 33 bits plus
    its index in the partition: it orders rows as their numbers do, and the
    rules need no more than that (their errors name ids, not rows). Row
    numbers proper come from the partitions' counts, which the pass of the
    row reader returns."""

    def __init__(self, df: Any, names: tuple[str | None, ...], order_by: str | None) -> None:
        self.df, self.names, self.order_by = df, names, order_by
        self.columns = used_columns(names)
        self.view: str | None = None
        self.rows = 0

    def __enter__(self) -> Self:
        from pyspark import StorageLevel
        from pyspark.sql import functions as F

        df, order_by = self.df, self.order_by
        if order_by is not None and order_by not in df.columns:
            raise TableError(f"order_by column {order_by!r} is not in the table")
        self.session = df.sparkSession
        cols = [F.col(_ident(c)) for c in self.columns]
        _check_types(self.names, df.select(*cols).limit(0).toArrow().schema)
        if order_by is None:
            staged = df.select(*cols)
        else:
            keep = list(dict.fromkeys(self.columns + [order_by]))
            staged = (df.select(*[F.col(_ident(c)) for c in keep])
                      .withColumn(_TIE, F.monotonically_increasing_id())
                      .orderBy(F.col(_ident(order_by)).asc_nulls_last(), F.col(_TIE))
                      .select(*cols))
        # Kept, so that every pass below sees the same rows in the same places.
        self.table = staged.withColumn(_PLACE, F.monotonically_increasing_id()).persist(
            StorageLevel.MEMORY_AND_DISK)
        return self

    def __exit__(self, *exc: object) -> None:
        # Best effort: a failure to clean up must not hide the answer (or
        # the error) of the check itself.
        try:
            if self.view is not None:
                self.session.catalog.dropTempView(self.view)
            self.table.unpersist()
        except Exception as err:
            if not _is_spark_error(err):
                raise

    def check(self, progress: Progress | None) -> int:
        """Every check of the table; its row count when it passes."""
        if progress is not None:
            progress("checking rows", 0)
        counts: dict[int, int] = {}
        decode_failure = row_failure = None
        for part, rows, decode_at, decode, rule_at, rule in (
                self.table.mapInArrow(partial(_failures, self.names), _FAILURES).collect()):
            counts[part] = rows
            if decode_at is not None and (decode_failure is None or decode_at < decode_failure):
                decode_failure = decode_at
            if rule_at is not None and (row_failure is None or rule_at < row_failure[0]):
                row_failure = (rule_at, tuple(json.loads(rule)))
        self.rows = sum(counts.values())
        if decode_failure is not None:
            raise self._decode_error(decode_failure, counts)
        if progress is not None:
            progress("checking duplicates, groups and origins", self.rows)
        error = _rules.first_failure(self._query, row_failure)
        if error is not None:
            raise error
        return self.rows

    def _decode_error(self, place: int, counts: dict[int, int]) -> Exception:
        """The error of the cell that failed to decode at this place, its row
        counted in the whole table: the row is read again here, numbered."""
        from pyspark.sql import functions as F

        part = place >> _PART_SHIFT
        row = sum(n for p, n in counts.items() if p < part) + (place & _IN_PART)
        cells = self.table.filter(F.col(_PLACE) == place).drop(_PLACE).toArrow()
        reader = relation_reader(self.names, mode="rows")
        for batch in cells.to_batches():
            call(_tools.feed, reader, *batch.__arrow_c_array__(), row)
        failure = _tools.relation_failures(reader)[1]
        if failure is None:
            raise TableError("Spark returned a row that changed between two reads")
        return contract_error(failure[1])

    def _query(self, sql: str) -> list[tuple[Any, ...]]:
        if sql == _rules.COUNT:
            return [(self.rows,)]  # counted already
        return [tuple(r) for r in self.query_frame(sql).collect()]

    def query_frame(self, sql: str) -> Any:
        """A query of ``_rules`` over the view ``t`` of the rows. The view is
        registered under a name of its own and called ``t`` in the query
        only, so a view of the session named ``t`` is neither used nor
        replaced."""
        if self.view is None:
            self.view = f"ostrel_rows_{uuid.uuid4().hex}"
            fields = {f.name: f.dataType for f in self.table.schema.fields}
            ids = [_id_expr(self.names[field], fields).alias(view) for view, field in _VIEW_IDS]
            from pyspark.sql import functions as F
            self.table.select(F.col(_PLACE).alias("_row"), *ids).createOrReplaceTempView(self.view)
        head = f"WITH t AS (SELECT * FROM {_ident(self.view)})"
        body = sql.lstrip()
        if body[:4].upper() == "WITH" and not body[4:5].isalnum():
            return self.session.sql(f"{head}, {body[4:].lstrip()}")
        return self.session.sql(f"{head} {body}")

    def fingerprint(self, progress: Progress | None) -> str:
        """The rows in observation id order, hashed as the core writes their
        canonical text."""
        hasher = call(_tools.relation_hasher, self.names)
        if progress is not None:
            progress("sorting for the fingerprint", 0)
        fields = {f.name: f.dataType for f in self.table.schema.fields}
        ordered = (self.table.select(*[c for c in self.table.columns if c != _PLACE],
                                     _id_expr(self.names[0], fields).alias(_KEY)).orderBy(_KEY))
        pieces = ordered.mapInArrow(partial(_canonical, self.names), _PIECES)
        hashed, last = 0, None

        def texts() -> Iterator[str]:
            nonlocal hashed, last
            for first, final, rows, text in pieces.toLocalIterator():
                # The sort is what makes the text canonical: pieces out of
                # order would give a wrong fingerprint, so they are refused.
                if last is not None and not last < first:
                    raise TableError("Spark returned the sorted rows out of order")
                last = final
                hashed += rows
                yield text
                if progress is not None:
                    progress("hashing", hashed)
        _tools.hasher_text(hasher, texts())
        return str(_tools.hasher_finish(hasher))


def _check_types(names: tuple[str | None, ...], schema: Any) -> None:
    """Columns of a type no field takes fail here, on the driver, before
    any job: a reader takes an empty batch of the table's Arrow schema."""
    pa = require("pyarrow", "spark")
    batch = pa.record_batch([pa.array([], type=f.type) for f in schema], schema=schema)
    call(_tools.feed, relation_reader(names, mode="rows"), *batch.__arrow_c_array__(), 0)


def _id_expr(column: str | None, fields: dict[str, Any]) -> Any:
    """An id column as the core reads it: text as it is, whole numbers as
    their decimal text, NaN as null (the cells have passed the core)."""
    from pyspark.sql import functions as F
    from pyspark.sql import types as T

    if column is None:
        return F.lit(None).cast("string")
    c, kind = F.col(_ident(column)), fields[column]
    if isinstance(kind, (T.FloatType, T.DoubleType)):
        return F.when(F.isnan(c), F.lit(None)).otherwise(c.cast("long").cast("string"))
    if isinstance(kind, T.StringType):
        # Ids are equal only when their bytes are: a column compared another
        # way (a case-insensitive collation) is compared by its bytes here.
        collation = getattr(kind, "collation", _BINARY)
        return c if collation == _BINARY else F.collate(c, _BINARY)
    return c.cast("string")


# -- in the executors ----------------------------------------------------------


def _first_place(batch: Any) -> int:
    """The place of a batch's first row. A partition's rows come in the
    order they were placed, one after another; the core numbers a batch's
    rows on from its first."""
    places = batch.column(_PLACE)
    first, last = places[0].as_py(), places[len(places) - 1].as_py()
    if last - first != len(places) - 1:
        raise RuntimeError("the rows of a partition came out of order")
    return int(first)


def _failures(names: tuple[str | None, ...], batches: Iterator[Any]) -> Iterator[Any]:
    """A partition's rows counted, and the places and errors of its earliest
    decode failure and its earliest failure of a one-row rule."""
    pa = require("pyarrow", "spark")
    reader = relation_reader(names, mode="rows")
    part, rows = None, 0
    for batch in batches:
        if batch.num_rows == 0:
            continue
        first = _first_place(batch)
        part = first >> _PART_SHIFT
        rows += batch.num_rows
        schema, array = batch.__arrow_c_array__()
        _tools.feed(reader, schema, array, first)
    if part is None:
        return
    _, decode, rule = _tools.relation_failures(reader)

    def located(failure: Any) -> tuple[Any, Any]:
        return (None, None) if failure is None else (failure[0], json.dumps(list(failure[1])))
    cells = (part, rows, *located(decode), *located(rule))
    schema = pa.schema([(name, pa.int64() if kind == "long" else pa.string()) for name, kind in _FAILURE_COLUMNS])
    yield pa.RecordBatch.from_pylist([dict(zip(schema.names, cells))], schema=schema)


def _canonical(names: tuple[str | None, ...], batches: Iterator[Any]) -> Iterator[Any]:
    """Each batch of sorted rows as one piece of canonical text (the rows'
    texts joined by commas), with its first and last key."""
    pa = require("pyarrow", "spark")
    pc = require("pyarrow.compute", "spark")
    reader = relation_reader(names, mode="rows", canonical=True)
    for batch in batches:
        n = batch.num_rows
        if n == 0:
            continue
        keys = batch.column(_KEY)
        if n > 1 and not pc.all(pc.less(keys.slice(0, n - 1), keys.slice(1))).as_py():
            raise RuntimeError("the rows of a sorted partition are out of order")
        schema, array = batch.__arrow_c_array__()
        _tools.feed(reader, schema, array, None)
        text, ends = _tools.relation_canonical(reader)
        bounds = [0, *memoryview(ends).cast("q")]
        piece = b",".join(text[a:b] for a, b in itertools.pairwise(bounds)).decode()
        yield pa.record_batch([pa.array([keys[0].as_py()], pa.string()), pa.array([keys[n - 1].as_py()], pa.string()),
                               pa.array([n], pa.int64()), pa.array([piece], pa.string())],
                              names=["first", "last", "rows", "text"])
