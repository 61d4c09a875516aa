"""Adapter registry and model input spec validation, and the adapter path
search (through the C++ harness: the module reaches it only via the planner,
which hides failed searches)."""

import json

import pytest

import _ostrel
import harness_util

U64_MAX = 2**64 - 1
NO_PATH = "no adapter path from `t/a` to `t/c`"


@pytest.fixture(scope="module")
def harness():
    return harness_util.get_harness()


def adapter(id="a", version="1.0", frm=("t", "a"), to=("t", "c"), cost=1, **extra):
    doc = {"id": id, "version": version, "input_type": frm[0], "input_representation": frm[1],
           "output_type": to[0], "output_representation": to[1], "cost": cost, "fit_scope": "stateless"}
    doc.update(extra)
    return doc


def port(name="x", reps=("r",), types=("t",), **extra):
    doc = {"name": name, "accepted_representations": list(reps), "accepted_types": list(types)}
    doc.update(extra)
    return doc


# ---------------------------------------------------------------------------
# Registry and spec validation


@pytest.mark.parametrize(
    "doc",
    [
        {},
        {"adapters": []},
        [],
        {"adapters": [adapter()]},  # no `deterministic`: counts as deterministic
        {"adapters": [adapter(cost=0, description="ignored", params={"k": [1, {"z": None}]})]},
        {"adapters": [adapter(id="A.b/c:d_e-1")]},
        {"adapters": [adapter(id=s, stateful=True, fit_scope=s) for s in ["fold_train", "full_train", "inference_only"]]},
        {"adapters": [adapter(id=s, fit_scope=s) for s in ["stateless", "fold_train", "full_train", "inference_only"]]},
        {"adapters": [adapter(fit_scope={"full_train": None}, lossy=True, supervised=True)]},
    ],
)
def test_valid_registries(doc):
    assert _ostrel.validate_adapter_registry_json(json.dumps(doc)) is None


@pytest.mark.parametrize(
    "adapters, detail",
    [
        ([adapter(deterministic=False)], "adapter `a` is not deterministic"),
        ([adapter(stateful=True)], "stateful adapter `a` cannot use stateless fit scope"),
        ([adapter(), adapter(version="2.0")], "duplicate adapter id `a`"),
        # The second adapter is checked before its id is looked up.
        ([adapter(), adapter(version="2 0")], "adapter version `2 0` contains unsupported characters"),
        ([adapter(id="a b")], "adapter `a b` contains unsupported characters"),
        ([adapter(id=" ab")], "adapter ` ab` contains unsupported characters"),
        ([adapter(id=" \t ")], "adapter name is empty"),
        ([adapter(id="")], "adapter name is empty"),
        ([adapter(id="a\u00e9")], "adapter `a\u00e9` contains unsupported characters"),
        ([adapter(version="\u3000")], "adapter version name is empty"),
        ([adapter(id="a b", version=" ")], "adapter `a b` contains unsupported characters"),
        # The first failure in list order wins, whatever comes after it.
        ([adapter(id="z"), adapter(id="b", deterministic=False), adapter(id="z", version=" ")],
         "adapter `b` is not deterministic"),
        ([adapter(id="z"), adapter(id="b"), adapter(id="z", deterministic=False), adapter(id="b")],
         "adapter `z` is not deterministic"),
        ([adapter(id="z"), adapter(id="b"), adapter(id="b"), adapter(id="z")], "duplicate adapter id `b`"),
    ],
)
def test_registry_rule_failures(adapters, detail):
    with pytest.raises(_ostrel.OstrelContractError) as info:
        _ostrel.validate_adapter_registry_json(json.dumps({"adapters": adapters}))
    assert str(info.value) == "data contract validation failed: " + detail
    assert info.value.context == {"detail": detail}


@pytest.mark.parametrize(
    "doc, message",
    [
        ({"adapters": [adapter(frm=("a b", "r"))]}, "invalid identifier `a b`: identifier contains unsupported characters"),
        ({"adapters": [adapter(to=("t", "a/b"))]}, "invalid identifier `a/b`: identifier contains unsupported characters"),
        ({"adapters": [adapter(cost=-1)]}, "invalid value: integer `-1`, expected u64"),
        ({"adapters": [adapter(cost=1.5)]}, "invalid type: floating point `1.5`, expected u64"),
        ({"adapters": [adapter(cost=2**64)]}, "invalid type: floating point `1.8446744073709552e+19`, expected u64"),
        ({"adapters": [adapter(fit_scope="never")]},
         "unknown variant `never`, expected one of `stateless`, `fold_train`, `full_train`, `inference_only`"),
        ({"adapters": [adapter(fit_scope=None)]}, "expected value"),
        ({"adapters": [adapter(lossy=None)]}, "invalid type: null, expected a boolean"),
        ({"adapters": None}, "invalid type: null, expected a sequence"),
        # Defaulted fields may be missing, but not the required `fit_scope` after them.
        ({"adapters": [["a", "1", "t", "a", "t", "c", 1]]}, "invalid length 11, expected struct AdapterSpec with 13 elements"),
    ],
)
def test_registry_decoding_failures(doc, message):
    with pytest.raises(_ostrel.OstrelCompatibilityError) as info:
        _ostrel.validate_adapter_registry_json(json.dumps(doc, separators=(",", ":")))
    assert str(info.value).startswith("serialization error: " + message + " at line 1 column ")


def test_positional_adapter_may_leave_off_trailing_defaults_only():
    short = ["a", "1", "t", "a", "t", "c", 0, False, False, True, True, "fold_train"]
    assert _ostrel.validate_adapter_registry_json(json.dumps({"adapters": [short]})) is None
    with pytest.raises(_ostrel.OstrelContractError, match="stateful adapter `a` cannot use stateless fit scope"):
        _ostrel.validate_adapter_registry_json(json.dumps([[short[:-1] + ["stateless"]]]))


@pytest.mark.parametrize(
    "doc",
    [
        {"ports": [port(name="a/b:c")]},
        {"ports": [port(rank=None, multi_source=True, optional=True)], "default_fusion": {"alignment": 5}},
        {"ports": [port(reps=["r", "r"], types=["t", "t"], rank=0, extra={"x": 1})]},
        {"ports": [["p", ["r"], ["t"], None]], "default_fusion": None},
        [[port()], "left"],
    ],
)
def test_valid_model_input_specs(doc):
    assert _ostrel.validate_model_input_spec_json(json.dumps(doc)) is None


@pytest.mark.parametrize(
    "ports, detail",
    [
        ([], "model input spec contains no ports"),
        ([port(reps=[], types=[])], "input port `x` accepts no representations"),
        ([port(types=[])], "input port `x` accepts no types"),
        ([port(), port(name="y"), port()], "duplicate model input port `x`"),
        ([port(name="a b")], "input port `a b` contains unsupported characters"),
        ([port(name="  ")], "input port name is empty"),
        # A port is checked fully before its name is compared with earlier ones.
        ([port(), port(types=[])], "input port `x` accepts no types"),
    ],
)
def test_model_input_spec_rule_failures(ports, detail):
    with pytest.raises(_ostrel.OstrelContractError) as info:
        _ostrel.validate_model_input_spec_json(json.dumps({"ports": ports}))
    assert str(info.value) == "data contract validation failed: " + detail


@pytest.mark.parametrize(
    "doc, message",
    [
        ({}, "missing field `ports`"),
        ({"ports": [port(types=[""])]}, "invalid identifier ``: identifier is empty"),
        ({"ports": [port(rank=-2)]}, "invalid value: integer `-2`, expected usize"),
        ({"ports": [port(multi_source=None)]}, "invalid type: null, expected a boolean"),
        # `rank` is optional, not defaulted: the array form must still give it.
        ({"ports": [["p", ["r"], ["t"]]]}, "invalid length 3, expected struct InputPortSpec with 6 elements"),
        ([[port()]], "invalid length 1, expected struct ModelInputSpec with 2 elements"),
    ],
)
def test_model_input_spec_decoding_failures(doc, message):
    with pytest.raises(_ostrel.OstrelCompatibilityError) as info:
        _ostrel.validate_model_input_spec_json(json.dumps(doc, separators=(",", ":")))
    assert str(info.value).startswith("serialization error: " + message + " at line 1 column ")


# ---------------------------------------------------------------------------
# Path search


def search(harness, adapters, frm=("t", "a"), to=("t", "c"), **policy):
    doc = {"registry": {"adapters": adapters}, "policy": policy, "queries": [[*frm, *to]]}
    out = json.loads(harness.check(["adapter-path"], json.dumps(doc).encode()))
    return out["outcomes"][0]


def found(outcome):
    assert outcome["issues"] == [] and not outcome["requires_user_choice"], outcome
    return outcome["path"]["adapters"], outcome["path"]["cost"], outcome["path"]["score"]


def issue(outcome):
    assert outcome["path"] is None and len(outcome["issues"]) == 1, outcome
    i = outcome["issues"][0]
    return i["code"], i["message"], i["choices"]


def edge(id, frm, to, cost=1, **extra):
    return adapter(id=id, frm=("t", frm), to=("t", to), cost=cost, **extra)


def test_start_equal_to_target_needs_no_adapter(harness):
    assert found(search(harness, [], ("t", "a"), ("t", "a"))) == ([], 0, 0)
    assert found(search(harness, [edge("x", "a", "a")], ("t", "a"), ("t", "a"), max_hops=0)) == ([], 0, 0)
    # Same representation but another type is a different node.
    assert issue(search(harness, [], ("t", "a"), ("u", "a"))) == ("no_path", "no adapter path from `t/a` to `u/a`", [])


@pytest.mark.parametrize(
    "direct_cost, expected",
    [
        (11, (["x1", "x2"], 10, 10)),
        (10, (["direct"], 10, 10)),  # equal score: fewer hops, and no ambiguity
        (9, (["direct"], 9, 9)),
    ],
)
def test_cheapest_chain_then_fewest_hops(harness, direct_cost, expected):
    adapters = [edge("direct", "a", "c", direct_cost), edge("x1", "a", "b", 5), edge("x2", "b", "c", 5)]
    assert found(search(harness, adapters)) == expected


def test_equivalent_adapters_ask_for_a_choice_or_take_the_smallest_id(harness):
    adapters = [edge("z", "a", "c", 3), edge("m", "a", "c", 3)]
    code, message, choices = issue(search(harness, adapters))
    assert (code, message, choices) == ("ambiguous_path", "multiple equivalent adapter paths require user choice", ["m", "z"])
    assert search(harness, adapters)["requires_user_choice"] is True
    assert found(search(harness, adapters, require_user_choice_on_ambiguity=False)) == (["m"], 3, 3)
    # A preference breaks the tie by one point; a ban leaves the other.
    assert found(search(harness, adapters, preferred_adapters=["z", "z"])) == (["z"], 3, 2)
    assert found(search(harness, adapters, forbidden_adapters=["m"])) == (["z"], 3, 3)
    assert issue(search(harness, adapters, forbidden_adapters=["m", "z", "m"]))[0] == "no_path"


def test_choices_are_sorted_paths_joined_with_arrows(harness):
    three = [edge("c", "a", "c"), edge("a", "a", "c"), edge("b", "a", "c")]
    assert issue(search(harness, three))[2] == ["a", "b", "c"]
    # Two chains through different middle nodes.
    chains = [edge("q1", "a", "m", 2), edge("q2", "m", "c", 2), edge("p1", "a", "n", 2), edge("p2", "n", "c", 2)]
    assert issue(search(harness, chains))[2] == ["p1 -> p2", "q1 -> q2"]
    # Two chains reaching the same middle node with the same score: the second
    # state is still queued, so both paths are offered.
    shared = [edge("x", "a", "m", 2), edge("y", "a", "m", 2), edge("z", "m", "c", 2)]
    assert issue(search(harness, shared))[2] == ["x -> z", "y -> z"]
    assert found(search(harness, shared, require_user_choice_on_ambiguity=False)) == (["x", "z"], 4, 4)


def test_cost_zero_weighs_like_cost_one(harness):
    adapters = [edge("b", "a", "c", 0), edge("a", "a", "c", 1)]
    assert issue(search(harness, adapters))[2] == ["a", "b"]
    assert found(search(harness, adapters, require_user_choice_on_ambiguity=False)) == (["a"], 1, 1)
    adapters = [edge("b", "a", "c", 1), edge("a", "a", "c", 0)]
    assert found(search(harness, adapters, require_user_choice_on_ambiguity=False)) == (["a"], 0, 1)
    # A preferred adapter of cost 0 weighs nothing.
    assert found(search(harness, [edge("a", "a", "c", 0)], preferred_adapters=["a"])) == (["a"], 0, 0)


@pytest.mark.parametrize(
    "flag, allow",
    [("lossy", "allow_lossy"), ("stateful", "allow_stateful"), ("supervised", "allow_supervised")],
)
def test_restricted_adapters_need_the_policy(harness, flag, allow):
    extra = {flag: True, "fit_scope": "fold_train"}
    adapters = [edge("only", "a", "c", 7, **extra)]
    assert issue(search(harness, adapters)) == ("no_path", NO_PATH, [])
    penalty = 1_000_000 if flag == "lossy" else 100_000
    assert found(search(harness, adapters, **{allow: True})) == (["only"], 7, 7 + penalty)


def test_penalties_add_up_and_lose_to_lossless_chains(harness):
    everything = edge("all", "a", "c", 2, lossy=True, stateful=True, supervised=True, fit_scope="fold_train")
    allow = {"allow_lossy": True, "allow_stateful": True, "allow_supervised": True}
    assert found(search(harness, [everything], **allow)) == (["all"], 2, 1_200_002)

    lossy = edge("lossy", "a", "c", 1, lossy=True)
    cheaper_chain = [lossy, edge("s1", "a", "b", 500_000), edge("s2", "b", "c", 500_000)]
    assert found(search(harness, cheaper_chain, allow_lossy=True)) == (["s1", "s2"], 1_000_000, 1_000_000)
    equal_chain = [lossy, edge("s1", "a", "b", 500_000), edge("s2", "b", "c", 500_001)]
    assert found(search(harness, equal_chain, allow_lossy=True)) == (["lossy"], 1, 1_000_001)


def test_hop_limit(harness):
    adapters = [edge("x1", "a", "b"), edge("x2", "b", "c"), edge("y", "a", "d")]
    assert found(search(harness, adapters)) == (["x1", "x2"], 2, 2)
    assert issue(search(harness, adapters, max_hops=1)) == ("no_path", NO_PATH, [])
    assert found(search(harness, adapters, ("t", "a"), ("t", "d"), max_hops=1)) == (["y"], 1, 1)
    assert issue(search(harness, adapters, ("t", "a"), ("t", "d"), max_hops=0))[0] == "no_path"
    assert found(search(harness, adapters, max_hops=None)) == (["x1", "x2"], 2, 2)


def test_largest_cost_and_overflow(harness):
    huge = edge("huge", "a", "c", U64_MAX)
    assert found(search(harness, [huge])) == (["huge"], U64_MAX, U64_MAX)
    # Lossy: the weight itself overflows.
    lossy_huge = edge("huge", "a", "c", U64_MAX, lossy=True)
    assert issue(search(harness, [lossy_huge], allow_lossy=True)) == ("cost_overflow", NO_PATH, [])
    # A chain whose second step overflows the sums.
    chain = [edge("h1", "a", "b", U64_MAX), edge("h2", "b", "c", 1)]
    assert issue(search(harness, chain)) == ("cost_overflow", NO_PATH, [])
    # An overflowing edge does not matter once another way exists.
    assert found(search(harness, chain + [edge("ok", "a", "c", 5)])) == (["ok"], 5, 5)
    # Overflow anywhere in the explored graph turns "no_path" into "cost_overflow".
    side = [edge("h1", "a", "b", U64_MAX), edge("h2", "b", "d", 1)]
    assert issue(search(harness, side)) == ("cost_overflow", NO_PATH, [])


def test_chains_never_repeat_an_adapter_and_cycles_end(harness):
    # Preferred adapters of cost 0 weigh 0: a cycle that costs nothing.
    cycle = [edge("f", "a", "b", 0), edge("g", "b", "a", 0)]
    assert issue(search(harness, cycle, preferred_adapters=["f", "g"])) == ("no_path", NO_PATH, [])
    out = search(harness, cycle + [edge("h", "b", "c", 0)], preferred_adapters=["f", "g", "h"])
    assert found(out) == (["f", "h"], 0, 0)


def test_search_is_repeatable_and_independent_of_registry_order(harness):
    adapters = [edge("z", "a", "m"), edge("y", "m", "c"), edge("w", "a", "n"), edge("v", "n", "c"), edge("u", "a", "c", 3)]
    first = search(harness, adapters)
    assert issue(first)[2] == ["w -> v", "z -> y"]
    assert search(harness, list(reversed(adapters))) == first


def test_one_graph_answers_many_queries_like_fresh_searches(harness):
    # The planner builds one graph per request and asks it many questions,
    # the same pair more than once and with either ambiguity rule.
    adapters = [edge("m", "a", "c", 3), edge("z", "a", "c", 3), edge("x", "a", "b"), edge("y", "b", "d"),
                edge("h1", "b", "e", U64_MAX), edge("h2", "e", "f", 1)]
    queries = [["t", "a", "t", "c"], ["t", "a", "t", "c", False], ["t", "a", "t", "d"], ["t", "b", "t", "d"],
               ["t", "a", "t", "c", True], ["t", "q", "t", "c"], ["t", "a", "t", "zz"], ["t", "a", "t", "b"],
               ["t", "a", "t", "d"]]
    doc = {"registry": {"adapters": adapters}, "queries": queries}
    together = json.loads(harness.check(["adapter-path"], json.dumps(doc).encode()))["outcomes"]
    alone = []
    for q in queries:
        policy = {} if len(q) == 4 else {"require_user_choice_on_ambiguity": q[4]}
        alone.append(search(harness, adapters, tuple(q[:2]), tuple(q[2:4]), **policy))
    assert together == alone
    assert [o["path"]["adapters"] if o["path"] else None for o in together] == [
        None, ["m"], ["x", "y"], ["y"], None, None, None, ["x"], ["x", "y"]]
    assert together[6]["issues"][0]["code"] == "cost_overflow"  # via h1 -> h2
    assert together[5]["issues"][0]["message"] == "no adapter path from `t/q` to `t/c`"
