"""A one-line progress display for long table checks, rewritten in place on
a terminal: ``checking rows: 12,345,678 rows, 4.1M rows/s``.

Shown only on a terminal, so that pipes, files and captured output never
see it; the command line also leaves it out under ``--quiet`` and
``--json``.
"""

from __future__ import annotations

import sys
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import TextIO

__all__ = ["ProgressLine", "progress_display", "rate_text"]


def rate_text(rows_per_second: float) -> str:
    for scale, suffix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if rows_per_second >= scale:
            return f"{rows_per_second / scale:.1f}{suffix}"
    return f"{rows_per_second:.0f}"


class ProgressLine:
    """Called as ``progress(phase, rows)`` while rows are read (rows counted
    from the start of the phase). Nothing appears for the first ``delay``
    seconds, so a short run stays silent; after that the line is redrawn at
    most once per ``interval`` seconds, since a redraw per batch would cost
    more than the batches themselves on a fast engine."""

    def __init__(self, stream: TextIO, clock: Callable[[], float] = time.monotonic, *,
                 interval: float = 0.1, delay: float = 0.5) -> None:
        self._stream = stream
        self._clock = clock
        self._interval = interval
        self._started = clock()
        self._shown_from = self._started + delay
        self._phase: str | None = None
        self._phase_started = self._started
        self._last_call = self._started
        self._last_drawn: float | None = None
        self._width = 0  # of the line on screen, 0 when there is none

    def __call__(self, phase: str, rows: int) -> None:
        now = self._clock()
        if phase != self._phase:
            # A new phase began about when the last one reported its end.
            self._phase, self._phase_started = phase, self._last_call
        self._last_call = now
        if now < self._shown_from:
            return
        if self._last_drawn is not None and now - self._last_drawn < self._interval:
            return
        self._last_drawn = now
        elapsed = now - self._phase_started
        text = f"{phase}: {rows:,} rows"
        if elapsed > 0:
            text += f", {rate_text(rows / elapsed)} rows/s"
        # Pad over the end of a longer line drawn before.
        self._draw("\r" + text.ljust(self._width))
        self._width = len(text)

    def clear(self) -> None:
        """Remove the line, leaving the cursor where the line began."""
        if self._width:
            self._draw("\r" + " " * self._width + "\r")
            self._width = 0

    def _draw(self, text: str) -> None:
        self._stream.write(text)
        self._stream.flush()


@contextmanager
def progress_display(enabled: bool, stream: TextIO | None = None,
                     clock: Callable[[], float] = time.monotonic) -> Iterator[ProgressLine | None]:
    """A ProgressLine on ``stream`` (standard error by default) when it is
    enabled and the stream is a terminal, else None; cleared on the way out,
    also when the check fails, so that the error line starts clean."""
    stream = sys.stderr if stream is None else stream
    isatty = getattr(stream, "isatty", None)
    if not enabled or isatty is None or not isatty():
        yield None
        return
    line = ProgressLine(stream, clock)
    try:
        yield line
    finally:
        line.clear()
