"""White space, blank texts and the quoting of strings in decoding messages."""

import bisect
import unicodedata

import pytest

import harness_util


@pytest.fixture(scope="session")
def harness():
    return harness_util.get_harness()


# The White_Space property, listed out so the test does not lean on any table.
WHITE_SPACE = {
    0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B),
    0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
}


@pytest.fixture(scope="session")
def escape_ranges(harness):
    """(version, sorted [first, last] ranges) of debug_escape, as the harness lists it."""
    code, out, err = harness.run(["debug-escape-ranges"])
    assert code == 0, err
    lines = out.decode().splitlines()
    assert lines[0].startswith("# Unicode ")
    version = lines[0].removeprefix("# Unicode ")
    ranges = [tuple(int(x, 16) for x in line.split()) for line in lines[1:]]
    return version, ranges


def is_escaped(ranges, cp):
    i = bisect.bisect_right(ranges, (cp, 0x110000)) - 1
    return i >= 0 and ranges[i][0] <= cp <= ranges[i][1]


# ---- debug quoting --------------------------------------------------------

DEBUG_QUOTE_CASES = [
    # (input, quoted form)
    ("", '""'),
    ("plain text: 1 + 2 = 3 'ok' ~", "\"plain text: 1 + 2 = 3 'ok' ~\""),
    ("\x00\t\n\r\"\\", r'"\0\t\n\r\"\\"'),
    ("\x01\x08\x0b\x0c\x1b\x1f\x7f", r'"\u{1}\u{8}\u{b}\u{c}\u{1b}\u{1f}\u{7f}"'),
    ("a\u0301", r'"a\u{301}"'),            # grapheme extender after a letter
    ("\u0301x", r'"\u{301}x"'),            # and at the start
    ("e\u0301 vs \u00e9", '"e\\u{301} vs \u00e9"'),  # precomposed é is printable
    ("\u0085\u00a0\u00ad", r'"\u{85}\u{a0}\u{ad}"'),  # C1 control, Zs, Cf
    ("\u200b\u200c\u200d\ufeff", r'"\u{200b}\u{200c}\u{200d}\u{feff}"'),
    ("\u2028\u2029", r'"\u{2028}\u{2029}"'),   # Zl, Zp
    ("\u3000\u2003 ", '"\\u{3000}\\u{2003} "'),  # Zs except the space itself
    ("\ue000\U000f0000\U0010fffd", r'"\u{e000}\u{f0000}\u{10fffd}"'),  # Co
    ("\u0378\ufffe\U0010ffff\U00040000", r'"\u{378}\u{fffe}\u{10ffff}\u{40000}"'),  # Cn
    ("\U000e0001\U000e0020\U000e0100", r'"\u{e0001}\u{e0020}\u{e0100}"'),  # tags, VS17
    ("\u20dd\ufe0f", r'"\u{20dd}\u{fe0f}"'),    # Me, Mn
    # Spacing marks: only those with Grapheme_Extend are escaped.
    ("\u0915\u0903", '"\u0915\u0903"'),
    ("\u0995\u09be", '"\u0995\\u{9be}"'),
    ("\uff76\uff9e", '"\uff76\\u{ff9e}"'),      # halfwidth voiced sound mark (Lm)
    ("\U0001f44d\U0001f3fb", '"\U0001f44d\U0001f3fb"'),  # emoji modifiers stay
    ("\u4e2d\U00020000\U00031350\ufffd", '"\u4e2d\U00020000\U00031350\ufffd"'),
    # Assigned by Unicode 15.0 and 16.0: the tables are that recent.
    ("\U0001e4d0\u1c89\u2ffc", '"\U0001e4d0\u1c89\u2ffc"'),
    ("\u0897\U000113b8", r'"\u{897}\u{113b8}"'),
]


def test_debug_quote_cases(harness):
    outputs = harness.batch("debug-quote", [s.encode() for s, _ in DEBUG_QUOTE_CASES])
    for (text, expected), out in zip(DEBUG_QUOTE_CASES, outputs):
        assert out.decode() == expected, repr(text)


def test_debug_quote_long_mixed_text(harness):
    # Long plain runs around escapes: the copy of ASCII runs must not drop or
    # repeat bytes at either end of a run.
    text = ("x" * 1000 + "\t" + "y" * 37 + "\u0301" + "z" * 64 + '"') * 20
    expected = '"' + ('x' * 1000 + "\\t" + "y" * 37 + "\\u{301}" + "z" * 64 + '\\"') * 20 + '"'
    assert harness.check(["debug-quote"], text.encode()).decode() == expected


@pytest.mark.parametrize("raw,expected", [
    (b"\xff", r'"\u{fffd}"'),
    (b"a\xe3\x80", r'"a\u{fffd}\u{fffd}"'),        # truncated sequence
    (b"\xed\xa0\x80", r'"\u{fffd}\u{fffd}\u{fffd}"'),  # encoded surrogate
    (b"\xc0\xa2", r'"\u{fffd}\u{fffd}"'),          # overlong quote, 2 bytes
    (b"\xe0\x80\xa2", r'"\u{fffd}\u{fffd}\u{fffd}"'),  # 3 bytes
    (b"\xf0\x80\x80\xa2", r'"\u{fffd}\u{fffd}\u{fffd}\u{fffd}"'),  # 4 bytes
    (b"\xf4\x90\x80\x80", r'"\u{fffd}\u{fffd}\u{fffd}\u{fffd}"'),  # above U+10FFFF
])
def test_debug_quote_bytes_that_are_not_utf8(harness, raw, expected):
    assert harness.check(["debug-quote"], raw).decode() == expected


def test_every_code_point_quotes_as_debug_escape_says(harness, escape_ranges):
    # Ties the UTF-8 decoding of the quoting to the table for 1-, 2-, 3- and
    # 4-byte characters alike.
    _, ranges = escape_ranges
    code_points = [cp for cp in range(0x110000) if not 0xD800 <= cp <= 0xDFFF]
    outputs = harness.batch("debug-quote", [chr(cp).encode() for cp in code_points])
    wrong = []
    for cp, out in zip(code_points, outputs):
        if cp == 0x22 or cp == 0x5C or cp in (0, 9, 10, 13):
            continue  # the backslash escapes, covered by the cases above
        expected = f'"\\u{{{cp:x}}}"' if is_escaped(ranges, cp) else f'"{chr(cp)}"'
        if out.decode() != expected:
            wrong.append(hex(cp))
    assert not wrong, wrong[:20]


def test_escape_table_agrees_with_unicodedata(escape_ranges):
    version, ranges = escape_ranges
    ours = tuple(int(x) for x in version.split("."))
    theirs = tuple(int(x) for x in unicodedata.unidata_version.split("."))
    if theirs > ours:
        pytest.skip(f"Python's Unicode {unicodedata.unidata_version} is newer than the "
                    f"tables' {version}: characters assigned since would differ")
    # Grapheme_Extend is Mn + Me + Other_Grapheme_Extend; the standard module
    # knows no Other_Grapheme_Extend, so spacing marks (Mc) are left to the
    # cases above, and the two others of that list in Python's data are named.
    other_grapheme_extend = {0xFF9E, 0xFF9F}  # Lm
    mark_turned_spacing = {0x1171E}  # Mn until Unicode 16.0, then Mc without the property
    wrong = []
    for cp in range(0x110000):
        category = unicodedata.category(chr(cp))
        if category in ("Cn", "Mc"):
            continue  # Cn: may be assigned since Python's version
        expected = (category in ("Cc", "Cf", "Cs", "Co", "Zl", "Zp", "Mn", "Me")
                    or (category == "Zs" and cp != 0x20)
                    or cp in other_grapheme_extend) and cp not in mark_turned_spacing
        if is_escaped(ranges, cp) != expected:
            wrong.append((hex(cp), category))
    assert not wrong, wrong[:20]


# ---- white space and blank texts ------------------------------------------

def test_white_space_is_exactly_the_property(harness):
    code, out, err = harness.run(["white-space"])
    assert code == 0, err
    assert {int(x, 16) for x in out.split()} == WHITE_SPACE
    # Python's isspace adds the four information separators and nothing else.
    assert {cp for cp in range(0x110000) if chr(cp).isspace()} == WHITE_SPACE | {
        0x1C, 0x1D, 0x1E, 0x1F}


BLANK_CASES = [
    # (text, blank)
    ("", True),
    (" ", True),
    ("\t\n\x0b\x0c\r ", True),
    ("\u3000", True),
    ("\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f", True),
    ("\u00a0x\u2003", False),
    ("a", False),
    (" a ", False),
    ("x\u3000", False),
    ("\u3000x", False),
    ("\u200b", False),  # zero width space is a format character, not white space
    ("\ufeff", False),
    ("\u180e", False),  # white space until Unicode 6.3
    ("\x1c\x1d\x1e\x1f", False),
    ("\x00", False),
]


def test_is_blank_cases(harness):
    outputs = harness.batch("is-blank", [s.encode() for s, _ in BLANK_CASES])
    assert [o == b"true" for o in outputs] == [blank for _, blank in BLANK_CASES]


def test_is_blank_each_white_space_and_its_neighbours(harness):
    # Each White_Space character alone, doubled and around a letter, and the
    # code points next to each one (same UTF-8 length, one bit away).
    texts, expected = [], []
    for cp in sorted(WHITE_SPACE):
        c = chr(cp)
        texts += [c, c + c, c + "x", "x" + c]
        expected += [True, True, False, False]
        for near in (cp - 1, cp + 1):
            if near not in WHITE_SPACE:
                texts.append(chr(near) + c)
                expected.append(False)
    outputs = harness.batch("is-blank", [t.encode() for t in texts])
    wrong = [repr(t) for t, o, e in zip(texts, outputs, expected) if (o == b"true") != e]
    assert not wrong, wrong


@pytest.mark.parametrize("raw,trimmed", [
    ("\u3000 ab c\u2003\n".encode(), b"ab c"),
    (b"\xc2\xa0a\xc2\x85", b"a"),           # U+00A0 and U+0085 in UTF-8 ...
    (b"\xa0a\x85", b"\xa0a\x85"),           # ... but not the raw Latin-1 bytes
    (b" \x80 ", b"\x80"),                   # stray continuation byte stays
    (b"a\xe3\x80", b"a\xe3\x80"),           # truncated U+3000 at the end
    (b"\x80\x80\x80\xe3\x80\x80", b"\x80\x80\x80"),  # a whole one after strays goes
    (b"\xe3\x80\x80\xe3\x80", b"\xe3\x80"),
    (b"\xc0\xa0x\xc0\xa0", b"\xc0\xa0x\xc0\xa0"),  # overlong space is not a space
    (b"\xe2\x80\x80\xe2\x80\x8b", b"\xe2\x80\x8b"),  # U+2000 goes, U+200B stays
])
def test_trim(harness, raw, trimmed):
    assert harness.check(["trim"], raw) == trimmed
    assert harness.check(["is-blank"], raw) == (b"true" if not trimmed else b"false")
