"""Atheris harness over the _ostrel module functions with mixed arguments.

    python3 -P fuzz/fuzz_module.py [libFuzzer flags] [CORPUS_DIR...]

Input layout: byte 0 picks one of the twenty functions (in module order),
byte 1 picks how the arguments are made:
- 0: the rest is text (undecodable bytes become lone surrogates), split at
  NUL bytes into the documents, passed positionally;
- otherwise every parameter gets a value of a fuzzed kind (str with any code
  point, bytes, None, int, float, a str subclass, nothing at all, an object
  whose conversion fails), passed positionally or by keyword, with now and
  then an extra argument, an unknown keyword or a repeated one; and now and
  then the call runs with the json module hidden, to take the exception
  fallback.
Every call must return (None, or str of the promised form) or raise
TypeError, UnicodeEncodeError or an OstrelError whose attributes agree with
its descriptor; the same call made again must give the same outcome.
Anything else is a finding.
"""

import json
import re
import sys

import atheris

with atheris.instrument_imports():
    import _ostrel

FUNCTIONS = [getattr(_ostrel, name) for name in _ostrel.__all__[4:]]
PARAMS = {
    f.__name__: [p.strip().split("=")[0] for p in f.__text_signature__[1:-1].split(",") if p.strip()]
    for f in FUNCTIONS
}
FINGERPRINTS = {"dataset_schema_fingerprint_json", "data_plan_fingerprint_json",
                "sample_relation_table_fingerprint_json", "fold_set_fingerprint_json"}
HEX64 = re.compile(r"[0-9a-f]{64}")
CLASS_OF = {"data": _ostrel.OstrelContractError, "compatibility": _ostrel.OstrelCompatibilityError,
            "validation": _ostrel.OstrelValidationError}


class Text(str):
    pass


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


MISSING = object()


def make_value(fdp, kind):
    n = fdp.ConsumeIntInRange(0, 64)
    if kind == 0:
        return fdp.ConsumeUnicode(n)
    if kind == 1:
        return fdp.ConsumeBytes(n)
    if kind == 2:
        return None
    if kind == 3:
        return fdp.ConsumeInt(8)
    if kind == 4:
        return fdp.ConsumeFloat()
    if kind == 5:
        return Text(fdp.ConsumeUnicodeNoSurrogates(n))
    if kind == 6:
        return MISSING
    return Unprintable()


def check_error(fn, e, json_hidden):
    if isinstance(e, _ostrel.OstrelError):
        message = str(e)
        assert e.args == (message,), e.args
        if json_hidden:
            assert type(e) is _ostrel.OstrelError and not hasattr(e, "code"), (type(e), vars(e))
            return
        d = json.loads(e.descriptor_json)
        assert list(d) == ["category", "code", "severity", "message", "remediation_hint", "context"], d
        assert d["message"] == message and d["code"] == e.code and d["category"] == e.category
        assert d["context"] == e.context == json.loads(e.context_json), (d, e.context, e.context_json)
        assert type(e) is CLASS_OF.get(e.category, _ostrel.OstrelError), (type(e), e.category)
        return
    if isinstance(e, UnicodeEncodeError):
        assert any(n.startswith("while processing '") for n in getattr(e, "__notes__", [])), e
        return
    if isinstance(e, TypeError):
        notes = getattr(e, "__notes__", [])
        if notes:
            assert len(notes) == 1 and notes[0].startswith("while processing '"), notes
            assert re.fullmatch(r"'.+' (object )?is not an instance of 'str'", str(e)), str(e)
        else:
            assert str(e).startswith(fn.__name__ + "()"), str(e)
        return
    raise AssertionError(f"{fn.__name__} raised {type(e).__name__}: {e}")


def check_result(fn, result):
    name = fn.__name__
    if name.startswith("validate_"):
        assert result is None, result
    elif name in FINGERPRINTS:
        assert type(result) is str and HEX64.fullmatch(result), result
    elif name == "version":
        assert result == "0.2.13"
    else:
        assert type(result) is str, result
        json.loads(result)


def outcome(fn, args, kwargs, json_hidden):
    saved = sys.modules.get("json")
    if json_hidden:
        sys.modules["json"] = None
    try:
        result = fn(*args, **kwargs)
    except BaseException as e:  # noqa: BLE001 - every escape is judged below
        if json_hidden:
            sys.modules["json"] = saved
        check_error(fn, e, json_hidden)
        return ("raise", type(e), str(e))
    finally:
        sys.modules["json"] = saved
    check_result(fn, result)
    return ("return", result)


# The module is native code without coverage hooks: these branches make the
# kind of outcome (and, for a failure, the family of its message) count as
# behaviour of the harness, so that inputs reaching a new kind are kept.
def classify(result):
    if result[0] == "return":
        return "none" if result[1] is None else "text"
    kind, message = result[1], result[2]
    if kind is _ostrel.OstrelCompatibilityError:
        if message.startswith("serialization error: "):
            return reader_family(message[len("serialization error: "):])
        return "fingerprint" if "fingerprint mismatch" in message else "compatibility"
    if kind is _ostrel.OstrelContractError:
        if message.startswith("data contract validation failed: "):
            return rule_family(message[len("data contract validation failed: "):])
        return "contract"
    if kind is TypeError:
        return "type"
    if kind is UnicodeEncodeError:
        return "encode"
    return "other"


def reader_family(d):
    if d.startswith("missing field"):
        return "missing"
    if d.startswith("unknown field"):
        return "unknown-field"
    if d.startswith("duplicate field"):
        return "duplicate-field"
    if d.startswith("unknown variant"):
        return "variant"
    if d.startswith("invalid type"):
        return "type"
    if d.startswith("invalid value"):
        return "value"
    if d.startswith("invalid length"):
        return "length"
    if d.startswith("invalid identifier"):
        return "identifier"
    if d.startswith("EOF"):
        return "eof"
    if d.startswith("expected"):
        return "expected"
    if d.startswith("key must be a string"):
        return "key"
    if d.startswith("trailing"):
        return "trailing"
    if d.startswith("recursion limit"):
        return "depth"
    if d.startswith("control character"):
        return "control"
    if "number" in d:
        return "number"
    if "escape" in d or "unicode" in d or "surrogate" in d:
        return "escape"
    if d.startswith("envelope"):
        return "envelope"
    return "reader"


def rule_family(d):
    if d.startswith("duplicate"):
        return "duplicate"
    if "fingerprint" in d:
        return "fingerprint"
    if d.startswith("predict cohort") or "cohort" in d:
        return "cohort"
    if "combo" in d or "component" in d:
        return "combo"
    if "unit" in d:
        return "unit"
    if d.startswith("relation") or "origin" in d:
        return "relation"
    if "fold" in d:
        return "fold"
    if "adapter" in d:
        return "adapter"
    if "axis" in d or "coordinate" in d:
        return "axis"
    if "source" in d:
        return "source"
    if "port" in d:
        return "port"
    if "plan" in d or "step" in d:
        return "plan"
    if "metadata" in d or "group" in d:
        return "metadata"
    if "sample" in d:
        return "sample"
    return "rule"


def TestOneInput(data):
    if len(data) < 2:
        return
    fn = FUNCTIONS[data[0] % len(FUNCTIONS)]
    params = PARAMS[fn.__name__]
    args, kwargs, json_hidden = [], {}, False
    if data[1] == 0:
        docs = data[2:].decode("utf-8", "surrogateescape").split("\x00")
        args = docs[: len(params)]
        if fn.__name__.startswith("plan_") and len(args) < 4:
            return
        if fn.__name__.endswith("relations_json") and len(args) < 2:
            return
        if fn.__name__.startswith("build_") and len(args) < 2:
            return
    else:
        fdp = atheris.FuzzedDataProvider(data[2:])
        keyword = False
        for p in params:
            v = make_value(fdp, fdp.ConsumeIntInRange(0, 7))
            if v is MISSING:
                keyword = True
                continue
            keyword = keyword or fdp.ConsumeBool()
            if keyword:
                kwargs[p] = v
            else:
                args.append(v)
        extra = fdp.ConsumeIntInRange(0, 7)
        if extra == 1:
            args.append("{}")
        elif extra == 2:
            kwargs[fdp.ConsumeUnicodeNoSurrogates(8) or "x"] = "{}"
        elif extra == 3 and params:
            kwargs[params[0]] = "{}"
        json_hidden = fdp.ConsumeIntInRange(0, 7) == 0
    if not params and (args or kwargs):
        # Functions without parameters are the interpreter's own binding.
        try:
            fn(*args, **kwargs)
        except TypeError:
            return
        raise AssertionError(f"{fn.__name__} accepted arguments")
    first = outcome(fn, args, kwargs, json_hidden)
    again = outcome(fn, args, kwargs, json_hidden)
    assert first == again, (first, again)
    classify(first)


def main():
    # The module is native code without coverage hooks; the feedback comes
    # from this harness's own branches (argument kinds, outcomes) and json.
    atheris.instrument_all()
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
