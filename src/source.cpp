// SPDX-License-Identifier: MIT
#include "source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>

#ifdef _WIN32
#include <cstdio>
#include <io.h>
#include <sys/stat.h>
#define src_open(path) _open((path), _O_RDONLY | _O_BINARY)
#define src_read(fd, p, n) _read((fd), (p), static_cast<unsigned>(n))
#define src_lseek(fd, off) _lseeki64((fd), (off), SEEK_SET)
#define src_close(fd) _close(fd)
#else
#include <csignal>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#define src_open(path) open((path), O_RDONLY)
#define src_read(fd, p, n) read((fd), (p), (n))
#define src_lseek(fd, off) lseek((fd), static_cast<off_t>(off), SEEK_SET)
#define src_close(fd) close(fd)
#endif

namespace {

constexpr std::size_t SEEKREAD = 16 * 1024;

// Kind one: read() into the buffer. It serves whatever can't be mapped,
// and the last bytes of a mapped file. An end of file below bytes already
// read means the file was cut short.
srcbytes readblock(source *s, std::int64_t offset)
{
    if (s->pending) {
        s->pending = false;
        if (offset == 0)
            return {s->buf, s->buflen};
    }
    if (s->fdpos != offset) {
        if (src_lseek(s->fd, offset) < 0) {
            s->err = errno ? errno : EIO;
            return {s->buf, 0};
        }
        s->fdpos = offset;
    }
    long n;
    do
        n = static_cast<long>(src_read(s->fd, s->buf, s->readsize));
    while (n < 0 && errno == EINTR);
    s->readsize = std::min(2 * s->readsize, s->blocksize);
    if (n < 0) {
        s->err = errno ? errno : EIO;
        return {s->buf, 0};
    }
    s->fdpos += n;
    if (n == 0 && offset < s->seen)
        s->err = SRCTRUNCATED;
    return {s->buf, static_cast<std::size_t>(n)};
}

// One read of a stream's next bytes into p, from the file or from its
// decompressor: the count, or -1 with err set.
long readinput(source *s, char *p, std::size_t n)
{
    long got;
    if (s->zformat != ZPLAIN) {
        int zerr = 0;
        got = zread(&s->z, p, n, &zerr);
        if (got < 0) {
            s->err = zerr > 0 ? zerr : SRCCOMPRESSED;
            s->zerr = zerr;
            return -1;
        }
    } else {
        do
            got = static_cast<long>(src_read(s->fd, p, n));
        while (got < 0 && errno == EINTR);
        if (got < 0) {
            s->err = errno ? errno : EIO;
            return -1;
        }
    }
    s->inpos += got;
    return got;
}

// Before buf takes the bytes at next: the last of its own go behind, when
// they run on to next.
void keepbehind(source *s, std::int64_t next)
{
    if (s->bufbase + static_cast<std::int64_t>(s->buflen) != next) {
        s->behindlen = 0;
    } else if (s->buflen >= SRCBEHIND) {
        std::memcpy(s->behind, s->buf + (s->buflen - SRCBEHIND), SRCBEHIND);
        s->behindlen = SRCBEHIND;
    } else {
        std::size_t keep = std::min(s->behindlen, SRCBEHIND - s->buflen);
        std::memmove(s->behind, s->behind + (s->behindlen - keep), keep);
        std::memcpy(s->behind + keep, s->buf, s->buflen);
        s->behindlen = keep + s->buflen;
    }
    s->behindbase = next - static_cast<std::int64_t>(s->behindlen);
}

bool aheadholds(const source *s, std::int64_t offset)
{
    return s->ahead.size > 0 && offset >= s->aheadlo && offset < s->inpos;
}

bool holdsat(std::int64_t base, std::size_t len, std::int64_t offset)
{
    return offset >= base && offset < base + static_cast<std::int64_t>(len);
}

// Keeps bytes just read from the stream's input, which run on from those kept.
int keepahead(source *s, const char *p, std::size_t n)
{
    if (s->ahead.size == 0)
        s->aheadlo = s->inpos - static_cast<std::int64_t>(n);
    if (!spoolwrite(&s->ahead, p, n)) {
        s->err = SRCSPOOL;
        return 0;
    }
    return 1;
}

// Kind three: the bytes at offset of a stream, which are those buf holds,
// those kept ahead, or the next ones read. On a detour, bytes go to the
// detour's own buffer, and buf keeps those the stream returns to.
srcbytes streamblock(source *s, std::int64_t offset)
{
    if (holdsat(s->bufbase, s->buflen, offset))
        return {s->buf + (offset - s->bufbase), s->buflen - static_cast<std::size_t>(offset - s->bufbase)};
    if (s->holding && holdsat(s->detourbase, s->detourlen, offset))
        return {s->detourbuf + (offset - s->detourbase), s->detourlen - static_cast<std::size_t>(offset - s->detourbase)};
    char *to = s->holding ? s->detourbuf : s->buf;
    // What buf held goes behind before the new bytes take its place.
    if (!s->holding)
        keepbehind(s, offset);
    long got;
    if (aheadholds(s, offset)) {
        std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(s->blocksize), s->inpos - offset));
        if ((got = spoolread(&s->ahead, offset - s->aheadlo, to, n)) < 0) {
            s->err = SRCSPOOL;
            got = 0;
        }
    } else if (offset != s->inpos) {
        s->err = ESPIPE;
        return {to, 0};
    } else {
        // Once the stream has caught up with the bytes kept, they may go.
        if (!s->holding)
            spoolempty(&s->ahead);
        got = readinput(s, to, s->readsize);
        s->readsize = std::min(2 * s->readsize, s->blocksize);
        if (got < 0)
            got = 0;
        if (s->holding && !keepahead(s, to, static_cast<std::size_t>(got)))
            return {to, 0};
    }
    if (s->holding) {
        s->detourbase = offset;
        s->detourlen = static_cast<std::size_t>(got);
    } else {
        s->bufbase = offset;
        s->buflen = static_cast<std::size_t>(got);
    }
    return {to, static_cast<std::size_t>(got)};
}

// A stream's look ahead: reads on, keeping what it reads, until the bytes
// up to end are kept or the stream ends.
int readahead(source *s, std::int64_t end)
{
    while (s->inpos < end) {
        std::size_t room;
        char *to = spoolroom(&s->ahead, &room);
        if (!to) {
            s->err = SRCSPOOL;
            return 0;
        }
        // A block at a time, as the stream reads: the tests' small blocks
        // then cut the look-ahead's reads as they cut the stream's.
        long got = readinput(s, to, std::min(room, s->blocksize));
        if (got < 0)
            return 0;
        if (got == 0)
            return 1;
        if (s->ahead.size == 0)
            s->aheadlo = s->inpos - got;
        spoolcommit(&s->ahead, static_cast<std::size_t>(got));
    }
    return 1;
}

#ifdef _WIN32
void unmap(source *) {}
srcbytes mapwindow(source *s, std::int64_t) { return {s->buf, 0}; }
srcbytes seekinmap(source *s, std::int64_t) { return {s->buf, 0}; }
#else
// Kind two: a window of the file mapped where the page cache holds it.
// The vector scans read up to SRCPAD bytes past the data, so a window ends
// SRCPAD bytes before the last mapped byte, and that lies in a page that the
// file reaches into: the last few bytes of a file that ends close to a page
// boundary come by read(). A truncation while a window is mapped makes its
// pages past the new end fault with SIGBUS; onbus reports it as the read
// error it is.
const std::int64_t pagesize = sysconf(_SC_PAGESIZE);
// The source whose window onbus guards, on each thread: the fault comes
// to the thread that touched the page.
thread_local const source *mapped;

void onbus(int sig, siginfo_t *info, void *)
{
    const char *at = static_cast<const char *>(info->si_addr);
    const char *map = mapped ? static_cast<const char *>(mapped->map) : nullptr;
    if (!map || at < map || at >= map + mapped->maplen) {
        signal(sig, SIG_DFL);
        return;  // not ours: faults again, now fatal
    }
    // A progress line on a terminal goes first, as before any diagnostic.
    const char *erase = isatty(2) ? "\r\033[K" : "";
    const char *parts[] = {erase, "partjoin: error reading \"", mapped->path,
                           "\": mailbox was truncated while being read\n"};
    for (const char *p : parts)
        if (write(2, p, std::strlen(p)) < 0)
            break;
    _exit(1);
}

void unmap(source *s)
{
    if (s->map)
        munmap(s->map, s->maplen);
    s->map = nullptr;
}

// The bytes [offset, end) that the window at offset may deliver: all the
// mapped bytes but the last SRCPAD before the end of the file's last page,
// which the vector scans may read. end <= offset when read() is to give
// them.
std::int64_t windowend(const source *s, std::int64_t offset, std::int64_t size)
{
    std::int64_t slackend = (size + pagesize - 1) / pagesize * pagesize;
    return std::min({size, slackend - static_cast<std::int64_t>(SRCPAD), offset + static_cast<std::int64_t>(s->mapsize)});
}

// Once, before the first window is mapped: a truncation's fault in a
// window becomes the read error it is.
void guardmappings(const source *s)
{
    static bool guarded = [] {
        struct sigaction sa {};
        sa.sa_sigaction = onbus;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        return sigaction(SIGBUS, &sa, nullptr) == 0;
    }();
    (void)guarded;
    mapped = s;
}

// Maps the window at offset; no bytes when read() is to give them.
srcbytes mapwindow(source *s, std::int64_t offset)
{
    unmap(s);
    std::int64_t size = srcsize(s);
    if (size < s->seen) {
        s->err = SRCTRUNCATED;
        return {s->buf, 0};
    }
    std::int64_t end = windowend(s, offset, size);
    if (end <= offset)
        return {s->buf, 0};
    std::int64_t mapoff = offset / pagesize * pagesize;
    std::size_t maplen = static_cast<std::size_t>((end + static_cast<std::int64_t>(SRCPAD) + pagesize - 1) / pagesize * pagesize - mapoff);
    // The kernel reads ahead of a sequential mapping as it does for read(),
    // in large pages; populating the window up front, or asking for the
    // windows ahead, measured slower from disk and no faster from the cache.
    void *m = mmap(nullptr, maplen, PROT_READ, MAP_SHARED, s->fd, static_cast<off_t>(mapoff));
    if (m == MAP_FAILED) {
        s->kind = SRCREAD;
        return {s->buf, 0};
    }
    madvise(m, maplen, MADV_SEQUENTIAL);
    guardmappings(s);
    s->map = m;
    s->maplen = maplen;
    s->mapbase = mapoff;
    s->mapend = end;
    return {static_cast<const char *>(m) + (offset - mapoff), static_cast<std::size_t>(end - offset)};
}

// The mapped bytes from offset on, when it lies in the mapped window: a
// seek back to a body often does.
srcbytes seekinmap(source *s, std::int64_t offset)
{
    if (!s->map || offset < s->mapbase || offset >= s->mapend)
        return {s->buf, 0};
    return {static_cast<const char *>(s->map) + (offset - s->mapbase), static_cast<std::size_t>(s->mapend - offset)};
}
#endif

// A compressed file is known by its first bytes. A mapped file's are
// looked at where they lie; any other's are read as the first block, which
// is then the decompressor's first input, or the first bytes delivered.
void startcompressed(source *s)
{
    unsigned char head[ZMAGIC];
    std::size_t n = 0;
    if (s->kind == SRCMAP) {
        for (long got; n < ZMAGIC && (got = srcpread(s, static_cast<std::int64_t>(n), reinterpret_cast<char *>(head) + n, ZMAGIC - n)) > 0;)
            n += static_cast<std::size_t>(got);
    } else {
        // A pipe may give its first bytes one at a time.
        long got = 0;
        std::size_t first = std::max(s->readsize, ZMAGIC);
        while (s->buflen < ZMAGIC && (got = readinput(s, s->buf + s->buflen, first - s->buflen)) > 0)
            s->buflen += static_cast<std::size_t>(got);
        s->fdpos = static_cast<std::int64_t>(s->buflen);
        s->pending = s->kind == SRCREAD;  // a stream finds them in buf anyway
        n = std::min(s->buflen, ZMAGIC);
        std::memcpy(head, s->buf, n);
        if (got < 0)
            return;
    }
    int format = zformat(head, n);
    if (format == ZPLAIN)
        return;
    s->kind = SRCSTREAM;
    s->zformat = format;
    // The first block read, if any, is the decompressor's first input.
    int err = zstart(&s->z, s->fd, format, s->buf, s->buflen);
    s->pending = false;
    s->buflen = 0;
    s->inpos = s->fdpos = 0;
    if (err) {
        s->err = err > 0 ? err : SRCCOMPRESSED;
        s->zerr = err;
    }
}

}  // namespace

int srcopen(source *s, const char *path, std::size_t blocksize, bool usemap)
{
    int fd = src_open(path);
    if (fd < 0)
        return 0;
    s->fd = fd;
    s->path = path;
    s->err = 0;
    s->blocksize = s->readsize = blocksize == 0 || blocksize > SRCBLOCK ? SRCBLOCK : blocksize;
    s->fdpos = s->seen = 0;
    s->map = nullptr;
    s->maplen = 0;
    s->mapbase = s->mapend = 0;
    s->mapsize = blocksize == 0 ? SRCMAPWINDOW : blocksize;
    s->pending = false;
    s->bufbase = 0;
    s->buflen = 0;
    s->inpos = s->aheadlo = 0;
    s->behindbase = 0;
    s->behindlen = 0;
    s->holding = false;
    spoolinit(&s->ahead);
    s->zformat = ZPLAIN;
    s->zerr = 0;
    s->kind = SRCREAD;
    bool regular = srcsize(s) >= 0;
    s->kind = regular ? SRCREAD : SRCSTREAM;
#ifndef _WIN32
    if (usemap && regular)
        s->kind = SRCMAP;
#else
    (void)usemap;
#endif
    startcompressed(s);
    return 1;
}

bool srcregular(const char *path)
{
#ifdef _WIN32
    struct _stat64 st;
    return _stat64(path, &st) == 0 && (st.st_mode & _S_IFREG);
#else
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
#endif
}

void srcclose(source *s)
{
    unmap(s);
    spoolclose(&s->ahead);
    if (s->zformat != ZPLAIN)
        zend(&s->z);
    s->zformat = ZPLAIN;
    src_close(s->fd);
    s->fd = -1;
}

srcbytes srcnext(source *s, std::int64_t offset)
{
    srcbytes b{s->buf, 0};
    switch (s->kind) {
    case SRCMAP:
        b = mapwindow(s, offset);
        if (b.len > 0 || s->err)
            break;
        [[fallthrough]];
    case SRCREAD:
        b = readblock(s, offset);
        break;
    case SRCSTREAM:
        b = streamblock(s, offset);
        break;
    }
    if (s->err)
        return {s->buf, 0};
    s->seen = std::max(s->seen, offset + static_cast<std::int64_t>(b.len));
    return b;
}

int srcseek(source *s, std::int64_t offset, srcbytes *athand)
{
    switch (s->kind) {
    case SRCMAP:
        *athand = seekinmap(s, offset);
        if (athand->len > 0)
            return 1;
        break;
    case SRCREAD:
        if (src_lseek(s->fd, offset) < 0)
            return 0;
        s->fdpos = offset;
        *athand = {s->buf, 0};
        break;
    case SRCSTREAM:
        // Only where the bytes are at hand or still to come.
        if (offset >= s->bufbase && offset < s->bufbase + static_cast<std::int64_t>(s->buflen)) {
            *athand = streamblock(s, offset);
            return 1;
        }
        *athand = {s->buf, 0};
        return aheadholds(s, offset) || offset == s->inpos;
    }
    // A body is often much shorter than a block: read what follows it in
    // growing steps rather than a whole block at once. (A mapped window
    // costs only the pages that are read.)
    s->readsize = std::min(SEEKREAD, s->blocksize);
    return 1;
}

void srcexpect(source *s, std::size_t n) { s->readsize = std::clamp(n, std::min(SEEKREAD, s->blocksize), s->blocksize); }

void srchold(source *s)
{
    s->holding = true;
    s->detourlen = 0;
}

void srcrelease(source *s)
{
    s->holding = false;
}

int srcdrain(source *s)
{
    if (s->zformat == ZPLAIN || s->err)
        return !s->err;
    spoolempty(&s->ahead);
    while (readinput(s, s->detourbuf, SRCBLOCK) > 0) {
    }
    return !s->err;
}

std::int64_t srcsize(const source *s)
{
    if (s->kind == SRCSTREAM)
        return -1;
#ifdef _WIN32
    struct _stat64 st;
    return _fstat64(s->fd, &st) == 0 && (st.st_mode & _S_IFREG) ? static_cast<std::int64_t>(st.st_size) : -1;
#else
    struct stat st;
    return fstat(s->fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : -1;
#endif
}

int srccheck(source *s)
{
    std::int64_t size = srcsize(s);
    if (size >= 0 && size < s->seen) {
        s->err = SRCTRUNCATED;
        return 0;
    }
    return 1;
}

long srcpread(source *s, std::int64_t offset, char *buf, std::size_t n)
{
    if (s->kind == SRCSTREAM) {
        std::int64_t bufend = s->bufbase + static_cast<std::int64_t>(s->buflen);
        if (offset >= s->bufbase && offset < bufend) {
            std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), bufend - offset));
            std::memcpy(buf, s->buf + (offset - s->bufbase), k);
            return static_cast<long>(k);
        }
        if (s->holding && holdsat(s->detourbase, s->detourlen, offset)) {
            std::size_t k = std::min(n, s->detourlen - static_cast<std::size_t>(offset - s->detourbase));
            std::memcpy(buf, s->detourbuf + (offset - s->detourbase), k);
            return static_cast<long>(k);
        }
        std::int64_t behindend = s->behindbase + static_cast<std::int64_t>(s->behindlen);
        if (offset >= s->behindbase && offset < behindend && !aheadholds(s, offset)) {
            std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), behindend - offset));
            std::memcpy(buf, s->behind + (offset - s->behindbase), k);
            return static_cast<long>(k);
        }
        if (!readahead(s, offset + static_cast<std::int64_t>(n))) {
            errno = s->err == SRCSPOOL ? s->ahead.err : s->err > 0 ? s->err : EIO;
            return -1;
        }
        if (offset >= s->inpos)
            return 0;
        if (!aheadholds(s, offset)) {
            errno = ESPIPE;
            return -1;
        }
        long got = spoolread(&s->ahead, offset - s->aheadlo, buf, n);
        if (got < 0) {
            s->err = SRCSPOOL;
            errno = s->ahead.err;
        }
        return got;
    }
    long got;
#ifdef _WIN32
    // No pread: the next read() seeks back to where the source reads.
    s->fdpos = -1;
    if (src_lseek(s->fd, offset) < 0)
        return -1;
    do
        got = static_cast<long>(src_read(s->fd, buf, n));
    while (got < 0 && errno == EINTR);
#else
    do
        got = static_cast<long>(pread(s->fd, buf, n, static_cast<off_t>(offset)));
    while (got < 0 && errno == EINTR);
#endif
    if (got < 0 && errno == 0)
        errno = EIO;
    return got;
}
