"""The strict JSON reader and the compact writer, reached through the C++
harness (byte input, UTF-8 checked) and through the module (str input)."""

import hashlib
import json
import math
import pathlib
import random
import re
import struct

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
    guesses) against the shortest digits laid out by the notation rules; the
    same tokens read as compact number lists and written from there."""
    code, out, err = harness.run(["number-check", "100000"])
    assert code == 0, err.decode()
    read, written, listed = (int(w) for w in out.split()[1::2])
    assert read >= 500_000 and written >= 2_000_000 and listed >= 250_000


# The reading of std::from_chars for a double: the longest prefix of this
# form, correctly rounded; out of range when it rounds to an infinity, or to
# zero from a nonzero significand.
_DOUBLE_PREFIX = re.compile(rb"-?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")


def _expected_reading(text: bytes) -> str:
    m = _DOUBLE_PREFIX.match(text)
    if m is None:
        return "invalid:0"
    value = float(m.group())  # correctly rounded, and no C library involved
    taken = m.end()
    if math.isinf(value) or (value == 0 and re.search(rb"[1-9]", m.group(1))):
        return f"range:{taken}"
    return f"ok:{taken}:{struct.unpack('<Q', struct.pack('<d', value))[0]:016x}"


def _tricky_doubles() -> list[bytes]:
    half_below_max = 2**1024 - 2**970  # halfway from the largest double to 2^1024
    half_min = str(5**1075).encode() + b"e-1075"  # 2^-1075, half the least subnormal, exactly
    one_and_half_ulp = b"1.00000000000000011102230246251565404236316680908203125"  # 1 + 2^-53
    fixed = [
        # halfway cases: to even, and just past halfway away from it
        b"9007199254740993", b"9007199254740995", b"9007199254740993.000000000000000000001",
        one_and_half_ulp, one_and_half_ulp + b"1", b"-" + one_and_half_ulp,
        str(half_below_max).encode(), str(half_below_max - 1).encode(), str(half_below_max).encode() + b".0001",
        half_min, half_min.replace(b"e", b"1e", 1), b"-" + half_min,
        # subnormals and the boundary with the normals
        b"5e-324", b"4.9406564584124654e-324", b"2.4703282292062327e-324", b"2.4703282292062328e-324",
        b"1e-320", b"2.2250738585072011e-308", b"2.2250738585072012e-308", b"2.2250738585072014e-308",
        # 17 digits, the largest doubles and just past them
        b"0.10000000000000001", b"1.7976931348623157e308", b"1.7976931348623158e308",
        b"1.7976931348623159e308", b"8.98846567431158e307", b"1e23", b"4.35", b"0.1",
        # huge exponents and long digit strings
        b"1e99999999999999999999", b"1e-99999999999999999999", b"0e99999999999999999999",
        b"-0.000e-99999999999", b"1" + b"0" * 400, b"0." + b"0" * 400 + b"1", b"0." + b"0" * 300 + b"1",
        b"123456789012345678901234567890e-10", b"1e308", b"1e309", b"1e-400",
        # zeros and signs
        b"0", b"-0", b"-0.0", b"0.0", b"-0e0", b"0E+0",
        # where the number ends, and text that is none
        b"1e", b"1e+", b"1.5E-", b"5.", b".5", b"-.5", b"1.5.5", b"0x1p3", b"12abc", b"1e5e5",
        b"-", b"", b"+1", b" 1", b".", b"-.", b"e5",
    ]
    rng = random.Random(20270103)
    drawn = []
    for _ in range(1500):
        v = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
        if math.isfinite(v):
            drawn += [repr(v).encode(), f"{v:.25e}".encode(), f"{v:.16e}".encode()]
    return fixed + drawn


def test_double_reading_fallback_matches_the_standard_one(harness):
    """The C locale reading that stands in for a missing floating-point
    std::from_chars, and std::from_chars itself where it exists, each against
    Python's own correctly rounded reading: halfway cases, subnormals, 17
    digits, huge exponents, signed zeros and where a number ends."""
    texts = _tricky_doubles()
    outputs = harness.batch("read-double", texts)
    wrong = []
    for text, out in zip(texts, outputs):
        fallback, standard = out.decode().split(" ")
        want = _expected_reading(text)
        if fallback != want or standard not in (want, "absent"):
            wrong.append((text[:60], want, fallback, standard))
    assert not wrong, wrong[:10]


# Numbers as lists hold them, each with more of its list after it: forms the
# vector scan takes (ending within 16 bytes), and forms it must leave to the
# portable one (longer ones, leading zeros, more than 8 digits on a side,
# digits beyond 2^53, exponents, a missing part).
_SCANNED = ["0", "7", "0.5", "12.25", "3.14159265", "12345678", "1234567.1234567", "0.00000001",
            "12345678.12345678", "00.5", "01", "123456789", "1.123456789", "123456789.5", "99999999.99999999",
            "9007199.254740993", "1e5", "1.0e5", "2.5E-3", "1.", "1.x"]


def test_vector_number_scan_agrees_with_the_portable_one(harness):
    texts = [t.encode() + b",1,2,3,4,5,6,7,8,9,10,11]" for t in _SCANNED] + [b"0.5]"]
    outs = [out.decode().split(" ") for out in harness.batch("scan-number", texts)]
    if outs[0][1] == "absent":
        pytest.skip("this build has no vector reading")
    assert all(vector in (portable, "declined") for portable, vector in outs), list(zip(_SCANNED, outs))
    taken = {text for text, (_, vector) in zip(_SCANNED, outs) if vector != "declined"}
    assert taken == {"0", "7", "0.5", "12.25", "3.14159265", "12345678", "1234567.1234567", "0.00000001"}
    assert outs[-1][1] == "declined"  # too near the end of the text to look at 16 bytes


def test_module_reports_reader_failures_with_positions():
    with pytest.raises(_ostrel.OstrelCompatibilityError) as info:
        _ostrel.validate_dataset_schema_json("")
    assert str(info.value) == "serialization error: EOF while parsing a value at line 1 column 0"
    assert info.value.context == {"detail": "EOF while parsing a value at line 1 column 0"}


# Documents with one enumeration slot `@` each, read from text (the envelope
# through its generic value).
_PLAN = '{"id":"p","steps":[{"kind":%s,"source_id":"s","fit_scope":%s}],"output_representation":"r"}'
_SCHEMA = (
    '{"dataset_id":"d","sample_ids":["s"],"sources":[{"id":"n","name":"N","type_id":"t","modality":"m",'
    '"native_representation":{"id":"r","type_id":"t","rank":1,"axes":[{"name":"a","kind":%s,"coordinate":'
    '{"dtype":%s,"ordered":true,"values":{"kind":"explicit","values":[1]}}}],"container":"c","dtype":null,'
    '"signal_type":%s},"sample_key":"k","granularity":%s}],"metadata_schema":{"fields":{"f":{"kind":%s}}},'
    '"groups":[{"id":"g","kind":%s,"column":"c"}]}'
)
_SCHEMA_VALUES = ['"sample"', '"numeric"', '"absorbance"', '"per_sample"', '"string"', '"subject"']
_RELATION = '{"observation_id":"o","sample_id":"s","unit_level":%s}'
_COHORT = (
    '{"role":%s,"physical_sample_ids":["s"],"origin_sample_ids":["s"],"target_names":["y"],'
    '"relation_fingerprint":"' + "0" * 64 + '","relations":{"records":[' + _RELATION % '"observation"' + ']},'
    '"data_content_fingerprint":"' + "0" * 64 + '","cohort_fingerprint":"' + "0" * 64 + '"}'
)
_ENVELOPE = (
    '{"schema_version":%s,"schema_fingerprint":"' + "5" * 64 + '","plan_fingerprint":"' + "5" * 64 + '",'
    '"plan":%s,"coordinator_relations":{"records":[%s]}%s}'
)


def _slots(template, values, index):
    filled = list(values)
    filled[index] = "@"
    return template % tuple(filled)


_ENUM_NAMES = {"sample", "numeric", "absorbance", "per_sample", "string", "subject", "materialize", "stateless",
               "adapt", "left", "physical_sample", "inference"}
_ENUM_SLOTS = [
    *[("validate_dataset_schema_json", _slots(_SCHEMA, _SCHEMA_VALUES, k), v)
      for k, v in enumerate(["sample", "numeric", "absorbance", "per_sample", "string", "subject"])],
    ("validate_data_plan_json", _PLAN % ("@", '"stateless"'), "materialize"),
    ("validate_data_plan_json", _PLAN % ('"materialize"', "@"), "stateless"),
    ("validate_data_plan_json", '["p",[[@,"s",null,null,"r","stateless"]],"r"]', "adapt"),
    ("validate_adapter_registry_json",
     '{"adapters":[{"id":"a","version":"1","input_type":"t","input_representation":"a","output_type":"t",'
     '"output_representation":"b","cost":1,"fit_scope":@}]}', "stateless"),
    ("validate_model_input_spec_json",
     '{"ports":[{"name":"x","accepted_representations":["r"],"accepted_types":["t"]}],'
     '"default_fusion":{"alignment":@}}', "left"),
    ("validate_coordinator_data_plan_envelope_json",
     _ENVELOPE % ("1", _PLAN % ("@", '"stateless"'), _RELATION % '"observation"', ""), "materialize"),
    ("validate_coordinator_data_plan_envelope_json",
     _ENVELOPE % ("1", _PLAN % ('"materialize"', '"stateless"'), _RELATION % "@", ""), "physical_sample"),
    ("validate_coordinator_data_plan_envelope_json",
     _ENVELOPE % ("2", _PLAN % ('"materialize"', '"stateless"'), _RELATION % '"observation"', ',"predict_cohort":' + _COHORT % "@"),
     "inference"),
]


@pytest.mark.parametrize("function, template, value", _ENUM_SLOTS, ids=lambda x: x if x in _ENUM_NAMES else "")
@pytest.mark.parametrize("key", ['%s"', "1", "null", "[]", "{}", "'%s'"])
def test_enumeration_object_form_needs_a_string_key(function, template, value, key):
    call = getattr(_ostrel, function)
    # The slot really is an enumeration: its object form decodes.
    try:
        call(template.replace("@", '{"%s":null}' % value))
    except _ostrel.OstrelError as e:
        assert getattr(e, "code", None) != "serialization_error", str(e)
    text = template.replace("@", "{" + (key % value if "%" in key else key) + ":null}")
    column = template.index("@") + 2  # the key, just after the brace
    with pytest.raises(_ostrel.OstrelCompatibilityError) as info:
        call(text)
    assert str(info.value) == f"serialization error: key must be a string at line 1 column {column}"


@pytest.mark.parametrize(
    "text, message",
    [
        (_PLAN % ("{}", '"stateless"'), "expected value at line 1 column 29"),
        (_PLAN[:27] + "{", "EOF while parsing an object at line 1 column 28"),
        (_PLAN % ('{"materialize":1}', '"stateless"'), "invalid type: integer `1`, expected unit at line 1 column 43"),
    ],
)
def test_enumeration_object_form_other_failures(text, message):
    with pytest.raises(_ostrel.OstrelCompatibilityError) as info:
        _ostrel.validate_data_plan_json(text)
    assert str(info.value) == "serialization error: " + message



# Strings of every length around the 16 bytes that a short plain string is
# read within, plain or with an escape, a non-ASCII byte or a control byte
# before or after that point, both mid-text and at its very end.
_STRING_BODIES = [
    *("x" * n for n in range(0, 21)),
    *("x" * n + tail for n in (0, 14, 15, 16, 17) for tail in ("\\\"", "\\u00e9z", "\\\\", "é", "é" * 9)),
]


@pytest.mark.parametrize("at_end", [False, True])
def test_short_strings_read_alike_everywhere(at_end):
    for body in _STRING_BODIES:
        tag = '"' + body + '"'
        text = ('{"rows":[{"observation_id":"o","sample_id":"s","tags":[' + tag + "]}]}" if at_end else
                '{"rows":[{"tags":[' + tag + ',"' + "y" * 40 + '"],"observation_id":"o","sample_id":"s"}]}')
        tags = json.loads(text)["rows"][0]["tags"]
        canonical = ('{"rows":[{"observation_id":"o","sample_id":"s","source_id":null,"target_id":null,'
                     '"group_id":null,"origin_id":null,"repetition_id":null,"augmented":false,"excluded":false,'
                     '"metadata":{},"tags":' + json.dumps(tags, ensure_ascii=False, separators=(",", ":")) + "}]}")
        assert _ostrel.sample_relation_table_fingerprint_json(text) == hashlib.sha256(canonical.encode()).hexdigest()


@pytest.mark.parametrize("before", [0, 1, 14, 15, 16, 17, 30])
@pytest.mark.parametrize("padding", [0, 40])
def test_control_bytes_in_short_strings_are_refused_at_their_place(before, padding):
    text = '{"rows":[{"tags":["' + "x" * before + '\x01"' + "]" + " " * padding + "}]}"
    column = text.index("\x01") + 1
    with pytest.raises(_ostrel.OstrelCompatibilityError) as info:
        _ostrel.validate_sample_relation_table_json(text)
    assert str(info.value) == ("serialization error: control character (\\u0000-\\u001F) found while parsing a "
                               f"string at line 1 column {column}")
