"""Typed use of the public API, checked by ``mypy --strict`` in test_typing.py.

``assert_type`` pins the exact types the stubs promise, and each
``type: ignore[code]`` marks a misuse the stubs must reject: under --strict an
ignore that silences nothing is itself an error, so a stub that became too
loose fails the check.
"""

from __future__ import annotations

from typing import Callable, assert_type

import _ostrel
import ostrel
from ostrel.cli import main
from ostrel.diagnostics import locate

SCHEMA = '{"dataset_id":"d","sample_ids":["s1"],"sources":[]}'


def catalogue() -> list[str]:
    return [
        ostrel.version(),
        ostrel.contract_manifest_json(),
        ostrel.builtin_data_models_json(),
        ostrel.builtin_representations_json(),
        ostrel.builtin_adapter_registry_json(),
        ostrel.tabular_numeric_model_input_spec_json(),
    ]


def documents(schema: str, spec: str, registry: str, request: str, relations: str, folds: str) -> str:
    assert_type(ostrel.validate_dataset_schema_json(json=schema), None)
    assert_type(ostrel.validate_model_input_spec_json(spec), None)
    assert_type(ostrel.validate_adapter_registry_json(registry), None)
    assert_type(ostrel.validate_sample_relation_table_json(relations), None)
    assert_type(ostrel.validate_fold_set_json(folds), None)
    assert_type(ostrel.validate_fold_set_against_sample_relations_json(
        fold_set_json=folds, sample_relations_json=relations), None)
    digests: list[str] = [
        ostrel.dataset_schema_fingerprint_json(schema),
        ostrel.sample_relation_table_fingerprint_json(relations),
        ostrel.fold_set_fingerprint_json(folds),
    ]
    plan = ostrel.plan_model_input_json(
        schema_json=schema, model_input_json=spec, adapter_registry_json=registry, request_json=request)
    assert_type(plan, str)
    assert_type(ostrel.validate_data_plan_json(plan), None)
    digests.append(ostrel.data_plan_fingerprint_json(plan))
    envelope = ostrel.build_coordinator_data_plan_envelope_json(schema, plan)
    envelope = ostrel.build_coordinator_data_plan_envelope_json(schema, plan, None)
    envelope = ostrel.build_coordinator_data_plan_envelope_json(schema, plan, sample_relations_json=relations)
    assert_type(ostrel.validate_coordinator_data_plan_envelope_json(envelope), None)
    return envelope + "".join(digests)


def handle(error: ostrel.OstrelError) -> tuple[str, str, str, str, str, str, dict[str, str]]:
    detail = error.context.get("detail")
    assert_type(detail, str | None)
    return (error.category, error.code, error.severity, error.remediation_hint,
            error.context_json, error.descriptor_json, error.context)


def leak(folds: str, relations: str) -> str:
    # The context values are text: usable as such without a cast.
    try:
        ostrel.validate_fold_set_against_sample_relations_json(folds, relations)
    except ostrel.OstrelContractError as err:
        if err.code == "relation_boundary_violation":
            return err.context["kind"].upper() + ": " + err.context["detail"]
        raise
    return ""


def diagnostics(folds: str) -> list[str]:
    lines = [f"{f.line}:{f.column}: {f.message} at {f.path}" + (f"; did you mean `{f.suggestion.lower()}`?"
                                                               if f.suggestion is not None else "")
             for f in ostrel.lint("folds", folds)]
    where = locate("folds", folds)
    if where is not None:
        assert_type(where.line, int | None)
        lines.append(where.path + (where.note or ""))
    return lines


def classes() -> list[type[ostrel.OstrelError]]:
    found: list[type[ostrel.OstrelError]] = [
        ostrel.OstrelValidationError, ostrel.OstrelContractError, ostrel.OstrelCompatibilityError,
        _ostrel.OstrelError,
    ]
    try:
        ostrel.validate_dataset_schema_json(SCHEMA)
    except ostrel.OstrelContractError as err:
        assert_type(err.code, str)
    return found


def cli() -> int:
    entry: Callable[[list[str] | None], int] = main
    return entry(["--version"])


assert_type(ostrel.__version__, str)
assert_type(_ostrel.__all__, list[str])


def misuse() -> None:
    ostrel.validate_dataset_schema_json(b"{}")  # type: ignore[arg-type]
    ostrel.validate_fold_set_json(text="{}")  # type: ignore[call-arg]
    ostrel.version("x")  # type: ignore[call-arg]
    ostrel.plan_model_input_json("{}", "{}", "{}")  # type: ignore[call-arg]
    ostrel.build_coordinator_data_plan_envelope_json("{}", "{}", 5)  # type: ignore[arg-type]
    digest: int = ostrel.fold_set_fingerprint_json("{}")  # type: ignore[assignment]
    none = ostrel.validate_data_plan_json("{}")  # type: ignore[func-returns-value]
    code: int = ostrel.OstrelError().code  # type: ignore[assignment]
    handle_number: int = ostrel.OstrelError().context["handle"]  # type: ignore[assignment]
    ostrel.lint("folds", b"{}")  # type: ignore[arg-type]
    line: str = ostrel.lint("folds", "{}")[0].line  # type: ignore[assignment]
    del digest, none, code, handle_number, line
