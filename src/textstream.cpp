#include "textstream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#if defined(__GNUC__) && defined(__x86_64__) && !defined(_WIN32) && !defined(PARTJOIN_NO_AVX2)
#include <immintrin.h>
#endif

#ifdef _WIN32
#include <cstdio>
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

namespace {

constexpr std::size_t npos = static_cast<std::size_t>(-1);
constexpr std::size_t SEEKREAD = 16 * 1024;

// Every byte must be checked for Ctrl-Z and 0x01, and bodies and headers
// searched for the start of a line. Where the processor has AVX2 these are
// vector scans of 32 bytes a step, checking for both control bytes in one
// pass; elsewhere they are memchr calls, which the C library tunes for each
// machine: a Ctrl-Z once per block as it is read, 0x01 as far as the next
// one, and newlines one line at a time. What is sought is rare in mail, so a
// step that finds something is simply looked at again byte by byte.
// (Not on Windows, where GCC keeps 32-byte vectors on a stack that is only
// 16-byte aligned.)
#if defined(__GNUC__) && defined(__x86_64__) && !defined(_WIN32) && !defined(PARTJOIN_NO_AVX2)
const bool haveavx2 = __builtin_cpu_supports("avx2");

inline __attribute__((target("avx2"))) __m256i load32(const char *p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// Index of the first 0x01 or Ctrl-Z in p[0, n), or n. The four vectors of a
// step are compared independently and joined as a tree: a chain of joins
// would make each step wait for the one before.
__attribute__((target("avx2"))) std::size_t findctl(const char *p, std::size_t n)
{
    const __m256i ctla = _mm256_set1_epi8(0x01), ctlz = _mm256_set1_epi8(0x1A);
    auto hits = [&](std::size_t k) __attribute__((target("avx2"))) {
        __m256i x = load32(p + k);
        return _mm256_or_si256(_mm256_cmpeq_epi8(x, ctla), _mm256_cmpeq_epi8(x, ctlz));
    };
    std::size_t i = 0;
    for (; i + 128 <= n; i += 128) {
        __m256i m = _mm256_or_si256(_mm256_or_si256(hits(i), hits(i + 32)), _mm256_or_si256(hits(i + 64), hits(i + 96)));
        if (_mm256_movemask_epi8(m))
            for (std::size_t k = i;; k += 32)
                if (unsigned bits = static_cast<unsigned>(_mm256_movemask_epi8(hits(k))))
                    return k + static_cast<std::size_t>(__builtin_ctz(bits));
    }
    for (; i < n; i++)
        if (p[i] == 0x01 || p[i] == 0x1A)
            return i;
    return n;
}

// Index i in [1, n) of the first byte that follows a newline and is a or b,
// or npos. It reads up to TSPAD bytes past p + n, which the stream's buffer
// has to spare, so that short stretches (such as the lines of a CR LF file,
// which come one window each) take one step like any other.
__attribute__((target("avx2"))) std::size_t findlinestart_avx2(const char *p, std::size_t n, char a, char b)
{
    const __m256i nl = _mm256_set1_epi8('\n'), va = _mm256_set1_epi8(a), vb = _mm256_set1_epi8(b);
    auto hits = [&](std::size_t k) __attribute__((target("avx2"))) {
        __m256i y = load32(p + k);
        __m256i first = _mm256_or_si256(_mm256_cmpeq_epi8(y, va), _mm256_cmpeq_epi8(y, vb));
        __m256i m = _mm256_and_si256(_mm256_cmpeq_epi8(load32(p + k - 1), nl), first);
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(m));
    };
    for (std::size_t i = 1; i < n; i += 64) {
        std::uint64_t bits = hits(i) | std::uint64_t{hits(i + 32)} << 32;
        if (n - i < 64)
            bits &= (std::uint64_t{1} << (n - i)) - 1;
        if (bits)
            return i + static_cast<std::size_t>(__builtin_ctzll(bits));
    }
    return npos;
}
// findctl, and an 'F' whose byte before is a newline or a CR (or, as one
// step fewer, any byte from 0x08 to 0x0F), where an mbox message may begin.
// p[-1] must be readable.
__attribute__((target("avx2"))) std::size_t findctlfrom(const char *p, std::size_t n)
{
    const __m256i ctla = _mm256_set1_epi8(0x01), ctlz = _mm256_set1_epi8(0x1A), f = _mm256_set1_epi8('F'),
                  low = _mm256_set1_epi8(0x07), nlcr = _mm256_set1_epi8(0x0F);
    auto hits = [&](std::size_t k) __attribute__((target("avx2"))) {
        __m256i x = load32(p + k);
        __m256i from = _mm256_and_si256(_mm256_cmpeq_epi8(x, f),
                                        _mm256_cmpeq_epi8(_mm256_or_si256(load32(p + k - 1), low), nlcr));
        return _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(x, ctla), _mm256_cmpeq_epi8(x, ctlz)), from);
    };
    std::size_t i = 0;
    for (; i + 128 <= n; i += 128) {
        __m256i m = _mm256_or_si256(_mm256_or_si256(hits(i), hits(i + 32)), _mm256_or_si256(hits(i + 64), hits(i + 96)));
        if (_mm256_movemask_epi8(m))
            for (std::size_t k = i;; k += 32)
                if (unsigned bits = static_cast<unsigned>(_mm256_movemask_epi8(hits(k))))
                    return k + static_cast<std::size_t>(__builtin_ctz(bits));
    }
    for (; i < n; i++)
        if (p[i] == 0x01 || p[i] == 0x1A || (p[i] == 'F' && ((p + i)[-1] == '\n' || (p + i)[-1] == '\r')))
            return i;
    return n;
}
#else
constexpr bool haveavx2 = false;
std::size_t findctl(const char *, std::size_t n) { return n; }
std::size_t findctlfrom(const char *, std::size_t n) { return n; }
std::size_t findlinestart_avx2(const char *, std::size_t, char, char) { return npos; }
#endif

// Index i in [1, n) of the first byte that follows a newline and is a or b,
// or npos; p lies in the stream's buffer.
std::size_t findlinestart(const char *p, std::size_t n, char a, char b)
{
    if (haveavx2)
        return findlinestart_avx2(p, n, a, b);
    for (std::size_t i = 1; i < n; i++) {
        const void *nl = std::memchr(p + i - 1, '\n', n - i);
        if (!nl)
            break;
        i = static_cast<std::size_t>(static_cast<const char *>(nl) - p) + 1;
        if (p[i] == a || p[i] == b)
            return i;
    }
    return npos;
}

// A Ctrl-Z in bytes the buffer holds ends the data there. The file position
// moves on past it, but nothing reads on until a seek sets it anew.
void endat(textstream *pf, std::size_t z)
{
    pf->rawlen = z;
    pf->ended = true;
}

void endatctrlz(textstream *pf)
{
    if (const void *z = std::memchr(pf->buf, 0x1A, pf->rawlen))
        endat(pf, static_cast<std::size_t>(static_cast<const char *>(z) - pf->buf));
}

// Extends the checked bytes up to the next 0x01, included, or to a Ctrl-Z.
void check(textstream *pf)
{
    if (haveavx2) {
        std::size_t k;
        if (!pf->splitatfrom)
            k = pf->len + findctl(pf->buf + pf->len, pf->rawlen - pf->len);
        else if (pf->len == 0 && (pf->buf[0] == 'F' || pf->buf[0] == 0x01 || pf->buf[0] == 0x1A))
            k = 0;  // before an 'F' here, the byte is gone: it may be a newline
        else if (pf->len == 0)
            k = 1 + findctlfrom(pf->buf + 1, pf->rawlen - 1);
        else
            k = pf->len + findctlfrom(pf->buf + pf->len, pf->rawlen - pf->len);
        if (k < pf->rawlen && pf->buf[k] == 0x1A)
            endat(pf, k);
        pf->len = k < pf->rawlen ? k + 1 : k;
        return;
    }
    const void *a = std::memchr(pf->buf + pf->len, 0x01, pf->rawlen - pf->len);
    pf->len = a ? static_cast<std::size_t>(static_cast<const char *>(a) - pf->buf) + 1 : pf->rawlen;
}

// Counts the 0x01 bytes in a row among the bytes checked from from on, as
// findmsg counts them, and notes where the first run of four ends.
void noteruns(textstream *pf, std::size_t from)
{
    bool ctla = pf->len > from && pf->buf[pf->len - 1] == 0x01;  // a window holds no other 0x01
    std::string_view gap(pf->buf + from, pf->len - from - ctla);
    if (gap.find_first_not_of('\r') != std::string_view::npos)
        pf->ctlarun = 0;
    if (ctla && ++pf->ctlarun == 4)
        pf->runend = pf->base + static_cast<std::int64_t>(pf->len);
}

}  // namespace

void (*tsreadhook)(int fd, std::int64_t offset, std::size_t n);

int tsopen(textstream *pf, const char *path, std::size_t blocksize)
{
    int fd = ts_open(path);
    if (fd < 0)
        return 0;
    pf->fd = fd;
    pf->path = path;
    pf->blocksize = pf->readsize = blocksize == 0 || blocksize > TSBLOCK ? TSBLOCK : blocksize;
    pf->base = 0;
    pf->pos = pf->len = pf->rawlen = pf->cr = 0;
    pf->ended = false;
    pf->err = 0;
    pf->watchruns = false;
    pf->splitatfrom = false;
    pf->ctlarun = 0;
    pf->runend = -1;
    return 1;
}

void tsclose(textstream *pf)
{
    ts_close(pf->fd);
    pf->fd = -1;
}

int tssplitatfrom(textstream *pf, bool on)
{
    pf->splitatfrom = on && haveavx2;
    return pf->splitatfrom;
}

int tsfill(textstream *pf)
{
    while (pf->pos == pf->len) {
        if (pf->watchruns && pf->runend >= 0)
            return 0;
        if (pf->len < pf->rawlen) {
            std::size_t from = pf->len;
            check(pf);
            if (pf->watchruns)
                noteruns(pf, from);
            continue;
        }
        if (pf->ended || pf->err)
            return 0;
        pf->base += static_cast<std::int64_t>(pf->rawlen);
        pf->pos = pf->len = pf->rawlen = pf->cr = 0;
        long n;
        do
            n = static_cast<long>(ts_read(pf->fd, pf->buf, pf->readsize));
        while (n < 0 && errno == EINTR);
        pf->readsize = std::min(2 * pf->readsize, pf->blocksize);
        if (n < 0) {
            pf->err = errno ? errno : EIO;
            return 0;
        }
        pf->rawlen = static_cast<std::size_t>(n);
        if (n == 0)
            pf->ended = true;
        else if (tsreadhook)
            tsreadhook(pf->fd, pf->base, pf->rawlen);
        if (!haveavx2)
            endatctrlz(pf);
    }
    return 1;
}

int tsseek(textstream *pf, std::int64_t offset)
{
    if (offset < 0)
        return 0;
    pf->cr = 0;
    // Bytes still in the buffer are the bytes the file holds there, and a
    // Ctrl-Z that cut them short is the first one after offset. They are
    // checked again from offset on, since a window holds one 0x01 at most.
    if (offset >= pf->base && offset <= pf->base + static_cast<std::int64_t>(pf->rawlen)) {
        pf->pos = pf->len = static_cast<std::size_t>(offset - pf->base);
        return 1;
    }
    if (ts_lseek(pf->fd, offset) < 0)
        return 0;
    pf->base = offset;
    pf->pos = pf->len = pf->rawlen = 0;
    pf->ended = false;
    // A body is often much shorter than a block: read what follows it in
    // growing steps rather than a whole block at once.
    pf->readsize = std::min(SEEKREAD, pf->blocksize);
    return 1;
}

std::string_view tswindow(textstream *pf, std::size_t lookahead)
{
    for (;;) {
        if (pf->pos == pf->len && !tsfill(pf))
            return {};
        if (pf->buf[pf->pos] == '\r') {
            pf->pos++;
            continue;
        }
        if (pf->cr <= pf->pos) {
            std::size_t end = std::min(pf->len, pf->pos + lookahead);
            const void *c = std::memchr(pf->buf + pf->pos, '\r', end - pf->pos);
            pf->cr = c ? static_cast<std::size_t>(static_cast<const char *>(c) - pf->buf) : end;
        }
        return {pf->buf + pf->pos, pf->cr - pf->pos};
    }
}

int tsfindline(textstream *pf, char a, char b, bool atlinestart, void (*pass)(const char *, std::size_t))
{
    // Bytes passed on are wanted whole, and the larger their pieces the
    // fewer the writes; bytes passed over are not, and CR is searched for
    // only a little ahead of them.
    const std::size_t lookahead = pass ? TSBLOCK : TSLOOKAHEAD;
    for (std::string_view w = tswindow(pf, lookahead); !w.empty(); w = tswindow(pf, lookahead)) {
        std::size_t k = atlinestart && (w[0] == a || w[0] == b) ? 0 : findlinestart(w.data(), w.size(), a, b);
        if (k != npos) {
            if (pass && k > 0)
                pass(w.data(), k);
            tsskip(pf, k);
            return static_cast<unsigned char>(w[k]);
        }
        if (pass)
            pass(w.data(), w.size());
        tsskip(pf, w.size());
        atlinestart = w.back() == '\n';
    }
    return -1;
}
