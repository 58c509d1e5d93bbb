#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Mail directories as Python's mailbox module writes them: a Maildir and
an MH folder holding the same messages, delivered in one order within the
same second, a part posted twice (the later delivery must win), among
ordinary mail. The join, --decode and --list must give from each what
they give from an mbox of the same messages in the same order. Then a
Maildir of messages as email.policy.default writes them: a long subject
with a non-ASCII file name, folded and in encoded words, must be found.

    maildirs_test.py PARTJOIN
"""
import binascii
import email.message
import email.policy
import mailbox
import os
import random
import subprocess
import sys
import tempfile


def message(subject, body):
    m = email.message.Message()
    m["From"] = "poster@example.org"
    m["Subject"] = subject
    m.set_payload(body)
    return m


def run(partjoin, *args):
    r = subprocess.run([partjoin, *args], capture_output=True)
    return r.returncode, r.stdout, r.stderr


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    partjoin = os.path.abspath(sys.argv[1])
    rng = random.Random(2026)
    posted = rng.randbytes(20000)
    lines = [b"begin 644 posted.bin\n"] + [binascii.b2a_uu(posted[i:i + 45]) for i in range(0, len(posted), 45)]
    lines += [b"`\n", b"end\n"]
    text = b"".join(lines).decode("ascii")
    # Parts cut at line ends, so that each body is whole lines.
    pieces, at = [], 0
    while at < len(text):
        end = text.find("\n", min(at + 4000, len(text) - 1)) + 1 or len(text)
        pieces.append(text[at:end])
        at = end
    n = len(pieces)
    mail = []
    for i in rng.sample(range(n), n):
        mail.append(message(f"part {i + 1} of {n} posted.bin" + (" (last)" if i == n - 1 else ""), pieces[i]))
        if rng.random() < 0.5:
            mail.append(message("lunch?", "Shall we?\n"))
    # A damaged copy of part 2 first, then the good one: the later wins.
    mail.insert(0, message(f"part 2 of {n} posted.bin", "garbage\n"))
    failures = checks = 0
    with tempfile.TemporaryDirectory() as work:
        boxes = {"maildir": mailbox.Maildir(os.path.join(work, "md")),
                 "mh": mailbox.MH(os.path.join(work, "mh")),
                 "mbox": mailbox.mbox(os.path.join(work, "box"))}
        for box in boxes.values():
            for m in mail:
                box.add(m)
            box.flush()
        paths = {"maildir": os.path.join(work, "md"), "mh": os.path.join(work, "mh"), "mbox": os.path.join(work, "box")}
        for mode in (["posted.bin"], ["--decode", "posted.bin"], ["--list"]):
            want = run(partjoin, *mode, paths["mbox"])
            if want[0] != 0:
                print(f"FAIL mbox {mode}: {want}")
                failures += 1
            for kind in ("maildir", "mh"):
                got = run(partjoin, *mode, paths[kind])
                ok = got == want
                print(("ok  " if ok else "FAIL"), kind, " ".join(mode))
                failures += not ok
                checks += 1
        decoded = run(partjoin, "--decode", "posted.bin", paths["maildir"])[1]
        checks += 1
        if decoded != posted:
            print("FAIL the Maildir's --decode is not the posted file")
            failures += 1
        # Subjects folded and encoded as today's mail programs write them.
        name = "Bücher-€.bin"
        md = mailbox.Maildir(os.path.join(work, "md-utf8"))
        folded = encoded = False
        for i in rng.sample(range(n), n):
            m = email.message.EmailMessage(policy=email.policy.default)
            m["From"] = "poster@example.org"
            m["Subject"] = (f"part {i + 1} of {n} {name} — eine lange Übertragung, bitte alle Teile sammeln"
                            + (" (last)" if i == n - 1 else ""))
            m.set_content(pieces[i])
            header = m.as_bytes().split(b"\n\n", 1)[0]
            folded = folded or b"\nSubject: " in b"\n" + header and b"\n " in header
            encoded = encoded or b"=?utf-8?" in header
            md.add(m)
        md.flush()
        for mode, want in (([name], text.encode("ascii")),
                           (["--list"], f"{name}: parts 1-{n}, last {n}: complete\n".encode())):
            got = run(partjoin, *mode, os.path.join(work, "md-utf8"))
            ok = folded and encoded and got == (0, want, b"")
            print(("ok  " if ok else "FAIL"), "maildir of folded, encoded subjects", " ".join(mode))
            failures += not ok
            checks += 1
    print(f"{checks - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
