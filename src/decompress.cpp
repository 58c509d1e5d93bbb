// SPDX-License-Identifier: MIT
#include "decompress.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>

#ifdef _WIN32
#include <io.h>
#define z_sysread(fd, p, n) _read((fd), (p), static_cast<unsigned>(n))
#else
#include <unistd.h>
#define z_sysread(fd, p, n) read((fd), (p), (n))
#endif

#if defined(PARTJOIN_HAVE_ISAL)
#include <isa-l/igzip_lib.h>
#elif defined(PARTJOIN_HAVE_ZLIB)
#include <zlib.h>
#endif
#ifdef PARTJOIN_HAVE_BZIP2
#include <bzlib.h>
#endif
#ifdef PARTJOIN_HAVE_XZ
#include <lzma.h>
#endif
#ifdef PARTJOIN_HAVE_ZSTD
#include <zstd.h>
#include <zstd_errors.h>
#endif

namespace {

// The most output asked of a library in one call: their counts are 32 bits.
constexpr std::size_t STEPMAX = std::size_t{1} << 30;

std::size_t magiclen(int format)
{
    switch (format) {
    case ZGZIP: return 2;
    case ZXZ: return 6;
    default: return 4;
    }
}

// Whether the n bytes at p agree with the start of a member of format as
// far as they go.
bool agrees(int format, const unsigned char *p, std::size_t n)
{
    auto at = [p, n](std::size_t i, unsigned lo, unsigned hi) { return i >= n || (p[i] >= lo && p[i] <= hi); };
    auto is = [&at](std::size_t i, unsigned c) { return at(i, c, c); };
    switch (format) {
    case ZGZIP: return is(0, 0x1f) && is(1, 0x8b);
    case ZBZIP2: return is(0, 'B') && is(1, 'Z') && is(2, 'h') && at(3, '1', '9');
    case ZXZ: return is(0, 0xfd) && is(1, '7') && is(2, 'z') && is(3, 'X') && is(4, 'Z') && is(5, 0);
    // A frame, or a skippable frame (magic 0x184D2A50 to 0x184D2A5F).
    case ZZSTD: return (is(0, 0x28) && is(1, 0xb5) && is(2, 0x2f) && is(3, 0xfd)) ||
                       (at(0, 0x50, 0x5f) && is(1, 0x2a) && is(2, 0x4d) && is(3, 0x18));
    default: return false;
    }
}

#ifdef PARTJOIN_HAVE_ISAL
// ISA-L's inflater checks the gzip header, each member's CRC32 and length
// itself (crc_flag ISAL_GZIP). Its state is some 85 KiB, more than the
// record holds: lib holds a pointer to it.
inflate_state *&isal(zreader *z) { return *reinterpret_cast<inflate_state **>(z->lib); }

int gzinit(zreader *z)
{
    inflate_state *s = new (std::nothrow) inflate_state;
    isal(z) = s;
    if (!s)
        return ENOMEM;
    isal_inflate_init(s);
    s->crc_flag = ISAL_GZIP;
    return 0;
}

int gzstep(zreader *z, char *out, std::size_t cap, std::size_t *got, bool *end)
{
    inflate_state *s = isal(z);
    s->next_in = const_cast<unsigned char *>(z->next);
    s->avail_in = static_cast<std::uint32_t>(z->avail);
    s->next_out = reinterpret_cast<unsigned char *>(out);
    s->avail_out = static_cast<std::uint32_t>(cap);
    int r = isal_inflate(s);
    z->next = s->next_in;
    z->avail = s->avail_in;
    *got = cap - s->avail_out;
    *end = s->block_state == ISAL_BLOCK_FINISH;
    return r < 0 ? ZCORRUPT : 0;
}

int gzreset(zreader *z)
{
    isal_inflate_reset(isal(z));
    isal(z)->crc_flag = ISAL_GZIP;
    return 0;
}

void gzend(zreader *z) { delete isal(z); }
#elif defined(PARTJOIN_HAVE_ZLIB)
z_stream *zlib(zreader *z) { return reinterpret_cast<z_stream *>(z->lib); }

// 16 + 15: a gzip wrapper only (zlib checks its CRC32 and length), the
// largest window.
int gzinit(zreader *z)
{
    *zlib(z) = z_stream{};
    return inflateInit2(zlib(z), 16 + 15) == Z_OK ? 0 : ENOMEM;
}

int gzstep(zreader *z, char *out, std::size_t cap, std::size_t *got, bool *end)
{
    z_stream *s = zlib(z);
    s->next_in = const_cast<unsigned char *>(z->next);
    s->avail_in = static_cast<uInt>(z->avail);
    s->next_out = reinterpret_cast<unsigned char *>(out);
    s->avail_out = static_cast<uInt>(cap);
    int r = inflate(s, Z_NO_FLUSH);
    z->next = s->next_in;
    z->avail = s->avail_in;
    *got = cap - s->avail_out;
    *end = r == Z_STREAM_END;
    switch (r) {
    case Z_STREAM_END:
    case Z_OK:
    case Z_BUF_ERROR: return 0;  // Z_BUF_ERROR: no progress without more input
    case Z_MEM_ERROR: return ENOMEM;
    default: return ZCORRUPT;
    }
}

int gzreset(zreader *z) { return inflateReset(zlib(z)) == Z_OK ? 0 : ZCORRUPT; }
void gzend(zreader *z) { inflateEnd(zlib(z)); }
#endif
#ifdef PARTJOIN_HAVE_BZIP2
bz_stream *bz(zreader *z) { return reinterpret_cast<bz_stream *>(z->lib); }

int bzinit(zreader *z)
{
    *bz(z) = bz_stream{};
    return BZ2_bzDecompressInit(bz(z), 0, 0) == BZ_OK ? 0 : ENOMEM;
}

int bzstep(zreader *z, char *out, std::size_t cap, std::size_t *got, bool *end)
{
    bz_stream *s = bz(z);
    s->next_in = const_cast<char *>(reinterpret_cast<const char *>(z->next));
    s->avail_in = static_cast<unsigned>(z->avail);
    s->next_out = out;
    s->avail_out = static_cast<unsigned>(cap);
    int r = BZ2_bzDecompress(s);
    z->next = reinterpret_cast<const unsigned char *>(s->next_in);
    z->avail = s->avail_in;
    *got = cap - s->avail_out;
    *end = r == BZ_STREAM_END;
    switch (r) {
    case BZ_STREAM_END:
    case BZ_OK: return 0;
    case BZ_MEM_ERROR: return ENOMEM;
    default: return ZCORRUPT;
    }
}

// libbz2 has no reset: each stream of a concatenated file starts afresh.
void bzend(zreader *z) { BZ2_bzDecompressEnd(bz(z)); }
int bzreset(zreader *z)
{
    bzend(z);
    return bzinit(z);
}
#endif

#ifdef PARTJOIN_HAVE_XZ
lzma_stream *xz(zreader *z) { return reinterpret_cast<lzma_stream *>(z->lib); }

// LZMA_CONCATENATED: liblzma reads every stream of the file and the padding
// between them, and tells their end only when told of the input's end.
int xzinit(zreader *z)
{
    *xz(z) = LZMA_STREAM_INIT;
    return lzma_stream_decoder(xz(z), UINT64_MAX, LZMA_CONCATENATED) == LZMA_OK ? 0 : ENOMEM;
}

int xzstep(zreader *z, char *out, std::size_t cap, std::size_t *got, bool *end)
{
    lzma_stream *s = xz(z);
    s->next_in = z->next;
    s->avail_in = z->avail;
    s->next_out = reinterpret_cast<std::uint8_t *>(out);
    s->avail_out = cap;
    lzma_ret r = lzma_code(s, z->eof ? LZMA_FINISH : LZMA_RUN);
    z->next = s->next_in;
    z->avail = s->avail_in;
    *got = cap - s->avail_out;
    *end = r == LZMA_STREAM_END;
    switch (r) {
    case LZMA_STREAM_END:
    case LZMA_OK: return 0;
    // No progress: for want of input, which at the end of the file is a cut.
    case LZMA_BUF_ERROR: return z->eof ? ZTRUNCATED : 0;
    case LZMA_MEM_ERROR:
    case LZMA_MEMLIMIT_ERROR: return ENOMEM;
    default: return ZCORRUPT;
    }
}

void xzend(zreader *z) { lzma_end(xz(z)); }
int xzreset(zreader *z)
{
    xzend(z);
    return xzinit(z);
}
#endif

#ifdef PARTJOIN_HAVE_ZSTD
ZSTD_DStream *&zs(zreader *z) { return *reinterpret_cast<ZSTD_DStream **>(z->lib); }

// The longest frame header.
constexpr std::size_t ZSTDHEADERMAX = 18;

// The bytes of the frame header that the n bytes at p begin, by its
// descriptor, all n when they begin no frame; *size, the content it says
// the frame holds, or -1 when it doesn't say.
std::size_t zsheader(const unsigned char *p, std::size_t n, std::int64_t *size)
{
    *size = -1;
    if (n >= 4 && (p[0] & 0xf0) == 0x50 && p[1] == 0x2a && p[2] == 0x4d && p[3] == 0x18)
        return 8;  // a skippable frame's magic and size
    if (n < 5 || p[0] != 0x28 || p[1] != 0xb5 || p[2] != 0x2f || p[3] != 0xfd)
        return n;
    static const std::size_t dictid[] = {0, 1, 2, 4}, contentsize[] = {0, 2, 4, 8};
    bool single = p[4] & 0x20;
    std::size_t fcs = (p[4] >> 6) == 0 && single ? 1 : contentsize[p[4] >> 6];
    std::size_t at = 5 + (single ? 0 : 1) + dictid[p[4] & 3], len = at + fcs;
    if (fcs > 0 && len <= n) {
        std::uint64_t v = 0;
        for (std::size_t k = fcs; k-- > 0;)
            v = v << 8 | p[at + k];
        if (fcs == 2)
            v += 256;
        if (v <= static_cast<std::uint64_t>(INT64_MAX))
            *size = static_cast<std::int64_t>(v);
    }
    return len;
}

int zsinit(zreader *z)
{
    z->framestart = true;
    zs(z) = ZSTD_createDStream();
    return zs(z) && !ZSTD_isError(ZSTD_initDStream(zs(z))) ? 0 : ENOMEM;
}

int zsstep(zreader *z, char *out, std::size_t cap, std::size_t *got, bool *end)
{
    // When the output has room for a frame's content and the input holds
    // all of the frame, the decoder takes it in one pass of its own, which
    // judges damage otherwise than the stream does, skips the window's
    // limit, and looks for the frame where the input stands even when its
    // header came in an earlier call. So that what comes out never depends
    // on the size of the reads, a frame is begun with its header alone:
    // whole (or all the file holds), and nothing after it.
    std::size_t give = z->avail;
    if (z->framestart) {
        if (z->avail < ZSTDHEADERMAX && !z->eof) {
            *got = 0;
            *end = false;
            return 0;
        }
        give = std::min(z->avail, zsheader(z->next, z->avail, &z->framesize));
        z->framegot = 0;
        z->framestart = false;
    }
    ZSTD_inBuffer in{z->next, give, 0};
    ZSTD_outBuffer o{out, cap, 0};
    std::size_t r = ZSTD_decompressStream(zs(z), &o, &in);
    z->next += in.pos;
    z->avail -= in.pos;
    *got = o.pos;
    z->framegot += static_cast<std::int64_t>(o.pos);
    if (ZSTD_isError(r)) {
        ZSTD_ErrorCode e = ZSTD_getErrorCode(r);
        // A window beyond the decoder's default limit (128 MiB) is memory
        // this reader won't take, not damage.
        return e == ZSTD_error_memory_allocation || e == ZSTD_error_frameParameter_windowTooLarge ? ENOMEM : ZCORRUPT;
    }
    *end = r == 0;  // a frame complete and all of it given out
    // The stream takes a frame as complete without holding it to the
    // content its header gives.
    if (*end && z->framesize >= 0 && z->framegot != z->framesize)
        return ZCORRUPT;
    return 0;
}

// A finished frame leaves the stream ready for the next.
int zsreset(zreader *z)
{
    z->framestart = true;
    return 0;
}
void zsend(zreader *z) { ZSTD_freeDStream(zs(z)); }
#endif

int libinit(zreader *z)
{
    switch (z->format) {
#ifdef PARTJOIN_HAVE_GZIP
    case ZGZIP: return gzinit(z);
#endif
#ifdef PARTJOIN_HAVE_BZIP2
    case ZBZIP2: return bzinit(z);
#endif
#ifdef PARTJOIN_HAVE_XZ
    case ZXZ: return xzinit(z);
#endif
#ifdef PARTJOIN_HAVE_ZSTD
    case ZZSTD: return zsinit(z);
#endif
    default: return ZNOTBUILT;
    }
}

int libstep(zreader *z, char *out, std::size_t cap, std::size_t *got, bool *end)
{
    switch (z->format) {
#ifdef PARTJOIN_HAVE_GZIP
    case ZGZIP: return gzstep(z, out, cap, got, end);
#endif
#ifdef PARTJOIN_HAVE_BZIP2
    case ZBZIP2: return bzstep(z, out, cap, got, end);
#endif
#ifdef PARTJOIN_HAVE_XZ
    case ZXZ: return xzstep(z, out, cap, got, end);
#endif
#ifdef PARTJOIN_HAVE_ZSTD
    case ZZSTD: return zsstep(z, out, cap, got, end);
#endif
    default: (void)out, (void)cap, (void)got, (void)end; return ZNOTBUILT;
    }
}

int libreset(zreader *z)
{
    switch (z->format) {
#ifdef PARTJOIN_HAVE_GZIP
    case ZGZIP: return gzreset(z);
#endif
#ifdef PARTJOIN_HAVE_BZIP2
    case ZBZIP2: return bzreset(z);
#endif
#ifdef PARTJOIN_HAVE_XZ
    case ZXZ: return xzreset(z);
#endif
#ifdef PARTJOIN_HAVE_ZSTD
    case ZZSTD: return zsreset(z);
#endif
    default: return ZNOTBUILT;
    }
}

void libend(zreader *z)
{
    switch (z->format) {
#ifdef PARTJOIN_HAVE_GZIP
    case ZGZIP: gzend(z); break;
#endif
#ifdef PARTJOIN_HAVE_BZIP2
    case ZBZIP2: bzend(z); break;
#endif
#ifdef PARTJOIN_HAVE_XZ
    case ZXZ: xzend(z); break;
#endif
#ifdef PARTJOIN_HAVE_ZSTD
    case ZZSTD: zsend(z); break;
#endif
    default: break;
    }
}

// More input after the avail bytes not yet used, which move to the front;
// at the end of the file, eof. 0, or the errno of the read.
int fill(zreader *z)
{
    std::memmove(z->in, z->next, z->avail);
    z->next = z->in;
    // A decoder that takes nothing from a full buffer is stuck on it.
    if (z->avail == ZINBUF)
        return ZCORRUPT;
    long n;
    do
        n = static_cast<long>(z_sysread(z->fd, z->in + z->avail, ZINBUF - z->avail));
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return errno ? errno : EIO;
    z->avail += static_cast<std::size_t>(n);
    z->eof = n == 0;
    return 0;
}

// After a complete member: true when another one starts, false at the
// clean end or (with *err set) at garbage or a failed read. A start that the
// file cuts short counts, for the decoder to find the cut.
bool nextmember(zreader *z, int *err)
{
    std::size_t want = magiclen(z->format);
    *err = 0;
    while (z->avail < want && !z->eof)
        if ((*err = fill(z)))
            return false;
    if (z->avail == 0)
        return false;
    if (!agrees(z->format, z->next, z->avail < want ? z->avail : want))
        *err = ZCORRUPT;
    else
        *err = libreset(z);
    return *err == 0;
}

long fail(zreader *z, int e, int *err)
{
    z->err = e;
    *err = e;
    return -1;
}

}  // namespace

int zformat(const unsigned char *head, std::size_t n)
{
    for (int f : {ZGZIP, ZBZIP2, ZXZ, ZZSTD})
        if (n >= magiclen(f) && agrees(f, head, magiclen(f)))
            return f;
    return ZPLAIN;
}

bool zbuilt(int format)
{
    switch (format) {
#ifdef PARTJOIN_HAVE_GZIP
    case ZGZIP: return true;
#endif
#ifdef PARTJOIN_HAVE_BZIP2
    case ZBZIP2: return true;
#endif
#ifdef PARTJOIN_HAVE_XZ
    case ZXZ: return true;
#endif
#ifdef PARTJOIN_HAVE_ZSTD
    case ZZSTD: return true;
#endif
    default: return false;
    }
}

const char *zname(int format)
{
    switch (format) {
    case ZGZIP: return "gzip";
    case ZBZIP2: return "bzip2";
    case ZXZ: return "xz";
    case ZZSTD: return "zstd";
    default: return "plain";
    }
}

int zstart(zreader *z, int fd, int format, const char *prefix, std::size_t nprefix)
{
    static_assert(ZSTATE >= sizeof(void *)
#ifdef PARTJOIN_HAVE_ZLIB
                  && ZSTATE >= sizeof(z_stream)
#endif
#ifdef PARTJOIN_HAVE_BZIP2
                  && ZSTATE >= sizeof(bz_stream)
#endif
#ifdef PARTJOIN_HAVE_XZ
                  && ZSTATE >= sizeof(lzma_stream)
#endif
                  , "ZSTATE holds every library's stream record");
    z->format = format;
    z->fd = fd;
    z->eof = z->ended = false;
    if (nprefix > ZINBUF)
        nprefix = ZINBUF;
    if (nprefix > 0)  // a mapped file has none, and a null prefix
        std::memcpy(z->in, prefix, nprefix);
    z->next = z->in;
    z->avail = nprefix;
    z->err = libinit(z);
    // A library that failed to start has nothing for zend to end.
    if (z->err)
        z->format = ZPLAIN;
    return z->err;
}

long zread(zreader *z, char *out, std::size_t cap, int *err)
{
    if (z->err)
        return fail(z, z->err, err);
    if (cap > STEPMAX)
        cap = STEPMAX;
    for (;;) {
        if (z->ended) {
            int e;
            if (!nextmember(z, &e))
                return e ? fail(z, e, err) : 0;
            z->ended = false;
        }
        std::size_t before = z->avail, got = 0;
        int e = libstep(z, out, cap, &got, &z->ended);
        // The text before an error is given out first; the next read fails.
        z->err = e;
        if (got > 0)
            return static_cast<long>(got);
        if (e)
            return fail(z, e, err);
        // Nothing out, the member goes on, and the decoder took all it could
        // of the input: it wants more.
        if (!z->ended && (z->avail == 0 || z->avail == before)) {
            if (z->eof)
                return fail(z, ZTRUNCATED, err);
            if (int e = fill(z))
                return fail(z, e, err);
        }
    }
}

void zend(zreader *z)
{
    libend(z);
    z->format = ZPLAIN;
}

const char *zerrtext(int err, int format)
{
    // Indexed by format; ZPLAIN is never left out.
    static const char *const notbuilt[] = {"", "gzip support was not built in", "bzip2 support was not built in",
                                           "xz support was not built in", "zstd support was not built in"};
    switch (err) {
    case ZCORRUPT: return "compressed data is corrupt";
    case ZTRUNCATED: return "compressed data ends before its end";
    case ZNOTBUILT: return format > ZPLAIN && format <= ZZSTD ? notbuilt[format] : "support was not built in";
    default: return nullptr;
    }
}
