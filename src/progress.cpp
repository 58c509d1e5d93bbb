// SPDX-License-Identifier: MIT
#include "progress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "textstream.h"

#ifndef _WIN32
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifdef _WIN32

// Empty on Windows, so callers make the same calls on every platform and the stream's read hook
// stays unset.
void startprogress(progressline *, textstream *, std::size_t (*)(const void *), const void *) {}
void eraseprogress(progressline *) {}
void eraseprogressforout(progressline *) {}
void stopprogress(progressline *) {}

#else

namespace {

// "1.5 MiB"
std::size_t formatsize(char *buf, std::size_t cap, std::int64_t n)
{
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double v = static_cast<double>(n);
    std::size_t u = 0;
    // Divides by 1024 until the value fits its unit: 1536 gives "1.5 KiB". The bound on u keeps
    // anything larger in PiB rather than running off the table.
    while (v >= 1024 && u + 1 < sizeof units / sizeof *units) {
        v /= 1024;
        u++;
    }
    int k = u == 0 ? std::snprintf(buf, cap, "%lld B", static_cast<long long>(n))
                   : std::snprintf(buf, cap, "%.1f %s", v, units[u]);
    // snprintf returns the length it wanted, not what fitted, so the result is cut to the bytes
    // really stored; cap must be at least 1.
    return k < 0 ? 0 : std::min(static_cast<std::size_t>(k), cap - 1);
}

}  // namespace

std::size_t formatprogress(char *buf, std::size_t cap, std::int64_t at, std::int64_t size,
                           std::int64_t bytes, double seconds, std::size_t parts)
{
    char where[40], total[40], rate[40];
    formatsize(where, sizeof where, at);
    formatsize(total, sizeof total, size);
    formatsize(rate, sizeof rate, seconds > 0 ? static_cast<std::int64_t>(static_cast<double>(bytes) / seconds) : 0);
    // A size of -1 or 0 takes the form without a percentage, which also avoids dividing by zero.
    // The min holds a position past the known size at 100%; 512 of 2048 gives 25%.
    int k = size > 0 ? std::snprintf(buf, cap, "partjoin: %d%%, %s of %s, %s/s, %zu %s found",
                                     static_cast<int>(100.0 * static_cast<double>(std::min(at, size)) / static_cast<double>(size)),
                                     where, total, rate, parts, parts == 1 ? "part" : "parts")
                     : std::snprintf(buf, cap, "partjoin: %s, %s/s, %zu %s found", where, rate, parts,
                                     parts == 1 ? "part" : "parts");
    return k < 0 ? 0 : std::min(static_cast<std::size_t>(k), cap - 1);
}


namespace {

using clock = std::chrono::steady_clock;

void tick(void *ctx, int fd, std::int64_t offset, std::size_t n)
{
    progressline *pl = static_cast<progressline *>(ctx);
    // Counted before the early return, so that reads which draw nothing still enter the average
    // rate.
    pl->bytesread += static_cast<std::int64_t>(n);
    clock::time_point now = clock::now();
    if (now - pl->started < std::chrono::seconds(1) || now - pl->lastdrawn < std::chrono::milliseconds(100))
        return;
    if (fd != pl->sizedfd) {
        struct stat st;
        pl->size = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : -1;
        pl->sizedfd = fd;
    }
    char line[256];
    double seconds = std::chrono::duration<double>(now - pl->started).count();
    std::size_t len = formatprogress(line, sizeof line, offset + static_cast<std::int64_t>(n), pl->size,
                                     pl->bytesread, seconds, pl->partsfound(pl->partsctx));
    // Stops one column short of the edge, 79 bytes on 80 columns, since a wrapped line could not
    // be erased with a carriage return. A width of 0, meaning unknown, leaves it uncut.
    if (pl->width > 1 && len > pl->width - 1)
        len = pl->width - 1;
    // Drawn over itself: the shorter line leaves nothing of the longer.
    std::fputc('\r', stderr);
    std::fwrite(line, 1, len, stderr);
    std::fputs("\033[K", stderr);
    pl->drawn = true;
    pl->lastdrawn = now;
}

}  // namespace

void startprogress(progressline *pl, textstream *pf, std::size_t (*countparts)(const void *), const void *ctx)
{
    *pl = {};
    // No descriptor is -1, so the first tick that draws looks up the size.
    pl->sizedfd = -1;
    pl->size = -1;
    // Returning here leaves pf null and drawn false, which makes the later erase and stop calls do
    // nothing.
    if (!isatty(2))
        return;
    pl->partsfound = countparts;
    pl->partsctx = ctx;
    pl->outisterminal = isatty(1);
    struct winsize ws;
    pl->width = ioctl(2, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
    pl->started = clock::now();
    // Backdated so that only the one-second wait holds back the first line.
    pl->lastdrawn = pl->started - std::chrono::seconds(1);
    pl->pf = pf;
    pf->onread = tick;
    // The stream now points at pl, which must stay alive until stopprogress unhooks it.
    pf->onreadctx = pl;
}

void eraseprogress(progressline *pl)
{
    if (pl->drawn)
        std::fputs("\r\033[K", stderr);
    pl->drawn = false;
}

void eraseprogressforout(progressline *pl)
{
    if (pl->outisterminal)
        eraseprogress(pl);
}

void stopprogress(progressline *pl)
{
    eraseprogress(pl);
    if (pl->pf)
        pl->pf->onread = nullptr;
}

#endif
