#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Differential run of two partjoin builds: every byte of every run the same.

    differential.py OLD_BINARY NEW_BINARY [--count N] [--seed S] [--jobs J]

Makes N random small mailboxes (seeded, so a run can be repeated) out of the
pieces partjoin's reading turns on: MMDF separators and stray 0x01 bytes,
mbox From lines that begin messages and ones that don't, quoted From lines,
Content-Length right, off, malformed or missing, part subjects with numbers
in and out of range and last marks, CR LF and stray CR, NUL, Ctrl-Z, long
lines, and uuencoded and base64 postings (some damaged) for --decode. Runs
both binaries on each mailbox in every mode, from a file (mapped) and from a
pipe (read()), and compares standard output, standard error and the exit
status byte for byte. Exits 1 when any run differed.

Use it when changing the core in a way that must not change any output:
build the commit before and the commit after, and run this over the two.
"""
import argparse
import binascii
import fcntl
import os
import random
import subprocess
import sys
import tempfile
import time
from multiprocessing import Pool

SEP = b"\x01\x01\x01\x01\n"
NAMES = [b"f.zip", b"f", b"g.zip", b"data.zip"]
PARTNUMS = [0, 1, 2, 3, 4, 1024, -2]
GOOD_FROM = [b"From a@b Tue Dec 22 10:00:00 2026", b"From x  Mon Mar  3 10:00 1997",
             b"From nobody@nowhere\tWed Dec 23 10:00:00 2026",
             b"From poster@example.org Wed Dec 23 10:00:00 +0100 2026",
             b"From MAILER-DAEMON Sat Jan  1 00:00:00 1970 remote from x",
             b"From a Tue Dec 22 10:00:00 PST 2026"]
BAD_FROM = [b"From the poster: hi", b"From x", b"From here on", b"From a@b Tue Dec 22 2026", b"From "]
TEXT = [b"Hello,", b"here is the file.", b"M111", b"M222", b"x", b"-- ", b"size 49",
        b"Subject: part 1 f.zip last", b"Subject: part 2 of 2 g.zip (last)", b">From a", b">>From b",
        b"\x01text", b"\x01", b"a\x00b", b"\x00", b"end", b"`"]

# MODES: label, arguments before the mailbox ("NAME" stands for the name),
# arguments after it, whether the mailbox comes through a pipe.
MODES = [
    ("NAME BOX", ["NAME"], [], False),
    ("NAME BOX -v", ["NAME"], ["-v"], False),
    ("--mbox NAME BOX", ["--mbox", "NAME"], [], False),
    ("--decode NAME BOX", ["--decode", "NAME"], [], False),
    ("--decode NAME BOX -v", ["--decode", "NAME"], ["-v"], False),
    ("--mbox --decode NAME BOX -v", ["--mbox", "--decode", "NAME"], ["-v"], False),
    ("--list BOX", ["--list"], [], False),
    ("--mbox --list BOX", ["--mbox", "--list"], [], False),
    ("pipe: NAME - -v", ["NAME"], ["-v"], True),
    ("pipe: --list -", ["--list"], [], True),
    ("pipe: --mbox --decode NAME - -v", ["--mbox", "--decode", "NAME"], ["-v"], True),
    ("pipe: --mbox --list -", ["--mbox", "--list"], [], True),
]
TIMEOUT = 60


def readas(box, args):
    """How partjoin reads the mailbox in this run: mbox or MMDF."""
    if "--mbox" in args:
        return "mbox"
    data = box.split(b"\x1a", 1)[0].replace(b"\r", b"")
    return "mbox" if data.startswith(b"From ") and b"\x01\x01\x01\x01" not in data else "mmdf"


def subject(rng, name, n, total, last):
    num = rng.choice([b"%d of %d" % (n, total), b"%d" % n, b"%d/%d" % (n, total), b"%d," % n,
                      b"%d of %d" % (n, total), b"+%d" % n])
    shown = rng.choice([name, name, name, b"(" + name + b")", b'"' + name + b'",', b"[" + name + b"]",
                        name + b".uue"])
    words = [b"part", num, shown]
    if last:
        words.append(rng.choice([b"(last)", b"last", b"lastly", b"- last"]))
    elif rng.random() < 0.05:
        words.insert(2, b"last")  # before the name: not a last mark
    s = b" ".join(words)
    if rng.random() < 0.05:
        s = s.replace(b" ", b"  ", 1)
    if rng.random() < 0.03:
        s = s.replace(b" ", b"\t", 1)
    return s


def encoded(rng, name):
    """The lines of a posted file: uuencoded, base64 or plain."""
    data = rng.randbytes(rng.randrange(0, 6000))
    kind = rng.random()
    if kind < 0.5:
        lines = [b"begin 644 " + name]
        lines += [binascii.b2a_uu(data[i:i + 45]).rstrip(b"\n") for i in range(0, len(data), 45)]
        lines += [b"`", b"end"]
    elif kind < 0.85:
        lines = [b"begin-base64 644 " + name]
        lines += [binascii.b2a_base64(data[i:i + 57]).rstrip(b"\n") for i in range(0, len(data), 57)]
        lines += [b"===="]
    else:
        lines = [b"M%d" % i for i in range(rng.randrange(1, 30))]
    if rng.random() < 0.3 and len(lines) > 2:
        i = rng.randrange(len(lines))
        line = lines[i]
        how = rng.randrange(4)
        if how == 0 and line:
            j = rng.randrange(len(line))
            lines[i] = line[:j] + bytes([rng.choice(b"abz!~\x7f")]) + line[j + 1:]
        elif how == 1:
            lines[i] = line[:rng.randrange(len(line) + 1)]
        elif how == 2:
            lines[i] = line + b"x"
        else:
            del lines[i]
    if rng.random() < 0.2:
        lines.append(b"size %d" % len(data))
    return lines


def postings(rng, name):
    """(subject, body lines) of one file posted in parts, with the faults sets have."""
    lines = encoded(rng, name)
    k = rng.randrange(1, 5)
    step = -(-len(lines) // k)
    parts = [(i + 1, lines[i * step:(i + 1) * step]) for i in range(k)]
    out = [(subject(rng, name, n, k, n == k), body) for n, body in parts]
    if rng.random() < 0.15 and len(out) > 1:
        del out[rng.randrange(len(out))]
    if rng.random() < 0.2:
        n, body = rng.choice(parts)
        out.append((subject(rng, name, n, k, n == k), [b"Mdamaged"] + body[1:]))
    if rng.random() < 0.15:
        n = rng.choice(PARTNUMS)
        out.append((subject(rng, name, n, k, rng.random() < 0.3), [b"M%d" % n]))
    rng.shuffle(out)
    return out


def textbody(rng):
    body = []
    for _ in range(rng.randrange(0, 8)):
        r = rng.random()
        if r < 0.12:
            body.append(rng.choice(GOOD_FROM))
        elif r < 0.22:
            body.append(rng.choice(BAD_FROM))
        elif r < 0.27:
            body.append(b"")
        elif r < 0.30:
            body.append(bytes([rng.choice(b"ABMx")]) * rng.randrange(1020, 1100))
        else:
            body.append(rng.choice(TEXT))
    return body


def noise(rng, chunk):
    """Now and then a stray CR, NUL, 0x01 or Ctrl-Z somewhere in the bytes."""
    r = rng.random()
    if r < 0.9 or not chunk:
        return chunk
    i = rng.randrange(len(chunk) + 1)
    return chunk[:i] + rng.choice([b"\r", b"\r", b"\x00", b"\x01", b"\x1a"]) + chunk[i:]


def message(rng, fmt, crlf, subj, body, first):
    nl = b"\r\n" if crlf else b"\n"
    stored = noise(rng, b"".join(line + nl for line in body))
    if stored and rng.random() < 0.05:
        stored = stored[:-len(nl)]  # a last line without its newline
    header = [b"From: poster@example.org"] if rng.random() < 0.7 else []
    if subj is not None:
        header.append(b"Subject: " + subj)
    if rng.random() < 0.3:
        header.insert(rng.randrange(len(header) + 1), b"X-Mailer: test")
    if fmt == "mbox":
        r = rng.random()
        if r < 0.4:
            header.append(b"Content-Length: %d" % len(stored))
        elif r < 0.55:
            header.append(b"Content-Length: %d" % max(0, len(stored) + rng.randrange(-4, 5)))
        elif r < 0.62:
            header.append(rng.choice([b"Content-Length: 1x", b"Content-Length: ", b"Content-Length: -3",
                                      b"Content-Length:12", b"Content-Length: 99999999999999999999"]))
    if rng.random() < 0.02:
        header.append(b"X-Junk: a\x01\x01\x01\x01b")  # a separator run inside a header
    head = noise(rng, b"".join(line + nl for line in header))
    empty = nl if rng.random() < 0.93 else b""
    if fmt == "mmdf":
        closing = SEP if rng.random() < 0.95 else b""
        return SEP + head + empty + stored + closing
    if first or rng.random() < 0.8:
        fromline = rng.choice(GOOD_FROM)
    else:
        fromline = rng.choice(BAD_FROM)
    after = nl if rng.random() < 0.65 else b""
    return fromline + nl + head + empty + stored + after


def soup(rng):
    """Pieces strung together at random, with runs of text between them."""
    pieces = [SEP, b"\x01", b"\n", b"\n", b"\r\n", b"\r", b"\n\n", b"\r\n\r\n", b"\x00",
              b"Subject: part 1 f.zip\n", b"Subject: part 2 of 3 f.zip\n", b"Subject: part 3 f.zip (last)\n",
              b"Subject: part 2 f.zip last\r\n", b"\nSubject: part 1 f.zip last\n\n", b"From x\n",
              b"\nFrom a@b Tue Dec 22 10:00:00 2026\n", b"\n\nFrom z\n", b">From a\n", b">>From b\n",
              b"Fr\rom ", b"From ", b"Content-Length: 5\n", b"begin 644 f.zip\n", b"#86)C\n", b"`\nend\n"]
    box = rng.choice([b"From ", b"From a@b Tue Dec 22 10:00:00 2026\n", b"", SEP])
    for _ in range(rng.randrange(1, 80)):
        if rng.random() < 0.33:
            box += bytes([rng.randrange(65, 91)]) * rng.randrange(1, 300)
        else:
            box += rng.choice(pieces)
        if rng.random() < 0.004:
            box += b"\x1a"
    return box


def mailbox(seed, index):
    """Mailbox number index of the run with this seed, its kind and its names."""
    rng = random.Random(f"{seed}/{index}")
    r = rng.random()
    if r < 0.15:
        return soup(rng), "soup", [b"f.zip"], rng
    fmt = "mmdf" if r < 0.55 else "mbox"
    crlf = rng.random() < 0.2
    names = rng.sample(NAMES, rng.randrange(1, 3))
    items = []
    for name in names:
        items += postings(rng, name)
    for _ in range(rng.randrange(0, 6)):
        items.append((rng.choice([b"lunch?", b"Re: part 1 of 3 f.zip", b"part one f.zip", b"part 2", None,
                                  subject(rng, rng.choice(NAMES), rng.choice(PARTNUMS), 3, False)]),
                      textbody(rng)))
    rng.shuffle(items)
    box = b""
    for subj, body in items:
        if subj is not None and rng.random() < 0.03:
            subj = None
        if rng.random() < 0.2:
            body = textbody(rng)[:2] + body  # text before a posting
        box += message(rng, fmt, crlf, subj, body, not box)
        if len(box) > 20000:
            break
    if rng.random() < 0.03:
        box += rng.choice([SEP, b"\x1a", b"\x01"])
    return box, fmt, names, rng


def runone(binary, args, box, pipe):
    argv = [binary] + args
    try:
        if not pipe:
            p = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
        else:
            # What a run reads from a pipe can depend on how the bytes arrive
            # (a Content-Length check that would read ahead past what one
            # read() returned), so the whole mailbox is in the pipe before
            # the run starts, and each binary sees it arrive the same way.
            r, w = os.pipe()
            try:
                if len(box) > fcntl.fcntl(w, fcntl.F_GETPIPE_SZ):
                    fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, len(box))
                os.write(w, box)
                os.close(w)
                w = -1
                p = subprocess.run(argv, stdin=r, capture_output=True, timeout=TIMEOUT)
            finally:
                os.close(r)
                if w >= 0:
                    os.close(w)
    except subprocess.TimeoutExpired:
        return ("timeout", b"", b"")
    return (p.returncode, p.stdout, p.stderr)


def work(job):
    seed, index, old, new, tmpdir = job
    box, kind, names, rng = mailbox(seed, index)
    path = os.path.join(tmpdir, f"box-{os.getpid()}")
    with open(path, "wb") as f:
        f.write(box)
    results = []
    for label, before, after, pipe in MODES:
        # Mostly a name the mailbox posts, now and then any name or none.
        r = rng.random()
        name = "" if r < 0.05 else rng.choice(NAMES if r < 0.3 else names).decode()
        args = [name if a == "NAME" else a for a in before] + (["/dev/stdin"] if pipe else [path]) + after
        a = runone(old, args, box, pipe)
        b = runone(new, args, box, pipe)
        results.append((label, readas(box, args), args, a, b))
    diffs = [(label, how, args, a, b) for label, how, args, a, b in results if a != b]
    return index, kind, [(label, how) for label, how, *_ in results], diffs, box if diffs else None


def show(outcome):
    status, out, err = outcome
    def cut(b):
        return repr(b[:300]) + (f" ... ({len(b)} bytes)" if len(b) > 300 else "")
    return f"status {status}\n      stdout {cut(out)}\n      stderr {cut(err)}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--count", type=int, default=5000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    ap.add_argument("--show", type=int, default=5, help="differences shown in full (default 5)")
    opts = ap.parse_args()
    old, new = os.path.abspath(opts.old), os.path.abspath(opts.new)
    for b in (old, new):
        if not os.access(b, os.X_OK):
            sys.exit(f"differential.py: {b} is not an executable")
    start = time.monotonic()
    runs = {}  # (mode, read as) -> [runs, differences]
    kinds = {}  # mailbox kind -> [mailboxes, mailboxes with a difference]
    ndiff = shown = 0
    with tempfile.TemporaryDirectory(prefix="partjoin-diff-") as tmpdir, Pool(opts.jobs) as pool:
        jobs = ((opts.seed, i, old, new, tmpdir) for i in range(opts.count))
        for index, kind, modes, diffs, box in pool.imap_unordered(work, jobs, chunksize=8):
            k = kinds.setdefault(kind, [0, 0])
            k[0] += 1
            k[1] += bool(diffs)
            for mode in modes:
                runs.setdefault(mode, [0, 0])[0] += 1
            for label, how, args, a, b in diffs:
                runs[(label, how)][1] += 1
                ndiff += 1
                if shown < opts.show:
                    shown += 1
                    saved = f"/tmp/partjoin-diff-{shown}.box"
                    with open(saved, "wb") as f:
                        f.write(box)
                    pipe = "/dev/stdin" in args
                    shownargs = " ".join("''" if x == "" else saved if x.startswith(tmpdir) else x for x in args)
                    print(f"difference {shown}: mailbox {index} ({kind}), mode {label!r}, read as {how}\n"
                          f"  mailbox saved as {saved}\n"
                          f"  run: {'cat ' + saved + ' | ' if pipe else ''}BINARY {shownargs}"
                          f"{'  (the run read a temporary copy)' if not pipe else ''}\n"
                          f"  old: {show(a)}\n  new: {show(b)}\n")
    elapsed = time.monotonic() - start
    total = sum(r[0] for r in runs.values())
    print(f"{opts.count} mailboxes (seed {opts.seed}), {total} runs of each binary, {ndiff} differences, "
          f"{elapsed:.1f} s with {opts.jobs} jobs")
    print("mailboxes by kind (with a difference): " +
          ", ".join(f"{k} {v[0]} ({v[1]})" for k, v in sorted(kinds.items())))
    width = max(len(label) for label, *_ in MODES)
    print(f"{'mode':<{width}}  {'read as':<7}  {'runs':>6}  {'differ':>6}")
    order = {label: i for i, (label, *_) in enumerate(MODES)}
    for (label, how), (n, d) in sorted(runs.items(), key=lambda kv: (order[kv[0][0]], kv[0][1])):
        print(f"{label:<{width}}  {how:<7}  {n:>6}  {d:>6}")
    return 1 if ndiff else 0


if __name__ == "__main__":
    sys.exit(main())
