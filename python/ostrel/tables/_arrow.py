"""The arrow engine: the rows stream through the core's readers in table
order, in this process; every check is the JSON functions' own, over the
same rows. For tables that fit in memory (and files read one after another:
only the checks' own working data is kept, not the table)."""

from __future__ import annotations

from typing import Any

from ostrel import _tools
from ostrel.tables._core import (
    FoldSetReport,
    Progress,
    RelationTableReport,
    call,
    finish_folds,
    finish_relations,
    read_into,
    relation_reader,
    used_columns,
)
from ostrel.tables._sources import Source


class ArrowEngine:
    """In process, through Arrow streams: for frames and tables that fit."""
    name = "arrow"

    def check_relations(self, src: Source, names: tuple[str | None, ...], *, fingerprint: bool,
                        order_by: str | None, progress: Progress | None) -> RelationTableReport:
        reader = relation_reader(names, keep="text" if fingerprint else "checks")
        if src.rows is not None:
            _tools.relation_reserve(reader, src.rows)
        read_into(reader, src.streams(used_columns(names), order_by), progress, "checking rows")
        rows, digest, _ = finish_relations(reader, fingerprint)
        return RelationTableReport(rows=rows, fingerprint=digest, engine=self.name)

    def check_folds(self, src: Source, names: tuple[str | None, ...], fold_set_id: str, *, fingerprint: bool,
                    order_by: str | None, progress: Progress | None) -> FoldSetReport:
        reader, rows = read_folds(src, names, fold_set_id, order_by, progress)
        samples, folds, digest, _ = finish_folds(reader, "check", fingerprint)
        return FoldSetReport(folds=folds, samples=samples, rows=rows, fingerprint=digest, engine=self.name)

    def check_folds_against_relations(self, folds: Source, fold_names: tuple[str | None, ...], relations: Source,
                                      relation_names: tuple[str | None, ...], fold_set_id: str, *,
                                      order_by: str | None, progress: Progress | None) -> None:
        fold_reader, _ = read_folds(folds, fold_names, fold_set_id, order_by, progress)
        # The fold set is checked on its own before the relations are read,
        # as the JSON function loads it first.
        finish_folds(fold_reader, "check")
        reader = relation_reader(relation_names, keep="samples")
        read_into(reader, relations.streams(used_columns(relation_names), order_by), progress, "checking relations")
        finish_folds(fold_reader, "relations", relations=reader)


def read_folds(src: Source, names: tuple[str | None, ...], fold_set_id: str, order_by: str | None,
               progress: Progress | None) -> tuple[Any, int]:
    """A fold reader that has read every row of the table, and the rows read."""
    reader = call(_tools.fold_reader, names, fold_set_id)
    counted = [0]

    def count(phase: str, rows: int) -> None:
        counted[0] = rows
        if progress is not None:
            progress(phase, rows)
    read_into(reader, fold_streams(src, names, order_by), count, "reading folds")
    return reader, counted[0]


def fold_streams(src: Source, names: tuple[str | None, ...], order_by: str | None) -> Any:
    if src.kind == "spark":
        # A fold table is read whole by the core; from Spark it comes over as Arrow.
        df = src.obj.select(*used_columns(names))
        if order_by is not None:
            # Nulls last, as the other engines sort.
            df = src.obj.orderBy(src.obj[order_by].asc_nulls_last()).select(*used_columns(names))
        yield df.toArrow()
        return
    yield from src.streams(used_columns(names), order_by)
