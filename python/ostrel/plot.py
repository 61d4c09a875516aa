"""A picture of a fold set: one row per fold, samples (or groups) along the
other axis, train and validation in two colours, leaks marked.

Needs matplotlib (``ostrel[plot]``). Nothing here touches pyplot, so the
picture is drawn the same under any backend and leaves no figure open.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, cast

import _ostrel

from ostrel._relations import FoldSet, RelationIndex, fold_leaks, load_fold_set, require

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

np = require("numpy", "plot")
_figure = require("matplotlib.figure", "plot")
_colors = require("matplotlib.colors", "plot")
_patches = require("matplotlib.patches", "plot")
_lines = require("matplotlib.lines", "plot")

__all__ = ["plot_folds"]

# Cell states: bit 1 a training sample, bit 2 a validation sample.
_NONE, _TRAIN, _VALIDATION, _BOTH = 0, 1, 2, 3
_COLOURS = ("#eeeeee", "#9ecae1", "#e6550d", "#756bb1")
_STATE_NAMES = ("not in fold", "train", "validation", "train and validation")
# Marker, legend text, and the band of the row that holds the tick when the
# columns are too narrow for markers.
_LEAK_MARKS = {"group": ("X", "group leak", (0.12, 0.46)), "origin": ("v", "augmentation origin leak", (-0.46, -0.12))}
_LEAK_COLOURS = {"group": "#67000d", "origin": "#000000"}
_MAX_TICK_LABELS = 60


def _units(fold_set: FoldSet, group_of: dict[str, str]) -> tuple[dict[str, tuple[str, str]], str]:
    """The column of each sample: its group when there are groups (a sample
    without one stands alone), else the sample itself."""
    if group_of:
        return {s: ("g", group_of[s]) if s in group_of else ("s", s) for s in fold_set.sample_ids}, "groups"
    return {s: ("s", s) for s in fold_set.sample_ids}, "samples"


def plot_folds(fold_set_json: str, relations_json: str | None = None, ax: Axes | None = None) -> Figure:
    """Draws the folds of a fold set and returns the figure (the one holding
    ``ax`` when given, else a new one).

    With a relation table, its groups are the columns and every group or
    augmentation-origin leak of every fold is marked (the table must describe
    the fold set's samples: any other disagreement raises the library's
    error). Without one, the fold set's own ``sample_groups`` give the
    columns when it has them.
    """
    fold_set = load_fold_set(fold_set_json)
    index = None
    group_of = fold_set.sample_groups
    if relations_json is not None:
        index = RelationIndex(relations_json)
        try:
            _ostrel.validate_fold_set_against_sample_relations_json(fold_set_json, relations_json)
        except _ostrel.OstrelContractError as err:
            if getattr(err, "code", None) != "relation_boundary_violation":
                raise  # the documents disagree; leaks are what is drawn
        group_of = index.group_of
    unit_of, unit_word = _units(fold_set, group_of)

    units = sorted(set(unit_of.values()), key=lambda u: (u[1].encode(), u[0]))
    column = {u: i for i, u in enumerate(units)}
    n_folds, n_units = len(fold_set.folds), len(units)
    state = np.zeros((n_folds, n_units), dtype=np.int8)
    leaks: dict[str, list[tuple[int, int]]] = {"group": [], "origin": []}
    row_notes = []
    for k, fold in enumerate(fold_set.folds):
        for s in fold.train:
            state[k, column[unit_of[s]]] |= _TRAIN
        for s in fold.validation:
            state[k, column[unit_of[s]]] |= _VALIDATION
        leaking = 0
        if index is not None:
            groups, origin_samples = fold_leaks(index, fold)
            group_cols = {column[unit_of[s]] for s in fold.train | fold.validation if group_of.get(s) in groups}
            origin_cols = {column[unit_of[s]] for s in origin_samples}
            leaks["group"] += [(k, c) for c in sorted(group_cols)]
            leaks["origin"] += [(k, c) for c in sorted(origin_cols)]
            leaking = len(group_cols | origin_cols)
        note = f"{len(fold.train):,} train, {len(fold.validation):,} val"
        row_notes.append(note + (f", {leaking:,} leaking {unit_word if leaking != 1 else unit_word[:-1]}"
                                 if leaking else ""))

    # Columns ordered by the first fold that validates them, so that the
    # validation blocks run down the diagonal.
    validated = (state & _VALIDATION) != 0
    first_val = np.where(validated.any(axis=0), validated.argmax(axis=0), n_folds)
    order = np.lexsort((np.arange(n_units), first_val)).tolist()
    position = np.empty(n_units, dtype=np.intp)
    position[order] = np.arange(n_units)
    state = state[:, order]

    dense = n_units > _MAX_TICK_LABELS
    if ax is None:
        fig = _figure.Figure(figsize=(11, 1.9 + 0.42 * n_folds + (0 if dense else 0.8)), layout="constrained")
        ax = fig.add_subplot()
    else:
        fig = ax.figure
    cmap = _colors.ListedColormap(_COLOURS)
    ax.imshow(state, cmap=cmap, norm=_colors.BoundaryNorm(np.arange(-0.5, 4), cmap.N), aspect="auto",
              interpolation="nearest", extent=(-0.5, n_units - 0.5, n_folds - 0.5, -0.5))
    # White lines between folds keep the rows apart at any width.
    for k in range(1, n_folds):
        ax.axhline(k - 0.5, color="white", linewidth=1.5)

    handles: list[Any] = [_patches.Patch(facecolor=_COLOURS[v], edgecolor="#999999", label=_STATE_NAMES[v])
                          for v in (_TRAIN, _VALIDATION, _BOTH, _NONE) if (state == v).any()]
    for kind, cells in leaks.items():
        if not cells:
            continue
        marker, label, band = _LEAK_MARKS[kind]
        xs, ys = [position[c] for _, c in cells], [k for k, _ in cells]
        if dense:
            # A marker per cell would pile up; a tick in a band of the row
            # stays visible even where a column is narrower than a pixel.
            lo, hi = band
            ax.vlines(xs, [y + lo for y in ys], [y + hi for y in ys], colors=_LEAK_COLOURS[kind], linewidth=1.0,
                      zorder=3, gid=f"{kind}-leaks")
            handles.append(_lines.Line2D([], [], linestyle="none", marker="|", markersize=10, markeredgewidth=2,
                                         color=_LEAK_COLOURS[kind], label=label))
        else:
            ax.scatter(xs, ys, marker=marker, s=70, c=_LEAK_COLOURS[kind], edgecolors="white", linewidths=0.8,
                       zorder=3, gid=f"{kind}-leaks")
            handles.append(_lines.Line2D([], [], linestyle="none", marker=marker, markersize=8,
                                         markerfacecolor=_LEAK_COLOURS[kind], markeredgecolor="white",
                                         label=label))

    ax.set_yticks(range(n_folds), [f.fold_id for f in fold_set.folds])
    ax.set_ylabel("fold")
    noun = unit_word if n_units != 1 else unit_word[:-1]
    if dense:
        ax.set_xticks([])
    else:
        ax.set_xticks(range(n_units), [units[c][1] for c in order], rotation=90, fontsize=8)
    ax.set_xlabel(f"{n_units:,} {noun}, ordered by the fold that validates them")
    for k, note in enumerate(row_notes):
        ax.text(1.005, k, note, transform=ax.get_yaxis_transform(), va="center", ha="left", fontsize=8)
    for side in ("top", "right"):
        ax.spines[side].set_visible(False)

    summary = f"{n_folds} folds over {len(fold_set.sample_ids):,} samples"
    if unit_word == "groups":
        summary += f" in {n_units:,} groups"
    if index is not None:
        n_group, n_origin = len(leaks["group"]), len(leaks["origin"])
        summary += (f"; leaks in {n_group + n_origin:,} fold cells ({n_group:,} group, {n_origin:,} origin)"
                    if n_group + n_origin else "; no leak")
    # The legend sits in its own line between the title and the folds.
    ax.set_title(f"fold set {fold_set.id}\n{summary}", fontsize=10, loc="left", pad=22)
    ax.legend(handles=handles, loc="lower left", bbox_to_anchor=(0.0, 1.0), ncol=len(handles), frameon=False,
              fontsize=8, borderaxespad=0.2, borderpad=0.1, handletextpad=0.4, columnspacing=1.6)
    return cast("Figure", fig)
