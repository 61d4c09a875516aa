"""JSON Schemas of the contract documents, for editors: made in the
``ostrel._tools`` extension from the same record descriptions the contract
module decodes with."""

from __future__ import annotations

import json
from typing import Any

from ostrel import _tools
from ostrel.diagnostics import KINDS

__all__ = ["json_schema"]


def json_schema(kind: str) -> dict[str, Any]:
    """Give the JSON Schema (draft-07) of a document kind, for editors.

    The schema accepts every document the contract module decodes, in the
    object form and in the positional (array) form of each record, and
    describes every field; unlike the module, which skips keys it does not
    know, it refuses them, so that an editor flags a misspelt key as it is
    typed. A document may name its schema in a root ``"$schema"`` key, which
    the module and ``lint`` leave alone (except in a version 2 envelope,
    which admits no root key beyond its fields). Contract rules beyond the
    shape of a document (unique ids, matching fingerprints, ...) are the
    validators'.

    Args:
        kind: the document kind, one of ``ostrel.diagnostics.KINDS``
            ("schema", "model-input", "registry", "request", "plan",
            "relations", "folds", "envelope").

    Returns:
        The schema as a dict, ready for ``json.dump``.

    Raises:
        ValueError: ``kind`` is not a known document kind.

    Example:
        >>> import ostrel
        >>> schema = ostrel.json_schema("folds")
        >>> schema["$schema"]
        'http://json-schema.org/draft-07/schema#'
        >>> schema["oneOf"][0]["required"]
        ['id', 'sample_ids', 'folds']
    """
    if kind not in KINDS:
        raise ValueError(f"unknown document kind {kind!r}; expected one of {', '.join(KINDS)}")
    schema: dict[str, Any] = json.loads(_tools.json_schema(kind))
    return schema
