"""SHA-256 of the core, both compression paths, against hashlib and the
FIPS 180-4 examples."""

import hashlib
import pathlib
import random

import pytest

import harness_util


@pytest.fixture(scope="session")
def harness():
    return harness_util.get_harness()


@pytest.fixture(scope="session")
def has_shani(harness):
    code, out, err = harness.run(["sha256-impl"])
    assert code == 0, err
    return out == b"sha-ni\n"


# The default path plus each forced one; the hardware path only runs where
# the CPU has it (see test_default_uses_sha_extensions_when_the_cpu_has_them).
@pytest.fixture(params=["default", "portable", "sha-ni"])
def impl_flags(request, has_shani):
    if request.param == "default":
        return []
    if request.param == "sha-ni" and not has_shani:
        pytest.skip("no SHA extensions on this CPU")
    return [f"--{request.param}"]


def random_bytes(seed: int, size: int) -> bytes:
    return random.Random(seed).randbytes(size)


FIPS_EXAMPLES = [
    (b"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
    (b"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
    # 448 bits: the padding no longer fits, a second block follows.
    (b"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"),
    (b"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
     b"ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"),
    (b"a" * 1_000_000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"),
]


@pytest.mark.parametrize("message,digest", FIPS_EXAMPLES, ids=["empty", "abc", "448-bit",
                                                               "896-bit", "million-a"])
def test_fips_examples(harness, impl_flags, message, digest):
    assert harness.check(["sha256", *impl_flags], message).decode() == digest


def test_every_length_up_to_300(harness, impl_flags):
    # Every position of the 0x80 byte and of the length field within the last
    # one or two blocks, with bytes that include the high-bit ones.
    messages = [random_bytes(length, length) for length in range(301)]
    digests = harness.batch("sha256", messages, impl_flags)
    for message, digest in zip(messages, digests):
        assert digest.decode() == hashlib.sha256(message).hexdigest(), len(message)


def test_uniform_bytes(harness, impl_flags):
    # All-zero and all-ones inputs catch sign-extension and bit-order slips
    # that random data can average out in a single case.
    messages = [bytes([b]) * n for b in (0x00, 0xFF, 0x80) for n in (1, 55, 56, 64, 200)]
    digests = harness.batch("sha256", messages, impl_flags)
    assert [d.decode() for d in digests] == [hashlib.sha256(m).hexdigest() for m in messages]


@pytest.mark.parametrize("size", [
    (1 << 20) - 1, 1 << 20, (1 << 20) + 55, (1 << 20) + 56, (1 << 20) + 63, (1 << 20) + 65,
    10 * (1 << 20),
])
def test_large_inputs(harness, impl_flags, size):
    message = random_bytes(size, size)
    assert harness.check(["sha256", *impl_flags], message).decode() == \
        hashlib.sha256(message).hexdigest()


@pytest.mark.parametrize("chunk", [1, 3, 55, 63, 64, 65, 127, 1000])
def test_streaming_in_chunks(harness, impl_flags, chunk):
    # Updates that straddle block boundaries in every way: partial fills of
    # the buffer, exact fills, and whole blocks taken after a partial one.
    messages = [random_bytes(7 * n, n) for n in (0, 1, 63, 64, 65, 129, 1000, 4099)]
    digests = harness.batch("sha256", messages, [*impl_flags, f"--chunk={chunk}"])
    assert [d.decode() for d in digests] == [hashlib.sha256(m).hexdigest() for m in messages]


@pytest.mark.parametrize("chunk", [0, 1, 63, 64, 65, 1000, 4096])
def test_two_texts_hashed_side_by_side(harness, chunk):
    # Lengths around whole blocks and a long text, the second a third
    # shorter and fed in larger pieces, so the two leave step.
    sizes = [0, 1, 2, 95, 96, 97, 191, 192, 193, 300, 200_000]
    texts = [random_bytes(size, size) for size in sizes]
    flags = [f"--chunk={chunk}"] if chunk else []
    for text, line in zip(texts, harness.batch("sha256-pair", texts, flags)):
        a, b = line.decode().split(" ")
        assert (a, b) == (hashlib.sha256(text).hexdigest(), hashlib.sha256(text[len(text) // 3:]).hexdigest())


def test_hasher_is_new_after_finish(harness, impl_flags):
    messages = [b"", b"abc", random_bytes(3, 64), random_bytes(4, 150)]
    digests = harness.batch("sha256", messages, [*impl_flags, "--reuse"])
    assert [d.decode() for d in digests] == [hashlib.sha256(m).hexdigest() for m in messages]


def test_default_uses_sha_extensions_when_the_cpu_has_them(harness, has_shani):
    if harness.run(["sha256-impl"])[1] == b"portable-only build\n":
        pytest.skip("a build without the processor-specific paths")
    cpuinfo = pathlib.Path("/proc/cpuinfo")
    if not cpuinfo.exists():
        pytest.skip("no /proc/cpuinfo to compare with")
    flags = set()
    for line in cpuinfo.read_text().splitlines():
        if line.startswith("flags"):
            flags.update(line.split(":", 1)[1].split())
    cpu_has_it = {"sha_ni", "sse4_1", "ssse3"} <= flags
    assert has_shani == cpu_has_it


def test_command_line_errors(harness, tmp_path):
    code, out, err = harness.run(["sha256", "--nope", "-"], b"abc")
    assert code == 2 and out == b"" and b"--nope" in err
    code, out, err = harness.run(["sha256", str(tmp_path / "missing")])
    assert code == 2 and out == b"" and b"cannot open" in err
    code, out, err = harness.run(["batch", "sha256", "-"], b"abc\n")  # odd hex length
    assert code == 2 and b"line 1" in err
    path = tmp_path / "message"
    path.write_bytes(b"abc")
    assert harness.run(["sha256", str(path)])[1] == \
        b"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"
