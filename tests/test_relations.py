"""Sample relation tables: decoding, validation rules (and the order in which
they fire) and the fingerprint."""

import hashlib
import json
import random

import pytest

import _ostrel

EXAMPLE = (
    '{"rows":[{"observation_id":"o2","sample_id":"s1","augmented":true,"origin_id":"o1","tags":["b","a"],'
    '"augmentation":{"transform_id":"t"}},{"observation_id":"o1","sample_id":"s1","excluded":true}]}'
)
EXAMPLE_CANONICAL = (
    '{"rows":[{"observation_id":"o1","sample_id":"s1","source_id":null,"target_id":null,"group_id":null,'
    '"origin_id":null,"repetition_id":null,"augmented":false,"excluded":true,"metadata":{}},'
    '{"observation_id":"o2","sample_id":"s1","source_id":null,"target_id":null,"group_id":null,'
    '"origin_id":"o1","repetition_id":null,"augmented":true,"excluded":false,"metadata":{},"tags":["b","a"],'
    '"augmentation":{"transform_id":"t"}}]}'
)
HEX = "0123456789abcdef" * 4


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def fp(doc):
    return _ostrel.sample_relation_table_fingerprint_json(doc if isinstance(doc, str) else json.dumps(doc))


def row(oid, sample="s1", **fields):
    return {"observation_id": oid, "sample_id": sample, **fields}


def table(*rows):
    return {"rows": list(rows)}


def aug(oid, origin, sample="s1", **fields):
    return row(oid, sample, augmented=True, origin_id=origin, **fields)


# ---- the fingerprint ---------------------------------------------------------------


def test_worked_example_hashes_its_canonical_text():
    assert len(EXAMPLE_CANONICAL) == 417
    assert fp(EXAMPLE) == sha(EXAMPLE_CANONICAL)
    # The canonical text is itself a valid table with the same fingerprint.
    assert fp(EXAMPLE_CANONICAL) == sha(EXAMPLE_CANONICAL)
    assert _ostrel.validate_sample_relation_table_json(EXAMPLE) is None


def reference_canonical(doc):
    """The canonical text written out in Python: rows sorted by id, keys in
    declaration order, the documented omissions, maps sorted by key."""

    def value(v):
        if isinstance(v, dict):
            return {k: value(v[k]) for k in sorted(v, key=lambda k: k.encode())}
        if isinstance(v, list):
            return [value(e) for e in v]
        return v

    rows = []
    for r in sorted(doc["rows"], key=lambda r: r["observation_id"].encode()):
        out = {k: r.get(k) for k in ("observation_id", "sample_id", "source_id", "target_id", "group_id",
                                     "origin_id", "repetition_id")}
        out["augmented"] = r.get("augmented", False)
        out["excluded"] = r.get("excluded", False)
        out["metadata"] = value(r.get("metadata", {}))
        if r.get("tags"):
            out["tags"] = r["tags"]
        if r.get("augmentation") is not None:
            a = r["augmentation"]
            out["augmentation"] = {"transform_id": a["transform_id"]}
            if a.get("params_fingerprint") is not None:
                out["augmentation"]["params_fingerprint"] = a["params_fingerprint"]
            if a.get("metadata"):
                out["augmentation"]["metadata"] = value(a["metadata"])
        rows.append(out)
    return json.dumps({"rows": rows}, separators=(",", ":"), ensure_ascii=False)


def generated_table(n, seed):
    """Shuffled rows, full and bare, whose ids share long prefixes and differ
    in length, so that ordering by bytes is really exercised."""
    rng = random.Random(seed)
    stems = ["o", "obs-", "observation-with-a-long-name-", "observation-with-a-long-name", "A", "obs_"]
    ids = sorted({rng.choice(stems) + str(rng.randrange(10 * n)) for _ in range(2 * n)})[:n]
    rng.shuffle(ids)
    rows = []
    for k, oid in enumerate(ids):
        if k % 3 == 2:
            # Bare rows, whose canonical text is several times their own.
            rows.append(row(oid, f"s{k % 7}"))
            continue
        r = row(oid, f"s{k % 7}", source_id=rng.choice([None, "nir", "mir"]), group_id=f"g{k % 7 % 3}",
                repetition_id=f"r{k % 3}", excluded=k % 5 == 0,
                metadata={"z": k, "a": {"y": [1, -2, "é\t\"\u0001/"], "b": None}, "m": k % 2 == 0},
                tags=["t2", "t1"][: k % 3])
        if k and k % 4 == 0:
            r.update(augmented=True, origin_id=ids[k - 1],
                     augmentation={"transform_id": "noise", "params_fingerprint": HEX.upper(),
                                   "metadata": {"sigma": 2, "kind": "gauss"}})
        rows.append(r)
    return table(*rows)


@pytest.mark.parametrize("n, seed", [(1, 0), (40, 1), (3000, 2)])
def test_fingerprint_matches_a_reference_canonical_text(n, seed):
    doc = generated_table(n, seed)
    assert fp(doc) == sha(reference_canonical(doc))


def test_positional_and_object_forms_fingerprint_alike():
    objects = table(row("o1", source_id="nir", tags=["x"]), aug("o2", "o1", augmentation={"transform_id": "t"}))
    positional = [[
        ["o1", "s1", "nir", None, None, None, None, False, False, {}, ["x"]],
        ["o2", "s1", None, None, None, "o1", None, True, False, {}, [], ["t"]],
    ]]
    assert fp(positional) == fp(objects)


def variant(**changes):
    base = table(row("o1", source_id="nir", metadata={"k": 1, "j": [1, 2]}, tags=["b", "a"]),
                 aug("o2", "o1", augmentation={"transform_id": "t", "metadata": {"x": 1}}))
    for path, value in changes.items():
        index, key = path.split("__")
        base["rows"][int(index[1:])][key] = value
    return base


BASE_FP = fp(variant())


@pytest.mark.parametrize(
    "doc",
    [
        table(*reversed(variant()["rows"])),
        json.dumps(variant(), indent=2, sort_keys=True),
        variant(r0__target_id=None, r0__group_id=None, r0__augmentation=None),
        variant(r0__metadata={"j": [1, 2], "k": 1}),
        {**variant(), "version": 3, "extra": {"rows": []}},
        variant(r0__unknown={"deep": [1]}),
        variant(r1__augmentation={"transform_id": "t", "metadata": {"x": 1}, "params_fingerprint": None}),
    ],
    ids=["row order", "layout and key order", "null for absent", "metadata key order", "unknown top-level keys",
         "unknown row key", "null params_fingerprint"],
)
def test_fingerprint_ignores(doc):
    assert fp(doc) == BASE_FP


@pytest.mark.parametrize(
    "doc",
    [
        variant(r0__tags=["a", "b"]),
        variant(r0__metadata={"k": 1.0, "j": [1, 2]}),
        variant(r0__metadata={"k": 1, "j": [2, 1]}),
        variant(r0__excluded=True),
        variant(r0__repetition_id="r1"),
        variant(r1__augmentation={"transform_id": "t", "metadata": {"x": 1}, "params_fingerprint": HEX}),
        variant(r1__augmentation={"transform_id": "u", "metadata": {"x": 1}}),
    ],
    ids=["tags order", "number kind", "list order in metadata", "excluded", "repetition", "params", "transform"],
)
def test_fingerprint_depends_on(doc):
    assert fp(doc) != BASE_FP


# ---- validation --------------------------------------------------------------------


def expect_rule(doc, detail):
    text = doc if isinstance(doc, str) else json.dumps(doc)
    for call in (_ostrel.validate_sample_relation_table_json, _ostrel.sample_relation_table_fingerprint_json):
        with pytest.raises(_ostrel.OstrelContractError) as info:
            call(text)
        e = info.value
        assert str(e) == "data contract validation failed: " + detail
        assert (e.code, e.category, e.context) == ("data_contract_validation", "data", {"detail": detail})



@pytest.mark.parametrize(
    "doc, detail",
    [
        (table(), "sample relation table contains no rows"),
        (table(row("o1"), row("o1", group_id="g1"), row("o1", "s2")), "duplicate observation id `o1`"),
        # The repeated id is reported before any check of that row's group or origin.
        (table(row("o1", group_id="g1"), row("o1", group_id="g2", origin_id="o1")), "duplicate observation id `o1`"),
        (table(row("o1", group_id="g1"), row("o2"), row("o3", group_id="g2")),
         "sample `s1` appears with conflicting groups `g1` and `g2`"),
        (table(row("o1", "s2", group_id="g2"), row("o2", group_id="g1"), row("o3", group_id="g3"),
               row("o4", "s2", group_id="g1")),
         "sample `s1` appears with conflicting groups `g1` and `g3`"),
        (table(row("o1", augmented=True)), "augmented observation `o1` has no origin_id"),
        (table(row("o1"), row("o2", origin_id="o1")), "non-augmented observation `o2` declares origin_id"),
        (table(row("o1", augmentation={"transform_id": "t"})),
         "non-augmented observation `o1` declares augmentation metadata"),
        # The record's own checks come before the declares-metadata rule.
        (table(row("o1", augmentation={"transform_id": "t", "params_fingerprint": HEX[:63]})),
         "augmentation `t` params_fingerprint must be a 64-character hex digest"),
        (table(row("o1"), aug("o2", "o1", augmentation={"transform_id": " \t\u3000"})),
         "augmentation metadata transform_id is empty"),
        (table(row("o1"), aug("o2", "o1", augmentation={"transform_id": "t", "params_fingerprint": HEX[:63] + "g"})),
         "augmentation `t` params_fingerprint must be a 64-character hex digest"),
        (table(row("o1"), aug("o2", "o1", augmentation={"transform_id": "t", "metadata": {"ok": 1, " ": 2}})),
         "augmentation `t` metadata contains an empty key"),
        (table(aug("o1", "o1")), "observation `o1` cannot be its own origin"),
        # Missing origins are found after all rows; the smallest is named.
        (table(row("o1"), aug("o2", "zz"), aug("o3", "m"), aug("o4", "o9")),
         "origin `m` is not present as an observation"),
        # ... so a later row's failure wins over a missing origin of an earlier one.
        (table(aug("o1", "missing"), row("o2", group_id="g1"), row("o3", group_id="g2")),
         "sample `s1` appears with conflicting groups `g1` and `g2`"),
        # The earliest failing row wins, whatever the kind of its failure ...
        (table(row("o1", group_id="g1"), row("o2", augmented=True), row("o1"), row("o4", group_id="g2")),
         "augmented observation `o2` has no origin_id"),
        (table(row("o1", group_id="g1"), row("o2", group_id="g2"), row("o1"), row("o4", augmented=True)),
         "sample `s1` appears with conflicting groups `g1` and `g2`"),
        (table(row("b"), row("a", group_id="g1"), row("b"), row("a", group_id="g2")), "duplicate observation id `b`"),
        # ... and within one row the checks keep their order.
        (table(row("o1", group_id="g1"), row("o1", group_id="g2")), "duplicate observation id `o1`"),
        (table(row("o1", group_id="g1"), row("o2", group_id="g2", augmented=True)),
         "sample `s1` appears with conflicting groups `g1` and `g2`"),
    ],
)
def test_rules(doc, detail):
    expect_rule(doc, detail)


@pytest.mark.parametrize(
    "doc",
    [
        table(row("o1")),
        table(row("o1", group_id="g1"), row("o2"), row("o3", group_id="g1"), row("o4", "s2", group_id="g1")),
        # An origin may come later in the table, and may itself be augmented.
        table(aug("o1", "o2"), aug("o2", "o3"), row("o3")),
        table(row("o1"), aug("o2", "o1")),  # an augmented row needs no augmentation record
        table(row("o1"), aug("o2", "o1", augmentation={"transform_id": "t", "params_fingerprint": HEX.upper()})),
        table(row("o1"), aug("o2", "o1", augmentation={"transform_id": "t", "params_fingerprint": None})),
        # Ids longer than 16 bytes that share their first 16 bytes stay distinct.
        table(row("observation-00001"), row("observation-00001a"), row("observation-0000"), row("observation-00002")),
    ],
)
def test_valid_tables(doc):
    assert _ostrel.validate_sample_relation_table_json(json.dumps(doc)) is None
    assert len(fp(doc)) == 64


def reference_failure(doc):
    """The first rule failure of a table without augmentation records, the
    rules checked row after row as written; None when it is valid."""
    seen, groups, origins = set(), {}, set()
    for r in doc["rows"]:
        oid, sample, group, origin = r["observation_id"], r["sample_id"], r.get("group_id"), r.get("origin_id")
        if oid in seen:
            return f"duplicate observation id `{oid}`"
        seen.add(oid)
        if group is not None and groups.setdefault(sample, group) != group:
            return f"sample `{sample}` appears with conflicting groups `{groups[sample]}` and `{group}`"
        if r.get("augmented", False) and origin is None:
            return f"augmented observation `{oid}` has no origin_id"
        if not r.get("augmented", False) and origin is not None:
            return f"non-augmented observation `{oid}` declares origin_id"
        if origin == oid:
            return f"observation `{oid}` cannot be its own origin"
        if origin is not None:
            origins.add(origin)
    missing = sorted((o for o in origins if o not in seen), key=str.encode)
    return f"origin `{missing[0]}` is not present as an observation" if missing else None


# Ids are sorted by their leading bits, and where those tie by what follows
# the bytes they share (many ids) or by comparisons (few); samples beyond 16
# bytes are told apart by their next 32 bytes, and beyond those (as groups
# beyond 16 bytes) by their texts.
ID_STYLES = {
    "short": lambda kind, k: f"{kind[0]}{k}",
    "long": lambda kind, k: f"{kind}-with-a-long-shared-prefix-{k}",
    "wide": lambda kind, k: hashlib.sha256(f"{kind}{k}".encode()).hexdigest()[:16],
    "uuid": lambda kind, k: "-".join(
        (h := hashlib.sha256(f"{kind}{k}".encode()).hexdigest())[a:b] for a, b in ((0, 8), (8, 12), (12, 16), (16, 20), (20, 32))),
    "beyond 48 bytes": lambda kind, k: f"{kind}-{'x' * 48}-{k}",
    # Every id shares its first 23 bytes, and each half of them 20 more.
    "nested prefixes": lambda kind, k: f"{kind}-dataset-2027-01-03-{'ab'[k % 2] * 20}-{k}",
    # A few ids share their first 16 bytes in pairs, the rest differ in them.
    "heads in pairs": lambda kind, k: hashlib.sha256(f"{kind}{k // 2 if k < 30 else k}".encode()).hexdigest()[:16]
    + f"-{k}",
}

def conflict(rows, at, ident):
    """Row `at` moves to the sample of the first row, in another group."""
    rows[at].update(sample_id=rows[0]["sample_id"], group_id=ident("group", 10**6))


def conflict_with_the_row_before(rows, at, ident):
    """Rows `at` - 1 and `at` move to a new sample, in two groups."""
    rows[at - 1].update(sample_id=ident("sample", 10**6 + at), group_id=ident("group", 10**6))
    rows[at].update(sample_id=ident("sample", 10**6 + at), group_id=ident("group", 10**6 + 1))


def stray_origin(rows, at, ident):
    rows[at].update(augmented=False, origin_id=ident("obs", 0))


def no_origin(rows, at, ident):
    rows[at].update(augmented=True, origin_id=None)


def apart(first, second, gap):
    """Fault `first` at row `at` and `second` `gap` rows on (at most the last)."""
    return lambda rows, at, ident: (first(rows, at, ident), second(rows, min(at + gap, len(rows) - 1), ident))


# A fault put into one row (`at`) of a valid table, or into two neighbours.
FAULTS = {
    "none": lambda rows, at, ident: None,
    "repeated id": lambda rows, at, ident: rows[at].update(observation_id=rows[at - 1]["observation_id"]),
    "conflicting group": conflict,
    # Both in one row: the group check comes first.
    "group and origin": lambda rows, at, ident: (conflict(rows, at, ident),
                                                 rows[at].update(augmented=True, origin_id=None)),
    # A row breaks a rule checked after the group check, next to a conflict.
    "group then origin": lambda rows, at, ident: (conflict(rows, at, ident),
                                                  rows[at + 1].update(augmented=False, origin_id=ident("obs", 0))),
    "origin then group": lambda rows, at, ident: (rows[at].update(augmented=True, origin_id=None),
                                                  conflict(rows, at + 1, ident)),
    "conflict with the row before": conflict_with_the_row_before,
    # The same a few rows apart: group checks may wait for later rows.
    **{f"group then origin {gap} rows on": apart(conflict, stray_origin, gap) for gap in (3, 6)},
    **{f"origin then group {gap} rows on": apart(no_origin, conflict, gap) for gap in (3, 6)},
    **{f"two conflicts {gap} rows apart": apart(conflict, conflict_with_the_row_before, gap) for gap in (2, 5)},
    "own origin": lambda rows, at, ident: rows[at].update(augmented=True, origin_id=rows[at]["observation_id"]),
    # An origin that begins as an id does, and is longer.
    "origin beside an id": lambda rows, at, ident: rows[at].update(
        augmented=True, origin_id=rows[(at + 1) % len(rows)]["observation_id"] + "z"),
    "missing origins": lambda rows, at, ident: (rows[at].update(augmented=True, origin_id=ident("obs", 10**6 + 1)),
                                                rows[-1].update(augmented=True, origin_id=ident("obs", 10**6))),
}


def faulty_table(style, fault, at, in_order=False, n=300):
    """n rows, shuffled or in id order, over n/3 samples, each sample's rows
    in one group or none (the first row in one), every fifth row augmented
    from another row, and a fault."""
    ident = ID_STYLES[style]
    rng = random.Random(f"{style}/{fault}/{at}")
    rows = []
    order = sorted(range(n), key=lambda k: ident("obs", k).encode()) if in_order else rng.sample(range(n), n)
    for k in order:
        r = row(ident("obs", k), ident("sample", k % (n // 3)))
        if k % 4 or not rows:
            r["group_id"] = ident("group", k % (n // 3) % 17)
        if k % 5 == 0:
            r.update(augmented=True, origin_id=ident("obs", (k * 7 + 1) % n))
        rows.append(r)
    FAULTS[fault](rows, at, ident)
    return table(*rows)


@pytest.mark.parametrize("in_order", [False, True], ids=["shuffled", "in id order"])
@pytest.mark.parametrize("fault", FAULTS)
@pytest.mark.parametrize("style", ID_STYLES)
def test_large_tables_report_the_first_failure_in_row_order(style, fault, in_order):
    for at in (1, 150, 298):
        doc = faulty_table(style, fault, at, in_order)
        expected = reference_failure(doc)
        if expected is None:
            assert fault == "none"
            assert _ostrel.validate_sample_relation_table_json(json.dumps(doc)) is None
            assert fp(doc) == sha(reference_canonical(doc))
        else:
            assert fault != "none"
            expect_rule(doc, expected)


@pytest.mark.parametrize("in_order", [False, True], ids=["shuffled", "in id order"])
@pytest.mark.parametrize("n", [10, 200])
@pytest.mark.parametrize("repeat", [None, "observation-0003", "observation-0003-b"])
def test_ids_sharing_their_first_16_bytes(n, repeat, in_order):
    # Ids of 16 bytes and longer ones that begin with them: the shorter one
    # comes first, and a repeat of either kind is found and spelled out.
    ids = [f"observation-{k:04d}{end}" for k in range(n) for end in ("", "-b")[: 1 + (k % 3 == 0)]]
    if not in_order:
        random.Random(n).shuffle(ids)
    if repeat:
        ids.append(repeat)
    doc = table(*(row(oid, f"s{k % 7}", group_id=f"group-of-sample-{k % 7}") for k, oid in enumerate(ids)))
    expected = reference_failure(doc)
    assert (expected is None) == (repeat is None)
    if expected is None:
        assert _ostrel.validate_sample_relation_table_json(json.dumps(doc)) is None
        assert fp(doc) == sha(reference_canonical(doc))
    else:
        expect_rule(doc, expected)


def test_repeated_long_ids_are_found():
    expect_rule(table(row("observation-with-long-id-1"), row("observation-with-long-id-2"),
                      row("observation-with-long-id-1")), "duplicate observation id `observation-with-long-id-1`")


@pytest.mark.parametrize(
    "text, message",
    [
        ("{}", "missing field `rows` at line 1 column 2"),
        ('{"rows":[{"sample_id":"s"}]}', "missing field `observation_id` at line 1 column 26"),
        ('{"rows":[],"rows":[]}', "duplicate field `rows` at line 1 column 17"),
        ('{"rows":[{"observation_id":"a b","sample_id":"s"}]}',
         "invalid identifier `a b`: identifier contains unsupported characters at line 1 column 32"),
        ('{"rows":[{"observation_id":"o","sample_id":"s","tags":"x"}]}',
         'invalid type: string "x", expected a sequence at line 1 column 57'),
        ('{"rows":[[]]}', "invalid length 0, expected struct SampleRelation with 12 elements at line 1 column 11"),
        # A repeat met where the next field in order is expected, with and
        # without white space around it.
        ('{"rows":[{"sample_id":"s","observation_id":"o","sample_id":"t"}]}',
         "duplicate field `sample_id` at line 1 column 58"),
        ('{"rows":[{"observation_id":"o", "sample_id":"s" ,"group_id":"g","group_id" :"h"}]}',
         "duplicate field `group_id` at line 1 column 75"),
        ('{"rows":[{"observation_id":"o","sample_id":"s","sample_id":', "duplicate field `sample_id` at line 1 column 58"),
        ("[]", "invalid length 0, expected struct SampleRelationTable with 1 element at line 1 column 2"),
    ],
)
def test_decoding_failures(text, message):
    with pytest.raises(_ostrel.OstrelCompatibilityError) as info:
        _ostrel.validate_sample_relation_table_json(text)
    assert str(info.value) == "serialization error: " + message


def test_keys_read_alike_in_any_layout():
    compact = '{"rows":[{"observation_id":"o","sample_id":"s","group_id":"g","tags":["t"]}]}'
    layouts = [
        compact.replace(",", " , ").replace(":", " : "),
        compact.replace('"sample_id"', '"sample_\\u0069d"'),  # an escaped key
        compact.replace('"group_id"', '"x":{"group_id":1},"group_id"'),  # an unknown member in between
        '{"rows":[{"tags":["t"],"group_id":"g","sample_id":"s","observation_id":"o"}]}',
    ]
    want = _ostrel.sample_relation_table_fingerprint_json(compact)
    assert all(_ostrel.sample_relation_table_fingerprint_json(text) == want for text in layouts)


@pytest.mark.parametrize("length", [1, 7, 8, 15, 16, 17, 31, 64, 79, 127])
@pytest.mark.parametrize("bad", [" ", "@", "[", "`", "{", "/", ":", "\x7f", "\x00", "é"])
def test_identifier_bytes_are_checked_at_every_place(length, bad):
    # Identifiers are checked in blocks of bytes: a bad byte is found first,
    # last and in between, whatever the length.
    for at in sorted({0, length // 2, length - 1}):
        oid = "a" * at + bad + "a" * (length - at - 1)
        with pytest.raises(_ostrel.OstrelCompatibilityError) as info:
            _ostrel.validate_sample_relation_table_json(json.dumps(table(row(oid)), ensure_ascii=False))
        assert str(info.value).startswith(
            f"serialization error: invalid identifier `{oid}`: identifier contains unsupported characters at line 1")
    valid = ("zA9-._" * 22)[:length]
    assert _ostrel.validate_sample_relation_table_json(json.dumps(table(row(valid)))) is None


@pytest.mark.parametrize("length", [1, 14, 15, 16, 17])
def test_identifiers_read_alike_plain_escaped_and_at_the_end(length):
    # Short identifiers are found and checked in one step where 16 bytes of
    # text remain; escaped ones and those near the end take the general read.
    oid = ("zA9-._" * 3)[:length]
    canonical = (
        '{"rows":[{"observation_id":"%s","sample_id":"s","source_id":null,"target_id":null,"group_id":null,'
        '"origin_id":null,"repetition_id":null,"augmented":false,"excluded":false,"metadata":{},"tags":["%s"]}]}'
    ) % (oid, oid)
    escaped = "\\u%04x" % ord(oid[0]) + oid[1:]
    texts = [
        '{"rows":[{"observation_id":"%s","sample_id":"s","tags":["%s"]}]}' % (oid, oid),
        '{"rows":[{"observation_id":"%s","sample_id":"s","tags":["%s"]}]}' % (escaped, escaped),
        '{"rows":[{"sample_id":"s","tags":["%s"],"observation_id":"%s"}]}' % (oid, oid),
        '{"rows":[["%s","s",null,null,null,null,null,false,false,{},["%s"]]]}' % (oid, oid),
    ]
    assert [fp(t) for t in texts] == [sha(canonical)] * len(texts)
    # An escape that is no identifier byte, a quote left in, a space: the
    # same failures where the one step reads and where the general read does.
    for bad in ["\\/", '\\"', " "]:
        wrong = oid[:-1] + bad
        shown = wrong.replace("\\/", "/").replace('\\"', '"')
        for text in (texts[0].replace(oid, wrong, 1), texts[2].replace('"observation_id":"%s"' % oid,
                                                                        '"observation_id":"%s"' % wrong)):
            with pytest.raises(_ostrel.OstrelCompatibilityError) as info:
                _ostrel.validate_sample_relation_table_json(text)
            assert str(info.value).startswith(
                f"serialization error: invalid identifier `{shown}`: identifier contains unsupported characters at line 1")


def test_decoding_failure_after_a_rule_failure_is_reported():
    # Rows are checked as they are read; a text that does not decode still
    # reports its decoding failure.
    text = json.dumps(table(row("o1"), row("o1"))).rstrip("}") + ',"rows":[]}'
    for call in (_ostrel.validate_sample_relation_table_json, _ostrel.sample_relation_table_fingerprint_json):
        with pytest.raises(_ostrel.OstrelCompatibilityError, match="duplicate field `rows`"):
            call(text)


# Validation reads the members that no rule looks at (metadata, tags, source,
# target and repetition ids) only to check them, the fingerprint writes their
# output form as it reads them: both fail as a whole read of the row does.
@pytest.mark.parametrize(
    "member, message",
    [
        ('"metadata":{"a":[1,2,]}', "trailing comma at line 1 column 157"),
        ('"metadata":{"a":"\\ud800"}', "unexpected end of hex escape at line 1 column 159"),
        ('"metadata":{"a":"\\x"}', "invalid escape at line 1 column 154"),
        ('"metadata":{"a":"\u0001"}',
         'control character (\\u0000-\\u001F) found while parsing a string at line 1 column 153'),
        ('"metadata":{"a":01}', "invalid number at line 1 column 153"),
        ('"metadata":{"a":1e999}', "number out of range at line 1 column 156"),
        ('"metadata":{"a":-}', "invalid number at line 1 column 153"),
        ('"metadata":{"a":tru}', "expected ident at line 1 column 155"),
        ('"metadata":{"a":' + "[" * 130 + "]" * 130 + "}", "recursion limit exceeded at line 1 column 275"),
        ('"metadata":{"a" 1}', "expected `:` at line 1 column 152"),
        ('"metadata":{1:2}', "key must be a string at line 1 column 148"),
        ('"metadata":{"a":1,}', "trailing comma at line 1 column 154"),
        ('"metadata":{"a":}', "expected value at line 1 column 152"),
        ('"metadata":{"a":[1 2]}', "expected `,` or `]` at line 1 column 155"),
        ('"metadata":{"a":{"b":1 "c":2}}', "expected `,` or `}` at line 1 column 159"),
        ('"metadata":"x"', 'invalid type: string "x", expected a map at line 1 column 149'),
        ('"metadata":[]', "invalid type: sequence, expected a map at line 1 column 146"),
        ('"tags":[1]', "invalid type: integer `1`, expected a string at line 1 column 144"),
        ('"tags":["a",]', "trailing comma at line 1 column 148"),
        ('"tags":[null]', "invalid type: null, expected a string at line 1 column 147"),
        ('"tags":{}', "invalid type: map, expected a sequence at line 1 column 142"),
        ('"source_id":"a b"',
         "invalid identifier `a b`: identifier contains unsupported characters at line 1 column 153"),
        ('"target_id":""', "invalid identifier ``: identifier is empty at line 1 column 150"),
        ('"repetition_id":1.5', "invalid type: floating point `1.5`, expected a string at line 1 column 154"),
        ('"repetition_id":nul', "expected ident at line 1 column 155"),
    ],
)
def test_unread_members_fail_alike_in_validation_and_fingerprint(member, message):
    good = '{"observation_id":"o0","sample_id":"s0","metadata":{"k":[1,{"x":null}]},"tags":["t"]}'
    text = '{"rows":[' + good + ',{"observation_id":"o1","sample_id":"s1",' + member + '},' + good + "]}"
    messages = []
    for call in (_ostrel.validate_sample_relation_table_json, _ostrel.sample_relation_table_fingerprint_json):
        with pytest.raises(_ostrel.OstrelCompatibilityError) as info:
            call(text)
        messages.append(str(info.value))
    assert messages == ["serialization error: " + message] * 2


@pytest.mark.parametrize(
    "rows",
    [
        # Positional rows: the same members by place.
        '[["o1","s1",null,"t",null,null,"r",false,false,{"a":[1,2,]}]]',
        '[["o1","s1",null,"t",null,null,"r",false,false,{},[7]]]',
        '[["o1","s1","a b"]]',
        # A rule failure before a skimmed member's failure in a later row.
        '[{"observation_id":"o1","sample_id":"s1","augmented":true},{"observation_id":"o2","sample_id":"s1","tags":[1]}]',
    ],
)
def test_unread_members_of_positional_rows_fail_alike(rows):
    text = '{"rows":' + rows + "}"
    outcomes = []
    for call in (_ostrel.validate_sample_relation_table_json, _ostrel.sample_relation_table_fingerprint_json):
        with pytest.raises(_ostrel.OstrelCompatibilityError) as info:
            call(text)
        outcomes.append(str(info.value))
    assert outcomes[0] == outcomes[1]
    assert outcomes[0].startswith("serialization error: ")


def test_unread_members_do_not_change_the_outcome():
    doc = generated_table(300, 5)
    assert _ostrel.validate_sample_relation_table_json(json.dumps(doc)) is None
    # A rule that does read the row still fires after skimmed members.
    doc["rows"][-1]["origin_id"] = doc["rows"][-1]["observation_id"]
    doc["rows"][-1]["augmented"] = True
    doc["rows"][-1].pop("augmentation", None)
    expect_rule(doc, f"observation `{doc['rows'][-1]['observation_id']}` cannot be its own origin")


# The fingerprint writes metadata, tags and the unchecked ids in their output
# form as it reads them: maps sorted by key bytes at every depth, the last of
# repeated keys kept, strings escaped as the writer escapes them.
@pytest.mark.parametrize(
    "metadata",
    [
        '{"instrument":"nir-a","batch":48}',
        '{"b":1,"a":2,"b":3}',
        '{"a":{"z":[{"y":1,"x":{"q":null,"p":true}},[]],"m":{}},"A":false,"":"empty key"}',
        '{"\\u00e9":1,"e":2,"\\n":3,"\\"q":[" \\t\\u0001\\u2028/\\\\"],"é2":4}',
        '{"k":{"d":1,"c":2,"d":3,"c":4}}',
        "{" + ",".join(f'"k{(7 * i) % 20:02d}":{i}' for i in range(20)) + ',"k03":"last"}',
        '{"n":[0,-1,18446744073709551615,-9223372036854775808,1.50,0.1,-3.25]}',
        '{ "spaced" : [ 1 , { "b" : 2 , "a" : 1 } ] , "a" : "x" }',
        "{}",
    ],
)
def test_fingerprint_writes_metadata_in_output_form(metadata):
    rows = [
        '{"observation_id":"o2","sample_id":"s","metadata":' + metadata + ',"tags":["\\u0041","b\\"",""],'
        '"source_id":"\\u0061b","repetition_id":null}',
        '{"observation_id":"o1","sample_id":"s","tags":[],"augmented":true,"origin_id":"o2",'
        '"augmentation":{"transform_id":"t","metadata":{"m":' + metadata + "}}}",
        '["o3","s",null,"t",null,null,"r",false,true,' + metadata + ',["x"]]',
    ]
    text = '{"rows":[' + ",".join(rows) + "]}"
    doc = json.loads(text)
    names = ["observation_id", "sample_id", "source_id", "target_id", "group_id", "origin_id", "repetition_id",
             "augmented", "excluded", "metadata", "tags"]
    doc["rows"][2] = dict(zip(names, doc["rows"][2]))
    assert fp(text) == sha(reference_canonical(doc))


# Past the first few thousand rows, the per-row lists are reserved from the
# length of the rows read so far: rows that grow longer later (the estimate
# too high) or shorter (too low) leave the outcome as it was.
@pytest.mark.parametrize("long_first", [False, True])
def test_tables_whose_rows_change_length_past_the_forecast(long_first):
    n = 9000
    bare = [row(f"o{k:05d}", f"s{k % 50}") for k in range(n // 2)]
    full = [row(f"o{k:05d}", f"s{k % 50}", source_id="nir", target_id="t", repetition_id="r",
                metadata={"z": k, "a": ["long" * 8, {"y": k}]}, tags=["t2", "t1"]) for k in range(n // 2, n)]
    doc = table(*(full + bare if long_first else bare + full))
    assert fp(doc) == sha(reference_canonical(doc))
    doc["rows"][-1]["observation_id"] = doc["rows"][0]["observation_id"]
    expect_rule(doc, f"duplicate observation id `{doc['rows'][0]['observation_id']}`")
