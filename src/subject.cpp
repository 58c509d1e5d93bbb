// SPDX-License-Identifier: MIT
#include "subject.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "lines.h"

namespace {

bool isblankbyte(char c) { return c == ' ' || c == '\t'; }

enum { NOCHARSET, UTF8, USASCII, LATIN1 };

bool sameletters(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); i++) {
        char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (c != b[i])
            return false;
    }
    return true;
}

int charsetof(std::string_view name)
{
    name = name.substr(0, name.find('*'));  // RFC 2231: charset*language
    return sameletters(name, "utf-8") ? UTF8 : sameletters(name, "us-ascii") ? USASCII
         : sameletters(name, "iso-8859-1") ? LATIN1 : NOCHARSET;
}

int hexvalue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

int b64value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
}

// The bytes of an encoded word's text into buf (room for text.size()
// bytes); their count, or -1 when the text is not well formed.
long decodetext(char encoding, std::string_view text, unsigned char *buf)
{
    long n = 0;
    if (encoding == 'Q' || encoding == 'q') {
        for (std::size_t i = 0; i < text.size(); i++) {
            if (text[i] == '=') {
                int hi = i + 2 < text.size() ? hexvalue(text[i + 1]) : -1;
                int lo = i + 2 < text.size() ? hexvalue(text[i + 2]) : -1;
                if (hi < 0 || lo < 0)
                    return -1;
                buf[n++] = static_cast<unsigned char>(hi * 16 + lo);
                i += 2;
                continue;
            }
            buf[n++] = static_cast<unsigned char>(text[i] == '_' ? ' ' : text[i]);
        }
        return n;
    }
    // B: groups of four, up to two '=' at the end only.
    std::size_t pad = text.size() - std::min(text.size(), text.find_last_not_of('=') + 1);
    if (text.size() % 4 != 0 || pad > 2)
        return -1;
    std::uint32_t bits = 0;
    int nbits = 0;
    for (std::size_t i = 0; i < text.size() - pad; i++) {
        int v = b64value(text[i]);
        if (v < 0)
            return -1;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        nbits += 6;
        if (nbits >= 8) {
            nbits -= 8;
            buf[n++] = static_cast<unsigned char>(bits >> nbits);
        }
    }
    return n;
}

bool isutf8(const unsigned char *p, std::size_t n)
{
    for (std::size_t i = 0; i < n;) {
        unsigned char c = p[i];
        std::size_t more;
        std::uint32_t cp, least;
        if (c < 0x80) {
            i++;
            continue;
        }
        if ((c & 0xE0) == 0xC0)
            more = 1, cp = c & 0x1F, least = 0x80;
        else if ((c & 0xF0) == 0xE0)
            more = 2, cp = c & 0x0F, least = 0x800;
        else if ((c & 0xF8) == 0xF0)
            more = 3, cp = c & 0x07, least = 0x10000;
        else
            return false;
        if (n - i <= more)
            return false;
        for (std::size_t k = 1; k <= more; k++) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += more + 1;
    }
    return true;
}

// The encoded word at raw[i] ("=?" there): its length, its bytes in buf
// (*len of them) and its charset; 0 when none is well formed there.
std::size_t encodedword(std::string_view raw, std::size_t i, unsigned char *buf, long *len, int *charset)
{
    std::size_t q1 = raw.find('?', i + 2);
    if (q1 == std::string_view::npos || q1 + 3 > raw.size() || raw[q1 + 2] != '?')
        return 0;
    std::string_view name = raw.substr(i + 2, q1 - i - 2);
    char encoding = raw[q1 + 1];
    if (std::strchr("BbQq", encoding) == nullptr || encoding == '\0')
        return 0;
    std::size_t q3 = raw.find('?', q1 + 3);
    if (q3 == std::string_view::npos || q3 + 1 >= raw.size() || raw[q3 + 1] != '=')
        return 0;
    std::string_view whole = raw.substr(i, q3 + 2 - i);
    if (whole.find_first_of(" \t") != std::string_view::npos)
        return 0;
    *charset = charsetof(name);
    if (*charset == NOCHARSET)
        return 0;
    *len = decodetext(encoding, raw.substr(q1 + 3, q3 - q1 - 3), buf);
    if (*len < 0 || (*charset != LATIN1 && !isutf8(buf, static_cast<std::size_t>(*len))))
        return 0;
    return whole.size();
}

// Whether "=?" occurs in s, at the speed of memchr.
bool mayholdword(std::string_view s)
{
    const char *end = s.data() + s.size();
    for (const char *p = s.data(); p < end; p++) {
        p = static_cast<const char *>(std::memchr(p, '=', static_cast<std::size_t>(end - p)));
        if (p == nullptr)
            return false;
        if (p + 1 < end && p[1] == '?')
            return true;
    }
    return false;
}

// Whether the next line continues the field: it begins with a space or a
// tab. A stored byte other than CR is the next one delivered.
bool continues(textstream *pf)
{
    std::string_view r = tsraw(pf);
    if (!r.empty() && r[0] != '\r')
        return isblankbyte(r[0]);
    std::string_view w = tswindow(pf, 1);
    return !w.empty() && isblankbyte(w[0]);
}

}  // namespace

std::size_t decodesubject(std::string_view raw, char *out, std::size_t cap)
{
    raw = raw.substr(0, SUBJRAW);
    unsigned char buf[SUBJRAW];
    std::size_t n = 0;
    auto put = [&](unsigned char c) {
        if (n < cap)
            out[n] = static_cast<char>(c);
        n++;
    };
    // Just past the last decoded word, in raw and in out: white space
    // from there to the next decoded word goes.
    std::size_t lastend = std::string_view::npos, outatlast = 0;
    for (std::size_t i = 0; i < raw.size();) {
        long len;
        int charset;
        std::size_t w = raw[i] == '=' && i + 1 < raw.size() && raw[i + 1] == '?' ? encodedword(raw, i, buf, &len, &charset) : 0;
        if (w == 0) {
            put(static_cast<unsigned char>(raw[i++]));
            continue;
        }
        if (lastend != std::string_view::npos &&
            raw.substr(lastend, i - lastend).find_first_not_of(" \t") == std::string_view::npos)
            n = outatlast;
        for (long k = 0; k < len; k++) {
            if (charset == LATIN1 && buf[k] >= 0x80) {
                put(static_cast<unsigned char>(0xC0 | (buf[k] >> 6)));
                put(static_cast<unsigned char>(0x80 | (buf[k] & 0x3F)));
            } else {
                put(buf[k]);
            }
        }
        i += w;
        lastend = i;
        outatlast = n;
    }
    return n;
}

std::size_t readsubject(textstream *pf, std::string_view head, char *subj)
{
    // A whole line that no other continues is decoded where it lies, and
    // most hold no encoded word: they cost a copy, as they did.
    if (!head.empty() && head.back() == '\n' && !continues(pf)) {
        if (mayholdword(head))
            return std::min(decodesubject(head, subj, SUBJMAX), SUBJMAX);
        std::size_t n = std::min(head.size(), SUBJMAX);
        std::memcpy(subj, head.data(), n);
        return n;
    }
    char raw[SUBJRAW];
    std::size_t n = std::min(head.size(), SUBJRAW);
    std::memcpy(raw, head.data(), n);
    // A head without its newline that filled the line head has more to come.
    bool linedone = head.empty() || head.back() == '\n' || head.size() < LINEHEAD - 8;
    for (;;) {
        if (!linedone) {
            if (n == SUBJRAW) {
                skipline(pf);  // past what is decoded
            } else {
                std::size_t k = readhead(pf, raw + n, SUBJRAW - n, false);
                n += k;
                if (k > 0 && raw[n - 1] != '\n' && n < SUBJRAW)
                    break;  // the data ends in this line
                if (k > 0 && raw[n - 1] != '\n')
                    continue;
            }
        }
        // The line break before a continuation goes.
        if (!continues(pf))
            break;
        if (n > 0 && raw[n - 1] == '\n')
            n--;
        linedone = false;
    }
    return std::min(decodesubject({raw, n}, subj, SUBJMAX), SUBJMAX);
}
