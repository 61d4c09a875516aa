"""Builds and runs ostrel_harness, the C++ driver of tests that reach core code
the extension module does not expose (SHA-256 paths, Unicode tables).

Use it from a test module through a fixture of that module:

    import harness_util

    @pytest.fixture(scope="session")
    def harness():
        return harness_util.get_harness()

The harness is built once per test session (later calls reuse the result) with
CMake in build/harness under the repository. Tests that need it are skipped
only when CMake or a C++ compiler is missing; a build that fails otherwise is
a test failure. Set OSTREL_HARNESS_BIN to the path of an ostrel_harness built
elsewhere (with sanitizers, say) to use that one instead.
"""

from __future__ import annotations

import fcntl
import os
import pathlib
import shutil
import subprocess
from dataclasses import dataclass

import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent
BUILD_DIR = REPO / "build" / "harness"
BUILD_TIMEOUT = 1200  # seconds; a cold build of the whole core on two cores


@dataclass(frozen=True)
class Harness:
    exe: pathlib.Path

    def run(self, cmd_args, input_bytes: bytes = b"", timeout: float = 300):
        """Runs the harness; returns (returncode, stdout, stderr) as bytes."""
        proc = subprocess.run(
            [str(self.exe), *cmd_args],
            input=input_bytes,
            capture_output=True,
            timeout=timeout,
        )
        return proc.returncode, proc.stdout, proc.stderr

    def check(self, cmd_args, input_bytes: bytes = b"") -> bytes:
        """Runs a byte-to-byte command on `input_bytes` and returns its output
        without the newline the harness adds; fails the test on a non-zero exit."""
        code, out, err = self.run([*cmd_args, "-"], input_bytes)
        assert code == 0, f"{cmd_args} exited {code}: {err.decode(errors='replace')}"
        assert out.endswith(b"\n"), out
        return out[:-1]

    def batch(self, command: str, inputs, flags=()) -> list[bytes]:
        """Runs a byte-to-byte command once per input in a single process and
        returns the outputs in order; an input the command fails on fails the test."""
        inputs = list(inputs)
        payload = b"".join(bytes(x).hex().encode() + b"\n" for x in inputs)
        code, out, err = self.run(["batch", command, *flags, "-"], payload)
        assert code == 0, f"batch {command} exited {code}: {err.decode(errors='replace')}"
        lines = out.decode("ascii").splitlines()
        assert len(lines) == len(inputs), (len(lines), len(inputs))
        failed = [(x, line) for x, line in zip(inputs, lines) if line.startswith("!")]
        assert not failed, [(x, bytes.fromhex(line[1:]).decode()) for x, line in failed[:5]]
        return [bytes.fromhex(line) for line in lines]


_cached: Harness | None = None
_skip_reason: str | None = None
_failure: str | None = None  # a failed build is not retried in the same session


def _find_compiler() -> str | None:
    cxx = os.environ.get("CXX")
    if cxx:
        return shutil.which(cxx.split()[0])
    for name in ("c++", "g++", "clang++"):
        path = shutil.which(name)
        if path:
            return path
    return None


class _BuildError(Exception):
    pass


def _run_step(args: list[str]) -> None:
    proc = subprocess.run(args, capture_output=True, text=True, timeout=BUILD_TIMEOUT)
    if proc.returncode != 0:
        raise _BuildError(
            f"building ostrel_harness failed: {' '.join(args)}\n"
            f"{proc.stdout[-8000:]}\n{proc.stderr[-8000:]}"
        )


def _build() -> Harness:
    BUILD_DIR.mkdir(parents=True, exist_ok=True)
    # Parallel test processes share the build directory: one builds at a time.
    with open(BUILD_DIR / ".build.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        _run_step([
            "cmake", "-S", str(REPO), "-B", str(BUILD_DIR),
            "-DOSTREL_HARNESS=ON", "-DCMAKE_BUILD_TYPE=Release",
        ])
        _run_step(["cmake", "--build", str(BUILD_DIR), "--target", "ostrel_harness", "-j2"])
    exe = BUILD_DIR / "ostrel_harness"
    if not exe.is_file():
        raise _BuildError(f"the build reported success but left no {exe}")
    return Harness(exe)


def get_harness() -> Harness:
    """The built harness; skips the calling test when it cannot be built here."""
    global _cached, _skip_reason, _failure
    if _cached is not None:
        return _cached
    if _skip_reason is not None:
        pytest.skip(_skip_reason)
    if _failure is not None:
        pytest.fail(_failure, pytrace=False)

    prebuilt = os.environ.get("OSTREL_HARNESS_BIN")
    if prebuilt:
        exe = pathlib.Path(prebuilt)
        if not exe.is_file():
            pytest.fail(f"OSTREL_HARNESS_BIN={prebuilt} is not a file", pytrace=False)
        _cached = Harness(exe)
        return _cached

    if shutil.which("cmake") is None:
        _skip_reason = "cmake is not installed: the C++ harness cannot be built"
    elif _find_compiler() is None:
        _skip_reason = "no C++ compiler found: the C++ harness cannot be built"
    if _skip_reason is not None:
        pytest.skip(_skip_reason)

    try:
        _cached = _build()
    except (_BuildError, subprocess.TimeoutExpired) as exc:
        _failure = str(exc)
        pytest.fail(_failure, pytrace=False)
    return _cached
