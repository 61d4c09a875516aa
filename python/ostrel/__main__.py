"""Command line: ``python -m ostrel`` (or ``ostrel``)."""

from __future__ import annotations

import sys

import _ostrel


def main() -> int:
    print(f"ostrel {_ostrel.version()}")
    try:
        manifest = _ostrel.contract_manifest_json()
    except _ostrel.OstrelError as exc:
        print(f"ostrel: {exc}", file=sys.stderr)
        return 1
    print(manifest)
    return 0


if __name__ == "__main__":
    sys.exit(main())
