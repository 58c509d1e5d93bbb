#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times partjoin against cat on large generated mailboxes, warm and cold.

Two kinds of mailbox, each with LF or CR LF line ends:
  bench  ordinary mail of realistic sizes (~50 KB a message), with the ~1,000
         parts of one uuencoded file mixed in, out of order, a tenth of it;
  small  ordinary small mail (~2 KB messages, 2 to 8 Received: lines, some
         490,000 a GiB), 1 in 7 subjects "part N of M other.zip", 1 in 5
         "Re: part ...", and the wanted file's ~1,000 parts among them.
The mailboxes are made from a fixed seed and cached outside the repository
(PARTJOIN_BENCH_CACHE, default ~/.cache/partjoin-bench; named mbox-1024M,
mbox-1024M-crlf, small-1024M, mboxform-1024M and so on), so that later runs
only time. Every command's output is checked before anything
is timed.

    bench/bench.py [--partjoin build/partjoin] [--baseline OLD] [--rounds 9]
                   [--boxes bench:1G,bench:1G:crlf,small:1G,small:1G:crlf]
                   [--caches warm,cold] [--mboxform 1G] [--maildir 100000]
                   [--extract 1G] [--listhostile 40M]
                   [--tables main,threads,list,decode,mboxform,maildir,compressed,manygzip,extract,listhostile]

All ten tables by default (about 6.5 GiB of mail at the default sizes);
e.g. --tables decode --boxes bench:4G for one table of one mailbox, or
--tables main --baseline OLD to compare two builds.

Before the warm rounds each mailbox is evicted from the page cache and read
back once, as a file read from disk arrives; cold rounds evict it
(posix_fadvise DONTNEED) before every run of every command. Rounds are
interleaved, the commands of a row in turn. Times are medians of wall time
over the rounds; peak resident memory counts mapped file pages; a spread is
the lowest and highest ratio of the two commands' runs in the same round.

Tables, in this order (--tables picks some):
  main      per --boxes mailbox and --caches state: cat and partjoin
            --jobs=1 (and the --baseline binary), their ratios to cat, partjoin's peak
            RSS, the spread of partjoin/cat.
  threads   per --boxes mailbox, warm: cat beside the join at --jobs=1,
            --jobs=2 on two cores and --jobs=4 on four (taskset -c), and
            the default --jobs; --decode at the default beside that join;
            each with its ratio to cat, the cores it kept busy and its
            peak RSS. For the first mailbox also cold (--caches): cat and
            the default join.
  list      per --boxes mailbox: partjoin --list beside the join, the ratio
            list/join, --list's peak RSS; --list is checked to print the
            line "posted.bin: parts 1-N, last N: complete" (in small mail
            among the other files' lines).
  decode    per --boxes mailbox: partjoin --decode beside the join and
            partjoin | uudecode -o -, the ratios decode/join and
            decode/pipeline, --decode's peak RSS; --decode's bytes are
            checked to equal the pipeline's. Needs uudecode (sharutils).
  mboxform  per --mboxform size (empty for none), LF and CR LF: the join on
            a bench mailbox and on the same mail in mbox form (each message
            behind a From line, From lines in it quoted, read without
            --mbox), the ratios mbox/MMDF and mbox/cat, the mbox join's
            peak RSS.
  maildir   a Maildir of --maildir small messages (the parts of a posted
            file of 200 KB among them): the join beside
            find DIR -type f -print0 | xargs -0 cat, which reads the same
            files, the ratio, the join's peak RSS.
  compressed  the --compressed-size bench mailbox in each --compressed
            format (gzip, zstd, xz, bzip2): the join and --list beside the
            format's own tool, TOOL -dc FILE >/dev/null, their ratios and
            peak RSS; --zrounds rounds.
  manygzip  16 gzip mailboxes of 64 MiB of text each, joined by one run:
            gzip -dc of all 16 as one command, partjoin --jobs=1, --jobs=2
            on two cores (taskset -c 0,1) and the default --jobs, each with
            its ratio to gzip -dc, the cores it kept busy and its peak RSS;
            --zrounds rounds.
  extract   a bench mailbox of --extract size with 20 posted files (a
            tenth of the mail, each in parts of ~40 KB, out of order) and
            one with a single such file: partjoin --extract DIR beside the
            loop of one --decode run per file, each to DIR/NAME, the ratio
            extract/loop, --extract's peak RSS; every written file is
            checked against the posted one first.
  listhostile  per shape, an MMDF mailbox of --listhostile size full of
            headers where the walks for different names part (200 names,
            parts 1 to 50): forks, a separator inside a header line after
            the Subject line, each followed by a Subject line that only a
            walk that passes the fork by finds (side postings, 1 to 6 a
            header); chains of forks, where the walk that passes one by
            finds no Subject line at a line start after it; one long header
            with 200 side postings; and the three mixed with ordinary mail.
            cat, the join of a name that no posting holds (one walk over the
            whole mailbox), --list, the ratios list/join and list/cat,
            --list's peak RSS. --list is checked against the join of three
            of its names first.
Cold rounds and the baseline apply to the main table only: the other tables
run warm, each mailbox evicted and read back before its row.
"""
import argparse
import binascii
import hashlib
import json
import os
import random
import re
import resource
import shlex
import shutil
import statistics
import subprocess
import sys
import time

SEP = b"\x01\x01\x01\x01\n"
MIB = 1 << 20
WORDS = ("the of and to a in is it you that he was for on are with as his they be at one have this "
         "from or had by hot word but what some we can out other were all there when up use your how "
         "said an each she which do their time if will way about many then them write would like so "
         "these her long make thing see him two has look more day could go come did number sound no "
         "most people my over know water than call first who may down side been now find any new work "
         "part take get place made live where after back little only round man year came show every "
         "good me give our under name very through just form sentence great think say help low line "
         "archive mailbox posting binary please thanks regards meeting tomorrow patch release").split()


def parse_size(text):
    units = {"K": 1 << 10, "M": MIB, "G": 1 << 30}
    return int(float(text[:-1]) * units[text[-1].upper()]) if text[-1].upper() in units else int(text)


def prose(rng, n):
    out, size = [], 0
    while size < n:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(6, 13))) + "\n"
        if rng.random() < 0.08:
            line += "\n"
        out.append(line)
        size += len(line)
    return "".join(out).encode()


class Pools:
    """Large blocks of text and base64 to cut message bodies from, cheaply."""

    def __init__(self, rng):
        self.rng = rng
        self.text = prose(rng, 4 * MIB)
        raw = rng.randbytes(3 * MIB)
        self.b64 = b"".join(binascii.b2a_base64(raw[i:i + 57]) for i in range(0, len(raw), 57))

    def cut(self, pool, n):
        start = self.rng.randrange(0, len(pool) - n - 200)
        start = pool.index(b"\n", start) + 1
        end = pool.index(b"\n", start + n) + 1
        return pool[start:end]


def header(rng, serial, subject):
    day = 1 + serial % 28
    hops = "".join(
        f"Received: from relay{rng.randint(1, 99)}.example.net (relay{rng.randint(1, 99)}.example.net "
        f"[192.0.2.{rng.randint(1, 254)}])\n\tby mx.example.org with ESMTP id {rng.getrandbits(48):012x}\n\t"
        f"for <reader@example.org>; Mon, {day} Mar 1997 {serial % 24:02d}:{serial % 60:02d}:00 +0100\n"
        for _ in range(rng.randint(2, 5)))
    return (f"{hops}From: {rng.choice(WORDS)}{serial % 997}@example.com\n"
            f"To: reader@example.org\n"
            f"Date: Mon, {day} Mar 1997 {serial % 24:02d}:{serial % 60:02d}:00 +0100\n"
            f"Message-Id: <{rng.getrandbits(64):016x}@example.com>\n"
            f"Subject: {subject}\n"
            f"MIME-Version: 1.0\n"
            f"Content-Type: text/plain; charset=us-ascii\n\n").encode()


def ordinary(rng, pools, serial):
    subject = " ".join(rng.choice(WORDS) for _ in range(rng.randint(2, 8)))
    if rng.random() < 0.1:
        subject = "Re: part of the " + subject
    body = pools.cut(pools.text, min(MIB, int(rng.lognormvariate(8.3, 0.9))))
    if rng.random() < 0.2:  # an attachment, cut short for mail of the day
        body += b"\n" + pools.cut(pools.b64, min(MIB, int(rng.lognormvariate(11.8, 0.8))))
    return header(rng, serial, subject) + body


FROMLINE = b"From poster@example.com Mon Mar  3 10:00:00 1997\n"
QUOTABLE = re.compile(rb"^(>*From )", re.M)


def posted_parts(rng, want):
    """A random file of want bytes, uuencoded and cut into ~1,000 part bodies:
    the bodies, the SHA-256 of their joined text, and the order they are
    posted in."""
    posted = b"".join(rng.randbytes(min(1 << 24, want - i)) for i in range(0, want, 1 << 24))
    lines = [b"begin 644 posted.bin\n"]
    lines += [binascii.b2a_uu(posted[i:i + 45], backtick=True) for i in range(0, len(posted), 45)]
    lines += [b"`\n", b"end\n"]
    per = -(-len(lines) // 1000)
    bodies = [b"".join(lines[i:i + per]) for i in range(0, len(lines), per)]
    order = list(range(len(bodies)))
    rng.shuffle(order)
    return bodies, hashlib.sha256(b"".join(bodies)).hexdigest(), order


def make_mailbox(path, size, crlf, mbox=False):
    """Writes the mailbox and returns the SHA-256 of the expected output.
    With mbox, the same mail (the same random draws) in mbox form."""
    rng = random.Random(f"partjoin-bench-{size}")
    pools = Pools(rng)
    bodies, expected, order = posted_parts(rng, size // 10 * 3 // 4)
    total = len(bodies)
    # Ordinary mail fills what the parts leave, parts spread evenly through it.
    budget = size - sum(map(len, bodies))
    tmp = path + ".tmp"
    with open(tmp, "wb", buffering=8 * MIB) as f:
        written, serial, nextpart = 0, 0, 0
        while written < budget or nextpart < total:
            if nextpart < total and (written >= budget or rng.random() < total / (total + budget / 44000)):
                n = order[nextpart]
                last = " (last)" if n == total - 1 else ""
                msg = header(rng, serial, f"part {n + 1} of {total} posted.bin{last}") + bodies[n]
                nextpart += 1
            else:
                msg = ordinary(rng, pools, serial)
                written += len(msg)
            serial += 1
            # mbox: the same mail, From line quoted as mbox writers do it.
            msg = FROMLINE + QUOTABLE.sub(rb">\1", msg) + b"\n" if mbox else SEP + msg + SEP
            f.write(msg.replace(b"\n", b"\r\n") if crlf else msg)
    os.replace(tmp, path)
    return expected


HEADS = ("X-Mailer: Mutt/1.0.1i", "X-Mailer: Microsoft Outlook Express 5.00", "Organization: Example Org",
         "X-Priority: 3", "Status: RO", "X-Status: A", "Content-Transfer-Encoding: 7bit", "Precedence: list",
         "List-Id: <users.lists.example.org>", "X-Spam-Level: *", "Importance: Normal")


def smallheader(rng, serial, subject):
    day, hour, minute = 1 + serial % 28, serial % 24, serial % 60
    date = f"Tue, {day} Jun 1999 {hour:02d}:{minute:02d}:{serial % 59:02d} +0200"
    hops = "".join(
        f"Received: from mail{rng.randint(1, 999)}.example.net (mail{rng.randint(1, 999)}.example.net "
        f"[198.51.100.{rng.randint(1, 254)}])\n\tby relay.example.org (8.9.3/8.9.3) with ESMTP id "
        f"{rng.getrandbits(40):010X}\n\tfor <reader@example.org>; {date}\n"
        for _ in range(rng.randint(2, 8)))
    user = f"{rng.choice(WORDS)}{serial % 4999}"
    lines = [f"Return-Path: <{user}@example.com>", hops.rstrip("\n"), f"From: {user}@example.com",
             "To: users@lists.example.org", f"Date: {date}", f"Message-ID: <{rng.getrandbits(56):014x}@example.com>"]
    if rng.random() < 0.3:
        lines.append(f"Cc: {rng.choice(WORDS)}@example.org")
    if rng.random() < 0.4:
        lines.append(f"In-Reply-To: <{rng.getrandbits(56):014x}@example.com>")
    lines += [f"Subject: {subject}", "MIME-Version: 1.0", "Content-Type: text/plain; charset=us-ascii"]
    lines += rng.sample(HEADS, rng.randint(1, 4))
    return ("\n".join(lines) + "\n\n").encode()


def make_smallmail(path, size, crlf):
    """Small mail: writes the mailbox and returns the SHA-256 of the expected output."""
    rng = random.Random(f"partjoin-small-{size}")
    text = prose(rng, 4 * MIB)
    bodies, expected, order = posted_parts(rng, size // 20 * 3 // 4)
    total = len(bodies)
    budget = size - sum(map(len, bodies))
    tmp = path + ".tmp"
    with open(tmp, "wb", buffering=8 * MIB) as f:
        written, serial, nextpart = 0, 0, 0
        while written < budget or nextpart < total:
            if nextpart < total and (written >= budget or rng.random() < total / (total + budget / 2000)):
                n = order[nextpart]
                last = " (last)" if n == total - 1 else ""
                msg = smallheader(rng, serial, f"part {n + 1} of {total} posted.bin{last}") + bodies[n]
                nextpart += 1
            else:
                r = rng.random()
                if r < 1 / 7:
                    m = rng.randint(2, 40)
                    subject = f"part {rng.randint(1, m)} of {m} {rng.choice(WORDS)}.zip"
                elif r < 1 / 7 + 1 / 5:
                    subject = "Re: part " + " ".join(rng.choice(WORDS) for _ in range(rng.randint(2, 6)))
                else:
                    subject = " ".join(rng.choice(WORDS) for _ in range(rng.randint(2, 9)))
                start = rng.randrange(0, len(text) - 40000)
                start = text.index(b"\n", start) + 1
                body = text[start:text.index(b"\n", start + min(30000, int(rng.lognormvariate(6.6, 0.7)))) + 1]
                msg = smallheader(rng, serial, subject) + body
                written += len(msg)
            serial += 1
            msg = SEP + msg + SEP
            f.write(msg.replace(b"\n", b"\r\n") if crlf else msg)
    os.replace(tmp, path)
    return expected


def evict(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def mailbox(cache, kind, size, crlf, mbox=False):
    """Path and expected output's SHA-256 of a cached mailbox, made if need
    be; mbox: a bench mailbox's mail in mbox form."""
    prefix = "mboxform" if mbox else "mbox" if kind == "bench" else kind
    name = f"{prefix}-{size // MIB}M{'-crlf' if crlf else ''}"
    path = os.path.join(cache, name)
    meta = path + ".json"
    if not (os.path.exists(path) and os.path.exists(meta)):
        t = time.time()
        print(f"making {path} ...", file=sys.stderr, flush=True)
        if kind == "bench":
            digest = make_mailbox(path, size, crlf, mbox)
        else:
            digest = make_smallmail(path, size, crlf)
        with open(meta, "w") as f:
            json.dump({"sha256": digest}, f)
        print(f"  made in {time.time() - t:.0f} s", file=sys.stderr, flush=True)
    with open(meta) as f:
        return path, json.load(f)["sha256"]


def run(argv, out):
    """Wall time, peak resident set (KiB) of one run, and the cores it kept
    busy: its CPU time over its wall time.

    GNU time forks the command itself, so that the peak it reports is the
    command's own and not that of this script, which a child of ours would
    inherit until it execs."""
    with open(out, "wb") as sink:
        t = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-f", "%M %U %S", "-o", "/dev/stderr", "--quiet"] + argv,
                              stdout=sink, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - t
    if proc.returncode not in (0, 1):
        sys.exit(f"{argv} failed: {proc.stderr.decode()}")
    rss, user, system = proc.stderr.split()[-3:]
    return elapsed, int(rss), (float(user) + float(system)) / elapsed


def check(partjoin, path, digest):
    out = subprocess.run([partjoin, "posted.bin", path], capture_output=True, check=True).stdout
    if hashlib.sha256(out).hexdigest() != digest:
        sys.exit(f"partjoin's output on {path} is not the posted file's encoding")


def readback(path):
    """Evicts the file and reads it once, so that the page cache holds it as
    it holds a file read from disk, not as the many small writes made it."""
    evict(path)
    with open(path, "rb") as f:
        while f.read(8 * MIB):
            pass


def check_list(partjoin, kind, path):
    """One line for the posted file, complete; in small mail the other
    files' lines besides, in a bench mailbox nothing else."""
    out = subprocess.run([partjoin, "--list", path], capture_output=True, check=True).stdout
    lines = out.splitlines(keepends=True)
    posted = [line for line in lines if line.startswith(b"posted.bin:")]
    if (len(posted) != 1 or not re.fullmatch(rb"posted\.bin: parts 1-(\d+), last \1: complete\n", posted[0])
            or kind == "bench" and len(lines) != 1):
        sys.exit(f"partjoin --list on {path} printed {out[:200]!r}")


def pipeline(partjoin, path):
    return ["sh", "-c", f"{shlex.quote(partjoin)} posted.bin {shlex.quote(path)} | uudecode -o -"]


def check_decode(partjoin, path):
    want = subprocess.run(pipeline(partjoin, path), capture_output=True, check=True).stdout
    got = subprocess.run([partjoin, "--decode", "posted.bin", path], capture_output=True, check=True).stdout
    if not want or hashlib.sha256(got).digest() != hashlib.sha256(want).digest():
        sys.exit(f"partjoin --decode on {path} differs from partjoin | uudecode")


def timerounds(commands, rounds, coldfile=None, cores=None):
    """Runs the commands in turn, round after round (coldfile evicted before
    every run); returns their medians, all times and peak RSS (KiB). cores,
    when given, gets the median of the cores each kept busy."""
    times = {k: [] for k in commands}
    used = {k: [] for k in commands}
    rss = dict.fromkeys(commands, 0)
    for _ in range(rounds):
        for name, argv in commands.items():
            if coldfile:
                evict(coldfile)
            elapsed, maxrss, busy = run(argv, os.devnull)
            times[name].append(elapsed)
            used[name].append(busy)
            rss[name] = max(rss[name], maxrss)
    if cores is not None:
        cores.update({k: statistics.median(v) for k, v in used.items()})
    return {k: statistics.median(v) for k, v in times.items()}, times, rss


def spread(times, num, den):
    """Lowest and highest ratio num/den of the runs of one round."""
    ratios = sorted(a / b for a, b in zip(times[num], times[den]))
    return f"{ratios[0]:.2f}-{ratios[-1]:.2f}"


def label(kind, text, crlf):
    return f"{kind} {text}{' CR LF' if crlf else ''}"


def table_main(args, boxes, progs):
    head = f"{'mailbox':<22}{'cache':<6}{'cat s':>8}{'partjoin s':>11}{'pj/cat':>8}"
    if args.baseline:
        head += f"{'base s':>8}{'base/cat':>9}"
    print(head + f"{'pj max RSS':>12}{'spread pj/cat':>16}")
    for kind, text, size, crlf in boxes:
        path, digest = mailbox(args.cache, kind, size, crlf)
        for prog in progs.values():
            check(prog, path, digest)
        readback(path)
        commands = {"cat": ["cat", path]}
        commands.update({name: [prog, "--jobs=1", "posted.bin", path] for name, prog in progs.items()})
        for state in args.caches.split(","):
            med, times, rss = timerounds(commands, args.rounds, path if state == "cold" else None)
            line = (f"{label(kind, text, crlf):<22}{state:<6}{med['cat']:>8.3f}{med['partjoin']:>11.3f}"
                    f"{med['partjoin'] / med['cat']:>8.2f}")
            if args.baseline:
                line += f"{med['baseline']:>8.3f}{med['baseline'] / med['cat']:>9.2f}"
            print(line + f"{rss['partjoin'] / 1024:>8.1f} MiB{spread(times, 'partjoin', 'cat'):>16}", flush=True)
        if "cold" in args.caches:
            readback(path)  # leave it as the warm rounds found it


def table_threads(args, boxes, partjoin):
    """Per --boxes mailbox, warm: cat beside the join at --jobs=1, at
    --jobs=2 on two cores and --jobs=4 on four (taskset), and at the
    default job count; --decode at the default beside that join. Then cold,
    for the first mailbox: cat and the default join, evicted before every
    run."""
    cpus = sorted(os.sched_getaffinity(0))
    default = min(len(cpus), 16)

    def pinned(n):
        return ["taskset", "-c", ",".join(map(str, cpus[:n]))]

    print(f"\n{'mailbox':<22}{'run':<26}{'s':>8}{'x cat':>8}{'x join':>8}{'cores used':>12}{'max RSS':>12}")
    for index, (kind, text, size, crlf) in enumerate(boxes):
        path, digest = mailbox(args.cache, kind, size, crlf)
        check(partjoin, path, digest)
        check_decode(partjoin, path)
        readback(path)
        join = [partjoin, "posted.bin", path]
        rows = {"cat": ["cat", path],
                "--jobs=1": [partjoin, "--jobs=1", "posted.bin", path],
                "--jobs=2, 2 cores": pinned(2) + [partjoin, "--jobs=2", "posted.bin", path],
                "--jobs=4, 4 cores": pinned(4) + [partjoin, "--jobs=4", "posted.bin", path],
                f"default ({default} jobs)": join,
                f"--decode ({default} jobs)": [partjoin, "--decode", "posted.bin", path]}
        states = [("warm", rows)]
        if index == 0 and "cold" in args.caches:
            states.append(("cold", {"cat": rows["cat"], f"default ({default} jobs)": join}))
        for state, commands in states:
            cores = {}
            med, _, rss = timerounds(commands, args.rounds, path if state == "cold" else None, cores)
            for name in commands:
                versus = med[name] / med[f"default ({default} jobs)"] if name.startswith("--decode") else None
                print(f"{label(kind, text, crlf) + (' cold' if state == 'cold' else ''):<22}{name:<26}{med[name]:>8.3f}"
                      f"{med[name] / med['cat']:>8.2f}{f'{versus:.2f}' if versus else '':>8}{cores[name]:>12.1f}"
                      f"{rss[name] / 1024:>8.1f} MiB", flush=True)
        readback(path)


def table_list(args, boxes, partjoin):
    print(f"\n{'mailbox':<22}{'join s':>8}{'--list s':>10}{'list/join':>11}{'list max RSS':>14}"
          f"{'spread list/join':>18}")
    for kind, text, size, crlf in boxes:
        path, digest = mailbox(args.cache, kind, size, crlf)
        check(partjoin, path, digest)
        check_list(partjoin, kind, path)
        readback(path)
        med, times, rss = timerounds({"join": [partjoin, "posted.bin", path],
                                      "list": [partjoin, "--list", path]}, args.rounds)
        print(f"{label(kind, text, crlf):<22}{med['join']:>8.3f}{med['list']:>10.3f}"
              f"{med['list'] / med['join']:>11.2f}{rss['list'] / 1024:>10.1f} MiB{spread(times, 'list', 'join'):>18}",
              flush=True)


def table_decode(args, boxes, partjoin):
    if not shutil.which("uudecode"):
        print("\n(no uudecode: apt-get install sharutils for the --decode table)")
        return
    print(f"\n{'mailbox':<22}{'join s':>8}{'pj|uudecode s':>15}{'--decode s':>12}{'dec/join':>10}"
          f"{'dec/pipe':>10}{'dec max RSS':>13}{'spread dec/join':>17}")
    for kind, text, size, crlf in boxes:
        path, digest = mailbox(args.cache, kind, size, crlf)
        check(partjoin, path, digest)
        check_decode(partjoin, path)
        readback(path)
        med, times, rss = timerounds({"join": [partjoin, "posted.bin", path],
                                      "pipe": pipeline(partjoin, path),
                                      "decode": [partjoin, "--decode", "posted.bin", path]}, args.rounds)
        print(f"{label(kind, text, crlf):<22}{med['join']:>8.3f}{med['pipe']:>15.3f}{med['decode']:>12.3f}"
              f"{med['decode'] / med['join']:>10.2f}{med['decode'] / med['pipe']:>10.2f}"
              f"{rss['decode'] / 1024:>9.1f} MiB{spread(times, 'decode', 'join'):>17}", flush=True)


def table_mboxform(args, partjoin):
    sizes = [s for s in args.mboxform.split(",") if s]
    if not sizes:
        return
    print(f"\n{'mail':<22}{'MMDF s':>8}{'mbox s':>8}{'mbox/MMDF':>11}{'mbox x cat':>12}{'mbox max RSS':>14}"
          f"{'spread mbox/MMDF':>18}")
    for text in sizes:
        for crlf in (False, True):
            commands = {}
            for form in ("mmdf", "mbox"):
                path, digest = mailbox(args.cache, "bench", parse_size(text), crlf, form == "mbox")
                check(partjoin, path, digest)
                readback(path)
                commands[form] = [partjoin, "posted.bin", path]
            commands["cat"] = ["cat", path]
            med, times, rss = timerounds(commands, args.rounds)
            print(f"{label('bench', text, crlf):<22}{med['mmdf']:>8.3f}{med['mbox']:>8.3f}"
                  f"{med['mbox'] / med['mmdf']:>11.2f}{med['mbox'] / med['cat']:>12.2f}{rss['mbox'] / 1024:>10.1f} MiB"
                  f"{spread(times, 'mbox', 'mmdf'):>18}", flush=True)


def make_maildir(path, count):
    """A Maildir of count small messages (~2 KB, as small mail has them),
    one in seven a part posting of some other file, and the parts of a
    posted file of ~200 KB among them; returns the SHA-256 of its join."""
    rng = random.Random(f"partjoin-bench-maildir-{count}")
    pools = Pools(rng)
    bodies, expected, order = posted_parts(rng, 200 * 1024)
    tmp = path + ".tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(tmp, sub))
    at = sorted(rng.sample(range(count), len(bodies)))
    nextpart = 0
    for i in range(count):
        if nextpart < len(bodies) and i == at[nextpart]:
            n = order[nextpart]
            last = " (last)" if n == len(bodies) - 1 else ""
            msg = smallheader(rng, i, f"part {n + 1} of {len(bodies)} posted.bin{last}") + bodies[n]
            nextpart += 1
        else:
            subject = f"part {1 + i % 7} of 9 other{i % 50}.zip" if i % 7 == 0 else f"notes {i}"
            msg = smallheader(rng, i, subject) + pools.cut(pools.text, 1500)
        sub = "cur" if i % 3 else "new"
        with open(os.path.join(tmp, sub, f"{1700000000 + i}.M{i}P1Q{i}.bench:2,S"), "wb") as f:
            f.write(msg)
    os.replace(tmp, path)
    return expected


def table_maildir(args, partjoin):
    """A Maildir of 100,000 small messages beside find | xargs cat, which
    reads the same files."""
    count = args.maildir
    if count <= 0:
        return
    path = os.path.join(args.cache, f"maildir-{count}")
    meta = path + ".json"
    if os.path.isdir(path) and os.path.exists(meta):
        with open(meta) as f:
            digest = json.load(f)["sha256"]
    else:
        print(f"making {path} ...", flush=True)
        digest = make_maildir(path, count)
        with open(meta, "w") as f:
            json.dump({"sha256": digest}, f)
    check(partjoin, path, digest)
    commands = {"cat": ["sh", "-c", f"find '{path}' -type f -print0 | xargs -0 cat"],
                "jobs1": [partjoin, "--jobs=1", "posted.bin", path],
                "partjoin": [partjoin, "posted.bin", path]}
    run(commands["cat"], os.devnull)  # the files into the page cache
    med, times, rss = timerounds(commands, args.rounds)
    ncpu = min(len(os.sched_getaffinity(0)), 16)
    print(f"\n{'mail directory':<24}{'find|cat s':>11}{'partjoin s':>11}{'pj/cat':>8}{'pj max RSS':>12}{'spread pj/cat':>15}")
    for name, text in (("jobs1", "--jobs=1"), ("partjoin", f"--jobs={ncpu} (default)")):
        print(f"{'Maildir, ' + format(count, ',') + ' files':<24}{med['cat']:>11.3f}{med[name]:>11.3f}"
              f"{med[name] / med['cat']:>8.2f}{rss[name] / 1024:>8.1f} MiB{spread(times, name, 'cat'):>15}  {text}",
              flush=True)


# How each format is made and read back by its own tool.
COMPRESSORS = {"gzip": ("gz", ["gzip", "-6c"], ["gzip", "-dc"]),
               "zstd": ("zst", ["zstd", "-3qc"], ["zstd", "-dcq"]),
               "xz": ("xz", ["xz", "-T0", "-3c"], ["xz", "-dc"]),
               "bzip2": ("bz2", ["bzip2", "-9c"], ["bzip2", "-dc"])}


def table_manygzip(args, partjoin):
    """16 gzip mailboxes of 64 MiB of text each, read by one join: gzip -dc
    of all 16 in one command beside partjoin at 1 job, 2 jobs on two cores
    (taskset -c 0,1) and the default job count."""
    size = 64 * MIB
    path, digest = mailbox(args.cache, "bench", size, False)
    packed = f"{path}.gz"
    if not os.path.exists(packed):
        print(f"making {packed} ...", file=sys.stderr, flush=True)
        with open(packed + ".tmp", "wb") as out:
            subprocess.run(["gzip", "-6c", path], stdout=out, check=True)
        os.replace(packed + ".tmp", packed)
    copies = []
    for k in range(16):
        copy = os.path.join(args.cache, f"manygzip-{k:02}.gz")
        if not os.path.exists(copy):
            shutil.copyfile(packed, copy)
        copies.append(copy)
    # Each copy holds the whole posted file: the last copy's parts win, the same bytes.
    out = subprocess.run([partjoin, "posted.bin"] + copies, capture_output=True, check=True).stdout
    if hashlib.sha256(out).hexdigest() != digest:
        sys.exit("partjoin's output on the 16 gzip mailboxes is not the posted file's encoding")
    ncpu = len(os.sched_getaffinity(0))
    rows = {"gzip -dc, all 16": ["gzip", "-dc"] + copies,
            "partjoin --jobs=1": [partjoin, "--jobs=1", "posted.bin"] + copies,
            "partjoin --jobs=2, 2 cores": ["taskset", "-c", "0,1", partjoin, "--jobs=2", "posted.bin"] + copies,
            f"partjoin default ({min(ncpu, 16)} jobs)": [partjoin, "posted.bin"] + copies}
    for c in copies:
        readback(c)
    times = {k: [] for k in rows}
    cores = {k: [] for k in rows}
    rss = dict.fromkeys(rows, 0)
    for _ in range(args.zrounds):
        for name, argv in rows.items():
            elapsed, maxrss, used = run(argv, os.devnull)
            times[name].append(elapsed)
            cores[name].append(used)
            rss[name] = max(rss[name], maxrss)
    base = statistics.median(times["gzip -dc, all 16"])
    print(f"\n{'16 gzip mailboxes, 64 MiB text each':<36}{'s':>8}{'x gzip -dc':>11}{'cores used':>12}{'max RSS':>12}")
    for name in rows:
        med = statistics.median(times[name])
        print(f"{name:<36}{med:>8.3f}{med / base:>11.2f}{statistics.median(cores[name]):>12.1f}"
              f"{rss[name] / 1024:>8.1f} MiB", flush=True)


def table_compressed(args, partjoin):
    """The bench mailbox compressed in each format: the join and --list
    beside the format's own tool decompressing it to /dev/null."""
    path, digest = mailbox(args.cache, "bench", parse_size(args.compressed_size), False)
    print(f"\n{'compressed, ' + args.compressed_size:<18}{'tool -dc s':>11}{'join s':>9}{'list s':>9}"
          f"{'join/dc':>9}{'list/dc':>9}{'join RSS':>12}{'tool RSS':>12}")
    for name in args.compressed.split(","):
        ext, pack, unpack = COMPRESSORS[name]
        packed = f"{path}.{ext}"
        if not os.path.exists(packed):
            print(f"making {packed} ...", file=sys.stderr, flush=True)
            with open(packed + ".tmp", "wb") as out:
                subprocess.run(pack + [path], stdout=out, check=True)
            os.replace(packed + ".tmp", packed)
        check(partjoin, packed, digest)
        commands = {"dc": unpack + [packed], "join": [partjoin, "posted.bin", packed],
                    "list": [partjoin, "--list", packed]}
        run(commands["dc"], os.devnull)
        med, times, rss = timerounds(commands, args.zrounds)
        print(f"{name:<18}{med['dc']:>11.3f}{med['join']:>9.3f}{med['list']:>9.3f}"
              f"{med['join'] / med['dc']:>9.2f}{med['list'] / med['dc']:>9.2f}"
              f"{rss['join'] / 1024:>8.1f} MiB{rss['dc'] / 1024:>8.1f} MiB", flush=True)




def make_extractbox(path, size, nfiles):
    """A bench mailbox with nfiles posted files among the ordinary mail;
    returns the SHA-256 of each file by name."""
    rng = random.Random(f"partjoin-bench-extract-{size}-{nfiles}")
    pools = Pools(rng)
    each = size // 10 // nfiles * 3 // 4
    posts, digests = [], {}
    for k in range(nfiles):
        name = f"file{k:02d}.bin"
        data = rng.randbytes(each)
        digests[name] = hashlib.sha256(data).hexdigest()
        lines = [f"begin 644 {name}\n".encode()]
        lines += [binascii.b2a_uu(data[i:i + 45], backtick=True) for i in range(0, len(data), 45)]
        lines += [b"`\n", b"end\n"]
        per = 650  # ~40 KB a part
        bodies = [b"".join(lines[i:i + per]) for i in range(0, len(lines), per)]
        for n, body in enumerate(bodies):
            last = " (last)" if n == len(bodies) - 1 else ""
            posts.append((f"part {n + 1} of {len(bodies)} {name}{last}", body))
    rng.shuffle(posts)
    budget = size - sum(len(b) for _, b in posts)
    tmp = path + ".tmp"
    with open(tmp, "wb", buffering=8 * MIB) as f:
        written, serial, nextpost = 0, 0, 0
        while written < budget or nextpost < len(posts):
            if nextpost < len(posts) and (written >= budget or rng.random() < len(posts) / (len(posts) + budget / 44000)):
                subject, body = posts[nextpost]
                msg = header(rng, serial, subject) + body
                nextpost += 1
            else:
                msg = ordinary(rng, pools, serial)
                written += len(msg)
            serial += 1
            f.write(SEP + msg + SEP)
    os.replace(tmp, path)
    return digests


def table_extract(args, partjoin):
    sizes = [s for s in args.extract.split(",") if s]
    if not sizes:
        return
    print(f"\n{'mailbox':<22}{'files':>6}{'--decode loop s':>17}{'--extract s':>13}{'ext/loop':>10}"
          f"{'ext max RSS':>13}{'spread ext/loop':>17}")
    for text in sizes:
        for nfiles in (20, 1):
            size = parse_size(text)
            path = os.path.join(args.cache, f"extract{nfiles}-{size // MIB}M")
            meta = path + ".json"
            if not (os.path.exists(path) and os.path.exists(meta)):
                print(f"making {path} ...", file=sys.stderr, flush=True)
                digests = make_extractbox(path, size, nfiles)
                with open(meta, "w") as f:
                    json.dump(digests, f)
            with open(meta) as f:
                digests = json.load(f)
            outdir = path + ".out"
            shutil.rmtree(outdir, ignore_errors=True)
            os.mkdir(outdir)
            subprocess.run([partjoin, "--extract", outdir, path], capture_output=True, check=True)
            for name, digest in digests.items():
                with open(os.path.join(outdir, name), "rb") as f:
                    if hashlib.sha256(f.read()).hexdigest() != digest:
                        sys.exit(f"partjoin --extract on {path}: {name} is not the posted file")
            if sorted(os.listdir(outdir)) != sorted(digests):
                sys.exit(f"partjoin --extract on {path} wrote {sorted(os.listdir(outdir))}")
            readback(path)
            q = shlex.quote
            fresh = f"rm -rf {q(outdir)} && mkdir {q(outdir)}"
            loop = " && ".join(f"{q(partjoin)} --decode {q(n)} {q(path)} >{q(os.path.join(outdir, n))}"
                               for n in sorted(digests))
            med, times, rss = timerounds({"loop": ["sh", "-c", f"{fresh} && {loop}"],
                                          "extract": ["sh", "-c", f"{fresh} && exec {q(partjoin)} --extract {q(outdir)} {q(path)}"]},
                                         args.rounds)
            print(f"{label('bench', text, False):<22}{nfiles:>6}{med['loop']:>17.3f}{med['extract']:>13.3f}"
                  f"{med['extract'] / med['loop']:>10.2f}{rss['extract'] / 1024:>9.1f} MiB"
                  f"{spread(times, 'extract', 'loop'):>17}", flush=True)
            shutil.rmtree(outdir, ignore_errors=True)


def make_listhostile(path, size, shape):
    """An MMDF mailbox of forks and side postings of the given shape, or of
    all three among ordinary mail (mix)."""
    rng = random.Random(16)
    ctla = b"\x01" * 4
    names = [b"file%03d.zip" % i for i in range(200)]

    def subject():
        return b"Subject: part %d of 50 %s\n" % (rng.randint(1, 50), rng.choice(names))

    chunks, n = [], 0
    while n < size:
        kind = shape if shape != "mix" else rng.choice(("forks", "chains", "longheader", "ordinary"))
        if kind == "forks":
            chunk = SEP + b"From: p\n" + subject()
            chunk += b"".join(b"X: a" + ctla + subject() for _ in range(rng.randint(1, 6)))
            chunk += b"\nbody line\n" + SEP
        elif kind == "chains":
            chunk = b"".join(b"Y" + ctla + subject() + b"X: a" + ctla + b"b\n\n" for _ in range(rng.randint(1, 8)))
        elif kind == "longheader":
            chunk = SEP + subject() + b"".join(b"X: a" + ctla + subject() for _ in range(200))
            chunk += b"\n" + b"M" * 60 + b"\n" + SEP
        else:
            chunk = SEP + b"From: p\nSubject: lunch?\n\n" + b"text text text\n" * rng.randint(1, 30) + SEP
        chunks.append(chunk)
        n += len(chunk)
    with open(path, "wb") as f:
        f.write(b"".join(chunks))


def table_listhostile(args, partjoin):
    sizes = [s for s in args.listhostile.split(",") if s]
    if not sizes:
        return
    print(f"\n{'mailbox':<22}{'cat s':>8}{'join s':>8}{'--list s':>10}{'list/join':>11}{'list/cat':>10}"
          f"{'list max RSS':>14}{'spread list/join':>18}")
    for text in sizes:
        size = parse_size(text)
        for shape in ("forks", "chains", "longheader", "mix"):
            path = os.path.join(args.cache, f"listhostile-{shape}-{size // MIB}M")
            if not os.path.exists(path):
                print(f"making {path} ...", file=sys.stderr, flush=True)
                make_listhostile(path + ".new", size, shape)
                os.rename(path + ".new", path)
            listed = subprocess.run([partjoin, "--list", path], capture_output=True, check=True).stdout
            for line in listed.splitlines()[:3]:
                name, rest = line.split(b": ", 1)
                join = subprocess.run([partjoin, name, path], capture_output=True)
                verdict = b"complete" if join.returncode == 0 else join.stderr.splitlines()[-1][len(b"partjoin: "):]
                if not rest.endswith(b": " + verdict):
                    sys.exit(f"partjoin --list on {path} says {line!r}, the join {verdict!r}")
            readback(path)
            med, times, rss = timerounds({"cat": ["cat", path], "join": [partjoin, "absent.zip", path],
                                          "list": [partjoin, "--list", path]}, args.rounds)
            print(f"{label(shape, text, False):<22}{med['cat']:>8.3f}{med['join']:>8.3f}{med['list']:>10.3f}"
                  f"{med['list'] / med['join']:>11.2f}{med['list'] / med['cat']:>10.2f}{rss['list'] / 1024:>10.1f} MiB"
                  f"{spread(times, 'list', 'join'):>18}", flush=True)


TABLES = ("main", "threads", "list", "decode", "mboxform", "maildir", "compressed", "manygzip", "extract", "listhostile")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0], epilog=__doc__.split("\n", 1)[1],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--partjoin", default=os.path.join(os.path.dirname(__file__), "..", "build", "partjoin"))
    ap.add_argument("--baseline", help="another partjoin binary to time beside it (main table)")
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--boxes", default="bench:1G,bench:1G:crlf,small:1G,small:1G:crlf",
                    help="KIND:SIZE[:crlf],... with KIND bench or small (main, list and decode tables)")
    ap.add_argument("--caches", default="warm,cold", help="warm,cold or one of them (main table)")
    ap.add_argument("--mboxform", default="1G", help="SIZE,... of the mboxform table")
    ap.add_argument("--maildir", type=int, default=100000, help="messages in the maildir table's Maildir")
    ap.add_argument("--compressed", default="gzip,zstd,xz,bzip2", help="formats of the compressed table")
    ap.add_argument("--compressed-size", default="1G", help="text size of the compressed table's mailbox")
    ap.add_argument("--zrounds", type=int, default=3, help="rounds of the compressed table (bzip2 takes a minute a run)")
    ap.add_argument("--extract", default="1G", help="SIZE,... of the extract table")
    ap.add_argument("--listhostile", default="40M", help="SIZE,... of the listhostile table")
    ap.add_argument("--tables", default=",".join(TABLES), help="which tables to print, of " + ",".join(TABLES))
    ap.add_argument("--cache", default=os.environ.get("PARTJOIN_BENCH_CACHE",
                                                      os.path.expanduser("~/.cache/partjoin-bench")))
    args = ap.parse_args()
    boxes = []
    for box in args.boxes.split(","):
        kind, text, *rest = box.split(":")
        if kind not in ("bench", "small") or rest not in ([], ["crlf"]):
            ap.error(f"--boxes: {box!r} is not KIND:SIZE[:crlf] with KIND bench or small")
        boxes.append((kind, text, parse_size(text), rest == ["crlf"]))
    tables = args.tables.split(",")
    if not set(tables) <= set(TABLES):
        ap.error(f"--tables: not all of {args.tables!r} are of " + ",".join(TABLES))
    if not set(args.caches.split(",")) <= {"warm", "cold"}:
        ap.error("--caches: warm, cold or both")
    if not os.access("/usr/bin/time", os.X_OK):
        sys.exit("needs GNU time: apt-get install time")
    os.makedirs(args.cache, exist_ok=True)
    partjoin = os.path.abspath(args.partjoin)
    progs = {"partjoin": partjoin}
    if args.baseline:
        progs["baseline"] = os.path.abspath(args.baseline)

    if "main" in tables:
        table_main(args, boxes, progs)
    if "threads" in tables:
        table_threads(args, boxes, partjoin)
    if "list" in tables:
        table_list(args, boxes, partjoin)
    if "decode" in tables:
        table_decode(args, boxes, partjoin)
    if "mboxform" in tables:
        table_mboxform(args, partjoin)
    if "maildir" in tables:
        table_maildir(args, partjoin)
    if "compressed" in tables:
        table_compressed(args, partjoin)
    if "manygzip" in tables:
        table_manygzip(args, partjoin)
    if "extract" in tables:
        table_extract(args, partjoin)
    if "listhostile" in tables:
        table_listhostile(args, partjoin)


if __name__ == "__main__":
    main()
