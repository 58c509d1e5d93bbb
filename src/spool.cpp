// SPDX-License-Identifier: MIT
#include "spool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

// A file that no other process can open: on Linux one that never had a
// name (O_TMPFILE), else a fresh name removed at once. On Windows the
// system removes it when it is closed.
int maketemp()
{
    const char *dir = spooldir();
#ifdef _WIN32
    std::string name = std::string(dir) + "\\partjoin-XXXXXX";
    if (_mktemp_s(name.data(), name.size() + 1) != 0)
        return -1;
    return _open(name.c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_TEMPORARY, _S_IREAD | _S_IWRITE);
#else
#ifdef O_TMPFILE
    // O_EXCL beside O_TMPFILE keeps the nameless file from being linked into a directory later.
    int fd = open(dir, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    // Just the errors of a kernel or file system without O_TMPFILE fall through to mkstemp;
    // another one, such as EACCES, goes back as -1 with errno kept for flush.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
#endif
    std::string name = std::string(dir) + "/partjoin-XXXXXX";
    int fd2 = mkstemp(name.data());
    if (fd2 >= 0)
        unlink(name.c_str());
    return fd2;
#endif
}

// Writes the whole buffer out and empties it. On failure the buffer stays as it was and err is
// set, which turns away later flushes and appends.
int flush(spool *sp)
{
    if (sp->err)
        return 0;
    // spoolroom flushes only a full buffer, so a spool of up to SPOOLBUF bytes needs no file at
    // all.
    if (sp->fd < 0 && sp->buffered > 0 && (sp->fd = maketemp()) < 0) {
        sp->err = errno ? errno : EIO;
        return 0;
    }
    // size already counts the buffered bytes: at the second flush it is 2097152, so the buffer
    // goes to 2097152 - 1048576 = 1048576.
    std::int64_t at = sp->size - static_cast<std::int64_t>(sp->buffered);
    for (std::size_t done = 0; done < sp->buffered;) {
#ifdef _WIN32
        long n = _lseeki64(sp->fd, at + static_cast<std::int64_t>(done), SEEK_SET) < 0
                     ? -1
                     : _write(sp->fd, sp->buf + done, static_cast<unsigned>(sp->buffered - done));
#else
        long n = pwrite(sp->fd, sp->buf + done, sp->buffered - done, static_cast<off_t>(at + static_cast<std::int64_t>(done)));
#endif
        if (n < 0 && errno == EINTR)
            continue;
        // A count of 0 sets no errno and would repeat forever, so it is taken as a full disk.
        if (n <= 0) {
            sp->err = n < 0 && errno ? errno : ENOSPC;
            return 0;
        }
        done += static_cast<std::size_t>(n);
    }
    sp->buffered = 0;
    return 1;
}

}  // namespace

const char *spooldir()
{
    const char *dir = std::getenv("TMPDIR");
#ifdef _WIN32
    if (!dir || !*dir)
        dir = std::getenv("TEMP");
    return dir && *dir ? dir : ".";
#else
    return dir && *dir ? dir : "/tmp";
#endif
}

void spoolinit(spool *sp)
{
    sp->fd = -1;
    sp->err = 0;
    sp->size = 0;
    sp->buffered = 0;
}

void spoolclose(spool *sp)
{
    if (sp->fd >= 0)
#ifdef _WIN32
        _close(sp->fd);
#else
        close(sp->fd);
#endif
    // Back at fd -1, a second close does nothing and the spool can be used afresh.
    spoolinit(sp);
}

int spoolwrite(spool *sp, const char *p, std::size_t n)
{
    while (n > 0 && !sp->err) {
        std::size_t room;
        char *to = spoolroom(sp, &room);
        if (!to)
            return 0;
        std::size_t k = std::min(room, n);
        std::memcpy(to, p, k);
        spoolcommit(sp, k);
        p += k;
        n -= k;
    }
    return !sp->err;
}

char *spoolroom(spool *sp, std::size_t *room)
{
    // A full buffer waits here until more room is wanted, so a failed write shows at the next
    // append, not in spoolcommit.
    if (sp->buffered == SPOOLBUF && !flush(sp))
        return nullptr;
    if (sp->err)
        return nullptr;
    *room = SPOOLBUF - sp->buffered;
    return sp->buf + sp->buffered;
}

// n must not exceed the room spoolroom gave; it isn't checked here.
void spoolcommit(spool *sp, std::size_t n)
{
    sp->buffered += n;
    sp->size += static_cast<std::int64_t>(n);
}

long spoolread(spool *sp, std::int64_t offset, char *buf, std::size_t n)
{
    // The buffered tail is read where it is.
    std::int64_t flushed = sp->size - static_cast<std::int64_t>(sp->buffered);
    n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), sp->size - offset));
    if (offset >= flushed) {
        std::memcpy(buf, sp->buf + (offset - flushed), n);
        return static_cast<long>(n);
    }
    // A read that begins in the file ends where the buffer begins: with size 1500000, 100000 bytes
    // asked at 1000000 give 48576, and the caller asks again for the rest.
    n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), flushed - offset));
    for (;;) {
#ifdef _WIN32
        long got = _lseeki64(sp->fd, offset, SEEK_SET) < 0 ? -1 : _read(sp->fd, buf, static_cast<unsigned>(n));
#else
        long got = pread(sp->fd, buf, n, static_cast<off_t>(offset));
#endif
        if (got < 0 && errno == EINTR)
            continue;
        // These bytes were written earlier, so an end of file here is a failure too.
        if (got <= 0) {
            sp->err = got < 0 && errno ? errno : EIO;
            return -1;
        }
        return got;
    }
}

void spoolempty(spool *sp)
{
    // Space is given back once a lot of it is held.
    if (sp->fd >= 0 && sp->size > static_cast<std::int64_t>(64 * SPOOLBUF)) {
#ifdef _WIN32
        (void)_chsize_s(sp->fd, 0);
#else
        (void)!ftruncate(sp->fd, 0);
#endif
    }
    // The descriptor and err stay: the file is reused, and a failed spool remains failed.
    sp->size = 0;
    sp->buffered = 0;
}

// Call it before spoolclose, which clears err.
void spoolwhy(const spool *sp, char *why, std::size_t cap)
{
    std::snprintf(why, cap, "can't write temporary file in \"%s\": %s", spooldir(), std::strerror(sp->err));
}
