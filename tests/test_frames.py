"""Sample relation tables from and to pandas, polars and pyarrow frames."""

import json
import math
import subprocess
import sys
from pathlib import Path

import pytest

import _ostrel

pa = pytest.importorskip("pyarrow")
pd = pytest.importorskip("pandas")
pl = pytest.importorskip("polars")

from ostrel.frames import relation_frame, relation_table_from_frame  # noqa: E402

BACKENDS = ["pandas", "polars", "pyarrow"]
EXAMPLES = Path(__file__).resolve().parent.parent / "examples"

ALL_COLUMNS = dict(observation_id="obs", sample_id="sample", source_id="source", target_id="target",
                   group_id="group", origin_id="origin", repetition_id="rep", augmented="aug", excluded="excl")


def make_frame(backend, columns):
    if backend == "pandas":
        return pd.DataFrame(columns)
    if backend == "polars":
        return pl.DataFrame(columns, strict=False)
    return pa.table(columns)


def compact(doc):
    return json.dumps(doc, ensure_ascii=False, separators=(",", ":"))


def as_lists(frame):
    """Column name to list of values, nulls and NaN as None, whatever the backend."""
    table = frame if isinstance(frame, pa.Table) else (
        frame.to_arrow() if isinstance(frame, pl.DataFrame) else pa.Table.from_pandas(frame, preserve_index=False))
    return {name: [None if isinstance(v, float) and math.isnan(v) else v for v in table.column(name).to_pylist()]
            for name in table.column_names}


# Integer sample ids, a float repetition column whose values are whole, nulls
# of every kind, a null flag, and a column that names no field.
MIXED = {
    "obs": ["o1", "o2", "o3", "o4"],
    "sample": [10, 10, 20, 30],
    "source": ["nir", "nir", None, "raman"],
    "target": ["glucose"] * 4,
    "group": ["g1", None, "g1", None],
    "origin": [None, None, None, "o1"],
    "rep": [1.0, 2.0, float("nan"), None],
    "aug": [False, None, False, True],
    "excl": [False, False, True, False],
    "note": ["a", "b", "c", "d"],
}
# Absent ids and false flags are left out, as the table's defaults.
MIXED_ROWS = [
    {"observation_id": "o1", "sample_id": "10", "source_id": "nir", "target_id": "glucose", "group_id": "g1",
     "repetition_id": "1"},
    {"observation_id": "o2", "sample_id": "10", "source_id": "nir", "target_id": "glucose", "repetition_id": "2"},
    {"observation_id": "o3", "sample_id": "20", "target_id": "glucose", "group_id": "g1", "excluded": True},
    {"observation_id": "o4", "sample_id": "30", "source_id": "raman", "target_id": "glucose", "origin_id": "o1",
     "augmented": True},
]


@pytest.mark.parametrize("backend", BACKENDS)
def test_frame_becomes_the_table_its_rows_describe(backend):
    text = relation_table_from_frame(make_frame(backend, MIXED), **ALL_COLUMNS)
    assert text == compact({"rows": MIXED_ROWS})
    _ostrel.validate_sample_relation_table_json(text)


@pytest.mark.parametrize("backend", BACKENDS)
def test_only_named_fields_are_written(backend):
    frame = make_frame(backend, {"observation_id": ["o1", "o2"], "sample_id": ["s1", "s2"], "g": ["a", "b"]})
    assert json.loads(relation_table_from_frame(frame)) == {
        "rows": [{"observation_id": "o1", "sample_id": "s1"}, {"observation_id": "o2", "sample_id": "s2"}]}
    assert json.loads(relation_table_from_frame(frame, group_id="g"))["rows"][1] == {
        "observation_id": "o2", "sample_id": "s2", "group_id": "b"}


@pytest.mark.parametrize("backend", BACKENDS)
def test_categorical_and_integer_flag_columns(backend):
    columns = {"observation_id": ["o1", "o2", "o3"], "sample_id": ["s1", "s1", "s2"], "aug": [0, 1, None],
               "origin": [None, "o1", None]}
    frame = make_frame(backend, columns)
    if backend == "pandas":
        frame["sample_id"] = frame["sample_id"].astype("category")
    elif backend == "polars":
        frame = frame.with_columns(pl.col("sample_id").cast(pl.Categorical))
    else:
        frame = frame.set_column(1, "sample_id", frame.column("sample_id").dictionary_encode())
    rows = json.loads(relation_table_from_frame(frame, origin_id="origin", augmented="aug"))["rows"]
    assert [(r["sample_id"], r.get("augmented", False)) for r in rows] == [("s1", False), ("s1", True), ("s2", False)]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("columns, keywords, error, words", [
    ({"observation_id": ["o1"], "sample_id": [1.5]}, {}, _ostrel.OstrelCompatibilityError,
     ["floating point `1.5`", "at row 0 column `sample_id`"]),
    ({"observation_id": ["o1"], "sample_id": ["s1"]}, {"group_id": "subject"}, ValueError, ["'subject'", "group_id"]),
    ({"observation_id": ["o1"], "sample_id": ["s1"], "x": [True]}, {"group_id": "x"}, TypeError, ["`x`", "bool"]),
    ({"observation_id": ["o1"], "sample_id": ["s1"], "x": ["yes"]}, {"excluded": "x"}, TypeError, ["`x`"]),
    ({"observation_id": ["o1"], "sample_id": ["s1"], "x": [2]}, {"excluded": "x"}, _ostrel.OstrelCompatibilityError,
     ["integer `2`, expected a boolean at row 0 column `x`"]),
], ids=["fractional-id", "missing-column", "bool-id", "text-flag", "flag-out-of-range"])
def test_columns_that_cannot_be_read_name_the_column(backend, columns, keywords, error, words):
    with pytest.raises(error) as info:
        relation_table_from_frame(make_frame(backend, columns), **keywords)
    for word in words:
        assert word in str(info.value)


@pytest.mark.parametrize("shape", ["chunked", "sliced"])
@pytest.mark.parametrize("backend", ["polars", "pyarrow"])
def test_chunked_and_sliced_frames(backend, shape):
    table = pa.table({"observation_id": ["o0", "o1", "o2", "o3"], "sample_id": ["s0", "s1", "s1", "s2"],
                      "g": ["x", None, "y", None]})
    if shape == "chunked":
        table, rows = pa.concat_tables([table.slice(0, 1), table.slice(1, 2), table.slice(3)]), [0, 1, 2, 3]
    else:
        table, rows = table.slice(1, 2), [1, 2]
    frame = pl.from_arrow(table, rechunk=False) if backend == "polars" else table
    expected = [{"observation_id": "o0", "sample_id": "s0", "group_id": "x"},
                {"observation_id": "o1", "sample_id": "s1"},
                {"observation_id": "o2", "sample_id": "s1", "group_id": "y"},
                {"observation_id": "o3", "sample_id": "s2"}]
    assert relation_table_from_frame(frame, group_id="g") == compact({"rows": [expected[i] for i in rows]})


def test_pandas_column_of_mixed_types_names_the_column():
    frame = pd.DataFrame({"observation_id": ["o1", "o2"], "sample_id": ["s1", 2.5]})
    with pytest.raises(TypeError, match="`sample_id`"):
        relation_table_from_frame(frame)


@pytest.mark.parametrize("thing", [{"observation_id": ["o1"], "sample_id": ["s1"]}, pd.Series(["o1"])],
                         ids=["dict", "series"])
def test_not_a_frame(thing):
    with pytest.raises(TypeError, match="DataFrame"):
        relation_table_from_frame(thing)


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("columns, cell", [
    ({"observation_id": ["o1", "o1"], "sample_id": ["s1", "s2"]}, None),
    ({"observation_id": ["o1", "o2"], "sample_id": ["s1", "s1"], "group_id": ["a", "b"]}, None),
    ({"observation_id": pa.array([], pa.string()), "sample_id": pa.array([], pa.string())}, None),
    ({"observation_id": ["o1", "o2"], "sample_id": ["s1", None]}, "row 1 column `sample_id`"),
    ({"observation_id": ["o 1", "o2"], "sample_id": ["s1", "s2"]}, "row 0 column `observation_id`"),
    ({"observation_id": ['o"1', "o2"], "sample_id": ["s\\1", "s2"]}, "row 0 column `observation_id`"),
    ({"observation_id": ["o1", "o2"], "sample_id": ["\u00e9", "s\n2"]}, "row 0 column `sample_id`"),
], ids=["duplicate", "conflicting-groups", "no-rows", "null-sample", "space", "quote-backslash",
        "control-non-ascii"])
def test_broken_rows_raise_the_library_error(backend, columns, cell):
    """A rule failure is the library's error unchanged; a cell that does not
    decode is its serialization error, naming the row and the column."""
    lists = {k: list(v.to_pylist() if isinstance(v, pa.Array) else v) for k, v in columns.items()}
    rows = [dict(zip(lists, values)) for values in zip(*lists.values())]
    with pytest.raises(_ostrel.OstrelError) as expected:
        _ostrel.validate_sample_relation_table_json(compact({"rows": rows}))
    frame = make_frame(backend, columns if backend == "pyarrow" else lists)
    with pytest.raises(type(expected.value)) as got:
        relation_table_from_frame(frame, **({"group_id": "group_id"} if "group_id" in columns else {}))
    if cell is None:
        assert got.value.descriptor_json == expected.value.descriptor_json
    else:
        assert got.value.code == expected.value.code == "serialization_error"
        assert str(got.value).endswith(" at " + cell)


@pytest.mark.parametrize("backend", BACKENDS)
def test_round_trip_frame_table_frame(backend):
    columns = {
        "observation_id": ["o1", "o2", "o3", "o4"],
        "sample_id": ["s1", "s1", "s2", "s3"],
        "source_id": ["nir", None, "nir", "raman"],
        "target_id": [None, None, None, None],
        "group_id": ["g1", "g1", None, "g2"],
        "origin_id": [None, "o1", None, None],
        "repetition_id": ["r1", None, "r1", None],
        "augmented": [False, True, False, False],
        "excluded": [False, False, False, True],
    }
    original = make_frame(backend, columns)
    if backend == "pyarrow":  # an all-null column has no type of its own there
        original = original.set_column(3, "target_id", pa.array([None] * 4, pa.string()))
    text = relation_table_from_frame(original, **{k: k for k in columns if k not in ("observation_id", "sample_id")})
    back = relation_frame(text, backend=backend)
    assert type(back) is type(original)
    got = as_lists(back)
    assert {k: got[k] for k in columns} == columns
    assert got["tags"] == [[]] * 4 and got["metadata"] == [None] * 4 and got["augmentation"] == [None] * 4


def test_relation_frame_of_the_example_table():
    text = (EXAMPLES / "relations.json").read_text()
    frame = relation_frame(text, backend="pyarrow")
    assert frame.column_names == ["observation_id", "sample_id", "source_id", "target_id", "group_id", "origin_id",
                                  "repetition_id", "augmented", "excluded", "metadata", "tags", "augmentation"]
    doc_rows = json.loads(text)["rows"]
    assert frame.num_rows == len(doc_rows)
    got = as_lists(frame)
    for i, row in enumerate(doc_rows):
        assert got["observation_id"][i] == row["observation_id"]
        assert got["origin_id"][i] == row.get("origin_id")
        assert got["augmented"][i] is bool(row.get("augmented"))
        assert got["tags"][i] == row.get("tags", [])
        meta = got["metadata"][i]
        assert (json.loads(meta) if meta else {}) == row.get("metadata", {})
        aug = got["augmentation"][i]
        assert (json.loads(aug) if aug else None) == row.get("augmentation")
    assert sum(got["excluded"]) == 1 and sum(got["augmented"]) == 5


def test_relation_frame_reads_positional_rows_and_checks_the_table():
    positional = '{"rows":[["o1","s1",null,null,"g",null,null],["o2","s2",null,null,null,"o1",null,true,false,{},["t"]]]}'
    got = as_lists(relation_frame(positional, backend="polars"))
    assert got["group_id"] == ["g", None] and got["origin_id"] == [None, "o1"]
    assert got["augmented"] == [False, True] and got["tags"] == [[], ["t"]]
    with pytest.raises(_ostrel.OstrelContractError, match="contains no rows"):
        relation_frame('{"rows":[]}')
    with pytest.raises(ValueError, match="backend"):
        relation_frame(positional, backend="spark")


@pytest.mark.parametrize("backend", BACKENDS)
def test_example_table_through_a_frame_and_back(backend):
    """Every field, tags, metadata and augmentation records included, comes
    back from the frame ``relation_frame`` makes."""
    text = (EXAMPLES / "relations.json").read_text()
    frame = relation_frame(text, backend=backend)
    names = list(frame.column_names if backend == "pyarrow" else frame.columns)
    back = relation_table_from_frame(frame, **{f: f for f in names[2:]})
    assert _ostrel.sample_relation_table_fingerprint_json(back) == _ostrel.sample_relation_table_fingerprint_json(text)


@pytest.mark.parametrize("backend", ["pandas", "polars"])
def test_a_missing_backend_library_is_named_with_how_to_get_it(monkeypatch, backend):
    # ostrel[frames] brings pyarrow and numpy only: the error names the backend's own package.
    text = (EXAMPLES / "relations.json").read_text(encoding="utf-8")
    monkeypatch.setitem(sys.modules, backend, None)  # import fails as if not installed
    with pytest.raises(ImportError) as caught:
        relation_frame(text, backend=backend)
    assert str(caught.value) == (f"{backend} is needed for backend='{backend}': install it (pip install {backend}); "
                                 "ostrel[frames] does not bring it")


def test_a_missing_pyarrow_points_to_the_frames_extra():
    code = "import sys; sys.modules['pyarrow'] = None; import ostrel.frames"
    proc = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=120,
                          check=False)
    assert proc.returncode == 1
    assert proc.stderr.splitlines()[-1] == "ImportError: pyarrow is needed here: install it, or ostrel[frames]"
