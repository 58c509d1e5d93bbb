// SPDX-License-Identifier: MIT
#include "textstream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#if defined(__GNUC__) && defined(__x86_64__) && !defined(_WIN32) && !defined(PARTJOIN_NO_AVX2)
#include <immintrin.h>
#endif

namespace {

constexpr std::size_t npos = static_cast<std::size_t>(-1);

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

// The processor fetches ahead of a scan only inside its page: asking for the
// bytes a page ahead keeps memory busy across page boundaries and while the
// headers of small messages are read. (A fetch of bytes past the mapping is
// dropped, never a fault.)
#ifndef PARTJOIN_PREFETCH
#define PARTJOIN_PREFETCH 4096
#endif
inline void prefetchahead(const char *p)
{
    _mm_prefetch(p + PARTJOIN_PREFETCH, _MM_HINT_T0);
    _mm_prefetch(p + PARTJOIN_PREFETCH + 64, _MM_HINT_T0);
}

// Index of the first 0x01 or Ctrl-Z in p[0, n), or n; *cr is set when a CR
// may lie before it (it is clear only when none does). The CR test costs
// nothing beside the memory the scan waits for, and spares LF mailboxes
// every later search for CR. The four vectors of a step are compared
// independently and joined as a tree: a chain of joins would make each
// step wait for the one before.
//
// With from set, it also stops at an 'F' whose byte before is a newline or
// a CR (or, as one step fewer, any byte from 0x08 to 0x0F), where an mbox
// message may begin; p[-1] must then be readable.
template <bool from>
__attribute__((target("avx2"))) std::size_t scanctl(const char *p, std::size_t n, bool *cr)
{
    const __m256i ctla = _mm256_set1_epi8(0x01), ctlz = _mm256_set1_epi8(0x1A), vcr = _mm256_set1_epi8('\r'),
                  f = _mm256_set1_epi8('F'), low = _mm256_set1_epi8(0x07), nlcr = _mm256_set1_epi8(0x0F);
    __m256i crs = _mm256_setzero_si256();
    auto hits = [&](std::size_t k) __attribute__((target("avx2"))) {
        __m256i x = load32(p + k);
        crs = _mm256_or_si256(crs, _mm256_cmpeq_epi8(x, vcr));
        __m256i ctl = _mm256_or_si256(_mm256_cmpeq_epi8(x, ctla), _mm256_cmpeq_epi8(x, ctlz));
        if constexpr (from)
            ctl = _mm256_or_si256(ctl, _mm256_and_si256(_mm256_cmpeq_epi8(x, f),
                                                        _mm256_cmpeq_epi8(_mm256_or_si256(load32(p + k - 1), low), nlcr)));
        return ctl;
    };
    std::size_t i = 0;
    *cr = false;
    for (; i + 128 <= n; i += 128) {
        prefetchahead(p + i);
        __m256i m = _mm256_or_si256(_mm256_or_si256(hits(i), hits(i + 32)), _mm256_or_si256(hits(i + 64), hits(i + 96)));
        if (_mm256_movemask_epi8(m)) {
            *cr = _mm256_movemask_epi8(crs) != 0;
            for (std::size_t k = i;; k += 32)
                if (unsigned bits = static_cast<unsigned>(_mm256_movemask_epi8(hits(k))))
                    return k + static_cast<std::size_t>(__builtin_ctz(bits));
        }
    }
    *cr = _mm256_movemask_epi8(crs) != 0;
    for (; i < n; i++) {
        if (p[i] == 0x01 || p[i] == 0x1A || (from && p[i] == 'F' && ((p + i)[-1] == '\n' || (p + i)[-1] == '\r')))
            return i;
        *cr = *cr || p[i] == '\r';
    }
    return n;
}

std::size_t findctl(const char *p, std::size_t n, bool *cr) { return scanctl<false>(p, n, cr); }
std::size_t findctlfrom(const char *p, std::size_t n, bool *cr) { return scanctl<true>(p, n, cr); }

// Index i in [1, n) of the first byte that follows a newline and is one of
// the N bytes of set, or npos. It reads up to TSPAD bytes past p + n, which
// the stream's windows have to spare, so that short stretches (such as the
// lines of a CR LF file, which come one window each) take one step like any
// other.
template <int N>
__attribute__((target("avx2"))) std::size_t findlinestart_avx2(const char *p, std::size_t n, const char *set)
{
    const __m256i nl = _mm256_set1_epi8('\n');
    __m256i want[N];
    for (int j = 0; j < N; j++)
        want[j] = _mm256_set1_epi8(set[j]);
    auto hits = [&](std::size_t k) __attribute__((target("avx2"))) {
        __m256i y = load32(p + k);
        __m256i first = _mm256_cmpeq_epi8(y, want[0]);
        for (int j = 1; j < N; j++)
            first = _mm256_or_si256(first, _mm256_cmpeq_epi8(y, want[j]));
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

// A search for one byte (a Subject line in an LF header) needs one compare.
std::size_t findlinestart_avx2(const char *p, std::size_t n, const char *set, std::size_t count)
{
    switch (count) {
    case 1:
        return findlinestart_avx2<1>(p, n, set);
    case 2:
        return findlinestart_avx2<2>(p, n, set);
    case 3:
        return findlinestart_avx2<3>(p, n, set);
    case 4:
        return findlinestart_avx2<4>(p, n, set);
    default:
        return findlinestart_avx2<TSSTOPMAX + 1>(p, n, set);
    }
}

// Copies p[0, n) to out without its CR bytes and returns how many it wrote.
// A step of 32 bytes that holds one CR, as a CR LF line does, takes a second
// store of the bytes after it; more go byte by byte. It reads up to TSPAD
// bytes past p + n, and out must have room for 64 bytes more than n.
__attribute__((target("avx2"))) std::size_t copynocr(const char *p, std::size_t n, char *out)
{
    const __m256i vcr = _mm256_set1_epi8('\r');
    std::size_t i = 0, o = 0;
    for (; i + 32 <= n; i += 32) {
        __m256i x = load32(p + i);
        unsigned crs = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, vcr)));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o), x);
        if (crs == 0) {
            o += 32;
        } else if ((crs & (crs - 1)) == 0) {
            std::size_t j = static_cast<std::size_t>(__builtin_ctz(crs));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o + j), load32(p + i + j + 1));
            o += 31;
        } else {
            for (std::size_t k = i; k < i + 32; k++) {
                out[o] = p[k];
                o += p[k] != '\r';
            }
        }
    }
    for (; i < n; i++) {
        out[o] = p[i];
        o += p[i] != '\r';
    }
    return o;
}
#else
constexpr bool haveavx2 = false;
std::size_t copynocr(const char *, std::size_t, char *) { return 0; }
std::size_t findctlfrom(const char *, std::size_t n, bool *) { return n; }
std::size_t findctl(const char *, std::size_t n, bool *cr)
{
    *cr = true;
    return n;
}
std::size_t findlinestart_avx2(const char *, std::size_t, const char *, std::size_t) { return npos; }
#endif

// Index i in [1, n) of the first byte that follows a newline and is one of
// the count bytes of set, or npos; p lies in a window of the stream.
std::size_t findlinestart(const char *p, std::size_t n, const char *set, std::size_t count)
{
    if (haveavx2)
        return findlinestart_avx2(p, n, set, count);
    for (std::size_t i = 1; i < n; i++) {
        const void *nl = std::memchr(p + i - 1, '\n', n - i);
        if (!nl)
            break;
        i = static_cast<std::size_t>(static_cast<const char *>(nl) - p) + 1;
        if (std::memchr(set, p[i], count))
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
    if (const void *z = std::memchr(pf->data, 0x1A, pf->rawlen))
        endat(pf, static_cast<std::size_t>(static_cast<const char *>(z) - pf->data));
}

// Extends the checked bytes up to the next 0x01, included, or to a Ctrl-Z.
void check(textstream *pf)
{
    // The 0x01 bytes of a separator come one window each.
    if (pf->data[pf->len] == 0x01) {
        pf->len++;
        pf->nocr = true;
        return;
    }
    if (haveavx2) {
        bool cr = true;
        std::size_t k;
        if (!pf->splitatfrom) {
            k = pf->len + findctl(pf->data + pf->len, pf->rawlen - pf->len, &cr);
        } else if (pf->len == 0 && (pf->data[0] == 'F' || pf->data[0] == 0x1A)) {
            k = 0;  // before an 'F' here, the byte is gone: it may be a newline
        } else if (pf->len == 0) {
            k = 1 + findctlfrom(pf->data + 1, pf->rawlen - 1, &cr);
            cr = cr || pf->data[0] == '\r';
        } else {
            k = pf->len + findctlfrom(pf->data + pf->len, pf->rawlen - pf->len, &cr);
        }
        pf->nocr = !cr && pf->pos == pf->len;
        if (k < pf->rawlen && pf->data[k] == 0x1A)
            endat(pf, k);
        pf->len = k < pf->rawlen ? k + 1 : k;
        return;
    }
    const void *a = std::memchr(pf->data + pf->len, 0x01, pf->rawlen - pf->len);
    pf->nocr = false;
    pf->len = a ? static_cast<std::size_t>(static_cast<const char *>(a) - pf->data) + 1 : pf->rawlen;
}

// Counts the 0x01 bytes in a row among the bytes checked from from on, as
// findmsg counts them, and notes where the first run of four ends.
void noteruns(textstream *pf, std::size_t from)
{
    int before = pf->ctlarun;
    pf->ctlarun = tsctlarun({pf->data + from, pf->len - from}, before);
    if (pf->ctlarun == 4 && before == 3)
        pf->runend = pf->base + static_cast<std::int64_t>(pf->len);
}

}  // namespace

// Passes the stored bytes s on without their CR bytes, which are never
// delivered: a CR LF body is gathered in large pieces, or, without AVX2,
// goes out a line a piece, but in one search.
static void passdelivered(std::string_view s, bool nocr, const sink *pass)
{
    if (!nocr && haveavx2) {
        constexpr std::size_t piece = 16 * 1024;
        char out[piece + 64];
        for (; !s.empty(); s.remove_prefix(std::min(s.size(), piece)))
            if (std::size_t n = copynocr(s.data(), std::min(s.size(), piece), out))
                sinkput(pass, out, n);
        return;
    }
    while (!s.empty()) {
        const void *c = nocr ? nullptr : std::memchr(s.data(), '\r', s.size());
        std::size_t n = c ? static_cast<std::size_t>(static_cast<const char *>(c) - s.data()) : s.size();
        if (n > 0)
            sinkput(pass, s.data(), n);
        s.remove_prefix(c ? n + 1 : n);
    }
}

// Bytes passed over are searched as stored: a CR LF mailbox is then
// searched in windows as long as an LF one, not a line at a time. In the
// stored bytes a line's first delivered byte follows its newline directly,
// unless CR bytes come between: a line start found at a CR is looked at
// again as the stream delivers it. The delivered bytes passed over go to
// pass, when given.
static int findlineraw(textstream *pf, std::string_view stops, bool atlinestart, const sink *pass)
{
    // A line start found at a CR is looked at again as delivered.
    char set[TSSTOPMAX + 1];
    std::memcpy(set, stops.data(), stops.size());
    set[stops.size()] = '\r';
    for (;;) {
        if (atlinestart) {
            std::string_view w = tswindow(pf, 1);
            if (w.empty())
                return -1;
            if (stops.find(w[0]) != std::string_view::npos)
                return static_cast<unsigned char>(w[0]);
        }
        std::string_view r = tsraw(pf);
        if (r.empty())
            return -1;
        std::size_t k = findlinestart(r.data(), r.size(), set, stops.size() + !pf->nocr);
        if (pass)
            passdelivered(r.substr(0, k == npos ? r.size() : k), pf->nocr, pass);
        if (k != npos) {
            tsskip(pf, k);
            if (r[k] != '\r')
                return static_cast<unsigned char>(r[k]);
            atlinestart = true;
            continue;
        }
        tsskip(pf, r.size());
        std::size_t last = r.find_last_not_of('\r');
        if (last != std::string_view::npos)
            atlinestart = r[last] == '\n';
        // No 0x01 right after a 0x01 starts a line.
        if (!pass && r.back() == 0x01)
            tsskipctla(pf, npos);
    }
}

int tsopen(textstream *pf, const char *path, std::size_t blocksize, bool usemap)
{
    if (!srcopen(&pf->src, path, blocksize, usemap))
        return 0;
    pf->base = 0;
    pf->pos = pf->len = pf->rawlen = pf->cr = 0;
    pf->ended = false;
    pf->err = 0;
    pf->data = pf->src.buf;
    pf->nocr = false;
    pf->watchruns = false;
    pf->splitatfrom = false;
    pf->ctlarun = 0;
    pf->runend = -1;
    pf->clearfrom = pf->clearto = 0;
    pf->endknown = false;
    pf->cancel = nullptr;
    return 1;
}

void tsclose(textstream *pf)
{
    srcclose(&pf->src);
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
        if (pf->cancel && pf->cancel->load(std::memory_order_relaxed)) {
            pf->err = TSCANCELLED;
            return 0;
        }
        pf->base += static_cast<std::int64_t>(pf->rawlen);
        pf->pos = pf->len = pf->rawlen = pf->cr = 0;
        std::int64_t seen = pf->src.seen;
        srcbytes b = srcnext(&pf->src, pf->base);
        if (pf->src.err) {
            pf->err = pf->src.err;
            return 0;
        }
        pf->data = b.data;
        pf->rawlen = b.len;
        pf->ended = b.len == 0;
        std::int64_t end = pf->base + static_cast<std::int64_t>(pf->rawlen);
        if (pf->onread && end > seen)
            pf->onread(pf->onreadctx, pf->src.fd, std::max(pf->base, seen),
                       static_cast<std::size_t>(end - std::max(pf->base, seen)));
        if (!haveavx2)
            endatctrlz(pf);
    }
    return 1;
}

std::size_t tsskipctla(textstream *pf, std::size_t most)
{
    // The trial counts runs as bytes are checked: those go the long way.
    if (pf->pos != pf->len || pf->watchruns)
        return 0;
    std::size_t n = 0, i = pf->len;
    while (n < most) {
        std::size_t k = i;
        while (k < pf->rawlen && pf->data[k] == '\r')
            k++;
        if (k == pf->rawlen || pf->data[k] != 0x01)
            break;
        i = k + 1;
        n++;
    }
    pf->pos = pf->len = i;
    return n;
}

int tsseek(textstream *pf, std::int64_t offset)
{
    if (offset < 0)
        return 0;
    pf->cr = 0;
    pf->nocr = false;
    // Bytes still in the window are the bytes the file holds there, and a
    // Ctrl-Z that cut them short is the first one after offset. They are
    // checked again from offset on, since a window holds one 0x01 at most.
    if (offset >= pf->base && offset <= pf->base + static_cast<std::int64_t>(pf->rawlen)) {
        pf->pos = pf->len = static_cast<std::size_t>(offset - pf->base);
        return 1;
    }
    srcbytes athand;
    if (!srcseek(&pf->src, offset, &athand))
        return 0;
    pf->base = offset;
    pf->pos = pf->len = 0;
    pf->data = athand.data;
    pf->rawlen = athand.len;
    pf->ended = false;
    if (!haveavx2)
        endatctrlz(pf);
    return 1;
}

int tschecksize(textstream *pf)
{
    if (srccheck(&pf->src))
        return 1;
    pf->err = TSTRUNCATED;
    return 0;
}

std::string_view tswindow(textstream *pf, std::size_t lookahead)
{
    for (;;) {
        if (pf->pos == pf->len && !tsfill(pf))
            return {};
        if (pf->data[pf->pos] == '\r') {
            pf->pos++;
            continue;
        }
        if (pf->nocr)
            pf->cr = pf->len;
        if (pf->cr <= pf->pos) {
            std::size_t end = std::min(pf->len, pf->pos + lookahead);
            const void *c = std::memchr(pf->data + pf->pos, '\r', end - pf->pos);
            pf->cr = c ? static_cast<std::size_t>(static_cast<const char *>(c) - pf->data) : end;
        }
        return {pf->data + pf->pos, pf->cr - pf->pos};
    }
}

int tsfindline(textstream *pf, std::string_view stops, bool atlinestart, const sink *pass)
{
    return findlineraw(pf, stops, atlinestart, pass);
}

void tshold(textstream *pf, tsplace *at)
{
    std::memcpy(at->state, pf, sizeof at->state);
    srchold(&pf->src);
}

int tsreturn(textstream *pf, const tsplace *at)
{
    // A read error met on the way stands: the bytes after it never come.
    int err = pf->err;
    std::memcpy(static_cast<void *>(pf), at->state, sizeof at->state);
    if (!pf->err)
        pf->err = err;
    srcrelease(&pf->src);
    return !pf->err;
}

void tswatchruns(textstream *pf, bool on)
{
    pf->watchruns = on;
}

// One read of tspeek's: what the stream holds at offset, or a read there.
// A pipe is read ahead as far as asked, whatever its writer's cuts, and
// what is read is kept for the stream.
static long peekonce(textstream *pf, std::int64_t offset, char *buf, std::size_t n)
{
    std::int64_t held = pf->base + static_cast<std::int64_t>(pf->rawlen);
    if (offset >= pf->base && offset < held) {
        std::size_t k = std::min(n, static_cast<std::size_t>(held - offset));
        std::memcpy(buf, pf->data + (offset - pf->base), k);
        return static_cast<long>(k);
    }
    return srcpread(&pf->src, offset, buf, n);
}

long tspeek(textstream *pf, std::int64_t offset, char *buf, std::size_t n)
{
    std::size_t done = 0;
    while (done < n) {
        long got = peekonce(pf, offset + static_cast<std::int64_t>(done), buf + done, n - done);
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<long>(done);
}

std::int64_t tsdataend(textstream *pf, std::int64_t from, std::int64_t to)
{
    if (from < pf->clearfrom || from > pf->clearto) {
        pf->clearfrom = pf->clearto = from;
        pf->endknown = false;
    }
    char buf[16 * 1024];
    while (!pf->endknown && pf->clearto < to) {
        long n = tspeek(pf, pf->clearto, buf, static_cast<std::size_t>(std::min<std::int64_t>(sizeof buf, to - pf->clearto)));
        if (n < 0)
            return -1;
        const void *z = std::memchr(buf, 0x1A, static_cast<std::size_t>(n));
        pf->clearto += z ? static_cast<const char *>(z) - buf : n;
        pf->endknown = n == 0 || z;
    }
    return std::min(pf->clearto, to);
}
