// SPDX-License-Identifier: MIT
// partjoin: writes to standard output the bodies of the parts of a file
// posted in numbered pieces to an MMDF mailbox or an mbox, in part order.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "inventory.h"
#include "partjoin.h"
#include "progress.h"

// Bodies arrive in pieces as small as a line (a CR LF mailbox gives one a
// line), so they are gathered here and go out in large writes.
static char outbuf[64 * 1024];
static std::size_t outlen;
static const char *mailboxname;

void error(int die, const char *fmt, ...)
{
    std::va_list ap;
    va_start(ap, fmt);
    eraseprogress();
    std::fputs("partjoin: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    if (die) {
        // What was joined so far stays written, as far as it can be.
        std::size_t pending = outlen;
        outlen = 0;
        std::fwrite(outbuf, 1, pending, stdout);
        std::exit(1);
    }
}

static void putout(const char *p, std::size_t n)
{
    eraseprogressforout();
    if (n != 0 && std::fwrite(p, 1, n, stdout) != n) {
        // Large pieces go out straight from the mapped mailbox; a write
        // faults there when the file was cut short under it.
        if (errno == EFAULT && mailboxname)
            error(1, "error reading \"%s\": mailbox was truncated while being read", mailboxname);
        error(1, "error writing standard output: %s", std::strerror(errno));
    }
}

void emit(const char *p, std::size_t n)
{
    if (outlen + n > sizeof outbuf) {
        putout(outbuf, outlen);
        outlen = 0;
        if (n >= sizeof outbuf) {
            putout(p, n);
            return;
        }
    }
    std::memcpy(outbuf + outlen, p, n);
    outlen += n;
}

// A write can fail as late as the final flush (disk full), so success is
// claimed only once standard output is closed. Closing a descriptor that
// the caller closed (cmd >&-) is no error when nothing was written to it.
static void closeout()
{
    stopprogress();
    putout(outbuf, outlen);
    outlen = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        error(1, "error writing standard output: %s", std::strerror(errno));
    if (std::fclose(stdout) != 0 && errno != EBADF)
        error(1, "error writing standard output: %s", std::strerror(errno));
}

static const char usage[] = "usage: partjoin file-to-look-for mailbox-name [-v] >file.uu\n";

static const char help[] =
    "usage: partjoin file-to-look-for mailbox-name [-v] >file.uu\n"
    "       partjoin [--mbox] [--decode] file-to-look-for mailbox-name [-v] >file\n"
    "       partjoin [--mbox] --list mailbox-name\n"
    "       partjoin --help | --version\n"
    "Joins the parts of a file posted by mail in numbered pieces, found by their\n"
    "Subject lines (\"part 2 of 5 foo.zip\", the last also saying \"last\").\n"
    "The mailbox is MMDF, or mbox (From lines) when it begins with \"From \" and\n"
    "holds no run of four 0x01 bytes.\n"
    "  -v         report each part as it is found and written\n"
    "  --mbox     read the mailbox as mbox (From lines), even if it holds 0x01 runs\n"
    "  --decode   write the posted file itself, decoded from uuencode or base64\n"
    "  --list     list the files whose parts the mailbox holds, and what a join\n"
    "             of each would give\n"
    "  --help     show this help\n"
    "  --version  show the version\n"
    "When standard error is a terminal, a run longer than a second shows its\n"
    "progress there.\n"
    "Exit status: 0 when the parts (or the list) were written, 1 after a usage\n"
    "error or any error, with a one-line diagnostic on standard error.\n";

// What the command line asks for. Options are exact words before the
// operands; any other word is an operand, as it always was.
struct request {
    int mbox = 0;     // --mbox: read the mailbox as mbox
    int list = 0;     // --list: the inventory instead of a join
    int decode = 0;   // --decode: write the decoded file
    int verbose = 0;  // -v after the operands
    const char *file = nullptr;
    const char *mailbox = nullptr;
};

// 0 when the words make no valid command line.
static int parseargs(int ac, char **av, request *rq)
{
    int i = 1;
    for (; i < ac; i++) {
        int *flag = std::strcmp(av[i], "--mbox") == 0     ? &rq->mbox
                    : std::strcmp(av[i], "--list") == 0   ? &rq->list
                    : std::strcmp(av[i], "--decode") == 0 ? &rq->decode
                                                          : nullptr;
        if (!flag)
            break;
        if (*flag)
            return 0;
        *flag = 1;
    }
    int nargs = ac - i;
    char **args = av + i;
    if (rq->list) {
        if (rq->decode || nargs != 1)
            return 0;
        rq->mailbox = args[0];
        return 1;
    }
    if (nargs == 3 && std::strcmp(args[2], "-v") == 0) {
        rq->verbose = 1;
        nargs = 2;
    }
    if (nargs != 2)
        return 0;
    rq->file = args[0];
    rq->mailbox = args[1];
    return 1;
}

// Distinct parts of the wanted file found so far, for the progress line.
static std::size_t countfound()
{
    std::size_t n = 0;
    for (std::int64_t slot : mail.parts)
        n += slot != -1;
    return n;
}

int main(int ac, char **av)
{
    int ishelp = ac > 1 && std::strcmp(av[1], "--help") == 0;
    int isversion = ac > 1 && std::strcmp(av[1], "--version") == 0;
    if (ac == 2 && (ishelp || isversion)) {
        if (ishelp)
            emit(help, sizeof help - 1);
        else
            std::printf("partjoin %s\n", PARTJOIN_VERSION);
        closeout();
        return 0;
    }
    request rq;
    if (ishelp || isversion || !parseargs(ac, av, &rq)) {
        std::fputs(usage, stderr);
        return 1;
    }

    static textstream mbox;  // holds the read buffer: too large for the stack
    textstream *pfMbox = &mbox;
    if (!tsopen(pfMbox, rq.mailbox))
        error(1, "can't open \"%s\"!", rq.mailbox);
    mailboxname = rq.mailbox;

    std::setvbuf(stdout, nullptr, _IONBF, 0);

    box.format = rq.mbox ? MBOX : GUESS;
    if (rq.list) {
        startprogress(countpostings);
        listfiles(pfMbox);
        closeout();
        return 0;
    }
    startprogress(countfound);
    if (rq.decode) {
#ifdef _WIN32
        // The posted file's bytes, with no CR put before its LF bytes.
        _setmode(_fileno(stdout), _O_BINARY);
#endif
        extract(pfMbox, rq.file, rq.verbose, decodeout);
    } else {
        extract(pfMbox, rq.file, rq.verbose);
    }
    closeout();
    return 0;
}
