"""Relation and fold tables through every engine, against the JSON functions
on the document of the same rows: the same fingerprint, and the same error
(for a cell that does not decode: the same class and code, naming the row
and the column)."""

import json
import os
import shutil
import sys

import pytest

import _ostrel

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

from ostrel import tables  # noqa: E402

FIELDS = tables.RELATION_FIELDS
JSON_TEXT = ("metadata", "augmentation")
HEX = "ab" * 32


def _arrow_type(field):
    if field in ("augmented", "excluded"):
        return pa.bool_()
    if field == "tags":
        return pa.list_(pa.string())
    return pa.string()


def relation_table(rows, types=None):
    """A pyarrow table of relation rows: a column per field any row gives,
    ``metadata`` and ``augmentation`` as JSON text."""
    types = types or {}
    fields = [f for f in FIELDS if any(f in r for r in rows)] or ["observation_id", "sample_id"]
    columns = {}
    for f in fields:
        values = [r.get(f) for r in rows]
        if f in JSON_TEXT:
            values = [v if v is None or isinstance(v, str) else json.dumps(v) for v in values]
        columns[f] = pa.array(values, types.get(f, _arrow_type(f)))
    return pa.table(columns)


def relation_doc(rows):
    """The document of the same rows, written independently of the library
    (a null cell is a field left out)."""
    out = []
    for r in rows:
        row = {}
        for f, v in r.items():
            if v is None and f not in ("observation_id", "sample_id"):
                continue
            if f in JSON_TEXT and isinstance(v, str):
                v = json.loads(v)
            row[f] = v
        out.append(row)
    return json.dumps({"rows": out})


def fold_doc(rows, fold_set_id):
    """The fold set of a fold table: samples and folds in order of first
    appearance, each fold's lists in row order, groups from group_id."""
    samples, folds, groups = [], {}, {}
    for fold_id, sample, role, *group in rows:
        if sample not in samples:
            samples.append(sample)
        fold = folds.setdefault(fold_id, {"fold_id": fold_id, "train_sample_ids": [], "validation_sample_ids": []})
        fold["train_sample_ids" if role == "train" else "validation_sample_ids"].append(sample)
        if group and group[0] is not None:
            groups[sample] = group[0]
    doc = {"id": fold_set_id, "sample_ids": samples, "folds": list(folds.values())}
    if groups:
        doc["sample_groups"] = groups
    return json.dumps(doc)


def fold_table(rows):
    names = ["fold_id", "sample_id", "role", "group_id"][:max(len(r) for r in rows) if rows else 3]
    return pa.table({n: pa.array([r[k] if k < len(r) else None for r in rows], pa.string())
                     for k, n in enumerate(names)})


@pytest.fixture(scope="module")
def spark_session():
    pytest.importorskip("pyspark")
    if os.environ.get("OSTREL_SANITIZED"):
        pytest.skip("the JVM cannot run under the preloaded sanitizer runtime")
    if not (os.environ.get("JAVA_HOME") or shutil.which("java")):
        pytest.skip("Spark needs a Java runtime")
    from pyspark.sql import SparkSession

    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    session = (SparkSession.builder.master("local[2]").appName("ostrel-tables")
               .config("spark.sql.shuffle.partitions", "4").config("spark.ui.enabled", "false")
               .config("spark.ui.showConsoleProgress", "false").config("spark.sql.codegen.wholeStage", "false")
               .config("spark.driver.extraJavaOptions", "-XX:TieredStopAtLevel=1").getOrCreate())
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()


# An engine and the form in which it is handed the table; `kwargs` are the
# arguments that choose it (Spark keeps no row order of its own: the rows
# carry their place in a column).
@pytest.fixture(params=["arrow", "duckdb-parquet", "duckdb-memory", "spark"])
def engine(request, tmp_path):
    name, _, form = request.param.partition("-")
    if name == "duckdb":
        pytest.importorskip("duckdb")
    session = request.getfixturevalue("spark_session") if name == "spark" else None
    counter = iter(range(1000))

    def source(table):
        if name == "spark":
            placed = table.append_column("_place", pa.array(range(table.num_rows), pa.int64()))
            return session.createDataFrame(placed).repartition(2)
        if form != "parquet":
            return table
        path = tmp_path / f"t{next(counter)}.parquet"
        pq.write_table(table, path)
        return str(path)
    source.engine = name
    source.kwargs = {"engine": name, **({"order_by": "_place"} if name == "spark" else {})}
    return source


def expected_error(call, *args):
    with pytest.raises(_ostrel.OstrelError) as info:
        call(*args)
    return info.value


def assert_same_error(got, expected):
    assert type(got) is type(expected)
    assert (got.code, str(got), got.context, got.descriptor_json) == (
        expected.code, str(expected), expected.context, expected.descriptor_json)


def O(obs, sample, **fields):  # noqa: E743 - a row, briefly
    return {"observation_id": obs, "sample_id": sample, **fields}


VALID_TABLES = {
    "plain": [O("o2", "s1"), O("o1", "s1"), O("o3", "s2")],
    "every-field": [
        O("o1", "s1", source_id="nir", target_id="t", group_id="g1", repetition_id="r1", excluded=True,
          metadata={"b": [1, 2.5, None], "a": {"z": "é"}}, tags=["b", "a"]),
        O("o0", "s2", origin_id="o1", augmented=True, group_id="g2",
          augmentation={"transform_id": "flip", "params_fingerprint": HEX.upper(), "metadata": {"k": 1}}),
        O("o9", "s1", augmented=True, origin_id="o0", tags=[], metadata={}),
    ],
    "nulls": [O("o1", "s1", source_id=None, group_id=None, augmented=None, excluded=None, metadata=None, tags=None,
                augmentation=None)],
}


@pytest.mark.parametrize("rows", VALID_TABLES.values(), ids=VALID_TABLES.keys())
def test_valid_tables_fingerprint_as_their_documents(engine, rows):
    report = tables.check_relation_table(engine(relation_table(rows)), **engine.kwargs)
    assert report.rows == len(rows)
    assert report.fingerprint == _ostrel.sample_relation_table_fingerprint_json(relation_doc(rows))
    assert tables.check_relation_table(engine(relation_table(rows)), **engine.kwargs,
                                       fingerprint=False).fingerprint is None


def test_column_types_read_as_their_text():
    # ids as integers, whole floats (NaN: absent), dictionary, large and view
    # strings; flags as 0/1 and as floats.
    table = pa.table({
        "observation_id": pa.array([3, 1, 2], pa.int64()),
        "sample_id": pa.array(["s1", "s2", "s1"]).dictionary_encode(),
        "source_id": pa.array(["nir", None, "x"], pa.large_string()),
        "target_id": pa.array(["t", "t", None], pa.string_view()),
        "group_id": pa.array([7.0, float("nan"), 7.0], pa.float64()),
        "origin_id": pa.array([None, 3, None], pa.uint8()),
        "augmented": pa.array([0, 1, None], pa.int8()),
        "excluded": pa.array([1.0, 0.0, float("nan")], pa.float32()),
        "tags": pa.array([["a"], None, ["c", "d"]], pa.large_list(pa.large_string())),
    })
    rows = [
        O("3", "s1", source_id="nir", target_id="t", group_id="7", excluded=True, tags=["a"]),
        O("1", "s2", target_id="t", origin_id="3", augmented=True),
        O("2", "s1", source_id="x", group_id="7", tags=["c", "d"]),
    ]
    expected = _ostrel.sample_relation_table_fingerprint_json(relation_doc(rows))
    assert tables.check_relation_table(table, engine="arrow").fingerprint == expected
    # One row per batch, and a slice (offsets into the parent's buffers).
    chunked = pa.Table.from_batches(table.to_batches(max_chunksize=1))
    assert tables.check_relation_table(chunked, engine="arrow").fingerprint == expected
    sliced = table.slice(1).drop_columns(["origin_id", "augmented"])
    assert tables.check_relation_table(sliced, engine="arrow").fingerprint == \
        _ostrel.sample_relation_table_fingerprint_json(relation_doc([O("1", "s2", target_id="t"), rows[2]]))


def test_a_large_table_fingerprints_as_its_document():
    # Enough rows for the fingerprint to hash on a second thread, in batches,
    # with ids out of order, and cells both copied and decoded.
    n = 90_000
    rows = []
    for i in range(n):
        k = (i * 7919) % n
        row = O(f"o{k}", f"s{k // 3}", group_id=f"g{k // 30}", source_id=("nir", "mir", None)[i % 3])
        if i % 10 == 9:
            row.update(augmented=True, origin_id=f"o{(((i - 1) * 7919) % n)}",
                       augmentation={"transform_id": "flip", "metadata": {"i": i}})
        if i % 1000 == 0:
            row.update(tags=["b", "a"], metadata={"z": [i, None]})
        rows.append(row)
    table = relation_table(rows)
    table = pa.Table.from_batches(table.to_batches(max_chunksize=7_000))
    report = tables.check_relation_table(table, engine="arrow")
    assert report.rows == n
    assert report.fingerprint == _ostrel.sample_relation_table_fingerprint_json(relation_doc(rows))


# Short ids sort by their packed bits, long ones by comparison.
@pytest.mark.parametrize("prefix", ["o", "observation-number-"])
def test_a_table_of_over_a_million_ids_sorts_in_two_halves(prefix):
    # Past a million ids they are sorted as two halves of the rows; the
    # first and last rows have their origins in the other half, and the
    # planted repeat its two rows in different halves.
    n = (1 << 20) + 4099
    ids = [f"{prefix}{(i * 7919) % n}" for i in range(n)]
    samples = [f"s{i // 3}" for i in range(n)]
    origins = {0: ids[-2], n - 1: ids[1]}

    def doc(ids):
        def row(i):
            extra = f',"augmented":true,"origin_id":"{origins[i]}"' if i in origins else ""
            return f'{{"observation_id":"{ids[i]}","sample_id":"{samples[i]}"{extra}}}'
        return '{"rows":[' + ",".join(row(i) for i in range(n)) + "]}"

    def table(ids):
        return pa.table({"observation_id": ids, "sample_id": samples,
                         "origin_id": [origins.get(i) for i in range(n)],
                         "augmented": [i in origins for i in range(n)]})

    report = tables.check_relation_table(table(ids), engine="arrow")
    assert report.fingerprint == _ostrel.sample_relation_table_fingerprint_json(doc(ids))
    repeated = ids[:-1] + [ids[2]]
    with pytest.raises(_ostrel.OstrelError) as got:
        tables.check_relation_table(table(repeated), engine="arrow", fingerprint=False)
    assert_same_error(got.value, expected_error(_ostrel.validate_sample_relation_table_json, doc(repeated)))
    assert "duplicate observation id" in str(got.value)


# Rule faults, each with the rows of a table that breaks it first.
RULE_FAULTS = {
    "duplicate": [O("o1", "s1"), O("o2", "s1"), O("o1", "s2")],
    "conflicting-groups": [O("o1", "s1", group_id="g1"), O("o2", "s1"), O("o3", "s1", group_id="g2")],
    "augmented-no-origin": [O("o1", "s1", augmented=True)],
    "origin-not-augmented": [O("o1", "s1"), O("o2", "s1", origin_id="o1")],
    "params-fingerprint": [O("o1", "s1", augmentation={"transform_id": "t", "params_fingerprint": HEX[:63]})],
    "blank-transform": [O("o1", "s1", augmented=True, origin_id="o2", augmentation={"transform_id": "  "}),
                        O("o2", "s1")],
    "empty-metadata-key": [O("o0", "s1"), O("o1", "s1", augmented=True, origin_id="o0",
                                             augmentation={"transform_id": "t", "metadata": {" ": 1}})],
    "augmentation-not-augmented": [O("o1", "s1", augmentation={"transform_id": "t"})],
    "own-origin": [O("o1", "s1", augmented=True, origin_id="o1")],
    "origin-missing": [O("o1", "s1", augmented=True, origin_id="zz"), O("o2", "s1", augmented=True, origin_id="o9")],
    "no-rows": [],
    # Which of several faults comes first: the earliest row, and in one row
    # the rules in their order.
    "conflict-before-later-duplicate": [O("a", "s", group_id="g"), O("b", "s", group_id="h"), O("a", "t")],
    "duplicate-before-row-rule": [O("a", "s"), O("a", "s", augmented=True)],
    "conflict-after-a-run-of-the-sample": [O("a", "s", group_id="g"), O("b", "s", group_id="g"), O("c", "s"),
                                           O("d", "s", group_id="h")],
    "conflict-before-row-rule": [O("a", "s", group_id="g"), O("b", "s", group_id="h", augmented=True)],
    "row-rule-before-missing-origin": [O("a", "s", augmented=True, origin_id="zz"), O("b", "s", augmented=True)],
}


@pytest.mark.parametrize("rows", RULE_FAULTS.values(), ids=RULE_FAULTS.keys())
def test_rule_faults_fail_as_their_documents(engine, rows):
    expected = expected_error(_ostrel.validate_sample_relation_table_json, relation_doc(rows))
    table = relation_table(rows)
    with pytest.raises(_ostrel.OstrelError) as got:
        tables.check_relation_table(engine(table), **engine.kwargs)
    assert_same_error(got.value, expected)


# Cells that do not decode: (rows, types, row and column named).
DECODE_FAULTS = {
    "space-in-id": ([O("o1", "s1"), O("o2", "patient 7")], {}, 1, "sample_id"),
    "null-sample": ([O("o1", "s1"), O("o2", None)], {}, 1, "sample_id"),
    "fractional-id": ([O("o1", 1.5)], {"sample_id": pa.float64()}, 0, "sample_id"),
    "flag-out-of-range": ([O("o1", "s1", excluded=2)], {"excluded": pa.int64()}, 0, "excluded"),
    "metadata-not-json": ([O("o1", "s1", metadata="{")], {}, 0, "metadata"),
    "metadata-not-an-object": ([O("o1", "s1", metadata="[1]")], {}, 0, "metadata"),
    "augmentation-without-transform": ([O("o1", "s1", augmentation="{}")], {}, 0, "augmentation"),
    "null-tag": ([O("o1", "s1", tags=["a", None])], {}, 0, "tags"),
    # Columns are checked whole, many bytes at a time: a bad byte deep in a
    # long column, and ids of every length the grammar allows.
    "bad-byte-in-a-long-column": ([O(f"o{i}", "s" + "x" * (i % 128)) for i in range(300)]
                                  + [O("o300", "s" * 70 + "/")], {}, 300, "sample_id"),
    "empty-id-in-a-long-column": ([O(f"o{i}", f"s{i}") for i in range(100)] + [O("o100", "")], {}, 100,
                                  "sample_id"),
    "too-long-id-in-a-long-column": ([O(f"o{i}", "s" * 128) for i in range(100)] + [O("o100", "s" * 129)], {},
                                     100, "sample_id"),
    # A table that does not decode fails there, whatever its rules say.
    "after-a-rule-fault": ([O("o1", "s1"), O("o1", "s1"), O("o3", "s 3")], {}, 2, "sample_id"),
}


@pytest.mark.parametrize("rows, types, row, column", DECODE_FAULTS.values(), ids=DECODE_FAULTS.keys())
def test_cells_that_do_not_decode_name_row_and_column(engine, rows, types, row, column):
    with pytest.raises(_ostrel.OstrelError) as got:
        tables.check_relation_table(engine(relation_table(rows, types)), **engine.kwargs)
    assert type(got.value) is _ostrel.OstrelCompatibilityError
    assert got.value.code == "serialization_error"
    assert str(got.value).endswith(f" at row {row} column `{column}`")


def test_documents_of_frames_and_their_checks_agree():
    rows = VALID_TABLES["every-field"]
    doc = tables.relation_table_from_source(relation_table(rows))
    assert json.loads(doc) == json.loads(relation_doc([{k: v for k, v in r.items() if v not in (None, [], {})}
                                                        for r in rows]))
    with pytest.raises(_ostrel.OstrelContractError, match="duplicate observation id `o1`"):
        tables.relation_table_from_source(relation_table(RULE_FAULTS["duplicate"]))


# ---------------------------------------------------------------------------
# Fold tables

GOOD_FOLDS = [("f1", "a", "train", "g1"), ("f1", "b", "validation", "g2"), ("f2", "b", "train", None),
              ("f2", "a", "validation", "g1")]
FOLD_FAULTS = {
    "no-rows": [],
    "blank-fold-id": [(" ", "a", "validation")],
    "repeated-row": [("f1", "a", "train"), ("f1", "b", "validation"), ("f1", "a", "train")],
    "no-validation": [("f1", "a", "validation"), ("f2", "a", "train")],
    "overlap": [("f1", "a", "train"), ("f1", "a", "validation")],
    "group-leak": [("f1", "a", "train", "g"), ("f1", "b", "validation", "g"), ("f2", "b", "train", "g"),
                   ("f2", "a", "validation", "g")],
    "validated-twice": [("f1", "a", "validation"), ("f2", "a", "validation")],
    "never-validated": [("f1", "a", "validation"), ("f1", "b", "train")],
}


@pytest.mark.parametrize("rows", [GOOD_FOLDS, *FOLD_FAULTS.values()], ids=["valid", *FOLD_FAULTS.keys()])
def test_fold_tables_check_as_their_fold_sets(engine, rows):
    doc = fold_doc(rows, "cv")
    table = fold_table(rows) if rows else pa.table({n: pa.array([], pa.string())
                                                   for n in ("fold_id", "sample_id", "role")})
    assert tables.fold_set_from_frame(table, fold_set_id="cv") == json.dumps(json.loads(doc),
                                                                              separators=(",", ":"))
    try:
        expected = _ostrel.fold_set_fingerprint_json(doc)
    except _ostrel.OstrelError as err:
        with pytest.raises(_ostrel.OstrelError) as got:
            tables.check_fold_set(engine(table), fold_set_id="cv", **engine.kwargs)
        assert_same_error(got.value, err)
        return
    report = tables.check_fold_set(engine(table), fold_set_id="cv", **engine.kwargs)
    assert (report.fingerprint, report.folds, report.samples, report.rows) == (expected, 2, 2, 4)


@pytest.mark.parametrize("rows, row, column, words", [
    ([("f1", "a", "train"), ("f1", "b", "test")], 1, "role", "unknown variant `test`"),
    ([("f1", "a", "train"), ("f1", None, "validation")], 1, "sample_id", "null"),
    ([("f1", "a b", "train")], 0, "sample_id", "invalid identifier"),
    ([("f1", "a", "train", "g1"), ("f2", "a", "validation", "g2")], 1, "group_id",
     "sample `a` is given groups `g1` and `g2`"),
], ids=["role", "null-sample", "invalid-sample", "two-groups"])
def test_fold_rows_that_make_no_fold_set_name_row_and_column(rows, row, column, words):
    for call in (lambda t: tables.fold_set_from_frame(t, fold_set_id="cv"),
                 lambda t: tables.check_fold_set(t, fold_set_id="cv")):
        with pytest.raises(_ostrel.OstrelCompatibilityError) as got:
            call(fold_table(rows))
        assert words in str(got.value) and str(got.value).endswith(f" at row {row} column `{column}`")


RELATIONS = [O("o1", "a", group_id="g1"), O("o2", "b", group_id="g2"), O("o3", "c"),
             O("o4", "c", augmented=True, origin_id="o1"), O("o5", "a", augmented=True, origin_id="o1")]
CROSS_CASES = {
    "clean": [("f1", "a", "train"), ("f1", "c", "train"), ("f1", "b", "validation"),
              ("f2", "b", "train"), ("f2", "a", "validation"), ("f2", "c", "validation")],
    "missing-sample": [("f1", "a", "train"), ("f1", "b", "validation"), ("f2", "a", "validation")],
    "absent-sample": [("f1", "a", "train"), ("f1", "b", "train"), ("f1", "c", "train"), ("f1", "x", "validation"),
                      ("f2", "a", "validation"), ("f2", "b", "validation"), ("f2", "c", "validation")],
    "group-conflict": [("f1", "a", "validation", "g9"), ("f1", "b", "validation"), ("f1", "c", "validation")],
    "origin-leak": [("f1", "a", "train"), ("f1", "b", "train"), ("f1", "c", "validation"),
                    ("f2", "a", "validation"), ("f2", "b", "validation"), ("f2", "c", "train")],
    "invalid-fold-set-first": [("f1", "a", "train")],
}


@pytest.mark.parametrize("rows", CROSS_CASES.values(), ids=CROSS_CASES.keys())
def test_folds_against_relations_as_the_documents(engine, rows):
    folds_doc, relations_doc = fold_doc(rows, "cv"), relation_doc(RELATIONS)
    try:
        _ostrel.validate_fold_set_against_sample_relations_json(folds_doc, relations_doc)
        expected = None
    except _ostrel.OstrelError as err:
        expected = err
    call = lambda: tables.check_folds_against_relations(  # noqa: E731
        engine(fold_table(rows)), engine(relation_table(RELATIONS)), fold_set_id="cv", **engine.kwargs)
    if expected is None:
        assert call() is None
        return
    with pytest.raises(_ostrel.OstrelError) as got:
        call()
    assert_same_error(got.value, expected)


def test_a_broken_relation_table_is_reported_after_the_fold_set():
    broken = relation_table([O("o1", "a"), O("o1", "b")])
    good_folds = fold_table([("f1", "a", "train"), ("f1", "b", "validation"), ("f2", "b", "train"),
                             ("f2", "a", "validation")])
    with pytest.raises(_ostrel.OstrelContractError, match="duplicate observation id"):
        tables.check_folds_against_relations(good_folds, broken, fold_set_id="cv")
    with pytest.raises(_ostrel.OstrelContractError, match="fold set id is empty"):
        tables.check_folds_against_relations(good_folds, broken, fold_set_id=" ")


# ---------------------------------------------------------------------------
# Sources and bad input


def test_every_kind_of_source_gives_the_same_fingerprint(tmp_path):
    pd = pytest.importorskip("pandas")
    pl = pytest.importorskip("polars")
    ds = pytest.importorskip("pyarrow.dataset")
    rows = VALID_TABLES["every-field"]
    table = relation_table(rows)
    expected = _ostrel.sample_relation_table_fingerprint_json(relation_doc(rows))
    (tmp_path / "parts").mkdir()
    pq.write_table(table.slice(0, 1), tmp_path / "parts" / "a.parquet")
    pq.write_table(table.slice(1), tmp_path / "parts" / "b.parquet")
    sources = [table, table.to_batches()[0], table.to_reader(), pd.DataFrame(table.to_pandas()), pl.from_arrow(table),
               ds.dataset(str(tmp_path / "parts")), str(tmp_path / "parts"), str(tmp_path / "parts" / "*.parquet")]
    for source in sources:
        assert tables.check_relation_table(source, engine="arrow").fingerprint == expected, type(source)
    duckdb = pytest.importorskip("duckdb")
    con = duckdb.connect()
    relation = con.from_arrow(table)
    assert tables.check_relation_table(relation).fingerprint == expected


def test_columns_rename_and_leave_out_fields():
    table = pa.table({"obs": ["o1", "o2"], "s": ["x", "y"], "group_id": ["g", "h"]})
    with pytest.raises(tables.TableError, match="observation_id"):
        tables.check_relation_table(table)
    named = tables.check_relation_table(table, columns={"observation_id": "obs", "sample_id": "s"})
    without_groups = tables.check_relation_table(table, columns={"observation_id": "obs", "sample_id": "s",
                                                                 "group_id": None})
    docs = [[O("o1", "x", group_id="g"), O("o2", "y", group_id="h")], [O("o1", "x"), O("o2", "y")]]
    assert [named.fingerprint, without_groups.fingerprint] == [
        _ostrel.sample_relation_table_fingerprint_json(relation_doc(d)) for d in docs]
    with pytest.raises(TypeError, match="no such field"):
        tables.check_relation_table(table, columns={"observation": "obs"})


@pytest.mark.parametrize("engine_name", ["arrow", "duckdb"])
def test_bad_input_is_a_table_error(tmp_path, engine_name):
    if engine_name == "duckdb":
        pytest.importorskip("duckdb")
    good = relation_table(VALID_TABLES["plain"])
    pq.write_table(good, tmp_path / "good.parquet")
    (tmp_path / "garbage.parquet").write_bytes(b"PAR1 this is no parquet file")
    data = (tmp_path / "good.parquet").read_bytes()
    (tmp_path / "cut.parquet").write_bytes(data[: len(data) // 2])
    cases = {
        "missing column": pa.table({"observation_id": ["o1"]}),
        "unusable type": pa.table({"observation_id": ["o1"], "sample_id": [True]}),
        "corrupt file": str(tmp_path / "garbage.parquet"),
        "truncated file": str(tmp_path / "cut.parquet"),
        "no match": str(tmp_path / "nothing-*.parquet"),
        "no such path": str(tmp_path / "nowhere"),
    }
    for label, source in cases.items():
        with pytest.raises(tables.TableError) as info:
            tables.check_relation_table(source, engine=engine_name)
        assert "\n" not in str(info.value), label
    with pytest.raises(tables.ColumnTypeError, match="`sample_id` has type bool"):
        tables.check_relation_table(cases["unusable type"], engine=engine_name)


def test_duckdb_spills_a_table_larger_than_its_memory_limit(tmp_path):
    pytest.importorskip("duckdb")
    n = 600_000  # about 40 MB of ids: more than the 40 MB limit holds beside the rest
    table = pa.table({"observation_id": pa.array([f"obs-{i:09d}-{'x' * 40}" for i in range(n)]),
                      "sample_id": pa.array([f"s{i // 3}" for i in range(n)]),
                      "group_id": pa.array([f"g{i // 30}" for i in range(n)])})
    pq.write_table(table, tmp_path / "big.parquet", row_group_size=50_000)
    spill = tmp_path / "spill"
    spill.mkdir()
    spilled = set()

    def watch(phase, rows):
        spilled.update(p.name for p in spill.rglob("*.tmp"))
    limited = tables.DuckDBEngine(memory_limit="40MB", spill_directory=str(spill), threads=1)
    report = tables.check_relation_table(str(tmp_path / "big.parquet"), engine=limited, progress=watch)
    assert report.fingerprint == tables.check_relation_table(table, engine="arrow").fingerprint
    assert spilled, "the sort never spilled to disk"
    assert list(spill.iterdir()) == []  # and the spill files are gone
    with pytest.raises(tables.TableError, match="ran out of memory"):
        tables.check_relation_table(str(tmp_path / "big.parquet"),
                                    engine=tables.DuckDBEngine(memory_limit="8MB", spill_directory=str(spill)))
    assert list(spill.iterdir()) == []


def test_order_by_sets_the_row_order(engine):
    # The rows in reverse: sorted by `k`, the first failure is that of the
    # table in `k` order; the fingerprint never depends on the order.
    rows = [O("o1", "s", group_id="g", k=0), O("o2", "s", group_id="h", k=1), O("o2", "t", k=2)]
    doc_rows = [{f: v for f, v in r.items() if f != "k"} for r in rows]
    table = relation_table(rows[::-1])
    table = table.append_column("k", pa.array([r["k"] for r in rows[::-1]]))
    expected = expected_error(_ostrel.validate_sample_relation_table_json, relation_doc(doc_rows))
    with pytest.raises(_ostrel.OstrelError) as got:
        tables.check_relation_table(engine(table), engine=engine.engine, order_by="k")
    assert_same_error(got.value, expected)  # the conflict of row 1, not the repeat of row 0
    valid = relation_table(VALID_TABLES["every-field"])
    shuffled = valid.take([2, 0, 1]).append_column("k", pa.array([2, 0, 1]))
    assert tables.check_relation_table(engine(shuffled), engine=engine.engine, order_by="k").fingerprint == \
        _ostrel.sample_relation_table_fingerprint_json(relation_doc(VALID_TABLES["every-field"]))
