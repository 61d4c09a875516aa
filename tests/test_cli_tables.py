"""The command line on tables of Parquet files: the same answers as on the
JSON documents of the same rows, the same report formats, bad input as one
line and exit status 2, and the progress display on a terminal."""

import importlib
import importlib.util
import io
import json
import os
import subprocess
import sys

import pytest

import _ostrel

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

from ostrel import _cli_tables, cli, tables  # noqa: E402
from ostrel._progress import ProgressLine, progress_display  # noqa: E402

REL_ROWS = [{"observation_id": f"o{i}", "sample_id": f"s{i // 2}", "group_id": f"g{i // 4}"} for i in range(8)]
SAMPLES = ["s0", "s1", "s2", "s3"]


def fold_rows(validation):
    return [{"fold_id": fold, "sample_id": s, "role": "validation" if s in held_out else "train"}
            for fold, held_out in validation.items() for s in SAMPLES]


GROUPED = fold_rows({"f0": {"s0", "s1"}, "f1": {"s2", "s3"}})
LEAKY = fold_rows({"f0": {"s0", "s2"}, "f1": {"s1", "s3"}})  # splits group g0


def write_table(path, rows):
    path.parent.mkdir(parents=True, exist_ok=True)
    pq.write_table(rows if isinstance(rows, pa.Table) else pa.Table.from_pylist(rows), path)
    return path


def relations_doc(rows):
    return json.dumps({"rows": rows})


def fold_set_doc(rows):
    return tables.fold_set_from_frame(pa.Table.from_pylist(rows), fold_set_id="cv")


def error_of(function, *args):
    with pytest.raises(_ostrel.OstrelError) as caught:
        function(*args)
    return str(caught.value)


@pytest.fixture
def run(capsys):
    """The command line in this process: (status, stdout, stderr). An
    exception escaping main fails the test, so no run ends in a traceback."""
    def run(*args):
        try:
            status = cli.main([str(a) for a in args])
        except SystemExit as exc:  # usage errors
            status = exc.code
        out, err = capsys.readouterr()
        return status, out, err
    return run


def assert_one_error_line(err, label):
    lines = err.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"{label}: "), err
    assert "Traceback" not in err


# --- one table: a file, a directory, a glob -----------------------------------

@pytest.mark.parametrize("form", ["file", "directory", "glob"])
def test_a_table_in_any_form_is_checked_as_its_document(tmp_path, run, form):
    if form == "file":
        arg = write_table(tmp_path / "t.parquet", REL_ROWS)
    else:
        # split unevenly, and listed in sorted path order: a before b
        write_table(tmp_path / "parts" / "b.parquet", REL_ROWS[3:])
        write_table(tmp_path / "parts" / "a.parquet", REL_ROWS[:3])
        arg = tmp_path / "parts" if form == "directory" else tmp_path / "parts" / "*.parquet"
    digest = _ostrel.sample_relation_table_fingerprint_json(relations_doc(REL_ROWS))
    assert run("fingerprint", "relations", arg, "--engine", "arrow") == (0, digest + "\n", "")
    assert run("validate", "relations", arg, "--engine", "arrow") == (0, f"{arg}: ok\n", "")


def test_tables_and_documents_side_by_side(tmp_path, run):
    table = write_table(tmp_path / "t.parquet", REL_ROWS)
    doc = tmp_path / "t.json"
    doc.write_text(relations_doc(REL_ROWS), encoding="utf-8")
    digest = _ostrel.sample_relation_table_fingerprint_json(relations_doc(REL_ROWS))
    assert run("fingerprint", "relations", table, doc, "--engine", "arrow") == (
        0, f"{digest}  {table}\n{digest}  {doc}\n", "")
    status, out, err = run("--json", "fingerprint", "relations", table, doc, "--engine", "arrow")
    report = json.loads(out)
    assert (status, err, report["ok"]) == (0, "", True)
    assert report["files"][0] == {"file": str(table), "kind": "relations", "ok": True, "error": None,
                                  "warnings": [], "rows": 8, "fingerprint": digest}
    assert "rows" not in report["files"][1] and report["files"][1]["fingerprint"] == digest


def test_fold_table_needs_its_id_and_fingerprints_as_its_fold_set(tmp_path, run):
    folds = write_table(tmp_path / "folds.parquet", GROUPED)
    digest = _ostrel.fold_set_fingerprint_json(fold_set_doc(GROUPED))
    assert run("fingerprint", "folds", folds, "--fold-set-id", "cv", "--engine", "arrow") == (0, digest + "\n", "")
    status, out, err = run("validate", "--json", "folds", folds, "--fold-set-id", "cv", "--engine", "arrow")
    assert (status, err) == (0, "") and json.loads(out)["files"][0]["rows"] == 8
    status, out, err = run("validate", "folds", folds, "--engine", "arrow")
    assert (status, out) == (2, "") and err.startswith("usage: ostrel validate")
    assert f"{folds} is a fold table: give the id of its fold set with --fold-set-id ID" in err


# --- check-folds ----------------------------------------------------------------

@pytest.mark.parametrize("folds_as, relations_as", [("table", "table"), ("table", "json"), ("json", "table")])
def test_check_folds_with_a_table_on_either_side(tmp_path, run, folds_as, relations_as):
    def folds_file(name, rows):
        if folds_as == "table":
            return write_table(tmp_path / f"{name}.parquet", rows)
        path = tmp_path / f"{name}.json"
        path.write_text(fold_set_doc(rows), encoding="utf-8")
        return path

    if relations_as == "table":
        relations = write_table(tmp_path / "relations.parquet", REL_ROWS)
    else:
        relations = tmp_path / "relations.json"
        relations.write_text(relations_doc(REL_ROWS), encoding="utf-8")
    options = ("--fold-set-id", "cv", "--engine", "arrow")
    grouped, leaky = folds_file("grouped", GROUPED), folds_file("leaky", LEAKY)
    assert run("check-folds", grouped, relations, *options) == (0, f"{grouped}: ok against {relations}\n", "")
    message = error_of(_ostrel.validate_fold_set_against_sample_relations_json, fold_set_doc(LEAKY),
                       relations_doc(REL_ROWS))
    assert run("check-folds", leaky, relations, *options) == (1, "", f"{leaky}: {message}\n")
    status, out, err = run("check-folds", "--json", leaky, relations, *options)
    files = json.loads(out)["files"]
    assert (status, err) == (1, "")
    assert [(f["file"], f["ok"]) for f in files] == [(str(leaky), False), (str(relations), True)]
    assert files[0]["error"]["code"] == "relation_boundary_violation"


@pytest.mark.parametrize("broken, status, said", [
    ("folds", 1, "at row 2 column `role`"),
    ("relations", 1, "at row 5 column `observation_id`"),
    ("relations-type", 2, "column `sample_id` has type"),
])
def test_check_folds_names_the_table_at_fault(tmp_path, run, broken, status, said):
    fold_rows_ = [dict(r, role="test") if i == 2 and broken == "folds" else r for i, r in enumerate(GROUPED)]
    rel_rows = [dict(r, observation_id="o 5") if i == 5 and broken == "relations" else r
                for i, r in enumerate(REL_ROWS)]
    folds = write_table(tmp_path / "folds.parquet", fold_rows_)
    relations = write_table(tmp_path / "relations.parquet", rel_rows)
    if broken == "relations-type":
        write_table(relations, pa.table({"observation_id": ["o0"], "sample_id": pa.array([[1]])}))
    got, out, err = run("check-folds", folds, relations, "--fold-set-id", "cv", "--engine", "arrow")
    assert (got, out) == (status, "")
    assert_one_error_line(err, relations if broken.startswith("relations") else folds)
    assert said in err


# --- failures: rows and bad input -------------------------------------------------

def test_a_bad_row_names_the_row_the_column_and_the_file(tmp_path, run):
    # the first row of the second file: row 3 of the table, row 0 of its file
    rows = [dict(r, sample_id="s 2") if i == 3 else r for i, r in enumerate(REL_ROWS)]
    single = write_table(tmp_path / "t.parquet", rows)
    write_table(tmp_path / "parts" / "a.parquet", rows[:3])
    write_table(tmp_path / "parts" / "b.parquet", rows[3:])
    parts = tmp_path / "parts"
    message = ("serialization error: invalid identifier `s 2`: identifier contains unsupported characters "
               "at row 3 column `sample_id`")
    assert run("validate", "relations", single, "--engine", "arrow") == (1, "", f"{single}: {message}\n")
    assert run("validate", "relations", parts, "--engine", "arrow") == (
        1, "", f"{parts}: {message} (row 0 of {parts / 'b.parquet'})\n")
    status, out, err = run("fingerprint", "--json", "relations", parts, "--engine", "arrow")
    entry = json.loads(out)["files"][0]
    assert (status, err) == (1, "")
    assert (entry["rows"], entry["fingerprint"], entry["error"]["code"], entry["error"]["message"],
            entry["error"]["note"]) == (8, None, "serialization_error", message, f"row 0 of {parts / 'b.parquet'}")


def _garbage(path):
    path.write_bytes(b"PAR1 but not really" * 20)


def _truncated(path):
    write_table(path, REL_ROWS * 50)
    data = path.read_bytes()
    path.write_bytes(data[:len(data) // 2])


@pytest.mark.parametrize("name, make, said", [
    ("t.parquet", lambda p: write_table(p, [{"observation_id": "o0"}]), "the table has no 'sample_id' column"),
    ("t.parquet", lambda p: write_table(p, pa.table({"observation_id": ["o0"], "sample_id": pa.array([[1]])})),
     "column `sample_id` has type list<int64>"),
    ("t.parquet", _garbage, "not a readable Parquet file"),
    ("t.parquet", _truncated, "not a readable Parquet file"),
    ("t.parquet", None, "no such file or directory"),
    ("none*.parquet", None, "matches no Parquet file"),
])
def test_bad_input_is_one_line_and_exit_2(tmp_path, run, name, make, said):
    path = tmp_path / name
    if make is not None:
        make(path)
    for command in ("validate", "fingerprint"):
        status, out, err = run(command, "relations", path, "--engine", "arrow")
        assert (status, out) == (2, "")
        assert_one_error_line(err, path)
        assert said in err and f"{path}: {path}" not in err  # the file named once
    status, out, err = run("validate", "--json", "relations", path, "--engine", "arrow")
    entry = json.loads(out)["files"][0]
    assert (status, err, entry["ok"], entry["rows"]) == (2, "", False, None)
    assert entry["error"]["code"] == "unreadable_input" and said in entry["error"]["message"]


@pytest.mark.parametrize("args, complaint", [
    (("check-folds", "{folds}", "{relations}"), "is a fold table: give the id of its fold set"),
    (("validate", "relations", "{relations}", "--engine", "arrow", "--memory-limit", "2GB"),
     "--memory-limit is the duckdb engine's limit"),
    (("validate", "relations", "{relations}", "--memory-limit", "lots"), "not a size such as 2GB"),
    (("check-folds", "{folds}", "{relations}", "--fold-set-id", "cv", "--plot", "x.png"),
     "--plot draws JSON documents, not tables"),
])
def test_usage_errors_with_tables(tmp_path, run, args, complaint):
    paths = {"folds": write_table(tmp_path / "f.parquet", GROUPED),
             "relations": write_table(tmp_path / "r.parquet", REL_ROWS)}
    status, out, err = run(*(a.format(**paths) for a in args))
    assert (status, out) == (2, "")
    assert err.startswith(f"usage: ostrel {args[0]}") and complaint in err and "Traceback" not in err


def test_without_pyarrow_a_table_is_a_usage_error(tmp_path, run, monkeypatch):
    table = write_table(tmp_path / "t.parquet", REL_ROWS)
    doc = tmp_path / "t.json"
    doc.write_text(relations_doc(REL_ROWS), encoding="utf-8")
    monkeypatch.setitem(sys.modules, "pyarrow.parquet", None)
    status, out, err = run("validate", "relations", table)
    assert (status, out) == (2, "")
    assert 'reading tables needs pyarrow (pip install "ostrel[scale]")' in err
    assert run("validate", "relations", doc) == (0, f"{doc}: ok\n", "")


def test_what_is_a_table(tmp_path):
    write_table(tmp_path / "parts" / "deep" / "a.parquet", REL_ROWS)
    (tmp_path / "docs").mkdir()
    (tmp_path / "docs" / "a.json").write_text("{}", encoding="utf-8")
    (tmp_path / "odd[1].json").write_text("{}", encoding="utf-8")
    cases = {
        "absent.parquet": True,  # reported as a table that matches no file
        "parts": True, "parts/*/*.parquet": True, "docs/*.json": True,
        "docs": False,  # a directory without Parquet files stays "Is a directory"
        "odd[1].json": False, "nothing/*.json": False, "-": False,
    }
    for name, expected in cases.items():
        path = name if name == "-" else str(tmp_path / name)
        assert _cli_tables.is_table(path, "relations") is expected, name
    assert not _cli_tables.is_table(str(tmp_path / "parts"), "schema")


# --- the default engine ---------------------------------------------------------------

def _duckdb_engine():
    try:
        importlib.import_module("ostrel.tables._duckdb")
        importlib.import_module("duckdb")
    except ImportError:
        return False
    return True


@pytest.mark.skipif(not _duckdb_engine(), reason="the duckdb engine is not available")
def test_default_engine_and_a_memory_limit_too_small(tmp_path, run):
    table = write_table(tmp_path / "t.parquet", REL_ROWS)
    digest = _ostrel.sample_relation_table_fingerprint_json(relations_doc(REL_ROWS))
    assert run("fingerprint", "relations", table) == (0, digest + "\n", "")
    assert run("fingerprint", "relations", table, "--memory-limit", "64MB") == (0, digest + "\n", "")
    status, out, err = run("fingerprint", "relations", table, "--memory-limit", "1KB")
    assert (status, out) == (2, "")
    assert_one_error_line(err, table)


@pytest.mark.skipif(importlib.util.find_spec("pyspark") is None, reason="pyspark is not installed")
@pytest.mark.skipif(bool(os.environ.get("OSTREL_SANITIZED")),
                    reason="Spark's launcher hangs under the preloaded sanitizer runtime")
def test_a_spark_session_that_cannot_start(tmp_path):
    # In a child process: a session of this one would be reused.
    table = write_table(tmp_path / "t.parquet", REL_ROWS)
    proc = subprocess.run([sys.executable, "-P", "-m", "ostrel", "validate", "relations", str(table), "--engine",
                           "spark"], capture_output=True, text=True, timeout=300,
                          env={**os.environ, "JAVA_HOME": str(tmp_path / "no-java")})
    # Spark's launcher writes its own lines first; ours is the last.
    assert (proc.returncode, proc.stdout) == (2, "")
    assert proc.stderr.splitlines()[-1].startswith(f"{table}: Spark could not start: ")
    assert "Traceback" not in proc.stderr


# --- progress ----------------------------------------------------------------------

class Terminal(io.StringIO):
    def isatty(self):
        return True


class Clock:
    def __init__(self, now=0.0):
        self.now = now

    def __call__(self):
        return self.now


def screen(written):
    """What a terminal shows after `written`: each carriage return goes back
    to the start of the line, and what follows overwrites it."""
    shown = []
    for part in written.split("\r"):
        shown[:len(part)] = part
    return "".join(shown).rstrip()


def test_progress_line_waits_throttles_and_clears():
    stream, clock = Terminal(), Clock()
    line = ProgressLine(stream, clock)
    clock.now = 0.3
    line("checking rows", 1_000)
    assert stream.getvalue() == ""  # a short run shows nothing
    clock.now = 1.0
    line("checking rows", 4_100_000)
    assert screen(stream.getvalue()) == "checking rows: 4,100,000 rows, 4.1M rows/s"
    clock.now = 1.05
    line("checking rows", 4_200_000)
    assert screen(stream.getvalue()) == "checking rows: 4,100,000 rows, 4.1M rows/s"  # too soon to redraw
    clock.now = 1.25
    line("hashing", 20)  # a new phase, timed from the last report of the one before
    assert screen(stream.getvalue()) == "hashing: 20 rows, 100 rows/s"
    clock.now = 1.45
    line("hashing", 2_000)
    assert screen(stream.getvalue()) == "hashing: 2,000 rows, 5.0k rows/s"
    line.clear()
    assert screen(stream.getvalue()) == "" and stream.getvalue().endswith("\r")
    written = stream.getvalue()
    line.clear()
    assert stream.getvalue() == written


@pytest.mark.parametrize("enabled, stream, shown", [
    (True, Terminal(), True), (False, Terminal(), False), (True, io.StringIO(), False),
])
def test_progress_display_only_on_a_terminal_and_cleared_on_failure(enabled, stream, shown):
    clock = Clock()
    with pytest.raises(RuntimeError), progress_display(enabled, stream, clock) as line:
        assert (line is not None) is shown
        if line is not None:
            clock.now = 1.0
            line("checking rows", 10)
            assert screen(stream.getvalue()) == "checking rows: 10 rows, 10 rows/s"
        raise RuntimeError("the check failed")
    assert screen(stream.getvalue()) == ""


@pytest.mark.parametrize("flags, shown", [((), True), (("--quiet",), False), (("--json",), False)])
def test_command_line_progress(tmp_path, run, monkeypatch, flags, shown):
    terminal = Terminal()
    ticks = iter(range(1000))
    monkeypatch.setattr(_cli_tables, "progress_display",
                        lambda enabled: progress_display(enabled, terminal, lambda: float(next(ticks))))
    table = write_table(tmp_path / "t.parquet", REL_ROWS)
    status, out, err = run("validate", "relations", table, "--engine", "arrow", *flags)
    assert (status, err) == (0, "")
    assert ("checking rows: 8 rows" in terminal.getvalue()) is shown
    assert screen(terminal.getvalue()) == ""  # cleared before the result is written
