"""Data contracts for ML pipelines: the extension module. Its functions are
documented in the ``ostrel`` package, which wraps each of them."""

__all__: list[str]

class OstrelError(Exception):
    """Base of every error a contract function raises; catch it to catch them all.

    ``str(err)`` is the message, for example "data contract validation failed:
    duplicate adapter id `a`". The structured descriptor is set as attributes.
    A plain ``OstrelError`` without these attributes is raised only when the
    structured exception could not be built.
    """

    category: str
    """ "data", "compatibility", "validation" or "runtime"."""
    code: str
    """Stable error code: "data_contract_validation", "serialization_error",
    "relation_boundary_violation" or "fingerprint_mismatch"."""
    severity: str
    """Always "error"."""
    remediation_hint: str
    """One sentence on how to fix the input."""
    context: dict[str, str]
    """The error's facts by name, keys sorted: "detail" for a rule violation or
    a serialization error; "kind" ("group" or "origin") and "detail" for a leak;
    "kind", "expected" and "actual" for a fingerprint mismatch. Every value the
    module's functions produce is a ``str``."""
    context_json: str
    """``context`` as compact JSON text, keys sorted."""
    descriptor_json: str
    """The whole descriptor as compact JSON: "category", "code", "severity",
    "message", "remediation_hint", "context" in this order."""

class OstrelValidationError(OstrelError):
    """Category "validation" (an invalid identifier). The module's functions
    do not raise it: an invalid identifier inside a document is reported as an
    ``OstrelCompatibilityError`` with code "serialization_error"."""

class OstrelContractError(OstrelError):
    """Category "data": a document that decodes but breaks a contract rule
    (code "data_contract_validation"), or a fold set that leaks a group or an
    augmentation origin across train/validation ("relation_boundary_violation")."""

class OstrelCompatibilityError(OstrelError):
    """Category "compatibility": text that is not valid JSON or does not match
    its document (code "serialization_error"), or an envelope whose recorded
    plan fingerprint differs from its plan's ("fingerprint_mismatch")."""

def version() -> str: ...
def contract_manifest_json() -> str: ...
def builtin_data_models_json() -> str: ...
def builtin_representations_json() -> str: ...
def builtin_adapter_registry_json() -> str: ...
def tabular_numeric_model_input_spec_json() -> str: ...
def validate_dataset_schema_json(json: str) -> None: ...
def dataset_schema_fingerprint_json(json: str) -> str: ...
def validate_model_input_spec_json(json: str) -> None: ...
def validate_adapter_registry_json(json: str) -> None: ...
def plan_model_input_json(
    schema_json: str, model_input_json: str, adapter_registry_json: str, request_json: str
) -> str: ...
def validate_data_plan_json(json: str) -> None: ...
def data_plan_fingerprint_json(json: str) -> str: ...
def validate_sample_relation_table_json(json: str) -> None: ...
def sample_relation_table_fingerprint_json(json: str) -> str: ...
def validate_fold_set_json(json: str) -> None: ...
def fold_set_fingerprint_json(json: str) -> str: ...
def validate_fold_set_against_sample_relations_json(
    fold_set_json: str, sample_relations_json: str
) -> None: ...
def build_coordinator_data_plan_envelope_json(
    schema_json: str, data_plan_json: str, sample_relations_json: str | None = None
) -> str: ...
def validate_coordinator_data_plan_envelope_json(json: str) -> None: ...
