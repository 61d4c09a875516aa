"""Diagnostics around the contract module: typo lint, failure locations and
plan explanations.

The contract module ignores unknown keys in most records, so a misspelt
optional field silently turns a check off; ``lint`` finds those keys. The
module reports a failure with a line and a column (or, for rule violations,
with neither); ``locate`` names the JSON path of the failing value. Both read
the documents with the same record descriptions as the contract module
itself, in the ``ostrel._tools`` extension.
"""

from __future__ import annotations

import json
from dataclasses import dataclass
from typing import Any

import _ostrel

from ostrel import _tools

KINDS: tuple[str, ...] = (
    "schema",
    "model-input",
    "registry",
    "request",
    "plan",
    "relations",
    "folds",
    "envelope",
)

__all__ = ["KINDS", "Finding", "Location", "Rule", "lint", "locate", "explain_plan", "rules"]


@dataclass(frozen=True)
class Finding:
    """A key that the contract module skips without a word.

    ``path`` is the JSON path of the key (``$.folds[0].sample_group``);
    ``line`` and ``column`` (both from 1) point at the key's opening quote;
    ``suggestion`` is the record's field that the key most likely meant, or
    None when no field is close.
    """

    path: str
    line: int
    column: int
    message: str
    suggestion: str | None


@dataclass(frozen=True)
class Location:
    """Where the first failure of a document lies.

    ``path`` is a JSON path (``$`` for the whole document); ``line`` and
    ``column`` are those of the failure's own message when it has them,
    otherwise those of the value found at ``path`` (None when the place could
    not be narrowed down to one value); ``note`` names the offending value
    when the failure's message does not (``duplicate sample id `s1```).
    """

    path: str
    line: int | None
    column: int | None
    note: str | None


@dataclass(frozen=True)
class Rule:
    """A rule of a document kind, as its validator checks it.

    ``record`` is the record the rule looks at (a definition of
    ``ostrel.json_schema(kind)``); ``name`` a stable snake_case name;
    ``message`` the detail of the error, each ``{placeholder}`` standing for
    a name or value inserted as it is; ``code`` the error's code
    (``data_contract_validation``, ``relation_boundary_violation``,
    ``fingerprint_mismatch``). ``subject`` is what crosses the boundary
    (``group``, ``origin``) or the fingerprint that differs (``plan``), and
    ``""`` for a validation rule. The error's message wraps the detail:
    ``data contract validation failed: DETAIL``, ``relation boundary
    violation (SUBJECT): DETAIL``, ``SUBJECT fingerprint mismatch: DETAIL``.
    """

    record: str
    name: str
    message: str
    code: str
    subject: str

    def error_message(self, **values: str) -> str:
        """The error's message with the placeholders filled in."""
        detail = self.message.format(**values)
        if self.code == "relation_boundary_violation":
            return f"relation boundary violation ({self.subject}): {detail}"
        if self.code == "fingerprint_mismatch":
            return f"{self.subject} fingerprint mismatch: {detail}"
        return f"data contract validation failed: {detail}"


def _check_kind(kind: str) -> None:
    if kind not in KINDS:
        raise ValueError(f"unknown document kind {kind!r}; expected one of {', '.join(KINDS)}")


def lint(kind: str, text: str) -> list[Finding]:
    """Find the keys of a document that its records skip.

    Every record of the contracts ignores keys it does not know (except axes
    and predict cohorts, which reject them), so a typo in an optional field
    name passes validation and the check behind the field never runs. Keys
    inside free-form values (``metadata``, ``tags``, ``params``, ``schema``,
    ...) are never reported.

    Args:
        kind: the document kind, one of ``KINDS`` ("schema", "model-input",
            "registry", "request", "plan", "relations", "folds", "envelope").
        text: the document's JSON text.

    Returns:
        The findings in document order; an empty list when the text is not
        well-formed JSON (validation reports that).

    Raises:
        ValueError: ``kind`` is not a known document kind.

    Example:
        >>> import ostrel
        >>> [f.suggestion for f in ostrel.lint("folds", '{"sample_group": {}}')]
        ['sample_groups']
    """
    _check_kind(kind)
    return [Finding(*item) for item in _tools.lint(kind, text)]


def locate(kind: str, text: str) -> Location | None:
    """Find where the first failure of a document lies.

    The failure is the one the contract module reports for the document
    (``validate_*_json`` of that kind; a request is only decoded). Failures
    reported with a line and a column get the path of the innermost value at
    that place; failures without one (rule violations, the second reading
    stage of an envelope) are placed by reading the document again. The
    path is exact or the whole document's, "$": a text nested more than 200
    levels deep (which decoding allows only inside the values of unknown
    keys) is not walked past that depth, so a failure placed deeper than
    that gets "$" (with its line and column), and a rule failure in such a
    text gets "$" without line or column.

    Args:
        kind: the document kind, one of ``KINDS``.
        text: the document's JSON text.

    Returns:
        The ``Location`` of the failure, or None when the document is valid.

    Raises:
        ValueError: ``kind`` is not a known document kind.

    Example:
        >>> from ostrel.diagnostics import locate
        >>> locate("folds", '{"id": "f", "sample_ids": 3}').path
        '$.sample_ids'
    """
    _check_kind(kind)
    found = _tools.locate(kind, text)
    return None if found is None else Location(*found)


def explain_plan(
    schema_json: str,
    model_input_json: str | None,
    adapter_registry_json: str | None,
    request_json: str,
) -> dict[str, Any]:
    """Explain why each model input port got the source and path it got.

    Runs the planner's own search for every port and selected source and
    reports, per source, the path chosen or found, or why none was usable
    (hop limit, forbidden adapter, lossy/stateful/supervised policy, declared
    rank). ``model_input_json`` and ``adapter_registry_json`` default to the
    built-in tabular numeric spec and the built-in registry, as
    ``ostrel plan`` does.

    Returns:
        ``{"ports": [...], "warnings": [...], "error": str | None}``: each port
        with ``name``, ``required``, ``outcome`` ("planned", "unsatisfied" or
        "not_requested"), ``accepted_representations`` and ``sources`` (each
        with ``source_id``, ``native_representation``, ``outcome`` ("chosen",
        "viable" or "rejected"), ``path``, ``cost``, ``reached`` and
        ``reasons``); ``warnings`` such as unknown adapter ids in the policy;
        ``error`` the planner's failure message, if planning fails.

    Raises:
        OstrelError: a document fails to decode or validate, exactly as
            ``plan_model_input_json`` raises it.

    Example:
        >>> from ostrel.diagnostics import explain_plan
        >>> report = explain_plan(schema, None, None, '{"id": "r"}')  # doctest: +SKIP
        >>> [p["outcome"] for p in report["ports"]]  # doctest: +SKIP
        ['planned']
    """
    if model_input_json is None:
        model_input_json = _ostrel.tabular_numeric_model_input_spec_json()
    if adapter_registry_json is None:
        adapter_registry_json = _ostrel.builtin_adapter_registry_json()
    report = _tools.explain_plan(schema_json, model_input_json, adapter_registry_json, request_json)
    if report is None:
        # A document does not load: the contract module raises exactly that failure.
        _ostrel.plan_model_input_json(schema_json, model_input_json, adapter_registry_json, request_json)
        raise AssertionError("the planner accepted documents the explanation could not load")
    result: dict[str, Any] = json.loads(report)
    return result


def rules(kind: str) -> list[Rule]:
    """List the rules of a document kind in the order its validator checks them.

    The first rule a document breaks is the one reported, so the order is
    part of the contract. The rules come from the same table the validators
    raise their messages from. Failures to decode a document (malformed
    JSON, a missing field, a value of the wrong type) and the identifier
    grammar are not rules of this list; a kind with no validator of its own
    (``request``, checked while planning) has none.

    Args:
        kind: the document kind, one of ``KINDS``.

    Returns:
        The rules, in check order.

    Raises:
        ValueError: ``kind`` is not a known document kind.

    Example:
        >>> from ostrel import diagnostics
        >>> first = diagnostics.rules("folds")[0]
        >>> first.name, first.message
        ('fold_set_id_empty', 'fold set id is empty')
    """
    _check_kind(kind)
    return [Rule(*entry) for entry in _tools.rules(kind)]
