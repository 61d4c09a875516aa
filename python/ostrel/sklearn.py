"""Cross-validation splits made by scikit-learn splitters, checked against a
sample relation table.

A splitter yields pairs of train/test row-index arrays over the rows of X;
``observation_ids[i]`` is the observation of row ``i``, and the relation
table says which sample (and group) each observation measures. A split is
checked at the level of samples:

- observations of one sample on both sides of a split leak that sample: the
  library's ``OstrelContractError`` with code "relation_boundary_violation"
  and context kind "sample" (also ``fold`` and ``sample``);
- a group, or an augmentation origin, across the boundary leaks as
  ``validate_fold_set_against_sample_relations_json`` reports it (kinds
  "group" and "origin").

So one exception type catches every leak.

Wherever a function takes ``relations_json``, the relation table may also
be given as a table (a data frame, Arrow data, a DuckDB relation, Parquet
files as a ``pathlib.Path``: whatever ``ostrel.tables`` reads), read with
its default columns; a ``str`` is always the table's JSON text.

A fold set validates every sample exactly once. Splitters whose validation
sets overlap or leave samples out across splits (``ShuffleSplit``,
``RepeatedKFold``, ...) therefore make no fold set: ``fold_set_from_splits``
and ``check_splits`` reject them with the fold set's own error ("sample `…`
appears in validation 2 time(s), expected exactly once"). ``LeakCheckedCV``
checks each split on its own and accepts them.

Needs scikit-learn (``ostrel[sklearn]``).
"""

from __future__ import annotations

import json
from collections.abc import Iterable, Iterator, Sequence
from typing import Any, Literal

import _ostrel

from ostrel._relations import RelationIndex, compact, require

np = require("numpy", "sklearn")
_model_selection = require("sklearn.model_selection", "sklearn")

__all__ = ["fold_set_from_splits", "check_splits", "LeakCheckedCV", "groups_from_relations"]

_LEAK_CODE = "relation_boundary_violation"
_LEAK_HINT = ("Keep every repetition group and augmentation origin within a single fold; the supplied fold set "
              "leaks across the train/validation boundary.")


def _sample_leak_error(fold_id: str, sample_id: str) -> _ostrel.OstrelContractError:
    """The leak of one sample across a split, built as the module builds its
    own leak errors: message first, then the descriptor attributes."""
    detail = f"fold `{fold_id}` leaks sample `{sample_id}` across train/validation"
    message = f"relation boundary violation (sample): {detail}"
    context = {"detail": detail, "fold": fold_id, "kind": "sample", "sample": sample_id}
    context_json = compact(dict(sorted(context.items(), key=lambda kv: kv[0].encode())))
    err = _ostrel.OstrelContractError(message)
    err.category = "data"
    err.code = _LEAK_CODE
    err.severity = "error"
    err.remediation_hint = _LEAK_HINT
    err.context = json.loads(context_json)
    err.context_json = context_json
    err.descriptor_json = (
        f'{{"category":"data","code":"{_LEAK_CODE}","severity":"error","message":{compact(message)},'
        f'"remediation_hint":{compact(_LEAK_HINT)},"context":{context_json}}}'
    )
    return err


def _relations_text(relations: Any) -> str:
    """The table's document: a text as it is, a table read by ostrel.tables."""
    if isinstance(relations, str):
        return relations
    from ostrel.tables import relation_table_from_source

    return relation_table_from_source(relations)


class _Rows:
    """The sample of every row of X, as indices into the index's sorted samples."""

    def __init__(self, observation_ids: Any, relations_json: str) -> None:
        self.index = RelationIndex(relations_json)
        ids = np.asarray(observation_ids)
        if ids.ndim != 1:
            raise ValueError(f"observation_ids must be one-dimensional, got shape {ids.shape}")
        if ids.dtype.kind in "iu":
            ids = ids.astype(str)  # integer ids name observations by their decimal text
        code_of = {s: i for i, s in enumerate(self.index.samples)}
        sample_code = {obs: code_of[s] for obs, s in self.index.sample_of.items()}
        codes = np.empty(len(ids), dtype=np.intp)
        for row, obs in enumerate(ids.tolist()):
            code = sample_code.get(obs) if isinstance(obs, str) else None
            if code is None:
                raise ValueError(f"observation_ids[{row}] = {obs!r} is not an observation of the sample relation table")
            codes[row] = code
        self.codes = codes

    def sides(self, fold_id: str, train: Any, test: Any) -> tuple[list[str], list[str]]:
        """The fold's train and validation samples, in byte order; raises the
        sample leak when one sample has rows on both sides."""
        train_codes = np.unique(self.codes[_row_indices(train, len(self.codes))])
        test_codes = np.unique(self.codes[_row_indices(test, len(self.codes))])
        both = np.intersect1d(train_codes, test_codes, assume_unique=True)
        samples = self.index.samples
        if both.size:
            raise _sample_leak_error(fold_id, samples[int(both[0])])
        return [samples[c] for c in train_codes.tolist()], [samples[c] for c in test_codes.tolist()]


def _row_indices(indices: Any, n_rows: int) -> Any:
    arr = np.asarray(indices)
    if arr.dtype == bool:
        if arr.shape != (n_rows,):
            raise ValueError(f"a boolean split mask must have one entry per row ({n_rows}), got shape {arr.shape}")
        return np.flatnonzero(arr)
    if arr.size == 0:
        return arr.astype(np.intp)
    if arr.dtype.kind not in "iu" or arr.ndim != 1:
        raise ValueError("a split must be a pair of one-dimensional arrays of row indices")
    if arr.min() < 0 or arr.max() >= n_rows:
        raise ValueError(f"a split refers to row {int(arr.max() if arr.max() >= n_rows else arr.min())}, "
                         f"outside the {n_rows} rows of observation_ids")
    return arr


def _fold(fold_id: str, train: list[str], validation: list[str]) -> dict[str, Any]:
    return {"fold_id": fold_id, "train_sample_ids": train, "validation_sample_ids": validation}


def fold_set_from_splits(
    splits: Iterable[tuple[Any, Any]],
    observation_ids: Any,
    relations_json: Any,
    *,
    fold_set_id: str,
    fold_ids: Sequence[str] | None = None,
) -> str:
    """The fold set document of a splitter's splits, over every sample of the
    relation table; fold ``i`` is named ``fold_ids[i]`` (default "fold-1",
    "fold-2", ...).

    Raises the sample leak of the first split that has one (smallest sample
    first), and the fold set's own error when the splits are no fold set
    (a sample validated twice or never, as ``ShuffleSplit`` does). Group and
    origin leaks are not looked for here: that is ``check_splits``.
    """
    rows = _Rows(observation_ids, _relations_text(relations_json))
    split_list = list(splits)
    if fold_ids is None:
        names = [f"fold-{i}" for i in range(1, len(split_list) + 1)]
    else:
        names = list(fold_ids)
        if len(names) != len(split_list):
            raise ValueError(f"{len(names)} fold ids given for {len(split_list)} splits")
    folds = []
    for name, split in zip(names, split_list):
        train, test = split
        folds.append(_fold(name, *rows.sides(name, train, test)))
    text = compact({"id": fold_set_id, "sample_ids": rows.index.samples, "folds": folds})
    _ostrel.validate_fold_set_json(text)
    return text


def check_splits(splits: Iterable[tuple[Any, Any]], observation_ids: Any, relations_json: Any) -> None:
    """Builds the fold set of the splits and checks it against the relation
    table, raising the first leak exactly as
    ``validate_fold_set_against_sample_relations_json`` does (and the sample
    leak before it)."""
    relations_json = _relations_text(relations_json)
    fold_set = fold_set_from_splits(splits, observation_ids, relations_json, fold_set_id="splits")
    _ostrel.validate_fold_set_against_sample_relations_json(fold_set, relations_json)


def _check_one_split(rows: _Rows, relations_json: str, fold_id: str, train: Any, test: Any) -> None:
    train_samples, val_samples = rows.sides(fold_id, train, test)
    # One split is one fold; the samples it does not validate go to a second
    # fold with nothing on its training side, which cannot leak, so that the
    # library checks exactly this split.
    validated = set(val_samples)
    rest = [s for s in rows.index.samples if s not in validated]
    folds = [_fold(fold_id, train_samples, val_samples)]
    if rest:
        folds.append(_fold(fold_id + " (rest)", [], rest))
    doc = compact({"id": "split", "sample_ids": rows.index.samples, "folds": folds})
    _ostrel.validate_fold_set_against_sample_relations_json(doc, relations_json)


_BaseCrossValidator: Any = _model_selection.BaseCrossValidator


class LeakCheckedCV(_BaseCrossValidator):  # type: ignore[misc]
    """A scikit-learn cross-validator that checks every split of ``cv``
    against the relation table before yielding it, and raises the leak of a
    leaking split (kinds "sample", "group" and "origin"; split ``i`` is
    named "fold-i"). Use it as ``cv=`` anywhere scikit-learn takes one.

    ``cv`` is anything ``sklearn.model_selection.check_cv`` takes (a
    splitter, a number of folds, an iterable of splits). ``observation_ids``
    names the observation of each row of the X that will be split. Each split
    is checked on its own, so splitters whose validation sets overlap across
    splits (``ShuffleSplit``) are accepted.
    """

    # Let a metadata-routing caller pass `groups` through to the wrapped splitter.
    __metadata_request__split = {"groups": True}

    def __init__(self, cv: Any, observation_ids: Any, relations_json: Any) -> None:
        # Kept as given, so that sklearn.base.clone can rebuild the object.
        self.cv = cv
        self.observation_ids = observation_ids
        self.relations_json = relations_json

    def get_n_splits(self, X: Any = None, y: Any = None, groups: Any = None) -> int:
        return int(_model_selection.check_cv(self.cv).get_n_splits(X, y, groups))

    def split(self, X: Any, y: Any = None, groups: Any = None) -> Iterator[tuple[Any, Any]]:
        relations_json = _relations_text(self.relations_json)
        rows = _Rows(self.observation_ids, relations_json)
        n_rows = len(X) if not hasattr(X, "shape") else X.shape[0]
        if n_rows != len(rows.codes):
            raise ValueError(f"X has {n_rows} rows but observation_ids names {len(rows.codes)}")
        for i, (train, test) in enumerate(_model_selection.check_cv(self.cv).split(X, y, groups), 1):
            _check_one_split(rows, relations_json, f"fold-{i}", train, test)
            yield train, test

    def get_params(self, deep: bool = True) -> dict[str, Any]:
        params: dict[str, Any] = {"cv": self.cv, "observation_ids": self.observation_ids,
                                  "relations_json": self.relations_json}
        if deep and hasattr(self.cv, "get_params"):
            params.update((f"cv__{k}", v) for k, v in self.cv.get_params(deep=True).items())
        return params

    def set_params(self, **params: Any) -> LeakCheckedCV:
        nested = {k[4:]: v for k, v in params.items() if k.startswith("cv__")}
        for key, value in params.items():
            if key.startswith("cv__"):
                continue
            if key not in ("cv", "observation_ids", "relations_json"):
                raise ValueError(f"invalid parameter {key!r} for LeakCheckedCV")
            setattr(self, key, value)
        if nested:
            self.cv.set_params(**nested)
        return self

    def __repr__(self) -> str:
        return f"LeakCheckedCV(cv={self.cv!r}, observation_ids=<{len(self.observation_ids)} ids>)"


def groups_from_relations(
    observation_ids: Any, relations_json: Any, by: Literal["group", "sample"] = "group"
) -> Any:
    """The ``groups`` array (one label per row) to give a group-aware
    splitter (``GroupKFold``, ``StratifiedGroupKFold``, ``LeaveOneGroupOut``)
    so that its splits respect the relation table.

    ``by="sample"`` keeps each sample's observations together; ``by="group"``
    keeps each group together (a sample without a group stands alone). An
    augmented observation follows its origin: the units joined by an
    augmentation origin get one label, the smallest of their names.
    """
    if by not in ("group", "sample"):
        raise ValueError(f"by must be 'group' or 'sample', not {by!r}")
    rows = _Rows(observation_ids, _relations_text(relations_json))
    index = rows.index

    def unit(sample: str) -> tuple[str, str]:
        # Tagged, so that a group and a sample of the same name stay apart.
        if by == "group" and sample in index.group_of:
            return ("g", index.group_of[sample])
        return ("s", sample)

    parent: dict[tuple[str, str], tuple[str, str]] = {}

    def find(u: tuple[str, str]) -> tuple[str, str]:
        parent.setdefault(u, u)
        while parent[u] != u:
            parent[u] = parent[parent[u]]
            u = parent[u]
        return u

    for link in index.origins:
        a, b = find(unit(link.sample)), find(unit(link.origin_sample))
        if a != b:
            # The smaller name becomes the root, and so the label.
            lo, hi = sorted((a, b), key=lambda u: u[1].encode())
            parent[hi] = lo
    labels = np.array([find(unit(s))[1] for s in index.samples])
    return labels[rows.codes]
