"""The shape of the _ostrel module and how its functions bind arguments."""

import ast
import dis
import importlib
import inspect
import json
import pathlib
import signal
import subprocess
import sys
import time

import pytest

import _ostrel
import ostrel

CLASSES = ["OstrelError", "OstrelValidationError", "OstrelContractError", "OstrelCompatibilityError"]

# name, text signature, return annotation; in the order the module adds them.
FUNCTIONS = [
    ("version", "()", "str"),
    ("contract_manifest_json", "()", "str"),
    ("builtin_data_models_json", "()", "str"),
    ("builtin_representations_json", "()", "str"),
    ("builtin_adapter_registry_json", "()", "str"),
    ("tabular_numeric_model_input_spec_json", "()", "str"),
    ("validate_dataset_schema_json", "(json)", "None"),
    ("dataset_schema_fingerprint_json", "(json)", "str"),
    ("validate_model_input_spec_json", "(json)", "None"),
    ("validate_adapter_registry_json", "(json)", "None"),
    (
        "plan_model_input_json",
        "(schema_json, model_input_json, adapter_registry_json, request_json)",
        "str",
    ),
    ("validate_data_plan_json", "(json)", "None"),
    ("data_plan_fingerprint_json", "(json)", "str"),
    ("validate_sample_relation_table_json", "(json)", "None"),
    ("sample_relation_table_fingerprint_json", "(json)", "str"),
    ("validate_fold_set_json", "(json)", "None"),
    ("fold_set_fingerprint_json", "(json)", "str"),
    ("validate_fold_set_against_sample_relations_json", "(fold_set_json, sample_relations_json)", "None"),
    (
        "build_coordinator_data_plan_envelope_json",
        "(schema_json, data_plan_json, sample_relations_json=None)",
        "str",
    ),
    ("validate_coordinator_data_plan_envelope_json", "(json)", "None"),
]
FUNCTION_NAMES = [name for name, _, _ in FUNCTIONS]


def params_of(signature):
    """(names, number required) from a text signature such as '(a, b=None)'."""
    parts = [p for p in signature[1:-1].split(", ") if p]
    return [p.split("=")[0] for p in parts], sum("=" not in p for p in parts)


WITH_PARAMS = [(name, *params_of(sig)) for name, sig, _ in FUNCTIONS if sig != "()"]
NO_PARAMS = [name for name, sig, _ in FUNCTIONS if sig == "()"]


def outcome(fn, *args, **kwargs):
    """What a call produced, comparable across calls: its value or its failure."""
    try:
        return ("returned", fn(*args, **kwargs))
    except Exception as exc:
        return (type(exc), str(exc))


# ---- module shape ----------------------------------------------------------------


def test_module_exports_classes_then_functions_in_order():
    assert _ostrel.__all__ == CLASSES + FUNCTION_NAMES
    assert _ostrel.__doc__ == ""
    assert sorted(n for n in vars(_ostrel) if not n.startswith("__")) == sorted(_ostrel.__all__)


@pytest.mark.parametrize(("name", "signature", "returns"), FUNCTIONS)
def test_function_metadata(name, signature, returns):
    fn = getattr(_ostrel, name)
    assert fn.__name__ == name
    assert fn.__module__ == "_ostrel"
    assert fn.__text_signature__ == signature
    assert fn.__doc__ is None
    kinds = {p.kind for p in inspect.signature(fn).parameters.values()}
    assert kinds <= {inspect.Parameter.POSITIONAL_OR_KEYWORD}


def test_exception_classes():
    base = _ostrel.OstrelError
    assert base.__bases__ == (Exception,)
    for name in CLASSES:
        cls = getattr(_ostrel, name)
        assert (cls.__name__, cls.__qualname__, cls.__module__) == (name, name, "_ostrel")
        assert cls.__doc__ is None
        if cls is not base:
            assert cls.__bases__ == (base,)


@pytest.fixture
def reimported():
    """A second module object from a fresh import; the first is put back after."""
    saved = sys.modules.pop("_ostrel")
    try:
        yield importlib.import_module("_ostrel")
    finally:
        sys.modules["_ostrel"] = saved


def test_reimport_shares_the_exception_classes(reimported):
    assert reimported is not _ostrel
    assert reimported.__all__ == _ostrel.__all__
    for name in CLASSES:
        assert getattr(reimported, name) is getattr(_ostrel, name)
    assert reimported.version is not _ostrel.version
    assert reimported.version() == "0.2.13"


def test_version():
    assert _ostrel.version() == "0.2.13"
    assert ostrel.__version__ == "0.2.13"


@pytest.mark.parametrize("name", NO_PARAMS)
def test_functions_without_parameters_reject_arguments(name):
    fn = getattr(_ostrel, name)
    with pytest.raises(TypeError):
        fn("x")
    with pytest.raises(TypeError):
        fn(json="x")


# ---- argument binding ------------------------------------------------------------


def joined(names):
    quoted = [f"'{n}'" for n in names]
    if len(quoted) <= 2:
        return " and ".join(quoted)
    return ", ".join(quoted[:-1]) + ", and " + quoted[-1]


def binding_cases():
    """(id, function, args, kwargs, exception type, message, note or None)."""
    cases = [
        # The wording of each form, written out.
        ("fold-too-many", "validate_fold_set_json", ("a", "b"), {}, TypeError,
         "validate_fold_set_json() takes 1 positional arguments but 2 were given", None),
        ("fold-missing", "validate_fold_set_json", (), {}, TypeError,
         "validate_fold_set_json() missing 1 required positional argument: 'json'", None),
        ("plan-missing-2", "plan_model_input_json", ("a", "b"), {}, TypeError,
         "plan_model_input_json() missing 2 required positional arguments: "
         "'adapter_registry_json' and 'request_json'", None),
        ("plan-missing-3", "plan_model_input_json", ("a",), {}, TypeError,
         "plan_model_input_json() missing 3 required positional arguments: "
         "'model_input_json', 'adapter_registry_json', and 'request_json'", None),
        ("plan-missing-middle", "plan_model_input_json", ("a", "b"), {"request_json": "d"}, TypeError,
         "plan_model_input_json() missing 1 required positional argument: 'adapter_registry_json'",
         None),
        ("plan-multiple-by-keyword", "plan_model_input_json", ("a", "b"), {"model_input_json": "c"},
         TypeError, "plan_model_input_json() got multiple values for argument 'model_input_json'",
         None),
        ("envelope-too-many", "build_coordinator_data_plan_envelope_json", ("a",) * 4, {}, TypeError,
         "build_coordinator_data_plan_envelope_json() takes from 2 to 3 positional arguments "
         "but 4 were given", None),
        ("envelope-missing", "build_coordinator_data_plan_envelope_json", (), {}, TypeError,
         "build_coordinator_data_plan_envelope_json() missing 2 required positional arguments: "
         "'schema_json' and 'data_plan_json'", None),
        # Order of the checks: positional count, then keywords, then missing,
        # then conversion in parameter order whatever the keyword order.
        ("too-many-before-keyword", "validate_fold_set_json", ("a", "b"), {"bogus": 1}, TypeError,
         "validate_fold_set_json() takes 1 positional arguments but 2 were given", None),
        ("keyword-before-missing", "plan_model_input_json", (), {"bogus": 1}, TypeError,
         "plan_model_input_json() got an unexpected keyword argument 'bogus'", None),
        ("binding-before-conversion", "validate_fold_set_json", (5,), {"bogus": 1}, TypeError,
         "validate_fold_set_json() got an unexpected keyword argument 'bogus'", None),
        ("conversion-in-parameter-order", "plan_model_input_json", (),
         {"request_json": 5, "adapter_registry_json": "c", "model_input_json": b"", "schema_json": "a"},
         TypeError, "'bytes' object is not an instance of 'str'", "while processing 'model_input_json'"),
        ("int", "validate_fold_set_json", (5,), {}, TypeError,
         "'int' object is not an instance of 'str'", "while processing 'json'"),
        ("none-required", "validate_fold_set_json", (None,), {}, TypeError,
         "'None' is not an instance of 'str'", "while processing 'json'"),
        ("qualified-type-name", "validate_fold_set_json", (_Outer.Inner(),), {}, TypeError,
         "'_Outer.Inner' object is not an instance of 'str'", "while processing 'json'"),
        ("unreadable-type-name", "validate_fold_set_json", (_unnameable_instance(),), {}, TypeError,
         "'<failed to extract type name>' object is not an instance of 'str'",
         "while processing 'json'"),
        ("optional-int", "build_coordinator_data_plan_envelope_json", ("a", "b", 5), {}, TypeError,
         "'int' object is not an instance of 'str'", "while processing 'sample_relations_json'"),
        ("optional-keyword-bytes", "build_coordinator_data_plan_envelope_json", ("a", "b"),
         {"sample_relations_json": b"x"}, TypeError,
         "'bytes' object is not an instance of 'str'", "while processing 'sample_relations_json'"),
    ]
    # Every function with parameters, each form once, each parameter converted.
    for name, params, required in WITH_PARAMS:
        arity = len(params)
        span = f"{arity}" if required == arity else f"from {required} to {arity}"
        cases += [
            (f"{name}-too-many", name, ("x",) * (arity + 1), {}, TypeError,
             f"{name}() takes {span} positional arguments but {arity + 1} were given", None),
            (f"{name}-unexpected", name, ("x",) * required, {"bogus": "x"}, TypeError,
             f"{name}() got an unexpected keyword argument 'bogus'", None),
            (f"{name}-multiple", name, ("x",), {params[0]: "x"}, TypeError,
             f"{name}() got multiple values for argument '{params[0]}'", None),
            (f"{name}-missing-all", name, (), {}, TypeError,
             f"{name}() missing {required} required positional argument{'s' if required > 1 else ''}: "
             f"{joined(params[:required])}", None),
        ]
        for i, param in enumerate(params):
            for label, bad, exc_type, message in [
                ("bytes", b"{}", TypeError, "'bytes' object is not an instance of 'str'"),
                ("surrogate", "\ud800", UnicodeEncodeError, None),
            ]:
                args = ["x"] * arity
                args[i] = bad
                cases.append((f"{name}-{param}-{label}", name, tuple(args), {}, exc_type, message,
                              f"while processing '{param}'"))
    return cases


class _Outer:
    class Inner:
        pass


def _unnameable_instance():
    cls = type("Unnameable", (), {})
    cls.__qualname__ = "\udcff"  # not encodable as UTF-8
    return cls()


BINDING_CASES = binding_cases()


@pytest.mark.parametrize(
    ("name", "args", "kwargs", "exc_type", "message", "note"),
    [case[1:] for case in BINDING_CASES],
    ids=[case[0] for case in BINDING_CASES],
)
def test_binding_errors(name, args, kwargs, exc_type, message, note):
    with pytest.raises(exc_type) as info:
        getattr(_ostrel, name)(*args, **kwargs)
    assert type(info.value) is exc_type
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == ([note] if note else None)


def test_keyword_call_matches_positional_call():
    for doc in ["", "{}", "[1, 2]"]:
        assert outcome(_ostrel.validate_dataset_schema_json, json=doc) == outcome(
            _ostrel.validate_dataset_schema_json, doc
        )
    args = ("{}", "{}", "{}", "{}")
    keywords = dict(zip(params_of(FUNCTIONS[10][1])[0], args))
    assert outcome(_ostrel.plan_model_input_json, **keywords) == outcome(
        _ostrel.plan_model_input_json, *args
    )


def test_optional_relations_none_or_missing_are_the_same_call():
    fn = _ostrel.build_coordinator_data_plan_envelope_json
    expected = outcome(fn, "{}", "{}")
    assert outcome(fn, "{}", "{}", None) == expected
    assert outcome(fn, "{}", "{}", sample_relations_json=None) == expected
    assert outcome(fn, schema_json="{}", data_plan_json="{}") == expected


def test_str_subclass_is_read_as_text():
    class Text(str):
        pass

    assert outcome(_ostrel.validate_fold_set_json, Text("{}")) == outcome(
        _ostrel.validate_fold_set_json, "{}"
    )


# ---- exceptions ------------------------------------------------------------------


def test_failure_without_json_module_raises_plain_error(monkeypatch):
    with pytest.raises(_ostrel.OstrelError) as structured:
        _ostrel.validate_dataset_schema_json("")
    message = str(structured.value)
    if "is not available in this build" in message:
        pytest.skip("the dataset schema reader is not in this build yet")
    assert type(structured.value) is _ostrel.OstrelCompatibilityError
    assert structured.value.code == "serialization_error"

    monkeypatch.setitem(sys.modules, "json", None)
    with pytest.raises(_ostrel.OstrelError) as plain:
        _ostrel.validate_dataset_schema_json("")
    assert type(plain.value) is _ostrel.OstrelError
    assert plain.value.args == (message,)
    for attribute in ["category", "code", "severity", "remediation_hint", "context",
                      "context_json", "descriptor_json"]:
        assert not hasattr(plain.value, attribute)


def _quoted(s):
    return json.dumps(s, ensure_ascii=False)


# The descriptor text is joined from the message and the context where the
# message needs no escapes, and written whole where it does.
@pytest.mark.parametrize("identifier", [
    "a b",          # plain
    "a\\\\b",       # a backslash in the message
    "a\\\"b",       # a quote (the reader stops at the escape)
    "\u00fcn\u00ef",  # not ASCII
    "x" * 100_000,  # long
])
def test_descriptor_json_is_the_attributes_in_order(identifier):
    with pytest.raises(_ostrel.OstrelCompatibilityError) as info:
        _ostrel.validate_sample_relation_table_json('{"rows":[{"observation_id":"%s ","sample_id":"s"}]}' % identifier)
    e = info.value
    assert e.descriptor_json == (
        '{"category":' + _quoted(e.category) + ',"code":' + _quoted(e.code) + ',"severity":' + _quoted(e.severity)
        + ',"message":' + _quoted(e.args[0]) + ',"remediation_hint":' + _quoted(e.remediation_hint)
        + ',"context":' + e.context_json + '}')
    assert json.loads(e.context_json) == e.context == {"detail": e.args[0].removeprefix("serialization error: ")}


@pytest.mark.parametrize("raised", [KeyboardInterrupt, SystemExit, ValueError])
def test_conversion_never_trades_an_interrupt_for_the_fallback(monkeypatch, raised):
    def loads(text):
        raise raised("from loads")

    monkeypatch.setattr(json, "loads", loads)
    if issubclass(raised, Exception):
        with pytest.raises(_ostrel.OstrelError) as info:
            _ostrel.validate_fold_set_json("")
        assert type(info.value) is _ostrel.OstrelError and not hasattr(info.value, "code")
    else:
        with pytest.raises(raised, match="from loads"):
            _ostrel.validate_fold_set_json("")


# ---- a signal during a call ------------------------------------------------------


def _run(function, doc):
    return function(doc)


# A signal handler that finds `_run` at this instruction ran while the module
# call was in progress (or just as it returned).
_RUN_CALL = next(i.offset for i in dis.get_instructions(_run) if i.opname == "CALL")


class Alarm(Exception):
    pass


@pytest.fixture(scope="module")
def big_tables():
    """A valid table and a failing one, each with the CPU time of a call on it."""
    rows = [{"observation_id": f"o{i}", "sample_id": f"s{i % 1000}", "tags": ["a"]} for i in range(120_000)]
    # The repeated id at the end fails the call only after all of it was read.
    docs = json.dumps({"rows": rows}), json.dumps({"rows": rows + [rows[7]]})
    timed = []
    for doc in docs:
        cpu = []
        for _ in range(2):
            start = time.process_time()
            outcome(_ostrel.validate_sample_relation_table_json, doc)
            cpu.append(time.process_time() - start)
        timed.append((doc, min(cpu)))
    return timed


def interrupted(doc, cpu, raised):
    """The outcome of a call during which a signal handler raised `raised`.

    The timer counts the process's CPU time, so it expires while the call
    works however loaded the machine is; an attempt in which the handler did
    not run inside the call (the timer expired after it) is repeated with a
    shorter timer. A handler that ran only inside the error conversion's own
    Python code (the timer expired in that short stretch) is repeated too
    when it raises an Exception, which the conversion's fallback may take."""
    call = _ostrel.validate_sample_relation_table_json
    delay = cpu / 4
    for _ in range(30):
        seen = []

        def handler(signum, frame):
            nested = False
            while frame is not None and frame.f_code is not _run.__code__:
                frame, nested = frame.f_back, True
            if frame is not None and frame.f_lasti == _RUN_CALL:
                seen.append(nested)
                raise raised("from the handler")

        previous = signal.signal(signal.SIGVTALRM, handler)
        try:
            signal.setitimer(signal.ITIMER_VIRTUAL, delay)
            try:
                result = _run(call, doc)
            except BaseException as e:
                result = e
            signal.setitimer(signal.ITIMER_VIRTUAL, 0)
            time.sleep(0)  # a signal already delivered runs its handler here, outside the call
        finally:
            signal.signal(signal.SIGVTALRM, previous)
        if not seen:
            delay /= 2
        elif not (seen[0] and issubclass(raised, Exception)):
            return result
    pytest.fail("no attempt ran the handler inside the call before the error conversion")


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="no interval timers")
@pytest.mark.parametrize("raised", [KeyboardInterrupt, Alarm])
@pytest.mark.parametrize("failing", [True, False])
def test_signal_during_a_call_is_delivered(big_tables, raised, failing):
    result = interrupted(*big_tables[failing], raised)
    assert type(result) is raised and result.args == ("from the handler",)


# ---- the Python package ----------------------------------------------------------


def test_package_reexports_the_module():
    # The package adds its own diagnostics after the module's names.
    assert ostrel.__all__[: len(_ostrel.__all__)] == _ostrel.__all__
    assert ostrel.__all__[len(_ostrel.__all__):] == ["lint", "json_schema"]
    for name in _ostrel.__all__:
        # the classes themselves; the functions through documented wrappers (test_api_docs)
        if name.startswith("Ostrel"):
            assert getattr(ostrel, name) is getattr(_ostrel, name)
        else:
            assert getattr(ostrel, name).__name__ == name and getattr(ostrel, name).__doc__


def test_installed_stubs_match_the_module():
    stub = pathlib.Path(_ostrel.__file__).parent / "_ostrel-stubs" / "__init__.pyi"
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    classes = [node.name for node in tree.body if isinstance(node, ast.ClassDef)]
    functions = [node for node in tree.body if isinstance(node, ast.FunctionDef)]
    assert classes == CLASSES
    assert [f.name for f in functions] == FUNCTION_NAMES
    for node, (name, signature, returns) in zip(functions, FUNCTIONS):
        runtime = inspect.signature(getattr(_ostrel, name))
        assert [a.arg for a in node.args.args] == list(runtime.parameters), name
        defaults = [ast.literal_eval(d) for d in node.args.defaults]
        assert defaults == [p.default for p in runtime.parameters.values()
                            if p.default is not inspect.Parameter.empty], name
        assert ast.unparse(node.returns) == returns, name


def test_command_line_prints_version_and_manifest():
    version = subprocess.run([sys.executable, "-m", "ostrel", "--version"], capture_output=True, text=True,
                             timeout=120)
    assert version.stdout == f"ostrel {_ostrel.version()}\n"
    manifest = subprocess.run([sys.executable, "-m", "ostrel", "manifest"], capture_output=True, text=True,
                              timeout=120)
    assert manifest.returncode == 0 and json.loads(manifest.stdout)["version"] == _ostrel.version()
