#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Round trip through tools nobody here wrote: files encoded by sharutils'
uuencode (both forms: uuencode and uuencode -m), split into parts, posted
among other mail into an MMDF mailbox and into an mbox written by Python's
mailbox module, joined by partjoin and decoded by uudecode, must come back
byte for byte, and partjoin --decode must give exactly what `uudecode -o -`
gives. One part is posted twice, its earlier copy damaged; each mailbox is
tried again with CR LF line ends. In the mbox, part 1 opens with a text line
that begins with "From ", which the writer quotes and partjoin must give
back as it was; the mbox is read as found and with --mbox.

    roundtrip.py PARTJOIN

Exits 77 (skipped) when uuencode or uudecode is missing, unless
PARTJOIN_REQUIRE_ROUNDTRIP is set.
"""
import email.message
import mailbox
import os
import random
import shutil
import subprocess
import sys
import tempfile

SKIP = 77


def encode(path, name, form):
    out = subprocess.run(["uuencode"] + form + [path, name], check=True, capture_output=True).stdout
    return out.decode("ascii").splitlines(keepends=True)


FROMTEXT = "From the archive of the posting group, as it came:\n"


def message(rng, subject, body, form=mailbox.MMDFMessage):
    m = email.message.Message()
    m["From"] = f"{rng.choice(['ann', 'bob', 'poster'])}@example.org"
    m["To"] = "reader@example.org"
    m["Date"] = f"Mon, {rng.randint(1, 28)} Mar 1997 10:{rng.randint(10, 59)}:00 +0100"
    m["Message-ID"] = f"<{rng.getrandbits(64):016x}@example.org>"
    m["Subject"] = subject
    m.set_payload(body)
    return form(m)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    partjoin = os.path.abspath(sys.argv[1])
    if not (shutil.which("uuencode") and shutil.which("uudecode")):
        print("uuencode or uudecode missing (apt-get install sharutils)")
        return 1 if os.environ.get("PARTJOIN_REQUIRE_ROUNDTRIP") else SKIP

    rng = random.Random(1997)
    files = {f"r{n}.bin": rng.randbytes(n) for n in (0, 1, 44, 45, 46, 1000, 65536, 3 * 1024 * 1024 + 7)}
    files["every-byte.bin"] = bytes(range(256)) * 300
    failures = 0
    total = 0
    with tempfile.TemporaryDirectory() as tmp:
        for (name, data), form in ((item, form) for item in files.items() for form in ([], ["-m"])):
            src = os.path.join(tmp, name)
            with open(src, "wb") as f:
                f.write(data)
            lines = encode(src, name, form)
            nparts = max(1, min(25, len(lines) // 10))
            per = -(-len(lines) // nparts)
            bodies = ["".join(lines[i:i + per]) for i in range(0, len(lines), per)]
            n = len(bodies)
            posts = [(f"part {i + 1} of {n} {name}" + (" (last)" if i == n - 1 else ""), b, i)
                     for i, b in enumerate(bodies)]
            twice = rng.randrange(n)
            damaged = bodies[twice].replace("M", "N", 3) if not form else "x" + bodies[twice]
            rng.shuffle(posts)
            others = [(rng.choice(["lunch?", "Re: minutes", "part 1 of 2 unrelated.zip", "part of the plan"]),
                       "Nothing to see here.\n\n-- \nsig\n", None) for _ in range(2 * n + 3)]
            mail = posts + others
            rng.shuffle(mail)
            # The damaged copy comes first; the good one is among the later mail.
            mail.insert(0, (f"part {twice + 1} of {n} {name}" + (" (last)" if twice == n - 1 else ""), damaged, twice))

            variants = []
            for kind, writer, msgform in (("mmdf", mailbox.MMDF, mailbox.MMDFMessage),
                                          ("mbox", mailbox.mbox, mailbox.mboxMessage)):
                lead = FROMTEXT if kind == "mbox" else ""
                box = os.path.join(tmp, name + (".b64" if form else "") + "." + kind)
                mb = writer(box, create=True)
                for subject, body, part in mail:
                    mb.add(message(rng, subject, lead + body if part == 0 else body, msgform))
                mb.close()
                with open(box, "rb") as f:
                    stored = f.read()
                # The writer quoted the text line, or the test proves nothing.
                assert not lead or b"\n>" + lead.encode() in stored
                with open(box + ".crlf", "wb") as f:
                    f.write(stored.replace(b"\n", b"\r\n"))
                text = (lead + "".join(bodies)).encode()
                variants += [([], box, text), ([], box + ".crlf", text)]
                if kind == "mbox":
                    variants.append((["--mbox"], box, text))

            for options, variant, text in variants:
                run = subprocess.run([partjoin] + options + [name, variant], capture_output=True)
                joined = os.path.join(tmp, "joined.uu")
                with open(joined, "wb") as f:
                    f.write(run.stdout)
                decoded = os.path.join(tmp, "decoded")
                dec = subprocess.run(["uudecode", "-o", decoded, joined], capture_output=True)
                back = open(decoded, "rb").read() if dec.returncode == 0 else None
                warning = f"partjoin: replacing part # {twice + 1} with later copy\n".encode()
                ok = run.returncode == 0 and run.stderr == warning and run.stdout == text and back == data
                ours = subprocess.run([partjoin, "--decode"] + options + [name, variant], capture_output=True)
                theirs = subprocess.run(["uudecode", "-o", "-", joined], capture_output=True)
                ok = ok and ours.returncode == 0 and ours.stderr == warning and ours.stdout == theirs.stdout == data
                what = (f"{name} ({len(data)} bytes, {n} parts, {'base64' if form else 'classic'}) "
                        f"{' '.join(options + [os.path.basename(variant)])}")
                print(f"{'ok  ' if ok else 'FAIL'} {what}")
                total += 1
                if not ok:
                    failures += 1
                    print(f"     partjoin status {run.returncode}: {run.stderr.decode(errors='replace')!r}")
                    print(f"     uudecode status {dec.returncode}: {dec.stderr.decode(errors='replace')!r}")
                    print(f"     --decode status {ours.returncode}: {ours.stderr.decode(errors='replace')!r}, "
                          f"{'same' if ours.stdout == theirs.stdout else 'other'} bytes as uudecode -o -")
                if os.path.exists(decoded):
                    os.remove(decoded)
    print(f"{total - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
