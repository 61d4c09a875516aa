"""The core's table readers (``ostrel._tools``) as the engines use them:
column names resolved per field, the readers' failures raised as the
library's own exceptions, and bad input as ``TableError``."""

from __future__ import annotations

import json
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass
from typing import Any, Protocol

import _ostrel

from ostrel import _tools
from ostrel._relations import ROW_FIELDS

RELATION_FIELDS = ROW_FIELDS
FOLD_FIELDS = ("fold_id", "sample_id", "role", "group_id")
_REQUIRED = {RELATION_FIELDS: ("observation_id", "sample_id"), FOLD_FIELDS: ("fold_id", "sample_id", "role")}

Progress = Callable[[str, int], None]


class TableError(ValueError):
    """A table that cannot be read at all: a missing column, a column of a
    type no field takes, a file that is not Parquet, a path that matches no
    file, an engine that cannot start or finish. Faults in the rows
    themselves are the library's own errors (``OstrelError``)."""


def first_line(exc: BaseException) -> str:
    """The first non-blank line of an engine's error, for a one-line report
    (engines' messages run to many lines of context and traces)."""
    lines = [line.strip() for line in str(exc).splitlines() if line.strip()]
    return lines[0] if lines else type(exc).__name__


_CLASSES = {
    "data": _ostrel.OstrelContractError,
    "compatibility": _ostrel.OstrelCompatibilityError,
    "validation": _ostrel.OstrelValidationError,
}


def contract_error(failure: tuple[str, str, str, str, str, str, str]) -> _ostrel.OstrelError:
    """The exception a contract function raises for the same failure: the
    class of its category, the message as its argument, then the descriptor
    attributes."""
    category, code, severity, message, hint, context_json, descriptor_json = failure
    err = _CLASSES.get(category, _ostrel.OstrelError)(message)
    err.category = category
    err.code = code
    err.severity = severity
    err.remediation_hint = hint
    err.context = json.loads(context_json)
    err.context_json = context_json
    err.descriptor_json = descriptor_json
    return err


def check(failure: Any) -> None:
    if failure is not None:
        raise contract_error(failure)


def resolve_columns(fields: tuple[str, ...], available: Iterable[str],
                    columns: Mapping[str, str | None] | None) -> tuple[str | None, ...]:
    """The column of each field: as ``columns`` names it (None: left out),
    else the column of the field's own name when there is one."""
    available = list(available)
    given = dict(columns or {})
    unknown = sorted(set(given) - set(fields))
    if unknown:
        raise TypeError(f"columns names no such field: {', '.join(unknown)} (fields: {', '.join(fields)})")
    names: list[str | None] = []
    for field in fields:
        if field in given:
            name = given[field]
            if name is not None and name not in available:
                raise TableError(f"column {name!r} (for {field}) is not in the table")
        else:
            name = field if field in available else None
        if name is None and field in _REQUIRED[fields]:
            raise TableError(f"the table has no {field!r} column; name the column that holds it with "
                             f"columns={{{field!r}: ...}}")
        names.append(name)
    return tuple(names)


def used_columns(names: tuple[str | None, ...]) -> list[str]:
    return list(dict.fromkeys(n for n in names if n is not None))


class ColumnTypeError(TableError, TypeError):
    """A column whose type the field it is read for does not take."""


def read_into(reader: Any, streams: Iterable[Any], progress: Progress | None, phase: str) -> None:
    """Every batch of every stream (objects with ``__arrow_c_stream__``), in
    order, into a core reader; ``progress(phase, rows)`` after each batch."""
    total = 0
    for stream in streams:
        callback = None
        if progress is not None:
            def callback(rows: int, base: int = total) -> None:
                nonlocal total
                total = base + rows
                progress(phase, total)
        check(call(_tools.read_stream, reader, stream.__arrow_c_stream__(), callback))


def call(function: Callable[..., Any], *args: Any) -> Any:
    """A reader call, its bad input raised as TableError."""
    try:
        return function(*args)
    except TypeError as err:
        raise ColumnTypeError(str(err)) from None
    except ValueError as err:
        raise TableError(str(err)) from None


@dataclass(frozen=True)
class RelationTableReport:
    """A sample relation table that passed every check."""
    rows: int
    fingerprint: str | None
    engine: str


@dataclass(frozen=True)
class FoldSetReport:
    """A fold table whose fold set passed every check."""
    folds: int
    samples: int
    rows: int
    fingerprint: str | None
    engine: str


def relation_reader(names: tuple[str | None, ...], *, mode: str = "whole", keep: str = "checks",
                    document: bool = False, canonical: bool = False) -> Any:
    return _tools.relation_reader(names, mode, keep, document, canonical)


def finish_relations(reader: Any, fingerprint: bool) -> tuple[int, str | None, str | None]:
    """(rows, fingerprint, document) of a whole-table reader, or its first failure raised."""
    rows, failure, digest, document = _tools.relation_finish(reader, fingerprint)
    check(failure)
    return rows, digest, document


def finish_folds(reader: Any, what: str, fingerprint: bool = False,
                 relations: Any = None) -> tuple[int, int, str | None, str | None]:
    """(samples, folds, fingerprint, document) of a fold reader, or its first failure raised."""
    samples, folds, failure, digest, document = _tools.fold_finish(reader, what, fingerprint, relations)
    check(failure)
    return samples, folds, digest, document


class Engine(Protocol):
    """Where a table's rows are checked: each engine gives the JSON
    functions' answers on the same rows."""
    name: str

    def check_relations(self, src: Any, names: tuple[str | None, ...], *, fingerprint: bool,
                        order_by: str | None, progress: Progress | None) -> RelationTableReport: ...

    def check_folds(self, src: Any, names: tuple[str | None, ...], fold_set_id: str, *, fingerprint: bool,
                    order_by: str | None, progress: Progress | None) -> FoldSetReport: ...

    def check_folds_against_relations(self, folds: Any, fold_names: tuple[str | None, ...], relations: Any,
                                      relation_names: tuple[str | None, ...], fold_set_id: str, *,
                                      order_by: str | None, progress: Progress | None) -> None: ...
