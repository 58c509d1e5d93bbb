#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Round trip through mboxes that real mail programs write. Files encoded by
sharutils' uuencode (classic and -m) are split into parts, posted out of
order among other mail, and delivered one message at a time by each writer
into an mbox of its own:

    dovecot   mboxcl2  dovecot-lda, run as a plain user (no daemon)
    mutt      mboxcl2  mutt on a pty, copying a maildir into an mbox folder
    formail   mboxo    formail, its output appended to the mbox
    procmail  mboxo    procmail -m with a DEFAULT delivery
    maildrop  mboxrd   maildrop with a filter file that delivers to the mbox

The mail holds what these writers quote, or in mboxcl2 leave as it is: a
part whose body opens with the line "From the poster: here is the file."
right above its uuencoded lines, "From the poster" lines after an empty
line in the bodies of two other parts, a ">From earlier" line, and a
message whose body doesn't end in a newline, with a part right after it.
Each mbox is checked to show its format's marks, then `partjoin NAME`
must give the joined text exactly (and uudecode the file), `partjoin
--decode NAME` the file, and `partjoin --list` every set complete.

    writers_test.py PARTJOIN [WRITER...]
    writers_test.py --fixtures DIR [WRITER...]

WRITER names the writers to run (also PARTJOIN_WRITERS=a,b); the default is
all. --fixtures writes one small mbox per writer and the sample file they
carry into DIR (tests/writers/ holds the committed ones). Exits 77 (skipped)
when a writer or sharutils is missing, unless PARTJOIN_REQUIRE_ROUNDTRIP is
set. Needs no running service; every writer writes inside a temporary
directory only.
"""
import email.message
import email.utils
import hashlib
import mailbox
import os
import pty
import random
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
DOVECOT_LDA = "/usr/lib/dovecot/dovecot-lda"
POSTER = "From the poster: here is the file.\n"
BYE = "From the poster: see you.\n"
EARLIER = ">From earlier in the thread: yes, at noon.\n"
UNRELATED = "unrelated.zip: parts 1: didn't get last part"

# Ordinary mail. "minutes" has no newline at its end: mail programs that
# copy it unchanged then write the next From line with no empty line above.
CHAT = {
    "lunch": ("ann@example.org", "lunch?", "Noon at the usual place?\n\n" + EARLIER),
    "minutes": ("bob@example.org", "Re: minutes", "See you at ten."),
    "plan": ("carol@example.org", "part of the plan", "Nothing to see here.\n\n-- \ncarol\n"),
    "unrelated": ("dave@example.org", "part 1 of 2 unrelated.zip", "begin 644 unrelated.zip\nM86)C\n"),
}


def encode(tmp, name, data, form):
    path = os.path.join(tmp, "plain-" + name)
    with open(path, "wb") as f:
        f.write(data)
    out = subprocess.run(["uuencode"] + form + [path, name], check=True, capture_output=True).stdout
    return out.decode("ascii").splitlines(keepends=True)


def post(tmp, files, decor, order):
    """Messages (sender, bytes) in posting order, and each file's joined text.

    files: name -> (data, uuencode options, number of parts); decor:
    (name, part) -> (text above the lines, text after them and an empty line);
    order: "name/part" or a CHAT key for each message."""
    bodies, joined = {}, {}
    for name, (data, form, nparts) in files.items():
        lines = encode(tmp, name, data, form)
        per = -(-len(lines) // nparts)
        chunks = ["".join(lines[i:i + per]) for i in range(0, len(lines), per)]
        assert len(chunks) == nparts, name
        text = ""
        for i, chunk in enumerate(chunks, 1):
            lead, tail = decor.get((name, i), ("", ""))
            subject = f"part {i} of {nparts} {name}" + (" (last)" if i == nparts else "")
            bodies[f"{name}/{i}"] = ("poster@example.org", subject, lead + chunk + ("\n" + tail if tail else ""))
            text += lead + chunk
        joined[name] = text.encode()
    assert set(bodies) <= set(order), "every part is posted"
    bodies.update(CHAT)
    mail = []
    # Dates rise in posting order: mutt copies in Date order, and every
    # writer's From line gets a date that parses.
    when = 1797933600  # Tue Dec 22 10:00:00 2026
    for n, key in enumerate(order):
        sender, subject, body = bodies[key]
        m = email.message.Message()
        m["From"] = sender
        m["To"] = "reader@example.org"
        m["Date"] = email.utils.formatdate(when + 60 * n)
        m["Message-ID"] = f"<{n}.{key.replace('/', '.')}@example.org>"
        m["Subject"] = subject
        m.set_payload(body)
        mail.append((sender, m.as_bytes()))
    return mail, joined


def run_writer(cmd, stdin, **kw):
    got = subprocess.run(cmd, input=stdin, capture_output=True, timeout=30, **kw)
    if got.returncode != 0:
        raise RuntimeError(f"{cmd[0]} status {got.returncode}: {got.stderr.decode(errors='replace')}")


def clean_env(home):
    os.makedirs(home, exist_ok=True)
    return {"HOME": home, "PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "MAIL": os.path.join(home, "spool"),
            "LOGNAME": "reader", "USER": "reader", "TMPDIR": home}


def deliver_dovecot(work, mail):
    box = os.path.join(work, "box")
    conf = os.path.join(work, "dovecot.conf")
    with open(conf, "w") as f:
        f.write(f"mail_location = mbox:{work}/mail:INBOX={box}\n"
                f"base_dir = {work}/run\nlog_path = {work}/dovecot.log\nssl = no\n")
    env = clean_env(os.path.join(work, "home"))
    # Run as root it wants -d and a userdb lookup from the auth service; as
    # a plain user it delivers to that user with no service at all.
    drop = {}
    if os.geteuid() == 0:
        drop = {"user": 65534, "group": 65534, "extra_groups": []}
        env["USER"] = env["LOGNAME"] = "nobody"
        os.chmod(os.path.dirname(work), 0o711)
        for d in (work, env["HOME"]):
            os.chmod(d, 0o777)
    for sender, msg in mail:
        run_writer([DOVECOT_LDA, "-c", conf, "-f", sender, "-m", "INBOX"], msg, env=env, **drop)
    return box


def deliver_mutt(work, mail):
    src = os.path.join(work, "src")
    md = mailbox.Maildir(src, create=True)
    for _, msg in mail:
        md.add(msg)
    md.close()
    box = os.path.join(work, "box")
    rc = os.path.join(work, "muttrc")
    # Without a folder that exists, mutt's first start asks to create ~/Mail,
    # and that question takes the first of the keys below.
    with open(rc, "w") as f:
        f.write(f"set folder={work}\n"
                "set mbox_type=mbox\nset confirmcreate=no\nset confirmappend=no\nset quit=yes\n"
                "set move=no\nset mark_old=no\nset sort=date-sent\nset header_cache=\"\"\nset beep=no\n")
    env = clean_env(os.path.join(work, "home"))
    env.update({"TERM": "vt100", "LINES": "24", "COLUMNS": "80"})
    keys = f'push "<tag-pattern>~A<enter><tag-prefix><copy-message>{box}<enter><quit>"'
    argv = ["mutt", "-n", "-F", rc, "-f", src, "-e", keys]
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execvpe(argv[0], argv, env)
        finally:
            os._exit(127)
    screen = b""
    deadline = time.monotonic() + 30
    try:
        while time.monotonic() < deadline:
            if select.select([fd], [], [], 1)[0]:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:  # EIO: mutt has closed the terminal
                    break
                if not chunk:
                    break
                screen += chunk
        else:
            os.kill(pid, signal.SIGKILL)
    finally:
        os.close(fd)
        _, status = os.waitpid(pid, 0)
    if status != 0 or not os.path.exists(box):
        raise RuntimeError(f"mutt status {status}, screen ends {screen[-300:]!r}")
    return box


def deliver_formail(work, mail):
    box = os.path.join(work, "box")
    env = clean_env(os.path.join(work, "home"))
    for _, msg in mail:
        with open(box, "ab") as out:
            got = subprocess.run(["formail"], input=msg, stdout=out, stderr=subprocess.PIPE, env=env, timeout=30)
        if got.returncode != 0:
            raise RuntimeError(f"formail status {got.returncode}: {got.stderr.decode(errors='replace')}")
    return box


def deliver_by_rcfile(work, mail, rcname, rctext, command):
    """Delivers each message with command(sender, rcfile) reading the rc
    file rctext (its mode 600, as maildrop demands) and returns the box."""
    box = os.path.join(work, "box")
    rc = os.path.join(work, rcname)
    with open(rc, "w") as f:
        f.write(rctext.format(box=box, work=work))
    os.chmod(rc, 0o600)
    env = clean_env(os.path.join(work, "home"))
    for sender, msg in mail:
        run_writer(command(sender, rc), msg, env=env)
    return box


def deliver_procmail(work, mail):
    return deliver_by_rcfile(work, mail, "procmailrc", "DEFAULT={box}\nLOGFILE={work}/procmail.log\n",
                             lambda sender, rc: ["procmail", "-m", "-f", sender, rc])


def deliver_maildrop(work, mail):
    return deliver_by_rcfile(work, mail, "mailfilter", 'to "{box}"\n',
                             lambda sender, rc: ["maildrop", "-f", sender, rc])


def has(data, *needles):
    return all(n.encode() in data for n in needles)


def lacks(data, *needles):
    return not any(n.encode() in data for n in needles)


# The marks of each format, as these mails make them: mboxcl2 leaves body
# lines alone and counts them, mboxo quotes "From " lines, mboxrd quotes
# ">From " lines too.
FORMATS = {
    "mboxcl2": lambda d: (has(d, "\nContent-Length: ", "\n\n" + POSTER, "\n\n" + BYE, "\n" + EARLIER)
                          and lacks(d, ">" + POSTER, ">" + BYE, ">" + EARLIER)),
    "mboxo": lambda d: (has(d, "\n>" + POSTER, "\n>" + BYE, "\n" + EARLIER)
                        and lacks(d, "\n" + POSTER, "\n" + BYE, ">" + EARLIER, "Content-Length:")),
    "mboxrd": lambda d: (has(d, "\n>" + POSTER, "\n>" + BYE, "\n>" + EARLIER)
                         and lacks(d, "\n" + POSTER, "\n" + BYE, "\n" + EARLIER, "Content-Length:")),
}

WRITERS = {  # name: (format, programs it needs, delivery)
    "dovecot": ("mboxcl2", [DOVECOT_LDA], deliver_dovecot),
    "mutt": ("mboxcl2", ["mutt"], deliver_mutt),
    "formail": ("mboxo", ["formail"], deliver_formail),
    "procmail": ("mboxo", ["procmail"], deliver_procmail),
    "maildrop": ("mboxrd", ["maildrop"], deliver_maildrop),
}


def missing(names):
    return [prog for name in names for prog in WRITERS[name][1] if not shutil.which(prog)]


def full_mail(tmp):
    rng = random.Random(2026)
    files = {
        "poster.bin": (rng.randbytes(2000), [], 3),
        "notes.tar.gz": (rng.randbytes(3000), ["-m"], 3),
        "every-byte.bin": (bytes(range(256)) * 4, [], 2),
    }
    decor = {
        ("poster.bin", 1): (POSTER, ""),
        ("notes.tar.gz", 2): ("", POSTER + "It is the notes, as promised.\n"),
        ("every-byte.bin", 2): ("", BYE),
    }
    order = ["notes.tar.gz/2", "lunch", "poster.bin/3", "every-byte.bin/2", "poster.bin/1", "unrelated",
             "notes.tar.gz/3", "minutes", "every-byte.bin/1", "plan", "poster.bin/2", "notes.tar.gz/1"]
    mail, joined = post(tmp, files, decor, order)
    return mail, joined, {name: (data, n) for name, (data, _, n) in files.items()}


def sample_mail(tmp):
    data = random.Random(900).randbytes(900)
    files = {"sample.bin": (data, [], 3)}
    decor = {("sample.bin", 1): (POSTER, ""), ("sample.bin", 2): ("", POSTER + "More to follow.\n"),
             ("sample.bin", 3): ("", BYE)}
    order = ["sample.bin/2", "minutes", "sample.bin/3", "lunch", "sample.bin/1"]
    mail, _ = post(tmp, files, decor, order)
    return mail, data


def check(partjoin, tmp, box, joined, files):
    """What went wrong with one mbox; empty when all is well. files: name ->
    (data, number of parts)."""
    bad = []
    for name, (data, _) in files.items():
        run = subprocess.run([partjoin, name, box], capture_output=True)
        if (run.returncode, run.stderr) != (0, b"") or run.stdout != joined[name]:
            bad.append(f"partjoin {name}: status {run.returncode}, {run.stderr.decode(errors='replace')!r}, "
                       f"{len(run.stdout)} of {len(joined[name])} bytes, "
                       f"{'same' if run.stdout == joined[name] else 'other'} text")
        out = os.path.join(tmp, "decoded")
        dec = subprocess.run(["uudecode", "-o", out], input=run.stdout, capture_output=True)
        back = open(out, "rb").read() if dec.returncode == 0 else None
        if back != data:
            bad.append(f"partjoin {name} | uudecode: status {dec.returncode}, "
                       f"{dec.stderr.decode(errors='replace').strip()!r}, {'no' if back is None else 'other'} file")
        if os.path.exists(out):
            os.remove(out)
        ours = subprocess.run([partjoin, "--decode", name, box], capture_output=True)
        if (ours.returncode, ours.stderr, ours.stdout) != (0, b"", data):
            bad.append(f"partjoin --decode {name}: status {ours.returncode}, "
                       f"{ours.stderr.decode(errors='replace')!r}, {len(ours.stdout)} of {len(data)} bytes")
    want = sorted([f"{name}: parts 1-{n}, last {n}: complete" for name, (_, n) in files.items()] + [UNRELATED])
    listed = subprocess.run([partjoin, "--list", box], capture_output=True)
    got = sorted(listed.stdout.decode(errors="replace").splitlines())
    if listed.returncode != 0 or got != want:
        bad.append(f"partjoin --list: status {listed.returncode}, {got} (want {want})")
    return bad


def main(argv):
    fixtures = len(argv) >= 2 and argv[1] == "--fixtures"
    if len(argv) < 2 or (fixtures and len(argv) < 3):
        sys.exit(__doc__)
    target = os.path.abspath(argv[2] if fixtures else argv[1])
    names = argv[3 if fixtures else 2:] or [n for n in os.environ.get("PARTJOIN_WRITERS", "").split(",") if n]
    names = names or list(WRITERS)
    unknown = [n for n in names if n not in WRITERS]
    if unknown:
        sys.exit(f"unknown writer {', '.join(unknown)}; writers: {', '.join(WRITERS)}")
    require = bool(os.environ.get("PARTJOIN_REQUIRE_ROUNDTRIP"))

    absent = missing(names) + [p for p in ("uuencode", "uudecode") if not shutil.which(p)]
    if absent:
        print(f"missing: {' '.join(absent)} (apt-get install dovecot-core mutt procmail maildrop sharutils)")
        if require or fixtures:
            return 1
        names = [n for n in names if not missing([n])]
        if not shutil.which("uuencode") or not shutil.which("uudecode"):
            return SKIP

    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        if fixtures:
            mail, data = sample_mail(tmp)
            os.makedirs(target, exist_ok=True)
            with open(os.path.join(target, "sample.bin"), "wb") as f:
                f.write(data)
            print(f"sample.bin: {len(data)} bytes, sha256 {hashlib.sha256(data).hexdigest()}")
        else:
            mail, joined, files = full_mail(tmp)
        for name in names:
            form, _, deliver = WRITERS[name]
            work = os.path.join(tmp, name)
            os.mkdir(work)
            try:
                box = deliver(work, mail)
                stored = open(box, "rb").read()
                bad = [] if FORMATS[form](stored) else [f"{name} did not write {form} as expected"]
            except (RuntimeError, OSError, subprocess.SubprocessError) as e:
                stored, bad = None, [f"{name}: {e}"]
            if fixtures and not bad:
                out = os.path.join(target, f"{form}-{name}.mbox")
                with open(out, "wb") as f:
                    f.write(stored)
                print(f"wrote {out} ({len(stored)} bytes)")
            elif not fixtures and not bad:
                bad = check(target, tmp, box, joined, files)
            print(f"{'FAIL' if bad else 'ok  '} {form} written by {name}")
            for line in bad:
                print(f"     {line}")
            failures += bool(bad)
    if fixtures:
        return 1 if failures else 0
    print(f"{len(names) - failures} passed, {failures} failed")
    if failures:
        return 1
    return SKIP if absent else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
