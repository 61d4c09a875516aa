"""Fold sets on their own (rules, group leakage, fingerprint) and against a
sample relation table (coverage, groups, group and origin leakage)."""

import hashlib
import json
import random

import pytest

import _ostrel

EXAMPLE = (
    '{"id":"fs","sample_ids":["c","a","b"],"folds":[{"fold_id":"f2","train_sample_ids":["c"],'
    '"validation_sample_ids":["b","a"],"metadata":{"k":1}},{"fold_id":"f1","train_sample_ids":["b","a"],'
    '"validation_sample_ids":["c"]}],"sample_groups":{}}'
)
EXAMPLE_CANONICAL = (
    '{"folds":[{"fold_id":"f1","train_sample_ids":["a","b"],"validation_sample_ids":["c"]},'
    '{"fold_id":"f2","metadata":{"k":1},"train_sample_ids":["c"],"validation_sample_ids":["a","b"]}],'
    '"id":"fs","sample_ids":["a","b","c"]}'
)


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def text_of(doc):
    return doc if isinstance(doc, str) else json.dumps(doc)


def fp(doc):
    return _ostrel.fold_set_fingerprint_json(text_of(doc))


def fold(fid, train, validation, **extra):
    return {"fold_id": fid, "train_sample_ids": list(train), "validation_sample_ids": list(validation), **extra}


def fold_set(samples, *folds, groups=None, fid="fs"):
    doc = {"id": fid, "sample_ids": list(samples), "folds": list(folds)}
    if groups is not None:
        doc["sample_groups"] = groups
    return doc


def kfold(samples, k, **kw):
    """Sample i validates in fold i % k and trains in the others."""
    folds = []
    for j in range(k):
        val = [s for i, s in enumerate(samples) if i % k == j]
        folds.append(fold(f"f{j}", [s for s in samples if s not in val], val))
    return fold_set(samples, *folds, **kw)


# ---- the fingerprint ---------------------------------------------------------------


def test_worked_example_hashes_its_canonical_text():
    assert len(EXAMPLE_CANONICAL) == 219
    assert fp(EXAMPLE) == sha(EXAMPLE_CANONICAL)
    assert fp(EXAMPLE_CANONICAL) == sha(EXAMPLE_CANONICAL)


def reference_canonical(doc):
    """The value form written by Python: sorted lists and folds, every
    object's keys in byte order, empty groups and metadata left out."""
    folds = []
    for f in sorted(doc["folds"], key=lambda f: f["fold_id"].encode()):
        o = {"fold_id": f["fold_id"], "train_sample_ids": sorted(f["train_sample_ids"]),
             "validation_sample_ids": sorted(f["validation_sample_ids"])}
        if f.get("metadata"):
            o["metadata"] = f["metadata"]
        folds.append(o)
    out = {"folds": folds, "id": doc["id"], "sample_ids": sorted(doc["sample_ids"])}
    if doc.get("sample_groups"):
        out["sample_groups"] = doc["sample_groups"]
    return json.dumps(out, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


# Sample ids sorted by their leading bits, and where those tie by what
# follows the bytes they share (many ids) or by comparisons (few).
SAMPLE_STYLES = {
    "short": lambda i: f"sample-{i:05d}",
    "uuid": lambda i: "-".join((h := hashlib.sha256(str(i).encode()).hexdigest())[a:b]
                               for a, b in ((0, 8), (8, 12), (12, 16), (16, 20), (20, 32))),
    "shared 40 bytes": lambda i: f"{'s' * 40}{i}",
    "and half of them 20 more": lambda i: f"{'s' * 40}{'xy'[i % 2] * 20}{i}",
}


@pytest.mark.parametrize("style", SAMPLE_STYLES)
def test_fingerprint_matches_a_reference_canonical_text(style):
    rng = random.Random(3)
    samples = [SAMPLE_STYLES[style](i) for i in rng.sample(range(100000), 2000)]
    doc = kfold(samples, 7, groups={s: f"g{i % 2000}" for i, s in enumerate(samples)}, fid="id with \"é\"\t")
    for k, f in enumerate(doc["folds"]):
        f["metadata"] = {"z": [k, {"y": None, "b": "\u0001/"}], "a": k % 2 == 0}
        f["fold_id"] = ["b", "a", "ab", "B", "é", "a b", "\u00ff"][k]
    rng.shuffle(doc["folds"])
    assert fp(doc) == sha(reference_canonical(doc))


def test_repeated_sample_groups_keep_the_last():
    samples = [f"s{i}" for i in range(300)]
    text = json.dumps(kfold(samples, 3))[:-1] + ', "sample_groups": {' + ", ".join(
        f'"s{(i * 7) % 300}": "g{i}"' for i in range(600)) + "}}"
    last = {f"s{(i * 7) % 300}": f"g{i}" for i in range(600)}
    assert fp(text) == fp(kfold(samples, 3, groups=last))
    first = {}
    for i in range(600):
        first.setdefault(f"s{(i * 7) % 300}", f"g{i}")
    assert fp(text) != fp(kfold(samples, 3, groups=first))


def base():
    return fold_set(["c", "a", "b"], fold("f2", ["c"], ["b", "a"], metadata={"k": 1, "j": [1]}),
                    fold("f1", ["b", "a"], ["c"]), groups={"a": "g1", "b": "g1"})


def changed(change):
    doc = base()
    change(doc)
    return doc


BASE_FP = fp(base())


@pytest.mark.parametrize(
    "doc",
    [
        changed(lambda d: d["folds"].reverse()),
        changed(lambda d: (d["sample_ids"].reverse(), d["folds"][1]["train_sample_ids"].reverse(),
                           d["folds"][0]["validation_sample_ids"].reverse())),
        json.dumps(base(), indent=1, sort_keys=True),
        changed(lambda d: d["folds"][1].update(metadata={})),
        changed(lambda d: d["folds"][0].update(metadata={"j": [1], "k": 1})),
        changed(lambda d: d.update(extra=[1, {"x": 2}])),
        ["fs", ["a", "b", "c"], [["f2", ["c"], ["a", "b"], {"k": 1, "j": [1]}], ["f1", ["a", "b"], ["c"]]],
         {"b": "g1", "a": "g1"}],
    ],
    ids=["fold order", "list order", "layout", "empty metadata", "metadata key order", "unknown key", "positional"],
)
def test_fingerprint_ignores(doc):
    assert fp(doc) == BASE_FP


def test_empty_groups_fingerprint_like_absent_groups():
    assert fp(fold_set(["a"], fold("f", [], ["a"]), groups={})) == fp(fold_set(["a"], fold("f", [], ["a"])))


@pytest.mark.parametrize(
    "doc",
    [
        changed(lambda d: d.update(id="fs2")),
        changed(lambda d: d["folds"][0].update(fold_id="f3")),
        changed(lambda d: d["folds"][0].update(metadata={"k": 1.0, "j": [1]})),
        changed(lambda d: d.update(sample_groups={"a": "g1", "b": "g2"})),
        changed(lambda d: d.update(sample_groups={})),
    ],
    ids=["id", "fold id", "metadata number kind", "group", "no groups"],
)
def test_fingerprint_depends_on(doc):
    assert fp(doc) != BASE_FP


# ---- fold set rules ------------------------------------------------------------------


def expect(call, args, cls, message, code, context):
    with pytest.raises(cls) as info:
        call(*args)
    e = info.value
    assert str(e) == message
    assert (e.code, e.context) == (code, context)


def expect_rule(doc, detail):
    for call in (_ostrel.validate_fold_set_json, _ostrel.fold_set_fingerprint_json):
        expect(call, (text_of(doc),), _ostrel.OstrelContractError, "data contract validation failed: " + detail,
               "data_contract_validation", {"detail": detail})


def expect_leak(call, args, kind, detail):
    expect(call, args, _ostrel.OstrelContractError, f"relation boundary violation ({kind}): {detail}",
           "relation_boundary_violation", {"detail": detail, "kind": kind})


ABC = ["a", "b", "c"]


@pytest.mark.parametrize(
    "doc, detail",
    [
        (fold_set(ABC, fold("f", [], ABC), fid=" \u2003"), "fold set id is empty"),
        (fold_set([], fold("f", [], ["a"])), "fold set contains no samples"),
        (fold_set(ABC), "fold set contains no folds"),
        (fold_set(["a", "b", "a", "b"], fold("f", [], ["a"])), "fold set sample_ids contains duplicate sample `a`"),
        # The group map is checked before any fold, faulty folds included.
        (fold_set(ABC, fold(" ", ["a"], ["a", "a"]), groups={"a": "g", "zz": "g", "x": "g"}),
         "sample group map references unknown sample `x`"),
        (fold_set(ABC, fold("f1", [], ABC), fold("\t", [], [])), "fold assignment id is empty"),
        (fold_set(ABC, fold("f1", [], ABC), fold("f1", [], [])), "duplicate fold id `f1`"),
        (fold_set(ABC, fold("f", ["b", "a", "b"], ["c"])), "fold `f` train_sample_ids contains duplicate sample `b`"),
        (fold_set(ABC, fold("f", ["zz", "zz"], ["c"])), "fold `f` train_sample_ids contains duplicate sample `zz`"),
        # A repeat inside one validation list is that fold's failure, not a count.
        (fold_set(ABC, fold("f", ["a"], ["b", "c", "b"])),
         "fold `f` validation_sample_ids contains duplicate sample `b`"),
        (fold_set(ABC, fold("f", ABC, [])), "fold `f` has no validation samples"),
        (fold_set(ABC, fold("f", ["q", "a"], ["c", "p"])), "fold `f` references unknown sample `p`"),
        (fold_set(ABC, fold("f", ["b", "c"], ["c", "b", "a"])), "fold `f` has train/validation overlap at sample `b`"),
        # Two folds validating one sample pass the fold checks and fail the count.
        (fold_set(ABC, fold("f1", [], ["a", "b", "c"]), fold("f2", ["a"], ["c"])),
         "sample `c` appears in validation 2 time(s), expected exactly once"),
        (fold_set(ABC, fold("f1", ["a"], ["c", "b"])),
         "sample `a` appears in validation 0 time(s), expected exactly once"),
        (fold_set(["z", "y", "x"], fold("f1", [], ["z"]), fold("f2", [], ["z"])),
         "sample `x` appears in validation 0 time(s), expected exactly once"),
    ],
)
def test_rules(doc, detail):
    expect_rule(doc, detail)


@pytest.mark.parametrize(
    "doc",
    [
        fold_set(["a"], fold("f", [], ["a"])),  # an empty training list
        # Samples without a group never leak; one group on one side is fine.
        fold_set(ABC, fold("f1", ["a"], ["b", "c"]), fold("f2", ["b", "c"], ["a"]), groups={"b": "g", "c": "g"}),
        fold_set(ABC, fold("f1", ["a", "b"], ["c"]), fold("f2", ["c"], ["a", "b"]), groups={"a": "g", "b": "g"}),
        kfold([f"s{i}" for i in range(500)], 5, groups={f"s{i}": f"g{i % 5}" for i in range(500)}),
    ],
)
def test_valid_fold_sets(doc):
    assert _ostrel.validate_fold_set_json(text_of(doc)) is None
    assert fp(doc) == sha(reference_canonical(doc))


@pytest.mark.parametrize(
    "doc, detail",
    [
        (fold_set(ABC, fold("f1", ["a"], ["b", "c"]), groups={"a": "g", "b": "g"}),
         "fold `f1` leaks group `g` across train/validation"),
        # The smallest leaking validation sample decides which group is named.
        (fold_set(["a", "b", "c", "d"], fold("f1", ["c", "d"], ["b", "a"]),
                  groups={"a": "h", "b": "g", "c": "g", "d": "h"}),
         "fold `f1` leaks group `h` across train/validation"),
        # Folds are looked at in order, the leak before the later count failure.
        (fold_set(ABC, fold("f1", [], ["c"]), fold("f2", ["c"], ["a"]), groups={"a": "g", "c": "g"}),
         "fold `f2` leaks group `g` across train/validation"),
    ],
)
def test_group_leakage(doc, detail):
    for call in (_ostrel.validate_fold_set_json, _ostrel.fold_set_fingerprint_json):
        expect_leak(call, (text_of(doc),), "group", detail)


@pytest.mark.parametrize(
    "text, message",
    [
        ('{"id":"x","sample_ids":["s"]}', "missing field `folds` at line 1 column 29"),
        ('{"id":"x","sample_ids":["s"],"folds":[["f",[]]]}',
         "invalid length 2, expected struct FoldAssignment with 4 elements at line 1 column 46"),
        ('["x"]', "invalid length 1, expected struct FoldSet with 4 elements at line 1 column 5"),
        ('{"id":"x","sample_ids":["s"],"folds":[],"sample_groups":{"s":"g h"}}',
         "invalid identifier `g h`: identifier contains unsupported characters at line 1 column 67"),
    ],
)
def test_decoding_failures(text, message):
    expect(_ostrel.validate_fold_set_json, (text,), _ostrel.OstrelCompatibilityError, "serialization error: " + message,
           "serialization_error", {"detail": message})


# ---- against a sample relation table -----------------------------------------------


def rel(oid, sample, **fields):
    return {"observation_id": oid, "sample_id": sample, **fields}


def relations(*rows):
    return json.dumps({"rows": list(rows)})


def cross(folds, table):
    return _ostrel.validate_fold_set_against_sample_relations_json(text_of(folds), table)


TABLE = relations(rel("o1", "a", group_id="g1"), rel("o2", "b", group_id="g1"), rel("o3", "c"),
                  rel("o4", "c", augmented=True, origin_id="o3"))


def test_consistent_fold_set_passes():
    good = fold_set(ABC, fold("f1", ["c"], ["a", "b"]), fold("f2", ["a", "b"], ["c"]), groups={"a": "g1"})
    assert cross(good, TABLE) is None
    assert _ostrel.validate_fold_set_against_sample_relations_json(
        sample_relations_json=TABLE, fold_set_json=json.dumps(good)) is None


@pytest.mark.parametrize(
    "folds, table, detail",
    [
        # A relation sample missing from the fold set is reported first, the
        # smallest one, even when the fold set also names unknown samples.
        (kfold(["a", "x"], 2), relations(rel("o1", "a"), rel("o2", "d"), rel("o3", "c")),
         "fold set `fs` is missing relation sample `c`"),
        # Excluded rows count as relation samples.
        (kfold(["a"], 1), relations(rel("o1", "a"), rel("o2", "b", excluded=True)),
         "fold set `fs` is missing relation sample `b`"),
        (kfold(["a", "y", "x"], 1), relations(rel("o1", "a")),
         "fold set `fs` references sample `x` absent from sample relations"),
        (fold_set(ABC, fold("f1", [], ABC), groups={"a": "g1", "b": "g2", "c": "g9"}), TABLE,
         "fold set `fs` group `g2` for sample `b` conflicts with relation group `g1`"),
    ],
)
def test_cross_rules(folds, table, detail):
    expect(cross, (folds, table), _ostrel.OstrelContractError, "data contract validation failed: " + detail,
           "data_contract_validation", {"detail": detail})


# Samples a..d; d2 and c2 are augmented copies whose origins lie in other samples.
ORIGINS = relations(
    rel("a1", "a"), rel("b1", "b"), rel("c1", "c"), rel("d1", "d"),
    rel("d2", "d", augmented=True, origin_id="b1"),
    rel("c2", "c", augmented=True, origin_id="a1"),
)
ABCD = ["a", "b", "c", "d"]


@pytest.mark.parametrize(
    "folds, table, kind, detail",
    [
        # Groups come from the relations, with or without sample_groups.
        (fold_set(ABC, fold("f1", ["a", "c"], ["b"]), fold("f2", ["b"], ["a", "c"])), TABLE, "group",
         "fold `f1` leaks group `g1` across train/validation"),
        (fold_set(ABC, fold("f1", ["b", "c"], ["a"]), fold("f2", ["a"], ["b", "c"]), groups={"c": "g7"}), TABLE,
         "group", "fold `f1` leaks group `g1` across train/validation"),
        # The augmented row validates while its origin trains, and the reverse.
        (fold_set(ABCD, fold("f1", ["a", "b", "c"], ["d"]), fold("f2", ["d"], ["a", "b", "c"])), ORIGINS, "origin",
         "fold `f1` leaks augmentation origin `b1` across train/validation"),
        (fold_set(ABCD, fold("f1", ["a"], ["c"]), fold("f2", [], ["a", "b", "d"])), ORIGINS, "origin",
         "fold `f1` leaks augmentation origin `a1` across train/validation"),
        # Both rows leak in f1: the first in document order is named (d2, not c2).
        (fold_set(ABCD, fold("f1", ["c", "d"], ["a", "b"]), fold("f2", ["a", "b"], ["c", "d"])), ORIGINS, "origin",
         "fold `f1` leaks augmentation origin `b1` across train/validation"),
    ],
)
def test_cross_leakage(folds, table, kind, detail):
    expect_leak(cross, (folds, table), kind, detail)


@pytest.mark.parametrize(
    "folds",
    [
        # Same side, or one side left out of the fold: no leak.
        fold_set(ABCD, fold("f1", ["b", "d"], ["a", "c"]), fold("f2", ["a", "c"], ["b", "d"])),
        fold_set(ABCD, fold("f1", [], ["a", "b", "c", "d"])),
        fold_set(ABCD, fold("f1", ["d"], ["a", "c"]), fold("f2", [], ["b", "d"])),
    ],
)
def test_origins_on_one_side_pass(folds):
    assert cross(folds, ORIGINS) is None


def test_same_sample_origin_never_leaks():
    table = relations(rel("o1", "a"), rel("o2", "a", augmented=True, origin_id="o1"), rel("o3", "b"))
    assert cross(kfold(["a", "b"], 2), table) is None


@pytest.mark.parametrize(
    "folds, table, cls, message",
    [
        # The fold set is read (and checked) before the relation text is looked at.
        ("{", "{", _ostrel.OstrelCompatibilityError,
         "serialization error: EOF while parsing an object at line 1 column 1"),
        (fold_set(ABC, fold("f", ABC, [])), "not json", _ostrel.OstrelContractError,
         "data contract validation failed: fold `f` has no validation samples"),
        (kfold(ABC, 1), "[]", _ostrel.OstrelCompatibilityError,
         "serialization error: invalid length 0, expected struct SampleRelationTable with 1 element "
         "at line 1 column 2"),
        (kfold(ABC, 1), relations(rel("o1", "a"), rel("o1", "b")), _ostrel.OstrelContractError,
         "data contract validation failed: duplicate observation id `o1`"),
    ],
)
def test_cross_reports_the_first_document_failure(folds, table, cls, message):
    with pytest.raises(cls) as info:
        cross(folds, table)
    assert str(info.value) == message


def test_cross_on_a_large_consistent_pair():
    samples = [f"sample-{i:06d}" for i in range(3000)]
    groups = {s: f"grp-{i // 10}" for i, s in enumerate(samples)}
    rows = [rel(f"obs-{i}", s, group_id=groups[s]) for i, s in enumerate(samples)]
    rows += [rel(f"aug-{i}", samples[i], augmented=True, origin_id=f"obs-{i}") for i in range(0, 3000, 3)]
    random.Random(5).shuffle(rows)
    folds = fold_set(samples, *[fold(f"f{k}", [s for s in samples if int(groups[s][4:]) % 5 != k],
                                     [s for s in samples if int(groups[s][4:]) % 5 == k]) for k in range(5)],
                     groups=groups)
    assert cross(folds, relations(*rows)) is None
    # Moving one augmented copy's origin into another group leaks it.
    rows.append(rel("aug-x", "sample-000000", augmented=True, origin_id="obs-10"))
    expect_leak(cross, (folds, relations(*rows)), "origin",
                "fold `f0` leaks augmentation origin `obs-10` across train/validation")
