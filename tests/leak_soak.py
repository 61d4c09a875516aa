"""The leak soak of tests/test_robustness.py, run in a fresh interpreter (with
a fixed hash seed, given by the caller) so that nothing the suite did before
shapes the figures.

    python leak_soak.py RSS_ROUNDS SITE_ROUNDS [planted]

Calls every case of test_robustness in rounds after a warm-up and prints a
JSON object: `rss_calls` and `rss_growth`, the calls of one stretch of
RSS_ROUNDS rounds and the bytes of resident memory gained over it (no
tracing; null without /proc); `site_calls` and `site_growth`, the calls of a
stretch of SITE_ROUNDS rounds and, for every allocation line that gained
blocks (by tracemalloc) in each of two such stretches, the smaller gain.
With `planted`, every call also leaks one Python object, so that the caller
can check that its criteria report a leak of that size."""

import gc
import json
import os
import sys
import tracemalloc

import test_robustness as cases_module

WARM_UP = 200


def main():
    rss_rounds, site_rounds = int(sys.argv[1]), int(sys.argv[2])
    planted = sys.argv[3:] == ["planted"]
    cases = cases_module._cases()
    kept = []
    if planted:
        def leaky(fn):
            def call(*args, **kwargs):
                kept.append(object())
                return fn(*args, **kwargs)
            return call
        cases = [(leaky(fn), args, kwargs, hide) for fn, args, kwargs, hide in cases]

    def stretch(rounds):
        for _ in range(rounds):
            cases_module.run_round(cases)
        # A full collection also empties the interpreter's free lists; the
        # attribute-lookup cache keeps the last name string of each of its
        # entries, names that calls into the module made.
        gc.collect()
        sys._clear_type_cache()

    for _ in range(WARM_UP):
        cases_module.run_round(cases)
    gc.collect()
    before = rss()
    stretch(rss_rounds)
    rss_growth = None if before is None else rss() - before

    tracemalloc.start(1)
    try:
        snapshots = [tracemalloc.take_snapshot()]
        for _ in range(2):
            stretch(site_rounds)
            snapshots.append(tracemalloc.take_snapshot())
    finally:
        tracemalloc.stop()
    first, second = (
        {str(s.traceback): s.count_diff for s in later.compare_to(earlier, "lineno")}
        for earlier, later in zip(snapshots, snapshots[1:])
    )
    site_growth = {site: min(grown, second.get(site, 0)) for site, grown in first.items()
                   if grown > 0 and second.get(site, 0) > 0}
    json.dump({"rss_calls": rss_rounds * len(cases), "rss_growth": rss_growth,
               "site_calls": site_rounds * len(cases), "site_growth": site_growth}, sys.stdout)


def rss():
    if not os.path.exists("/proc/self/statm"):
        return None
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


if __name__ == "__main__":
    main()
