"""The rules of a relation table that look at more than one row, as SQL
that DuckDB and Spark both run, over a view ``t`` of the table with the
columns ``_row`` (the row's place in table order), ``obs``, ``sample``,
``grp`` and ``origin`` (ids as text, null when absent).

Each query finds the earliest violation of one rule. The JSON functions
check row after row and stop at the first failure, so their error is the
smallest (row, rule) pair among them; rules that look at one row only run
in the core's row reader. The error itself is made by the core: a table of
the few rows that show the violation fails there with the message the JSON
functions give for it.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from ostrel._relations import require
from ostrel.tables._core import RELATION_FIELDS, contract_error, finish_relations, read_into, relation_reader

COUNT = "SELECT count(*) FROM t"

# The earliest row whose observation id an earlier row has.
DUPLICATE = """
SELECT t._row, t.obs FROM t
JOIN (SELECT obs, min(_row) AS first_row FROM t GROUP BY obs HAVING count(*) > 1) d ON t.obs = d.obs
WHERE t._row > d.first_row ORDER BY t._row LIMIT 1
"""

# The earliest row whose group differs from the first group stated for its sample.
CONFLICT = """
SELECT t._row, t.sample, c.first_group, t.grp FROM t
JOIN (SELECT sample, min_by(grp, _row) AS first_group FROM t WHERE grp IS NOT NULL
      GROUP BY sample HAVING min(grp) <> max(grp)) c ON t.sample = c.sample
WHERE t.grp IS NOT NULL AND t.grp <> c.first_group ORDER BY t._row LIMIT 1
"""

# The smallest origin that is no observation (byte order: ids are ASCII).
MISSING_ORIGIN = """
SELECT min(o.origin) FROM (SELECT DISTINCT origin FROM t WHERE origin IS NOT NULL) o
WHERE NOT EXISTS (SELECT 1 FROM t AS x WHERE x.obs = o.origin)
"""

# What the fold checks need of a valid table, in a few of its rows: for each
# sample the first row that states its group (or its first row), and every
# row whose origin lies in another sample, with that origin's row. The rows
# keep their order; origins within one sample are dropped, as the checks
# skip them. Groups, samples and crossing origins are then those of the
# whole table.
CROSSING = """
WITH e AS (SELECT t._row AS r, x._row AS s FROM t JOIN t AS x ON t.origin = x.obs WHERE t.sample <> x.sample),
     f AS (SELECT coalesce(min(_row) FILTER (WHERE grp IS NOT NULL), min(_row)) AS r FROM t GROUP BY sample),
     k AS (SELECT r FROM e UNION SELECT s FROM e UNION SELECT r FROM f)
SELECT t.obs AS observation_id, t.sample AS sample_id, t.grp AS group_id,
       CASE WHEN e.r IS NOT NULL THEN t.origin END AS origin_id, e.r IS NOT NULL AS augmented
FROM t JOIN k ON t._row = k.r LEFT JOIN e ON t._row = e.r ORDER BY t._row
"""


def _core_error(rows: list[dict[str, Any]]) -> Exception:
    """The core's failure for a table of these rows (it must fail)."""
    pa = require("pyarrow", "scale")
    fields = [f for f in RELATION_FIELDS if any(f in r for r in rows)] or ["observation_id", "sample_id"]
    table = pa.table({f: pa.array([r.get(f) for r in rows], pa.bool_() if f == "augmented" else pa.string())
                      for f in fields})
    names = tuple(f if f in fields else None for f in RELATION_FIELDS)
    reader = relation_reader(names)
    read_into(reader, [table], None, "")
    try:
        finish_relations(reader, False)
    except Exception as err:  # the library's own error, which is what we want
        return err
    raise AssertionError("a table that shows a violation passed its checks")


def _other(obs: str) -> str:
    return "a" if obs != "a" else "b"


def duplicate_error(obs: str) -> Exception:
    return _core_error([{"observation_id": obs, "sample_id": "s"}, {"observation_id": obs, "sample_id": "s"}])


def conflict_error(sample: str, first_group: str, group: str) -> Exception:
    return _core_error([{"observation_id": "a", "sample_id": sample, "group_id": first_group},
                        {"observation_id": "b", "sample_id": sample, "group_id": group}])


def missing_origin_error(origin: str) -> Exception:
    return _core_error([{"observation_id": _other(origin), "sample_id": "s", "origin_id": origin,
                         "augmented": True}])


def empty_error() -> Exception:
    return _core_error([])


def first_failure(query: Any, row_failure: tuple[int, Any] | None) -> Exception | None:
    """The error of the JSON functions for a table whose cells all decoded:
    ``query(sql)`` runs one of the queries above and returns its rows as
    tuples; ``row_failure`` is the earliest failure of the one-row rules."""
    if query(COUNT)[0][0] == 0:
        return empty_error()
    found: list[tuple[int, int, Callable[[], Exception]]] = []
    for rank, (sql, make) in enumerate(((DUPLICATE, duplicate_error), (CONFLICT, conflict_error))):
        rows = query(sql)
        if rows:
            row, *args = rows[0]
            found.append((int(row), rank, lambda make=make, args=args: make(*args)))  # type: ignore[misc]
    if row_failure is not None:
        found.append((int(row_failure[0]), 2, lambda: contract_error(row_failure[1])))
    if found:
        return min(found, key=lambda f: (f[0], f[1]))[2]()
    missing = query(MISSING_ORIGIN)
    if missing and missing[0][0] is not None:
        return missing_origin_error(missing[0][0])
    return None
