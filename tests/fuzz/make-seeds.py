#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the fuzzers' seed corpus, small mailboxes like the tests' own."""
import bz2
import gzip
import lzma
import os

here = os.path.dirname(os.path.abspath(__file__))
SEP = b"\x01\x01\x01\x01\n"

def msg(subject, body):
    return SEP + b"From: poster@example.org\nSubject: " + subject + b"\n\n" + body + SEP

P1 = msg(b"part 1 of 3 f.zip", b"M111\n")
P2 = msg(b"part 2 of 3 f.zip", b"M222\n")
P3 = msg(b"part 3 of 3 f.zip (last)", b"M333\n")
runs = {
    "in-order": P1 + P2 + P3,
    "out-of-order": msg(b"lunch?", b"Shall we?\n") + P3 + P1 + P2,
    "crlf": (P3 + P1 + P2).replace(b"\n", b"\r\n"),
    "repeat": P1 + msg(b"part 1 f.zip", b"Mnew\n") + msg(b"part 2 f.zip last", b"M2\n"),
    "missing": P1 + P3,
    "no-empty-line": SEP + b"Subject: part 1 f.zip\n" + SEP + msg(b"part 2 f.zip last", b"M2\n"),
    "ctrlz": P1 + P2 + b"\x1a" + P3,
    "long-line": msg(b"part 1 f.zip last", b"x" * 1500 + b"\nM\n"),
    "big-number": msg(b"part 65537 f.zip", b"M\n") + msg(b"part -2 f.zip last", b"M\n"),
}
def mboxmsg(subject, body):
    return b"From poster@example.org Mon Mar  3 10:00:00 1997\nSubject: " + subject + b"\n\n" + body + b"\n"

M1 = mboxmsg(b"part 1 of 2 f.zip", b">From here\nM111\n")
M2 = mboxmsg(b"part 2 of 2 f.zip last", b"M222\nFrom there\n>>From x\n")
def clmsg(subject, body, length=None):
    n = len(body) if length is None else length
    return (b"From poster@example.org Mon Mar  3 10:00:00 1997\nSubject: " + subject + b"\nContent-Length: "
            + str(n).encode() + b"\n\n" + body + b"\n")

FORWARDED = b"From alice@example.org Tue Dec 22 10:00:00 2026\n"
mboxes = {
    "mboxcl2": clmsg(b"part 1 of 2 f.zip", b"M111\n" + FORWARDED + b"M11\n\nFrom the poster: hi\n")
               + clmsg(b"part 2 of 2 f.zip last", FORWARDED + b"M222\n"),
    "mboxcl2-stale": clmsg(b"part 1 of 2 f.zip", b"M111\n" + FORWARDED + b"Subject: part 2 f.zip last\n\nM2\n", 9)
                     + clmsg(b"part 2 of 2 f.zip", b"M222\n", 3),
    "mexport": b"From a Tue Dec 22 10:00:00 2026\nSubject: part 1 f.zip\n\nM1\n"
               b"From nobody@nowhere\tWed Dec 23 10:00:00 2026\nSubject: part 2 f.zip last\n\nM2",
    "mbox": mboxmsg(b"lunch?", b"Shall we?\n") + M2 + M1,
    "mbox-crlf": (M2 + M1).replace(b"\n", b"\r\n"),
    "mbox-separator": M1 + M2 + SEP,
    "mbox-no-subject": b"From x\nFrom: y\n\nSubject: part 1 f.zip last\n\nM\n" + M1,
    "mbox-folded-encoded": mboxmsg(b"part 1 of 2\n f.zip", b"M111\n")
                           + mboxmsg(b"=?utf-8?q?part_2_of_2?=\n =?UTF-8?B?Zi56aXAgbGFzdA==?=", b"M222\n"),
}
# --mbox is flag 16.
for name, mailbox in mboxes.items():
    for flags in (0, 3, 16):
        with open(os.path.join(here, "seeds", "run", f"{name}-{flags}"), "wb") as f:
            f.write(bytes([flags]) + b"f.zip\n" + mailbox)

for name, mailbox in runs.items():
    for flags in (0, 3):
        with open(os.path.join(here, "seeds", "run", f"{name}-{flags}"), "wb") as f:
            f.write(bytes([flags]) + b"f.zip\n" + mailbox)

# --decode (flag 8) over postings in both forms, and the decoder alone.
U1 = msg(b"part 1 of 2 f.zip", b"begin 644 f.zip\n#86)C\nM" + b"86)C" * 15 + b"\n")
U2 = msg(b"part 2 of 2 f.zip (last)", b"!80``\n`\nend\nsize 49\n")
B1 = msg(b"part 1 of 2 f.zip", b"begin-base64 644 f.zip\nYWJj\nYWJjYQ==\n")
B2 = msg(b"part 2 of 2 f.zip (last)", b"YQ==\n====\n")
for name, mailbox in {"decode-classic": U2 + U1, "decode-base64": B1 + B2,
                      "decode-damaged": U1 + msg(b"part 2 f.zip last", b"!8a``\n`\nend\n")}.items():
    for flags in (8, 9, 10):
        with open(os.path.join(here, "seeds", "run", f"{name}-{flags}"), "wb") as f:
            f.write(bytes([flags]) + b"f.zip\n" + mailbox)
# --mbox --decode.
with open(os.path.join(here, "seeds", "run", "mbox-decode-24"), "wb") as f:
    f.write(bytes([24]) + b"f.zip\n" + mboxmsg(b"part 2 of 2 f.zip last", b"!80``\n`\nend\n")
            + mboxmsg(b"part 1 of 2 f.zip", b"begin 644 f.zip\n#86)C\n"))
os.makedirs(os.path.join(here, "seeds", "decode"), exist_ok=True)
texts = [b"\x01#86)C\nM" + b"86)C" * 15 + b"\x01\n!80``\n`\nend\n",
         b"\x02YWJj\nYWJjYQ=\x01=\nYQ==\n====\n",
         b"\x00text\nbegin 600 x\n#86)C\n`\nend\n"]
for i, text in enumerate(texts):
    with open(os.path.join(here, "seeds", "decode", str(i)), "wb") as f:
        f.write(text)

subjects = [b" part 2 of 3 foo.zip\n", b" part 3 foo.zip (last)\n", b" part\t1 foo.zip\n",
            b" part -7 foo.zip.uue lastly\n", b" part 99999999999 x foo.zip\n"]
for i, subject in enumerate(subjects):
    with open(os.path.join(here, "seeds", "subject", str(i)), "wb") as f:
        f.write(b"foo.zip\n" + subject)

# Compressed mailboxes: each format, one file and two concatenated. zstd's
# frames are written out here (hello and a newline, with its checksum), as
# Python has no zstd; the third is a skippable frame first.
ZSTD = bytes.fromhex("28b52ffd04583100 0068656c6c6f0a53 88bd91".replace(" ", ""))
SKIP = bytes.fromhex("502a4d1804000000") + b"skip"
box = M1 + M2
seeds = {
    "gzip": gzip.compress(box, mtime=0), "gzip-2": gzip.compress(M1, mtime=0) + gzip.compress(M2, mtime=0),
    "bzip2": bz2.compress(box), "bzip2-2": bz2.compress(M1) + bz2.compress(M2),
    "xz": lzma.compress(box), "xz-2": lzma.compress(M1) + b"\0" * 4 + lzma.compress(M2),
    "zstd": ZSTD, "zstd-2": ZSTD + ZSTD, "zstd-skip": SKIP + ZSTD,
}
os.makedirs(os.path.join(here, "seeds", "decompress"), exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(here, "seeds", "decompress", name), "wb") as f:
        f.write(data)

# Whole runs on compressed mailboxes, whole and cut, read through a pipe (flag 128) or not.
packed = {"gzip": gzip.compress(P3 + P1 + P2, mtime=0), "bzip2": bz2.compress(P1 + P2 + P3),
          "xz": lzma.compress(mboxmsg(b"part 1 f.zip last", b"M1\n"))}
for name, data in packed.items():
    for flags, cut in ((0, len(data)), (128 + 8, len(data)), (0, len(data) - 3)):
        with open(os.path.join(here, "seeds", "run", f"compressed-{name}-{flags}-{cut}"), "wb") as f:
            f.write(bytes([flags]) + b"f.zip\n" + data[:cut])

# --list (flags: 1 --exact, 2 --mbox): walks that part at separators in a
# header, which find postings the list's own walk never meets.
CTLA = b"\x01" * 4
def subj(n, name, last=b""):
    return b"Subject: part " + n + b" of 2 " + name + last + b"\n"
lists = {
    "hidden": SEP + subj(b"1", b"h1.zip", b" last") + b"X-Junk: a" + CTLA + subj(b"2", b"w.zip", b" last")
              + b"\nH1\n" + SEP + msg(b"part 1 of 2 w.zip", b"W1\n"),
    "forks": SEP + b"From: p\n" + subj(b"1", b"f.zip") + b"X: a" + CTLA + subj(b"2", b"g.zip", b" last")
             + b"X: a" + CTLA + subj(b"1", b"g.zip") + b"\nbody\n" + SEP + P2 + P3,
    "chains": (b"Y" + CTLA + subj(b"1", b"f.zip") + b"X: a" + CTLA + b"b\n\n") * 3
              + b"Y" + CTLA + subj(b"2", b"f.zip", b" last") + b"\n",
    "names": P1 + msg(b"part 2 of 3 data.zip", b"D\n") + msg(b"part 1 of 1 f last", b"O\n") + P2 + P3,
    "mbox": M1 + M2,
}
os.makedirs(os.path.join(here, "seeds", "list"), exist_ok=True)
for name, mailbox in lists.items():
    for flags in ((2, 3) if name == "mbox" else (0, 1, 12)):
        with open(os.path.join(here, "seeds", "list", f"{name}-{flags}"), "wb") as f:
            f.write(bytes([flags]) + mailbox)
