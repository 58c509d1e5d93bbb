// SPDX-License-Identifier: MIT
// The decoder stated plainly: the joined text as one string, cut into
// lines, each line decoded on its own by binascii's rules as written out
// here, bit by bit.
#include <string>
#include <vector>

#include "reference.h"

namespace {

struct line {
    std::string text;
    int part;
    long long lineno;
};

std::vector<line> splitlines(const std::vector<std::string> &bodies)
{
    std::vector<line> lines;
    bool open = false;  // the last line has had no newline yet
    for (std::size_t i = 0; i < bodies.size(); i++) {
        long long lineno = 0;
        const std::string &b = bodies[i];
        for (std::size_t p = 0; p < b.size();) {
            std::size_t nl = b.find('\n', p);
            std::size_t end = nl == std::string::npos ? b.size() : nl;
            lineno++;
            if (open)
                lines.back().text += b.substr(p, end - p);
            else
                lines.push_back({b.substr(p, end - p), static_cast<int>(i + 1), lineno});
            open = nl == std::string::npos;
            p = nl == std::string::npos ? b.size() : nl + 1;
        }
    }
    return lines;
}

bool isoctal(char c) { return c >= '0' && c <= '7'; }

// "begin MODE NAME" or "begin-base64 MODE NAME": 0 when it is neither, 1
// for the classic form, 2 for base64.
int beginform(const std::string &s, std::string *mode, std::string *name)
{
    std::size_t at;
    int form;
    if (s.rfind("begin-base64 ", 0) == 0) {
        at = 13;
        form = 2;
    } else if (s.rfind("begin ", 0) == 0) {
        at = 6;
        form = 1;
    } else {
        return 0;
    }
    std::size_t digits = 0;
    while (at + digits < s.size() && isoctal(s[at + digits]))
        digits++;
    if (digits == 0 || digits > 15 || at + digits + 1 >= s.size() || s[at + digits] != ' ')
        return 0;
    *mode = s.substr(at, digits);
    *name = s.substr(at + digits + 1, 1023);
    return form;
}

// Appends the bits of value, count of them, to bits.
void addbits(std::string &bits, unsigned value, int count)
{
    for (int k = count - 1; k >= 0; k--)
        bits += (value >> k & 1) ? '1' : '0';
}

void putbits(std::string &out, const std::string &bits, std::size_t nbytes)
{
    for (std::size_t i = 0; i < nbytes; i++) {
        unsigned char b = 0;
        for (int k = 0; k < 8; k++)
            b = static_cast<unsigned char>(b << 1 | (bits[i * 8 + static_cast<std::size_t>(k)] == '1'));
        out += static_cast<char>(b);
    }
}

// a2b_uu: the length character, the characters it needs (missing ones are
// zeros), then only spaces, backquotes or CR. An empty line is refused: it
// has no length character.
bool uuline(const std::string &s, std::string &out, unsigned *len)
{
    if (s.empty())
        return false;
    *len = (static_cast<unsigned char>(s[0]) - 32u) & 63u;
    std::size_t need = (*len * 8 + 5) / 6;
    std::string bits;
    for (std::size_t i = 0; i < need; i++) {
        unsigned v = 0;
        if (i + 1 < s.size()) {
            unsigned char c = static_cast<unsigned char>(s[i + 1]);
            if (c == '\r')
                v = 0;
            else if (c >= 32 && c <= 96)
                v = (c - 32u) & 63u;
            else
                return false;
        }
        addbits(bits, v, 6);
    }
    for (std::size_t i = need + 1; i < s.size(); i++)
        if (s[i] != ' ' && s[i] != '`' && s[i] != '\r')
            return false;
    putbits(out, bits, *len);
    return true;
}

// Strict a2b_base64 (as Python 3.11 has it): alphabet characters, then
// padding only at the end: "=" after three of a quad, "==" after two, or
// any number after whole quads; never at the start.
bool b64line(const std::string &s, std::string &out)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t d = s.find_last_not_of('=');
    d = d == std::string::npos ? 0 : d + 1;
    std::size_t pads = s.size() - d;
    std::string bits;
    for (std::size_t i = 0; i < d; i++) {
        std::size_t v = alphabet.find(s[i]);
        if (v == std::string::npos)
            return false;
        addbits(bits, static_cast<unsigned>(v), 6);
    }
    bool good = pads == 0 ? d % 4 == 0 : d % 4 == 0 ? d > 0 : (d % 4 == 2 && pads == 2) || (d % 4 == 3 && pads == 1);
    if (good)
        putbits(out, bits, bits.size() / 8);
    return good;
}

struct decoded {
    outcome result;
    std::string name, mode;
};

decoded decodeplainly(const std::vector<std::string> &bodies)
{
    decoded r;
    auto fail = [&](const std::string &m) {
        r.result = {1, "", "partjoin: " + m + "\n"};
        return r;
    };
    std::vector<line> lines = splitlines(bodies);
    std::size_t i = 0;
    int form = 0;
    for (; i < lines.size() && !form; i++)
        form = beginform(lines[i].text, &r.mode, &r.name);
    if (!form)
        return fail("didn't find a \"begin\" line");
    std::string out;
    for (; i < lines.size(); i++) {
        const line &l = lines[i];
        if (l.text == (form == 1 ? "end" : "====")) {
            r.result = {0, out, ""};
            return r;
        }
        unsigned len = 1;
        if (!(form == 1 ? uuline(l.text, out, &len) : b64line(l.text, out)))
            return fail("part # " + std::to_string(l.part) + " is damaged at line " + std::to_string(l.lineno));
        if (form == 1 && len == 0) {
            // The line of length 0 ends the data; "end" must come next.
            if (i + 1 < lines.size() && lines[i + 1].text == "end") {
                r.result = {0, out, ""};
                return r;
            }
            break;
        }
    }
    return fail("didn't find the \"end\" line");
}

}  // namespace

outcome referencedecode(const std::vector<std::string> &bodies) { return decodeplainly(bodies).result; }

outcome referencedecoded(const std::string &stored, const std::string &file, bool verbose, bool mbox)
{
    std::vector<std::string> bodies;
    outcome joined = reference(stored, file, verbose, mbox, &bodies);
    if (joined.status != 0)
        return joined;
    // The join's "writing part" lines come last; the decoder's come after
    // its own line, and only when it writes.
    std::string err, writing;
    for (std::size_t p = 0; p < joined.err.size();) {
        std::size_t end = joined.err.find('\n', p) + 1;
        std::string l = joined.err.substr(p, end - p);
        (l.rfind("partjoin: writing part ", 0) == 0 ? writing : err) += l;
        p = end;
    }
    decoded d = decodeplainly(bodies);
    if (d.result.status != 0)
        return {1, "", err + d.result.err};
    if (verbose) {
        // The message stops at a NUL, as printf's %s does.
        err += "partjoin: decoding " + d.name.substr(0, d.name.find('\0')) + " (mode " + d.mode + ")\n" + writing;
    }
    return {0, d.result.out, err};
}
