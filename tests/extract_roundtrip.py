#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""--extract's round trip: 20 files, encoded by sharutils' uuencode (every
other one with -m), each split into parts and posted out of order among
ordinary mail, into an MMDF mailbox and into an mbox written by Python's
mailbox module. partjoin --extract into an empty directory must give exactly
those 20 files, byte for byte, with their modes (the begin line's, less the
umask and group or world write, never set-uid).

    extract_roundtrip.py PARTJOIN

Exits 77 (skipped) when uuencode is missing, unless PARTJOIN_REQUIRE_ROUNDTRIP
is set.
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
MODES = [0o644, 0o755, 0o600, 0o4755, 0o666, 0o700, 0o2775, 0o444]


def message(rng, subject, body, form):
    m = email.message.Message()
    m["From"] = f"{rng.choice(['ann', 'bob', 'poster'])}@example.org"
    m["Subject"] = subject
    m.set_payload(body)
    return form(m)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    partjoin = os.path.abspath(sys.argv[1])
    if not shutil.which("uuencode"):
        print("uuencode missing (apt-get install sharutils)")
        return 1 if os.environ.get("PARTJOIN_REQUIRE_ROUNDTRIP") else SKIP
    os.umask(0o022)
    rng = random.Random(20)
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        files = {}
        messages = []
        for n in range(20):
            name = f"file{n:02d}." + ("zip" if n % 2 else "bin")
            data = rng.randbytes(rng.choice([0, 1, 45, 1000, 20000, 200000]))
            mode = MODES[n % len(MODES)]
            src = os.path.join(tmp, "src")
            with open(src, "wb") as f:
                f.write(data)
            os.chmod(src, mode)
            form = ["-m"] if n % 2 else []
            enc = subprocess.run(["uuencode"] + form + [src, name], check=True, capture_output=True).stdout
            lines = enc.decode("ascii").splitlines(keepends=True)
            nparts = rng.randint(1, 6)
            per = -(-len(lines) // nparts)
            for i in range(nparts):
                last = " (last)" if i == nparts - 1 else ""
                messages.append((f"part {i + 1} of {nparts} {name}{last}", "".join(lines[i * per:(i + 1) * per])))
            files[name] = (data, mode & 0o777 & ~0o022)
        for k in range(60):
            messages.append((rng.choice(["lunch", "Re: the meeting", "part of the plan"]), f"ordinary mail {k}\n"))
        rng.shuffle(messages)
        for kind, form, cls in (("mmdf", mailbox.MMDF, mailbox.MMDFMessage), ("mbox", mailbox.mbox, mailbox.mboxMessage)):
            path = os.path.join(tmp, kind)
            box = form(path)
            for subject, body in messages:
                box.add(message(rng, subject, body, cls))
            box.close()
            out = os.path.join(tmp, "out-" + kind)
            os.mkdir(out)
            run = subprocess.run([partjoin, "--extract", out, path], capture_output=True)
            got = sorted(os.listdir(out))
            want_lines = sorted(f"{n}: written {out}/{n} ({len(d)} bytes)" for n, (d, _) in files.items())
            problems = []
            if run.returncode != 0 or run.stderr:
                problems.append(f"status {run.returncode}, stderr {run.stderr!r}")
            if sorted(run.stdout.decode().splitlines()) != want_lines:
                problems.append(f"lines {run.stdout.decode()!r}")
            if got != sorted(files):
                problems.append(f"files {got}")
            for name in set(got) & set(files):
                p = os.path.join(out, name)
                with open(p, "rb") as f:
                    if f.read() != files[name][0]:
                        problems.append(f"{name}: bytes differ")
                mode = os.stat(p).st_mode & 0o7777
                if mode != files[name][1]:
                    problems.append(f"{name}: mode {mode:o}, want {files[name][1]:o}")
            for p in problems:
                print(f"{kind}: {p}")
            failures += bool(problems)
    print("extract round trip:", "FAILED" if failures else "ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
