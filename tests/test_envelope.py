"""Coordinator relations, predict cohorts and the envelope: building, wire
form and validation. Fingerprints expected here are computed independently
with hashlib over hand-built canonical texts."""

import copy
import hashlib
import json
import random
import re

import pytest

import _ostrel

SCHEMA = {
    "dataset_id": "d",
    "sample_ids": ["s1", "s2"],
    "sources": [
        {
            "id": "nir",
            "name": "NIR",
            "type_id": "table",
            "modality": "tabular",
            "native_representation": {
                "id": "tabular_numeric",
                "type_id": "table",
                "rank": 2,
                "axes": [{"name": "sample", "kind": "sample"}, {"name": "feature", "kind": "feature"}],
                "container": "dataframe",
                "dtype": "float64",
            },
            "sample_key": "sample_id",
            "granularity": "per_sample",
        }
    ],
    "targets": {
        "y": {"id": "target_vec", "type_id": "target", "rank": 1, "axes": [{"name": "sample", "kind": "sample"}],
              "container": "ndarray", "dtype": None}
    },
}
TABLE = (
    '{"rows":[{"observation_id":"o2","sample_id":"s2","source_id":"nir","group_id":"g","repetition_id":"r1",'
    '"tags":["t"],"metadata":{"k":1},"excluded":true},{"observation_id":"o1","sample_id":"s1"},'
    '{"observation_id":"o3","sample_id":"s9","augmented":true,"origin_id":"o1","augmentation":{"transform_id":"x"}}]}'
)
RELATIONS_951 = (
    '{"records":[{"unit_level":"observation","unit_id":null,"observation_id":"o1","sample_id":"s1","source_id":null,'
    '"rep_id":null,"target_id":null,"group_id":null,"origin_sample_id":null,"derived_unit_id":null,'
    '"component_observation_ids":[],"sample_influence_weight":null,"quality_flag":null,"is_augmented":false},'
    '{"unit_level":"observation","unit_id":null,"observation_id":"o2","sample_id":"s2","source_id":"nir",'
    '"rep_id":"r1","target_id":null,"group_id":"g","origin_sample_id":null,"derived_unit_id":null,'
    '"component_observation_ids":[],"sample_influence_weight":null,"quality_flag":null,"is_augmented":false,'
    '"excluded":true,"metadata":{"k":1},"tags":["t"]},{"unit_level":"observation","unit_id":null,'
    '"observation_id":"o3","sample_id":"s9","source_id":null,"rep_id":null,"target_id":null,"group_id":null,'
    '"origin_sample_id":"s1","derived_unit_id":null,"component_observation_ids":[],"sample_influence_weight":null,'
    '"quality_flag":null,"is_augmented":true}]}'
)
SET_670 = (
    '[{"effective_unit_id":"x1","unit_level":"physical_sample","unit_id":null,"observation_id":"p1","sample_id":"x1",'
    '"source_id":null,"rep_id":null,"target_id":null,"group_id":null,"origin_sample_id":null,"derived_unit_id":null,'
    '"component_observation_ids":[],"sample_influence_weight":null,"quality_flag":null,"is_augmented":false,'
    '"tags":["t"]},{"effective_unit_id":"x1::nir","unit_level":"source_sample","unit_id":null,"observation_id":"p2",'
    '"sample_id":"x1","source_id":"nir","rep_id":null,"target_id":null,"group_id":null,"origin_sample_id":null,'
    '"derived_unit_id":null,"component_observation_ids":[],"sample_influence_weight":null,"quality_flag":null,'
    '"is_augmented":false}]'
)
FULL = "0123456789abcdef" * 4


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


@pytest.fixture(scope="module")
def plan():
    request = json.dumps({"id": "p", "source_ids": ["nir"]})
    return _ostrel.plan_model_input_json(
        json.dumps(SCHEMA), _ostrel.tabular_numeric_model_input_spec_json(), _ostrel.builtin_adapter_registry_json(),
        request,
    )


@pytest.fixture(scope="module")
def envelope(plan):
    return _ostrel.build_coordinator_data_plan_envelope_json(json.dumps(SCHEMA), plan, TABLE)


def validate(doc):
    return _ostrel.validate_coordinator_data_plan_envelope_json(doc if isinstance(doc, str) else json.dumps(doc))


def test_built_envelope_layout(plan, envelope):
    schema_fp = _ostrel.dataset_schema_fingerprint_json(json.dumps(SCHEMA))
    expected = (
        f'{{"schema_version":1,"schema_fingerprint":"{schema_fp}","plan_fingerprint":"{_ostrel.data_plan_fingerprint_json(plan)}",'
        f'"relation_fingerprint":"{_ostrel.sample_relation_table_fingerprint_json(TABLE)}","plan":{plan},'
        f'"coordinator_relations":{RELATIONS_951},"metadata":{{}}}}'
    )
    assert len(RELATIONS_951) == 951
    assert envelope == expected
    assert validate(envelope) is None
    # Building is deterministic, and row order of the table does not matter.
    rows = json.loads(TABLE)["rows"]
    again = _ostrel.build_coordinator_data_plan_envelope_json(json.dumps(SCHEMA), plan, json.dumps({"rows": rows[::-1]}))
    assert again == envelope


@pytest.mark.parametrize("order", ["reversed", "in order", "shuffled"])
def test_large_built_envelope_matches_its_rows(plan, order):
    # Long enough for the text to be handed over in several pieces, and for
    # the rows to be kept in many blocks, freed as they are written; with the
    # one non-ASCII value in the last relation written. Some origins lie far
    # before their rows, and some rows are kept as their own text.
    rows = []
    for k in range(9000):
        row = {"observation_id": f"o{k:05d}", "sample_id": f"s{1 + k % 2}", "source_id": "nir", "target_id": "y",
               "group_id": f"g{1 + k % 2}", "repetition_id": f"r{k}", "metadata": {"z": k, "a": "x" * 20},
               "tags": ["t", str(k)]}
        if k % 5 == 4:
            row.update(augmented=True, origin_id=f"o{k - 1 if k < 8000 else k % 4:05d}", sample_id=f"aug{k}")
        if k % 7 == 0:
            row["excluded"] = True
        if k % 11 == 5 and k % 5 != 4:
            row = {"observation_id": row["observation_id"], "sample_id": row["sample_id"]}
        rows.append(row)
    rows[-1]["tags"].append("\u00e9t\u00e9")
    listed = {"reversed": rows[::-1], "in order": rows, "shuffled": random.Random(5).sample(rows, len(rows))}[order]
    table = json.dumps({"rows": listed})
    sample_of = {r["observation_id"]: r["sample_id"] for r in rows}

    def relation(r):
        out = {"unit_level": "observation", "unit_id": None, "observation_id": r["observation_id"],
               "sample_id": r["sample_id"], "source_id": r.get("source_id"), "rep_id": r.get("repetition_id"),
               "target_id": r.get("target_id"), "group_id": r.get("group_id"),
               "origin_sample_id": sample_of.get(r.get("origin_id")), "derived_unit_id": None,
               "component_observation_ids": [], "sample_influence_weight": None, "quality_flag": None,
               "is_augmented": r.get("augmented", False)}
        if r.get("excluded"):
            out["excluded"] = True
        if r.get("metadata"):
            out["metadata"] = dict(sorted(r["metadata"].items()))
        if r.get("tags"):
            out["tags"] = r["tags"]
        return out

    relations = json.dumps({"records": [relation(r) for r in rows]}, separators=(",", ":"), ensure_ascii=False)
    expected = (
        f'{{"schema_version":1,"schema_fingerprint":"{_ostrel.dataset_schema_fingerprint_json(json.dumps(SCHEMA))}",'
        f'"plan_fingerprint":"{_ostrel.data_plan_fingerprint_json(plan)}",'
        f'"relation_fingerprint":"{_ostrel.sample_relation_table_fingerprint_json(table)}","plan":{plan},'
        f'"coordinator_relations":{relations},"metadata":{{}}}}'
    )
    assert len(expected) > 3 << 20
    assert _ostrel.build_coordinator_data_plan_envelope_json(json.dumps(SCHEMA), plan, table) == expected


def expected_relation(row, origin_sample=None):
    out = {"unit_level": "observation", "unit_id": None, "observation_id": row["observation_id"],
           "sample_id": row["sample_id"], "source_id": row.get("source_id"), "rep_id": row.get("repetition_id"),
           "target_id": row.get("target_id"), "group_id": row.get("group_id"), "origin_sample_id": origin_sample,
           "derived_unit_id": None, "component_observation_ids": [], "sample_influence_weight": None,
           "quality_flag": None, "is_augmented": row.get("augmented", False)}
    if row.get("excluded"):
        out["excluded"] = True
    if row.get("metadata"):
        out["metadata"] = dict(sorted(row["metadata"].items()))
    if row.get("tags"):
        out["tags"] = row["tags"]
    return out


@pytest.mark.parametrize(
    "fields",
    [
        {},  # few fields: the row is kept as its own text
        {"metadata": {}, "tags": [], "excluded": False, "augmented": False},  # defaults given
        {"source_id": None, "target_id": None, "group_id": None, "origin_id": None, "repetition_id": None},
        {"source_id": "nir", "target_id": "y", "group_id": "g", "repetition_id": "r1", "excluded": True},
        {"metadata": {"b": [1, 2.5, None, True, -3], "a": {"x": "q\"\\/\n\u00e9"}, "": ""}, "tags": ["t", "", "\u00e9"]},
        {"sample_id": "a1", "augmented": True, "origin_id": "o0", "augmentation": {"transform_id": "x"}, "tags": ["t"]},
        {"sample_id": "a1", "augmented": True, "origin_id": "o0"},
    ],
)
def test_built_relation_of_each_row_form(plan, fields):
    base = {"observation_id": "o0", "sample_id": "s1"}
    row = {"observation_id": "o1", "sample_id": "s2", **fields}
    envelope = _ostrel.build_coordinator_data_plan_envelope_json(json.dumps(SCHEMA), plan, json.dumps({"rows": [row, base]}))
    relations = {"records": [expected_relation(base), expected_relation(row, "s1" if row.get("origin_id") else None)]}
    text = json.dumps(relations, separators=(",", ":"), ensure_ascii=False)
    assert envelope.endswith(f',"coordinator_relations":{text},"metadata":{{}}}}')


# Shapes of the members taken as their output forms while the table is
# read, written from their own text (row "a", whose numbers grow so much when
# written that the row is kept as its text and decoded again whole) and from
# those forms (row "b", the same row with a long unknown member).
TAKEN_MEMBERS = [
    '"source_id":"n\\u0069r","target_id":"\\u0079","metadata":{"k":1}',
    '"metadata":{"b":1,"a":2,"c":"z"}',
    '"metadata":{"k":1,"k":[2],"a":{"k":0,"j":[],"k":"x"}}',
    '"metadata":{"s":"\\u0041\\n\\/\\"\\u00e9\\ud83d\\ude00\\t","":"","\\u00e9":{"\\n":{}}}',
    '"metadata":{"n":[0,-0,1E2,-1.5e-7,12345678901234567890,1e300,0.1,2.50]}',
    '"metadata":{"x":null,"y":[true,false,[],{}]}, "repetition_id":"r\\u0031"',
    '"metadata":{}, "tags":[], "repetition_id":null',
    '"tags":["b","a","b","\\u00e9\\t",""], "metadata" : { "z" : { "b" : 1 , "a" : 2 } }',
]


@pytest.mark.parametrize("members", TAKEN_MEMBERS)
def test_built_relation_of_taken_members_read_either_way(plan, members):
    growing = '{"transform_id":"x","metadata":{"p":[' + ",".join(["1e9"] * 300) + "]}}"
    row = '"sample_id":"s2","augmented":true,"origin_id":"o","augmentation":%s,%s' % (growing, members)
    table = ('{"rows":[{"observation_id":"b",%s,"note":"%s"},{"observation_id":"a",%s},'
             '{"observation_id":"o","sample_id":"s1"}]}' % (row, "n" * 9000, row))
    envelope = _ostrel.build_coordinator_data_plan_envelope_json(json.dumps(SCHEMA), plan, table)
    assert validate(envelope) is None
    # The records' texts as written, in id order.
    at = envelope.index('"coordinator_relations":{"records":[') + len('"coordinator_relations":{"records":[')
    texts = []
    for _ in range(3):
        _, end = json.JSONDecoder().raw_decode(envelope, at)
        texts.append(envelope[at:end])
        at = end + 1
    a, b = texts[:2]
    assert '"observation_id":"a"' in a and '"observation_id":"b"' in b
    assert a.replace('"observation_id":"a"', '"observation_id":"b"', 1) == b
    # And what they hold is what the row says.
    built = json.loads(envelope)["coordinator_relations"]["records"][0]
    given = json.loads("{" + members + "}")
    assert built.get("metadata", {}) == given.get("metadata", {})
    assert built.get("tags", []) == given.get("tags", [])
    assert built["rep_id"] == given.get("repetition_id")
    assert (built["source_id"], built["target_id"]) == (given.get("source_id"), given.get("target_id"))


@pytest.mark.parametrize(
    "members, detail",
    [
        ('"metadata":[1]', "invalid type: sequence, expected a map at line 1 column 99"),
        ('"metadata":{"a":1,}', "trailing comma at line 1 column 107"),
        ('"metadata":{"a":{"b":tru}}', "expected ident at line 1 column 113"),
        ('"metadata":{"a":1e999}', "number out of range at line 1 column 109"),
        ('"tags":"t"', 'invalid type: string "t", expected a sequence at line 1 column 98'),
        ('"tags":["t",1]', "invalid type: integer `1`, expected a string at line 1 column 101"),
        ('"repetition_id":5', "invalid type: integer `5`, expected a string at line 1 column 105"),
        ('"repetition_id":""', "invalid identifier ``: identifier is empty at line 1 column 107"),
        ('"repetition_id":"r","tags":["\\x"]', "invalid escape at line 1 column 119"),
    ],
)
def test_build_fails_on_taken_members_as_table_reading_does(plan, members, detail):
    table = '{"rows":[{"observation_id":"o","sample_id":"s1"},{"observation_id":"p","sample_id":"s2",%s}]}' % members
    with pytest.raises(_ostrel.OstrelCompatibilityError) as built:
        _ostrel.build_coordinator_data_plan_envelope_json(json.dumps(SCHEMA), plan, table)
    assert str(built.value) == "serialization error: " + detail
    for read in (_ostrel.validate_sample_relation_table_json, _ostrel.sample_relation_table_fingerprint_json):
        with pytest.raises(_ostrel.OstrelCompatibilityError) as info:
            read(table)
        assert str(info.value) == str(built.value)


def test_building_without_relations(plan):
    a = _ostrel.build_coordinator_data_plan_envelope_json(json.dumps(SCHEMA), plan)
    b = _ostrel.build_coordinator_data_plan_envelope_json(json.dumps(SCHEMA), plan, None)
    assert a == b
    doc = json.loads(a)
    assert doc["relation_fingerprint"] is None and doc["coordinator_relations"] is None and doc["metadata"] == {}
    assert not {"data_content_fingerprint", "target_content_fingerprint", "predict_cohort"} & doc.keys()
    assert validate(a) is None


def table_with(**row):
    rows = json.loads(TABLE)["rows"]
    rows[1].update(row)
    return json.dumps({"rows": rows})


@pytest.mark.parametrize(
    "table, detail",
    [
        (table_with(sample_id="s7"), "relation references undeclared sample `s7`"),
        (table_with(target_id="zz"), "relation references undeclared source or target"),
        (table_with(source_id="other"), "relation references undeclared source or target"),
        (table_with(sample_id="s7", source_id="other"), "relation references undeclared sample `s7`"),
        (table_with(sample_id="a", augmented=True, origin_id="o2", target_id="zz"),
         "relation references undeclared source or target"),
        (TABLE.replace('"origin_id":"o1"', '"origin_id":"o2"').replace('"sample_id":"s2"', '"sample_id":"s8","augmented":true,"origin_id":"o1"'),
         "augmented relation origin is outside the schema"),
    ],
)
def test_build_cross_checks(plan, table, detail):
    with pytest.raises(_ostrel.OstrelContractError) as info:
        _ostrel.build_coordinator_data_plan_envelope_json(json.dumps(SCHEMA), plan, table)
    assert str(info.value) == "data contract validation failed: " + detail


def rows_table(*rows):
    return json.dumps({"rows": [dict(observation_id=f"o{k}", **row) for k, row in enumerate(rows)]})


UNDECLARED = {"sample_id": "s7"}
BAD_ORIGIN = {"sample_id": "a1", "augmented": True, "origin_id": "o9"}  # o9 holds an undeclared sample
ORIGIN_ROW = {"sample_id": "s8"}  # fails itself unless augmented


@pytest.mark.parametrize(
    "table, detail",
    [
        # The first row that fails against the schema, in document order,
        # whichever check catches it.
        (rows_table({"sample_id": "s1"}, UNDECLARED, {"sample_id": "s1", "target_id": "zz"}),
         "relation references undeclared sample `s7`"),
        (rows_table({"sample_id": "s1", "target_id": "zz"}, UNDECLARED),
         "relation references undeclared source or target"),
        (rows_table(BAD_ORIGIN, UNDECLARED, *[{"sample_id": "s1"}] * 7, ORIGIN_ROW | {"augmented": True, "origin_id": "o0"}),
         "augmented relation origin is outside the schema"),
        (rows_table(UNDECLARED, BAD_ORIGIN, *[{"sample_id": "s1"}] * 7, ORIGIN_ROW),
         "relation references undeclared sample `s7`"),
        # Within a row, its source and target before its origin.
        (rows_table(BAD_ORIGIN | {"target_id": "zz"}, *[{"sample_id": "s1"}] * 8, ORIGIN_ROW | {"augmented": True, "origin_id": "o0"}),
         "relation references undeclared source or target"),
        # A sample asked about again, by a row and by an origin.
        (rows_table({"sample_id": "s1"}, {"sample_id": "s1", "source_id": "other"}), "relation references undeclared source or target"),
        (rows_table({"sample_id": "s1"}, {"sample_id": "a1", "augmented": True, "origin_id": "o0"}, UNDECLARED),
         "relation references undeclared sample `s7`"),
        # A fault of the table itself wins over any earlier row's fault against
        # the schema.
        (rows_table(UNDECLARED, {"sample_id": "s1", "augmented": True}), "augmented observation `o1` has no origin_id"),
        (rows_table(UNDECLARED, {"sample_id": "s1", "group_id": "a"}, {"sample_id": "s1", "group_id": "b"}),
         "sample `s1` appears with conflicting groups `a` and `b`"),
        (rows_table(UNDECLARED, {"sample_id": "s1", "augmented": True, "origin_id": "o5"}),
         "origin `o5` is not present as an observation"),
    ],
)
def test_build_cross_checks_report_the_first_failing_row(plan, table, detail):
    with pytest.raises(_ostrel.OstrelContractError) as info:
        _ostrel.build_coordinator_data_plan_envelope_json(json.dumps(SCHEMA), plan, table)
    assert str(info.value) == "data contract validation failed: " + detail


def test_build_rejects_undeclared_plan_source(plan):
    schema = copy.deepcopy(SCHEMA)
    schema["sources"][0]["id"] = "other"
    with pytest.raises(_ostrel.OstrelContractError, match="plan references undeclared source `nir`"):
        _ostrel.build_coordinator_data_plan_envelope_json(json.dumps(schema), plan)


def test_build_reports_documents_in_argument_order(plan):
    with pytest.raises(_ostrel.OstrelCompatibilityError, match="at line 1 column 0"):
        _ostrel.build_coordinator_data_plan_envelope_json("", "", "")
    with pytest.raises(_ostrel.OstrelCompatibilityError, match="missing field `rows`"):
        _ostrel.build_coordinator_data_plan_envelope_json(json.dumps(SCHEMA), plan, "{}")


def relation(obs, sample, **kw):
    return dict(observation_id=obs, sample_id=sample, **kw)


def envelope_with(envelope, **changes):
    doc = json.loads(envelope)
    doc.update(changes)
    return doc


def cohort(records, role="inference", physical=None, origin=None, set_fp=None, target_fp=None, drop=()):
    """A predict cohort with fingerprints computed here from canonical texts."""
    physical = physical or sorted({r["sample_id"] for r in records})
    origin = origin or sorted({r.get("origin_sample_id") or r["sample_id"] for r in records})
    written = []
    for r in records:
        full = {"unit_level": "observation", "unit_id": None, "observation_id": r["observation_id"],
                "sample_id": r["sample_id"], "source_id": None, "rep_id": None, "target_id": None, "group_id": None,
                "origin_sample_id": r.get("origin_sample_id"), "derived_unit_id": None,
                "component_observation_ids": [], "sample_influence_weight": None, "quality_flag": None,
                "is_augmented": False}
        written.append(full)
    canon_set = json.dumps([{"effective_unit_id": r["observation_id"], **r} for r in
                            sorted(written, key=lambda r: r["observation_id"])], separators=(",", ":"))
    relation_fp = set_fp or sha(canon_set)
    body = {"role": role, "physical_sample_ids": physical, "origin_sample_ids": origin, "target_names": ["y"],
            "relation_fingerprint": relation_fp, "relations": {"records": written},
            "data_content_fingerprint": FULL, "target_content_fingerprint": target_fp}
    c = dict(body, cohort_fingerprint=sha(json.dumps(body, separators=(",", ":"))))
    if target_fp is None:
        del c["target_content_fingerprint"]
    for k in drop:
        del c[k]
    return c


def cohort_of_set_670():
    # A cohort whose relation fingerprint is the digest of the 670-byte
    # canonical text of these two records.
    records = [
        {"observation_id": "p2", "sample_id": "x1", "unit_level": "source_sample", "source_id": "nir"},
        {"observation_id": "p1", "sample_id": "x1", "unit_level": "physical_sample", "tags": ["t"]},
    ]
    assert len(SET_670) == 670
    body = {"role": "inference", "physical_sample_ids": ["x1"], "origin_sample_ids": ["x1"], "target_names": ["y"],
            "relation_fingerprint": sha(SET_670), "relations": {"records": records},
            "data_content_fingerprint": FULL}
    written = json.loads(SET_670)
    for w in written:
        del w["effective_unit_id"]
    written.reverse()  # document order: p2, then p1
    canon_body = dict(body, relations={"records": written}, target_content_fingerprint=None)
    body["cohort_fingerprint"] = sha(json.dumps(canon_body, separators=(",", ":")))
    return body


def v2(envelope, c, **changes):
    return envelope_with(envelope, schema_version=2, predict_cohort=c, **changes)


def test_version_2_envelopes(envelope):
    assert validate(v2(envelope, cohort_of_set_670())) is None
    inference = cohort([relation("q1", "t1"), relation("q2", "t2", origin_sample_id="t0")])
    assert validate(v2(envelope, inference)) is None
    assert validate(v2(envelope, inference, coordinator_relations=None, relation_fingerprint=None)) is None
    external = cohort([relation("q1", "t1")], role="external_test", target_fp=FULL.upper())
    assert validate(v2(envelope, external)) is None


@pytest.mark.parametrize(
    "make, detail",
    [
        (lambda e: v2(e, None), "envelope V2 requires predict_cohort"),
        (lambda e: v2(e, cohort([relation("q1", "t1")], physical=["t2", "t1"])),
         "predict cohort physical IDs must be nonempty, sorted and unique"),
        (lambda e: v2(e, cohort([relation("q1", "t1")], set_fp=FULL)),
         "predict cohort relation fingerprint does not match relations"),
        (lambda e: v2(e, cohort([relation("q1", "t1")], physical=["t1", "t2"])),
         "predict cohort IDs do not cover exactly its relations"),
        (lambda e: v2(e, cohort([relation("q1", "t1")], target_fp=FULL)),
         "external_test requires target content; inference forbids it"),
        (lambda e: v2(e, dict(cohort([relation("q1", "t1")]), cohort_fingerprint=FULL)),
         "predict cohort fingerprint does not match content"),
        (lambda e: v2(e, cohort([relation("q1", "s1")], role="external_test", target_fp=FULL)),
         "external_test cohort overlaps training physical/origin identities"),
        (lambda e: v2(e, cohort([relation("q1", "t1")], role="external_test", target_fp=FULL),
                      coordinator_relations=None, relation_fingerprint=None),
         "external_test requires coordinator_relations"),
        (lambda e: envelope_with(e, schema_version=3), "coordinator data-plan envelope uses unsupported schema_version 3, expected 1"),
        (lambda e: envelope_with(e, coordinator_relations=None), "relation_fingerprint requires coordinator_relations"),
        (lambda e: envelope_with(e, schema_fingerprint="abc"), "schema fingerprint must be a 64-character hex digest"),
        (lambda e: envelope_with(e, data_content_fingerprint="x" * 64), "data content fingerprint must be a 64-character hex digest"),
    ],
)
def test_envelope_rule_failures(envelope, make, detail):
    with pytest.raises(_ostrel.OstrelContractError) as info:
        validate(make(envelope))
    assert str(info.value) == "data contract validation failed: " + detail


def test_plan_fingerprint_mismatch(envelope):
    doc = json.loads(envelope)
    recorded = doc["plan_fingerprint"].upper()
    with pytest.raises(_ostrel.OstrelCompatibilityError) as info:
        validate(envelope_with(envelope, plan_fingerprint=recorded))
    e = info.value
    assert str(e) == f"plan fingerprint mismatch: expected {recorded}, actual {doc['plan_fingerprint']}"
    assert e.code == "fingerprint_mismatch"
    assert e.context_json == f'{{"actual":"{doc["plan_fingerprint"]}","expected":"{recorded}","kind":"plan"}}'


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda e: envelope_with(e, schema_version=2, comment="x"), "envelope V2 contains an unknown root field"),
        (lambda e: envelope_with(e, predict_cohort=None), "envelope V1 cannot carry predict_cohort"),
        (lambda e: envelope_with(e, schema_version="2", predict_cohort=None), "envelope V1 cannot carry predict_cohort"),
        (lambda e: envelope_with(e, schema_version="2"), 'invalid type: string "2", expected u32'),
        (lambda e: {k: v for k, v in json.loads(e).items() if k != "plan"}, "missing field `plan`"),
        (lambda e: v2(e, dict(cohort([relation("q1", "t1")]), extra=1)),
         "unknown field `extra`, expected one of `role`, `physical_sample_ids`, `origin_sample_ids`, `target_names`, "
         "`relation_fingerprint`, `relations`, `data_content_fingerprint`, `target_content_fingerprint`, `cohort_fingerprint`"),
        (lambda e: [], "invalid length 1, expected struct CoordinatorEnvelopeWire with 10 elements"),
    ],
)
def test_envelope_decoding_failures_have_no_position(envelope, make, message):
    with pytest.raises(_ostrel.OstrelCompatibilityError) as info:
        validate(make(envelope))
    assert str(info.value) == "serialization error: " + message


def test_envelope_decoding_details(envelope):
    # A repeated key keeps its last value; a null cohort under version 0 counts as absent.
    doc = envelope[:-1] + ',"plan_fingerprint":"' + "0" * 64 + '","plan_fingerprint":' + json.dumps(json.loads(envelope)["plan_fingerprint"]) + "}"
    assert validate(doc) is None
    with pytest.raises(_ostrel.OstrelContractError, match="unsupported schema_version 0"):
        validate(envelope_with(envelope, schema_version=0, predict_cohort=None))
    with pytest.raises(_ostrel.OstrelCompatibilityError, match=r"^serialization error: trailing comma at line 1 column \d+$"):
        validate(envelope[:-1] + ",}")



def _in_first_relation(envelope, member):
    at = envelope.index('"is_augmented"')
    return envelope[:at] + member + "," + envelope[at:]


@pytest.mark.parametrize(
    "make, message",
    [
        # Skipped values are still read as values: nesting limit, number range, escapes.
        (lambda e: e[:-1] + ',"note":' + "[" * 200 + "]" * 200 + "}", "recursion limit exceeded"),
        (lambda e: _in_first_relation(e, '"note":' + "[" * 200 + "]" * 200), "recursion limit exceeded"),
        (lambda e: e[:-1] + ',"note":1e400}', "number out of range"),
        (lambda e: _in_first_relation(e, '"note":-1e400'), "number out of range"),
        (lambda e: e[:-1] + ',"note":"\\ud800"}', "unexpected end of hex escape"),
    ],
)
def test_envelope_unknown_members_are_read_in_full(envelope, make, message):
    with pytest.raises(_ostrel.OstrelCompatibilityError) as info:
        validate(make(envelope))
    assert re.fullmatch(f"serialization error: {message} at line 1 column \\d+", str(info.value))


def test_envelope_repeated_record_member_keeps_the_last(envelope):
    assert validate(_in_first_relation(envelope, '"is_augmented":true')) is None
    with pytest.raises(_ostrel.OstrelContractError, match="combo relation requires derived_unit_id"):
        validate(_in_first_relation(envelope, '"unit_level":"observation","unit_level":"combo"'))

# ---- combo components --------------------------------------------------------------

COMBO = relation("c1", "s1", unit_level="combo", derived_unit_id="u", component_observation_ids=["o1"])


def v1_relations(envelope, records):
    return envelope_with(envelope, coordinator_relations={"records": records})


def cohort_relations(envelope, records):
    c = cohort([relation("q1", "t1")])
    c["relations"] = {"records": records}
    return v2(envelope, c)


def training_relations(envelope, records):
    c = cohort([relation("q1", "t1")], role="external_test", target_fp=FULL)
    return v2(envelope, c, coordinator_relations={"records": records})


@pytest.mark.parametrize("place", [v1_relations, cohort_relations, training_relations])
@pytest.mark.parametrize(
    "records, detail",
    [
        # A component is matched by any record of its id, not only the first:
        # here the third record satisfies the combo, and then repeats `o1`.
        ([COMBO, relation("o1", "s2"), relation("o1", "s1")], "duplicate coordinator observation `o1`"),
        ([COMBO, relation("o1", "s1"), relation("o1", "s2")], "duplicate coordinator observation `o1`"),
        ([COMBO, relation("o1", "s2")], "combo component is missing, repeated or belongs to another sample"),
        ([COMBO, relation("o2", "s1")], "combo component is missing, repeated or belongs to another sample"),
        ([dict(COMBO, component_observation_ids=["c1"])],
         "combo component is missing, repeated or belongs to another sample"),
        ([dict(COMBO, component_observation_ids=["o1", "o1"]), relation("o1", "s1")],
         "combo component is missing, repeated or belongs to another sample"),
        ([dict(COMBO, component_observation_ids=[]), relation("o1", "s1")],
         "combo relation has invalid identity or components"),
        ([relation("o1", "s1", component_observation_ids=["o2"]), relation("o2", "s1")],
         "component observations require a combo relation"),
        ([relation("o2", "s2"), COMBO, relation("o1", "s1")], None),
    ],
)
def test_combo_components(envelope, place, records, detail):
    assert_relation_set_outcome(envelope, place, records, detail)


def assert_relation_set_outcome(envelope, place, records, detail):
    """`detail` is the failure of the records placed in the envelope; None: they pass."""
    if detail is None and place is cohort_relations:
        # The set passed; the cohort's recorded fingerprint is that of other records.
        detail = "predict cohort relation fingerprint does not match relations"
    if detail is None:
        assert validate(place(envelope, records)) is None
        return
    with pytest.raises(_ostrel.OstrelContractError) as info:
        validate(place(envelope, records))
    assert str(info.value) == "data contract validation failed: " + detail


LONG = "o" + "x" * 20  # ids sharing their first 16 bytes


@pytest.mark.parametrize("place", [v1_relations, cohort_relations])
@pytest.mark.parametrize(
    "records, detail",
    [
        # The first failing record wins, with its first failing check.
        ([relation("o1", "s1"), relation("o2", "s2", unit_id="x"), relation("o3", "s1", unit_id="x"), relation("o1", "s3")],
         "coordinator relations contain duplicate unit IDs"),
        ([relation("o1", "s1"), relation("o1", "s2"), relation("o2", "s1", unit_id="o1")],
         "duplicate coordinator observation `o1`"),
        ([relation("o1", "s1"), relation("o1", "s2", rep_id=" ")], "duplicate coordinator observation `o1`"),
        ([relation("o1", "s1"), relation("o2", "s1", unit_level="source_sample"), relation("o1", "s2")],
         "source_sample relation requires source_id"),
        ([relation("o1", "s1", rep_id="\u0001"), relation("o2", "s1", unit_id="x"), relation("o3", "s1", unit_id="x")],
         "relation `o1` has invalid rep_id"),
        ([relation("o1", "s1", unit_id="u"), relation("o2", "s1", unit_id="u", sample_influence_weight=-1.0)],
         "coordinator relations contain duplicate unit IDs"),
        ([relation("o1", "s1", sample_influence_weight=0.0), relation("o2", "s1", unit_id="o1")],
         "relation sample_influence_weight must be finite and positive"),
        # Out of order, and units that are composed or as long as the key prefix.
        ([relation("o3", "s1"), relation("o1", "s1"), relation("o2", "s1"), relation("o1", "s2")],
         "duplicate coordinator observation `o1`"),
        ([relation("o3", "s1", unit_id="b"), relation("o1", "s1", unit_id="a"), relation("o2", "s1", unit_id="b")],
         "coordinator relations contain duplicate unit IDs"),
        ([relation("o1", "s1", unit_level="source_sample", source_id="nir"), relation("o2", "s1", unit_id="s1::nir")],
         "coordinator relations contain duplicate unit IDs"),
        ([relation(LONG + "2", "s1"), relation(LONG + "1", "s1"), relation(LONG + "2", "s2")],
         f"duplicate coordinator observation `{LONG}2`"),
        ([relation(LONG + "2", "s1", unit_id=LONG + "a"), relation(LONG + "1", "s1", unit_id=LONG + "b")], None),
    ],
)
def test_relation_set_reports_the_first_failing_record(envelope, place, records, detail):
    assert_relation_set_outcome(envelope, place, records, detail)


COHORT_RECORDS = [relation(f"q{k}", f"t{k % 3}") for k in range(5)]


@pytest.mark.parametrize("records", [COHORT_RECORDS, COHORT_RECORDS[::-1]], ids=["in order", "out of order"])
@pytest.mark.parametrize(
    "make, detail",
    [
        (lambda records: cohort(records), None),
        (lambda records: dict(cohort(records), cohort_fingerprint=FULL), "predict cohort fingerprint does not match content"),
        (lambda records: cohort(records, set_fp=FULL), "predict cohort relation fingerprint does not match relations"),
        (lambda records: cohort(records, physical=["t0", "t1", "t2", "t3"]),
         "predict cohort IDs do not cover exactly its relations"),
    ],
)
def test_cohort_fingerprints_whatever_the_record_order(envelope, records, make, detail):
    doc = v2(envelope, make(records))
    if detail is None:
        assert validate(doc) is None
        return
    with pytest.raises(_ostrel.OstrelContractError) as info:
        validate(doc)
    assert str(info.value) == "data contract validation failed: " + detail


@pytest.mark.parametrize(
    "samples, physical, origins, origin, ok",
    [
        (["t0", "t0", "t1", "t2"], ["t0", "t1", "t2"], {}, None, True),
        (["t2", "t0", "t1"], ["t0", "t1", "t2"], {}, None, True),
        (["t0", "t1", "t0"], ["t0", "t1"], {}, None, True),
        (["t1", "t1", "t2"], ["t0", "t1", "t2"], {}, None, False),
        (["t0", "t1"], ["t0", "t1", "t2"], {}, None, False),
        (["t0", "t2"], ["t0", "t1", "t2"], {}, None, False),
        (["t0", "t1", "t3"], ["t0", "t1"], {}, None, False),
        (["t0", "t1"], ["t0", "t1"], {0: "t5"}, ["t1", "t5"], True),
        (["t0", "t1"], ["t0", "t1"], {1: "t5"}, ["t0", "t5"], True),
        (["t0", "t1"], ["t0", "t1"], {0: "t5"}, ["t1"], False),
        (["t0", "t1"], ["t0", "t1"], {}, ["t0"], False),
    ],
)
def test_cohort_ids_cover_its_relations(envelope, samples, physical, origins, origin, ok):
    records = [relation(f"q{k}", s, **({"origin_sample_id": origins[k]} if k in origins else {}))
               for k, s in enumerate(samples)]
    doc = v2(envelope, cohort(records, physical=physical, origin=origin))
    if ok:
        assert validate(doc) is None
        return
    with pytest.raises(_ostrel.OstrelContractError) as info:
        validate(doc)
    assert str(info.value) == "data contract validation failed: predict cohort IDs do not cover exactly its relations"


def long_set(n, padded=range(0), **last):
    """`n` records (tens of thousands make over a MiB of text); those at `padded` carry a long
    quality flag, and the last one takes the members `last`."""
    pad = "x" * 3000
    records = [relation(f"q{k:05d}", f"t{k % 7}", **({"quality_flag": pad} if k in padded else {})) for k in range(n)]
    records[-1].update(last)
    return records


@pytest.mark.parametrize("place", [v1_relations, cohort_relations])
@pytest.mark.parametrize(
    "records, detail",
    [
        (long_set(30000), None),
        # Long first records, then many short ones; and the other way round.
        (long_set(30000, padded=range(16)), None),
        (long_set(1000, padded=range(16, 1000)), None),
        (long_set(30000, observation_id="q00000"), "duplicate coordinator observation `q00000`"),
        (long_set(30000, padded=range(16), unit_level="source_sample"), "source_sample relation requires source_id"),
    ],
    ids=["plain", "long first", "long rest", "repeat at end", "failure at end"],
)
def test_long_relation_sets(envelope, place, records, detail):
    assert_relation_set_outcome(envelope, place, records, detail)


@pytest.mark.parametrize("place", [v1_relations, cohort_relations])
@pytest.mark.parametrize("member", [{"sample_id": 5}, {"note": "\ud800"}, {"unit_level": "group"}])
def test_long_relation_sets_fail_to_decode_as_short_ones(envelope, place, member):
    def failure(records):
        records[-1].update(member)
        doc = json.dumps(place(envelope, records))
        with pytest.raises(_ostrel.OstrelCompatibilityError) as info:
            validate(doc)
        # A position, where given, lies in the last record.
        message, _, column = str(info.value).partition(" at line 1 column ")
        assert not column or int(column) > doc.rindex('{"observation_id"')
        return message, bool(column)

    assert failure(long_set(30000, padded=range(16))) == failure(long_set(3))


@pytest.mark.parametrize("order", [1, -1], ids=["in order", "out of order"])
def test_long_cohort_fingerprints(envelope, order):
    # Written out in full, a few thousand records make over a MiB of text.
    records = long_set(4000)[::order]
    assert validate(v2(envelope, cohort(records))) is None
    with pytest.raises(_ostrel.OstrelContractError, match="^data contract validation failed: predict cohort fingerprint"):
        validate(v2(envelope, dict(cohort(records), cohort_fingerprint=FULL)))
