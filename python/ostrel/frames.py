"""Sample relation tables to and from data frames: pandas and polars
DataFrames and pyarrow Tables.

The table text is built column by column with Arrow compute kernels (no
Python loop over rows), so a million-row frame converts in a fraction of the
time that ``json.dumps(df.to_dict("records"))`` takes.

Needs pyarrow (``ostrel[frames]``); pandas or polars only for their own frames.
"""

from __future__ import annotations

from typing import Any, Literal

import _ostrel

from ostrel._relations import FLAG_FIELDS, ID_FIELDS, ROW_FIELDS, compact, load_rows, require

np = require("numpy", "frames")
pa = require("pyarrow", "frames")
pc = require("pyarrow.compute", "frames")

__all__ = ["relation_table_from_frame", "relation_frame"]

def _lit(text: str) -> Any:
    return pa.scalar(text, pa.large_string())


def _only(n: int, row: int) -> Any:
    """A boolean array of length n that is true at one row only."""
    bits = bytearray((n + 7) // 8)
    bits[row // 8] = 1 << (row % 8)
    return pa.Array.from_buffers(pa.bool_(), n, [None, pa.py_buffer(bits)])


def _column_kind(frame: Any) -> str:
    module = type(frame).__module__.split(".")[0]
    if module in ("pandas", "polars", "pyarrow"):
        return module
    raise TypeError(f"expected a pandas or polars DataFrame or a pyarrow Table, got {type(frame).__name__}")


def _columns(frame: Any, names: dict[str, str]) -> dict[str, Any]:
    """The named columns as Arrow arrays (NaN read as null in pandas)."""
    kind = _column_kind(frame)
    present = set(frame.column_names if kind == "pyarrow" else frame.columns)
    out = {}
    for field, name in names.items():
        if name not in present:
            raise ValueError(f"column {name!r} (for {field}) is not in the frame")
        if kind == "pandas":
            try:
                out[name] = pa.array(frame[name], from_pandas=True)
            except (pa.ArrowInvalid, pa.ArrowTypeError) as err:
                raise TypeError(f"column {name!r} mixes value types that cannot be ids or flags: {err}") from err
        elif kind == "polars":
            out[name] = frame[name].to_arrow()
        else:
            out[name] = frame.column(name)
    return out


def _decoded(column: Any) -> Any:
    # Categorical columns become their values.
    if pa.types.is_dictionary(column.type):
        return column.cast(column.type.value_type)
    return column


def _id_member(column: Any, name: str, key: str, null: str) -> Any:
    """``key`` followed by each value as a JSON string; ``null`` for a null."""
    column = _decoded(column)
    t = column.type
    if pa.types.is_null(t):
        column, t = pa.nulls(len(column), pa.large_string()), pa.large_string()
    if pa.types.is_floating(t):
        column = pc.if_else(pc.is_nan(column), pa.scalar(None, t), column)
        fractional = column.filter(pc.invert(pc.fill_null(pc.equal(pc.floor(column), column), True)))
        if len(fractional):
            raise ValueError(f"id column {name!r} holds {fractional[0].as_py()!r}, which is not a whole number")
        try:
            column = pc.cast(column, pa.int64())
        except pa.ArrowInvalid as err:
            raise ValueError(f"id column {name!r} holds numbers too large for ids: {err}") from err
        t = column.type
    if pa.types.is_integer(t):
        column = pc.cast(column, pa.large_string())
    elif pa.types.is_string(t) or pa.types.is_large_string(t) or _is_string_view(t):
        column = pc.cast(column, pa.large_string())
        # Only a quote, a backslash or a control character needs escaping, and
        # none of them is allowed in an id: such a value only has to reach the
        # library intact to be refused by name.
        if _needs_escaping(column):
            quoted = pa.array([None if v is None else compact(v) for v in column.to_pylist()], pa.large_string())
            return pc.fill_null(pc.binary_join_element_wise(_lit(key), quoted, _lit("")), _lit(null))
    else:
        raise TypeError(f"id column {name!r} has type {t}; ids are text or whole numbers")
    return pc.fill_null(pc.binary_join_element_wise(_lit(key + '"'), column, _lit('"'), _lit("")), _lit(null))


def _needs_escaping(column: Any) -> bool:
    """Whether a text column holds a quote, a backslash or a control
    character, looked for in its character data (bytes outside a sliced
    column's values can only cause a needless escaping)."""
    chunks = column.chunks if isinstance(column, pa.ChunkedArray) else [column]
    for chunk in chunks:
        data = chunk.buffers()[2]
        if data is not None and data.size:
            b = np.frombuffer(data, dtype=np.uint8)
            if ((b < 0x20) | (b == 0x22) | (b == 0x5C)).any():
                return True
    return False


def _is_string_view(t: Any) -> bool:
    check = getattr(pa.types, "is_string_view", None)
    return bool(check and check(t))


def _flag_member(column: Any, name: str, key: str) -> Any:
    """``key`` followed by true where the flag is set; nothing where it is
    false or null (the default)."""
    column = _decoded(column)
    t = column.type
    if pa.types.is_null(t):
        column, t = pa.nulls(len(column), pa.bool_()), pa.bool_()
    if pa.types.is_integer(t) or pa.types.is_floating(t):
        if pa.types.is_floating(t):
            column = pc.if_else(pc.is_nan(column), pa.scalar(None, t), column)
        known = pc.or_kleene(pc.is_null(column), pc.is_in(column, value_set=pa.array([0, 1], t)))
        if not pc.all(known, min_count=0).as_py():
            raise ValueError(f"flag column {name!r} holds numbers other than 0 and 1")
        column = pc.not_equal(column, pa.scalar(0, t))
    elif not pa.types.is_boolean(t):
        raise TypeError(f"flag column {name!r} has type {t}; flags are booleans")
    return pc.if_else(pc.fill_null(column, False), _lit(key + "true"), _lit(""))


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
) -> str:
    """The sample relation table of a frame, one row per frame row.

    Each keyword names the column that holds that field (None: the field is
    not given). Id columns may hold text or whole numbers (written as their
    decimal text); a float id column is accepted when its values are whole.
    Nulls (None, NaN, null) are absent ids and false flags; flag columns are
    booleans, or 0 and 1. Other columns are ignored. Absent ids and false
    flags are left out of the text (they are the table's defaults).

    The text is validated before it is returned: a frame whose rows break the
    table's rules raises the library's own error unchanged.
    """
    given = {"observation_id": observation_id, "sample_id": sample_id, "source_id": source_id,
             "target_id": target_id, "group_id": group_id, "origin_id": origin_id,
             "repetition_id": repetition_id, "augmented": augmented, "excluded": excluded}
    if observation_id is None or sample_id is None:
        raise TypeError("observation_id and sample_id must name columns: every row has both")
    names: dict[str, str] = {f: name for f in ROW_FIELDS if (name := given.get(f)) is not None}
    columns = _columns(frame, names)
    # One pass per field writes its member with its key (and the comma before
    # it, so that a member left out leaves no trace); one more joins them into rows, the first row opening the document
    # and the last closing it. The rows' character data is then the whole
    # document, read out with a single copy.
    # An absent id and a false flag are left out, as the table's defaults;
    # a null observation or sample id is written, for the library to refuse.
    parts: list[Any] = []
    for field, name in names.items():
        key = ("{" if not parts else ",") + f'"{field}":'
        if field in FLAG_FIELDS:
            parts.append(_flag_member(columns[name], name, key))
        else:
            parts.append(_id_member(columns[name], name, key, key + "null" if field in ID_FIELDS[:2] else ""))
    n = len(parts[0])
    if n == 0:
        text = '{"rows":[]}'
    else:
        opening = pc.if_else(_only(n, 0), _lit('{"rows":['), _lit(","))
        closing = pc.if_else(_only(n, n - 1), _lit("}]}"), _lit("}"))
        rows = pc.binary_join_element_wise(opening, *parts, closing, _lit(""))
        if isinstance(rows, pa.ChunkedArray):
            rows = rows.combine_chunks()
        rows = rows.cast(pa.large_string())
        _, offsets, data = rows.buffers()
        offsets = pa.Array.from_buffers(pa.int64(), n + 1, [None, offsets], offset=rows.offset)
        text = str(memoryview(data)[offsets[0].as_py():offsets[n].as_py()], "utf-8")
    _ostrel.validate_sample_relation_table_json(text)
    return text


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
        return require("polars", "frames").from_arrow(table)
    require("pandas", "frames")
    return table.to_pandas()
