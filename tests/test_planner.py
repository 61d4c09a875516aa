"""Model input planner: source selection, routing, fusion, naming, failures."""

import json

import pytest

import _ostrel

REGISTRY = _ostrel.builtin_adapter_registry_json()
TABULAR_SPEC = _ostrel.tabular_numeric_model_input_spec_json()

# The one-source plan through the built-in registry and the tabular spec.
SINGLE_SOURCE_PLAN = (
    '{"id":"p1","steps":[{"kind":"materialize","source_id":"s1","adapter_id":null,"input_representation":null,'
    '"output_representation":"signal_1d","fit_scope":"stateless","requires_user_choice":false,'
    '"metadata":{"output":"src:s1"}},{"kind":"adapt","source_id":"s1","adapter_id":"spectra.identity_features",'
    '"input_representation":"signal_1d","output_representation":"tabular_numeric","fit_scope":"stateless",'
    '"requires_user_choice":false,"metadata":{"adapter_params":{},"adapter_version":"1.0.0","input":"src:s1",'
    '"output":"step:adapt:0"}},{"kind":"join","source_id":null,"adapter_id":null,'
    '"input_representation":"tabular_numeric","output_representation":"tabular_numeric","fit_scope":"stateless",'
    '"requires_user_choice":false,"metadata":{"inputs":["step:adapt:0"],"output":"port:x"}}],'
    '"output_representation":"tabular_numeric","issues":[]}'
)


def source(sid, rep="signal_1d", type_id="dense_signal", rank=2, rep_type=None):
    """A source whose native representation has `rank` axes (None: ragged, no rank)."""
    axes = [{"name": "sample", "kind": "sample"}] + [{"name": f"f{k}", "kind": "feature"} for k in range(1, rank or 2)]
    representation = {"id": rep, "type_id": rep_type or type_id, "rank": rank, "axes": axes, "container": "ndarray"}
    if rank is None:
        representation["ragged"] = True
    return {"id": sid, "name": sid, "type_id": type_id, "modality": "m",
            "native_representation": representation, "sample_key": "sample_id", "granularity": "per_sample"}


def schema(*sources):
    return {"dataset_id": "d", "sample_ids": ["a"], "sources": list(sources)}


def port(name="x", reps=("tabular_numeric",), types=("table",), rank=None, multi=False, optional=False):
    return {"name": name, "accepted_representations": list(reps), "accepted_types": list(types), "rank": rank,
            "multi_source": multi, "optional": optional}


def spec(*ports, fusion=None):
    return {"ports": list(ports), "default_fusion": fusion}


def adapter(aid, src, dst, cost=5, **flags):
    (it, ir), (ot, orep) = src, dst
    return {"id": aid, "version": "2.0", "input_type": it, "input_representation": ir, "output_type": ot,
            "output_representation": orep, "cost": cost, "fit_scope": "stateless", **flags}


def registry(*adapters):
    return {"adapters": list(adapters)}


def text(doc):
    return doc if isinstance(doc, str) else json.dumps(doc)


def plan_text(sch, model_input=TABULAR_SPEC, reg=REGISTRY, request=None):
    return _ostrel.plan_model_input_json(text(sch), text(model_input), text(reg), text(request or {"id": "p1"}))


def plan(*args, **kwargs):
    return json.loads(plan_text(*args, **kwargs))


def plan_error(*args, **kwargs):
    with pytest.raises(_ostrel.OstrelContractError) as info:
        plan_text(*args, **kwargs)
    prefix = "data contract validation failed: "
    assert str(info.value).startswith(prefix)
    return str(info.value)[len(prefix):]


def kinds(p):
    return [s["kind"] for s in p["steps"]]


def test_single_source_plan_is_exact():
    out = plan_text(schema(source("s1")))
    assert out == SINGLE_SOURCE_PLAN
    # The planner's output is a valid plan in its own output form.
    assert _ostrel.validate_data_plan_json(out) is None


def test_output_is_deterministic():
    sources = [source("b"), source("a", rep="signal_with_processings", rank=3), source("c", rep="raman_signal")]
    model_input = spec(port("x", multi=True), port("y", reps=("signal_1d",), types=("dense_signal",), optional=True))
    first = plan_text(schema(*sources), model_input)
    # Same documents, and the sources listed in another order, give the same bytes.
    assert plan_text(schema(*sources), model_input) == first
    assert plan_text(schema(*reversed(sources)), model_input) == first
    assert [s["source_id"] for s in json.loads(first)["steps"] if s["kind"] == "materialize"] == ["a", "b", "c", "b"]


def test_two_sources_fuse_through_one_align_step():
    p = plan(schema(source("s2"), source("s1")))
    assert kinds(p) == ["materialize", "adapt", "materialize", "adapt", "align", "join"]
    assert [s["source_id"] for s in p["steps"][:4]] == ["s1", "s1", "s2", "s2"]
    align, join = p["steps"][4:]
    assert align["metadata"] == {"alignment": "inner", "inputs": ["step:adapt:0", "step:adapt:1"], "output": "step:align:0"}
    assert (align["input_representation"], align["output_representation"]) == ("tabular_numeric", "tabular_numeric")
    assert (align["source_id"], align["adapter_id"], align["fit_scope"]) == (None, None, "stateless")
    assert join["metadata"] == {"inputs": ["step:align:0"], "output": "port:x"}
    assert p["issues"] == []


def test_source_ids_select_in_request_order():
    sch = schema(source("a"), source("b"), source("c"))
    p = plan(sch, request={"id": "p1", "source_ids": ["c", "a"]})
    assert [s["source_id"] for s in p["steps"] if s["kind"] == "materialize"] == ["c", "a"]
    assert p["steps"][-2]["metadata"]["inputs"] == ["step:adapt:0", "step:adapt:1"]


def test_source_already_in_target_form_needs_no_adapter():
    p = plan(schema(source("t", rep="tabular_numeric", type_id="table")))
    assert kinds(p) == ["materialize", "join"]
    assert p["steps"][1]["metadata"] == {"inputs": ["src:t"], "output": "port:x"}


def test_start_node_uses_the_source_type_not_its_representation_type():
    # The representation claims "table", but the source is a dense signal.
    p = plan(schema(source("s", rep_type="table")))
    assert kinds(p) == ["materialize", "adapt", "join"]
    assert plan_error(schema(source("s", type_id="table", rep_type="dense_signal"))) == (
        "no source can satisfy required model input port `x`")


def test_adapter_steps_carry_version_params_and_fit_scope():
    reg = registry(
        adapter("to_mid", ("t", "r0"), ("t", "mid"), params={"b": [1, 2.5], "a": None}),
        adapter("to_end", ("t", "mid"), ("table", "tabular_numeric"), stateful=True, fit_scope="fold_train"),
    )
    p = plan(schema(source("s", rep="r0", type_id="t")), reg=reg,
             request={"id": "p1", "planning_policy": {"allow_stateful": True}})
    first, second = p["steps"][1:3]
    assert first["metadata"] == {"adapter_params": {"a": None, "b": [1, 2.5]}, "adapter_version": "2.0",
                                 "input": "src:s", "output": "step:adapt:0"}
    assert (first["input_representation"], first["output_representation"]) == ("r0", "mid")
    assert second["metadata"]["input"] == "step:adapt:0"
    assert (second["input_representation"], second["fit_scope"]) == ("mid", "fold_train")
    assert p["steps"][3]["metadata"]["inputs"] == ["step:adapt:1"]


def test_ambiguity_then_unverified_rank_issues():
    reg = registry(adapter("zeta", ("t", "r0"), ("table", "custom")), adapter("alpha", ("t", "r0"), ("table", "custom")))
    p = plan(schema(source("s", rep="r0", type_id="t")), spec(port(reps=("custom",), rank=2)), reg)
    assert p["issues"] == [
        {"code": "ambiguous_path", "message": "multiple equivalent adapter paths require user choice",
         "choices": ["alpha", "zeta"]},
        {"code": "unverified_rank", "message": "input port `x` requires rank 2, but representation `custom` has no "
         "declared rank", "choices": []},
    ]
    assert p["steps"][1]["adapter_id"] == "alpha"
    assert not any(s["requires_user_choice"] for s in p["steps"])
    # Without the user-choice requirement the ambiguity is settled silently.
    quiet = plan(schema(source("s", rep="r0", type_id="t")), spec(port(reps=("custom",))), reg,
                 request={"id": "p1", "planning_policy": {"require_user_choice_on_ambiguity": False}})
    assert quiet["issues"] == [] and quiet["steps"][1]["adapter_id"] == "alpha"


def test_rank_filter_reads_native_then_builtin_ranks():
    tab = source("t", rep="tabular_numeric", type_id="table")
    # tabular_numeric is declared rank 2 in the catalogue: a rank-3 port cannot take it.
    assert plan_error(schema(tab), spec(port(rank=3))) == "no source can satisfy required model input port `x`"
    # A representation of the source's own declares its rank in the schema.
    own = source("o", rep="mine", type_id="table", rank=3)
    assert plan_error(schema(own), spec(port(reps=("mine",), rank=2))) == (
        "no source can satisfy required model input port `x`")
    assert plan(schema(own), spec(port(reps=("mine",), rank=3)))["issues"] == []
    # A skipped candidate lets a later one win.
    p = plan(schema(tab), spec(port(reps=("mine", "tabular_numeric"), types=("table",), rank=2)))
    assert p["output_representation"] == "tabular_numeric"


def test_multi_source_port_must_be_declared():
    assert plan_error(schema(source("a"), source("b")), spec(port())) == (
        "model input port `x` accepts one source but 2 sources resolved")


def test_fused_sources_share_a_common_target():
    # a reaches r1 and r2, b only r2: the fused port binds both through r2.
    reg = registry(adapter("a.r1", ("t", "ra"), ("u", "r1")), adapter("a.r2", ("t", "ra"), ("u", "r2"), cost=50),
                   adapter("b.r2", ("t", "rb"), ("u", "r2")))
    sch = schema(source("a", rep="ra", type_id="t"), source("b", rep="rb", type_id="t"))
    p = plan(sch, spec(port(reps=("r1", "r2"), types=("u",), multi=True)), reg)
    assert [s["adapter_id"] for s in p["steps"] if s["kind"] == "adapt"] == ["a.r2", "b.r2"]
    assert p["output_representation"] == "r2"
    reg["adapters"].pop(1)
    assert plan_error(sch, spec(port(reps=("r1", "r2"), types=("u",), multi=True)), reg) == (
        "model input port `x` has no common accepted representation for its sources")


def test_ports_share_counters_and_sources():
    sch = schema(source("s1"), source("s2"))
    model_input = spec(port("x", multi=True), port("y", multi=True),
                       port("raw", reps=("signal_1d",), types=("dense_signal",), multi=True))
    p = plan(sch, model_input)
    outputs = [s["metadata"]["output"] for s in p["steps"]]
    assert outputs == [
        "src:s1", "step:adapt:0", "src:s2", "step:adapt:1", "step:align:0", "port:x",
        "src:s1", "step:adapt:2", "src:s2", "step:adapt:3", "step:align:1", "port:y",
        "src:s1", "src:s2", "step:align:2", "port:raw",
    ]
    # The plan delivers the last bound port's representation.
    assert p["output_representation"] == "signal_1d"


def test_optional_ports_are_skipped_silently():
    sch = schema(source("s1"))
    unreachable = port("img", reps=("rgb_image",), types=("image_rgb",), optional=True)
    p = plan(sch, spec(port(), unreachable))
    assert p["steps"][-1]["metadata"]["output"] == "port:x" and p["issues"] == []
    assert plan_error(sch, spec(unreachable)) == "model input plan produced no outputs"
    assert plan_error(sch, spec(unreachable | {"optional": False})) == (
        "no source can satisfy required model input port `img`")


@pytest.mark.parametrize(
    "fusion, expected",
    [
        (None, "inner"),
        ("left", "inner"),
        ({"other": 1}, "inner"),
        ({"alignment": "outer"}, "outer"),
        ({"alignment": {"left": None}}, "left"),
        ({"alignment": None}, "invalid fusion alignment policy: invalid type: null, expected string or map"),
        ({"alignment": 5}, "invalid fusion alignment policy: invalid type: integer `5`, expected string or map"),
        ({"alignment": "up"},
         "invalid fusion alignment policy: unknown variant `up`, expected one of `inner`, `left`, `outer`"),
        ({"alignment": {"left": 1}}, "invalid fusion alignment policy: invalid type: integer `1`, expected unit"),
    ],
)
def test_fusion_alignment(fusion, expected):
    model_input = spec(port(multi=True), fusion=fusion)
    if expected in ("inner", "left", "outer"):
        p = plan(schema(source("a"), source("b")), model_input)
        assert p["steps"][-2]["metadata"]["alignment"] == expected
    else:
        assert plan_error(schema(source("a"), source("b")), model_input) == expected
        # Without fusion the alignment is never read.
        assert kinds(plan(schema(source("a")), model_input)) == ["materialize", "adapt", "join"]


@pytest.mark.parametrize(
    "request_doc, detail",
    [
        ({"id": " ", "source_ids": ["zzz"]}, "data plan request id is empty"),
        ({"id": "p", "source_ids": ["zzz", "a", "a"]}, "data plan request contains duplicate source `a`"),
        ({"id": "p", "source_ids": ["b", "a", "b", "a"]}, "data plan request contains duplicate source `b`"),
        ({"id": "p", "source_ids": ["a", "zzz"]}, "data plan request references unknown source `zzz`"),
        ({"id": "p", "source_ids": []}, "no source can satisfy required model input port `x`"),
    ],
)
def test_request_checks(request_doc, detail):
    assert plan_error(schema(source("a")), request=request_doc) == detail


def test_policy_limits_routes():
    rgb = source("img", rep="rgb_image", type_id="image_rgb", rank=4)
    # The image needs a lossy adapter: by default it is left out, not an error.
    p = plan(schema(rgb, source("nir")))
    assert [s["source_id"] for s in p["steps"] if s["kind"] == "materialize"] == ["nir"]
    cube = source("cube", rep="cube_hwb", type_id="hyperspectral_cube", rank=4)
    lossy = plan(schema(cube), request={"id": "p", "planning_policy": {"allow_lossy": True}})
    assert [s["adapter_id"] for s in lossy["steps"] if s["kind"] == "adapt"] == ["hsi.flatten"]
    assert plan_error(schema(cube), request={"id": "p", "planning_policy": {"forbidden_adapters": ["hsi.flatten"]}}) == (
        "no source can satisfy required model input port `x`")


def test_documents_fail_in_parameter_order():
    good = [json.dumps(schema(source("a"))), TABULAR_SPEC, REGISTRY, '{"id":"p"}']
    bad = ['{"dataset_id":"d"}', '{"ports":[]}', '{"adapters":[{"id":" "}]}', "[]"]
    expected = [
        "serialization error: missing field `sample_ids` at line 1 column 18",
        "data contract validation failed: model input spec contains no ports",
        "serialization error: missing field `version` at line 1 column 23",
        "serialization error: invalid length 0, expected struct DataPlanRequest with 3 elements at line 1 column 2",
    ]
    for k in range(4):
        docs = good[:k] + bad[k:]
        with pytest.raises(_ostrel.OstrelError) as info:
            _ostrel.plan_model_input_json(*docs)
        assert str(info.value) == expected[k]
    # A registry that decodes but breaks a rule is reported before a bad request.
    with pytest.raises(_ostrel.OstrelContractError, match="duplicate adapter id `a`"):
        _ostrel.plan_model_input_json(*good[:2], json.dumps(registry(adapter("a", ("t", "r"), ("t", "q")),
                                                                        adapter("a", ("t", "r"), ("t", "q")))), "[]")
