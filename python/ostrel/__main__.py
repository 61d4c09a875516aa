"""Command line: ``python -m ostrel`` (or ``ostrel``); see :mod:`ostrel.cli`."""

from __future__ import annotations

import sys

from ostrel.cli import main

__all__ = ["main"]

if __name__ == "__main__":
    sys.exit(main())
