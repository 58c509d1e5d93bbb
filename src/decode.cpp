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

#include <cstdio>
#include <cstring>
#if defined(__GNUC__) && defined(__x86_64__) && !defined(_WIN32) && !defined(PARTJOIN_NO_AVX2)
#include <immintrin.h>
#define DECODE_AVX2 1
#endif

#include "partjoin.h"

namespace {

enum phase { SEEKBEGIN, UUDATA, B64DATA, WANTEND, FINISHED };
enum fault { NOFAULT, DAMAGED, NOEND };
// Base64 padding so far in a line: none, '=' after whole quads (only more
// '=' may follow), one '=' after two characters (one more must follow),
// padding complete (the line must end).
enum padding { NOPAD, PADQUAD, PADHALF, PADDONE };

constexpr std::size_t CARRYMAX = 4096;      // a line cut by a piece is gathered up to this
constexpr std::size_t OUTFLUSH = 64 * 1024;  // decoded bytes go out in writes this large
constexpr std::size_t B64FAST = 4096;        // longest base64 line taken whole
constexpr std::size_t HEADMAX = sizeof "begin-base64 " - 1 + DECODEMODEMAX + 1 + DECODENAMEMAX;

struct decoder {
    int writing;
    int phase;
    int fault;
    std::int32_t part;      // part whose body comes in
    std::int64_t lines;     // lines begun in that body
    std::int32_t linepart;  // where the current line began
    std::int64_t lineno;
    // A line begun in an earlier piece: gathered, or fed byte by byte.
    std::size_t carrylen;
    int streaming;
    // The byte-by-byte state of the current line.
    std::int64_t col;
    int bad;
    int endmatch;  // the line so far is a prefix of the end line
    unsigned uulen, uuneed, uuput;
    unsigned acc, bits;
    unsigned quad, pad;
    std::size_t linestart;  // output position where the line's bytes begin
    std::size_t headlen;
    char head[HEADMAX];
    std::size_t b64len;  // length of the last base64 line: the next is likely the same
    void (*put)(const char *p, std::size_t n);
    std::size_t outlen;
    char carry[CARRYMAX];
    // Vector stores run up to 32 bytes past the decoded ones.
    alignas(32) char out[OUTFLUSH + B64FAST + 64];
};

decoder dec;
char decodedname[DECODENAMEMAX + 1];
char decodedmode[DECODEMODEMAX + 1];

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

void flushout()
{
    if (dec.outlen != 0 && dec.writing)
        dec.put(dec.out, dec.outlen);
    dec.outlen = 0;
}

void putbyte(unsigned v)
{
    dec.out[dec.outlen++] = static_cast<char>(v);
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

void failat(int why)
{
    dec.fault = why;
}

// Starts the byte-by-byte state of a line.
void resetline()
{
    dec.col = 0;
    dec.bad = 0;
    dec.endmatch = 1;
    dec.uulen = dec.uuneed = dec.uuput = 0;
    dec.acc = dec.bits = 0;
    dec.quad = 0;
    dec.pad = NOPAD;
    dec.headlen = 0;
    dec.linestart = dec.outlen;
}

void takebeginline(const char *p, std::size_t n)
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
    std::memcpy(decodedmode, p + modeat, at - modeat);
    decodedmode[at - modeat] = 0;
    at++;
    std::size_t namelen = n - at < DECODENAMEMAX ? n - at : DECODENAMEMAX;
    std::memcpy(decodedname, p + at, namelen);
    decodedname[namelen] = 0;
    dec.phase = form;
    dec.b64len = 0;
}

// The line is judged by what the head holds: its first HEADMAX bytes.
void takeheadline(const char *p, std::size_t n, std::int64_t full)
{
    if (dec.phase == SEEKBEGIN)
        takebeginline(p, n);
    else if (full == 3 && std::memcmp(p, "end", 3) == 0)
        dec.phase = FINISHED;
    else
        failat(NOEND);
}

// Six more bits of a classic line; each whole byte goes out.
void takeuusix(unsigned v)
{
    dec.acc = dec.acc << 6 | v;
    dec.bits += 6;
    if (dec.bits >= 8) {
        dec.bits -= 8;
        putbyte(dec.acc >> dec.bits);
        dec.acc &= (1u << dec.bits) - 1;
        dec.uuput++;
    }
}

void feeduu(unsigned char c)
{
    if (dec.col == 0) {
        dec.uulen = (c - ' ') & 63u;
        dec.uuneed = (4 * dec.uulen + 2) / 3;
        dec.endmatch = c == 'e';
    } else {
        if (dec.col < 3)
            dec.endmatch = dec.endmatch && c == "end"[dec.col];
        else
            dec.endmatch = 0;
        if (dec.col <= dec.uuneed) {
            unsigned v = uuvalue.value[c];
            if (v == NOTDATA) {
                dec.bad = 1;
                v = 0;
            }
            takeuusix(v);
        } else if (c != ' ' && c != '`' && c != '\r') {
            dec.bad = 1;
        }
    }
    dec.col++;
}

void feedb64(unsigned char c)
{
    if (dec.col < 4)
        dec.endmatch = dec.endmatch && c == '=';
    else
        dec.endmatch = 0;
    if (c == '=') {
        if (dec.col == 0 || dec.pad == PADDONE || dec.quad == 1)
            dec.bad = 1;
        else if (dec.quad == 0)
            dec.pad = PADQUAD;
        else if (dec.quad == 2)
            dec.pad = dec.pad == PADHALF ? PADDONE : PADHALF;
        else
            dec.pad = PADDONE;
    } else {
        unsigned v = b64value.value[c];
        if (v == NOTDATA || dec.pad != NOPAD) {
            dec.bad = 1;
            v = 0;
        }
        switch (dec.quad) {
        case 0:
            dec.acc = v;
            break;
        case 1:
            putbyte(dec.acc << 2 | v >> 4);
            dec.acc = v & 15;
            break;
        case 2:
            putbyte(dec.acc << 4 | v >> 2);
            dec.acc = v & 3;
            break;
        default:
            putbyte(dec.acc << 6 | v);
            break;
        }
        dec.quad = (dec.quad + 1) & 3;
        if (dec.outlen >= OUTFLUSH)
            flushout();
    }
    dec.col++;
}

void feedbytes(const char *p, std::size_t n)
{
    switch (dec.phase) {
    case UUDATA:
        for (std::size_t i = 0; i < n; i++)
            feeduu(byteat(p, i));
        break;
    case B64DATA:
        for (std::size_t i = 0; i < n; i++)
            feedb64(byteat(p, i));
        break;
    case SEEKBEGIN:
    case WANTEND: {
        std::size_t room = HEADMAX - dec.headlen;
        std::size_t k = n < room ? n : room;
        std::memcpy(dec.head + dec.headlen, p, k);
        dec.headlen += k;
        dec.col += static_cast<std::int64_t>(n);
        break;
    }
    default:
        break;
    }
}

void endline()
{
    switch (dec.phase) {
    case UUDATA:
        if (dec.endmatch && dec.col == 3) {
            dec.outlen = dec.linestart;
            dec.phase = FINISHED;
            return;
        }
        // An empty line has lost its length character: binascii reads one
        // past the line there.
        if (dec.col == 0)
            dec.bad = 1;
        if (dec.bad) {
            dec.outlen = dec.linestart;
            failat(DAMAGED);
            return;
        }
        // A line cut short is padded with zeros, as mailers strip spaces.
        while (dec.uuput < dec.uulen)
            takeuusix(0);
        if (dec.uulen == 0)
            dec.phase = WANTEND;
        break;
    case B64DATA:
        if (dec.endmatch && dec.col == 4) {
            dec.phase = FINISHED;
            return;
        }
        if (dec.bad || dec.pad == PADHALF || (dec.pad == NOPAD && dec.quad != 0))
            failat(DAMAGED);
        break;
    case SEEKBEGIN:
    case WANTEND:
        takeheadline(dec.head, dec.headlen, dec.col);
        break;
    default:
        break;
    }
    if (dec.outlen >= OUTFLUSH)
        flushout();
}

// A whole classic line as uuencode writes it; 0 hands it to the byte-by-byte
// machine.
int takeuufast(const char *p, std::size_t n)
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
    if (dec.writing) {
        decodeuu(p + 1, need, dec.out + dec.outlen);
        dec.outlen += len;
        if (dec.outlen >= OUTFLUSH)
            flushout();
    }
    if (len == 0)
        dec.phase = WANTEND;
    return 1;
}

// A whole base64 line of whole quads, padded only at its end.
int takeb64fast(const char *p, std::size_t n)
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
    if (dec.writing) {
        char *d = dec.out + dec.outlen;
        for (std::size_t i = 0; i + 4 <= data; i += 4, d += 3) {
            unsigned v = b64value.value[byteat(p, i)] << 18 | b64value.value[byteat(p, i + 1)] << 12 |
                         b64value.value[byteat(p, i + 2)] << 6 | b64value.value[byteat(p, i + 3)];
            d[0] = static_cast<char>(v >> 16);
            d[1] = static_cast<char>(v >> 8);
            d[2] = static_cast<char>(v);
        }
        if (pads) {
            unsigned v = b64value.value[byteat(p, n - 4)] << 18 | b64value.value[byteat(p, n - 3)] << 12 |
                         (pads == 1 ? b64value.value[byteat(p, n - 2)] << 6 : 0);
            d[0] = static_cast<char>(v >> 16);
            if (pads == 1)
                d[1] = static_cast<char>(v >> 8);
            d += 3 - pads;
        }
        dec.outlen = static_cast<std::size_t>(d - dec.out);
        if (dec.outlen >= OUTFLUSH)
            flushout();
    }
    dec.b64len = n;
    return 1;
}

// A line whole in memory, begun where lineno says.
void takeline(const char *p, std::size_t n)
{
    switch (dec.phase) {
    case UUDATA:
        if (takeuufast(p, n))
            return;
        break;
    case B64DATA:
        if (takeb64fast(p, n))
            return;
        break;
    case SEEKBEGIN:
    case WANTEND:
        takeheadline(p, n < HEADMAX ? n : HEADMAX, static_cast<std::int64_t>(n));
        return;
    default:
        return;
    }
    resetline();
    feedbytes(p, n);
    endline();
}

void beginline()
{
    dec.linepart = dec.part;
    dec.lineno = ++dec.lines;
}

}  // namespace

char *decodename() { return decodedname; }
char *decodemode() { return decodedmode; }

void decodestart(int writing, void (*put)(const char *p, std::size_t n))
{
    dec.writing = writing;
    dec.put = put;
    dec.phase = SEEKBEGIN;
    dec.fault = NOFAULT;
    dec.part = dec.linepart = 0;
    dec.lines = dec.lineno = 0;
    dec.carrylen = 0;
    dec.streaming = 0;
    dec.outlen = 0;
    dec.b64len = 0;
    decodedname[0] = decodedmode[0] = 0;
}

void decodepart(std::int32_t part)
{
    dec.part = part;
    // A body that ended without a newline runs on into this one.
    dec.lines = dec.carrylen != 0 || dec.streaming ? 1 : 0;
}

int decodestopped() { return dec.fault != NOFAULT; }

void decodepiece(const char *p, std::size_t n)
{
    if (dec.fault != NOFAULT || dec.phase == FINISHED || n == 0)
        return;
    const char *end = p + n;
    if (dec.carrylen != 0 || dec.streaming) {
        // A CR LF mailbox cuts every line just before its newline.
        const char *nl = p[0] == '\n' ? p : static_cast<const char *>(std::memchr(p, '\n', n));
        std::size_t k = nl ? static_cast<std::size_t>(nl - p) : n;
        if (!dec.streaming && dec.carrylen + k > CARRYMAX) {
            dec.streaming = 1;
            resetline();
            feedbytes(dec.carry, dec.carrylen);
            dec.carrylen = 0;
        }
        if (dec.streaming) {
            feedbytes(p, k);
        } else {
            std::memcpy(dec.carry + dec.carrylen, p, k);
            dec.carrylen += k;
        }
        if (!nl)
            return;
        if (dec.streaming) {
            dec.streaming = 0;
            endline();
        } else {
            std::size_t len = dec.carrylen;
            dec.carrylen = 0;
            takeline(dec.carry, len);
        }
        p = nl + 1;
    }
    while (p < end && dec.fault == NOFAULT && dec.phase != FINISHED) {
        if (haveavx2 && dec.phase == UUDATA && p[0] == 'M') {
            const char *q = takefullrun(p, end, dec.out, &dec.outlen, dec.writing);
            dec.lines += (q - p) / 62;
            p = q;
            if (dec.outlen >= OUTFLUSH)
                flushout();
            if (p == end)
                break;
        }
        beginline();
        std::size_t left = static_cast<std::size_t>(end - p);
        // Where uuencode would have put the newline; the checks of the
        // line's characters make sure there is none before it (the length
        // character is not checked: an empty line has no guess).
        std::size_t guess = dec.phase == UUDATA ? p[0] == '\n' ? left : 1 + (((byteat(p, 0) - ' ') & 63u) + 2) / 3 * 4
                            : dec.phase == B64DATA ? dec.b64len
                                                   : left;
        if (guess < left && p[guess] == '\n' &&
            (dec.phase == UUDATA ? takeuufast(p, guess) : dec.phase == B64DATA && takeb64fast(p, guess))) {
            p += guess + 1;
            continue;
        }
        const char *nl = static_cast<const char *>(std::memchr(p, '\n', left));
        if (!nl) {
            if (left <= CARRYMAX) {
                std::memcpy(dec.carry, p, left);
                dec.carrylen = left;
            } else {
                dec.streaming = 1;
                resetline();
                feedbytes(p, left);
            }
            return;
        }
        takeline(p, static_cast<std::size_t>(nl - p));
        p = nl + 1;
    }
}

int decodefinish(char *why, std::size_t whylen)
{
    if (dec.fault == NOFAULT && dec.phase != FINISHED) {
        // The last line, without a newline.
        if (dec.streaming) {
            dec.streaming = 0;
            endline();
        } else if (dec.carrylen != 0) {
            std::size_t len = dec.carrylen;
            dec.carrylen = 0;
            takeline(dec.carry, len);
        }
    }
    if (dec.fault == DAMAGED) {
        std::snprintf(why, whylen, "part # %d is damaged at line %lld", dec.linepart,
                      static_cast<long long>(dec.lineno));
    } else if (dec.phase == SEEKBEGIN) {
        std::snprintf(why, whylen, "didn't find a \"begin\" line");
    } else if (dec.phase != FINISHED) {
        std::snprintf(why, whylen, "didn't find the \"end\" line");
    } else {
        flushout();
        return 1;
    }
    dec.outlen = 0;
    return 0;
}

void decodeout(textstream *pf, int verbose)
{
    char why[WHYLEN];
    decodestart(0, emit);
    for (std::int32_t i = 1; i <= mail.total && !decodestopped(); i++) {
        decodepart(i);
        writeone(pf, mail.parts[i], decodepiece);
    }
    if (!decodefinish(why, sizeof why)) {
        error(1, "%s", why);
        return;
    }
    if (verbose)
        error(0, "decoding %s (mode %s)", decodedname, decodedmode);
    decodestart(1, emit);
    for (std::int32_t i = 1; i <= mail.total; i++) {
        if (verbose)
            error(0, "writing part %d", i);
        decodepart(i);
        writeone(pf, mail.parts[i], decodepiece);
    }
    // Only a mailbox changed between the two passes fails here.
    if (!decodefinish(why, sizeof why))
        error(1, "%s", why);
}
