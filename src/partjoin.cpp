// SPDX-License-Identifier: MIT
// partjoin: writes to standard output the bodies of the parts of a file
// posted in numbered pieces to an MMDF mailbox or an mbox, in part order.

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "ahead.h"
#include "extract.h"
#include "inventory.h"
#include "partjoin.h"
#include "progress.h"

// The driver's own state for a run: where standard output is gathered and
// the progress line.
struct driver {
    // Bodies arrive in pieces as small as a line (a CR LF mailbox gives one a
    // line), so they are gathered here and go out in large writes.
    char outbuf[64 * 1024];
    std::size_t outlen;
    const job *j;  // once it runs: a failed write from its mapped mailbox is a truncation
    progressline progress;
};

// The one place that ends a run with a diagnostic. What was joined so far
// stays written, as far as it can be.
[[noreturn]] static void fail(driver *d, const char *fmt, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 2, 3)))
#endif
    ;

static void fail(driver *d, const char *fmt, ...)
{
    std::va_list ap;
    va_start(ap, fmt);
    eraseprogress(&d->progress);
    std::fputs("partjoin: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    std::size_t pending = d->outlen;
    d->outlen = 0;
    std::fwrite(d->outbuf, 1, pending, stdout);
    std::exit(1);
}

// The -v lines and warnings, as the run goes.
static void say(void *ctx, const char *line)
{
    driver *d = static_cast<driver *>(ctx);
    eraseprogress(&d->progress);
    std::fputs("partjoin: ", stderr);
    std::fputs(line, stderr);
    std::fputc('\n', stderr);
}

static void putout(driver *d, const char *p, std::size_t n)
{
    eraseprogressforout(&d->progress);
    if (n != 0 && std::fwrite(p, 1, n, stdout) != n) {
        // Large pieces go out straight from the mapped mailbox; a write
        // faults there when the file was cut short under it.
        if (errno == EFAULT && d->j && d->j->current >= 0)
            fail(d, "error reading \"%s\": mailbox was truncated while being read", d->j->ops[d->j->current].path);
        fail(d, "error writing standard output: %s", std::strerror(errno));
    }
}

// Standard output as a sink; a failed write is fatal.
static void emit(void *ctx, const char *p, std::size_t n)
{
    driver *d = static_cast<driver *>(ctx);
    // A large piece, such as a body that a reading thread gathered, goes
    // out as it is: copying it in first cost the job a pass over its bytes.
    constexpr std::size_t STRAIGHT = sizeof d->outbuf / 4;
    if (n >= STRAIGHT || d->outlen + n > sizeof d->outbuf) {
        putout(d, d->outbuf, d->outlen);
        d->outlen = 0;
        if (n >= STRAIGHT) {
            putout(d, p, n);
            return;
        }
    }
    std::memcpy(d->outbuf + d->outlen, p, n);
    d->outlen += n;
}

// A write can fail as late as the final flush (disk full), so success is
// claimed only once standard output is closed. Closing a descriptor that
// the caller closed (cmd >&-) is no error when nothing was written to it.
static void closeout(driver *d)
{
    stopprogress(&d->progress);
    putout(d, d->outbuf, d->outlen);
    d->outlen = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        fail(d, "error writing standard output: %s", std::strerror(errno));
    if (std::fclose(stdout) != 0 && errno != EBADF)
        fail(d, "error writing standard output: %s", std::strerror(errno));
}

static const char usage[] = "usage: partjoin file-to-look-for mailbox-name [-v] >file.uu\n";

static const char help[] =
    "usage: partjoin file-to-look-for mailbox-name [-v] >file.uu\n"
    "       partjoin [--mbox] [--exact] [--jobs=N] file-to-look-for mailbox-name... [-v] >file.uu\n"
    "       partjoin [--mbox] [--exact] [--jobs=N] --decode file-to-look-for mailbox-name... [-v] >file\n"
    "       partjoin [--mbox] [--exact] [--jobs=N] --list mailbox-name... [-v]\n"
    "       partjoin [--mbox] [--jobs=N] --extract DIR mailbox-name... [-v]\n"
    "       partjoin --help\n"
    "       partjoin --version\n"
    "Joins the parts of a file posted by mail in numbered pieces, found by their\n"
    "Subject lines (\"part 2 of 5 foo.zip\", the last also saying \"last\").\n"
    "The mailbox is MMDF, or mbox when it begins with \"From \" and holds no run\n"
    "of four 0x01 bytes. In an mbox every dated From line begins a message, and\n"
    "a Content-Length that holds keeps its body whole: mboxo, mboxrd and\n"
    "mboxcl2 (mutt, dovecot) read alike. Several mailboxes are read in the order\n"
    "given, each in its own format; a Maildir or MH directory is read a message\n"
    "a file. A mailbox may be a pipe, or compressed with gzip, bzip2, xz or\n"
    "zstd (known by its first bytes).\n"
    "  -v         report each part as it is found and written; with --list, how\n"
    "             the mailbox was read\n"
    "  --mbox     read the mailbox as mbox (From lines), even if it holds 0x01 runs\n"
    "  --decode   write the posted file itself, decoded from uuencode or base64\n"
    "  --list     list the files whose parts the mailbox holds, and what a join\n"
    "             of each would give\n"
    "  --exact    take a posting only when the name its subject gives (as --list\n"
    "             shows it) is exactly the wanted name, not one that holds it\n"
    "  --extract DIR\n"
    "             decode every complete file into DIR under its listed name: one\n"
    "             line each on standard output; only plain names, never over an\n"
    "             existing file (NAME.1, NAME.2, ... instead), never a partial file\n"
    "  --jobs=N   read on up to N threads (N from 1; at most 16 are used):\n"
    "             several mailboxes at once, a large mailbox in chunks; the\n"
    "             output is the same for every N. Default: the CPUs the process\n"
    "             may use, at most 16\n"
    "  --help     show this help\n"
    "  --version  show the version\n"
    "Options are exact words before the operands; -v comes after them.\n"
    "When standard error is a terminal, a run longer than a second shows its\n"
    "progress there.\n"
    "Exit status: 0 when the parts (or the list) were written, 1 after a usage\n"
    "error or any error, with a one-line diagnostic on standard error; with\n"
    "--extract, 1 when a complete file couldn't be decoded or written.\n";

// What the command line asks for. Options are exact words before the
// operands; any other word is an operand, as it always was.
struct request {
    int mbox = 0;     // --mbox: read the mailbox as mbox
    int list = 0;     // --list: the inventory instead of a join
    int decode = 0;   // --decode: write the decoded file
    int exact = 0;    // --exact: a posting only for its own name
    int jobs = 0;     // --jobs=N, 0 when not given
    const char *extractdir = nullptr;  // --extract DIR
    int verbose = 0;  // -v after the operands
    const char *file = nullptr;
    char **mailboxes = nullptr;  // one or more, in the order given
    int nmailboxes = 0;
};

// 0 when the words make no valid command line.
static int parseargs(int ac, char **av, request *rq)
{
    int i = 1;
    for (; i < ac; i++) {
        if (std::strcmp(av[i], "--extract") == 0) {
            if (rq->extractdir || i + 1 >= ac)
                return 0;
            rq->extractdir = av[++i];
            continue;
        }
        if (std::strncmp(av[i], "--jobs=", 7) == 0) {
            const char *n = av[i] + 7;
            if (rq->jobs || !*n)
                return 0;
            for (; *n; n++) {
                if (*n < '0' || *n > '9')
                    return 0;
                rq->jobs = std::min(rq->jobs * 10 + (*n - '0'), 1000);
            }
            if (rq->jobs == 0)
                return 0;
            rq->jobs = std::min(rq->jobs, MAXJOBS);
            continue;
        }
        int *flag = std::strcmp(av[i], "--mbox") == 0     ? &rq->mbox
                    : std::strcmp(av[i], "--list") == 0   ? &rq->list
                    : std::strcmp(av[i], "--decode") == 0 ? &rq->decode
                    : std::strcmp(av[i], "--exact") == 0  ? &rq->exact
                                                          : nullptr;
        if (!flag)
            break;
        if (*flag)
            return 0;
        *flag = 1;
    }
    int nargs = ac - i;
    char **args = av + i;
    // A final -v is the flag, after the operands.
    bool nofile = rq->list || rq->extractdir;
    int least = nofile ? 1 : 2;
    if (nargs > least && std::strcmp(args[nargs - 1], "-v") == 0) {
        rq->verbose = 1;
        nargs--;
    }
    if (nargs < least || (rq->list && rq->decode) || (rq->extractdir && (rq->list || rq->decode)))
        return 0;
    if (!nofile) {
        rq->file = args[0];
        args++;
        nargs--;
    }
    rq->mailboxes = args;
    rq->nmailboxes = nargs;
    // Among several operands, a word that begins with '-' is a mistyped
    // option as likely as a name ("./-x" names such a file).
    if (nargs > 1) {
        if (rq->file && rq->file[0] == '-')
            return 0;
        for (int k = 0; k < nargs; k++)
            if (args[k][0] == '-')
                return 0;
    }
    return 1;
}

// Distinct parts of the wanted file found so far, for the progress line.
static std::size_t countfound(const void *ctx)
{
    std::size_t n = 0;
    for (std::int64_t slot : static_cast<const job *>(ctx)->table.parts)
        n += slot != -1;
    return n;
}

// Part postings the inventory has stored so far.
static std::size_t countpostings(const void *ctx)
{
    return static_cast<const inventory *>(ctx)->postings.size();
}

int main(int ac, char **av)
{
    // The state of the run, too large for the stack.
    static driver d;
    static textstream mbox;
    static job j;
    const sink out{emit, &d};
    int ishelp = ac > 1 && std::strcmp(av[1], "--help") == 0;
    int isversion = ac > 1 && std::strcmp(av[1], "--version") == 0;
    if (ac == 2 && (ishelp || isversion)) {
        if (ishelp)
            emit(&d, help, sizeof help - 1);
        else
            std::printf("partjoin %s\n", PARTJOIN_VERSION);
        closeout(&d);
        return 0;
    }
    request rq;
    if (ishelp || isversion || !parseargs(ac, av, &rq)) {
        std::fputs(usage, stderr);
        return 1;
    }

    std::setvbuf(stdout, nullptr, _IONBF, 0);

    static outdir od;
    if (rq.extractdir && !openoutdir(&od, rq.extractdir, j.why))
        fail(&d, "%s", j.why);
    std::string messagefiles;
    std::vector<operand> ops;
    if (!listoperands(rq.mailboxes, rq.nmailboxes, &messagefiles, &ops, j.why))
        fail(&d, "%s", j.why);
    startjob(&j, &mbox, ops.data(), static_cast<std::int32_t>(ops.size()), rq.mbox ? MBOX : GUESS, reporter{say, &d},
             rq.verbose);
    j.groups = rq.mailboxes;
    j.exact = rq.exact;
    j.wholebodies = rq.decode || rq.extractdir;
    // One mailbox asks for the CPUs only when it is large enough to split.
    j.jobs = rq.jobs ? rq.jobs : ops.size() > 1 ? defaultjobs() : 0;
    d.j = &j;
    if (rq.list) {
        static inventory inv;
        startprogress(&d.progress, &mbox, countpostings, &inv);
        if (!listfiles(&inv, &j, &out))
            fail(&d, "%s", j.why);
        closeout(&d);
        return 0;
    }
    static decoder dec;
    j.dec = &dec;
    if (rq.extractdir) {
        static inventory inv;
        startprogress(&d.progress, &mbox, countpostings, &inv);
        int failed = 0;
        if (!extractfiles(&inv, &j, &od, &out, &failed))
            fail(&d, "%s", j.why);
        closeout(&d);
        return failed;
    }
    startprogress(&d.progress, &mbox, countfound, &j);
#ifdef _WIN32
    // The posted file's bytes, with no CR put before its LF bytes.
    if (rq.decode)
        _setmode(_fileno(stdout), _O_BINARY);
#endif
    if (!joinparts(&j, rq.file, rq.decode ? decodeout : writeout, &out))
        fail(&d, "%s", j.why);
    closeout(&d);
    return 0;
}
