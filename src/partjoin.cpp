// partjoin: writes to standard output the bodies of the parts of a file
// posted in numbered pieces to an MMDF mailbox, in part order.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "partjoin.h"

void error(int die, const char *fmt, ...)
{
    std::va_list ap;
    va_start(ap, fmt);
    std::fputs("partjoin: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    if (die)
        std::exit(1);
}

void emit(const char *p, std::size_t n)
{
    if (n != 0 && std::fwrite(p, 1, n, stdout) != n)
        error(1, "error writing standard output: %s", std::strerror(errno));
}

// A write can fail as late as the final flush (disk full), so success is
// claimed only once standard output is closed. Closing a descriptor that
// the caller closed (cmd >&-) is no error when nothing was written to it.
static void closeout()
{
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

    static char outbuf[64 * 1024];
    std::setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf);

    extract(pfMbox, pszFile, verbose);
    closeout();
    return 0;
}
