#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The progress line, through a real pseudo-terminal.

partjoin reads a mailbox from a FIFO that this test feeds slowly, for a few
seconds, so that the run outlasts the second after which the line appears.
On the terminal the line must show, every diagnostic must come out whole,
and nothing of the line may be left at the end; with standard error not a
terminal the bytes must be exactly today's.

    progress_test.py PARTJOIN
"""
import fcntl
import os
import re
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

SEP = b"\x01\x01\x01\x01\n"
COLUMNS = 60
FEED_SECONDS = 2.5


def msg(subject, body):
    return SEP + b"From: poster@example.org\nSubject: " + subject + b"\n\n" + body + SEP


def mailbox():
    filler = msg(b"lunch?", b"Shall we?\n" * 2000)
    return (msg(b"part 1 of 3 f.zip", b"M1\n") + filler * 10 + msg(b"part 3 of 3 f.zip last", b"M3\n") +
            filler * 10 + msg(b"part 2 of 3 f.zip", b"M2\n") + filler * 5)


def feed(fifo, data, pieces=50):
    with open(fifo, "wb", buffering=0) as f:
        step = -(-len(data) // pieces)
        for i in range(0, len(data), step):
            f.write(data[i:i + step])
            time.sleep(FEED_SECONDS / pieces)


def screen(raw):
    """The lines a terminal shows after raw: CR, LF and ESC [ K, no wrapping."""
    lines, col = [bytearray()], 0
    i = 0
    while i < len(raw):
        if raw.startswith(b"\x1b[K", i):
            del lines[-1][col:]
            i += 3
            continue
        c = raw[i]
        if c == 0x0D:
            col = 0
        elif c == 0x0A:
            lines.append(bytearray())
            col = 0
        else:
            line = lines[-1]
            line[col:col + 1] = bytes([c])
            col += 1
        i += 1
    return b"\n".join(bytes(line) for line in lines)


def run(partjoin, args, data, terminal):
    """Status, standard output and what standard error received."""
    with tempfile.TemporaryDirectory() as tmp:
        fifo = os.path.join(tmp, "inbox")
        os.mkfifo(fifo)
        writer = threading.Thread(target=feed, args=(fifo, data))
        writer.start()
        out = open(os.path.join(tmp, "out"), "w+b")
        if terminal:
            master, slave = os.openpty()
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, COLUMNS, 0, 0))
            proc = subprocess.Popen([partjoin] + args + [fifo] + (["-v"] if args[0] != "--list" else []),
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=slave)
            os.close(slave)
            err = b""
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # every end of the terminal is closed
                    break
                if not chunk:
                    break
                err += chunk
            os.close(master)
            status = proc.wait()
        else:
            proc = subprocess.run([partjoin] + args + [fifo] + (["-v"] if args[0] != "--list" else []),
                                  stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE)
            status, err = proc.returncode, proc.stderr
        writer.join()
        out.seek(0)
        return status, out.read(), err


def main():
    partjoin = sys.argv[1]
    data = mailbox()
    failures, checks = [], []

    def check(what, ok):
        checks.append(what)
        if not ok:
            failures.append(what)
            print("FAIL:", what, file=sys.stderr)

    # The join with -v: its diagnostics come while the line is drawn; the
    # FIFO's bodies were kept as it was read.
    diagnostics = (b"partjoin: found part # 1\npartjoin: found part # 3\npartjoin: found part # 2\n"
                   b"partjoin: writing part 1\npartjoin: writing part 2\npartjoin: writing part 3\n")
    status, out, raw = run(partjoin, ["f.zip"], data, terminal=True)
    drawn = re.findall(rb"\rpartjoin: [^\r\n\x1b]*\x1b\[K", raw)
    check("join: status 0", status == 0)
    check("join: the line was drawn", len(drawn) >= 2)
    check("join: it shows bytes, rate and parts, no percent of an unknown size",
          all(re.fullmatch(rb"\rpartjoin: [0-9.]+ (B|KiB|MiB), [0-9.]+ (B|KiB|MiB)/s, [0-3] parts? found\x1b\[K", d)
              for d in drawn))
    check("join: the line never wraps", all(len(d) - 4 <= COLUMNS - 1 for d in drawn))
    check("join: the terminal shows exactly the diagnostics",
          screen(raw) == screen(diagnostics.replace(b"\n", b"\r\n")))
    check("join: every diagnostic was written whole, on a line of its own",
          all(re.search(rb"(?:^|\r\n|\r\x1b\[K)" + re.escape(line) + rb"\r\n", raw)
              for line in diagnostics.splitlines()))
    check("join: the line was erased before a diagnostic", b"\r\x1b[Kpartjoin: found part # " in raw)

    status, out, raw = run(partjoin, ["--list"], data, terminal=True)
    check("list: status 0", status == 0)
    check("list: the line was drawn", re.search(rb"parts? found\x1b\[K", raw) is not None)
    check("list: its output", out == b"f.zip: parts 1-3, last 3: complete\n")
    check("list: nothing is left on the terminal", screen(raw) == b"")

    status, out, err = run(partjoin, ["f.zip"], data, terminal=False)
    check("not a terminal: today's bytes", (status, err) == (0, diagnostics))

    print(f"{len(checks) - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
