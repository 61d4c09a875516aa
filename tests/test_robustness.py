"""The module under many calls, many threads and hostile input: memory and
references stay flat, concurrent calls give the sequential results, the first
use of the exception classes cannot deadlock, and the reader's limits (every
byte at every position, nesting of free values) give a result or the error
defined for the case.

OSTREL_SOAK=N multiplies the number of calls of the leak soak and of the
thread test (default 1: 192,500 measured calls in each of two fresh
interpreters, and 189,600 calls from 8 threads)."""

import json
import os
import pathlib
import random
import re
import subprocess
import sys
import textwrap
import threading

import pytest

import _ostrel

SOAK = int(os.environ.get("OSTREL_SOAK", "1"))
# Under the sanitizers the allocator and ASan's quarantine make memory
# figures meaningless.
measures_memory = pytest.mark.skipif(os.environ.get("OSTREL_SANITIZED") == "1",
                                     reason="memory figures are meaningless under the sanitizers")


def dumps(doc):
    return json.dumps(doc, separators=(",", ":"))


SCHEMA = dumps({
    "dataset_id": "d", "sample_ids": ["s1", "s2", "s3"],
    "sources": [{
        "id": "tab", "name": "Table", "type_id": "table", "modality": "tabular",
        "native_representation": {
            "id": "tabular_numeric", "type_id": "table", "rank": 2,
            "axes": [{"name": "sample", "kind": "sample"},
                     {"name": "feature", "kind": "feature",
                      "coordinate": {"dtype": "categorical", "ordered": False,
                                     "values": {"kind": "explicit", "values": ["a", "b"]}}}],
            "container": "dataframe", "dtype": "float64"},
        "sample_key": "sample_id", "granularity": "per_sample", "schema": {"k": 1}, "tags": {"t": "x"}}],
    "targets": {"y": {"id": "target_vec", "type_id": "target", "rank": 1, "axes": [{"name": "sample", "kind": "sample"}],
                      "container": "ndarray", "dtype": None}},
    "metadata_schema": {"fields": {"site": {"kind": "categorical", "allowed_values": ["a", "b"]}}},
    "groups": [{"id": "g", "kind": "subject", "column": "subject", "metadata": {"k": 1}}],
    "folds": [{"id": "f", "group_id": "g", "metadata": {"k": 1}}],
})
SPEC = _ostrel.tabular_numeric_model_input_spec_json()
REGISTRY = _ostrel.builtin_adapter_registry_json()
REQUEST = dumps({"id": "p"})
PLAN = _ostrel.plan_model_input_json(SCHEMA, SPEC, REGISTRY, REQUEST)
TABLE = dumps({"rows": [
    {"observation_id": "o1", "sample_id": "s1", "group_id": "g1", "metadata": {"k": 1}},
    {"observation_id": "o2", "sample_id": "s2", "group_id": "g2"},
    {"observation_id": "o3", "sample_id": "s3", "group_id": "g2"},
    {"observation_id": "o4", "sample_id": "s4", "augmented": True, "origin_id": "o1",
     "augmentation": {"transform_id": "x", "metadata": {"k": 1}}}]})
FOLDS = dumps({"id": "fs", "sample_ids": ["s1", "s2", "s3", "s4"], "folds": [
    {"fold_id": "f1", "train_sample_ids": ["s1", "s4"], "validation_sample_ids": ["s2", "s3"], "metadata": {"k": 1}},
    {"fold_id": "f2", "train_sample_ids": ["s2", "s3"], "validation_sample_ids": ["s1", "s4"]}]})
# s4 is augmented from s1's observation: validating s4 while training on s1
# leaks the origin.
LEAKY_FOLDS = FOLDS.replace('["s1","s4"],"validation_sample_ids":["s2","s3"]', '["s1"],"validation_sample_ids":["s2","s3","s4"]') \
                   .replace('["s2","s3"],"validation_sample_ids":["s1","s4"]', '["s2","s3","s4"],"validation_sample_ids":["s1"]')
ENVELOPE = _ostrel.build_coordinator_data_plan_envelope_json(SCHEMA, PLAN, TABLE)
_PLAN_FP = json.loads(ENVELOPE)["plan_fingerprint"]
BAD_ENVELOPE = ENVELOPE.replace(_PLAN_FP, ("1" if _PLAN_FP[0] != "1" else "2") + _PLAN_FP[1:])  # a mismatch

ONE_DOC = {
    "validate_dataset_schema_json": SCHEMA, "dataset_schema_fingerprint_json": SCHEMA,
    "validate_model_input_spec_json": SPEC, "validate_adapter_registry_json": REGISTRY,
    "validate_data_plan_json": PLAN, "data_plan_fingerprint_json": PLAN,
    "validate_sample_relation_table_json": TABLE, "sample_relation_table_fingerprint_json": TABLE,
    "validate_fold_set_json": FOLDS, "fold_set_fingerprint_json": FOLDS,
    "validate_coordinator_data_plan_envelope_json": ENVELOPE,
}
NO_ARGS = _ostrel.__all__[4:10]


class Text(str):
    pass


def _cases():
    """(function, args, kwargs, hide_json): every function over its successes
    and every kind of failure, argument errors included."""
    f = {name: getattr(_ostrel, name) for name in _ostrel.__all__[4:]}
    cases = [(f[name], (), {}, False) for name in NO_ARGS]
    cases.append((f["version"], (1,), {}, False))
    for name, good in ONE_DOC.items():
        fn = f[name]
        cases += [
            (fn, (good,), {}, False),
            (fn, (), {"json": Text(good)}, False),
            (fn, (good[:-1],), {}, False),              # truncated: serialization error
            (fn, ("[" * 200,), {}, False),              # recursion limit
            (fn, (good.replace('"', "'", 1),), {}, False),
            (fn, (b"{}",), {}, False),                   # not a str
            (fn, (None,), {}, False),
            (fn, ("\ud800",), {}, False),                # not encodable
            (fn, (), {}, False),                         # missing
            (fn, (good, good), {}, False),               # too many
            (fn, (good,), {"json": good}, False),        # given twice
            (fn, (), {"jsn": good}, False),              # unknown keyword
            (fn, (good[:-1],), {}, True),                # exception fallback
        ]
    bad_rule = {
        "validate_dataset_schema_json": SCHEMA.replace('"dataset_id":"d"', '"dataset_id":" "'),
        "validate_data_plan_json": PLAN.replace('"id":"p"', '"id":""', 1),
        "validate_sample_relation_table_json": TABLE.replace('"o2"', '"o1"'),
        "validate_fold_set_json": FOLDS.replace('"f2"', '"f1"'),
        "validate_coordinator_data_plan_envelope_json": BAD_ENVELOPE,
    }
    for name, doc in bad_rule.items():
        cases += [(f[name], (doc,), {}, False), (f[name], (doc,), {}, True)]
    plan, cross, build = (f["plan_model_input_json"], f["validate_fold_set_against_sample_relations_json"],
                          f["build_coordinator_data_plan_envelope_json"])
    cases += [
        (plan, (SCHEMA, SPEC, REGISTRY, REQUEST), {}, False),
        (plan, (), {"schema_json": SCHEMA, "model_input_json": SPEC, "adapter_registry_json": REGISTRY,
                    "request_json": dumps({"id": "p", "source_ids": ["nope"]})}, False),
        (plan, (SCHEMA, SPEC, "{", REQUEST), {}, False),
        (plan, (SCHEMA, SPEC), {}, False),
        (plan, (SCHEMA, SPEC, REGISTRY, 5), {}, False),
        (cross, (FOLDS, TABLE), {}, False),
        (cross, (LEAKY_FOLDS, TABLE), {}, False),
        (cross, (LEAKY_FOLDS, TABLE), {}, True),
        (cross, (FOLDS, "{"), {}, False),
        (build, (SCHEMA, PLAN), {}, False),
        (build, (SCHEMA, PLAN, None), {}, False),
        (build, (SCHEMA, PLAN, TABLE), {}, False),
        (build, (SCHEMA, PLAN), {"sample_relations_json": TABLE.replace('"sample_id":"s2"', '"sample_id":"s8"')}, False),
        (build, (SCHEMA, PLAN, 5), {}, False),
        (build, (SCHEMA, PLAN, TABLE, TABLE), {}, False),
    ]
    return cases


def outcome(fn, args, kwargs, hide_json=False):
    saved = sys.modules.get("json")
    if hide_json:
        sys.modules["json"] = None
    try:
        return ("return", fn(*args, **kwargs))
    except Exception as e:  # noqa: BLE001 - the outcome is what is compared
        return ("raise", type(e), str(e), getattr(e, "code", None), getattr(e, "context", None),
                tuple(getattr(e, "__notes__", ())))
    finally:
        sys.modules["json"] = saved


def run_round(cases):
    for fn, args, kwargs, hide_json in cases:
        outcome(fn, args, kwargs, hide_json)


def test_cases_reach_every_function_and_outcome():
    seen = {}
    for fn, args, kwargs, hide in _cases():
        got = outcome(fn, args, kwargs, hide)
        seen.setdefault(fn.__name__, set()).add(got[0] if got[0] == "return" else got[1].__name__)
        if hide and got[0] == "raise" and issubclass(got[1], _ostrel.OstrelError):
            assert got[1] is _ostrel.OstrelError and got[3] is None  # the fallback: no descriptor
    assert set(seen) == set(_ostrel.__all__[4:])
    kinds = set().union(*seen.values())
    assert kinds >= {"return", "TypeError", "UnicodeEncodeError", "OstrelCompatibilityError",
                     "OstrelContractError", "OstrelError"}


# The leak soak runs in fresh interpreters (tests/leak_soak.py), once as it is
# and once with a planted leak of one Python object per call, which both
# criteria below must report: that is their own test. Neither can report a
# leak-free module: before each measurement the soak empties the
# interpreter's free lists and its attribute-lookup cache (which keeps name
# strings that calls made, up to 4,096), and what other caches keep is
# bounded far below one object per eight of a stretch's 52,500 to 87,500 calls.
RSS_ROUNDS, SITE_ROUNDS = 500 * SOAK, 300 * SOAK
RSS_BYTES_PER_CALL = 8  # the planted leak costs about 25
SITE_BLOCKS_PER_CALL = 1 / 8  # the planted leak adds 1, all at one line


@pytest.fixture(scope="module")
def soaks():
    script = pathlib.Path(__file__).with_name("leak_soak.py")
    env = dict(os.environ, PYTHONHASHSEED="0")
    runs = {}
    try:
        for planted in (False, True):
            args = [sys.executable, str(script), str(RSS_ROUNDS), str(SITE_ROUNDS)] + (["planted"] if planted else [])
            runs[planted] = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        reports = {}
        for planted, run in runs.items():
            out, err = run.communicate(timeout=3600)
            assert run.returncode == 0, err
            reports[planted] = json.loads(out)
        return reports
    finally:
        for run in runs.values():
            if run.poll() is None:
                run.kill()
                run.wait()


def rss_leak(report):
    return report["rss_growth"] >= RSS_BYTES_PER_CALL * report["rss_calls"]


def leaking_sites(report):
    limit = SITE_BLOCKS_PER_CALL * report["site_calls"]
    return {site: grown for site, grown in report["site_growth"].items() if grown >= limit}


@measures_memory
def test_memory_stays_flat_over_many_calls(soaks):
    clean, planted = soaks[False], soaks[True]
    if clean["rss_growth"] is None:
        pytest.skip("needs /proc")
    assert rss_leak(planted), planted
    assert not rss_leak(clean), f"resident memory grew by {clean['rss_growth']} bytes over {clean['rss_calls']} calls"


@measures_memory
def test_no_allocation_site_grows(soaks):
    clean, planted = soaks[False], soaks[True]
    script = pathlib.Path(__file__).with_name("leak_soak.py")
    plant = next(n for n, line in enumerate(script.read_text().splitlines(), 1) if "kept.append" in line)
    assert list(leaking_sites(planted)) == [f"{script}:{plant}"], planted["site_growth"]
    assert not leaking_sites(clean), clean["site_growth"]


def test_threads_give_the_sequential_results():
    cases = [c for c in _cases() if not c[3]]  # hiding json is process-wide
    expected = [outcome(*c) for c in cases]
    threads, errors, counts = 8, [], [0] * 8
    barrier = threading.Barrier(threads)
    # A fixed amount of work rather than a time: every thread finishes it
    # however slowly a loaded machine runs them.
    passes = 150 * SOAK

    def work(k):
        order = list(range(len(cases)))
        rng = random.Random(k)
        barrier.wait()
        for _ in range(passes):
            rng.shuffle(order)
            for i in order:
                got = outcome(*cases[i])
                if got != expected[i]:
                    errors.append((cases[i][0].__name__, got, expected[i]))
                    return
                counts[k] += 1

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        pool = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
        for t in pool:
            t.start()
        for t in pool:
            t.join(1800 * SOAK)  # only a hang takes this long
    finally:
        sys.setswitchinterval(old)
    assert not any(t.is_alive() for t in pool), "threads did not finish"
    assert not errors, errors[:3]
    assert counts == [passes * len(cases)] * threads, counts


FIRST_USE = """
import sys, threading
sys.setswitchinterval(1e-6)
{early}
barrier = threading.Barrier(8)
codes = []
def hit():
    barrier.wait()
    import _ostrel
    try:
        _ostrel.validate_fold_set_against_sample_relations_json("{{", "{{")
    except _ostrel.OstrelCompatibilityError as e:
        codes.append((e.code, type(e).__name__))
threads = [threading.Thread(target=hit) for _ in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join(600)
print(sum(t.is_alive() for t in threads), len(codes), sorted(set(codes)))
"""


@pytest.mark.parametrize("early", ["import _ostrel", ""], ids=["imported-first", "imported-by-threads"])
def test_first_use_of_exception_classes_from_many_threads(early):
    script = textwrap.dedent(FIRST_USE.format(early=early))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=1800)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().split(maxsplit=2) == ["0", "8", "[('serialization_error', 'OstrelCompatibilityError')]"], \
        done.stdout


# ---------------------------------------------------------------------------
# Limits

SMALL_DOCS = [
    (_ostrel.validate_fold_set_json,
     '{"id":"f","sample_ids":["a"],"folds":[{"fold_id":"x","train_sample_ids":[],'
     '"validation_sample_ids":["a"],"metadata":{"k":[1.5,-2,"\u00e9\\n",null,true]}}]}'),
    # Read in two stages: a generic value first.
    (_ostrel.validate_coordinator_data_plan_envelope_json,
     '{"schema_fingerprint":"a","plan_fingerprint":"b","plan":{"id":"p","steps":[],"output_representation":"r"},'
     '"metadata":{"k":[0,1e5,{"z":false}]}}'),
]
POSITION = re.compile(r"serialization error: .* at line (\d+) column (\d+)")


def _judge(fn, text):
    """Result or the error defined for it; a text Python's strict reader refuses
    (NaN and the like never arise here) must be refused as a serialization
    error, with a position inside the text."""
    try:
        json.loads(text)
        python_ok = True
    except ValueError:
        python_ok = False
    try:
        fn(text)
    except _ostrel.OstrelCompatibilityError as e:
        if e.code == "serialization_error":
            m = POSITION.fullmatch(str(e))
            if m:
                line, column = int(m[1]), int(m[2])
                lines = text.encode().split(b"\n")
                assert 1 <= line <= len(lines) and column <= len(lines[line - 1]), (text, str(e))
            else:  # the envelope's second stage reports no position
                assert fn is _ostrel.validate_coordinator_data_plan_envelope_json and python_ok, (text, str(e))
            return
        assert python_ok, (text, str(e))
    except _ostrel.OstrelContractError:
        assert python_ok, text
    else:
        assert python_ok, text


@pytest.mark.parametrize("fn, doc", SMALL_DOCS, ids=["record-reader", "value-reader"])
def test_every_byte_at_every_position(fn, doc):
    for k in range(len(doc) + 1):
        for b in range(256):
            c = chr(b)  # bytes 0x80-0xFF as the characters U+0080-U+00FF
            _judge(fn, doc[:k] + c + doc[k:])
            if k < len(doc):
                _judge(fn, doc[:k] + c + doc[k + 1:])


NEST = "__nest__"
FREE_VALUE_FIELDS = [
    ("validate_dataset_schema_json", {"sources": [{"schema": {"k": NEST}}]}),
    ("validate_dataset_schema_json", {"sources": [{"tags": {"k": NEST}}]}),
    ("validate_dataset_schema_json",
     {"sources": [{"native_representation": {"axes": [{}, {"coordinate": {"values": {"values": [NEST]}}}]}}]}),
    ("validate_dataset_schema_json", {"metadata_schema": {"fields": {"site": {"allowed_values": [NEST]}}}}),
    ("validate_dataset_schema_json", {"groups": [{"metadata": {"k": NEST}}]}),
    ("validate_dataset_schema_json", {"folds": [{"metadata": {"k": NEST}}]}),
    ("validate_model_input_spec_json", {"default_fusion": NEST}),
    ("validate_adapter_registry_json", {"adapters": [{"params": {"k": NEST}}]}),
    ("validate_data_plan_json", {"steps": [{"metadata": {"k": NEST}}]}),
    ("validate_sample_relation_table_json", {"rows": [{"metadata": {"k": NEST}}]}),
    ("validate_sample_relation_table_json", {"rows": [{}, {}, {}, {"augmentation": {"metadata": {"k": NEST}}}]}),
    ("validate_fold_set_json", {"folds": [{"metadata": {"k": NEST}}]}),
    ("validate_coordinator_data_plan_envelope_json", {"metadata": {"k": NEST}}),
    ("validate_coordinator_data_plan_envelope_json", {"plan": {"steps": [{"metadata": {"k": NEST}}]}}),
    ("validate_coordinator_data_plan_envelope_json",
     {"coordinator_relations": {"records": [{"metadata": {"k": NEST}}]}}),
]
BASES = {"validate_dataset_schema_json": SCHEMA, "validate_model_input_spec_json": SPEC,
         "validate_adapter_registry_json": REGISTRY, "validate_data_plan_json": PLAN,
         "validate_sample_relation_table_json": TABLE, "validate_fold_set_json": FOLDS,
         "validate_coordinator_data_plan_envelope_json": ENVELOPE}


def _place(doc, path):
    """`doc` with the value at `path` (a nested dict/list pattern) set to NEST."""
    for key, sub in path.items():
        if isinstance(sub, dict):
            _place(doc[key], sub)
        elif isinstance(sub, list):
            for i, s in enumerate(sub):
                if s == NEST:
                    doc[key][i] = NEST
                elif s:
                    _place(doc[key][i], s)
        else:
            doc[key] = NEST


def _depth_at(text, index):
    depth, in_str, esc = 0, False, False
    for ch in text[:index]:
        if in_str:
            esc, in_str = (False, in_str) if esc else (ch == "\\", ch != '"')
        elif ch == '"':
            in_str = True
        elif ch in "[{":
            depth += 1
        elif ch in "]}":
            depth -= 1
    return depth


def _nested(levels):
    """Arrays and objects alternating, `levels` deep, a scalar inside; and
    the offset of the innermost opening bracket."""
    opens = ['[' if k % 2 == 0 else '{"k":' for k in range(levels)]
    closes = [']' if k % 2 == 0 else '}' for k in reversed(range(levels))]
    return "".join(opens) + "1" + "".join(closes), len("".join(opens[:-1]))


@pytest.mark.parametrize("name, path", FREE_VALUE_FIELDS,
                         ids=[f"{n.split('_json')[0]}-{json.dumps(p)[:60]}" for n, p in FREE_VALUE_FIELDS])
def test_nesting_limit_in_every_free_value(name, path):
    fn = getattr(_ostrel, name)
    doc = json.loads(BASES[name])
    _place(doc, path)
    text = dumps(doc)
    at = text.index(f'"{NEST}"')
    outer = _depth_at(text, at)
    end = at + len(NEST) + 2
    # 127 levels in all: decodes (a rule may still fail).
    deepest = text[:at] + _nested(127 - outer)[0] + text[end:]
    try:
        fn(deepest)
    except _ostrel.OstrelError as e:
        assert getattr(e, "code", None) != "serialization_error", str(e)
    # 128: refused once the 128th opening bracket has been read.
    value, innermost = _nested(128 - outer)
    with pytest.raises(_ostrel.OstrelCompatibilityError) as info:
        fn(text[:at] + value + text[end:])
    column = at + innermost + 1
    assert str(info.value) == f"serialization error: recursion limit exceeded at line 1 column {column}"
