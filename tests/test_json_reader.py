"""The strict JSON reader and the compact writer, reached through the C++
harness (byte input, UTF-8 checked) and through the module (str input)."""

import pathlib

import pytest

import _ostrel
import harness_util

SUITE = pathlib.Path(__file__).resolve().parents[2] / "shared" / "third_party" / "JSONTestSuite" / "test_parsing"


@pytest.fixture(scope="module")
def harness():
    return harness_util.get_harness()


def parse(harness, data: bytes):
    code, out, err = harness.run(["parse", "-"], data)
    assert code in (0, 1), err
    return (True, out[:-1].decode()) if code == 0 else (False, err.decode())


@pytest.mark.skipif(not SUITE.is_dir(), reason="public parser suite not present")
def test_public_parser_suite(harness):
    wrong = []
    for path in sorted(SUITE.iterdir()):
        ok, text = parse(harness, path.read_bytes())
        kind = path.name[0]
        if kind == "y" and not ok:
            wrong.append((path.name, text))
        if kind == "n" and (ok or " at line " not in text):
            wrong.append((path.name, text))
    assert not wrong


@pytest.mark.parametrize(
    "text, written",
    [
        ("[1e16, 1.5e16, 1.2345678901234568e17]", "[1e+16,1.5e+16,1.2345678901234568e+17]"),
        ("[0.00001, 0.000001, 1.5e-7, 5e-324]", "[0.00001,1e-6,1.5e-7,5e-324]"),
        ("[1000, 1000.0, 1e3, 2e15, 123.456, 2.5]", "[1000,1000.0,1000.0,2000000000000000.0,123.456,2.5]"),
        ("[-0, -0.0, 0.0, 0, -1]", "[-0.0,-0.0,0.0,0,-1]"),
        ("[1.7976931348623157e308, 2.2250738585072014e-308]", "[1.7976931348623157e+308,2.2250738585072014e-308]"),
        ("[18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809]",
         "[18446744073709551615,1.8446744073709552e+19,-9223372036854775808,-9.223372036854776e+18]"),
        ("[0.1, 0.30000000000000004, 1e-400, 123456789012345678901234567890e-10]",
         "[0.1,0.30000000000000004,0.0,1.2345678901234567e+19]"),
        # Around the limits of the exact one-division conversion: 2^53, 19 digits, 1e22, 22 fraction digits.
        ("[9007199254740993.0, 900719925474099.3, 0.1234567890123456789, 0.12345678901234567890, 1e22, 1e23]",
         "[9007199254740992.0,900719925474099.2,0.12345678901234568,0.12345678901234568,1e+22,1e+23]"),
        ("[4.35, 0.0000000000000000000001, -0.000012345, 12345678901234567890.5]",
         "[4.35,1e-22,-0.000012345,1.2345678901234567e+19]"),
        ('{"b": 1, "a": {"d": 2, "c": 3}, "b": 4}', '{"a":{"c":3,"d":2},"b":4}'),
        ('"\\u00e9\\ud83d\\ude00\\t\\"\\\\\\/\\u0001\\u007f"', '"\u00e9\U0001F600\\t\\"\\\\/\\u0001\x7f"'),
    ],
)
def test_numbers_keys_and_strings_round_trip(harness, text, written):
    assert parse(harness, text.encode()) == (True, written)


@pytest.mark.parametrize(
    "data, message",
    [
        (b"", "EOF while parsing a value at line 1 column 0"),
        (b"[1,\n  2,]", "trailing comma at line 2 column 5"),
        (b"1e400", "number out of range at line 1 column 5"),
        (b"-1e400", "number out of range at line 1 column 6"),
        (b"01", "invalid number at line 1 column 2"),
        (b"[1.]", "invalid number at line 1 column 4"),
        (b"-", "EOF while parsing a value at line 1 column 1"),
        (b"[1.5e]", "invalid number at line 1 column 6"),
        (b"[-.5]", "invalid number at line 1 column 3"),
        (b"[1.5.5]", "expected `,` or `]` at line 1 column 5"),
        # Digits are looked at eight bytes at a time where eight are left: a
        # non-ASCII byte ends the number like any other.
        (b"[1.5\xc3\xa9]" + b" " * 10, "expected `,` or `]` at line 1 column 5"),
        (b"[12\xc3\xa9]" + b" " * 10, "expected `,` or `]` at line 1 column 4"),
        (b'"a\xff"', "invalid unicode code point at line 1 column 4"),
        (b"\xef\xbb\xbf{}", "expected value at line 1 column 1"),
        (b"[" * 127 + b"]" * 127, None),
        (b"[" * 128 + b"]" * 128, "recursion limit exceeded at line 1 column 128"),
        (b'{"a" 1}', "expected `:` at line 1 column 6"),
        (b"[1 2]", "expected `,` or `]` at line 1 column 4"),
        (b"nul", "EOF while parsing a value at line 1 column 3"),
        (b"nulx", "expected ident at line 1 column 4"),
        (b'"\\ud800"', "unexpected end of hex escape at line 1 column 8"),
        (b'"\\udc00"', "lone leading surrogate in hex escape at line 1 column 7"),
        (b'"\x01"', "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"),
    ],
)
def test_syntax_failures_and_positions(harness, data, message):
    ok, text = parse(harness, data)
    if message is None:
        assert ok, text
    else:
        assert (ok, text) == (False, message)


def test_number_fast_paths_match_slow_references(harness):
    """Random and edge decimals read in one pass against std::from_chars, and
    floats written through the fast paths (with right and wrong fraction-digit
    guesses) against the shortest digits laid out by the notation rules."""
    code, out, err = harness.run(["number-check", "100000"])
    assert code == 0, err.decode()
    read, written = (int(w) for w in out.split()[1::2])
    assert read >= 500_000 and written >= 2_000_000


def test_module_reports_reader_failures_with_positions():
    with pytest.raises(_ostrel.OstrelCompatibilityError) as info:
        _ostrel.validate_dataset_schema_json("")
    assert str(info.value) == "serialization error: EOF while parsing a value at line 1 column 0"
    assert info.value.context == {"detail": "EOF while parsing a value at line 1 column 0"}
