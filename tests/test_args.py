"""Parameter encryption: Base64 tokens of IV + AES-256-CBC ciphertext."""

import base64
import inspect
import math
import os
import random
import subprocess
import sys
import types

import pytest
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from quorvel_sdk.fast import args

KEY = b"0123456789abcdefghijklmnopqrstuv"
OTHER_KEY = b"ZYXWVUTSRQPONMLKJIHGFEDCBAzyxwvu"
FIXED_IV = bytes(range(16))
DECRYPTION_LINE = "Decryption error: the token could not be decrypted\n"


@pytest.fixture
def key(monkeypatch):
    monkeypatch.setattr(args, "KEY", KEY)
    return KEY


# ---------------------------------------------------------------------------
# An independent implementation to build and check tokens with.


def reference_token(data, key=KEY, iv=FIXED_IV, pad=True):
    if pad:
        padder = padding.PKCS7(128).padder()
        data = padder.update(data) + padder.finalize()
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return base64.b64encode(iv + encryptor.update(data) + encryptor.finalize()).decode("ascii")


def reference_decrypt(token, key=KEY):
    raw = base64.b64decode(token, validate=True)
    decryptor = Cipher(algorithms.AES(key), modes.CBC(raw[:16])).decryptor()
    padded = decryptor.update(raw[16:]) + decryptor.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return (unpadder.update(padded) + unpadder.finalize()).decode("utf-8")


def reference_pads_badly(token, key):
    try:
        reference_decrypt(token, key)
    except ValueError as error:
        return "padding" in str(error).lower()
    return False


def other_key_token():
    """A real token under OTHER_KEY whose padding is invalid under KEY."""
    for seed in range(256):
        token = reference_token(b"secret value", key=OTHER_KEY, iv=bytes([seed]) * 16)
        if reference_pads_badly(token, KEY):
            return token
    raise AssertionError("no token with bad padding under KEY")


def assert_silent_on_key(out, err):
    for text in (out, err):
        assert KEY.decode() not in text
        assert OTHER_KEY.decode() not in text


def encryption_error_line(out):
    assert out.startswith("Encryption error: ")
    assert out.endswith("\n") and out.count("\n") == 1
    return out[len("Encryption error: "):-1]


# ---------------------------------------------------------------------------
# Round trips and sizes


@pytest.mark.parametrize(
    "text, length",
    [
        ("", 44),
        ("a" * 15, 44),
        ("a" * 16, 64),
        ("a" * 31, 64),
        ("a" * 32, 88),
        ("é" * 8, 64),
        ("€" * 5, 44),
        ("😀" * 4, 64),
    ],
)
def test_token_sizes_and_round_trip(key, capfd, text, length):
    token = args.encrypt_param(text)
    assert type(token) is str
    assert len(token) == length
    expected_bytes = 16 + 16 * (len(text.encode("utf-8")) // 16 + 1)
    assert len(token) == 4 * math.ceil(expected_bytes / 3)
    assert args.decrypt_param(token) == text
    assert capfd.readouterr() == ("", "")


def test_32_bytes_give_a_token_ending_in_two_pad_signs(key):
    token = args.encrypt_param("b" * 32)
    assert len(token) == 88 and token.endswith("==")


def test_empty_text_decrypts_to_empty_text_not_none(key):
    result = args.decrypt_param(args.encrypt_param(""))
    assert result == "" and result is not None


def test_token_is_strict_standard_base64(key):
    token = args.encrypt_param("x" * 100)
    raw = base64.b64decode(token, validate=True)
    assert base64.b64encode(raw).decode("ascii") == token
    assert (len(raw) - 16) % 16 == 0


def test_two_encryptions_differ_and_both_decrypt(key):
    first = args.encrypt_param("same text")
    second = args.encrypt_param("same text")
    assert first != second
    assert base64.b64decode(first)[:16] != base64.b64decode(second)[:16]
    assert args.decrypt_param(first) == args.decrypt_param(second) == "same text"


def test_token_is_iv_then_cbc_ciphertext(key, monkeypatch):
    requested = []

    def fixed_random(count):
        requested.append(count)
        return FIXED_IV

    monkeypatch.setattr(args, "get_random_bytes", fixed_random)
    text = "naïve parameter"
    assert args.encrypt_param(text) == reference_token(text.encode("utf-8"))
    assert requested == [16]


INTEROP_TEXTS = [
    "",
    "hello",
    "p" * 16,
    "naïve ünïcödé",
    "😀 emoji and 中文",
    "line\nbreak\ttab",
    "\x00nul inside",
    "x" * 1000,
]


@pytest.mark.parametrize("text", INTEROP_TEXTS)
def test_independent_implementation_decrypts_our_tokens(key, text):
    assert reference_decrypt(args.encrypt_param(text)) == text


@pytest.mark.parametrize("text", INTEROP_TEXTS)
def test_we_decrypt_tokens_of_an_independent_implementation(key, text):
    token = reference_token(text.encode("utf-8"), iv=os.urandom(16))
    assert args.decrypt_param(token) == text


@pytest.mark.parametrize(
    "spoil",
    [
        lambda t: " " + t,
        lambda t: t[:10] + " " + t[10:],
        lambda t: t[:10] + "\n" + t[10:20] + "\r\n" + t[20:],
        lambda t: t[:5] + "-" + t[5:30] + "_" + t[30:],
        lambda t: "\t" + t[:-2] + "-_" + t[-2:],
        lambda t: "\n".join(t[i:i + 4] for i in range(0, len(t), 4)),
    ],
    ids=["leading-blank", "inner-blank", "line-breaks", "dash-underscore", "before-padding",
         "every-four"],
)
def test_decoding_discards_characters_outside_the_alphabet(key, capfd, spoil):
    text = "a parameter that spans several blocks of cipher text"
    token = args.encrypt_param(text)
    assert args.decrypt_param(spoil(token)) == text
    assert capfd.readouterr() == ("", "")


# ---------------------------------------------------------------------------
# Failures


def hostile_tokens():
    good = reference_token(b"hello")
    assert len(good) == 44 and good.endswith("=") and not good.endswith("==")
    raw = base64.b64decode(good)
    block = b"A" * 15

    def b64(data):
        return base64.b64encode(data).decode("ascii")

    return [
        ("bad-base64", "abc"),
        ("empty", ""),
        ("only-blanks", "  \n "),
        ("iv-only", b64(bytes(16))),
        ("20-bytes", b64(bytes(20))),
        ("31-bytes", b64(bytes(31))),
        ("33-bytes", b64(bytes(33))),
        ("40-bytes", b64(bytes(40))),
        ("47-bytes", b64(bytes(47))),
        ("last-pad-sign-removed", good[:-1]),
        ("truncated-ciphertext", b64(raw[:-1])),
        ("padding-byte-zero", reference_token(block + b"\x00", pad=False)),
        ("padding-byte-17", reference_token(block + b"\x11", pad=False)),
        ("padding-bytes-disagree", reference_token(b"A" * 13 + b"\x01\x03\x03", pad=False)),
        ("non-utf8", reference_token(b"\xff\xfe\xfd")),
        ("cut-utf8", reference_token("é".encode("utf-8")[:1])),
        ("other-key", other_key_token()),
    ]


HOSTILE = hostile_tokens()


@pytest.mark.parametrize("token", [t for _, t in HOSTILE], ids=[name for name, _ in HOSTILE])
def test_hostile_token_gives_none_and_the_one_fixed_line(key, capfd, token):
    assert args.decrypt_param(token) is None
    out, err = capfd.readouterr()
    assert out == DECRYPTION_LINE
    assert err == ""
    assert_silent_on_key(out, err)


def traced_calls(function, argument):
    """The Python functions (and builtins called from Python) that `function(argument)` runs."""
    calls = []

    def profile(frame, event, arg):
        if event == "call":
            calls.append((frame.f_code.co_filename, frame.f_code.co_name))
        elif event == "c_call":
            calls.append(("builtin", getattr(arg, "__qualname__", "?")))

    sys.setprofile(profile)
    try:
        function(argument)
    finally:
        sys.setprofile(None)
    return calls


FAILING_CHECKS = ["padding-byte-zero", "padding-byte-17", "padding-bytes-disagree", "non-utf8",
                  "cut-utf8", "other-key"]


def test_every_failing_check_does_the_same_work(key, capfd):
    # Work that differs by the check that failed is time that differs: a bad
    # padding must not be told from bad text by what decryption went through.
    tokens = dict(HOSTILE)
    args.decrypt_param(tokens["padding-byte-zero"])  # first-call imports out of the way
    traces = {name: traced_calls(args.decrypt_param, tokens[name]) for name in FAILING_CHECKS}
    assert all(trace == traces["padding-byte-zero"] for trace in traces.values()), traces
    assert capfd.readouterr().out == DECRYPTION_LINE * (len(FAILING_CHECKS) + 1)


UTF8_PIECES = [
    b"a", b"\x7f", "é".encode(), "€".encode(), "😀".encode(), "\ud7ff".encode(), "\ue000".encode(),
    "\U0010ffff".encode(), b"\xc0\x80", b"\xc1\xbf", b"\xe0\x80\x80", b"\xe0\x9f\xbf",
    b"\xed\xa0\x80", b"\xed\xbf\xbf", b"\xf0\x8f\xbf\xbf", b"\xf4\x90\x80\x80",
    b"\xf5\x80\x80\x80", b"\xff", b"\x80", b"\xbf", b"\xe2\x82", b"\xf0\x9f\x98",
]


def reference_text(plain):
    try:
        unpadder = padding.PKCS7(128).unpadder()
        return (unpadder.update(plain) + unpadder.finalize()).decode("utf-8")
    except ValueError:
        return None


def test_padding_and_text_are_judged_as_unpad_and_utf8_decoding_judge_them(key, capfd):
    rng = random.Random(7)
    mismatches = []
    for _ in range(1500):
        text = b"".join(rng.choice(UTF8_PIECES) for _ in range(rng.randint(0, 12)))
        count = 16 - len(text) % 16
        plain = text + bytes([count]) * count
        spoil = rng.random()
        if spoil < 0.2:
            plain = plain[:-1] + bytes([rng.randrange(256)])
        elif spoil < 0.3:
            at = len(plain) - rng.randint(1, 16)
            plain = plain[:at] + bytes([rng.randrange(256)]) + plain[at + 1:]
        expected = reference_text(plain)
        if args.decrypt_param(reference_token(plain, pad=False)) != expected:
            mismatches.append((plain, expected))
    capfd.readouterr()
    assert mismatches == []


def test_other_key_token_is_a_real_token(monkeypatch):
    monkeypatch.setattr(args, "KEY", OTHER_KEY)
    assert args.decrypt_param(other_key_token()) == "secret value"


@pytest.mark.parametrize(
    "argument",
    [reference_token(b"hello").encode("ascii"), bytearray(b"abcd"), 123, None, ["abc"]],
    ids=["token-bytes", "bytearray", "int", "None", "list"],
)
def test_decrypting_a_non_text_gives_none_and_the_fixed_line(key, capfd, argument):
    assert args.decrypt_param(argument) is None
    out, err = capfd.readouterr()
    assert (out, err) == (DECRYPTION_LINE, "")


@pytest.mark.parametrize("text", ["\ud800", "before\udcffafter"], ids=["lone", "inside"])
def test_text_with_a_lone_surrogate_cannot_be_encrypted(key, capfd, text):
    assert args.encrypt_param(text) is None
    out, err = capfd.readouterr()
    encryption_error_line(out)
    assert err == ""
    assert_silent_on_key(out, err)


@pytest.mark.parametrize("argument", [b"bytes", 5, None], ids=["bytes", "int", "None"])
def test_encrypting_a_non_text_gives_none_and_one_line(key, capfd, argument):
    assert args.encrypt_param(argument) is None
    out, err = capfd.readouterr()
    encryption_error_line(out)
    assert err == ""
    assert_silent_on_key(out, err)


@pytest.mark.parametrize("unusable", [None, b"", b"short"], ids=["None", "empty", "short"])
def test_without_a_usable_key(monkeypatch, capfd, unusable):
    monkeypatch.setattr(args, "KEY", KEY)
    token = args.encrypt_param("hello")
    monkeypatch.setattr(args, "KEY", unusable)
    capfd.readouterr()

    assert args.encrypt_param("hello") is None
    out, err = capfd.readouterr()
    encryption_error_line(out)
    assert err == ""
    assert_silent_on_key(out, err)

    assert args.decrypt_param(token) is None
    out, err = capfd.readouterr()
    assert (out, err) == (DECRYPTION_LINE, "")


# ---------------------------------------------------------------------------
# Dependencies are looked up on the module at call time


def spy(original, calls, name):
    def wrapper(*a, **k):
        calls.append(name)
        return original(*a, **k)

    return wrapper


def spied_aes(calls):
    real = args.AES
    return types.SimpleNamespace(
        new=spy(real.new, calls, "AES"), MODE_CBC=real.MODE_CBC, block_size=real.block_size
    )


def failing(*a, **k):
    raise RuntimeError("dependency failed")


def failing_aes():
    real = args.AES
    return types.SimpleNamespace(new=failing, MODE_CBC=real.MODE_CBC, block_size=real.block_size)


DEPENDENCIES = [
    ("get_random_bytes", "encrypt"),
    ("pad", "encrypt"),
    ("b64encode", "encrypt"),
    ("AES", "encrypt"),
    ("AES", "decrypt"),
    ("unpad", "decrypt"),
    ("b64decode", "decrypt"),
]


def run(operation, token):
    if operation == "encrypt":
        return args.encrypt_param("hello")
    return args.decrypt_param(token)


@pytest.mark.parametrize("name, operation", DEPENDENCIES)
def test_dependency_is_looked_up_at_call_time(key, monkeypatch, name, operation):
    token = reference_token(b"hello")
    calls = []
    if name == "AES":
        monkeypatch.setattr(args, "AES", spied_aes(calls))
    else:
        monkeypatch.setattr(args, name, spy(getattr(args, name), calls, name))
    result = run(operation, token)
    assert calls == [name]
    if operation == "encrypt":
        assert reference_decrypt(result) == "hello"
    else:
        assert result == "hello"


@pytest.mark.parametrize("name, operation", DEPENDENCIES)
def test_ordinary_error_of_a_dependency_prints_one_line(key, monkeypatch, capfd, name, operation):
    token = reference_token(b"hello")
    monkeypatch.setattr(args, name, failing_aes() if name == "AES" else failing)
    assert run(operation, token) is None
    out, err = capfd.readouterr()
    if operation == "encrypt":
        assert out == "Encryption error: dependency failed\n"
    else:
        assert out == DECRYPTION_LINE
    assert err == ""
    assert_silent_on_key(out, err)


class Abort(BaseException):
    pass


@pytest.mark.parametrize("kind", [KeyboardInterrupt, SystemExit, Abort])
@pytest.mark.parametrize(
    "name, operation",
    [("get_random_bytes", "encrypt"), ("pad", "encrypt"), ("b64decode", "decrypt"),
     ("unpad", "decrypt")],
)
def test_non_ordinary_errors_reach_the_caller_unchanged(
    key, monkeypatch, capfd, kind, name, operation
):
    raised = kind("stop")

    def interrupting(*a, **k):
        raise raised

    monkeypatch.setattr(args, name, interrupting)
    with pytest.raises(kind) as caught:
        run(operation, reference_token(b"hello"))
    assert caught.value is raised
    assert capfd.readouterr() == ("", "")


def test_keyboard_interrupt_class_raised_by_random_bytes_propagates(key, monkeypatch):
    def interrupting(count):
        raise KeyboardInterrupt

    monkeypatch.setattr(args, "get_random_bytes", interrupting)
    with pytest.raises(KeyboardInterrupt):
        args.encrypt_param("hello")


# ---------------------------------------------------------------------------
# Call shapes


@pytest.mark.parametrize(
    "function, parameter",
    [(args.encrypt_param, "plain_text"), (args.decrypt_param, "encrypted_text")],
)
def test_signature(function, parameter):
    assert list(inspect.signature(function).parameters) == [parameter]


def test_parameters_by_keyword(key):
    token = args.encrypt_param(plain_text="by keyword")
    assert args.decrypt_param(encrypted_text=token) == "by keyword"


@pytest.mark.parametrize(
    "call",
    [
        lambda: args.encrypt_param(),
        lambda: args.encrypt_param("a", "b"),
        lambda: args.encrypt_param(text="a"),
        lambda: args.encrypt_param("a", plain_text="a"),
        lambda: args.decrypt_param(),
        lambda: args.decrypt_param("a", "b"),
        lambda: args.decrypt_param(token="a"),
        lambda: args.decrypt_param(plain_text="a"),
    ],
    ids=["enc-none", "enc-two", "enc-unknown", "enc-twice", "dec-none", "dec-two",
         "dec-unknown", "dec-wrong-name"],
)
def test_wrong_arguments_raise_type_error_silently(key, capfd, call):
    with pytest.raises(TypeError):
        call()
    assert capfd.readouterr() == ("", "")


# ---------------------------------------------------------------------------
# The key from the environment, read when the module loads


VALID_KEY = "Q7pR2sT9uV4wX1yZ0aB3cD6eF8gH5iJk"


def run_with_key(value, code):
    env = {k: v for k, v in os.environb.items() if k != b"QUORVEL_PARAM_KEY"}
    if value is not None:
        env[b"QUORVEL_PARAM_KEY"] = value.encode("utf-8") if isinstance(value, str) else value
    done = subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True
    )
    assert done.stderr == ""
    return done.stdout


@pytest.mark.parametrize(
    "value, expected",
    [
        (VALID_KEY, VALID_KEY.encode("ascii")),
        ("0123456789abcdefghijklmnopqrstuv", b"0123456789abcdefghijklmnopqrstuv"),
        ("A" * 32, b"A" * 32),
        (None, None),
        ("", None),
        (VALID_KEY[:31], None),
        (VALID_KEY + "a", None),
        (VALID_KEY[:31] + "-", None),
        (VALID_KEY[:31] + "+", None),
        (VALID_KEY[:31] + "/", None),
        (VALID_KEY[:31] + " ", None),
        (" " + VALID_KEY[:31], None),
        (" " + VALID_KEY, None),
        (VALID_KEY[:31] + "é", None),
        (VALID_KEY[:30] + "é", None),
        (VALID_KEY[:31] + "٣", None),
        (VALID_KEY[:31].encode("ascii") + b"\xe9", None),
    ],
    ids=[
        "valid", "valid-digits-first", "valid-one-letter", "unset", "empty", "31-chars",
        "33-chars", "dash", "plus", "slash", "trailing-blank", "leading-blank",
        "leading-blank-33", "non-ascii-letter", "non-ascii-32-bytes", "non-ascii-digit",
        "latin1-byte",
    ],
)
def test_key_from_the_environment(value, expected):
    out = run_with_key(value, "from quorvel_sdk.fast import args; print(repr(args.KEY))")
    assert out == repr(expected) + "\n"


def test_environment_key_is_used_as_is():
    key = VALID_KEY.encode("ascii")
    incoming = reference_token("from elsewhere".encode("utf-8"), key=key)
    code = (
        "from quorvel_sdk.fast import args\n"
        "print(args.encrypt_param('from the module'))\n"
        f"print(args.decrypt_param({incoming!r}))\n"
    )
    out = run_with_key(VALID_KEY, code).splitlines()
    assert len(out) == 2
    assert reference_decrypt(out[0], key=key) == "from the module"
    assert out[1] == "from elsewhere"
    assert VALID_KEY not in out[0]


@pytest.mark.parametrize("value", [None, "", VALID_KEY[:31]], ids=["unset", "empty", "short"])
def test_without_an_environment_key_both_directions_fail_with_one_line(value):
    token = reference_token(b"hello", key=VALID_KEY.encode("ascii"))
    code = (
        "from quorvel_sdk.fast import args\n"
        "encrypted = args.encrypt_param('hello')\n"
        f"decrypted = args.decrypt_param({token!r})\n"
        "print('results', repr(encrypted), repr(decrypted))\n"
    )
    lines = run_with_key(value, code).splitlines()
    assert len(lines) == 3
    assert lines[0].startswith("Encryption error: ")
    assert lines[1] + "\n" == DECRYPTION_LINE
    assert lines[2] == "results None None"
    if value:
        assert value not in "\n".join(lines)
