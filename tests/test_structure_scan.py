"""The structural scans: every vector path gives what the portable path
gives (through the C++ harness), and lists read through them as before."""

import hashlib
import json
import random

import pytest

import _ostrel
import harness_util
from test_plan import PLAN
from test_schema import FULL_CANONICAL, FULL_DOC


@pytest.fixture(scope="module")
def harness():
    return harness_util.get_harness()


def extent(text: bytes):
    """Commas before the first of [ ] { } " and where it is."""
    commas = 0
    for at, c in enumerate(text):
        if c in b'[]{}"':
            return commas, at
        commas += c == ord(",")
    return commas, len(text)


def strings_extent(text: bytes):
    """Commas and quotes before the first of [ ] { } and where it is."""
    stop = next((at for at, c in enumerate(text) if c in b"[]{}"), len(text))
    return text.count(b",", 0, stop), text.count(b'"', 0, stop), stop


def _texts():
    # Stops and commas on both sides of every vector width, each stop byte,
    # and bytes that differ from a stop in one bit only.
    texts = [b"", b",", b"]", b"1,2,3]", b'1,2,"a,b"]', b"1,[2,3]", b"{,}", b",,,,", b'"a","b","c"]', b'"a]",","]']
    for size in (31, 32, 33, 63, 64, 65, 127, 128, 129):
        for stop in b'[]{}"':
            texts.append(b"1," * (size // 2) + b"9" * (size % 2) + bytes([stop]) + b",,,")
            texts.append(b'"a",' * (size // 4) + b'"' * (size % 4) + bytes([stop]) + b'","')
        texts.append(b"," * size)
    rng = random.Random(23)
    alphabet = b"0123456789.-,,,  \n" + bytes([0x5B, 0x7B, 0x5D, 0x7D, 0x22, 0x5C, 0x7C, 0x3B, 0x1B, 0xDB, 0xFB, 0xDD, 0xFD, 0xA2, 0x0C])
    for _ in range(400):
        n = rng.randrange(0, 300)
        weights = [40] * 18 + [1] * 15
        texts.append(bytes(rng.choices(alphabet, weights=weights, k=n)))
    return texts


def test_every_path_gives_the_portable_extent(harness):
    code, out, _ = harness.run(["structure-paths"])
    assert code == 0
    chosen, available = out.decode().strip().split(":")
    available = available.split()
    assert "portable" in available and chosen == available[0]
    texts = _texts()
    for text, line in zip(texts, harness.batch("list-extent", texts)):
        results = {path: tuple(map(int, ns)) for path, *ns in (part.split(" ") for part in line.decode().split(";"))}
        assert sorted(results) == sorted(available)
        assert set(results.values()) == {extent(text) + strings_extent(text)}, (text, results)


@pytest.mark.parametrize("count", [63, 64, 65, 300])
@pytest.mark.parametrize("indent", [None, 1])
def test_long_lists_of_strings_read_whole(count, indent):
    # Long lists of texts are sized from a look ahead: strings that hold
    # commas, quotes and brackets throw the guess off either way, never what
    # is read.
    odd = ["a,b", '"q"', "[x]", "{y}", ",,,,", '""""', "plain", "]"]
    doc = json.loads(PLAN)
    doc["issues"] = [{"code": "c", "message": "m", "choices": [odd[k % len(odd)] + str(k) for k in range(count)]}]
    compact = json.dumps(doc, separators=(",", ":"))
    text = compact if indent is None else json.dumps(doc, indent=indent)
    assert _ostrel.data_plan_fingerprint_json(text) == hashlib.sha256(compact.encode()).hexdigest()


def _schema(values: str) -> str:
    return FULL_DOC.replace("[1000,1002.5,1005]", values)


@pytest.mark.parametrize("values", ["[1000,1002.5,1005]", "[ 1000 , 1002.5 ,\n\t1005 ]", "[1000,\r\n1002.5,1005]"])
def test_number_lists_in_any_layout_read_the_same(values):
    assert _ostrel.dataset_schema_fingerprint_json(_schema(values)) == hashlib.sha256(FULL_CANONICAL.encode()).hexdigest()


@pytest.mark.parametrize(
    "values, error, message",
    [
        # The commas in the string and in the inner list are not elements.
        ('[1000,"a,b,c,d,e",1005]', _ostrel.OstrelContractError, '`"a,b,c,d,e"` is not a finite number'),
        ("[1000,[1,2,3],1005]", _ostrel.OstrelContractError, "`[1,2,3]` is not a finite number"),
        ("[1000,1002.5,1005,]", _ostrel.OstrelCompatibilityError, "trailing comma at line 1 column 460"),
        ("[1000,1002.5,1005", _ostrel.OstrelCompatibilityError, "expected `,` or `]` at line 1 column 459"),
    ],
)
def test_lists_that_are_not_all_numbers_fail_as_before(values, error, message):
    with pytest.raises(error) as info:
        _ostrel.validate_dataset_schema_json(_schema(values))
    assert str(info.value).endswith(message)
