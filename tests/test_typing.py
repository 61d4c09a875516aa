"""The stubs and the typed package under ``mypy --strict``: a typed usage
file (exact types and rejected misuse) and the package's own code."""

import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy", reason="mypy is not installed")

USAGE = Path(__file__).with_name("typing_usage.py")


@pytest.mark.parametrize("target", [[str(USAGE)], ["-p", "ostrel"]], ids=["usage", "package"])
def test_mypy_strict(target, tmp_path):
    # The installed package and stubs are checked, not the source tree: run
    # from a scratch directory so that nothing in the checkout shadows them.
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"),
         *target],
        cwd=tmp_path, capture_output=True, text=True, timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr
