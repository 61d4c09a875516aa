"""Sample relation tables to and from data frames: pandas and polars
DataFrames and pyarrow Tables.

Frames are read into tables by the library's core through Arrow (no Python
loop over rows, no JSON in between); ``ostrel.tables`` checks frames of any
size without making a text at all.

Needs pyarrow and numpy (``ostrel[frames]``); pandas or polars only for
their own frames.
"""

from __future__ import annotations

import importlib
from typing import Any, Literal

from ostrel._relations import FLAG_FIELDS, ID_FIELDS, ROW_FIELDS, compact, load_rows, require

pa = require("pyarrow", "frames")

from ostrel.tables import relation_table_from_source  # noqa: E402 - needs pyarrow, named above

__all__ = ["relation_table_from_frame", "relation_frame"]


def _column_kind(frame: Any) -> str:
    module = type(frame).__module__.split(".")[0]
    if module in ("pandas", "polars", "pyarrow") and type(frame).__name__ in ("DataFrame", "Table", "RecordBatch"):
        return module
    raise TypeError(f"expected a pandas or polars DataFrame or a pyarrow Table, got {type(frame).__name__}")


def relation_table_from_frame(
    frame: Any,
    *,
    observation_id: str = "observation_id",
    sample_id: str = "sample_id",
    source_id: str | None = None,
    target_id: str | None = None,
    group_id: str | None = None,
    origin_id: str | None = None,
    repetition_id: str | None = None,
    augmented: str | None = None,
    excluded: str | None = None,
    metadata: str | None = None,
    tags: str | None = None,
    augmentation: str | None = None,
) -> str:
    """The sample relation table of a frame, one row per frame row.

    Each keyword names the column that holds that field (None: the field is
    not given). Id columns may hold text or whole numbers (written as their
    decimal text); a float id column is accepted when its values are whole.
    Nulls (None, NaN, null) are absent ids and false flags; flag columns are
    booleans, or 0 and 1; ``tags`` is a column of lists of text, and
    ``metadata`` and ``augmentation`` columns hold JSON text (as
    ``relation_frame`` writes them). Other columns are ignored. Absent ids,
    false flags and empty values are left out of the text (they are the
    table's defaults).

    The rows are read and checked by the library's core, as
    ``ostrel.tables`` reads any table: a frame whose rows break the table's
    rules raises the library's own error unchanged, and a cell that cannot
    be read (an id outside the identifier grammar, a fractional id, a flag
    of 2, bad JSON text) its "serialization_error" naming the row (counted
    from 0) and the column. A column that is missing, or of a type no field
    takes, raises ``ostrel.tables.TableError`` (for a type, also a
    ``TypeError``).
    """
    _column_kind(frame)
    if observation_id is None or sample_id is None:
        raise TypeError("observation_id and sample_id must name columns: every row has both")
    given = {"observation_id": observation_id, "sample_id": sample_id, "source_id": source_id,
             "target_id": target_id, "group_id": group_id, "origin_id": origin_id,
             "repetition_id": repetition_id, "augmented": augmented, "excluded": excluded,
             "metadata": metadata, "tags": tags, "augmentation": augmentation}
    return relation_table_from_source(frame, columns={f: given[f] for f in ROW_FIELDS})


def relation_frame(table_json: str, *, backend: Literal["pandas", "polars", "pyarrow"] = "pandas") -> Any:
    """The rows of a sample relation table as a frame, one row per
    observation in table order, with a column per field: the seven ids as
    text (null when absent), ``augmented`` and ``excluded`` as booleans,
    ``tags`` as a list of text, and ``metadata`` and ``augmentation`` as
    compact JSON text (null when empty or absent).

    The table is validated first; its error is raised unchanged.
    """
    if backend not in ("pandas", "polars", "pyarrow"):
        raise ValueError(f"backend must be 'pandas', 'polars' or 'pyarrow', not {backend!r}")
    rows = load_rows(table_json)
    columns: dict[str, Any] = {}
    for field in ID_FIELDS:
        columns[field] = pa.array([r[field] for r in rows], pa.string())
    for field in FLAG_FIELDS:
        columns[field] = pa.array([r[field] for r in rows], pa.bool_())
    columns["metadata"] = pa.array([compact(r["metadata"]) if r["metadata"] else None for r in rows], pa.string())
    columns["tags"] = pa.array([r["tags"] for r in rows], pa.list_(pa.string()))
    columns["augmentation"] = pa.array(
        [None if r["augmentation"] is None else compact(r["augmentation"]) for r in rows], pa.string())
    table = pa.table({f: columns[f] for f in ROW_FIELDS})
    if backend == "pyarrow":
        return table
    if backend == "polars":
        return _backend("polars").from_arrow(table)
    _backend("pandas")
    return table.to_pandas()


def _backend(module: str) -> Any:
    """The library of a frame backend. ``ostrel[frames]`` brings pyarrow and
    numpy only, so the error names the backend's own package."""
    try:
        return importlib.import_module(module)
    except ImportError as err:
        raise ImportError(f"{module} is needed for backend={module!r}: install it (pip install {module}); "
                          "ostrel[frames] does not bring it") from err
