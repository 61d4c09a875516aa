"""The picture of a fold set: what each cell shows, where leaks are marked,
which columns are drawn, and that it renders at 10 folds by 2,000 samples."""

import io
import json

import pytest

import _ostrel

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")

from matplotlib.collections import LineCollection  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402

from ostrel.plot import plot_folds  # noqa: E402

NONE, TRAIN, VALIDATION, BOTH = 0, 1, 2, 3

# a and b belong to group G1, c to G2, d to no group; d's augmented
# observation was made from one of c's.
RELATIONS = json.dumps({"rows": [
    {"observation_id": "a1", "sample_id": "a", "group_id": "G1"},
    {"observation_id": "b1", "sample_id": "b", "group_id": "G1"},
    {"observation_id": "c1", "sample_id": "c", "group_id": "G2"},
    {"observation_id": "d1", "sample_id": "d"},
    {"observation_id": "d2", "sample_id": "d", "origin_id": "c1", "augmented": True},
]})


def fold(fid, train, val):
    return {"fold_id": fid, "train_sample_ids": train, "validation_sample_ids": val}


def fold_set(*folds, groups=None, fid="fs"):
    samples = sorted({s for f in folds for s in f["validation_sample_ids"]})
    doc = {"id": fid, "sample_ids": samples, "folds": list(folds)}
    if groups:
        doc["sample_groups"] = groups
    return json.dumps(doc)


# Each fold splits G1 and puts d and its origin c on opposite sides.
LEAKING = fold_set(fold("f1", ["a", "d"], ["b", "c"]), fold("f2", ["b", "c"], ["a", "d"]))


def cells(ax):
    return ax.images[0].get_array().tolist()


def marks(ax, kind):
    """The (column, fold) cells marked as leaking, from markers or from ticks."""
    found = [c for c in ax.collections if c.get_gid() == f"{kind}-leaks"]
    if not found:
        return set()
    (collection,) = found
    if isinstance(collection, LineCollection):
        return {(int(seg[0][0]), round(float(seg[:, 1].mean()))) for seg in collection.get_segments()}
    return {(int(x), int(y)) for x, y in collection.get_offsets()}


def test_groups_are_columns_and_every_leak_is_marked():
    fig = plot_folds(LEAKING, RELATIONS)
    assert isinstance(fig, Figure)
    (ax,) = fig.axes
    # Columns: G1, G2 (both first validated in f1), then d, which stands alone.
    assert [t.get_text() for t in ax.get_xticklabels()] == ["G1", "G2", "d"]
    assert [t.get_text() for t in ax.get_yticklabels()] == ["f1", "f2"]
    assert cells(ax) == [[BOTH, VALIDATION, TRAIN], [BOTH, TRAIN, VALIDATION]]
    assert marks(ax, "group") == {(0, 0), (0, 1)}
    assert marks(ax, "origin") == {(1, 0), (2, 0), (1, 1), (2, 1)}
    assert "group leak" in [t.get_text() for t in ax.get_legend().get_texts()]


def test_a_fold_set_without_leaks_has_no_marks():
    sound = fold_set(fold("f1", ["a", "b"], ["c", "d"]), fold("f2", ["c", "d"], ["a", "b"]))
    (ax,) = plot_folds(sound, RELATIONS).axes
    assert [t.get_text() for t in ax.get_xticklabels()] == ["G2", "d", "G1"]
    assert cells(ax) == [[VALIDATION, VALIDATION, TRAIN], [TRAIN, TRAIN, VALIDATION]]
    assert marks(ax, "group") == marks(ax, "origin") == set()
    assert ax.get_title(loc="left").endswith("no leak")


# f1 validates a, f2 validates b and c, f3 validates d.
SIDES = fold_set(fold("f1", ["d"], ["a"]), fold("f2", ["a", "d"], ["b", "c"]), fold("f3", ["b", "c"], ["d"]))


@pytest.mark.parametrize("doc, labels, expected", [
    (SIDES, ["a", "b", "c", "d"], [[VALIDATION, NONE, NONE, TRAIN], [TRAIN, VALIDATION, VALIDATION, TRAIN],
                                   [NONE, TRAIN, TRAIN, VALIDATION]]),
    (fold_set(fold("f1", [], ["a"]), fold("f2", ["a", "d"], ["b", "c"]), fold("f3", ["b", "c"], ["d"]),
              groups={"a": "x", "d": "x"}),
     ["x", "b", "c"], [[VALIDATION, NONE, NONE], [TRAIN, VALIDATION, VALIDATION], [VALIDATION, TRAIN, TRAIN]]),
], ids=["samples", "own-groups"])
def test_without_relations_the_fold_sets_own_groups_or_samples_are_columns(doc, labels, expected):
    (ax,) = plot_folds(doc).axes
    assert [t.get_text() for t in ax.get_xticklabels()] == labels
    assert cells(ax) == expected
    # Nothing is known about leaks without a relation table.
    assert marks(ax, "group") == marks(ax, "origin") == set()


def test_draws_into_a_given_axes():
    fig = Figure()
    left, right = fig.subplots(1, 2)
    assert plot_folds(LEAKING, RELATIONS, ax=right) is fig
    assert len(right.images) == 1 and not left.images


@pytest.mark.parametrize("relations, message", [
    (json.dumps({"rows": [{"observation_id": "a1", "sample_id": "a"}]}), "references sample `b` absent"),
    ("[", "EOF while parsing"),
], ids=["other-samples", "malformed"])
def test_documents_that_disagree_raise_the_library_error(relations, message):
    with pytest.raises(_ostrel.OstrelError, match=message):
        plot_folds(LEAKING, relations)
    with pytest.raises(_ostrel.OstrelContractError, match="fold set contains no folds"):
        plot_folds(json.dumps({"id": "x", "sample_ids": ["a"], "folds": []}))


def test_ten_folds_by_two_thousand_samples():
    # 500 subjects of four samples; each pair of samples validates in its own
    # fold, so every subject is split across two folds: 1,000 group leaks.
    samples = [f"s{i:04d}" for i in range(2000)]
    rows = [{"observation_id": f"o{i}", "sample_id": s, "group_id": f"g{i // 4:03d}"} for i, s in enumerate(samples)]
    folds = [fold(f"fold-{k}", [s for i, s in enumerate(samples) if (i // 2) % 10 != k],
                  [s for i, s in enumerate(samples) if (i // 2) % 10 == k]) for k in range(10)]
    fig = plot_folds(json.dumps({"id": "big", "sample_ids": samples, "folds": folds}), json.dumps({"rows": rows}))
    (ax,) = fig.axes
    assert len(ax.get_yticklabels()) == 10 and ax.get_xticks().size == 0
    assert len(marks(ax, "group")) == 1000
    buffer = io.BytesIO()
    fig.savefig(buffer, format="png", dpi=100)
    png = buffer.getvalue()
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = int.from_bytes(png[16:20], "big"), int.from_bytes(png[20:24], "big")
    assert width >= 1000 and height >= 400
