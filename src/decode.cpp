// SPDX-License-Identifier: MIT
// Decoding the joined text: uuencode's classic form (begin ... ` ... end)
// and its base64 form (begin-base64 ... ====).
//
// A line is taken as Python's binascii takes it: a2b_uu for the classic
// form, a2b_base64 in strict mode for base64. Lines come in pieces of any
// size and may be of any length, so each line is worked on where it lies
// when it is whole in a piece, gathered when a piece cuts it, and fed byte
// by byte only when it outgrows what is gathered. The byte-by-byte machine
// is the statement of the rules; the whole-line paths take the common lines
// faster and hand anything unusual to it.

#include <cstddef>
#include <cstdio>
#include <cstring>
#if defined(__GNUC__) && defined(__x86_64__) && !defined(_WIN32) && !defined(PARTJOIN_NO_AVX2)
#include <immintrin.h>
#define DECODE_AVX2 1
#endif

#include "partjoin.h"

namespace {

enum phase { SEEKBEGIN, UUDATA, B64DATA, WANTEND, FINISHED };
// Where a part stands with text around its encoded lines.
enum run { BEFORERUN, INRUN, AFTERRUN };
enum pending { NOPENDING, SHORTLINE, CUTLINE };
enum fault { NOFAULT, DAMAGED, NOEND };
// Base64 padding so far in a line: none, '=' after whole quads (only more
// '=' may follow), one '=' after two characters (one more must follow),
// padding complete (the line must end).
enum padding { NOPAD, PADQUAD, PADHALF, PADDONE };

constexpr std::size_t CARRYMAX = decoder::CARRYMAX;
constexpr std::size_t OUTFLUSH = decoder::OUTFLUSH;
constexpr std::size_t B64FAST = decoder::B64FAST;
constexpr std::size_t HEADMAX = decoder::HEADMAX;

constexpr unsigned char NOTDATA = 0xFF;

// Value of a classic character in data position; NOTDATA when out of range.
// a2b_uu reads CR as a zero; LF never stands inside a line.
struct uutable {
    unsigned char value[256];
    constexpr uutable() : value()
    {
        for (int c = 0; c < 256; c++)
            value[c] = c >= ' ' && c <= '`' ? static_cast<unsigned char>((c - ' ') & 63) : NOTDATA;
        value[static_cast<unsigned char>('\r')] = 0;
    }
};
constexpr uutable uuvalue;

struct b64table {
    unsigned char value[256];
    constexpr b64table() : value()
    {
        const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int c = 0; c < 256; c++)
            value[c] = NOTDATA;
        for (int i = 0; i < 64; i++)
            value[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    }
};
constexpr b64table b64value;

inline unsigned char byteat(const char *p, std::size_t i) { return static_cast<unsigned char>(p[i]); }

void flushout(decoder *d)
{
    if (d->outlen != 0 && d->writing)
        d->dest.put(d->dest.ctx, d->out, d->outlen);
    d->outlen = 0;
}

void putbyte(decoder *d, unsigned v)
{
    d->out[d->outlen++] = static_cast<char>(v);
}

#ifdef DECODE_AVX2
const bool haveavx2 = __builtin_cpu_supports("avx2");

// 1 when the 32 bytes at p all lie in ' ' to '`'.
__attribute__((target("avx2"))) inline int uurange32(const char *p)
{
    __m256i x = _mm256_sub_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)), _mm256_set1_epi8(' '));
    __m256i top = _mm256_set1_epi8(0x40);
    return _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(x, top), top)) == -1;
}

__attribute__((target("avx2"))) int inuurange_avx2(const char *p, std::size_t n)
{
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32)
        if (!uurange32(p + i))
            return 0;
    if (i < n && n >= 32)
        return uurange32(p + n - 32);
    for (; i < n; i++)
        if (uuvalue.value[byteat(p, i)] == NOTDATA || p[i] == '\r')
            return 0;
    return 1;
}

// 32 classic characters to 24 bytes, as the base64 vector decoders pack:
// pairs of 6-bit values into 12 bits, pairs of those into 24, then the
// three bytes of each word in order. Stores 32 bytes.
__attribute__((target("avx2"))) inline void uudecode32(const char *p, char *dst)
{
    __m256i v = _mm256_and_si256(
        _mm256_sub_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)), _mm256_set1_epi8(' ')),
        _mm256_set1_epi8(63));
    __m256i pairs = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
    __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    __m256i bytes = _mm256_shuffle_epi8(
        words, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10, 9, 8,
                                14, 13, 12, -1, -1, -1, -1));
    bytes = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), bytes);
}

// A run of lines of 45 bytes, as uuencode writes all but the last: checked
// and decoded two overlapping vectors a line. Returns where the run ends.
__attribute__((target("avx2"))) const char *takefullrun(const char *p, const char *end, char *out, std::size_t *outlen,
                                                        int writing)
{
    const __m256i space = _mm256_set1_epi8(' '), top = _mm256_set1_epi8(0x40);
    while (end - p >= 62 && p[0] == 'M' && p[61] == '\n' && *outlen < OUTFLUSH) {
        __m256i a = _mm256_sub_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 1)), space);
        __m256i b = _mm256_sub_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 29)), space);
        __m256i ok = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_max_epu8(a, top), top),
                                      _mm256_cmpeq_epi8(_mm256_max_epu8(b, top), top));
        if (_mm256_movemask_epi8(ok) != -1)
            break;
        if (writing) {
            uudecode32(p + 1, out + *outlen);
            uudecode32(p + 29, out + *outlen + 21);
            *outlen += 45;
        }
        p += 62;
    }
    return p;
}
#else
constexpr bool haveavx2 = false;
int inuurange_avx2(const char *, std::size_t) { return 0; }
void uudecode32(const char *, char *) {}
const char *takefullrun(const char *p, const char *, char *, std::size_t *, int) { return p; }
#endif

// 1 when p[0, n) all lie in ' ' to '`'.
int inuurange(const char *p, std::size_t n)
{
    if (haveavx2)
        return inuurange_avx2(p, n);
    unsigned seen = 0;
    for (std::size_t i = 0; i < n; i++)
        seen |= uuvalue.value[byteat(p, i)] | (p[i] == '\r' ? NOTDATA : 0);
    return !(seen & 0x80);
}

// Decodes need checked classic characters at dst; writes up to 32 bytes
// more than they make.
void decodeuu(const char *s, unsigned need, char *dst)
{
    unsigned done = 0;
    if (haveavx2 && need >= 32) {
        for (; done + 32 <= need; done += 32)
            uudecode32(s + done, dst + done / 4 * 3);
        if (done < need) {
            unsigned off = (need - 32) & ~3u;
            uudecode32(s + off, dst + off / 4 * 3);
            done = off + 32;
        }
    }
    for (; done < need; done += 4) {
        unsigned v = 0;
        for (unsigned k = 0; k < 4; k++)
            v = v << 6 | (done + k < need ? (byteat(s, done + k) - ' ') & 63u : 0);
        char *d = dst + done / 4 * 3;
        d[0] = static_cast<char>(v >> 16);
        d[1] = static_cast<char>(v >> 8);
        d[2] = static_cast<char>(v);
    }
}

void failat(decoder *d, int why)
{
    d->fault = why;
}

// Starts the byte-by-byte state of a line.
void resetline(decoder *d)
{
    d->col = 0;
    d->bad = 0;
    d->endmatch = 1;
    d->uulen = d->uuneed = d->uuput = 0;
    d->acc = d->bits = 0;
    d->quad = 0;
    d->pad = NOPAD;
    d->headlen = 0;
    d->linestart = d->outlen;
}

void takebeginline(decoder *d, const char *p, std::size_t n)
{
    std::size_t at;
    int form;
    if (n >= 13 && std::memcmp(p, "begin-base64 ", 13) == 0) {
        at = 13;
        form = B64DATA;
    } else if (n >= 6 && std::memcmp(p, "begin ", 6) == 0) {
        at = 6;
        form = UUDATA;
    } else {
        return;
    }
    std::size_t modeat = at;
    while (at < n && at - modeat < DECODEMODEMAX && p[at] >= '0' && p[at] <= '7')
        at++;
    if (at == modeat || at + 1 >= n || p[at] != ' ')
        return;
    std::memcpy(d->mode, p + modeat, at - modeat);
    d->mode[at - modeat] = 0;
    at++;
    std::size_t namelen = n - at < DECODENAMEMAX ? n - at : DECODENAMEMAX;
    std::memcpy(d->name, p + at, namelen);
    d->name[namelen] = 0;
    d->phase = form;
    d->b64len = 0;
    d->run = INRUN;
    d->beginpart = d->part;
}

// The line is judged by what the head holds: its first HEADMAX bytes.
void takeheadline(decoder *d, const char *p, std::size_t n, std::int64_t full)
{
    if (d->phase == SEEKBEGIN)
        takebeginline(d, p, n);
    else if (full == 3 && std::memcmp(p, "end", 3) == 0)
        d->phase = FINISHED;
    else
        failat(d, NOEND);
}

// Six more bits of a classic line; each whole byte goes out.
void takeuusix(decoder *d, unsigned v)
{
    d->acc = d->acc << 6 | v;
    d->bits += 6;
    if (d->bits >= 8) {
        d->bits -= 8;
        putbyte(d, d->acc >> d->bits);
        d->acc &= (1u << d->bits) - 1;
        d->uuput++;
    }
}

void feeduu(decoder *d, unsigned char c)
{
    if (d->col == 0) {
        d->uulen = (c - ' ') & 63u;
        d->uuneed = (4 * d->uulen + 2) / 3;
        d->endmatch = c == 'e';
    } else {
        if (d->col < 3)
            d->endmatch = d->endmatch && c == "end"[d->col];
        else
            d->endmatch = 0;
        if (d->col <= d->uuneed) {
            unsigned v = uuvalue.value[c];
            if (v == NOTDATA) {
                d->bad = 1;
                v = 0;
            }
            takeuusix(d, v);
        } else if (c != ' ' && c != '`' && c != '\r') {
            d->bad = 1;
        }
    }
    d->col++;
}

void feedb64(decoder *d, unsigned char c)
{
    if (d->col < 4)
        d->endmatch = d->endmatch && c == '=';
    else
        d->endmatch = 0;
    if (c == '=') {
        if (d->col == 0 || d->pad == PADDONE || d->quad == 1)
            d->bad = 1;
        else if (d->quad == 0)
            d->pad = PADQUAD;
        else if (d->quad == 2)
            d->pad = d->pad == PADHALF ? PADDONE : PADHALF;
        else
            d->pad = PADDONE;
    } else {
        unsigned v = b64value.value[c];
        if (v == NOTDATA || d->pad != NOPAD) {
            d->bad = 1;
            v = 0;
        }
        switch (d->quad) {
        case 0:
            d->acc = v;
            break;
        case 1:
            putbyte(d, d->acc << 2 | v >> 4);
            d->acc = v & 15;
            break;
        case 2:
            putbyte(d, d->acc << 4 | v >> 2);
            d->acc = v & 3;
            break;
        default:
            putbyte(d, d->acc << 6 | v);
            break;
        }
        d->quad = (d->quad + 1) & 3;
        if (d->outlen >= OUTFLUSH)
            flushout(d);
    }
    d->col++;
}

void feedbytes(decoder *d, const char *p, std::size_t n)
{
    if (d->skipline)
        return;
    switch (d->phase) {
    case UUDATA:
        for (std::size_t i = 0; i < n; i++)
            feeduu(d, byteat(p, i));
        break;
    case B64DATA:
        for (std::size_t i = 0; i < n; i++)
            feedb64(d, byteat(p, i));
        break;
    case SEEKBEGIN:
    case WANTEND: {
        std::size_t room = HEADMAX - d->headlen;
        std::size_t k = n < room ? n : room;
        std::memcpy(d->head + d->headlen, p, k);
        d->headlen += k;
        d->col += static_cast<std::int64_t>(n);
        break;
    }
    default:
        break;
    }
}

void endline(decoder *d)
{
    if (d->skipline) {
        d->skipline = 0;
        return;
    }
    switch (d->phase) {
    case UUDATA:
        if (d->endmatch && d->col == 3) {
            d->outlen = d->linestart;
            d->phase = FINISHED;
            return;
        }
        // An empty line has lost its length character: binascii reads one
        // past the line there.
        if (d->col == 0)
            d->bad = 1;
        if (d->bad) {
            d->outlen = d->linestart;
            failat(d, DAMAGED);
            return;
        }
        // A line cut short is padded with zeros, as mailers strip spaces.
        while (d->uuput < d->uulen)
            takeuusix(d, 0);
        if (d->uulen == 0)
            d->phase = WANTEND;
        break;
    case B64DATA:
        if (d->endmatch && d->col == 4) {
            d->phase = FINISHED;
            return;
        }
        if (d->bad || d->pad == PADHALF || (d->pad == NOPAD && d->quad != 0))
            failat(d, DAMAGED);
        break;
    case SEEKBEGIN:
    case WANTEND:
        takeheadline(d, d->head, d->headlen, d->col);
        break;
    default:
        break;
    }
    if (d->outlen >= OUTFLUSH)
        flushout(d);
}

// A whole classic line as uuencode writes it; 0 hands it to the byte-by-byte
// machine.
int takeuufast(decoder *d, const char *p, std::size_t n)
{
    if (n == 0)
        return 0;
    unsigned len = (byteat(p, 0) - ' ') & 63u;
    unsigned need = (4 * len + 2) / 3;
    if (n - 1 < need || !inuurange(p + 1, need))
        return 0;
    for (std::size_t i = 1 + need; i < n; i++)
        if (p[i] != ' ' && p[i] != '`')
            return 0;
    if (d->writing) {
        decodeuu(p + 1, need, d->out + d->outlen);
        d->outlen += len;
        if (d->outlen >= OUTFLUSH)
            flushout(d);
    }
    if (len == 0)
        d->phase = WANTEND;
    return 1;
}

// A whole base64 line of whole quads, padded only at its end.
int takeb64fast(decoder *d, const char *p, std::size_t n)
{
    if (n % 4 != 0 || n > B64FAST)
        return 0;
    if (n == 0)
        return 1;
    std::size_t pads = p[n - 1] != '=' ? 0 : p[n - 2] != '=' ? 1 : 2;
    std::size_t data = n - pads;
    unsigned seen = 0;
    for (std::size_t i = 0; i < data; i++)
        seen |= b64value.value[byteat(p, i)];
    if (seen & 0x80)
        return 0;
    if (d->writing) {
        char *o = d->out + d->outlen;
        for (std::size_t i = 0; i + 4 <= data; i += 4, o += 3) {
            unsigned v = b64value.value[byteat(p, i)] << 18 | b64value.value[byteat(p, i + 1)] << 12 |
                         b64value.value[byteat(p, i + 2)] << 6 | b64value.value[byteat(p, i + 3)];
            o[0] = static_cast<char>(v >> 16);
            o[1] = static_cast<char>(v >> 8);
            o[2] = static_cast<char>(v);
        }
        if (pads) {
            unsigned v = b64value.value[byteat(p, n - 4)] << 18 | b64value.value[byteat(p, n - 3)] << 12 |
                         (pads == 1 ? b64value.value[byteat(p, n - 2)] << 6 : 0);
            o[0] = static_cast<char>(v >> 16);
            if (pads == 1)
                o[1] = static_cast<char>(v >> 8);
            o += 3 - pads;
        }
        d->outlen = static_cast<std::size_t>(o - d->out);
        if (d->outlen >= OUTFLUSH)
            flushout(d);
    }
    d->b64len = n;
    return 1;
}

// A line whole in memory, begun where lineno says.
void takeline(decoder *d, const char *p, std::size_t n)
{
    switch (d->phase) {
    case UUDATA:
        if (takeuufast(d, p, n))
            return;
        break;
    case B64DATA:
        if (takeb64fast(d, p, n))
            return;
        break;
    case SEEKBEGIN:
    case WANTEND:
        takeheadline(d, p, n < HEADMAX ? n : HEADMAX, static_cast<std::int64_t>(n));
        return;
    default:
        return;
    }
    resetline(d);
    feedbytes(d, p, n);
    endline(d);
}


// What a whole line is to the data: a classic or base64 data line (whole,
// or needing padding), the line of length 0, the end line, or none.
enum linekind { NOTDATA_LINE, DATALINE, ZEROLINE, ENDLINE };

struct lineclass {
    int kind;
    bool full;    // as long as the first data line, or longer
    bool padded;  // classic: shorter than its length character says
};

lineclass classifyuu(const decoder *d, const char *p, std::size_t n)
{
    if (n == 3 && std::memcmp(p, "end", 3) == 0)
        return {ENDLINE, false, false};
    if (n == 0)
        return {NOTDATA_LINE, false, false};
    unsigned len = (byteat(p, 0) - ' ') & 63u;
    std::size_t need = (4 * len + 2) / 3;
    std::size_t have = n - 1 < need ? n - 1 : need;
    for (std::size_t i = 1; i <= have; i++)
        if (uuvalue.value[byteat(p, i)] == NOTDATA)
            return {NOTDATA_LINE, false, false};
    for (std::size_t i = 1 + need; i < n; i++)
        if (p[i] != ' ' && p[i] != '`' && p[i] != '\r')
            return {NOTDATA_LINE, false, false};
    if (len == 0)
        return {ZEROLINE, false, false};
    return {DATALINE, d->fullchar == 0 || len >= d->fullchar, n - 1 < need};
}

lineclass classifyb64(const decoder *d, const char *p, std::size_t n)
{
    if (n == 4 && std::memcmp(p, "====", 4) == 0)
        return {ENDLINE, false, false};
    // A line that decodes, as the decoder takes it: alphabet characters,
    // then padding only at the end, "=" after three of a quad, "==" after
    // two, or any number after whole quads.
    std::size_t data = n;
    while (data > 0 && p[data - 1] == '=')
        data--;
    std::size_t pads = n - data;
    bool padded = pads == 0 ? data % 4 == 0 : data % 4 == 0 ? data > 0 : (data % 4 == 2 && pads == 2) || (data % 4 == 3 && pads == 1);
    if (n == 0 || !padded)
        return {NOTDATA_LINE, false, false};
    for (std::size_t i = 0; i < data; i++)
        if (b64value.value[byteat(p, i)] == NOTDATA)
            return {NOTDATA_LINE, false, false};
    return {DATALINE, d->fulllen == 0 || n >= d->fulllen, false};
}

// A damaged line at an earlier place.
void damagedat(decoder *d, std::int32_t part, std::int64_t line)
{
    d->linepart = part;
    d->lineno = line;
    failat(d, DAMAGED);
}

// What a data line of the first line's length would look like: a line
// that long (or, classic, beginning with that length) that is no data line
// is a damaged one.
bool lookslikefull(const decoder *d, const char *p, std::size_t n)
{
    if (d->phase == UUDATA) {
        if (d->fullchar == 0)
            return false;
        std::size_t fulln = 1 + (4 * d->fullchar + 2) / 3;
        return n == fulln || (n > fulln && ((byteat(p, 0) - ' ') & 63u) == d->fullchar);
    }
    return d->fulllen != 0 && (n == d->fulllen || (n > d->fulllen && !std::memchr(p, ' ', n)));
}

// 1 when every byte is one the encoding writes in its lines.
bool inalphabet(const decoder *d, const char *p, std::size_t n)
{
    for (std::size_t i = 0; i < n; i++) {
        unsigned char c = byteat(p, i);
        if (d->phase == UUDATA ? uuvalue.value[c] == NOTDATA : b64value.value[c] == NOTDATA && c != '=')
            return false;
    }
    return true;
}

// Words, as a cut line or a sentence has them: a space between two other bytes.
bool haswords(const char *p, std::size_t n)
{
    for (std::size_t i = 1; i + 1 < n; i++)
        if (p[i] == ' ' && p[i - 1] != ' ' && p[i + 1] != ' ')
            return true;
    return false;
}

// The encoded lines of this part have ended; the last one must have been whole.
void endrun(decoder *d)
{
    d->run = AFTERRUN;
    if (d->pending == CUTLINE)
        damagedat(d, d->pendpart, d->pendline);
}

// A data line to be taken, as its class says: what may follow it.
void takedata(decoder *d, const char *p, std::size_t n, lineclass c)
{
    if (d->pending == SHORTLINE && c.kind == DATALINE) {
        damagedat(d, d->pendpart, d->pendline);
        return;
    }
    // An empty part is harmless only when the data ended before it.
    if (d->emptypart && c.kind == DATALINE) {
        damagedat(d, d->emptypart, 1);
        return;
    }
    d->emptypart = 0;
    d->run = INRUN;
    d->sawdata = 1;
    if (c.kind == DATALINE) {
        if (d->fullchar == 0 && d->phase == UUDATA)
            d->fullchar = (byteat(p, 0) - ' ') & 63u;
        if (d->fulllen == 0 && d->phase == B64DATA)
            d->fulllen = n;
        d->pending = !c.full ? SHORTLINE : c.padded ? CUTLINE : NOPENDING;
        d->pendpart = d->part;
        d->pendline = d->lineno;
    } else {
        d->pending = NOPENDING;
    }
    takeline(d, p, n);
}

// Before the first data line is known, one that begins a later part's
// encoded lines: whole, and the part's first line or as long as data lines
// are.
bool startsdata(const decoder *d, const char *, std::size_t n, lineclass c)
{
    return !c.padded && (d->lineno == 1 || n >= 20);
}

// A line longer than CARRYMAX: seen whole or fed byte by byte, depending
// on the pieces, so judged by its first byte alone. Outside the encoded
// lines it is data when it begins as one would (classic: the first line's
// length; base64: a character of the alphabet), and then it must decode;
// text otherwise. After the text that ended a part's data, such a line is
// the damage. 1: decode it; 0: pass it over; -1: damaged.
int takelongline(decoder *d, unsigned char first)
{
    bool dataish = d->phase == UUDATA ? d->fullchar == 0 || ((first - ' ') & 63u) == d->fullchar
                                      : b64value.value[first] != NOTDATA;
    if (d->run == AFTERRUN && dataish) {
        damagedat(d, d->part, d->endedline);
        return -1;
    }
    if (d->run != INRUN && !dataish)
        return 0;
    if (d->pending == SHORTLINE || d->emptypart) {
        damagedat(d, d->pending == SHORTLINE ? d->pendpart : d->emptypart, d->pending == SHORTLINE ? d->pendline : 1);
        return -1;
    }
    unsigned len = (first - ' ') & 63u;
    if (d->phase == UUDATA && d->fullchar == 0)
        d->fullchar = len;
    if (d->phase == B64DATA && d->fulllen == 0)
        d->fulllen = CARRYMAX;
    d->run = INRUN;
    d->sawdata = 1;
    d->emptypart = 0;
    d->pending = d->phase == UUDATA && len < d->fullchar ? SHORTLINE : NOPENDING;
    d->pendpart = d->part;
    d->pendline = d->lineno;
    return 1;
}

// A whole line of a part, with text around the encoded lines passed over.
void textline(decoder *d, const char *p, std::size_t n)
{
    if (d->phase == WANTEND) {
        // After the line of length 0 no data can be lost: text may stand
        // before "end".
        if (n == 3 && std::memcmp(p, "end", 3) == 0)
            takeline(d, p, n);
        return;
    }
    if (d->phase != UUDATA && d->phase != B64DATA) {
        takeline(d, p, n);
        return;
    }
    if (n > CARRYMAX) {
        if (takelongline(d, byteat(p, 0)) > 0)
            takeline(d, p, n);
        return;
    }
    lineclass c = d->phase == UUDATA ? classifyuu(d, p, n) : classifyb64(d, p, n);
    switch (d->run) {
    case BEFORERUN:
        if (c.kind == DATALINE && c.full && (d->fullchar != 0 || d->fulllen != 0 || startsdata(d, p, n, c))) {
            takedata(d, p, n, c);
        } else if (c.kind == ZEROLINE || c.kind == ENDLINE) {
            // A short last data line would stand before this one.
            if (d->suspectline)
                damagedat(d, d->part, d->suspectline);
            else
                takedata(d, p, n, c);
        } else if (c.kind == DATALINE) {
            // A short line: the last data line, when nothing stands before it.
            if (d->lineno == 1 && !c.padded)
                takedata(d, p, n, c);
            else if (!d->suspectline)
                d->suspectline = d->lineno;
        } else if (n != 0 && (lookslikefull(d, p, n) || !(haswords(p, n) || !inalphabet(d, p, n)))) {
            failat(d, DAMAGED);
        }
        return;
    case INRUN:
        if (c.kind != NOTDATA_LINE) {
            takedata(d, p, n, c);
        } else if (n == 0) {
            d->endedline = d->lineno;
            endrun(d);
        } else if (lookslikefull(d, p, n) || !haswords(p, n)) {
            failat(d, DAMAGED);
        } else {
            d->endedline = d->lineno;
            endrun(d);
        }
        return;
    default:
        // More data after the text: the line that ended the run was damaged.
        if ((c.kind == DATALINE && c.full) || ((c.kind == ZEROLINE || c.kind == ENDLINE) && d->pending != SHORTLINE))
            damagedat(d, d->part, d->endedline);
        else if (c.kind == ZEROLINE || c.kind == ENDLINE)
            takedata(d, p, n, c);
        return;
    }
}

// The end of a part's body: a part after the begin line's that should
// carry data but has no encoded line at all is damaged at its line 1.
void textendpart(decoder *d)
{
    if (!d->text || d->fault != NOFAULT || (d->phase != UUDATA && d->phase != B64DATA))
        return;
    if (d->run == INRUN && d->pending == CUTLINE)
        damagedat(d, d->pendpart, d->pendline);
    else if (d->lines == 0 && d->part != d->beginpart && !d->emptypart)
        d->emptypart = d->part;
    else if (!d->sawdata && d->lines != 0 && d->part != d->beginpart && d->pending != SHORTLINE)
        damagedat(d, d->part, 1);
}

// Whether the line goes to textline rather than the plain rules.
bool textapplies(const decoder *d)
{
    return d->text && (d->phase == UUDATA || d->phase == B64DATA || d->phase == WANTEND);
}

void beginline(decoder *d)
{
    d->linepart = d->part;
    d->lineno = ++d->lines;
}


// From here on the cut line is fed byte by byte: it has outgrown the carry.
void streamcut(decoder *d, const char *p, std::size_t n)
{
    d->streaming = 1;
    resetline(d);
    if (textapplies(d) && (d->phase == WANTEND || takelongline(d, byteat(p, 0)) <= 0)) {
        d->skipline = 1;
        return;
    }
    feedbytes(d, p, n);
}

// A line cut by a piece, its newline now met (or the text ended).
void endcutline(decoder *d)
{
    if (d->streaming) {
        d->streaming = 0;
        endline(d);
    } else if (d->carrylen != 0) {
        std::size_t len = d->carrylen;
        d->carrylen = 0;
        if (textapplies(d))
            textline(d, d->carry, len);
        else
            takeline(d, d->carry, len);
    }
}

// Goes on with a line begun in an earlier piece. Returns where the next
// line begins, or null when this piece ends before the newline too.
const char *finishcutline(decoder *d, const char *p, std::size_t n)
{
    // A CR LF mailbox cuts every line just before its newline.
    const char *nl = p[0] == '\n' ? p : static_cast<const char *>(std::memchr(p, '\n', n));
    std::size_t k = nl ? static_cast<std::size_t>(nl - p) : n;
    if (!d->streaming && d->carrylen + k > CARRYMAX) {
        streamcut(d, d->carry, d->carrylen);
        d->carrylen = 0;
    }
    if (d->streaming) {
        feedbytes(d, p, k);
    } else {
        std::memcpy(d->carry + d->carrylen, p, k);
        d->carrylen += k;
    }
    if (!nl)
        return nullptr;
    endcutline(d);
    return nl + 1;
}

// Keeps the start of a line that the piece cuts, to go on with it in the next.
void carrycut(decoder *d, const char *p, std::size_t n)
{
    if (n <= CARRYMAX) {
        std::memcpy(d->carry, p, n);
        d->carrylen = n;
    } else {
        streamcut(d, p, n);
    }
}

// Classic lines of 45 bytes from p on, taken by the vector path; returns
// where they end.
const char *takefullruns(decoder *d, const char *p, const char *end)
{
    const char *q = takefullrun(p, end, d->out, &d->outlen, d->writing);
    d->lines += (q - p) / 62;
    if (d->outlen >= OUTFLUSH)
        flushout(d);
    return q;
}

// Takes the line at p whole when it ends where the encoder would have put
// its newline; returns its length with the newline, or 0 when it doesn't.
std::size_t takeguessedline(decoder *d, const char *p, std::size_t left)
{
    // The checks of the line's characters make sure there is no newline
    // before the guess (the length character is not checked: an empty
    // line has no guess).
    std::size_t guess = d->phase == UUDATA ? p[0] == '\n' ? left : 1 + (((byteat(p, 0) - ' ') & 63u) + 2) / 3 * 4
                        : d->phase == B64DATA ? d->b64len
                                              : left;
    if (guess < left && p[guess] == '\n' &&
        (d->phase == UUDATA ? takeuufast(d, p, guess) : d->phase == B64DATA && takeb64fast(d, p, guess)))
        return guess + 1;
    return 0;
}

// The lines from p to end; the last one, when the piece cuts it, is carried.
void takelines(decoder *d, const char *p, const char *end)
{
    while (p < end && d->fault == NOFAULT && d->phase != FINISHED) {
        bool text = textapplies(d);
        // Within a run of whole lines of 45 bytes, the text rules ask nothing more.
        if (haveavx2 && d->phase == UUDATA && p[0] == 'M' &&
            (!text || (d->run == INRUN && d->pending == NOPENDING && d->fullchar == 'M' - ' '))) {
            p = takefullruns(d, p, end);
            if (p == end)
                break;
        }
        beginline(d);
        std::size_t left = static_cast<std::size_t>(end - p);
        // Within the encoded lines, a whole line as long as the first asks
        // nothing more of the text rules either.
        if (!text || (d->run == INRUN && d->pending == NOPENDING && d->emptypart == 0 &&
                      (d->phase == B64DATA ? d->fulllen != 0
                                           : d->phase == UUDATA && d->fullchar != 0 && p[0] != '\n' &&
                                                 ((byteat(p, 0) - ' ') & 63u) >= d->fullchar))) {
            if (std::size_t used = takeguessedline(d, p, left)) {
                d->sawdata = 1;
                p += used;
                continue;
            }
        }
        const char *nl = static_cast<const char *>(std::memchr(p, '\n', left));
        if (!nl) {
            carrycut(d, p, left);
            return;
        }
        if (text)
            textline(d, p, static_cast<std::size_t>(nl - p));
        else
            takeline(d, p, static_cast<std::size_t>(nl - p));
        p = nl + 1;
    }
}

}  // namespace

const char *decodename(const decoder *d) { return d->name; }
const char *decodemode(const decoder *d) { return d->mode; }

void decodestart(decoder *d, int writing, sink out)
{
    d->writing = writing;
    d->dest = out;
    d->phase = SEEKBEGIN;
    d->fault = NOFAULT;
    d->part = d->linepart = 0;
    d->lines = d->lineno = 0;
    d->carrylen = 0;
    d->streaming = 0;
    d->outlen = 0;
    d->b64len = 0;
    d->name[0] = d->mode[0] = 0;
    d->text = 0;
    d->run = INRUN;
    d->sawdata = 0;
    d->beginpart = 0;
    d->fullchar = 0;
    d->fulllen = 0;
    d->pending = NOPENDING;
    d->pendpart = 0;
    d->pendline = d->endedline = d->suspectline = 0;
    d->skipline = 0;
    d->emptypart = 0;
}

void decodetext(decoder *d) { d->text = 1; }

void decodepart(decoder *d, std::int32_t part)
{
    if (d->text) {
        // A body's last line ends with the body.
        if (d->fault == NOFAULT && d->phase != FINISHED)
            endcutline(d);
        if (d->part > 0)
            textendpart(d);
        d->carrylen = 0;
        d->streaming = d->skipline = 0;
        d->run = BEFORERUN;
        d->sawdata = 0;
        d->endedline = d->suspectline = 0;
    }
    d->part = part;
    // A body that ended without a newline runs on into this one.
    d->lines = d->carrylen != 0 || d->streaming ? 1 : 0;
}

int decodestopped(const decoder *d) { return d->fault != NOFAULT; }

void decodeadopt(decoder *to, const decoder *from)
{
    sink dest = to->dest;
    // The buffers last, and only what they hold.
    std::memcpy(static_cast<void *>(to), from, offsetof(decoder, carry));
    std::memcpy(to->carry, from->carry, from->carrylen);
    std::memcpy(to->out, from->out, from->outlen);
    to->dest = dest;
}

// Left out: the part each is at; where the bytes go and those held so far
// (outlen, out), which change only how they go out; the line's own state
// (col to headlen), set afresh at each line, as is where it began
// (linepart, lineno), which only a fault tells; and what a pending line
// was, when there is none.
int decodesamestart(const decoder *a, const decoder *b)
{
    if (a->fault != NOFAULT || b->fault != NOFAULT || a->carrylen != 0 || b->carrylen != 0)
        return 0;
    return a->writing == b->writing && a->phase == b->phase && a->lines == b->lines &&
           a->streaming == b->streaming && a->b64len == b->b64len && a->text == b->text && a->run == b->run &&
           a->sawdata == b->sawdata && a->beginpart == b->beginpart && a->fullchar == b->fullchar &&
           a->fulllen == b->fulllen && a->pending == b->pending &&
           (a->pending == NOPENDING || (a->pendpart == b->pendpart && a->pendline == b->pendline)) &&
           a->endedline == b->endedline && a->suspectline == b->suspectline && a->skipline == b->skipline &&
           a->emptypart == b->emptypart && std::strcmp(a->name, b->name) == 0 && std::strcmp(a->mode, b->mode) == 0;
}

void decodeflush(decoder *d) { flushout(d); }

int decodelineopen(const decoder *d) { return d->carrylen != 0 || d->streaming; }

int decodeinrun(const decoder *d)
{
    return d->fault == NOFAULT && d->carrylen == 0 && !d->streaming && (d->phase == UUDATA || d->phase == B64DATA);
}

void decodepiece(decoder *d, const char *p, std::size_t n)
{
    if (d->fault != NOFAULT || d->phase == FINISHED || n == 0)
        return;
    if (d->carrylen != 0 || d->streaming) {
        const char *next = finishcutline(d, p, n);
        if (!next)
            return;
        n -= static_cast<std::size_t>(next - p);
        p = next;
    }
    takelines(d, p, p + n);
}

sink decodesink(decoder *d)
{
    return {[](void *ctx, const char *p, std::size_t n) { decodepiece(static_cast<decoder *>(ctx), p, n); }, d};
}

int decodefinish(decoder *d, char *why, std::size_t whylen)
{
    // The last line, without a newline.
    if (d->fault == NOFAULT && d->phase != FINISHED)
        endcutline(d);
    textendpart(d);
    if (d->fault == DAMAGED) {
        std::snprintf(why, whylen, "part # %d is damaged at line %lld", d->linepart,
                      static_cast<long long>(d->lineno));
    } else if (d->phase == SEEKBEGIN) {
        std::snprintf(why, whylen, "didn't find a \"begin\" line");
    } else if (d->phase != FINISHED) {
        std::snprintf(why, whylen, "didn't find the \"end\" line");
    } else {
        flushout(d);
        return 1;
    }
    d->outlen = 0;
    return 0;
}

namespace {

struct decodepass {
    job *j;
    decoder *d;
    int pass;
};

int startpart(void *ctx, std::int32_t part)
{
    decodepass *dp = static_cast<decodepass *>(ctx);
    if (dp->pass == 0 && decodestopped(dp->d))
        return 0;
    if (dp->pass == 1 && dp->j->verbose)
        report(&dp->j->says, "writing part %d", part);
    decodepart(dp->d, part);
    return 1;
}

}  // namespace

int decodeout(job *j, const sink *out)
{
    decoder *d = j->dec;
    const sink pieces = decodesink(d);
    decodestart(d, 0, *out);
    decodetext(d);
    j->w.wholebody = true;
    decodepass check{j, d, 0};
    if (!writeparts(j, startpart, &check, &pieces, d) || !decodefinish(d, j->why, WHYLEN))
        return 0;
    if (j->verbose)
        report(&j->says, "decoding %s (mode %s)", decodename(d), decodemode(d));
    decodestart(d, 1, *out);
    decodetext(d);
    decodepass write{j, d, 1};
    if (!writeparts(j, startpart, &write, &pieces, d))
        return 0;
    // Only a mailbox changed between the two passes fails here.
    return decodefinish(d, j->why, WHYLEN);
}
