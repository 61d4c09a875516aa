"""The spark engine on a local[2] session: the answers of the JSON functions
on the equivalent documents, whatever the DataFrame's partitioning."""

import json
import math
import os
import random
import shutil
import subprocess
import sys
import textwrap

import pytest

import _ostrel

pa = pytest.importorskip("pyarrow")
pytest.importorskip("pyspark")

from ostrel.tables import (  # noqa: E402
    ColumnTypeError,
    SparkEngine,
    TableError,
    check_fold_set,
    check_folds_against_relations,
    check_relation_table,
)

pytestmark = [
    pytest.mark.skipif(not (os.environ.get("JAVA_HOME") or shutil.which("java")), reason="Spark needs a Java runtime"),
    pytest.mark.skipif(bool(os.environ.get("OSTREL_SANITIZED")),
                       reason="the JVM cannot run under the preloaded sanitizer runtime"),
]

HEX = "0123456789abcdef" * 4
FLAGS = ("augmented", "excluded")
JSON_CELLS = ("metadata", "augmentation")
ORDER = "pos"


def start_spark():
    """A local[2] session whose executors run this interpreter, several
    Arrow batches to a partition even for small tables."""
    from pyspark.sql import SparkSession

    builder = SparkSession.builder
    with pytest.MonkeyPatch.context() as env:
        env.setenv("PYSPARK_PYTHON", sys.executable)
        preload = os.environ.get("LD_PRELOAD")
        if preload:
            # A sanitizer run preloads its runtime: the JVM hangs under it,
            # the Python workers (which load ostrel's core) need it.
            env.delenv("LD_PRELOAD")
            builder = builder.config("spark.executorEnv.LD_PRELOAD", preload)
        session = (builder.master("local[2]").appName("ostrel-tables-tests")
                   .config("spark.sql.shuffle.partitions", "4")
                   .config("spark.default.parallelism", "2")
                   .config("spark.ui.enabled", "false")
                   .config("spark.ui.showConsoleProgress", "false")
                   .config("spark.sql.execution.arrow.maxRecordsPerBatch", "4")
                   # Tiny tables: compiling code for each query costs more than it saves.
                   .config("spark.sql.codegen.wholeStage", "false")
                   # A short-lived driver: quick compilation beats fast code.
                   .config("spark.driver.extraJavaOptions", "-XX:TieredStopAtLevel=1")
                   .getOrCreate())
    session.sparkContext.setLogLevel("ERROR")
    return session


@pytest.fixture(scope="module")
def spark():
    session = start_spark()
    yield session
    session.stop()


def spark_frame(spark, table, partitions=3, seed=7):
    """A pyarrow table as a Spark DataFrame whose partition order is not the
    table's: the rows are shuffled over ``partitions`` partitions, and the
    column ``pos`` (check with ``order_by="pos"``) holds their place in the
    table."""
    numbered = table.append_column(ORDER, pa.array(range(table.num_rows), pa.int64()))
    order = random.Random(seed).sample(range(table.num_rows), table.num_rows)
    scrambled = numbered.take(pa.array(order, pa.int64()))
    return spark.createDataFrame(scrambled).repartition(partitions)


# ---- tables written twice: as the JSON document and as Arrow columns -----------------


def row(oid, sample="s1", **fields):
    return {"observation_id": oid, "sample_id": sample, **fields}


def aug(oid, origin, sample="s1", **fields):
    return row(oid, sample, augmented=True, origin_id=origin, **fields)


def document(rows):
    return json.dumps({"rows": [{k: v for k, v in r.items() if v is not None} for r in rows]})


def arrow_table(rows):
    """One column per field any row gives: ids as text, flags as booleans,
    tags as lists, metadata and augmentation records as JSON text."""
    fields = list(dict.fromkeys(k for r in rows for k in r)) or ["observation_id", "sample_id"]
    columns = {}
    for f in fields:
        values = [r.get(f) for r in rows]
        if f in JSON_CELLS:
            columns[f] = pa.array([None if v is None else json.dumps(v) for v in values], pa.string())
        elif f == "tags":
            columns[f] = pa.array(values, pa.list_(pa.string()))
        else:
            columns[f] = pa.array(values, pa.bool_() if f in FLAGS else pa.string())
    return pa.table(columns)


def base_rows(n=14):
    return [row(f"o{k}", f"s{k % 5}", group_id=f"g{k % 5}") for k in range(n)]


def valid_rows():
    rows = base_rows(18)
    rows[2].update(metadata={"b": [1, 2.5, None], "a": {"z": "t", "y": True}}, tags=["z", "a"])
    rows[3].update(source_id="src", target_id="tgt", repetition_id="r2", excluded=True, group_id=None)
    rows[5].update(metadata={}, tags=[])
    rows += [aug("o10a", "o10", "s0", augmentation={"transform_id": "flip", "params_fingerprint": HEX}),
             # An origin in another sample, and one that is itself augmented.
             aug("x1", "o3", "s4", augmentation={"transform_id": "crop", "metadata": {"k": [1]}}),
             aug("x2", "x1", "s4")]
    return rows


def fingerprint_of(doc):
    return _ostrel.sample_relation_table_fingerprint_json(doc)


def expect_same_error(call, json_call):
    with pytest.raises(_ostrel.OstrelError) as expected:
        json_call()
    with pytest.raises(_ostrel.OstrelError) as got:
        call()
    e, g = expected.value, got.value
    assert (type(g), g.code, str(g), g.context) == (type(e), e.code, str(e), e.context)


# ---- valid tables --------------------------------------------------------------------


def numeric_ids():
    """Ids as integers and whole floats (NaN for an absent group); the
    document has their decimal text. Ten rows and more, so that the text
    order ("10" < "2") is not the numeric one."""
    ids = [7, 12, 3, 25, 100, 2, 41, 10, 8, 9, 11, 1]
    samples = [k % 4 for k in range(len(ids))]
    groups = [float(2 * s + 1) if k % 3 else float("nan") for k, s in enumerate(samples)]
    table = pa.table({"observation_id": pa.array(ids, pa.int64()),
                      "sample_id": pa.array([float(s) for s in samples], pa.float64()),
                      "group_id": pa.array(groups, pa.float64()),
                      "origin_id": pa.array([None, None, None, 3] + [None] * 8, pa.int32()),
                      "augmented": [False, False, False, True] + [False] * 8})
    rows = [row(str(i), str(s), group_id=None if math.isnan(g) else str(int(g)))
            for i, s, g in zip(ids, samples, groups)]
    rows[3].update(augmented=True, origin_id="3")
    return table, document(rows)


def test_valid_tables_fingerprint_as_the_json_function(spark):
    rows = valid_rows()
    cases = [(arrow_table(rows), document(rows)), numeric_ids()]
    for table, doc in cases:
        expected = fingerprint_of(doc)
        assert _ostrel.validate_sample_relation_table_json(doc) is None
        assert check_relation_table(table, engine="arrow").fingerprint == expected
        report = check_relation_table(spark_frame(spark, table), engine="spark", order_by=ORDER)
        assert (report.rows, report.fingerprint, report.engine) == (table.num_rows, expected, "spark")
    # A table in memory becomes a DataFrame of the engine's session, in
    # column types Spark has.
    table, doc = cases[0]
    odd = {"observation_id": table["observation_id"].cast(pa.string_view()),
           "sample_id": table["sample_id"].dictionary_encode(),
           "tags": table["tags"].cast(pa.large_list(pa.large_string()))}
    for name, column in odd.items():
        table = table.set_column(table.column_names.index(name), name, column)
    assert check_relation_table(table, engine="arrow").fingerprint == fingerprint_of(doc)
    assert check_relation_table(table, engine=SparkEngine(spark)).fingerprint == fingerprint_of(doc)


def test_validity_and_fingerprint_do_not_depend_on_partitioning(spark):
    rows = valid_rows()
    table, doc = arrow_table(rows), document(rows)
    # The session's own view `t` is neither read nor replaced, and the
    # engine's views are gone afterwards.
    spark.range(3).createOrReplaceTempView("t")
    seen = []
    report = check_relation_table(spark_frame(spark, table, 5, 2), engine="spark",
                                  progress=lambda phase, n: seen.append((phase, n)))
    assert report.fingerprint == fingerprint_of(doc)
    assert spark.table("t").count() == 3
    assert [v.name for v in spark.catalog.listTables() if v.name.startswith("ostrel")] == []
    assert seen[-1] == ("hashing", len(rows))
    # Two faults: without order_by either may be named, but the table fails
    # in every partitioning.
    rows[4]["observation_id"] = "o1"
    rows[15]["origin_id"] = "o2"
    bad = arrow_table(rows)
    errors = {"data contract validation failed: duplicate observation id `o1`",
              "data contract validation failed: non-augmented observation `o15` declares origin_id"}
    for partitions, seed in ((1, 3), (4, 4)):
        with pytest.raises(_ostrel.OstrelContractError) as info:
            check_relation_table(spark_frame(spark, bad, partitions, seed), engine="spark", fingerprint=False)
        assert str(info.value) in errors


def test_order_by_puts_null_keys_last(spark):
    # As the other engines sort: row 2 (a null key) comes after row 9, so
    # the repeat of o9's id there is named, not the group conflict of row 2.
    rows = base_rows()
    rows[2].update(group_id="g9")
    rows[12]["observation_id"] = "o9"
    table = arrow_table(rows).append_column(ORDER, pa.array([None if k == 2 else k for k in range(len(rows))]))
    df = spark.createDataFrame(table).repartition(3)
    expect_same_error(lambda: check_relation_table(df, engine="spark", order_by=ORDER),
                      lambda: _ostrel.validate_sample_relation_table_json(document(rows[:2] + rows[3:] + rows[2:3])))


# ---- faults, each planted in an otherwise valid table ------------------------------


def plant(fault):
    rows = base_rows()
    fault(rows)
    return rows


FAULTS = {
    "no rows": lambda r: r.clear(),
    "duplicate id": lambda r: r[9].update(observation_id="o4"),
    "conflicting groups": lambda r: r[11].update(group_id="g9"),
    "origin not present": lambda r: (r[3].update(augmented=True, origin_id="zz"),
                                     r[8].update(augmented=True, origin_id="nope")),
    "self origin": lambda r: r[7].update(augmented=True, origin_id="o7"),
    "bad params_fingerprint": lambda r: r[5].update(augmentation={"transform_id": "t", "params_fingerprint": "ab"}),
    # The earliest failing row is named, whatever the kind of each failure ...
    "row rule before a duplicate": lambda r: (r[10].update(observation_id="o2"), r[6].update(augmented=True)),
    "duplicate before a conflict and a row rule": lambda r: (r[12].update(group_id="g9"),
                                                             r[13].update(augmented=True),
                                                             r[5].update(observation_id="o1")),
    # ... and a missing origin only when no row fails.
    "conflict before a missing origin": lambda r: (r[1].update(augmented=True, origin_id="zz"),
                                                   r[12].update(group_id="g9")),
}


@pytest.mark.parametrize("fault", FAULTS)
def test_planted_faults_fail_as_the_json_function(spark, fault):
    rows = plant(FAULTS[fault])
    df = spark_frame(spark, arrow_table(rows))
    expect_same_error(lambda: check_relation_table(df, engine="spark", order_by=ORDER),
                      lambda: _ostrel.validate_sample_relation_table_json(document(rows)))


RAW = "@raw@"


@pytest.mark.parametrize("column, cell, json_text", [
    pytest.param("observation_id", "a b", '"a b"', id="invalid identifier"),
    pytest.param("metadata", '{"k": }', '{"k": }', id="bad metadata JSON"),
])
def test_cells_that_do_not_decode_name_their_row(spark, column, cell, json_text):
    # Rule failures come earlier in the table: a cell that does not decode
    # fails the whole table, as a document that does not decode does.
    rows = plant(FAULTS["duplicate id"])
    rows[3]["observation_id"] = "o1"
    rows[8][column] = RAW
    doc = document(rows).replace(json.dumps(RAW), json_text)
    table = arrow_table(rows)
    cells = table[column].to_pylist()
    cells[8] = cell
    table = table.set_column(table.column_names.index(column), column, pa.array(cells, pa.string()))
    with pytest.raises(_ostrel.OstrelError) as expected:
        _ostrel.validate_sample_relation_table_json(doc)
    with pytest.raises(_ostrel.OstrelError) as in_memory:
        check_relation_table(table, engine="arrow")
    with pytest.raises(_ostrel.OstrelError) as got:
        check_relation_table(spark_frame(spark, table), engine="spark", order_by=ORDER)
    g = got.value
    assert (type(g), g.code) == (type(expected.value), expected.value.code) == (
        _ostrel.OstrelCompatibilityError, "serialization_error")
    assert str(g).endswith(f" at row 8 column `{column}`")
    assert (str(g), g.context) == (str(in_memory.value), in_memory.value.context)


def test_ids_are_compared_by_their_bytes_whatever_the_collation(spark):
    from pyspark.sql import functions as F

    if not hasattr(F, "collate"):
        pytest.skip("this Spark has no collations")
    # Distinct ids and samples that a case-insensitive column would equate
    # (a duplicate "A", a conflict in sample "S"), and sort ("B" < "a").
    rows = [row("a", "s", group_id="g1"), row("B", "s", group_id="g1"), row("A", "S", group_id="g2"),
            aug("b", "B", "s")]
    df = spark_frame(spark, arrow_table(rows))
    for column in ("observation_id", "sample_id"):
        df = df.withColumn(column, F.collate(column, "UTF8_LCASE"))
    report = check_relation_table(df, engine="spark", order_by=ORDER)
    assert report.fingerprint == fingerprint_of(document(rows))


# ---- fold tables ---------------------------------------------------------------------


def fold_rows(assignments, groups=None):
    """Fold table rows from {fold: (train samples, validation samples)}."""
    groups = groups or {}
    return [{"fold_id": f, "sample_id": s, "role": role, "group_id": groups.get(s)}
            for f, (train, val) in assignments.items()
            for role, samples in (("train", train), ("validation", val)) for s in samples]


def fold_document(rows, fold_set_id="cv"):
    samples = list(dict.fromkeys(r["sample_id"] for r in rows))
    folds = {}
    for r in rows:
        fold = folds.setdefault(r["fold_id"], {"fold_id": r["fold_id"], "train_sample_ids": [],
                                               "validation_sample_ids": []})
        fold[f"{r['role']}_sample_ids"].append(r["sample_id"])
    groups = {r["sample_id"]: r["group_id"] for r in rows if r["group_id"] is not None}
    return json.dumps({"id": fold_set_id, "sample_ids": samples, "folds": list(folds.values()),
                       "sample_groups": groups})


def fold_table(rows):
    return pa.table({k: pa.array([r[k] for r in rows], pa.string()) for k in ("fold_id", "sample_id", "role",
                                                                            "group_id")})


TWO_FOLDS = {"f1": (["s0", "s1"], ["s2", "s3"]), "f2": (["s2", "s3"], ["s0", "s1"])}


def test_fold_sets_as_the_json_functions(spark):
    valid = fold_rows(TWO_FOLDS, {"s0": "a", "s1": "a", "s2": "b"})
    doc = fold_document(valid)
    report = check_fold_set(spark_frame(spark, fold_table(valid)), fold_set_id="cv", engine="spark",
                            order_by=ORDER)
    assert (report.folds, report.samples, report.rows, report.fingerprint, report.engine) == (
        2, 4, 8, _ostrel.fold_set_fingerprint_json(doc), "spark")
    leak = fold_rows(TWO_FOLDS, {"s0": "a", "s2": "a"})
    df = spark_frame(spark, fold_table(leak))
    expect_same_error(lambda: check_fold_set(df, fold_set_id="cv", engine="spark", order_by=ORDER),
                      lambda: _ostrel.validate_fold_set_json(fold_document(leak)))


# Samples s0..s3; o2b and o3b are augmented copies of rows in other samples.
CROSS_ROWS = [row("o0", "s0", group_id="g0"), row("o1", "s1"), row("o2", "s2", group_id="g2"), row("o3", "s3"),
              aug("o2b", "o1", "s2"), aug("o3b", "o0", "s3"), row("o1c", "s1", group_id="g1")]
# f1 trains s0, s1 and validates the copies of their rows (o2b, then o3b).
ORIGIN_LEAK = {"f1": (["s0", "s1"], ["s2", "s3"]), "f2": (["s2", "s3"], ["s0", "s1"])}
# f1 splits s0 and s3, which the relations put in one group (and leaks o1).
GROUP_LEAK = {"f1": (["s0", "s2"], ["s1", "s3"]), "f2": (["s1", "s3"], ["s0", "s2"])}
NO_LEAK = {"f1": (["s0", "s3"], ["s1", "s2"]), "f2": (["s1", "s2"], ["s0", "s3"])}


def with_order(table):
    return table.append_column(ORDER, pa.array(range(table.num_rows), pa.int64()))


# Where the two tables live: both in Spark, or one of them in memory.
PLACES = {
    "both in spark": lambda spark, folds, rel: (spark_frame(spark, folds), spark_frame(spark, rel)),
    "folds in pandas": lambda spark, folds, rel: (with_order(folds).to_pandas(), spark_frame(spark, rel, 2)),
    "relations in arrow": lambda spark, folds, rel: (spark_frame(spark, folds, 1), with_order(rel)),
}


@pytest.mark.parametrize("folds, group_of_s3, place", [
    pytest.param(ORIGIN_LEAK, None, "both in spark", id="origin leak"),
    pytest.param(ORIGIN_LEAK, None, "folds in pandas", id="origin leak, folds in pandas"),
    pytest.param(ORIGIN_LEAK, None, "relations in arrow", id="origin leak, relations in arrow"),
    pytest.param(GROUP_LEAK, "g0", "both in spark", id="group leak"),
    pytest.param(NO_LEAK, "g0", "both in spark", id="no leak"),
])
def test_folds_against_relations_as_the_json_function(spark, folds, group_of_s3, place):
    relations = [dict(r) for r in CROSS_ROWS]
    relations[3]["group_id"] = group_of_s3
    fold_doc, rel_doc = fold_document(fold_rows(folds)), document(relations)
    fold_source, rel_source = PLACES[place](spark, fold_table(fold_rows(folds)), arrow_table(relations))

    def check():
        return check_folds_against_relations(fold_source, rel_source, fold_set_id="cv", engine="spark",
                                             order_by=ORDER)

    def check_json():
        return _ostrel.validate_fold_set_against_sample_relations_json(fold_doc, rel_doc)
    if folds is NO_LEAK:
        assert check_json() is None
        assert check() is None
    else:
        expect_same_error(check, check_json)


# ---- input that cannot be checked -------------------------------------------------


def test_bad_input_is_a_one_line_table_error(spark, tmp_path):
    import pyarrow.parquet as pq
    from pyspark.sql import functions as F

    table = arrow_table(base_rows())
    pq.write_table(table, tmp_path / "rows.parquet")
    with pytest.raises(TableError, match="spark.read.parquet"):
        check_relation_table(str(tmp_path / "rows.parquet"), engine="spark")
    df = spark_frame(spark, table)
    with pytest.raises(ColumnTypeError, match="observation_id"):
        check_relation_table(df.withColumn("observation_id", F.col("observation_id") == "o1"), engine="spark")
    with pytest.raises(TableError, match="order_by column 'rank' is not in the table"):
        check_relation_table(df, engine="spark", order_by="rank")
    # A job that fails in Spark: its error, in one line.
    failing = df.withColumn("observation_id", F.when(F.col(ORDER) == 3, F.raise_error(F.lit("boom")))
                            .otherwise(F.col("observation_id")))
    with pytest.raises(TableError) as info:
        check_relation_table(failing, engine="spark", order_by=ORDER)
    message = str(info.value)
    assert message.startswith("Spark failed: ") and "boom" in message and "\n" not in message


def test_a_session_that_cannot_start_is_a_table_error(tmp_path):
    # No session is running in the child; the one the engine starts needs a
    # Java runtime that is not there.
    script = textwrap.dedent("""
        import os
        # Spark's launcher script hangs under a sanitizer run's preloaded
        # runtime (this process has loaded it already).
        os.environ.pop("LD_PRELOAD", None)
        import pyarrow as pa
        from ostrel.tables import TableError, check_relation_table
        try:
            check_relation_table(pa.table({"observation_id": ["o1"], "sample_id": ["s1"]}), engine="spark")
        except TableError as err:
            print("TableError:", err)
    """)
    env = {**os.environ, "JAVA_HOME": str(tmp_path / "no-java"), "PYTHONPATH": os.pathsep.join(sys.path)}
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=600,
                          check=False)
    assert done.returncode == 0, done.stderr
    assert "Traceback" not in done.stderr
    assert done.stdout.startswith("TableError: Spark could not start: ")
    assert done.stdout.count("\n") == 1
