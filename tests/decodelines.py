#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Line by line, partjoin's decoder against Python's binascii: a2b_uu for
the classic form, a2b_base64 in strict mode for base64. Random lines,
lines as the encoders write them, and those lines damaged, go to
decodeprobe; each answer must be binascii's (the decoded bytes, or a
refusal).

    decodelines.py DECODEPROBE
"""
import binascii
import random
import subprocess
import sys

UU_CHARS = bytes(range(0x20, 0x61))
B64_CHARS = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def binascii_says(form, line):
    try:
        if form == "u":
            return binascii.a2b_uu(line)
        return binascii.a2b_base64(line, strict_mode=True)
    except binascii.Error:
        return None


def damage(rng, line):
    line = bytearray(line)
    what = rng.randrange(6)
    at = rng.randrange(len(line) + 1)
    if what == 0:
        line.insert(at, rng.randrange(256))
    elif what == 1 and line:
        del line[min(at, len(line) - 1)]
    elif what == 2 and line:
        line[min(at, len(line) - 1)] = rng.randrange(256)
    elif what == 3:
        line += bytes(rng.choice(b" `=\r\x00a") for _ in range(rng.randrange(1, 5)))
    elif what == 4:
        line = line[:at]
    else:
        line[at:at] = rng.choice([b"=", b"==", b"`", b" ", b"a", b"\r", b"\x7f"])
    return bytes(line)


def lines(rng):
    for _ in range(6000):
        data = rng.randbytes(rng.choice([0, 1, 2, 3, 4, 5, 44, 45, 46, rng.randrange(64)]))
        uu = binascii.b2a_uu(data[:45], backtick=rng.random() < 0.5).rstrip(b"\n")
        b64 = binascii.b2a_base64(data, newline=False)
        for form, good, chars in (("u", uu, UU_CHARS), ("b", b64, B64_CHARS + b"=")):
            yield form, good
            yield form, damage(rng, good)
            yield form, damage(rng, damage(rng, good))
            yield form, bytes(rng.choice(chars) for _ in range(rng.randrange(0, 90)))
            yield form, bytes(rng.randrange(256) for _ in range(rng.randrange(0, 8)))
    for c in range(256):  # every length character, and every byte after it
        yield "u", bytes([c]) + b"!!!!"
        yield "u", b"#" + bytes([c]) + b"!!!"
        yield "u", b"!!!" + bytes([c])
        yield "b", b"QUJD" + bytes([c])
        yield "b", b"QU" + bytes([c]) + b"="
    yield "u", b"M" + b"`" * 60 + b" " * 5000
    yield "b", b"QUJD" * 3000


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    rng = random.Random(1122)
    # An empty classic line has no length character (binascii reads one past
    # it), and the end lines themselves are no data: those are tested apart.
    cases = [(f, l) for f, l in lines(rng)
             if l not in (b"end", b"====") and not (f == "u" and l == b"") and b"\n" not in l]
    feed = "".join(f"{f} {l.hex()}\n" for f, l in cases)
    got = subprocess.run([sys.argv[1]], input=feed.encode(), capture_output=True, check=True).stdout.decode().splitlines()
    if len(got) != len(cases):
        sys.exit(f"{len(got)} answers to {len(cases)} lines")
    failures = 0
    for (form, line), answer in zip(cases, got):
        want = binascii_says(form, line)
        expect = "bad" if want is None else f"ok {want.hex()}"
        if answer != expect:
            failures += 1
            if failures <= 20:
                print(f"FAIL {form} {line!r}: partjoin {answer!r}, binascii {expect!r}")
    print(f"{len(cases) - failures} of {len(cases)} lines as binascii judges them")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
