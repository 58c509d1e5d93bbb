#!/usr/bin/env python3
"""Times partjoin against cat and grep on large generated mailboxes.

Each mailbox holds ordinary mail of realistic sizes with the ~1,000 parts of
one uuencoded file mixed in, out of order, about a tenth of the mailbox. The
mailboxes are made from a fixed seed and cached outside the repository
(PARTJOIN_BENCH_CACHE, default ~/.cache/partjoin-bench), so that later runs
only time. partjoin's output is checked against the posted file's encoding
before anything is timed.

    bench/bench.py [--partjoin build/partjoin] [--rounds 5] [--sizes 256M,1G,4G]

Prints, per mailbox, the median wall time of cat, grep -c and partjoin over
interleaved rounds, their ratios to cat, and partjoin's peak resident memory;
then a row for partjoin --list, with its ratio to the join, and a table of
partjoin --decode beside the plain join and partjoin | uudecode.
Then, per --mboxform size, partjoin on the same mail in MMDF and in mbox
form (From lines, read without --mbox), as stored and with CR LF.
"""
import argparse
import binascii
import hashlib
import json
import os
import random
import re
import resource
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


def make_mailbox(path, size, crlf, mbox=False):
    """Writes the mailbox and returns the SHA-256 of the expected output."""
    rng = random.Random(f"partjoin-bench-{size}")
    pools = Pools(rng)
    want = size // 10 * 3 // 4
    posted = b"".join(rng.randbytes(min(1 << 24, want - i)) for i in range(0, want, 1 << 24))
    lines = [b"begin 644 posted.bin\n"]
    lines += [binascii.b2a_uu(posted[i:i + 45], backtick=True) for i in range(0, len(posted), 45)]
    lines += [b"`\n", b"end\n"]
    nparts = 1000
    per = -(-len(lines) // nparts)
    bodies = [b"".join(lines[i:i + per]) for i in range(0, len(lines), per)]
    expected = hashlib.sha256(b"".join(bodies)).hexdigest()
    total = len(bodies)
    order = list(range(total))
    rng.shuffle(order)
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


def mailbox(cache, size, crlf, mbox=False):
    name = f"{'mboxform' if mbox else 'mbox'}-{size // MIB}M{'-crlf' if crlf else ''}"
    path = os.path.join(cache, name)
    meta = path + ".json"
    if not (os.path.exists(path) and os.path.exists(meta)):
        t = time.time()
        print(f"making {path} ...", file=sys.stderr, flush=True)
        digest = make_mailbox(path, size, crlf, mbox)
        with open(meta, "w") as f:
            json.dump({"sha256": digest}, f)
        print(f"  made in {time.time() - t:.0f} s", file=sys.stderr, flush=True)
    with open(meta) as f:
        return path, json.load(f)["sha256"]


def run(argv, out):
    """Wall time and peak resident set (KiB) of one run.

    GNU time forks the command itself, so that the peak it reports is the
    command's own and not that of this script, which a child of ours would
    inherit until it execs."""
    with open(out, "wb") as sink:
        t = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", "/dev/stderr", "--quiet"] + argv,
                              stdout=sink, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - t
    if proc.returncode not in (0, 1):
        sys.exit(f"{argv} failed: {proc.stderr.decode()}")
    return elapsed, int(proc.stderr.split()[-1])


def check(partjoin, path, digest):
    out = subprocess.run([partjoin, "posted.bin", path], capture_output=True, check=True).stdout
    if hashlib.sha256(out).hexdigest() != digest:
        sys.exit(f"partjoin's output on {path} is not the posted file's encoding")


def check_list(partjoin, path):
    out = subprocess.run([partjoin, "--list", path], capture_output=True, check=True).stdout
    if not (out.startswith(b"posted.bin: parts 1-") and out.endswith(b": complete\n") and out.count(b"\n") == 1):
        sys.exit(f"partjoin --list on {path} printed {out[:200]!r}")


def print_list_row(label, path, med, listrss):
    """--list on the same mailbox: its time in the partjoin column, and its
    ratio to the join."""
    print(f"{label + ' --list':<16}{'':>8}{'':>8}{med['list']:>12.3f}{'':>8}{'':>10}"
          f"{os.path.getsize(path) / MIB / med['list']:>9.0f}{listrss / 1024:>9.1f} MiB"
          f"   list/partjoin {med['list'] / med['partjoin']:.2f}", flush=True)


def warm(path):
    with open(path, "rb") as f:
        while f.read(8 * MIB):
            pass


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--partjoin", default=os.path.join(os.path.dirname(__file__), "..", "build", "partjoin"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--sizes", default="256M,1G,4G")
    ap.add_argument("--crlf", default="1G", help="sizes to time with CR LF line ends too")
    ap.add_argument("--mboxform", default="1G", help="sizes to time in mbox form beside MMDF")
    ap.add_argument("--cache", default=os.environ.get("PARTJOIN_BENCH_CACHE",
                                                      os.path.expanduser("~/.cache/partjoin-bench")))
    args = ap.parse_args()
    if not os.access("/usr/bin/time", os.X_OK):
        sys.exit("needs GNU time: apt-get install time")
    os.makedirs(args.cache, exist_ok=True)
    partjoin = os.path.abspath(args.partjoin)

    boxes = [(s, False) for s in args.sizes.split(",")] + [(s, True) for s in args.crlf.split(",") if s]
    print(f"{'mailbox':<16}{'cat s':>8}{'grep s':>8}{'partjoin s':>12}{'pj/cat':>8}{'grep/cat':>10}"
          f"{'pj MB/s':>9}{'pj max RSS':>12}")
    for text, crlf in boxes:
        size = parse_size(text)
        path, digest = mailbox(args.cache, size, crlf)
        check(partjoin, path, digest)
        check_list(partjoin, path)
        warm(path)
        # grep writes to a file: on /dev/null GNU grep stops at the first match.
        commands = {
            "cat": (["cat", path], os.devnull),
            "grep": (["grep", "-c", "^Subject: part", path], os.path.join(args.cache, "grep.out")),
            "partjoin": ([partjoin, "posted.bin", path], os.devnull),
            "list": ([partjoin, "--list", path], os.devnull),
        }
        times = {k: [] for k in commands}
        rss = listrss = 0
        for _ in range(args.rounds):
            for name, (argv, out) in commands.items():
                elapsed, maxrss = run(argv, out)
                times[name].append(elapsed)
                if name == "partjoin":
                    rss = max(rss, maxrss)
                if name == "list":
                    listrss = max(listrss, maxrss)
        med = {k: statistics.median(v) for k, v in times.items()}
        label = f"{text}{' CR LF' if crlf else ''}"
        print(f"{label:<16}{med['cat']:>8.3f}{med['grep']:>8.3f}{med['partjoin']:>12.3f}"
              f"{med['partjoin'] / med['cat']:>8.2f}{med['grep'] / med['cat']:>10.2f}"
              f"{os.path.getsize(path) / MIB / med['partjoin']:>9.0f}{rss / 1024:>9.1f} MiB", flush=True)
        print_list_row(label, path, med, listrss)
    bench_decode(partjoin, args.cache, boxes, args.rounds)
    mboxrows(args, partjoin)


def bench_decode(partjoin, cache, boxes, rounds):
    """--decode beside the plain join and the join piped to uudecode, on the
    same mailboxes: one more table under the first."""
    if not os.access("/usr/bin/uudecode", os.X_OK):
        print("(no uudecode: apt-get install sharutils for the --decode table)")
        return
    print(f"\n{'mailbox':<16}{'join s':>8}{'pj|uudecode s':>15}{'--decode s':>12}{'dec/join':>10}"
          f"{'dec/pipe':>10}{'dec max RSS':>13}")
    for text, crlf in boxes:
        path, _ = mailbox(cache, parse_size(text), crlf)
        piped = f"{partjoin} posted.bin {path} | uudecode -o -"
        want = hashlib.sha256(subprocess.run(["sh", "-c", piped], capture_output=True, check=True).stdout).digest()
        got = subprocess.run([partjoin, "--decode", "posted.bin", path], capture_output=True, check=True).stdout
        if hashlib.sha256(got).digest() != want:
            sys.exit(f"partjoin --decode on {path} differs from partjoin | uudecode")
        warm(path)
        commands = {
            "join": [partjoin, "posted.bin", path],
            "pipe": ["sh", "-c", piped],
            "decode": [partjoin, "--decode", "posted.bin", path],
        }
        times = {k: [] for k in commands}
        rss = 0
        for _ in range(rounds):
            for name, argv in commands.items():
                elapsed, maxrss = run(argv, os.devnull)
                times[name].append(elapsed)
                if name == "decode":
                    rss = max(rss, maxrss)
        med = {k: statistics.median(v) for k, v in times.items()}
        label = f"{text}{' CR LF' if crlf else ''}"
        print(f"{label:<16}{med['join']:>8.3f}{med['pipe']:>15.3f}{med['decode']:>12.3f}"
              f"{med['decode'] / med['join']:>10.2f}{med['decode'] / med['pipe']:>10.2f}{rss / 1024:>9.1f} MiB",
              flush=True)


def mboxrows(args, partjoin):
    """partjoin on the same mail as MMDF and as mbox, in interleaved rounds."""
    sizes = [s for s in args.mboxform.split(",") if s]
    if not sizes:
        return
    print(f"\n{'mail':<16}{'MMDF s':>8}{'mbox s':>8}{'mbox/MMDF':>11}{'mbox max RSS':>14}")
    for text in sizes:
        for crlf in (False, True):
            paths = []
            for form in (False, True):
                path, digest = mailbox(args.cache, parse_size(text), crlf, form)
                check(partjoin, path, digest)
                warm(path)
                paths.append(path)
            times, rss = ([], []), 0
            for _ in range(args.rounds):
                for form, path in enumerate(paths):
                    elapsed, maxrss = run([partjoin, "posted.bin", path], os.devnull)
                    times[form].append(elapsed)
                    if form:
                        rss = max(rss, maxrss)
            mmdf, mbox = map(statistics.median, times)
            label = f"{text}{' CR LF' if crlf else ''}"
            print(f"{label:<16}{mmdf:>8.3f}{mbox:>8.3f}{mbox / mmdf:>11.2f}{rss / 1024:>11.1f} MiB", flush=True)


if __name__ == "__main__":
    main()
