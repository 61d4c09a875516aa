"""The documented Python API: every public function of ``ostrel`` explains
itself in help(), its examples run as written, and each documented wrapper
behaves exactly like the extension function it wraps, which stays bare."""

import doctest
import inspect
import pydoc

import pytest

import _ostrel
import ostrel
from ostrel import _api

FUNCTIONS = [name for name in ostrel.__all__ if inspect.isfunction(getattr(ostrel, name))]
WRAPPERS = [name for name in FUNCTIONS if hasattr(_ostrel, name)]


def test_every_extension_function_has_a_documented_wrapper():
    extension = [name for name in _ostrel.__all__ if not name.startswith("Ostrel")]
    assert sorted(WRAPPERS) == sorted(extension)
    for name in ("OstrelError", "OstrelValidationError", "OstrelContractError", "OstrelCompatibilityError"):
        assert getattr(ostrel, name) is getattr(_ostrel, name)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_docstring_says_what_it_checks_takes_returns_and_raises(name):
    function = getattr(ostrel, name)
    doc = inspect.getdoc(function)
    assert doc and len(doc.splitlines()[0]) > 20, name
    sections = ["Example"]
    if inspect.signature(function).parameters:
        sections += ["Args:", "Returns:", "Raises:"]
    for section in sections:
        assert f"\n{section}" in f"\n{doc}", (name, section)
    # help() shows it: the text a user reads, not only the attribute
    assert doc.splitlines()[0] in pydoc.render_doc(function, renderer=pydoc.plaintext)


@pytest.mark.parametrize("name", WRAPPERS)
def test_extension_objects_stay_bare_and_signatures_match(name):
    wrapped = getattr(_ostrel, name)
    assert wrapped.__doc__ is None
    assert list(inspect.signature(getattr(ostrel, name)).parameters) == list(inspect.signature(wrapped).parameters)


def test_exception_classes_stay_bare():
    for name in ("OstrelError", "OstrelValidationError", "OstrelContractError", "OstrelCompatibilityError"):
        assert getattr(_ostrel, name).__doc__ is None


def _examples():
    """The docstring examples of the module and of each function, sharing
    the documents that the module docstring defines."""
    finder = doctest.DocTestFinder(recurse=False)
    globs = {"ostrel": ostrel}
    setup = finder.find(_api, "ostrel._api", globs=globs)[0]
    tests = []
    for name in FUNCTIONS:
        tests += finder.find(getattr(ostrel, name), name, globs={"ostrel": ostrel})
    tests += finder.find(ostrel, "ostrel", globs={"ostrel": ostrel})
    return setup, [t for t in tests if t.examples]


def test_docstring_examples_run_as_written():
    setup, tests = _examples()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(setup, clear_globs=False)
    assert {"SCHEMA", "RELATIONS", "FOLDS"} <= set(setup.globs)
    ran = set()
    for test in tests:
        test.globs.update({k: v for k, v in setup.globs.items() if k.isupper()})
        runner.run(test)
        ran.add(test.name)
    assert runner.summarize(verbose=False).failed == 0
    assert set(WRAPPERS) <= ran  # every wrapper shows an example that runs


INVALID = ["{", "null", '{"id": 5, "ports": 5, "adapters": 5, "rows": 5}']


@pytest.mark.parametrize("name", [n for n in WRAPPERS if list(inspect.signature(getattr(_ostrel, n)).parameters)])
def test_wrappers_pass_arguments_and_failures_through_unchanged(name):
    wrapper, wrapped = getattr(ostrel, name), getattr(_ostrel, name)
    params = list(inspect.signature(wrapped).parameters)
    for text in INVALID:
        args = [text] * len(params)
        with pytest.raises(_ostrel.OstrelError) as expected:
            wrapped(*args)
        for call in (lambda: wrapper(*args), lambda: wrapper(**dict(zip(params, args)))):
            with pytest.raises(type(expected.value)) as got:
                call()
            assert str(got.value) == str(expected.value)
            assert got.value.descriptor_json == expected.value.descriptor_json
    with pytest.raises(TypeError) as caught:
        wrapper(*([b"{}"] * len(params)))
    assert "while processing" in "".join(getattr(caught.value, "__notes__", []))


def test_wrappers_return_the_extension_results():
    setup = _examples()[0]
    doctest.DocTestRunner().run(setup, clear_globs=False)
    schema = setup.globs["SCHEMA"]
    request = '{"id": "p"}'
    registry = _ostrel.builtin_adapter_registry_json()
    spec = _ostrel.tabular_numeric_model_input_spec_json()
    assert ostrel.plan_model_input_json(schema, spec, registry, request) == \
        _ostrel.plan_model_input_json(schema, spec, registry, request)
    plan = _ostrel.plan_model_input_json(schema, spec, registry, request)
    assert ostrel.build_coordinator_data_plan_envelope_json(schema, plan) == \
        _ostrel.build_coordinator_data_plan_envelope_json(schema, plan, None)
    assert ostrel.dataset_schema_fingerprint_json(json=schema) == _ostrel.dataset_schema_fingerprint_json(schema)
    for name in ("version", "contract_manifest_json", "builtin_data_models_json", "builtin_representations_json",
                 "builtin_adapter_registry_json", "tabular_numeric_model_input_spec_json"):
        assert getattr(ostrel, name)() == getattr(_ostrel, name)()


@pytest.mark.parametrize("parsed", [{"id": "f"}, ["f"]], ids=["dict", "list"])
@pytest.mark.parametrize("name", [n for n in WRAPPERS if list(inspect.signature(getattr(_ostrel, n)).parameters)])
def test_a_parsed_document_is_refused_with_the_way_to_its_text(name, parsed):
    wrapper, wrapped = getattr(ostrel, name), getattr(_ostrel, name)
    params = list(inspect.signature(wrapped).parameters)
    for i, param in enumerate(params):
        args = ["{}"] * len(params)
        args[i] = parsed
        with pytest.raises(TypeError) as got:
            wrapper(*args)
        assert f"argument '{param}' must be JSON text" in str(got.value) and "json.dumps(" in str(got.value)
        with pytest.raises(TypeError) as own:  # the extension's own error is unchanged
            wrapped(*args)
        assert str(own.value) == f"'{type(parsed).__name__}' object is not an instance of 'str'"
        assert own.value.__notes__ == [f"while processing '{param}'"]
