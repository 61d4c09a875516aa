"""Dataset schema: decoding, output form, validation rules and fingerprint."""

import copy
import hashlib
import json
import random

import pytest

import _ostrel

FULL_DOC = (
    '{"dataset_id":"d1","sample_ids":["b","a"],"sources":[{"id":"nir","name":"NIR","type_id":"dense_signal",'
    '"modality":"spectral","granularity":"per_sample","sample_key":"sample_id","native_representation":'
    '{"id":"signal_1d","type_id":"dense_signal","rank":2,"axes":[{"name":"sample","kind":"sample"},'
    '{"name":"wavelength","kind":"wavelength","unit":"nm","size":3,"coordinate":{"dtype":"numeric",'
    '"ordered":true,"values":{"kind":"explicit","values":[1000,1002.5,1005]}}}],"container":"ndarray",'
    '"dtype":"float64","signal_type":"absorbance"}}]}'
)
FULL_CANONICAL = (
    '{"dataset_id":"d1","sample_ids":["a","b"],"sources":[{"id":"nir","name":"NIR","type_id":"dense_signal",'
    '"modality":"spectral","native_representation":{"id":"signal_1d","type_id":"dense_signal","rank":2,"axes":'
    '[{"name":"sample","kind":"sample","unit":null,"size":null,"variable":false},{"name":"wavelength",'
    '"kind":"wavelength","unit":"nm","size":3,"variable":false,"coordinate":{"dtype":"numeric","ordered":true,'
    '"values":{"kind":"explicit","values":[1000,1002.5,1005]}}}],"container":"ndarray","dtype":"float64",'
    '"sparse":false,"ragged":false,"signal_type":"absorbance"},"sample_key":"sample_id","granularity":"per_sample",'
    '"schema":{},"tags":{}}],"targets":{},"metadata":{}}'
)


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def fp(doc):
    return _ostrel.dataset_schema_fingerprint_json(doc if isinstance(doc, str) else json.dumps(doc))


def base():
    return json.loads(FULL_DOC)


def test_worked_examples_hash_their_canonical_text():
    minimal = '{"dataset_id":"d","sample_ids":["s1"],"sources":[],"targets":{},"metadata":{}}'
    assert len(minimal) == 78
    assert fp({"dataset_id": "d", "sample_ids": ["s1"], "sources": []}) == sha(minimal)
    assert fp(FULL_DOC) == sha(FULL_CANONICAL)
    # The canonical text is itself a valid document with the same fingerprint.
    assert fp(FULL_CANONICAL) == sha(FULL_CANONICAL)


@pytest.mark.parametrize("n", [5, 300])
@pytest.mark.parametrize("repeat", [None, "sample-with-a-long-name-", "sample-00000", "s"])
def test_many_sample_ids_in_byte_order(n, repeat):
    # Short ids, ids of 16 bytes and longer ones that begin with them, and
    # capitals, shuffled: the canonical text lists them in byte order, and a
    # repeat of any kind is found.
    ids = [f"{stem}{k:04d}" for k in range(n) for stem in ("s", "sample-00000", "sample-with-a-long-name-", "S-")]
    ids += ["sample-000000003-b", "sample-with-a-long-name-0003x"]
    random.Random(n).shuffle(ids)
    if repeat:
        ids.insert(len(ids) // 2, f"{repeat}{n // 2:04d}")
        for check in (_ostrel.validate_dataset_schema_json, _ostrel.dataset_schema_fingerprint_json):
            with pytest.raises(_ostrel.OstrelContractError) as info:
                check(json.dumps({"dataset_id": "d", "sample_ids": ids, "sources": []}))
            assert info.value.context == {"detail": "dataset schema contains duplicate sample ids"}
        return
    listed = ",".join(json.dumps(i) for i in sorted(ids, key=str.encode))
    canonical = f'{{"dataset_id":"d","sample_ids":[{listed}],"sources":[],"targets":{{}},"metadata":{{}}}}'
    assert fp({"dataset_id": "d", "sample_ids": ids, "sources": []}) == sha(canonical)


def test_large_schema_hashes_its_whole_canonical_text():
    # About a megabyte of canonical text, which the fingerprint hashes in
    # pieces as it writes it: every piece must count, once and in order.
    doc = json.loads(FULL_CANONICAL)
    template = doc["sources"][0]
    doc["sources"] = []
    for k in range(300):
        src = copy.deepcopy(template)
        src["id"] = f"s{k:04d}"
        axis = src["native_representation"]["axes"][1]
        values = [1000 + 3 * j if j % 10 == 0 else round(1000 + 3 * j + k * 0.001 + 0.5, 6) for j in range(300)]
        axis["size"] = len(values)
        axis["coordinate"]["values"]["values"] = values
        doc["sources"].append(src)
    text = json.dumps(doc, separators=(",", ":"))
    assert len(text) > 900_000
    assert fp(text) == sha(text)
    doc["sources"].reverse()
    assert fp(doc) == sha(text)


def with_source(mutate):
    doc = base()
    mutate(doc)
    return doc


def reorder(doc):
    doc["sample_ids"].reverse()
    second = copy.deepcopy(doc["sources"][0])
    second["id"] = "aaa"
    doc["sources"].append(second)
    return doc


@pytest.mark.parametrize(
    "a, b, same",
    [
        # Layout, key order, null vs absent and list order of ids do not count.
        (base(), json.loads(json.dumps(base(), indent=3, sort_keys=True)), True),
        (base(), with_source(lambda d: d["sources"][0]["native_representation"]["axes"][0].update(unit=None)), True),
        (reorder(base()), with_source(lambda d: reorder(d)["sources"].reverse()), True),
        (with_source(lambda d: d["sources"][0].update(tags={"b": 1, "a": 2})),
         with_source(lambda d: d["sources"][0].update(tags={"a": 2, "b": 1})), True),
        (with_source(lambda d: d["sources"][0].update(extra=[1, 2])), base(), True),
        # Every value counts, number kinds inside free values included.
        (with_source(lambda d: d["sources"][0].update(tags={"a": 1})),
         with_source(lambda d: d["sources"][0].update(tags={"a": 1.0})), False),
        (base(), with_source(lambda d: d["sources"][0]["native_representation"]["axes"].reverse()), False),
        (base(), with_source(lambda d: d["sources"][0]["native_representation"]["axes"][1]["coordinate"]["values"]
                             ["values"].reverse()), False),
        (base(), with_source(lambda d: d.update(dataset_id="d1 ")), False),
    ],
)
def test_fingerprint_invariance_and_sensitivity(a, b, same):
    assert (fp(a) == fp(b)) is same


def grid_schema(start, step=2):
    axes = [
        {"name": "sample", "kind": "sample"},
        {"name": "wl", "kind": "wavelength", "size": 4,
         "coordinate": {"dtype": "numeric", "ordered": True, "values": {"kind": "regular_grid", "start": start, "step": step}}},
    ]
    rep = {"id": "r", "type_id": "t", "rank": 2, "axes": axes, "container": "ndarray", "dtype": None}
    src = {"id": "s", "name": "S", "type_id": "t", "modality": "m", "native_representation": rep,
           "sample_key": "k", "granularity": "per_sample"}
    return {"dataset_id": "d", "sample_ids": ["x"], "sources": [src]}


def grid_canonical(start_text, step_text="2.0"):
    return (
        '{"dataset_id":"d","sample_ids":["x"],"sources":[{"id":"s","name":"S","type_id":"t","modality":"m",'
        '"native_representation":{"id":"r","type_id":"t","rank":2,"axes":[{"name":"sample","kind":"sample",'
        '"unit":null,"size":null,"variable":false},{"name":"wl","kind":"wavelength","unit":null,"size":4,'
        '"variable":false,"coordinate":{"dtype":"numeric","ordered":true,"values":{"kind":"regular_grid",'
        f'"start":{start_text},"step":{step_text}}}}}}}],"container":"ndarray","dtype":null,"sparse":false,'
        '"ragged":false},"sample_key":"k","granularity":"per_sample","schema":{},"tags":{}}],"targets":{},"metadata":{}}'
    )


@pytest.mark.parametrize(
    "start, text", [(400, "400.0"), (1e16, "1e+16"), (0.00001, "0.00001"), (0.000001, "1e-6"), (-0.0, "-0.0")]
)
def test_float_notation_in_canonical_text(start, text):
    assert fp(grid_schema(start)) == sha(grid_canonical(text))


def test_strings_are_escaped_only_where_needed():
    doc = grid_schema(1)
    doc["dataset_id"] = 'a\tb"c\u0001é/\u2028'
    text = grid_canonical("1.0").replace('"dataset_id":"d"', '"dataset_id":"a\\tb\\"c\\u0001é/\u2028"')
    assert fp(doc) == sha(text)


def rep(**over):
    r = {"id": "r", "type_id": "t", "rank": 1, "axes": [{"name": "sample", "kind": "sample"}], "container": "c", "dtype": None}
    r.update(over)
    return r


def schema(**over):
    s = {"dataset_id": "d", "sample_ids": ["a"], "sources": []}
    s.update(over)
    return s


def source(sid="s", **over):
    s = {"id": sid, "name": "n", "type_id": "t", "modality": "m", "native_representation": rep(),
         "sample_key": "k", "granularity": "per_sample"}
    s.update(over)
    return s


def axis(name="wl", **over):
    a = {"name": name, "kind": "wavelength"}
    a.update(over)
    return a


def coord(values, dtype="numeric", ordered=True):
    return {"dtype": dtype, "ordered": ordered, "values": {"kind": "explicit", "values": values}}


def with_axis(ax):
    return schema(targets={"y": rep(rank=2, axes=[{"name": "sample", "kind": "sample"}, ax])})


def contract(c, axes=None, rank=2, ragged=False):
    axes = axes or [{"name": "sample", "kind": "sample"}, axis(size=10)]
    return schema(sources=[source(native_representation=rep(rank=rank, axes=axes, ragged=ragged), shape_contract=c)])


VALID = [
    schema(),
    schema(sample_ids=["a", "A"]),
    schema(targets={"y": rep(rank=0, axes=[], container="graph_batch")}),
    schema(targets={"y": rep(ragged=True)}),
    schema(groups=[{"id": "g", "kind": "subject", "column": "c"}],
           folds=[{"id": "f", "group_id": "g"}]),
    schema(folds=[{"id": "f", "group_id": "g"}], groups=[{"id": "g", "kind": "subject", "column": "c"}]),
    contract({"axis_sizes": {"wl": {"min": 10, "max": 10, "exact": 10}}}),
    contract({"axis_sizes": {"wl": {"min": 1}}}, axes=[{"name": "sample", "kind": "sample"}, axis(variable=True)]),
    with_axis(axis(size=100, coordinate={"dtype": "numeric", "ordered": True,
                                         "values": {"kind": "regular_grid", "start": 1000.0, "step": -2.5}})),
    with_axis(axis(coordinate=coord([1, 2.5, 1e3]))),
    with_axis(axis(coordinate=coord([3, 2, 1]))),
    with_axis(axis(coordinate=coord([1, 3, 2], ordered=False))),
    with_axis(axis(coordinate=coord([7]))),
    with_axis(axis(coordinate=coord(["b", "a"], "categorical"))),
    with_axis(axis(coordinate=coord([" "], "categorical"))),
    with_axis(axis(coordinate=coord(["2024-02-29T00:00:00Z", "2000-02-29T00:00:00Z", "0000-02-29T00:00:00Z"], "datetime"))),
]


@pytest.mark.parametrize("doc", VALID)
def test_valid_schemas(doc):
    assert _ostrel.validate_dataset_schema_json(json.dumps(doc)) is None


G = {"id": "g", "kind": "subject", "column": "c"}

INVALID = [
    (schema(dataset_id="\u00a0\u3000"), "dataset id must not be empty"),
    (schema(sample_ids=[]), "dataset schema must contain at least one sample"),
    (schema(sample_ids=["a", "b", "a"]), "dataset schema contains duplicate sample ids"),
    (schema(sources=[source(), source(name=" ")]), "duplicate source id `s`"),
    (schema(sources=[source(name="")]), "source `s` has an empty name"),
    (schema(sources=[source(sample_key="\t")]), "source `s` has an empty sample key"),
    (schema(targets={"b": rep(id="rb", container=""), "a": rep(id="ra", container=" ")}),
     "representation `ra` has an empty container"),
    (schema(targets={"y": rep(rank=None)}), "representation `r` with no rank must be ragged"),
    (schema(targets={"y": rep(rank=2)}), "representation `r` has rank 2 but 1 axes"),
    (schema(targets={"y": rep(rank=0, axes=[], container="table")}), "representation `r` has no sample axis"),
    (schema(targets={"y": rep(rank=0, axes=[], container=" graph_batch")}), "representation `r` has no sample axis"),
    (schema(metadata={"": rep(axes=[{"name": " ", "kind": "sample"}])}), "axis name is empty"),
    (with_axis(axis(size=3, variable=True)), "axis `wl` cannot be both variable and sized"),
    (with_axis(axis(unit=" ")), "axis `wl` has an empty unit"),
    (schema(metadata_schema={}), "metadata schema declares no fields"),
    (schema(metadata_schema={"fields": {" ": {"kind": "string"}}}), "metadata schema contains an empty field name"),
    (schema(metadata_schema={"fields": {"site": {"kind": "categorical"}}}),
     "metadata field `site` is categorical but declares no allowed_values"),
    (schema(metadata_schema={"fields": {"w": {"kind": "number", "unit": ""}}}), "metadata field `w` has an empty unit"),
    (schema(groups=[G, G]), "duplicate group id `g`"),
    (schema(groups=[dict(G, source_id="nope", column=" ")]), "group `g` references unknown source `nope`"),
    (schema(groups=[dict(G, column=" ")]), "group `g` has an empty column"),
    (schema(groups=[dict(G, metadata={" ": 1})]), "group `g` metadata contains an empty key"),
    (schema(folds=[{"id": "f", "split_column": "s"}] * 2), "duplicate fold id `f`"),
    (schema(folds=[{"id": "f", "group_id": "g"}]), "fold `f` references unknown group `g`"),
    (schema(folds=[{"id": " "}]), "fold id is empty"),
    (schema(folds=[{"id": "f"}]), "fold `f` declares neither group_id nor split_column"),
    (schema(folds=[{"id": "f", "split_column": " "}]), "fold `f` has an empty split_column"),
    (schema(folds=[{"id": "f", "split_column": "s", "metadata": {"": 1}}]), "fold `f` metadata contains an empty key"),
    # Shape contracts.
    (contract({}), "shape contract must constrain rank or at least one axis"),
    (contract({"axis_sizes": {" ": {"min": 1}}}), "shape contract contains an empty axis name"),
    (contract({"axis_sizes": {"wl": {}}}), "shape contract for axis `wl` does not constrain the size"),
    (contract({"axis_sizes": {"wl": {"min": 5, "max": 4}}}), "shape contract for axis `wl` has min 5 greater than max 4"),
    (contract({"axis_sizes": {"wl": {"min": 5, "exact": 4}}}), "shape contract for axis `wl` exact size 4 is below min 5"),
    (contract({"axis_sizes": {"wl": {"max": 5, "exact": 6}}}), "shape contract for axis `wl` exact size 6 is above max 5"),
    (contract({"rank": 2}, rank=None, ragged=True),
     "source `s` shape contract expects rank 2 but representation `r` has None"),
    (contract({"rank": 3}), "source `s` shape contract expects rank 3 but representation `r` has 2"),
    (contract({"rank": 2}, ragged=True), "source `s` shape contract does not allow ragged representation `r`"),
    (contract({"axis_sizes": {"x": {"min": 1}}}), "source `s` shape contract references missing axis `x`"),
    (contract({"axis_sizes": {"wl": {"exact": 11}}}), "source `s` axis `wl` size 10 violates shape contract"),
    (contract({"axis_sizes": {"wl": {"min": 1}}}, axes=[{"name": "sample", "kind": "sample"}, axis()]),
     "source `s` axis `wl` has no concrete size for shape contract"),
    # Coordinates.
    (with_axis(axis(variable=True, coordinate=coord([]))), "axis `wl` cannot carry coordinates while variable"),
    (with_axis(axis(coordinate={"dtype": "datetime", "values": {"kind": "regular_grid", "start": 0, "step": 1}})),
     "axis `wl` regular-grid coordinates require numeric dtype"),
    (with_axis(axis(coordinate={"dtype": "numeric", "values": {"kind": "regular_grid", "start": 0, "step": 1}})),
     "axis `wl` regular-grid coordinates require a known axis size"),
    (with_axis(axis(size=3, coordinate={"dtype": "numeric", "ordered": True, "values": {"kind": "regular_grid", "start": 0, "step": -0.0}})),
     "axis `wl` regular-grid step must be non-zero"),
    (with_axis(axis(size=3, coordinate={"dtype": "numeric", "values": {"kind": "regular_grid", "start": 0, "step": 1}})),
     "axis `wl` regular-grid coordinates are inherently ordered; set ordered=true"),
    (with_axis(axis(coordinate=coord([]))), "axis `wl` has empty explicit coordinates"),
    (with_axis(axis(size=4, coordinate=coord([1, 2, 3]))), "axis `wl` has 3 coordinates for size 4"),
    (with_axis(axis(coordinate=coord([1, "1"]))), 'axis `wl` numeric coordinate `"1"` is not a finite number'),
    (with_axis(axis(coordinate=coord([1, 1, 2]))), "axis `wl` ordered coordinates must be strictly monotonic"),
    (with_axis(axis(coordinate=coord([1, 3, 2]))), "axis `wl` ordered coordinates must be strictly monotonic"),
    # A value that is no finite number is reported before a break in the order met earlier.
    (with_axis(axis(coordinate=coord([3, 2, 2, None]))), "axis `wl` numeric coordinate `null` is not a finite number"),
    (with_axis(axis(coordinate=coord([5, 3, 4]))), "axis `wl` ordered coordinates must be strictly monotonic"),
    (with_axis(axis(coordinate=coord([9007199254740993, 9007199254740992]))),
     "axis `wl` ordered coordinates must be strictly monotonic"),
    (with_axis(axis(coordinate=coord(["a", "b", "a"], "categorical"))), "axis `wl` categorical coordinate `a` is duplicated"),
    (with_axis(axis(coordinate=coord([""], "categorical"))), 'axis `wl` categorical coordinate `""` is not a non-empty string'),
    (with_axis(axis(coordinate=coord([1], "datetime"))), "axis `wl` datetime coordinate `1` is not a string"),
    *[
        (with_axis(axis(coordinate=coord([stamp], "datetime"))),
         f"axis `wl` datetime coordinate `{stamp}` is not canonical RFC 3339 UTC seconds (YYYY-MM-DDThh:mm:ssZ)")
        for stamp in ["2023-02-29T00:00:00Z", "1900-02-29T00:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01T00:00:60Z",
                      "2024-01-01T00:00:00.5Z", "2024-01-01T00:00:00+00:00", "2024-01-01t00:00:00Z", "2024-01-01"]
    ],
    (with_axis(axis(coordinate=coord(["2024-01-01T00:00:00Z"] * 2, "datetime"))),
     "axis `wl` ordered coordinates must be strictly monotonic"),
]


@pytest.mark.parametrize("doc, detail", INVALID)
def test_rule_failures(doc, detail):
    with pytest.raises(_ostrel.OstrelContractError) as info:
        _ostrel.validate_dataset_schema_json(json.dumps(doc))
    e = info.value
    assert str(e) == "data contract validation failed: " + detail
    assert (e.category, e.code, e.severity, e.context) == ("data", "data_contract_validation", "error", {"detail": detail})
    # The fingerprint validates first and fails the same way.
    with pytest.raises(_ostrel.OstrelContractError, match="^data contract validation failed: "):
        _ostrel.dataset_schema_fingerprint_json(json.dumps(doc))


def test_descriptor_of_a_rule_failure():
    with pytest.raises(_ostrel.OstrelContractError) as info:
        _ostrel.validate_dataset_schema_json(json.dumps(schema(sources=[source(), source()])))
    e = info.value
    assert e.descriptor_json == (
        '{"category":"data","code":"data_contract_validation","severity":"error",'
        '"message":"data contract validation failed: duplicate source id `s`",'
        '"remediation_hint":"Fix the data contract inputs, schema, handles or coordinator request before retrying.",'
        '"context":{"detail":"duplicate source id `s`"}}'
    )
    assert e.context_json == '{"detail":"duplicate source id `s`"}'
    assert json.loads(e.descriptor_json)["context"] == e.context
    assert e.args == ("data contract validation failed: duplicate source id `s`",)


@pytest.mark.parametrize(
    "doc, message",
    [
        (schema(targets={"y": rep(axes=[{"name": "sample", "kind": "sample", "label": "x"}])}),
         "unknown field `label`, expected one of `name`, `kind`, `unit`, `size`, `variable`, `coordinate`"),
        (schema(targets={"y": rep(axes=[{"name": "sample", "kind": "sample", "variable": None}])}),
         "invalid type: null, expected a boolean"),
        (schema(targets={"y": rep(axes=[{"name": "sample", "kind": "sample", "size": -3}])}),
         "invalid value: integer `-3`, expected usize"),
        (schema(targets={"y": rep(axes=[{"name": "sample", "kind": "sample", "size": 3.0}])}),
         "invalid type: floating point `3.0`, expected usize"),
        (schema(groups=[{"id": "g 1", "kind": "subject", "column": "c"}]),
         "invalid identifier `g 1`: identifier contains unsupported characters"),
        (schema(sample_ids=[""]), "invalid identifier ``: identifier is empty"),
    ],
)
def test_decoding_failures(doc, message):
    with pytest.raises(_ostrel.OstrelCompatibilityError) as info:
        _ostrel.validate_dataset_schema_json(json.dumps(doc, separators=(",", ":")))
    assert str(info.value).startswith("serialization error: " + message + " at line 1 column ")


def test_lenient_decoding():
    doc = json.dumps(schema(extra={"ignored": [1, {"deep": None}]}, metadata={"": rep()},
                            folds=[{"id": "fold one", "split_column": "s"}]))
    assert _ostrel.validate_dataset_schema_json(doc) is None
    # A repeated map key keeps its later value; a repeated field is refused.
    bad, good = json.dumps(rep(container=" ")), json.dumps(rep())
    assert _ostrel.validate_dataset_schema_json(doc[:-1] + f', "targets": {{"y": {bad}, "y": {good}}}}}') is None
    with pytest.raises(_ostrel.OstrelContractError, match="empty container"):
        _ostrel.validate_dataset_schema_json(doc[:-1] + f', "targets": {{"y": {good}, "y": {bad}}}}}')
    with pytest.raises(_ostrel.OstrelCompatibilityError, match="duplicate field `targets`"):
        _ostrel.validate_dataset_schema_json('{"targets":{},"targets":{}}')


# Explicit coordinate lists are held compactly while they hold only numbers,
# and as generic values otherwise (also in the positional form of the
# coordinate values): both must read, fail and write alike.
def coord_doc(values_text, dtype="numeric", ordered=False, positional=False, size="null"):
    values = f'["explicit",{values_text}]' if positional else f'{{"kind":"explicit","values":{values_text}}}'
    return (
        '{"dataset_id":"d","sample_ids":["x"],"sources":[{"id":"s","name":"S","type_id":"t","modality":"m",'
        '"native_representation":{"id":"r","type_id":"t","rank":2,"axes":[{"name":"sample","kind":"sample",'
        f'"unit":null,"size":null,"variable":false}},{{"name":"wl","kind":"wavelength","unit":null,"size":{size},'
        f'"variable":false,"coordinate":{{"dtype":"{dtype}","ordered":{str(ordered).lower()},"values":{values}}}}}],'
        '"container":"ndarray","dtype":null,"sparse":false,"ragged":false},"sample_key":"k","granularity":"per_sample",'
        '"schema":{},"tags":{}}],"targets":{},"metadata":{}}'
    )


@pytest.mark.parametrize(
    "values, written",
    [
        ("[1000,1002.5,1005]", "[1000,1002.5,1005]"),
        ("[-0, 0, 0.0, -0.0]", "[-0.0,0,0.0,-0.0]"),
        # Trailing zeros, exponents, the edges of the positional range and of
        # 15 significant digits, where the writer must search for digits.
        ("[1.50,1e2,1E-2,2.5e-7,0.00001,0.000001,0.0000099999,123456789012345.6,99999999999999.99,"
         "999999999999999.9,1e15,1e16,0.30000000000000004,0.1234567890123456789]",
         "[1.5,100.0,0.01,2.5e-7,0.00001,1e-6,9.9999e-6,123456789012345.6,99999999999999.98,"
         "999999999999999.9,1000000000000000.0,1e+16,0.30000000000000004,0.12345678901234568]"),
        # Integers keep their kind, at and beyond 2^53 and 64 bits.
        ("[9007199254740992,9007199254740993,-9007199254740993,18446744073709551615,-9223372036854775808,"
         "18446744073709551616,-9223372036854775809]",
         "[9007199254740992,9007199254740993,-9007199254740993,18446744073709551615,-9223372036854775808,"
         "1.8446744073709552e+19,-9.223372036854776e+18]"),
        ('[ 1.25 ,\n\t-3 ,7]', "[1.25,-3,7]"),
        ("[" + ",".join(f"{900 + k * 0.5:.4f}" for k in range(3000)) + "]",
         "[" + ",".join(repr(900 + k * 0.5) for k in range(3000)) + "]"),
    ],
)
def test_numeric_coordinates_are_written_as_read(values, written):
    want = sha(coord_doc(written))
    assert fp(coord_doc(values)) == want
    assert fp(coord_doc(values, positional=True)) == want


LONG = ",".join(str(k) for k in range(1, 2000))


@pytest.mark.parametrize(
    "values, dtype, ordered, size, detail",
    [
        ("[]", "numeric", True, "null", "has empty explicit coordinates"),
        ("[1.5,2.5]", "numeric", True, "3", "has 2 coordinates for size 3"),
        (f"[{LONG},\"x\"]", "numeric", False, "null", 'numeric coordinate `"x"` is not a finite number'),
        (f"[{LONG},[2.50]]", "numeric", False, "null", "numeric coordinate `[2.5]` is not a finite number"),
        ('[1,{"b":1.0,"a":true}]', "numeric", False, "null",
         'numeric coordinate `{"a":true,"b":1.0}` is not a finite number'),
        ("[true,1]", "numeric", False, "null", "numeric coordinate `true` is not a finite number"),
        # Order is on the converted floats.
        ("[1,1.0]", "numeric", True, "null", "ordered coordinates must be strictly monotonic"),
        ("[2.5,1,-0.0,0]", "numeric", True, "null", "ordered coordinates must be strictly monotonic"),
        (f"[{LONG},1999]", "numeric", True, "null", "ordered coordinates must be strictly monotonic"),
        ("[18446744073709551615,18446744073709551614]", "numeric", True, "null",
         "ordered coordinates must be strictly monotonic"),
        # A number where a string belongs is shown as the writer writes it.
        ("[1.50,\"a\"]", "categorical", False, "null", "categorical coordinate `1.5` is not a non-empty string"),
        ("[9007199254740993]", "categorical", False, "null",
         "categorical coordinate `9007199254740993` is not a non-empty string"),
        ("[-0]", "categorical", False, "null", "categorical coordinate `-0.0` is not a non-empty string"),
        ("[2.5e-7,1]", "datetime", False, "null", "datetime coordinate `2.5e-7` is not a string"),
        ("[-9223372036854775808]", "datetime", False, "null",
         "datetime coordinate `-9223372036854775808` is not a string"),
        ("[12345678901234567890123]", "datetime", False, "null",
         "datetime coordinate `1.2345678901234568e+22` is not a string"),
    ],
)
def test_coordinate_list_failures(values, dtype, ordered, size, detail):
    for positional in (False, True):
        doc = coord_doc(values, dtype, ordered, positional, size)
        with pytest.raises(_ostrel.OstrelContractError) as info:
            _ostrel.validate_dataset_schema_json(doc)
        assert str(info.value) == "data contract validation failed: axis `wl` " + detail


@pytest.mark.parametrize(
    "values, at, description",
    [
        ("[1.5,]", 6, "trailing comma"),
        ("[1.5 2]", 6, "expected `,` or `]`"),
        ("[1.5,-]", 7, "invalid number"),
        ("[1.5,01]", 7, "invalid number"),
        ("[1.5,2.]", 8, "invalid number"),
        ("[1.5,1e999]", 10, "number out of range"),
        ("[1.5,1e]", 8, "invalid number"),
        ("[1.5,nul]", 9, "expected ident"),
        ("[1.5,[1,]]", 9, "trailing comma"),
    ],
)
def test_coordinate_list_syntax_errors_keep_their_positions(values, at, description):
    # `at`: the column counted from the start of the list text (the byte at
    # fault counts as read); the document is one line.
    doc = coord_doc(values)
    column = doc.index('"values":{"kind":"explicit","values":') + len('"values":{"kind":"explicit","values":') + at
    with pytest.raises(_ostrel.OstrelCompatibilityError) as info:
        _ostrel.validate_dataset_schema_json(doc)
    assert str(info.value) == f"serialization error: {description} at line 1 column {column}"


def test_a_values_list_beside_a_grid_is_read_and_skipped():
    grid = '{"kind":"regular_grid","start":1,"values":[1,"x"],"step":2,"values":[1.5]}'
    doc = coord_doc("[]", ordered=True, size="3").replace('{"kind":"explicit","values":[]}', grid)
    assert _ostrel.validate_dataset_schema_json(doc) is None
    with pytest.raises(_ostrel.OstrelCompatibilityError, match="^serialization error: expected `,` or `]` at line 1 "):
        _ostrel.validate_dataset_schema_json(doc.replace('[1,"x"]', "[1 2]"))
    explicit = '{"values":[2.5,1],"kind":"explicit","values":[1]}'
    with pytest.raises(_ostrel.OstrelCompatibilityError, match="^serialization error: duplicate field `values` at line 1 "):
        _ostrel.validate_dataset_schema_json(coord_doc("[]").replace('{"kind":"explicit","values":[]}', explicit))
