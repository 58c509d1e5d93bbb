#include "textstream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#ifdef _WIN32
#include <io.h>
#define ts_open(path) _open((path), _O_RDONLY | _O_BINARY)
#define ts_read(fd, p, n) _read((fd), (p), static_cast<unsigned>(n))
#define ts_lseek(fd, off) _lseeki64((fd), (off), SEEK_SET)
#define ts_close(fd) _close(fd)
#else
#include <unistd.h>
#define ts_open(path) open((path), O_RDONLY)
#define ts_read(fd, p, n) read((fd), (p), (n))
#define ts_lseek(fd, off) lseek((fd), static_cast<off_t>(off), SEEK_SET)
#define ts_close(fd) close(fd)
#endif

int tsopen(textstream *pf, const char *path, std::size_t blocksize)
{
    int fd = ts_open(path);
    if (fd < 0)
        return 0;
    pf->fd = fd;
    pf->path = path;
    pf->blocksize = blocksize == 0 || blocksize > TSBLOCK ? TSBLOCK : blocksize;
    pf->base = 0;
    pf->pos = pf->len = pf->cr = 0;
    pf->ended = false;
    pf->err = 0;
    return 1;
}

void tsclose(textstream *pf)
{
    ts_close(pf->fd);
    pf->fd = -1;
}

int tsfill(textstream *pf)
{
    if (pf->ended || pf->err)
        return 0;
    pf->base += static_cast<std::int64_t>(pf->len);
    pf->pos = pf->len = pf->cr = 0;
    long n;
    do
        n = static_cast<long>(ts_read(pf->fd, pf->buf, pf->blocksize));
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        pf->err = errno ? errno : EIO;
        return 0;
    }
    if (n == 0) {
        pf->ended = true;
        return 0;
    }
    pf->len = static_cast<std::size_t>(n);
    // The file position has moved past the Ctrl-Z, but nothing reads on
    // until a seek sets it anew.
    if (const void *z = std::memchr(pf->buf, 0x1A, pf->len)) {
        pf->len = static_cast<std::size_t>(static_cast<const char *>(z) - pf->buf);
        pf->ended = true;
    }
    return pf->len > 0;
}

int tsseek(textstream *pf, std::int64_t offset)
{
    if (offset < 0)
        return 0;
    pf->cr = 0;  // a CR may lie between the new position and the old
    // Bytes still in the buffer are the same bytes the file holds there,
    // and a Ctrl-Z that cut the buffer short is the first one after offset.
    if (offset >= pf->base && offset <= pf->base + static_cast<std::int64_t>(pf->len)) {
        pf->pos = static_cast<std::size_t>(offset - pf->base);
        return 1;
    }
    if (ts_lseek(pf->fd, offset) < 0)
        return 0;
    pf->base = offset;
    pf->pos = pf->len = 0;
    pf->ended = false;
    return 1;
}

std::string_view tswindow(textstream *pf)
{
    for (;;) {
        if (pf->pos == pf->len) {
            if (!tsfill(pf))
                return {};
            continue;
        }
        if (pf->buf[pf->pos] == '\r') {
            pf->pos++;
            continue;
        }
        if (pf->cr <= pf->pos) {
            const void *c = std::memchr(pf->buf + pf->pos, '\r', pf->len - pf->pos);
            pf->cr = c ? static_cast<std::size_t>(static_cast<const char *>(c) - pf->buf) : pf->len;
        }
        return {pf->buf + pf->pos, pf->cr - pf->pos};
    }
}
