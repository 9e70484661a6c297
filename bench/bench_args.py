"""What a failed decryption costs, by the reason it fails.

A token whose padding is wrong and one whose padding is right but whose text
is not UTF-8 must take the same time, or the time tells an attacker which
check failed (a padding oracle). Tokens of both kinds, all of one length, are
decrypted in a shuffled order; each call is timed on its own and the medians
of the two kinds are compared, in three rounds. The plain-Python rendering,
which stops at the first failing check, is measured beside it to show what
the benchmark can see.
"""

import base64
import contextlib
import functools
import os
import random
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))

from Crypto.Cipher import AES  # noqa: E402
from reference.args import decrypt_param as python_decrypt  # noqa: E402

from quorvel_sdk.fast import args  # noqa: E402

KEY = b"0123456789abcdefghijklmnopqrstuv"
TOKENS_PER_KIND = 1000
ROUNDS = 3
TEXT_BYTES = 32  # two blocks before the padding block


def token(plain, rng):
    iv = rng.randbytes(16)
    return base64.b64encode(iv + AES.new(KEY, AES.MODE_CBC, iv).encrypt(plain)).decode("ascii")


def bad_padding(rng):
    text = bytes(rng.randrange(0x20, 0x7F) for _ in range(TEXT_BYTES))
    return token(text + bytes(15) + bytes([rng.choice([0, *range(17, 256)])]), rng)


def bad_text(rng):
    text = bytes(rng.randrange(0x20, 0x7F) for _ in range(TEXT_BYTES - 1)) + b"\xff"
    return token(text + bytes([16]) * 16, rng)


KINDS = {"bad padding": bad_padding, "good padding, invalid UTF-8": bad_text}


def medians(decrypt, rng):
    calls = [(kind, make(rng)) for kind, make in KINDS.items() for _ in range(TOKENS_PER_KIND)]
    rng.shuffle(calls)
    for _, text in calls[:100]:
        decrypt(text)
    seconds = {kind: [] for kind in KINDS}
    clock = time.perf_counter_ns
    for kind, text in calls:
        start = clock()
        result = decrypt(text)
        seconds[kind].append(clock() - start)
        assert result is None
    return {kind: statistics.median(values) / 1e3 for kind, values in seconds.items()}


def main():
    rng = random.Random(5)
    args.KEY = KEY
    with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
        rounds = [
            (name, medians(decrypt, rng))
            for _ in range(ROUNDS)
            for name, decrypt in (("native", args.decrypt_param),
                                  ("plain Python", functools.partial(python_decrypt, key=KEY)))
        ]
    first, second = KINDS
    for name, found in rounds:
        print(f"decrypt_param failures, {name}: median {found[first]:.2f} us ({first}), "
              f"{found[second]:.2f} us ({second}); ratio {found[second] / found[first]:.3f}")


if __name__ == "__main__":
    main()
