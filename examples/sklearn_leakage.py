"""Catching a leaking cross-validation split of augmented, repeated spectra.

The bundled example set measures plasma of 12 subjects at two visits (24
samples), each sample twice on a NIR spectrometer, with a few augmented
spectra made from real ones. This script makes a spectrum for every NIR
observation of examples/relations.json (synthetic, but with the same
structure), then:

1. splits the spectra with a plain KFold: repetitions of one sample land on
   both sides, and check_splits names the leak;
2. splits them with GroupKFold over groups_from_relations: no leak, and a
   small cross_val_score runs through LeakCheckedCV.

Run from anywhere:  python examples/sklearn_leakage.py [--plot docs/folds.png]
(needs ostrel[sklearn]; --plot also ostrel[plot]).
"""

from __future__ import annotations

import argparse
import json
from pathlib import Path

import numpy as np
from sklearn.linear_model import Ridge
from sklearn.model_selection import GroupKFold, KFold, cross_val_score

import ostrel
from ostrel.sklearn import LeakCheckedCV, check_splits, fold_set_from_splits, groups_from_relations

HERE = Path(__file__).resolve().parent
WAVELENGTHS = np.arange(1100.0, 2500.0 + 1, 4.0)  # the grid of the schema's NIR source


def band(centre: float, width: float) -> np.ndarray:
    return np.exp(-0.5 * ((WAVELENGTHS - centre) / width) ** 2)


def make_spectra(rows: list[dict], rng: np.random.Generator) -> tuple[list[str], np.ndarray, np.ndarray]:
    """One spectrum and one glucose value per NIR observation that is not
    excluded. A subject shifts the baseline; glucose adds two absorption
    bands; each repetition adds its own noise; an augmented spectrum is made
    from its origin's, as its augmentation record says."""
    subjects = sorted({r["group_id"] for r in rows})
    offset = {s: rng.normal(0.0, 0.05) for s in subjects}
    glucose = {r["sample_id"]: rng.uniform(4.0, 9.0) for r in rows}
    baseline = 0.4 + 0.3 * (WAVELENGTHS - 1100.0) / 1400.0 + 0.5 * band(1450.0, 60.0) + 0.8 * band(1940.0, 70.0)
    glucose_bands = 0.004 * band(1600.0, 40.0) + 0.006 * band(2270.0, 30.0)

    spectrum: dict[str, np.ndarray] = {}
    nir = [r for r in rows if r.get("source_id") == "nir" and not r.get("excluded")]
    for r in nir:
        if not r.get("augmented"):
            spectrum[r["observation_id"]] = (baseline + offset[r["group_id"]] + glucose[r["sample_id"]] * glucose_bands
                                             + rng.normal(0.0, 0.003, WAVELENGTHS.size))
    for r in nir:
        if r.get("augmented"):
            origin = spectrum[r["origin_id"]]
            if r["augmentation"]["transform_id"] == "gaussian_noise":
                spectrum[r["observation_id"]] = origin + rng.normal(0.0, 0.002, WAVELENGTHS.size)
            else:  # within-subject mixup with the sample's own first repetition
                alpha = r["augmentation"]["metadata"]["alpha"]
                own = spectrum[f"{r['sample_id']}.nir.r1"]
                spectrum[r["observation_id"]] = (1 - alpha) * origin + alpha * own
    ids = [r["observation_id"] for r in nir]
    return ids, np.stack([spectrum[i] for i in ids]), np.array([glucose[r["sample_id"]] for r in nir])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--plot", metavar="FILE", help="also draw both splits into this PNG")
    args = parser.parse_args()

    relations = (HERE / "relations.json").read_text()
    ids, X, y = make_spectra(json.loads(relations)["rows"], np.random.default_rng(7))
    rows = json.loads(relations)["rows"]
    augmented = {r["observation_id"] for r in rows if r.get("augmented")}
    print(f"{len(ids)} NIR spectra of {len({r['sample_id'] for r in rows})} samples, {WAVELENGTHS.size} wavelengths, "
          f"{sum(i in augmented for i in ids)} of them augmented")

    # 1. A plain KFold over spectra puts repetitions of one sample on both sides.
    try:
        check_splits(KFold(5, shuffle=True, random_state=0).split(X), ids, relations)
        raise SystemExit("KFold was expected to leak")
    except ostrel.OstrelContractError as err:
        print(f"KFold(5): {err}")
        print(f"  code {err.code}, kind {err.context['kind']}")

    # 2. Groups from the relation table keep subjects (and augmented spectra
    # with their origins) together.
    groups = groups_from_relations(ids, relations, by="group")
    check_splits(GroupKFold(4).split(X, groups=groups), ids, relations)
    print(f"GroupKFold(4) over {len(set(groups))} subject groups: no leak")
    cv = LeakCheckedCV(GroupKFold(4), ids, relations)
    scores = cross_val_score(Ridge(alpha=1e-3), X, y, cv=cv, groups=groups, scoring="neg_root_mean_squared_error")
    print("cross_val_score through LeakCheckedCV, RMSE per fold (mmol/L): "
          + ", ".join(f"{-s:.2f}" for s in scores))

    if args.plot:
        from matplotlib.figure import Figure

        from ostrel.plot import plot_folds

        by_sample = groups_from_relations(ids, relations, by="sample")
        fig = Figure(figsize=(11, 6.4), layout="constrained")
        top, bottom = fig.subplots(2, 1)
        leaking = fold_set_from_splits(GroupKFold(4).split(X, groups=by_sample), ids, relations,
                                       fold_set_id="GroupKFold(4) grouped by sample: subjects leak")
        plot_folds(leaking, relations, ax=top)
        sound = fold_set_from_splits(GroupKFold(4).split(X, groups=groups), ids, relations,
                                     fold_set_id="GroupKFold(4) grouped by subject")
        plot_folds(sound, relations, ax=bottom)
        fig.savefig(args.plot, dpi=100, metadata={"Software": None})
        print(f"wrote {args.plot}")


if __name__ == "__main__":
    main()
