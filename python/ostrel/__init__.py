"""Data contracts for ML pipelines.

Every function takes JSON text and returns JSON text, a 64-character
fingerprint or None; a failure raises an ``OstrelError`` subclass that
carries a structured descriptor (``code``, ``category``, ``context``, ...).

Exceptions (all can be caught as ``OstrelError``):

- ``OstrelCompatibilityError``: the text is not valid JSON or does not match
  its document (``code`` "serialization_error"), or an envelope's recorded
  plan fingerprint is not its plan's ("fingerprint_mismatch");
- ``OstrelContractError``: the document breaks a contract rule
  ("data_contract_validation") or a fold set leaks a group or augmentation
  origin ("relation_boundary_violation");
- ``OstrelValidationError``: the class for invalid identifiers; no function
  raises it (an invalid identifier inside a document is a serialization
  error).

Each carries ``category``, ``code``, ``severity``, ``remediation_hint``,
``context`` (a dict of str to str: "detail"; "kind" and "detail" for a
leak; "kind", "expected" and "actual" for a fingerprint mismatch),
``context_json`` and ``descriptor_json``.

Example:
    >>> import ostrel
    >>> try:
    ...     ostrel.validate_fold_set_json("{}")
    ... except ostrel.OstrelError as err:
    ...     print(err.code)
    serialization_error
"""

from _ostrel import (
    OstrelCompatibilityError,
    OstrelContractError,
    OstrelError,
    OstrelValidationError,
)
from ostrel._api import (
    build_coordinator_data_plan_envelope_json,
    builtin_adapter_registry_json,
    builtin_data_models_json,
    builtin_representations_json,
    contract_manifest_json,
    data_plan_fingerprint_json,
    dataset_schema_fingerprint_json,
    fold_set_fingerprint_json,
    plan_model_input_json,
    sample_relation_table_fingerprint_json,
    tabular_numeric_model_input_spec_json,
    validate_adapter_registry_json,
    validate_coordinator_data_plan_envelope_json,
    validate_data_plan_json,
    validate_dataset_schema_json,
    validate_fold_set_against_sample_relations_json,
    validate_fold_set_json,
    validate_model_input_spec_json,
    validate_sample_relation_table_json,
    version,
)

from ostrel._schema import json_schema
from ostrel.diagnostics import lint

__version__: str = version()

__all__ = [
    "OstrelError",
    "OstrelValidationError",
    "OstrelContractError",
    "OstrelCompatibilityError",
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
    "lint",
    "json_schema",
]
