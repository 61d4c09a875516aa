"""The documented functions of ``ostrel``.

Each one calls the function of the same name in the extension module
``_ostrel`` with the same arguments and returns its result unchanged; the
extension's own functions carry no documentation, so this is where it lives.
Every failure is the extension's exception, raised as it is, but one: a
parsed document (a dict or a list) passed instead of its JSON text raises a
``TypeError`` that says to pass ``json.dumps(...)`` of it.

Examples below use these small documents::

    >>> SCHEMA = '''{"dataset_id": "demo", "sample_ids": ["s1", "s2"], "sources": [{
    ...   "id": "nir", "name": "NIR", "type_id": "dense_signal", "modality": "nirs",
    ...   "native_representation": {"id": "signal_1d", "type_id": "dense_signal", "rank": 2,
    ...     "axes": [{"name": "sample", "kind": "sample"},
    ...              {"name": "wavelength", "kind": "wavelength", "unit": "nm"}],
    ...     "container": "ndarray", "dtype": "float64"},
    ...   "sample_key": "sample_id", "granularity": "per_sample"}]}'''
    >>> RELATIONS = '{"rows": [{"observation_id": "o1", "sample_id": "s1"}, {"observation_id": "o2", "sample_id": "s2"}]}'
    >>> FOLDS = '''{"id": "cv", "sample_ids": ["s1", "s2"], "folds": [
    ...   {"fold_id": "f1", "train_sample_ids": ["s2"], "validation_sample_ids": ["s1"]},
    ...   {"fold_id": "f2", "train_sample_ids": ["s1"], "validation_sample_ids": ["s2"]}]}'''
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import NoReturn

import _ostrel

__all__ = [
    "version",
    "contract_manifest_json",
    "builtin_data_models_json",
    "builtin_representations_json",
    "builtin_adapter_registry_json",
    "tabular_numeric_model_input_spec_json",
    "validate_dataset_schema_json",
    "dataset_schema_fingerprint_json",
    "validate_model_input_spec_json",
    "validate_adapter_registry_json",
    "plan_model_input_json",
    "validate_data_plan_json",
    "data_plan_fingerprint_json",
    "validate_sample_relation_table_json",
    "sample_relation_table_fingerprint_json",
    "validate_fold_set_json",
    "fold_set_fingerprint_json",
    "validate_fold_set_against_sample_relations_json",
    "build_coordinator_data_plan_envelope_json",
    "validate_coordinator_data_plan_envelope_json",
]

# A parsed document where its text is expected: json.dumps makes the text.
_PARSED = (Mapping, list, tuple)


def _not_text(error: TypeError, function: str, **arguments: object) -> NoReturn:
    """Re-raises the extension's TypeError, unless the argument it is about
    (the first that is not a str, in parameter order; the optional relations
    may be None) is a parsed document: then a TypeError that says to pass its
    JSON text instead."""
    for name, value in arguments.items():
        if isinstance(value, str) or (value is None and name == "sample_relations_json"):
            continue
        if isinstance(value, _PARSED):
            raise TypeError(f"{function}() argument '{name}' must be JSON text (a str), not a parsed document "
                            f"({type(value).__name__}): pass json.dumps(...) of it instead") from None
        break
    raise error


# --- catalogue and version ----------------------------------------------------


def version() -> str:
    """The library version, such as "0.2.13".

    Example:
        >>> ostrel.version()
        '0.2.13'
    """
    return _ostrel.version()


def contract_manifest_json() -> str:
    """The contract manifest: the documents, contract versions and
    capabilities this build supports, as compact JSON text. Never fails.

    Example:
        >>> import json
        >>> json.loads(ostrel.contract_manifest_json())["version"]
        '0.2.13'
    """
    return _ostrel.contract_manifest_json()


def builtin_data_models_json() -> str:
    """The built-in data models (a stable key, a modality and a built-in
    representation each) as a compact JSON array. Never fails.

    Example:
        >>> import json
        >>> "nirs.signal_1d" in {m["key"] for m in json.loads(ostrel.builtin_data_models_json())}
        True
    """
    return _ostrel.builtin_data_models_json()


def builtin_representations_json() -> str:
    """The built-in representations (shape, axes, container and element type
    of each kind of data) as a compact JSON array. Never fails.

    Example:
        >>> import json
        >>> "tabular_numeric" in {r["id"] for r in json.loads(ostrel.builtin_representations_json())}
        True
    """
    return _ostrel.builtin_representations_json()


def builtin_adapter_registry_json() -> str:
    """The built-in adapter registry, an ordinary adapter registry document
    that converts the built-in data types into a numeric table; pass it to
    :func:`plan_model_input_json` like any other registry. Never fails.

    Example:
        >>> ostrel.validate_adapter_registry_json(ostrel.builtin_adapter_registry_json())
    """
    return _ostrel.builtin_adapter_registry_json()


def tabular_numeric_model_input_spec_json() -> str:
    """The built-in model input spec of a model that takes one numeric
    table (one port ``x``). Never fails.

    Example:
        >>> import json
        >>> [p["name"] for p in json.loads(ostrel.tabular_numeric_model_input_spec_json())["ports"]]
        ['x']
    """
    return _ostrel.tabular_numeric_model_input_spec_json()


# --- dataset schema -----------------------------------------------------------


def validate_dataset_schema_json(json: str) -> None:
    """Check a dataset schema: samples, sources with their native
    representations (axes, coordinates, shape contracts), targets, metadata
    schema, groups and folds. Stops at the first rule that fails.

    Args:
        json: the schema document as JSON text.

    Returns:
        None when the schema is valid.

    Raises:
        OstrelCompatibilityError: the text is not valid JSON or does not match
            the document's record (``code`` "serialization_error"; the message
            ends with the line and column where reading stopped).
        OstrelContractError: the document decodes but breaks a contract rule
            (``code`` "data_contract_validation"; ``context["detail"]`` is the
            rule's message).
        TypeError: an argument is not a ``str``.

    Example:
        >>> ostrel.validate_dataset_schema_json(SCHEMA)
        >>> try:
        ...     ostrel.validate_dataset_schema_json('{"sample_ids": []}')
        ... except ostrel.OstrelCompatibilityError as err:
        ...     print(err.code, "|", err)
        serialization_error | serialization error: missing field `dataset_id` at line 1 column 18
    """
    try:
        return _ostrel.validate_dataset_schema_json(json)
    except TypeError as error:
        _not_text(error, "validate_dataset_schema_json", json=json)


def dataset_schema_fingerprint_json(json: str) -> str:
    """The fingerprint of a dataset schema: SHA-256, as 64 lower-case
    hexadecimal characters, of its canonical JSON form. It does not change
    with white space, key order, ignored keys or the order of sample ids,
    sources, groups and folds. The schema is validated first.

    Args:
        json: the schema document as JSON text.

    Returns:
        The 64-character digest.

    Raises:
        OstrelCompatibilityError: the text is not valid JSON or does not match
            the document's record (``code`` "serialization_error"; the message
            ends with the line and column where reading stopped).
        OstrelContractError: the document decodes but breaks a contract rule
            (``code`` "data_contract_validation"; ``context["detail"]`` is the
            rule's message).
        TypeError: an argument is not a ``str``.

    Example:
        >>> len(ostrel.dataset_schema_fingerprint_json(SCHEMA))
        64
    """
    try:
        return _ostrel.dataset_schema_fingerprint_json(json)
    except TypeError as error:
        _not_text(error, "dataset_schema_fingerprint_json", json=json)


# --- adapters, model inputs and planning ----------------------------------------


def validate_model_input_spec_json(json: str) -> None:
    """Check a model input spec: its ports, their names and the
    representations and types each port accepts.

    Args:
        json: the model input spec as JSON text.

    Returns:
        None when the model input spec is valid.

    Raises:
        OstrelCompatibilityError: the text is not valid JSON or does not match
            the document's record (``code`` "serialization_error"; the message
            ends with the line and column where reading stopped).
        OstrelContractError: the document decodes but breaks a contract rule
            (``code`` "data_contract_validation"; ``context["detail"]`` is the
            rule's message).
        TypeError: an argument is not a ``str``.

    Example:
        >>> ostrel.validate_model_input_spec_json(
        ...     '{"ports": [{"name": "x", "accepted_representations": ["tabular_numeric"],'
        ...     ' "accepted_types": ["table"]}]}')
    """
    try:
        return _ostrel.validate_model_input_spec_json(json)
    except TypeError as error:
        _not_text(error, "validate_model_input_spec_json", json=json)


def validate_adapter_registry_json(json: str) -> None:
    """Check an adapter registry: each adapter's id and version, its input
    and output type and representation, its cost and fit scope; ids must be
    unique and adapters deterministic.

    Args:
        json: the adapter registry as JSON text.

    Returns:
        None when the registry is valid.

    Raises:
        OstrelCompatibilityError: the text is not valid JSON or does not match
            the document's record (``code`` "serialization_error"; the message
            ends with the line and column where reading stopped).
        OstrelContractError: the document decodes but breaks a contract rule
            (``code`` "data_contract_validation"; ``context["detail"]`` is the
            rule's message).
        TypeError: an argument is not a ``str``.

    Example:
        >>> try:
        ...     ostrel.validate_adapter_registry_json('{"adapters": [' + ",".join(
        ...         ['{"id": "a", "version": "1", "input_type": "t", "input_representation": "r",'
        ...          ' "output_type": "t", "output_representation": "q", "cost": 1, "fit_scope": "stateless"}'] * 2)
        ...         + ']}')
        ... except ostrel.OstrelContractError as err:
        ...     print(err.context["detail"])
        duplicate adapter id `a`
    """
    try:
        return _ostrel.validate_adapter_registry_json(json)
    except TypeError as error:
        _not_text(error, "validate_adapter_registry_json", json=json)


def plan_model_input_json(schema_json: str, model_input_json: str, adapter_registry_json: str,
                          request_json: str) -> str:
    """Plan how the sources of a dataset reach the input ports of a model:
    for each port, route each selected source through the cheapest chain of
    registered adapters to a representation the port accepts, fuse several
    sources where the port takes them, and bind the result to the port.

    The schema, model input spec and registry are validated in this order;
    the request is only decoded, and the planner checks its contents.
    Ambiguities and unverifiable ranks are not errors: they are listed in the
    plan's ``issues``.

    Args:
        schema_json: the dataset schema.
        model_input_json: the model input spec (for example
            :func:`tabular_numeric_model_input_spec_json`).
        adapter_registry_json: the adapter registry (for example
            :func:`builtin_adapter_registry_json`).
        request_json: the data plan request: plan ``id``, optional
            ``source_ids`` and ``planning_policy``.

    Returns:
        The data plan as compact JSON text.

    Raises:
        OstrelCompatibilityError: the text is not valid JSON or does not match
            the document's record (``code`` "serialization_error"; the message
            ends with the line and column where reading stopped).
        OstrelContractError: the document decodes but breaks a contract rule
            (``code`` "data_contract_validation"; ``context["detail"]`` is the
            rule's message).
        OstrelContractError: also when no source can satisfy a required
            port, or the request names an unknown source.
        TypeError: an argument is not a ``str``.

    Example:
        >>> import json
        >>> plan = ostrel.plan_model_input_json(
        ...     SCHEMA, ostrel.tabular_numeric_model_input_spec_json(),
        ...     ostrel.builtin_adapter_registry_json(), '{"id": "p1"}')
        >>> [step["kind"] for step in json.loads(plan)["steps"]]
        ['materialize', 'adapt', 'join']
    """
    try:
        return _ostrel.plan_model_input_json(schema_json, model_input_json, adapter_registry_json, request_json)
    except TypeError as error:
        _not_text(error, "plan_model_input_json", schema_json=schema_json, model_input_json=model_input_json,
                  adapter_registry_json=adapter_registry_json, request_json=request_json)


def validate_data_plan_json(json: str) -> None:
    """Check a data plan: its steps (materialize, adapt, align, join and
    the others), the names that link them, and its issues.

    Args:
        json: the data plan as JSON text.

    Returns:
        None when the plan is valid.

    Raises:
        OstrelCompatibilityError: the text is not valid JSON or does not match
            the document's record (``code`` "serialization_error"; the message
            ends with the line and column where reading stopped).
        OstrelContractError: the document decodes but breaks a contract rule
            (``code`` "data_contract_validation"; ``context["detail"]`` is the
            rule's message).
        TypeError: an argument is not a ``str``.

    Example:
        >>> ostrel.validate_data_plan_json(
        ...     '{"id": "p1", "steps": [{"kind": "materialize", "source_id": "nir",'
        ...     ' "output_representation": "signal_1d", "fit_scope": "stateless"}],'
        ...     ' "output_representation": "signal_1d"}')
    """
    try:
        return _ostrel.validate_data_plan_json(json)
    except TypeError as error:
        _not_text(error, "validate_data_plan_json", json=json)


def data_plan_fingerprint_json(json: str) -> str:
    """The fingerprint of a data plan (64 lower-case hexadecimal
    characters). A plan is a sequence: the order of its steps and issues
    counts. The plan is validated first.

    Args:
        json: the data plan as JSON text.

    Returns:
        The 64-character digest.

    Raises:
        OstrelCompatibilityError: the text is not valid JSON or does not match
            the document's record (``code`` "serialization_error"; the message
            ends with the line and column where reading stopped).
        OstrelContractError: the document decodes but breaks a contract rule
            (``code`` "data_contract_validation"; ``context["detail"]`` is the
            rule's message).
        TypeError: an argument is not a ``str``.

    Example:
        >>> plan = ostrel.plan_model_input_json(
        ...     SCHEMA, ostrel.tabular_numeric_model_input_spec_json(),
        ...     ostrel.builtin_adapter_registry_json(), '{"id": "p1"}')
        >>> len(ostrel.data_plan_fingerprint_json(plan))
        64
    """
    try:
        return _ostrel.data_plan_fingerprint_json(json)
    except TypeError as error:
        _not_text(error, "data_plan_fingerprint_json", json=json)


# --- sample relations and folds ---------------------------------------------------


def validate_sample_relation_table_json(json: str) -> None:
    """Check a sample relation table: one row per observation with its
    sample and optionally its source, target, group, repetition and
    augmentation origin; observation ids unique, each sample in one group,
    every augmentation origin present as an observation.

    Args:
        json: the sample relation table as JSON text.

    Returns:
        None when the table is valid.

    Raises:
        OstrelCompatibilityError: the text is not valid JSON or does not match
            the document's record (``code`` "serialization_error"; the message
            ends with the line and column where reading stopped).
        OstrelContractError: the document decodes but breaks a contract rule
            (``code`` "data_contract_validation"; ``context["detail"]`` is the
            rule's message).
        TypeError: an argument is not a ``str``.

    Example:
        >>> ostrel.validate_sample_relation_table_json(RELATIONS)
        >>> try:
        ...     ostrel.validate_sample_relation_table_json('{"rows": []}')
        ... except ostrel.OstrelContractError as err:
        ...     print(err)
        data contract validation failed: sample relation table contains no rows
    """
    try:
        return _ostrel.validate_sample_relation_table_json(json)
    except TypeError as error:
        _not_text(error, "validate_sample_relation_table_json", json=json)


def sample_relation_table_fingerprint_json(json: str) -> str:
    """The fingerprint of a sample relation table (64 lower-case
    hexadecimal characters); the order of the rows does not count. The table
    is validated first.

    Args:
        json: the sample relation table as JSON text.

    Returns:
        The 64-character digest.

    Raises:
        OstrelCompatibilityError: the text is not valid JSON or does not match
            the document's record (``code`` "serialization_error"; the message
            ends with the line and column where reading stopped).
        OstrelContractError: the document decodes but breaks a contract rule
            (``code`` "data_contract_validation"; ``context["detail"]`` is the
            rule's message).
        TypeError: an argument is not a ``str``.

    Example:
        >>> len(ostrel.sample_relation_table_fingerprint_json(RELATIONS))
        64
    """
    try:
        return _ostrel.sample_relation_table_fingerprint_json(json)
    except TypeError as error:
        _not_text(error, "sample_relation_table_fingerprint_json", json=json)


def validate_fold_set_json(json: str) -> None:
    """Check a fold set: every sample validated exactly once, no fold
    training and validating on the same sample, and, when the fold set has
    ``sample_groups``, no group split across train and validation.

    Args:
        json: the fold set as JSON text.

    Returns:
        None when the fold set is valid.

    Raises:
        OstrelCompatibilityError: the text is not valid JSON or does not match
            the document's record (``code`` "serialization_error"; the message
            ends with the line and column where reading stopped).
        OstrelContractError: the document decodes but breaks a contract rule
            (``code`` "data_contract_validation"; ``context["detail"]`` is the
            rule's message).
        OstrelContractError: also for a group split across a fold, with
            ``code`` "relation_boundary_violation" and ``context["kind"]`` "group".
        TypeError: an argument is not a ``str``.

    Example:
        >>> ostrel.validate_fold_set_json(FOLDS)
    """
    try:
        return _ostrel.validate_fold_set_json(json)
    except TypeError as error:
        _not_text(error, "validate_fold_set_json", json=json)


def fold_set_fingerprint_json(json: str) -> str:
    """The fingerprint of a fold set (64 lower-case hexadecimal
    characters); the order of the samples, of the folds and of each fold's
    sample lists does not count. The fold set is validated first.

    Args:
        json: the fold set as JSON text.

    Returns:
        The 64-character digest.

    Raises:
        OstrelCompatibilityError: the text is not valid JSON or does not match
            the document's record (``code`` "serialization_error"; the message
            ends with the line and column where reading stopped).
        OstrelContractError: the document decodes but breaks a contract rule
            (``code`` "data_contract_validation"; ``context["detail"]`` is the
            rule's message).
        TypeError: an argument is not a ``str``.

    Example:
        >>> len(ostrel.fold_set_fingerprint_json(FOLDS))
        64
    """
    try:
        return _ostrel.fold_set_fingerprint_json(json)
    except TypeError as error:
        _not_text(error, "fold_set_fingerprint_json", json=json)


def validate_fold_set_against_sample_relations_json(fold_set_json: str, sample_relations_json: str) -> None:
    """Check a fold set against a sample relation table: both are
    validated, the fold set must cover every sample of the relations, their
    group assignments must agree, and no fold may put a group or an
    augmented observation and its origin on both sides of train/validation.

    Args:
        fold_set_json: the fold set.
        sample_relations_json: the sample relation table.

    Returns:
        None when the fold set is valid against the relations.

    Raises:
        OstrelCompatibilityError: the text is not valid JSON or does not match
            the document's record (``code`` "serialization_error"; the message
            ends with the line and column where reading stopped).
        OstrelContractError: the document decodes but breaks a contract rule
            (``code`` "data_contract_validation"; ``context["detail"]`` is the
            rule's message).
        OstrelContractError: also for a leak, with ``code``
            "relation_boundary_violation" and ``context["kind"]`` "group" or
            "origin".
        TypeError: an argument is not a ``str``.

    Example:
        >>> ostrel.validate_fold_set_against_sample_relations_json(FOLDS, RELATIONS)
    """
    try:
        return _ostrel.validate_fold_set_against_sample_relations_json(fold_set_json, sample_relations_json)
    except TypeError as error:
        _not_text(error, "validate_fold_set_against_sample_relations_json", fold_set_json=fold_set_json,
                  sample_relations_json=sample_relations_json)


# --- coordinator envelopes ----------------------------------------------------------


def build_coordinator_data_plan_envelope_json(schema_json: str, data_plan_json: str,
                                              sample_relations_json: str | None = None) -> str:
    """Bind a data plan to the fingerprint of its dataset schema (and,
    with a sample relation table, to coordinator relations derived from it
    and the table's fingerprint): a version 1 coordinator data-plan envelope.
    Every source a plan step names and every sample, source and target the
    relations mention must be declared in the schema.

    Args:
        schema_json: the dataset schema.
        data_plan_json: the data plan.
        sample_relations_json: the sample relation table, or None for none.

    Returns:
        The envelope as compact JSON text.

    Raises:
        OstrelCompatibilityError: the text is not valid JSON or does not match
            the document's record (``code`` "serialization_error"; the message
            ends with the line and column where reading stopped).
        OstrelContractError: the document decodes but breaks a contract rule
            (``code`` "data_contract_validation"; ``context["detail"]`` is the
            rule's message).
        TypeError: an argument is not a ``str``.

    Example:
        >>> import json
        >>> plan = ostrel.plan_model_input_json(
        ...     SCHEMA, ostrel.tabular_numeric_model_input_spec_json(),
        ...     ostrel.builtin_adapter_registry_json(), '{"id": "p1"}')
        >>> envelope = ostrel.build_coordinator_data_plan_envelope_json(SCHEMA, plan, RELATIONS)
        >>> json.loads(envelope)["schema_fingerprint"] == ostrel.dataset_schema_fingerprint_json(SCHEMA)
        True
    """
    try:
        return _ostrel.build_coordinator_data_plan_envelope_json(schema_json, data_plan_json, sample_relations_json)
    except TypeError as error:
        _not_text(error, "build_coordinator_data_plan_envelope_json", schema_json=schema_json,
                  data_plan_json=data_plan_json, sample_relations_json=sample_relations_json)


def validate_coordinator_data_plan_envelope_json(json: str) -> None:
    """Check a coordinator data-plan envelope (version 1 or 2): its plan,
    the fingerprints that bind it, its coordinator relations and (version
    2) its predict cohort. The plan fingerprint is recomputed and compared.

    Args:
        json: the envelope as JSON text.

    Returns:
        None when the envelope is valid.

    Raises:
        OstrelCompatibilityError: the text is not valid JSON or does not match
            the document's record (``code`` "serialization_error"; the message
            ends with the line and column where reading stopped).
        OstrelContractError: the document decodes but breaks a contract rule
            (``code`` "data_contract_validation"; ``context["detail"]`` is the
            rule's message).
        OstrelCompatibilityError: also with ``code`` "fingerprint_mismatch"
            when the recorded plan fingerprint is not the plan's.
        TypeError: an argument is not a ``str``.

    Example:
        >>> plan = ostrel.plan_model_input_json(
        ...     SCHEMA, ostrel.tabular_numeric_model_input_spec_json(),
        ...     ostrel.builtin_adapter_registry_json(), '{"id": "p1"}')
        >>> ostrel.validate_coordinator_data_plan_envelope_json(
        ...     ostrel.build_coordinator_data_plan_envelope_json(SCHEMA, plan))
    """
    try:
        return _ostrel.validate_coordinator_data_plan_envelope_json(json)
    except TypeError as error:
        _not_text(error, "validate_coordinator_data_plan_envelope_json", json=json)

