// partjoin: writes to standard output the bodies of the parts of a file
// posted in numbered pieces to an MMDF mailbox, in part order.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "partjoin.h"

// Bodies arrive in pieces as small as a line (a CR LF mailbox gives one a
// line), so they are gathered here and go out in large writes.
static char outbuf[64 * 1024];
static std::size_t outlen;

void error(int die, const char *fmt, ...)
{
    std::va_list ap;
    va_start(ap, fmt);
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
    if (n != 0 && std::fwrite(p, 1, n, stdout) != n)
        error(1, "error writing standard output: %s", std::strerror(errno));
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
    putout(outbuf, outlen);
    outlen = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        error(1, "error writing standard output: %s", std::strerror(errno));
    if (std::fclose(stdout) != 0 && errno != EBADF)
        error(1, "error writing standard output: %s", std::strerror(errno));
}

int main(int ac, char **av)
{
    int verbose = 0;
    if (ac == 4 && std::strcmp(av[3], "-v") == 0) {
        verbose = 1;
        ac = 3;
    }
    if (ac != 3) {
        std::fputs("usage: partjoin file-to-look-for mailbox-name [-v] >file.uu\n", stderr);
        return 1;
    }
    const char *pszFile = av[1];
    const char *pszMbox = av[2];

    static textstream mbox;  // holds the read buffer: too large for the stack
    textstream *pfMbox = &mbox;
    if (!tsopen(pfMbox, pszMbox))
        error(1, "can't open \"%s\"!", pszMbox);

    std::setvbuf(stdout, nullptr, _IONBF, 0);

    extract(pfMbox, pszFile, verbose);
    closeout();
    return 0;
}
