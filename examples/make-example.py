#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes examples/mailbox: a short text, uuencoded and posted in three parts
out of order among unrelated mail, with part 2 posted twice (the first copy
damaged in transit). Run it from anywhere; the output is always the same."""
import binascii
import os

TEXT = b"""The Walrus and the Carpenter
Were walking close at hand;
They wept like anything to see
Such quantities of sand:
"If this were only cleared away,"
They said, "it would be grand!"

"If seven maids with seven mops
Swept it for half a year,
Do you suppose," the Walrus said,
"That they could get it clear?"
"I doubt it," said the Carpenter,
And shed a bitter tear.
"""

def uuencode(data, name):
    lines = [b"begin 644 " + name.encode() + b"\n"]
    for i in range(0, len(data), 45):
        lines.append(binascii.b2a_uu(data[i:i + 45], backtick=True))
    lines += [b"`\n", b"end\n"]
    return lines

def message(sender, subject, body):
    return (b"\x01\x01\x01\x01\n"
            b"From: " + sender + b"\n"
            b"Date: Mon, 4 Mar 1996 10:1" + str(len(body) % 10).encode() + b":00 +0100\n"
            b"Subject: " + subject + b"\n"
            b"\n" + body +
            b"\x01\x01\x01\x01\n")

lines = uuencode(TEXT, "walrus.txt")
third = (len(lines) + 2) // 3
parts = [b"".join(lines[i:i + third]) for i in range(0, len(lines), third)]
damaged = parts[1][:40] + b"\n"

mbox = b"".join([
    message(b"ann@example.org", b"lunch on friday?", b"Shall we try the new place?\n"),
    message(b"poster@example.net", b"part 3 of 3 walrus.txt (last)", parts[2]),
    message(b"poster@example.net", b"part 2 of 3 walrus.txt", damaged),
    message(b"bob@example.com", b"Re: lunch on friday?", b"> Shall we try the new place?\n\nYes.\n"),
    message(b"poster@example.net", b"part 1 of 3 walrus.txt", parts[0]),
    message(b"poster@example.net", b"part 2 of 3 walrus.txt (repost)", parts[1]),
    message(b"list@example.org", b"part 1 of 2 other.zip", b"M9&]O\n"),
])

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "mailbox"), "wb") as f:
    f.write(mbox)
