"""The sample relation table and the fold set as the bridges read them: the
row fields, the rows of a validated document, the sample-level view that the
split bridges and the fold picture share, and the optional libraries they
load on first use."""

from __future__ import annotations

import importlib
import json
from collections.abc import Iterable
from dataclasses import dataclass
from typing import Any

import _ostrel

# Row fields in declaration order, which is also the order of the
# positional (array) row form and of the keys the bridges write.
ROW_FIELDS = (
    "observation_id", "sample_id", "source_id", "target_id", "group_id", "origin_id", "repetition_id",
    "augmented", "excluded", "metadata", "tags", "augmentation",
)
ID_FIELDS = ROW_FIELDS[:7]
FLAG_FIELDS = ("augmented", "excluded")
_ROW_DEFAULTS: dict[str, Any] = {"augmented": False, "excluded": False, "metadata": dict, "tags": list}

FOLD_SET_FIELDS = ("id", "sample_ids", "folds", "sample_groups")
FOLD_FIELDS = ("fold_id", "train_sample_ids", "validation_sample_ids", "metadata")


def require(module: str, extra: str) -> Any:
    """Imports an optional library, naming the extra that installs it."""
    try:
        return importlib.import_module(module)
    except ImportError as err:
        raise ImportError(f"{module} is needed here: install it, or ostrel[{extra}]") from err


def _record(value: Any, fields: tuple[str, ...]) -> dict[str, Any]:
    # A record may be written positionally; a trailing default may be left off.
    return dict(zip(fields, value)) if isinstance(value, list) else dict(value)


def load_rows(relations_json: str) -> list[dict[str, Any]]:
    """Validates the table (its own error is raised unchanged) and returns its
    rows with every field present, absent values as None or their default."""
    _ostrel.validate_sample_relation_table_json(relations_json)
    doc = json.loads(relations_json)
    rows = doc[0] if isinstance(doc, list) else doc["rows"]
    out = []
    for raw in rows:
        given = _record(raw, ROW_FIELDS)
        row = {f: given.get(f) for f in ROW_FIELDS}
        for field, default in _ROW_DEFAULTS.items():
            if row[field] is None:
                row[field] = default() if callable(default) else default
        out.append(row)
    return out


@dataclass(frozen=True)
class Fold:
    fold_id: str
    train: frozenset[str]
    validation: frozenset[str]


@dataclass(frozen=True)
class FoldSet:
    id: str
    sample_ids: list[str]
    folds: list[Fold]
    sample_groups: dict[str, str]


def load_fold_set(fold_set_json: str) -> FoldSet:
    """Validates the fold set (its own error is raised unchanged) and reads it."""
    _ostrel.validate_fold_set_json(fold_set_json)
    doc = _record(json.loads(fold_set_json), FOLD_SET_FIELDS)
    folds = []
    for raw in doc["folds"]:
        f = _record(raw, FOLD_FIELDS)
        folds.append(Fold(f["fold_id"], frozenset(f["train_sample_ids"]), frozenset(f["validation_sample_ids"])))
    return FoldSet(doc["id"], list(doc["sample_ids"]), folds, dict(doc.get("sample_groups") or {}))


@dataclass(frozen=True)
class OriginLink:
    """An augmented row: its sample, and the observation and sample it was made from."""
    sample: str
    origin_id: str
    origin_sample: str


class RelationIndex:
    """Which sample each observation measures, each sample's group, and the
    augmentation links between samples, read from one validated table."""

    def __init__(self, relations_json: str) -> None:
        rows = load_rows(relations_json)
        self.sample_of: dict[str, str] = {r["observation_id"]: r["sample_id"] for r in rows}
        # Byte order, so that "the smallest sample" agrees with the library's checks.
        self.samples: list[str] = sorted(set(self.sample_of.values()), key=str.encode)
        self.group_of: dict[str, str] = {}
        for r in rows:
            if r["group_id"] is not None:
                self.group_of.setdefault(r["sample_id"], r["group_id"])
        self.origins: list[OriginLink] = [
            OriginLink(r["sample_id"], r["origin_id"], self.sample_of[r["origin_id"]])
            for r in rows if r["origin_id"] is not None and r["origin_id"] in self.sample_of
        ]


def fold_leaks(index: RelationIndex, fold: Fold) -> tuple[set[str], set[str]]:
    """Every leak of one fold, not only the first: the groups that have a
    sample on each side, and the samples on either end of an augmentation
    origin that crosses the boundary."""
    train_groups = {index.group_of[s] for s in fold.train if s in index.group_of}
    val_groups = {index.group_of[s] for s in fold.validation if s in index.group_of}
    origin_samples: set[str] = set()
    for link in index.origins:
        if ((link.sample in fold.train and link.origin_sample in fold.validation)
                or (link.sample in fold.validation and link.origin_sample in fold.train)):
            origin_samples.update((link.sample, link.origin_sample))
    return train_groups & val_groups, origin_samples


def compact(doc: Any) -> str:
    """Compact JSON text with the library's escaping (non-ASCII kept as is)."""
    return json.dumps(doc, ensure_ascii=False, separators=(",", ":"))


def sorted_ids(ids: Iterable[str]) -> list[str]:
    return sorted(ids, key=str.encode)
