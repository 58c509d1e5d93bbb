// SPDX-License-Identifier: MIT
// The decoder stated plainly: the joined text as one string, cut into
// lines, each line decoded on its own by binascii's rules as written out
// here, bit by bit.
#include <string>
#include <vector>

#include "reference.h"

namespace {

// A line of the joined text, tagged with the part and the line number within that part where it
// starts, so that a damage message can point there even when its text runs on into later parts.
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
            // The count rises for a continued piece too, which keeps the numbers of the following
            // lines true to their own part.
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
    // The size test comes before the read of the separator and also demands at least one character
    // of name. The outputs are written only once everything has passed, so a refused line leaves
    // them alone.
    if (digits == 0 || digits > 15 || at + digits + 1 >= s.size() || s[at + digits] != ' ')
        return 0;
    *mode = s.substr(at, digits);
    *name = s.substr(at + digits + 1, 1023);
    return form;
}

// Appends the bits of value, count of them, to bits.
void addbits(std::string &bits, unsigned value, int count)
{
    // The highest bit goes first, so 5 with a count of 3 appends "101".
    for (int k = count - 1; k >= 0; k--)
        bits += (value >> k & 1) ? '1' : '0';
}

// Packs the first nbytes groups of eight bits and ignores the rest. The caller must supply at
// least nbytes * 8 bits, since the index is not checked.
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
    // Rounds up to whole six-bit characters: 45 bytes need 60 characters, and 1 byte needs 2,
    // whose spare 4 bits are dropped by putbits.
    std::size_t need = (*len * 8 + 5) / 6;
    std::string bits;
    for (std::size_t i = 0; i < need; i++) {
        unsigned v = 0;
        // The length character sits at index 0, so data character i is at i + 1. Past the end of
        // the line v stays 0, the same value a space encodes.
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
    // Output is appended only after the whole line has been accepted, so a false return leaves out
    // unchanged, although len may already be set.
    putbits(out, bits, *len);
    return true;
}

// Strict a2b_base64 (as Python 3.11 has it): alphabet characters, then
// padding only at the end: "=" after three of a quad, "==" after two, or
// any number after whole quads; never at the start.
bool b64line(const std::string &s, std::string &out)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Finds where the trailing run of "=" starts: d counts the characters before it. An "="
    // further in stays within those d characters and is refused by the alphabet lookup.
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
    // With no padding, whole quads are required, which lets an empty line through as zero bytes.
    // "QQ==" has d = 2 and pads = 2 and passes; its 12 bits give one byte and the last 4 are
    // dropped.
    bool good = pads == 0 ? d % 4 == 0 : d % 4 == 0 ? d > 0 : (d % 4 == 2 && pads == 2) || (d % 4 == 3 && pads == 1);
    if (good)
        putbits(out, bits, bits.size() / 8);
    return good;
}

// The outcome of a decode plus the two fields of the begin line. Both strings stay empty if no
// begin line was met, and they remain filled when a later line fails.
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
    // Everything ahead of the begin line is skipped. The increment still runs after a match, so i
    // is left on the first line after it.
    for (; i < lines.size() && !form; i++)
        form = beginform(lines[i].text, &r.mode, &r.name);
    if (!form)
        return fail("didn't find a \"begin\" line");
    std::string out;
    for (; i < lines.size(); i++) {
        const line &l = lines[i];
        // The end marker has to be tested before decoding, because both line decoders refuse it:
        // "end" holds characters above 96, and "====" is padding with nothing before it.
        if (l.text == (form == 1 ? "end" : "====")) {
            r.result = {0, out, ""};
            return r;
        }
        // Starting at 1 keeps the base64 form, which never sets len, from looking like a line of
        // length 0.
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


// The text rules stated line by line over each part's own lines (a body's
// last line ends with it). A line is data, the line of length 0 (classic),
// the end line, or none; within a part the data lines are one run.
decoded decodetextplainly(const std::vector<std::string> &bodies)
{
    // The three enums are the kind of a line, where the scan stands relative to the part's run of
    // data, and what is still doubtful about the last data line. SHORT means it was below full
    // length, so no more data may follow. CUT means it lacked characters, which is damage if the
    // run or the part ends there.
    enum { NONE, DATA, ZERO, END };
    enum { BEFORE, IN, AFTER };
    enum { NOPENDING, SHORT, CUT };
    const std::size_t LONG = 4096;
    decoded r;
    bool failed = false;
    auto fail = [&](const std::string &m) {
        // Only the first failure is kept; later calls change nothing.
        if (!failed)
            r.result = {1, "", "partjoin: " + m + "\n"};
        failed = true;
    };
    auto damaged = [&](std::size_t part, long long line) {
        fail("part # " + std::to_string(part) + " is damaged at line " + std::to_string(line));
    };
    int form = 0;  // 1 classic, 2 base64, once the begin line is met
    int phase = 0;  // 0 data, 1 after the line of length 0, 2 finished
    // The full line length is learned from the first data line, as a decoded byte count in
    // fullchar (classic) or a text length in fulllen (base64). Zero means not yet known. These and
    // the pending and empty-part records carry over from part to part.
    unsigned fullchar = 0;
    std::size_t fulllen = 0, beginpart = 0, emptypart = 0, pendpart = 0;
    int pending = NOPENDING;
    long long pendline = 0;
    std::string out;
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Reads the first character, so the string must not be empty.
    auto lenof = [](const std::string &t) { return (static_cast<unsigned char>(t[0]) - 32u) & 63u; };
    for (std::size_t part = 1; part <= bodies.size() && !failed && phase != 2; part++) {
        std::vector<std::string> lines;
        const std::string &b = bodies[part - 1];
        for (std::size_t at = 0; at < b.size();) {
            std::size_t nl = b.find('\n', at);
            std::size_t end = nl == std::string::npos ? b.size() : nl;
            lines.push_back(b.substr(at, end - at));
            at = end + 1;
        }
        int run = BEFORE;
        bool sawdata = false;
        long long ended = 0, suspect = 0;
        // Accepts a line into the run. The doubts left by earlier lines are settled first, before
        // pending and emptypart are overwritten: data after a short line blames that short line,
        // and data after an empty part blames that part. An end line or a line of length 0 clears
        // both doubts instead.
        auto take = [&](const std::string &t, int kind, bool full, bool padded, long long k) {
            if (pending == SHORT && kind == DATA)
                return damaged(pendpart, pendline);
            if (emptypart && kind == DATA)
                return damaged(emptypart, 1);
            emptypart = 0;
            run = IN;
            sawdata = true;
            if (kind == DATA) {
                if (form == 1 && fullchar == 0)
                    fullchar = lenof(t);
                if (form == 2 && fulllen == 0)
                    fulllen = t.size();
                pending = !full ? SHORT : padded ? CUT : NOPENDING;
                pendpart = part;
                pendline = k;
            } else {
                pending = NOPENDING;
            }
            // The line is decoded a second time here, now into the real output; the earlier decode
            // into scratch only served to classify it.
            unsigned len = 1;
            if (kind == END)
                phase = 2;
            else if (!(form == 1 ? uuline(t, out, &len) : b64line(t, out)))
                damaged(part, k);
            else if (form == 1 && len == 0)
                phase = 1;
        };
        auto endrun = [&] {
            run = AFTER;
            if (pending == CUT)
                damaged(pendpart, pendline);
        };
        for (std::size_t i = 0; i < lines.size() && !failed && phase != 2; i++) {
            const std::string &t = lines[i];
            long long k = static_cast<long long>(i + 1);
            if (!form) {
                if ((form = beginform(t, &r.mode, &r.name))) {
                    beginpart = part;
                    // The begin line opens the run, so the lines right after it are held to the
                    // stricter rules for the inside of a run.
                    run = IN;
                }
                continue;
            }
            // After the line of length 0, everything but "end" is passed over, even across parts,
            // whereas decodeplainly wants "end" on the very next line.
            if (phase == 1) {
                if (t == "end")
                    phase = 2;
                continue;
            }
            // Overlong lines bypass the classification below. One that does not begin like data is
            // skipped outside a run, but inside a run it is decoded like the rest and fails if it
            // is malformed.
            if (t.size() > LONG) {
                // Judged by its first byte: data as it begins, or text.
                unsigned char first = static_cast<unsigned char>(t[0]);
                bool dataish = form == 1 ? fullchar == 0 || lenof(t) == fullchar : alphabet.find(static_cast<char>(first)) != std::string::npos;
                if (run == AFTER && dataish)
                    damaged(part, ended);
                else if (run != IN && !dataish)
                    continue;
                else if (pending == SHORT)
                    damaged(pendpart, pendline);
                else if (emptypart)
                    damaged(emptypart, 1);
                else {
                    if (form == 1 && fullchar == 0)
                        fullchar = lenof(t);
                    // Later lines of up to 4096 characters are measured against this cap, not
                    // against the true length of the long line, so anything under 4096 counts as
                    // short.
                    if (form == 2 && fulllen == 0)
                        fulllen = LONG;
                    run = IN;
                    sawdata = true;
                    pending = form == 1 && lenof(t) < fullchar ? SHORT : NOPENDING;
                    pendpart = part;
                    pendline = k;
                    unsigned len = 1;
                    if (!(form == 1 ? uuline(t, out, &len) : b64line(t, out)))
                        damaged(part, k);
                    else if (form == 1 && len == 0)
                        phase = 1;
                }
                continue;
            }
            // What the line is.
            int kind = NONE;
            bool full = false, padded = false;
            std::string scratch;
            unsigned len = 0;
            if (t == (form == 1 ? "end" : "====")) {
                kind = END;
            } else if (form == 1 ? uuline(t, scratch, &len) : b64line(t, scratch) && !t.empty()) {
                kind = form == 1 && len == 0 ? ZERO : DATA;
                // Until a full length is known, any data line counts as full. With fullchar at 45,
                // a line of length 10 is not full and becomes SHORT when taken.
                full = form == 1 ? fullchar == 0 || len >= fullchar : fulllen == 0 || t.size() >= fulllen;
                // True when characters are missing after the length character: for length 45, (45
                // * 4 + 2) / 3 is 60, so a line with 58 data characters is padded.
                padded = form == 1 && t.size() - 1 < (len * 4 + 2) / 3;
            }
            bool words = false, ownchars = true;
            for (std::size_t j = 0; j < t.size(); j++) {
                unsigned char c = static_cast<unsigned char>(t[j]);
                // A single space between two non-space characters is taken as the sign of ordinary
                // prose.
                if (j > 0 && j + 1 < t.size() && c == ' ' && t[j - 1] != ' ' && t[j + 1] != ' ')
                    words = true;
                if (form == 1 ? (c < 32 || c > 96) && c != '\r' : alphabet.find(static_cast<char>(c)) == std::string::npos && c != '=')
                    ownchars = false;
            }
            bool looksfull = false;
            if (form == 1 && fullchar != 0) {
                // With fullchar at 45 this is 61, the length character plus 60. A line that fails
                // to decode but has this size is treated as damaged data, not as text.
                std::size_t fulln = 1 + (4 * fullchar + 2) / 3;
                looksfull = t.size() == fulln || (t.size() > fulln && lenof(t) == fullchar);
            } else if (form == 2 && fulllen != 0) {
                looksfull = t.size() == fulllen || (t.size() > fulllen && t.find(' ') == std::string::npos);
            }
            // Before the run, text may precede the data. With no full length known, a data line
            // must be unpadded and either be the part's first line or have at least 20 characters.
            // Other doubtful data is only remembered in suspect, and becomes damage if an end line
            // or a line of length 0 comes before any accepted data.
            if (run == BEFORE) {
                if (kind == DATA && full && (fullchar || fulllen || (!padded && (k == 1 || t.size() >= 20))))
                    take(t, kind, full, padded, k);
                else if (kind == ZERO || kind == END)
                    suspect ? damaged(part, suspect) : take(t, kind, full, padded, k);
                else if (kind == DATA && k == 1 && !padded)
                    take(t, kind, full, padded, k);
                else if (kind == DATA)
                    suspect = suspect ? suspect : k;
                else if (!t.empty() && (looksfull || !(words || !ownchars)))
                    damaged(part, k);
            } else if (run == IN) {
                // Inside the run, an empty line or prose closes it, and ended records where. Any
                // other undecodable line is damage at that very line.
                if (kind != NONE)
                    take(t, kind, full, padded, k);
                else if (t.empty())
                    ended = k, endrun();
                else if (looksfull || !words)
                    damaged(part, k);
                else
                    ended = k, endrun();
            } else if ((kind == DATA && full) || ((kind == ZERO || kind == END) && pending != SHORT)) {
                damaged(part, ended);
            } else if (kind == ZERO || kind == END) {
                take(t, kind, full, padded, k);
            }
        }
        // The checks at the end of a part apply only while data is still expected.
        if (failed || !form || phase != 0)
            continue;
        if (run == IN && pending == CUT)
            damaged(pendpart, pendline);
        else if (part == beginpart)
            continue;
        else if (lines.empty() && !emptypart)
            emptypart = part;
        else if (!sawdata && !lines.empty() && pending != SHORT)
            damaged(part, 1);
    }
    if (failed)
        return r;
    if (!form)
        fail("didn't find a \"begin\" line");
    else if (phase != 2)
        fail("didn't find the \"end\" line");
    else
        r.result = {0, out, ""};
    return r;
}

}  // namespace

// Here a line may straddle two parts, because the bodies are decoded as one text;
// referencedecodetext ends every line with its part and tolerates text around the data.
outcome referencedecode(const std::vector<std::string> &bodies) { return decodeplainly(bodies).result; }

outcome referencedecodetext(const std::vector<std::string> &bodies) { return decodetextplainly(bodies).result; }

// Joins first, then decodes the collected bodies by the text rules. A failed join is returned as
// it stands, while a failed decode keeps the join's other messages and puts its own after them,
// with no output.
outcome referencedecoded(const std::string &stored, const std::string &file, bool verbose, bool mbox)
{
    std::vector<std::string> bodies;
    outcome joined = reference(stored, file, verbose, mbox, &bodies, true);
    if (joined.status != 0)
        return joined;
    // The join's "writing part" lines come last; the decoder's come after
    // its own line, and only when it writes.
    std::string err, writing;
    // Splits the messages into two groups, each in its original order. Every message must end with
    // a newline, since the next start is computed from the one found.
    for (std::size_t p = 0; p < joined.err.size();) {
        std::size_t end = joined.err.find('\n', p) + 1;
        std::string l = joined.err.substr(p, end - p);
        (l.rfind("partjoin: writing part ", 0) == 0 ? writing : err) += l;
        p = end;
    }
    decoded d = decodetextplainly(bodies);
    if (d.result.status != 0)
        return {1, "", err + d.result.err};
    if (verbose) {
        // The message stops at a NUL, as printf's %s does.
        err += "partjoin: decoding " + d.name.substr(0, d.name.find('\0')) + " (mode " + d.mode + ")\n" + writing;
    }
    return {0, d.result.out, err};
}
