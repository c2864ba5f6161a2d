"""The native JSON loader: what it accepts it decodes exactly as `json.loads` does; anything else
it declines, and its callers hand the text to the json module."""

import concurrent.futures
import json
import math
import random
import sys

import pytest

import glue_testmod as t


def same(a, b):
    """Equal as json.loads values, down to types, float signs, NaN and key order."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def assert_parity(raw):
    accepted, doc = t.json_loads(raw)
    assert accepted, raw
    assert same(doc, json.loads(raw.decode("utf-8"))), raw
    return doc


ACCEPTED = [
    # numbers: int against float, sizes, signs, exponents
    b"0", b"-0", b"-0.0", b"0.0", b"1.5e3", b"1E-2", b"-1e+2", b"1e400", b"-1e400", b"5e-400",
    b"123456789012345678", b"-123456789012345678", b"1234567890123456789",
    b"-9223372036854775809", b"99999999999999999999999999999999", b"0.1", b"2.2250738585072011e-308",
    b"[NaN, Infinity, -Infinity]", b"17.000000000000001",
    # literals and empty containers, whitespace of the four kinds around every token
    b"true", b"false", b"null", b"{}", b"[]", b'""', b"[[], {}, [{}]]",
    b' \t\r\n{ "a" : [ 1 , 2 ] , "b" : { } }\n\r\t ',
    # escapes: every short one, \u of every width, surrogate pairs and lone halves
    rb'"\"\\\/\b\f\n\r\t"', rb'"\u0000\u001f\u007f\u0080\u07ff\u0800\uffff"',
    rb'"\ud83d\ude00"', rb'"\uD83D\uDE00"', rb'"\ud800"', rb'"\udc00"', rb'"\ud800x"',
    rb'"\ud800\ud800\udc00"', rb'"\udc00\ud800"', rb'"\ud800\u0041"', rb'"\ud800\\"',
    rb'"a\u00e9b\u4e2dc"',
    # raw UTF-8 of every length, mixed with escapes
    '"é中😀\u07ff\U0010ffff"'.encode(), '"é\\n中"'.encode(), "\"\x7f\"".encode(),
    # duplicate keys keep their first place and take their last value
    b'{"a": 1, "b": 2, "a": 3}', rb'{"a": 1, "\u0061": 2}',
    # keys: empty, non-ASCII, escaped
    '{"": 0, "é": 1, "\\u4e2d": 2, "k\\"q": 3}'.encode(),
]


@pytest.mark.parametrize("raw", ACCEPTED)
def test_accepted_inputs_decode_as_json_loads(raw):
    assert_parity(raw)


def test_equal_keys_share_one_text_as_json_memo_makes_them():
    raw = rb'[{"name": 1, "x\u00e9": 2}, {"name": 3, "x\u00e9": 4}, {"n\u0061me": 5, "x' + "é".encode() + b'": 6}]'
    first, second, third = (list(d) for d in assert_parity(raw))
    assert first[0] is second[0] is third[0] and first[1] is second[1] is third[1]
    # values are never shared, as in json
    doc = assert_parity(b'["long text value", "long text value"]')
    assert doc[0] is not doc[1]


def test_constants_are_the_json_modules_own_objects():
    _, doc = t.json_loads(b"[NaN, Infinity, -Infinity]")
    plain = json.loads("[NaN, Infinity, -Infinity]")
    assert all(a is b for a, b in zip(doc, plain))


DECLINED = [
    # not JSON at all, or not all of it
    b"", b"   ", b"[1,]", b'{"a":1,}', b"[1 2]", b'{"a" 1}', b"{1: 2}", b"[", b'{"a":', b"]",
    b"01", b"-", b"1.", b".5", b"1e", b"1e+", b"+1", b"0x10", b"1 2", b"{} x", b"nul", b"True",
    b"nan", b"inf", b"-NaN", b"'a'",
    # texts: unterminated, bad escapes, raw control characters
    b'"abc', b'"\\x41"', b'"\\u12"', b'"\\u12g4"', b'"\\ud800\\u12"', b'"a\nb"', b'"\t"', b'"\x00"',
    # bytes that are not strict UTF-8: a BOM, overlong forms, encoded surrogates, stray bytes
    b'\xef\xbb\xbf{}', b'"\xc0\xaf"', b'"\xe0\x80\xaf"', b'"\xed\xa0\x80"', b'"\xf4\x90\x80\x80"',
    b'"\x80"', b'"\xc3"', b'"\xff"', b"\xc3\xa9",
    # digits past the interpreter's limit for int()
    b"1" * 5000,
]


@pytest.mark.parametrize("raw", DECLINED)
def test_unsure_inputs_are_declined_and_json_answers_them(raw):
    assert t.json_loads(raw) == (False, None)


def test_nesting_within_the_bound_is_read_and_deeper_is_declined():
    assert_parity(b"[" * 100 + b"]" * 100)
    assert_parity(b'{"a":' * 100 + b"1" + b"}" * 100)
    # Deeper than the standard loader goes on any version (3.13 counts its depth against a
    # bound of its own, far above the recursion limit).
    deep = b"[" * 100_000 + b"]" * 100_000
    assert t.json_loads(deep) == (False, None)
    with pytest.raises(RecursionError):
        json.loads(deep.decode())


def random_value(rng, depth=0):
    choice = rng.randrange(9 if depth < 4 else 6)
    if choice == 0:
        return rng.choice([None, True, False])
    if choice == 1:
        return rng.choice([0, -1, 7, 2**63, -(2**70), rng.randrange(-10**20, 10**20)])
    if choice == 2:
        return rng.choice([0.0, -0.0, 1.5, 1e308, 5e-324, float("inf"), float("-inf"), float("nan"),
                           rng.uniform(-1e6, 1e6), rng.random() * 10 ** rng.randrange(-300, 300)])
    if choice in (3, 4, 5):
        alphabet = "ab \"\\/\b\f\n\r\t\x00\x1f\x7féß中😀\ud800\udfff\u2028"
        return "".join(rng.choice(alphabet) for _ in range(rng.randrange(12)))
    if choice == 6:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(5))]
    keys = ["id", "name", "é", "", "\ud800", "a\nb"]
    return {rng.choice(keys) + str(rng.randrange(3)): random_value(rng, depth + 1) for _ in range(rng.randrange(5))}


def test_random_documents_decode_as_json_loads():
    rng = random.Random(20241215)
    for n in range(3000):
        value = random_value(rng)
        text = json.dumps(value, ensure_ascii=rng.random() < 0.5, indent=rng.choice([None, 1, "\t"]))
        try:
            raw = text.encode("utf-8")
        except UnicodeEncodeError:  # a lone surrogate written raw: no UTF-8 file holds it
            raw = json.dumps(value).encode()
        assert_parity(raw)
        # a cut or a changed byte: either both read it alike, or the loader declines
        cut = bytearray(raw[: rng.randrange(len(raw) + 1)])
        if cut and rng.random() < 0.5:
            cut[rng.randrange(len(cut))] = rng.randrange(256)
        accepted, doc = t.json_loads(bytes(cut))
        if accepted:
            assert same(doc, json.loads(bytes(cut).decode("utf-8")))


def test_threads_loading_at_once_give_identical_results():
    rng = random.Random(7)
    docs = [json.dumps([random_value(rng) for _ in range(2000)]).encode() for _ in range(4)]
    want = [json.loads(d) for d in docs]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        got = list(pool.map(t.json_loads, docs * 8))
    for i, (accepted, doc) in enumerate(got):
        assert accepted and same(doc, want[i % len(docs)])


def test_only_the_standard_json_module_counts(monkeypatch):
    assert t.json_is_standard(json)
    for name in ("load", "loads", "_default_decoder"):
        with monkeypatch.context() as m:
            m.setattr(json, name, object())
            assert not t.json_is_standard(json)
    assert t.json_is_standard(json)
    assert not t.json_is_standard(sys)


def footprint(value):
    """(type, sys.getsizeof) of every container and text of a document, in walk order."""
    sizes = [(type(value), sys.getsizeof(value))]
    if isinstance(value, dict):
        for k, v in value.items():
            sizes += footprint(k) + footprint(v)
    elif isinstance(value, list):
        for v in value:
            sizes += footprint(v)
    return sizes


def test_documents_take_no_more_memory_than_json_loads_gives_them():
    # kept runs hold whole documents: a dict laid out for its size at once, or a text of a
    # wider kind than its characters need, would make every kept record larger. Lists are made
    # at their length, where json's grow by appending and keep spare room.
    records = [{f"key{i}": [i, "é" * i, {"x": None}] for i in range(n)} for n in range(30)]
    raw = json.dumps(records, ensure_ascii=False).encode()
    ours, theirs = footprint(assert_parity(raw)), footprint(json.loads(raw.decode()))
    assert [t for t, _ in ours] == [t for t, _ in theirs]
    for (kind, a), (_, b) in zip(ours, theirs):
        assert a <= b if kind is list else a == b, kind
