"""Data plan: output form, validation rules in their order, fingerprint."""

import copy
import hashlib
import json

import pytest

import _ostrel

# A plan as the planner writes it: materialize, adapt, join.
PLAN = (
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


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def fp(doc):
    return _ostrel.data_plan_fingerprint_json(doc if isinstance(doc, str) else json.dumps(doc))


def validate(doc):
    return _ostrel.validate_data_plan_json(doc if isinstance(doc, str) else json.dumps(doc))


def base():
    return json.loads(PLAN)


def step(kind, source_id=None, out_rep="r", metadata=None, **fields):
    """A step; `input`, `inputs` and `output` go into its metadata."""
    s = {"kind": kind, "fit_scope": "stateless", "output_representation": out_rep}
    if source_id is not None:
        s["source_id"] = source_id
    wiring = {k: fields.pop(k) for k in ("input", "inputs", "output") if k in fields}
    if metadata is not None or wiring:
        s["metadata"] = {**(metadata or {}), **wiring}
    s.update(fields)
    return s


def plan(*steps, output="r"):
    return {"id": "p", "steps": list(steps), "output_representation": output}


def test_planner_shaped_plan_is_valid_and_hashes_its_own_text():
    assert validate(PLAN) is None
    # The text is already in output form, so it is its own canonical text.
    assert fp(PLAN) == sha(PLAN)


def test_output_form_fills_defaults_and_nulls():
    # Positional step: the four optional ids must be given, the rest may not.
    doc = '["p",[["materialize","s",null,null,"r","stateless"]],"r"]'
    canonical = (
        '{"id":"p","steps":[{"kind":"materialize","source_id":"s","adapter_id":null,"input_representation":null,'
        '"output_representation":"r","fit_scope":"stateless","requires_user_choice":false,"metadata":{}}],'
        '"output_representation":"r","issues":[]}'
    )
    assert fp(doc) == sha(canonical)
    issue = {"code": "c", "message": "m"}
    with_issue = plan(step("materialize", "s"))
    with_issue["issues"] = [issue]
    assert fp(with_issue) == sha(canonical.replace('"issues":[]', '"issues":[{"code":"c","message":"m","choices":[]}]'))
    with pytest.raises(_ostrel.OstrelCompatibilityError, match="invalid length 2, expected struct DataPlanStep with 8"):
        validate('["p",[["materialize","s"]],"r"]')


@pytest.mark.parametrize(
    "mutate, same",
    [
        (lambda d: d["steps"][1].update(metadata=dict(reversed(d["steps"][1]["metadata"].items()))), True),
        (lambda d: d["steps"][2].pop("adapter_id"), True),
        (lambda d: [d["steps"][0].pop("requires_user_choice"), d.pop("issues")], True),
        (lambda d: d.update(steps=[d["steps"][0], d["steps"][0], *d["steps"][1:]]), False),
        (lambda d: d["issues"].append({"code": "a", "message": "b"}), False),
        (lambda d: d["steps"][1]["metadata"].update(adapter_params={"k": 1.0}), False),
    ],
    ids=["metadata-key-order", "null-vs-absent", "default-written", "extra-step", "issue", "param"],
)
def test_fingerprint_depends_on_values_not_layout(mutate, same):
    doc = base()
    mutate(doc)
    assert (fp(doc) == fp(PLAN)) is same


def test_fingerprint_keeps_number_kinds_and_step_order():
    a = plan(step("materialize", "s", metadata={"x": 1}), step("materialize", "t"))
    b = copy.deepcopy(a)
    b["steps"][0]["metadata"]["x"] = 1.0
    swapped = copy.deepcopy(a)
    swapped["steps"].reverse()
    assert len({fp(a), fp(b), fp(swapped)}) == 3


def test_fingerprint_reports_validation_error():
    with pytest.raises(_ostrel.OstrelError, match="^data contract validation failed: data plan id is empty$"):
        fp(dict(base(), id=" "))


M = step("materialize", "s")  # produces src:s with representation r

STEP_MESSAGE = "data plan `p` step {}: {}"


@pytest.mark.parametrize(
    "doc, detail",
    [
        (dict(plan(M), id="\u2003\t"), "data plan id is empty"),
        (plan(), "data plan `p` contains no steps"),
        # Not wrapped; reported before the step's input problems.
        (plan(M, step("adapt", input=3)), "data plan `p` step 1 adapts without adapter_id"),
        (plan(step("materialize")), "data plan `p` step 0 materializes without source_id"),
        (plan(M, step("join", adapter_id=" ")), STEP_MESSAGE.format(1, "adapter_id must not be empty")),
        (plan(step("materialize", "s", adapter_id="")), STEP_MESSAGE.format(0, "adapter_id must not be empty")),
        (plan(M, step("join", input=3)), STEP_MESSAGE.format(1, "input must be a string")),
        (plan(M, step("join", inputs="src:s")), STEP_MESSAGE.format(1, "inputs must be an array")),
        (plan(M, step("join", inputs=[])), STEP_MESSAGE.format(1, "inputs must not be empty")),
        (plan(M, step("join", inputs=["src:s", 1])), STEP_MESSAGE.format(1, "inputs must contain strings")),
        # The first step must materialize, even when it consumes nothing; its
        # inputs are collected (and checked) first.
        (plan(step("align")), STEP_MESSAGE.format(0, "must materialize a source before consuming data")),
        (plan(step("align", inputs=[])), STEP_MESSAGE.format(0, "inputs must not be empty")),
        (plan(M, step("join", inputs=["nope"])), STEP_MESSAGE.format(1, "input `nope` references no earlier output")),
        # `input` is checked before `inputs`.
        (plan(M, step("join", input="a", inputs=["src:s"])), STEP_MESSAGE.format(1, "input `a` references no earlier output")),
        # A step cannot consume what it produces itself.
        (plan(M, step("join", input="x", output="x")),
         STEP_MESSAGE.format(1, "input `x` references no earlier output")),
        (plan(M, step("join", input="src:s", input_representation="q")),
         STEP_MESSAGE.format(1, "input `src:s` representation `r` does not match `q`")),
        (plan(M, step("join", output=" ")), STEP_MESSAGE.format(1, "output must be a nonempty string")),
        (plan(M, step("join", output=5)), STEP_MESSAGE.format(1, "output must be a nonempty string")),
        # Duplicate outputs: other source, non-materialize producer, other representation.
        (plan(M, step("materialize", "t", output="src:s")), STEP_MESSAGE.format(1, "duplicate output `src:s`")),
        (plan(M, step("adapt", adapter_id="a", output="src:s")),
         STEP_MESSAGE.format(1, "duplicate output `src:s`")),
        (plan(M, step("adapt", "s", adapter_id="a", output="y"), step("materialize", "s", output="y")),
         STEP_MESSAGE.format(2, "duplicate output `y`")),
        (plan(M, step("materialize", "s", out_rep="q"), output="q"), STEP_MESSAGE.format(1, "duplicate output `src:s`")),
        (plan(M, step("materialize", "s", out_rep=None)), STEP_MESSAGE.format(1, "duplicate output `src:s`")),
        (plan(M, output="q"), "data plan `p` output representation does not match its final step"),
    ],
)
def test_validation_rules(doc, detail):
    with pytest.raises(_ostrel.OstrelContractError) as info:
        validate(doc)
    assert str(info.value) == "data contract validation failed: " + detail
    assert info.value.code == "data_contract_validation"


@pytest.mark.parametrize(
    "doc",
    [
        plan(M),
        # One source materialized twice into the same name (it feeds two ports).
        plan(M, step("join", inputs=["src:s"]), M, step("join", inputs=["src:s", "src:s"])),
        plan(step("materialize", "s", out_rep=None), step("materialize", "s", out_rep=None), output="zzz"),
        # The final step's representation is compared only when present.
        plan(M, step("join", out_rep=None, inputs=["src:s"]), output="other"),
        # Representations are compared only when both sides have one.
        plan(step("materialize", "s", out_rep=None), step("join", input="src:s", input_representation="q"), output="r"),
        plan(M, step("join", input="src:s")),
        # An adapt step need not consume anything; an adapter id with a blank is fine.
        plan(M, step("adapt", adapter_id="a b")),
        # Later steps may be of any kind, in any order; `output` is free text.
        plan(M, step("collate"), step("materialize", "t", output="src:s2"),
             step("align", inputs=["src:s2"], output="x", metadata={"extra": [1]})),
    ],
)
def test_valid_plans(doc):
    assert validate(doc) is None


@pytest.mark.parametrize(
    "mutate, message",
    [
        (lambda d: d["steps"][0].update(source_id="a b"), "invalid identifier `a b`: identifier contains unsupported"),
        (lambda d: d["steps"][0].update(fit_scope=None), "expected value"),
        (lambda d: d["steps"][0].update(metadata=None), "invalid type: null, expected a map"),
        (lambda d: d.update(issues=None), "invalid type: null, expected a sequence"),
        (lambda d: d.update(issues=[{"code": "c", "message": "m", "choices": None}]),
         "invalid type: null, expected a sequence"),
    ],
)
def test_decoding_failures(mutate, message):
    doc = base()
    mutate(doc)
    with pytest.raises(_ostrel.OstrelCompatibilityError, match="^serialization error: " + message):
        validate(doc)
