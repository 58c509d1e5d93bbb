// The mailbox stream: a file read in large binary blocks and delivered as a
// DOS text stream, the same on every platform. CR bytes are never delivered,
// the first Ctrl-Z ends the data until the next seek, and positions are
// offsets in the stored file (CR bytes counted), so a position taken while
// reading can be sought back to.
#ifndef PARTJOIN_TEXTSTREAM_H
#define PARTJOIN_TEXTSTREAM_H

#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr std::size_t TSBLOCK = 128 * 1024;

struct textstream {
    int fd;
    const char *path;
    std::size_t blocksize;  // bytes asked of each read; at most TSBLOCK
    std::int64_t base;      // file offset of buf[0]
    std::size_t pos;        // next byte to look at
    std::size_t len;        // end of usable bytes: the block's end or its Ctrl-Z
    std::size_t cr;         // when above pos: no CR lies in [pos, cr)
    bool ended;             // a Ctrl-Z was met: no further reads until a seek
    int err;                // errno of the first read error, or 0
    char buf[TSBLOCK];
};

// Opens path for reading; 0 when it can't be opened (errno tells why).
// blocksize 0 means TSBLOCK.
int tsopen(textstream *pf, const char *path, std::size_t blocksize = 0);
void tsclose(textstream *pf);

// Refills an exhausted buffer; 0 at end of data or after a read error.
int tsfill(textstream *pf);

inline std::int64_t tstell(const textstream *pf)
{
    return pf->base + static_cast<std::int64_t>(pf->pos);
}

// Moves the read position to offset; 0 when the file can't seek there.
int tsseek(textstream *pf, std::int64_t offset);

// The stored bytes from the read position on, CR bytes included, as far as
// the buffer holds them; empty at end of data. For searches that look for
// bytes other than CR, which can run over them at full speed.
inline std::string_view tsraw(textstream *pf)
{
    if (pf->pos == pf->len && !tsfill(pf))
        return {};
    return {pf->buf + pf->pos, pf->len - pf->pos};
}

// The delivered bytes from the read position on, up to the next CR or the
// end of the buffer; empty at end of data. Its first byte, if any, is the
// next byte the stream delivers.
std::string_view tswindow(textstream *pf);

inline void tsskip(textstream *pf, std::size_t n) { pf->pos += n; }

// Next delivered byte, or -1 at end of data; consumes it.
inline int tsgetc(textstream *pf)
{
    std::string_view w = tswindow(pf);
    if (w.empty())
        return -1;
    tsskip(pf, 1);
    return static_cast<unsigned char>(w[0]);
}

#endif
