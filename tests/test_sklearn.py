"""scikit-learn splits checked against a sample relation table: the fold set
of a splitter's splits, the leak kinds sample, group and origin, the
cross-validator wrapper inside scikit-learn's own tools, and the groups
array for group-aware splitters."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

import _ostrel

np = pytest.importorskip("numpy")
pytest.importorskip("sklearn")

from sklearn.base import clone  # noqa: E402
from sklearn.linear_model import Ridge  # noqa: E402
from sklearn.model_selection import (  # noqa: E402
    GridSearchCV,
    GroupKFold,
    KFold,
    LeaveOneGroupOut,
    ShuffleSplit,
    StratifiedGroupKFold,
    cross_val_score,
    cross_validate,
)

from ostrel.sklearn import LeakCheckedCV, check_splits, fold_set_from_splits, groups_from_relations  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent

# Four subjects with two samples each, every sample measured twice; one
# augmented spectrum of s2 made from s1 (same subject), one of s5 (subject
# g3) made from s7 (subject g4).
SUBJECT = {"s1": "g1", "s2": "g1", "s3": "g2", "s4": "g2", "s5": "g3", "s6": "g3", "s7": "g4", "s8": "g4"}
ROWS = [{"observation_id": f"{s}.r{r}", "sample_id": s, "group_id": g, "repetition_id": f"r{r}"}
        for s, g in SUBJECT.items() for r in (1, 2)]
ROWS += [
    {"observation_id": "s2.aug", "sample_id": "s2", "group_id": "g1", "origin_id": "s1.r1", "augmented": True},
    {"observation_id": "s5.aug", "sample_id": "s5", "group_id": "g3", "origin_id": "s7.r1", "augmented": True},
]
RELATIONS = json.dumps({"rows": ROWS})
OBS = [r["observation_id"] for r in ROWS]
SAMPLE_OF = [r["sample_id"] for r in ROWS]
X = np.random.default_rng(0).normal(size=(len(OBS), 4))
Y = np.random.default_rng(1).normal(size=len(OBS))


def rows_of(*samples):
    return np.array([i for i, s in enumerate(SAMPLE_OF) if s in samples])


def split(val_samples):
    val = rows_of(*val_samples)
    return np.setdiff1d(np.arange(len(OBS)), val), val


def leak_of(call):
    with pytest.raises(_ostrel.OstrelContractError) as info:
        call()
    assert info.value.code == "relation_boundary_violation"
    return info.value


# ---- groups for group-aware splitters ---------------------------------------------


@pytest.mark.parametrize("by, expected", [
    # s2's augmented spectrum joins s1 to s2; s5's joins s5 and s7.
    ("sample", {"s1": "s1", "s2": "s1", "s3": "s3", "s4": "s4", "s5": "s5", "s6": "s6", "s7": "s5", "s8": "s8"}),
    ("group", {"s1": "g1", "s2": "g1", "s3": "g2", "s4": "g2", "s5": "g3", "s6": "g3", "s7": "g3", "s8": "g3"}),
])
def test_groups_follow_samples_groups_and_augmentation_origins(by, expected):
    assert groups_from_relations(OBS, RELATIONS, by=by).tolist() == [expected[s] for s in SAMPLE_OF]


def test_groups_of_samples_without_group_and_bad_arguments():
    rows = [{"observation_id": "a", "sample_id": "x"}, {"observation_id": "b", "sample_id": "y", "group_id": "G"},
            {"observation_id": "c", "sample_id": "y"}]
    assert groups_from_relations(["c", "a", "b"], json.dumps({"rows": rows})).tolist() == ["G", "x", "G"]
    with pytest.raises(ValueError, match="'subject'"):
        groups_from_relations(OBS, RELATIONS, by="subject")
    with pytest.raises(ValueError, match="'nope'"):
        groups_from_relations(["s1.r1", "nope"], RELATIONS)


# ---- real splitters ---------------------------------------------------------------


def by(kind):
    return groups_from_relations(OBS, RELATIONS, by=kind)


SPLITTERS = {
    # Rows are in sample order with the augmented ones last: the first fold
    # validates s1 to s3 but trains on s2's augmented spectrum.
    "KFold": (lambda: KFold(3).split(X), ("sample", "fold-1", "s2")),
    "GroupKFold-by-sample": (lambda: GroupKFold(2).split(X, groups=by("sample")), ("group",)),
    "GroupKFold-by-group": (lambda: GroupKFold(2).split(X, groups=by("group")), None),
    "StratifiedGroupKFold": (lambda: StratifiedGroupKFold(2).split(X, Y > 0, groups=by("group")), None),
    "LeaveOneGroupOut": (lambda: LeaveOneGroupOut().split(X, groups=by("group")), None),
}


@pytest.mark.parametrize("name", SPLITTERS)
def test_splitters_checked_against_the_table(name):
    make, leak = SPLITTERS[name]
    if leak is None:
        check_splits(make(), OBS, RELATIONS)
        return
    err = leak_of(lambda: check_splits(make(), OBS, RELATIONS))
    assert err.context["kind"] == leak[0]
    if len(leak) > 1:
        assert str(err) == f"relation boundary violation (sample): fold `{leak[1]}` leaks sample `{leak[2]}` " \
                           "across train/validation"


def test_leave_one_group_out_gives_one_fold_per_joined_group():
    doc = json.loads(fold_set_from_splits(LeaveOneGroupOut().split(X, groups=by("group")), OBS, RELATIONS,
                                          fold_set_id="logo", fold_ids=["g1", "g2", "g3+g4"]))
    assert doc["sample_ids"] == sorted(SUBJECT)
    assert [(f["fold_id"], f["validation_sample_ids"]) for f in doc["folds"]] == [
        ("g1", ["s1", "s2"]), ("g2", ["s3", "s4"]), ("g3+g4", ["s5", "s6", "s7", "s8"])]
    assert doc["folds"][0]["train_sample_ids"] == ["s3", "s4", "s5", "s6", "s7", "s8"]


def test_origin_leak_is_reported_as_the_library_reports_it():
    # Subjects stay whole, but s5's augmented spectrum trains while its origin s7 validates.
    splits = [split(["s1", "s2", "s7", "s8"]), split(["s3", "s4", "s5", "s6"])]
    expected = "relation boundary violation (origin): fold `fold-1` leaks augmentation origin `s7.r1` " \
               "across train/validation"
    assert str(leak_of(lambda: check_splits(splits, OBS, RELATIONS))) == expected
    assert str(leak_of(lambda: list(LeakCheckedCV(splits, OBS, RELATIONS).split(X)))) == expected
    # Building the fold set looks for sample leaks only; the fold set itself is sound.
    _ostrel.validate_fold_set_json(fold_set_from_splits(splits, OBS, RELATIONS, fold_set_id="fs"))


def test_shuffle_split_makes_no_fold_set_but_each_split_is_checked():
    rows = [{"observation_id": f"o{i}", "sample_id": f"s{i}"} for i in range(10)]
    relations, obs = json.dumps({"rows": rows}), [r["observation_id"] for r in rows]
    x = np.zeros((10, 1))
    splitter = ShuffleSplit(n_splits=3, test_size=0.3, random_state=0)
    for call in (lambda: fold_set_from_splits(splitter.split(x), obs, relations, fold_set_id="fs"),
                 lambda: check_splits(splitter.split(x), obs, relations)):
        with pytest.raises(_ostrel.OstrelContractError, match=r"appears in validation (0|2) time\(s\)") as info:
            call()
        assert info.value.code == "data_contract_validation"
    got = list(LeakCheckedCV(splitter, obs, relations).split(x))
    assert [(a.tolist(), b.tolist()) for a, b in got] == [(a.tolist(), b.tolist()) for a, b in splitter.split(x)]


# ---- the sample leak error --------------------------------------------------------


def test_relation_table_may_be_a_frame_or_parquet_files(tmp_path):
    pd = pytest.importorskip("pandas")
    pq = pytest.importorskip("pyarrow.parquet")
    frame = pd.DataFrame(ROWS)
    pa = pytest.importorskip("pyarrow")
    pq.write_table(pa.Table.from_pandas(frame, preserve_index=False), tmp_path / "relations.parquet")
    splits = [split(["s1", "s2", "s7", "s8"]), split(["s3", "s4", "s5", "s6"])]
    expected = str(leak_of(lambda: check_splits(splits, OBS, RELATIONS)))
    for relations in (frame, tmp_path / "relations.parquet"):
        assert str(leak_of(lambda: check_splits(splits, OBS, relations))) == expected
        assert str(leak_of(lambda: list(LeakCheckedCV(splits, OBS, relations).split(X)))) == expected
        assert list(groups_from_relations(OBS, relations)) == list(groups_from_relations(OBS, RELATIONS))


def test_sample_leak_error_is_built_like_the_library_leak_errors():
    val = np.append(rows_of("s1"), rows_of("s3")[:1])  # one of s3's two spectra on the validation side
    train = np.setdiff1d(np.arange(len(OBS)), val)
    err = leak_of(lambda: fold_set_from_splits([(train, val)], OBS, RELATIONS, fold_set_id="fs",
                                               fold_ids=["first"]))
    # The library's own group leak, for comparison.
    group_leak = leak_of(lambda: _ostrel.validate_fold_set_json(json.dumps({
        "id": "fs", "sample_ids": ["a", "b"], "sample_groups": {"a": "g", "b": "g"},
        "folds": [{"fold_id": "f", "train_sample_ids": ["a"], "validation_sample_ids": ["b"]},
                  {"fold_id": "h", "train_sample_ids": [], "validation_sample_ids": ["a"]}]})))
    detail = "fold `first` leaks sample `s3` across train/validation"
    message = f"relation boundary violation (sample): {detail}"
    assert type(err) is _ostrel.OstrelContractError and isinstance(err, _ostrel.OstrelError)
    assert err.args == (message,) and str(err) == message
    for attr in ("category", "code", "severity", "remediation_hint"):
        assert getattr(err, attr) == getattr(group_leak, attr)
    context = {"detail": detail, "fold": "first", "kind": "sample", "sample": "s3"}
    assert err.context == context
    assert err.context_json == json.dumps(context, separators=(",", ":"))
    descriptor = json.loads(err.descriptor_json)
    assert list(descriptor) == list(json.loads(group_leak.descriptor_json))
    assert descriptor == {"category": "data", "code": "relation_boundary_violation", "severity": "error",
                          "message": message, "remediation_hint": group_leak.remediation_hint, "context": context}


def test_first_leaking_fold_and_smallest_sample_are_named():
    clean = split(["s1", "s2"])
    leaky = (np.concatenate([rows_of("s7", "s8"), rows_of("s4", "s6")[::2]]),
             np.concatenate([rows_of("s1", "s2", "s3", "s5"), rows_of("s4", "s6")[1::2]]))
    err = leak_of(lambda: fold_set_from_splits([clean, leaky, leaky], OBS, RELATIONS, fold_set_id="fs"))
    assert err.context["fold"] == "fold-2" and err.context["sample"] == "s4"


# ---- the fold set document --------------------------------------------------------

ONE_EACH = json.dumps({"rows": [{"observation_id": str(i), "sample_id": f"s{i}"} for i in (1, 2, 3)]})


@pytest.mark.parametrize("splits", [
    [([1, 2], [0]), ([0, 2], [1]), ([0, 1], [2])],
    [(np.array([False, True, True]), np.array([True, False, False])),
     (np.array([True, False, True]), np.array([False, True, False])),
     (np.array([True, True, False]), np.array([False, False, True]))],
], ids=["indices", "masks"])
@pytest.mark.parametrize("obs", [["1", "2", "3"], np.array([1, 2, 3])], ids=["text-ids", "integer-ids"])
def test_fold_set_document(splits, obs):
    text = fold_set_from_splits(splits, obs, ONE_EACH, fold_set_id="cv", fold_ids=["a", "b", "c"])
    assert json.loads(text) == {"id": "cv", "sample_ids": ["s1", "s2", "s3"], "folds": [
        {"fold_id": "a", "train_sample_ids": ["s2", "s3"], "validation_sample_ids": ["s1"]},
        {"fold_id": "b", "train_sample_ids": ["s1", "s3"], "validation_sample_ids": ["s2"]},
        {"fold_id": "c", "train_sample_ids": ["s1", "s2"], "validation_sample_ids": ["s3"]}]}
    _ostrel.validate_fold_set_against_sample_relations_json(text, ONE_EACH)


@pytest.mark.parametrize("call, words", [
    (lambda: fold_set_from_splits([([1], [0])], ["1", "2"], ONE_EACH, fold_set_id="f", fold_ids=["a", "b"]),
     "2 fold ids given for 1 splits"),
    (lambda: fold_set_from_splits([([1], [0])], ["1", "9"], ONE_EACH, fold_set_id="f"), "'9'"),
    (lambda: fold_set_from_splits([([1, 2], [0])], ["1", "2"], ONE_EACH, fold_set_id="f"), "row 2"),
    (lambda: fold_set_from_splits([([-1], [0])], ["1", "2"], ONE_EACH, fold_set_id="f"), "row -1"),
    (lambda: list(LeakCheckedCV(KFold(2), ["1", "2", "3"], ONE_EACH).split(np.zeros((4, 1)))), "X has 4 rows"),
], ids=["fold-ids", "unknown-observation", "row-past-end", "negative-row", "rows-of-X"])
def test_arguments_that_do_not_fit(call, words):
    with pytest.raises(ValueError) as info:
        call()
    assert words in str(info.value)


def test_relation_and_fold_set_errors_come_from_the_library():
    with pytest.raises(_ostrel.OstrelCompatibilityError, match="missing field `rows`"):
        fold_set_from_splits([([1], [0])], ["1", "2"], "{}", fold_set_id="f")
    with pytest.raises(_ostrel.OstrelContractError, match="fold set id is empty"):
        fold_set_from_splits([([1, 2], [0]), ([0], [1, 2])], ["1", "2", "3"], ONE_EACH, fold_set_id=" ")


# ---- LeakCheckedCV inside scikit-learn --------------------------------------------


def test_leak_checked_cv_gives_the_wrapped_splits_to_sklearn():
    groups = by("group")
    cv = LeakCheckedCV(GroupKFold(2), OBS, RELATIONS)
    assert cv.get_n_splits() == 2 and LeakCheckedCV(5, OBS, RELATIONS).get_n_splits() == 5
    # The same splits as the wrapped splitter, so the same scores.
    scores = cross_val_score(Ridge(), X, Y, cv=cv, groups=groups)
    assert scores == pytest.approx(cross_val_score(Ridge(), X, Y, cv=GroupKFold(2), groups=groups), rel=1e-12)
    result = cross_validate(Ridge(), X, Y, cv=cv, groups=groups, return_train_score=True)
    assert result["test_score"] == pytest.approx(scores, rel=1e-12) and len(result["train_score"]) == 2
    grid = {"alpha": [0.1, 10.0]}
    search = GridSearchCV(Ridge(), grid, cv=cv).fit(X, Y, groups=groups)
    plain = GridSearchCV(Ridge(), grid, cv=GroupKFold(2)).fit(X, Y, groups=groups)
    assert search.n_splits_ == 2
    assert search.cv_results_["mean_test_score"] == pytest.approx(plain.cv_results_["mean_test_score"], rel=1e-12)


@pytest.mark.parametrize("run", [
    lambda cv: cross_val_score(Ridge(), X, Y, cv=cv),
    lambda cv: cross_validate(Ridge(), X, Y, cv=cv),
    lambda cv: GridSearchCV(Ridge(), {"alpha": [0.1, 10.0]}, cv=cv).fit(X, Y),
], ids=["cross_val_score", "cross_validate", "GridSearchCV"])
def test_leaking_cv_stops_sklearn(run):
    err = leak_of(lambda: run(LeakCheckedCV(KFold(3), OBS, RELATIONS)))
    assert err.context == {"detail": "fold `fold-1` leaks sample `s2` across train/validation", "fold": "fold-1",
                           "kind": "sample", "sample": "s2"}


def test_leak_checked_cv_clones_and_takes_parameters():
    cv = LeakCheckedCV(GroupKFold(2), OBS, RELATIONS)
    copy = clone(cv)
    assert type(copy) is LeakCheckedCV and copy is not cv and copy.cv is not cv.cv
    assert copy.observation_ids == OBS and copy.relations_json == RELATIONS
    groups = by("group")
    assert [t.tolist() for _, t in copy.split(X, groups=groups)] == [t.tolist() for _, t in cv.split(X, groups=groups)]
    assert set(cv.get_params()) >= {"cv", "observation_ids", "relations_json"}
    assert cv.set_params(cv=GroupKFold(4)) is cv and cv.get_n_splits() == 4
    with pytest.raises(ValueError, match="'folds'"):
        cv.set_params(folds=3)


# ---- the example ------------------------------------------------------------------


def test_example_catches_kfold_and_passes_groupkfold(tmp_path):
    pytest.importorskip("matplotlib")
    png = tmp_path / "folds.png"
    result = subprocess.run([sys.executable, str(ROOT / "examples" / "sklearn_leakage.py"), "--plot", str(png)],
                            cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert any(line.startswith("KFold(5): relation boundary violation (sample): fold `fold-") for line in lines)
    assert "  code relation_boundary_violation, kind sample" in lines
    assert "GroupKFold(4) over 12 subject groups: no leak" in lines
    assert any(line.startswith("cross_val_score through LeakCheckedCV") for line in lines)
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
