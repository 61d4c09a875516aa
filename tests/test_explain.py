"""explain_plan: per port and source, the path the planner chose or why it
found none; warnings for unknown adapters in the policy."""

import json
import pathlib

import pytest

import _ostrel
from ostrel.diagnostics import explain_plan

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
SCHEMA = (EXAMPLES / "schema.json").read_text(encoding="utf-8")
MODEL_INPUT = (EXAMPLES / "model_input.json").read_text(encoding="utf-8")


def request(**policy):
    sources = policy.pop("sources", None)
    doc = {"id": "r", "planning_policy": policy}
    if sources is not None:
        doc["source_ids"] = sources
    return json.dumps(doc)


def sources_of(report, port):
    (p,) = [p for p in report["ports"] if p["name"] == port]
    return {s["source_id"]: s for s in p["sources"]}


def outcome_of(report, port):
    return [p["outcome"] for p in report["ports"] if p["name"] == port][0]


def planner_failure(*docs):
    with pytest.raises(_ostrel.OstrelError) as failure:
        _ostrel.plan_model_input_json(*docs)
    return str(failure.value)


def test_examples_explain_the_chosen_paths_and_the_rejected_source():
    report = explain_plan(SCHEMA, MODEL_INPUT, None, (EXAMPLES / "request.json").read_text())
    assert report["error"] is None and report["warnings"] == []
    assert [(p["name"], p["required"], p["outcome"]) for p in report["ports"]] == [
        ("spectra", True, "planned"), ("covariates", False, "planned")]
    spectra = sources_of(report, "spectra")
    # The chosen chains are the plan's own adapt steps.
    plan = json.loads(_ostrel.plan_model_input_json(SCHEMA, MODEL_INPUT, _ostrel.builtin_adapter_registry_json(),
                                                    (EXAMPLES / "request.json").read_text()))
    for sid in ("nir", "raman"):
        adapters = [s["adapter_id"] for s in plan["steps"] if s["kind"] == "adapt" and s["source_id"] == sid]
        assert spectra[sid]["outcome"] == "chosen"
        assert spectra[sid]["path"] == adapters
        assert spectra[sid]["reached"] == "tabular_numeric"
    assert spectra["nir"]["cost"] == 5
    clinical = spectra["clinical"]
    assert (clinical["outcome"], clinical["path"], clinical["cost"]) == ("rejected", None, None)
    assert clinical["reasons"] == ["adapter `metadata.encoder` is lossy and allow_lossy is false",
                                   "adapter `metadata.encoder` is stateful and allow_stateful is false"]
    covariates = sources_of(report, "covariates")
    assert covariates["clinical"]["path"] == [] and covariates["clinical"]["cost"] == 0
    assert covariates["nir"]["reasons"] == ["no adapter chain from `signal_1d` to an accepted representation"]


@pytest.mark.parametrize("req, source, reasons", [
    (request(sources=["raman"], max_hops=0), "raman", ["needs 1 hop but max_hops is 0"]),
    (request(sources=["nir"], forbidden_adapters=["spectra.identity_features"]), "nir",
     ["every path uses forbidden adapter `spectra.identity_features`"]),
])
def test_failed_port_says_why_with_the_planners_error(req, source, reasons):
    report = explain_plan(SCHEMA, MODEL_INPUT, None, req)
    assert outcome_of(report, "spectra") == "unsatisfied"
    assert sources_of(report, "spectra")[source]["reasons"] == reasons
    assert outcome_of(report, "covariates") == "not_requested"
    # The explanation carries the failure the planner raises.
    expected = planner_failure(SCHEMA, MODEL_INPUT, _ostrel.builtin_adapter_registry_json(), req)
    assert report["error"] == expected


def test_unknown_adapters_in_the_policy_are_warnings():
    req = request(preferred_adapters=["nonexistent.adapter", "spectra.flatten"], forbidden_adapters=["gone.too"])
    report = explain_plan(SCHEMA, MODEL_INPUT, None, req)
    assert report["warnings"] == ["unknown adapter `nonexistent.adapter` in prefer",
                                  "unknown adapter `gone.too` in forbid"]


def test_defaults_are_the_builtin_spec_and_registry():
    report = explain_plan(SCHEMA, None, None, request(sources=["nir"]))
    assert [p["name"] for p in report["ports"]] == ["x"]
    assert sources_of(report, "x")["nir"]["path"] == ["spectra.identity_features"]


# A small registry with one blocker per source.
def source(sid, type_id, rep, rank=2):
    axes = [{"name": "sample", "kind": "sample"}, {"name": "f", "kind": "feature"}, {"name": "g", "kind": "feature"}]
    return {"id": sid, "name": sid, "type_id": type_id, "modality": "m", "sample_key": "sample_id",
            "granularity": "per_sample",
            "native_representation": {"id": rep, "type_id": type_id, "axes": axes[:rank], "container": "ndarray",
                                      "rank": rank}}


def adapter(aid, src, dst, **flags):
    return {"id": aid, "version": "1", "input_type": src[0], "input_representation": src[1], "output_type": dst[0],
            "output_representation": dst[1], "cost": 1,
            "fit_scope": "fold_train" if flags.get("stateful") else "stateless", **flags}


SYN_SCHEMA = json.dumps({"dataset_id": "d", "sample_ids": ["a"], "sources": [
    source("s1", "x", "r1"), source("s2", "y", "r2"), source("s3", "z", "r3"), source("s4", "w", "r4"),
    source("s5", "t", "tab", rank=3), source("s6", "v", "r6")]})
SYN_REGISTRY = json.dumps({"adapters": [
    adapter("x.lossy", ("x", "r1"), ("t", "tab"), lossy=True),
    adapter("y.sup", ("y", "r2"), ("t", "tab"), supervised=True),
    adapter("z.stateful", ("z", "r3"), ("t", "tab"), stateful=True),
    adapter("w.one", ("w", "r4"), ("w", "mid")),
    adapter("w.two", ("w", "mid"), ("t", "tab")),
]})
SYN_SPEC = json.dumps({"ports": [{"name": "p", "accepted_representations": ["tab"], "accepted_types": ["t"],
                                  "rank": 2}]})


def test_each_policy_rule_is_named_as_the_reason():
    report = explain_plan(SYN_SCHEMA, SYN_SPEC, SYN_REGISTRY, request(max_hops=1))
    assert {sid: s["reasons"] for sid, s in sources_of(report, "p").items()} == {
        "s1": ["adapter `x.lossy` is lossy and allow_lossy is false"],
        "s2": ["adapter `y.sup` is supervised and allow_supervised is false"],
        "s3": ["adapter `z.stateful` is stateful and allow_stateful is false"],
        "s4": ["needs 2 hops but max_hops is 1"],
        "s5": ["representation `tab` has rank 3 but port `p` requires rank 2"],
        "s6": ["no adapter chain from `r6` to an accepted representation"],
    }
    assert {s["outcome"] for s in sources_of(report, "p").values()} == {"rejected"}
    assert outcome_of(report, "p") == "unsatisfied"


def test_too_many_sources_for_a_single_source_port():
    req = request(allow_lossy=True, allow_supervised=True, max_hops=1)
    report = explain_plan(SYN_SCHEMA, SYN_SPEC, SYN_REGISTRY, req)
    sources = sources_of(report, "p")
    assert outcome_of(report, "p") == "unsatisfied"
    assert report["error"] == planner_failure(SYN_SCHEMA, SYN_SPEC, SYN_REGISTRY, req)
    for sid, path in (("s1", ["x.lossy"]), ("s2", ["y.sup"])):
        assert (sources[sid]["outcome"], sources[sid]["path"], sources[sid]["cost"]) == ("viable", path, 1)
        assert "port `p` accepts one source but 2 sources resolved" in sources[sid]["reasons"]
    assert sources["s4"]["outcome"] == "rejected"


def test_several_blockers_on_one_path_are_all_named():
    registry = json.dumps({"adapters": [adapter("x.both", ("x", "r1"), ("t", "tab"), lossy=True, stateful=True)]})
    report = explain_plan(SYN_SCHEMA, SYN_SPEC, registry, request(sources=["s1"]))
    assert sources_of(report, "p")["s1"]["reasons"] == [
        "adapter `x.both` is lossy and allow_lossy is false",
        "adapter `x.both` is stateful and allow_stateful is false"]


@pytest.mark.parametrize("docs", [
    ("{}", MODEL_INPUT, _ostrel.builtin_adapter_registry_json(), request()),
    (SCHEMA, '{"ports": []}', _ostrel.builtin_adapter_registry_json(), request()),
    (SCHEMA, MODEL_INPUT, '{"adapters": 1}', request()),
    (SCHEMA, MODEL_INPUT, _ostrel.builtin_adapter_registry_json(), '{"planning_policy": {}}'),
])
def test_documents_that_do_not_load_raise_as_the_planner_does(docs):
    expected = planner_failure(*docs)
    with pytest.raises(_ostrel.OstrelError) as failure:
        explain_plan(*docs)
    assert str(failure.value) == expected

