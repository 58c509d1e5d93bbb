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

void startprogress(std::size_t (*)()) {}
void eraseprogress() {}
void eraseprogressforout() {}
void stopprogress() {}

#else

namespace {

// "1.5 MiB"
std::size_t formatsize(char *buf, std::size_t cap, std::int64_t n)
{
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double v = static_cast<double>(n);
    std::size_t u = 0;
    while (v >= 1024 && u + 1 < sizeof units / sizeof *units) {
        v /= 1024;
        u++;
    }
    int k = u == 0 ? std::snprintf(buf, cap, "%lld B", static_cast<long long>(n))
                   : std::snprintf(buf, cap, "%.1f %s", v, units[u]);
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
    int k = size > 0 ? std::snprintf(buf, cap, "partjoin: %d%%, %s of %s, %s/s, %zu %s found",
                                     static_cast<int>(100.0 * static_cast<double>(std::min(at, size)) / static_cast<double>(size)),
                                     where, total, rate, parts, parts == 1 ? "part" : "parts")
                     : std::snprintf(buf, cap, "partjoin: %s, %s/s, %zu %s found", where, rate, parts,
                                     parts == 1 ? "part" : "parts");
    return k < 0 ? 0 : std::min(static_cast<std::size_t>(k), cap - 1);
}


namespace {

using clock = std::chrono::steady_clock;

bool drawn;              // the line is on the screen
bool outisterminal;      // standard output may share the screen
std::size_t width;       // columns; the line never wraps
clock::time_point started, lastdrawn;
std::int64_t bytesread;
int sizedfd = -1;        // the file whose size is known
std::int64_t size = -1;  // -1 when it has none (a pipe)
std::size_t (*partsfound)();

void tick(int fd, std::int64_t offset, std::size_t n)
{
    bytesread += static_cast<std::int64_t>(n);
    clock::time_point now = clock::now();
    if (now - started < std::chrono::seconds(1) || now - lastdrawn < std::chrono::milliseconds(100))
        return;
    if (fd != sizedfd) {
        struct stat st;
        size = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : -1;
        sizedfd = fd;
    }
    char line[256];
    double seconds = std::chrono::duration<double>(now - started).count();
    std::size_t len = formatprogress(line, sizeof line, offset + static_cast<std::int64_t>(n), size,
                                     bytesread, seconds, partsfound());
    if (width > 1 && len > width - 1)
        len = width - 1;
    // Drawn over itself: the shorter line leaves nothing of the longer.
    std::fputc('\r', stderr);
    std::fwrite(line, 1, len, stderr);
    std::fputs("\033[K", stderr);
    drawn = true;
    lastdrawn = now;
}

}  // namespace

void startprogress(std::size_t (*countparts)())
{
    if (!isatty(2))
        return;
    partsfound = countparts;
    outisterminal = isatty(1);
    struct winsize ws;
    width = ioctl(2, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
    started = clock::now();
    lastdrawn = started - std::chrono::seconds(1);
    tsreadhook = tick;
}

void eraseprogress()
{
    if (drawn)
        std::fputs("\r\033[K", stderr);
    drawn = false;
}

void eraseprogressforout()
{
    if (outisterminal)
        eraseprogress();
}

void stopprogress()
{
    eraseprogress();
    tsreadhook = nullptr;
}

#endif
