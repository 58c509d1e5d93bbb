// SPDX-License-Identifier: MIT
#include "reference.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <regex>
#include <vector>

#include "partjoin.h"

// Works out on whole strings in memory what a join of posted file parts yields: the output, the
// messages and the status. Both joins first put their input through delivered, so later positions
// index text with no CR and nothing from the first Ctrl-Z on. They find each message's subject,
// let parsesubj decide whether it announces a part of the wanted file, and pass number, last flag
// and body to a reftable in input order. post ends the run at a fatal part number; finish, called
// after the input is read, checks that the set is complete before joining it.
std::string delivered(const std::string &stored)
{
    std::string d;
    for (char c : stored) {
        if (c == '\x1a')
            break;
        if (c != '\r')
            d += c;
    }
    return d;
}

namespace {

bool beginswith(const std::string &s, std::size_t at, const std::string &what)
{
    // at may equal s.size(), which compares an empty remainder; beyond that compare throws.
    return s.compare(at, what.size(), what) == 0;
}

}  // namespace

bool referencefromline(std::string line)
{
    static const std::regex re(
        "From [^ \t]+[ \t]+(Mon|Tue|Wed|Thu|Fri|Sat|Sun)[ \t]+(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)"
        "[ \t]+[0-9]{1,2}[ \t]+[0-9]{2}:[0-9]{2}(:[0-9]{2})?[ \t]+(([+-][0-9]{4}|[A-Za-z]+)[ \t]+)?[0-9]{4}"
        "([ \t][\\s\\S]*)?");
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    // regex_match must cover the whole line, so text after the year needs a space or tab before
    // it: "2026 +0100" passes, "2026x" doesn't.
    return line.compare(0, 5, "From ") == 0 && std::regex_match(line, re);
}

long referencecontentlength(std::string line)
{
    // Eighteen digits always fit a 64-bit long, so stol can't overflow; a nineteenth digit makes
    // the match fail and gives -1.
    static const std::regex re("Content-Length:[ \t]*([0-9]{1,18})[ \t]*");
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    std::smatch m;
    return line.compare(0, 15, "Content-Length:") == 0 && std::regex_match(line, m, re) ? std::stol(m[1]) : -1;
}

namespace {

// A body line such as ">>From x" that an mbox writer quoted.
bool quotedfrom(const std::string &line)
{
    std::size_t k = line.find_first_not_of('>');
    // k is the number of leading '>': 0 means the line isn't quoted, npos that it holds nothing
    // else.
    return k > 0 && k != std::string::npos && beginswith(line, k, "From ");
}

}  // namespace

namespace {

std::string lowercase(std::string s)
{
    // tolower is undefined for negative values other than EOF, so bytes from 0x80 up go through
    // unsigned char.
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// RFC 3629's table of the well-formed UTF-8 sequences.
bool wellformedutf8(const std::string &s)
{
    auto in = [](unsigned char c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
    for (std::size_t i = 0; i < s.size();) {
        // Past the end this gives 0, which is in no continuation range, so a sequence cut short
        // gets length 0 and is refused.
        auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
        unsigned char c = b(0);
        // The second byte's range is narrower after some lead bytes: E0 and F0 refuse overlong
        // forms, ED refuses surrogates (ED A0 80), and F4 refuses values above U+10FFFF.
        std::size_t len = c < 0x80 ? 1
                        : in(c, 0xC2, 0xDF) && in(b(1), 0x80, 0xBF) ? 2
                        : c == 0xE0 && in(b(1), 0xA0, 0xBF) && in(b(2), 0x80, 0xBF) ? 3
                        : (in(c, 0xE1, 0xEC) || in(c, 0xEE, 0xEF)) && in(b(1), 0x80, 0xBF) && in(b(2), 0x80, 0xBF) ? 3
                        : c == 0xED && in(b(1), 0x80, 0x9F) && in(b(2), 0x80, 0xBF) ? 3
                        : c == 0xF0 && in(b(1), 0x90, 0xBF) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF) ? 4
                        : in(c, 0xF1, 0xF3) && in(b(1), 0x80, 0xBF) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF) ? 4
                        : c == 0xF4 && in(b(1), 0x80, 0x8F) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF) ? 4
                        : 0;
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

// The bytes an encoded word's text stands for, or false.
bool wordbytes(char encoding, const std::string &text, std::string *bytes)
{
    bytes->clear();
    if (encoding == 'q' || encoding == 'Q') {
        // Requires two hex digits after every '=', so the stoi below can't throw and its substr is
        // always two characters long.
        static const std::regex q("([^=]|=[0-9A-Fa-f]{2})*");
        if (!std::regex_match(text, q))
            return false;
        for (std::size_t i = 0; i < text.size(); i++) {
            if (text[i] == '=') {
                *bytes += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                // Passes the two digits; the loop's own step passes the '='.
                i += 2;
            } else {
                *bytes += text[i] == '_' ? ' ' : text[i];
            }
        }
        return true;
    }
    // Takes whole groups of four, with padding in the last group only. Empty text matches and
    // gives no bytes.
    static const std::regex b("([A-Za-z0-9+/]{4})*([A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?");
    if (!std::regex_match(text, b))
        return false;
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string sextets;
    // With the padding dropped, the last group has four, three or two sextets.
    for (char c : text)
        if (c != '=')
            sextets += static_cast<char>(alphabet.find(c));
    // k sextets hold k - 1 bytes, and zeros fill v to 24 bits. For "dA==", the sextets are 29 and
    // 0, v is 29 << 18, and the one byte is v >> 16 = 116, 't'.
    for (std::size_t i = 0; i + 1 < sextets.size(); i += 4) {
        std::size_t k = std::min<std::size_t>(4, sextets.size() - i);
        std::uint32_t v = 0;
        for (std::size_t j = 0; j < 4; j++)
            v = v << 6 | (j < k ? static_cast<std::uint32_t>(sextets[i + j]) : 0u);
        for (std::size_t j = 0; j + 1 < k; j++)
            *bytes += static_cast<char>(v >> (16 - 8 * j) & 0xFF);
    }
    return true;
}

}  // namespace

std::string referencesubject(const std::string &field)
{
    static const std::regex word("=\\?([^? \t]*)\\?([BbQq])\\?([^? \t]*)\\?=");
    // The cut comes before decoding, so an encoded word that crosses the limit no longer matches
    // and its beginning stays as plain text.
    std::string raw = field.substr(0, 8 * 1024), out;
    // lastend is where the last decoded word ended in raw, npos before the first; outatlast is the
    // length of out at that moment.
    std::size_t lastend = std::string::npos, outatlast = 0;
    for (std::size_t i = 0; i < raw.size();) {
        std::smatch m;
        std::string bytes;
        // m holds iterators into rest, so rest must be a named string that outlives the uses of m.
        std::string rest = raw.substr(i);
        // match_continuous ties the match to position i. On failure one byte is copied and the
        // next position tried, so "=?=?utf-8?q?a?=" becomes "=?a".
        if (!std::regex_search(rest, m, word, std::regex_constants::match_continuous)) {
            out += raw[i++];
            continue;
        }
        // Drops a language suffix: "US-ASCII*EN" becomes "us-ascii". Without a '*', find gives
        // npos and the whole name stays.
        std::string charset = lowercase(m[1].str().substr(0, m[1].str().find('*')));
        bool latin1 = charset == "iso-8859-1";
        // Bytes named us-ascii get the same check as UTF-8, so C3 A9 is accepted under either
        // name. ISO-8859-1 needs no check, as each byte is a character.
        if (!(latin1 || charset == "utf-8" || charset == "us-ascii") || !wordbytes(m[2].str()[0], m[3].str(), &bytes) ||
            !(latin1 || wellformedutf8(bytes))) {
            out += raw[i++];
            continue;
        }
        // Only white space lies between this word and the last one, and it has already been
        // copied, so it is cut off again: "a" grew to "a " and goes back to "a" before "b" is
        // added.
        if (lastend != std::string::npos && raw.find_first_not_of(" \t", lastend) >= i)
            out.resize(outatlast);
        for (char c : bytes) {
            unsigned char u = static_cast<unsigned char>(c);
            // Latin-1 from 0x80 up becomes two UTF-8 bytes: F6 gives C0 | 3 = C3 and 80 | 36 = B6.
            if (latin1 && u >= 0x80)
                out += {static_cast<char>(0xC0 | u >> 6), static_cast<char>(0x80 | (u & 0x3F))};
            else
                out += c;
        }
        i += static_cast<std::size_t>(m.length(0));
        lastend = i;
        outatlast = out.size();
    }
    // The cut counts bytes, so it may split a UTF-8 character.
    return out.substr(0, LINEHEAD - 8);
}

std::string referencefield(const std::string &d, std::size_t p)
{
    std::string field;
    for (;;) {
        std::size_t nl = d.find('\n', p);
        std::size_t end = nl == std::string::npos ? d.size() : nl + 1;
        field += d.substr(p, end - p);
        p = end;
        if (p >= d.size() || (d[p] != ' ' && d[p] != '\t'))
            return field;
        // Another line follows, so the one just added ended in a newline and pop_back removes
        // exactly that. " a\n b\n" gives " a b\n"; the last newline stays.
        field.pop_back();
    }
}

namespace {

// The join's rules for the postings as they come, and what the join writes.
struct reftable {
    explicit reftable(bool v) : verbose(v) {}
    bool verbose;
    outcome r;
    // 0 means that no last part has been seen.
    std::int32_t total = 0;
    // Indexed by part number directly. An empty optional is a part not received, which differs
    // from a part with an empty body. Slot 0 can be filled but is never written out.
    std::vector<std::optional<std::string>> slots = std::vector<std::optional<std::string>>(MAXPART + 1);
    std::string why;

    void say(const std::string &m) { r.err += "partjoin: " + m + "\n"; }
    outcome fail(const std::string &m)
    {
        say(m);
        r.status = 1;
        r.out.clear();  // nothing is written before the checks pass
        return r;
    }
    // A posting of part n with its body; false when it is fatal.
    bool post(std::int32_t n, int last, const std::string &body)
    {
        if (verbose)
            say("found part # " + std::to_string(n));
        // Both range checks must come before n indexes slots. The comma expression stores the
        // message in why and returns false.
        if (n > MAXPART)
            return why = "got part # " + std::to_string(n) + " (max is 1023)", false;
        if (n < 0)
            return why = "got part # " + std::to_string(n) + " (min is 0)", false;
        // Set before the check below, so a last part is never refused for exceeding an earlier
        // total.
        if (last)
            total = n;
        if (total > 0 && n > total)
            return why = "got part # " + std::to_string(n) + " but last is " + std::to_string(total), false;
        if (slots[static_cast<std::size_t>(n)])
            say("replacing part # " + std::to_string(n) + " with later copy");
        slots[static_cast<std::size_t>(n)] = body;
        return true;
    }
    outcome finish(std::vector<std::string> *bodies)
    {
        if (total == 0)
            return fail("didn't get last part");
        // All parts are checked before any is written, and only the first one missing is named.
        for (std::int32_t i = 1; i <= total; i++)
            if (!slots[static_cast<std::size_t>(i)])
                return fail("part # " + std::to_string(i) + " is missing");
        for (std::int32_t i = 1; i <= total; i++) {
            if (verbose)
                say("writing part " + std::to_string(i));
            r.out += *slots[static_cast<std::size_t>(i)];
            if (bodies)
                bodies->push_back(*slots[static_cast<std::size_t>(i)]);
        }
        return r;
    }
};

}  // namespace

outcome referencemessages(const std::vector<std::string> &files, const std::string &file, bool verbose)
{
    reftable t(verbose);
    for (const std::string &stored : files) {
        std::string d = delivered(stored);
        std::size_t empty = d.find("\n\n"), p = 0;
        // A leading newline means an empty header. Otherwise empty is the newline that ends the
        // last header line.
        if (d.empty() || d[0] == '\n' || empty == std::string::npos)
            continue;  // no header, or one that never ends
        std::string subj;
        bool gotsubj = false;
        // Visits the start of each header line; after the last one p is empty + 1, which ends the
        // loop. Only the first Subject line counts.
        for (; p <= empty && !gotsubj; p = d.find('\n', p) + 1)
            if (beginswith(d, p, "Subject:"))
                subj = referencesubject(referencefield(d, p + 8)), gotsubj = true;
        std::int32_t n;
        int last;
        if (!gotsubj || !parsesubj(subj, file, &n, &last))
            continue;
        std::size_t body = empty + 2, end = d.find("\n\n", body);
        // The body begins with an empty line, which the search from body can't see as a pair.
        // Setting end to body - 1 makes the length below 0.
        if (d[body - 1] == '\n' && body < d.size() && d[body] == '\n')
            end = body - 1;
        // The body keeps the newline of its last line but not the empty line: in "H:
        // x\n\nab\n\nc", body is 6, end is 8, and three bytes "ab\n" are taken.
        if (!t.post(n, last, d.substr(body, end == std::string::npos ? std::string::npos : end + 1 - body)))
            return t.fail(t.why);
    }
    return t.finish(nullptr);
}

outcome reference(const std::string &stored, const std::string &file, bool verbose, bool mbox,
                  std::vector<std::string> *bodies, bool wholebodies)
{
    std::string d = delivered(stored);
    // Unless the caller asks for mbox, a run of four 0x01 bytes anywhere rules it out, even when
    // the text begins "From ".
    if (!mbox)
        mbox = d.find("\x01\x01\x01\x01") == std::string::npos && beginswith(d, 0, "From ");
    reftable t(verbose);
    auto lineend = [&](std::size_t p) {
        std::size_t nl = d.find('\n', p);
        return nl == std::string::npos ? d.size() : nl + 1;
    };

    // mbox. The stored offset of each delivered byte, and where the data
    // ends, for Content-Length, which counts stored bytes.
    std::vector<long> offset;
    // For stored "a\r\nb" this gives 0, 2, 3, and the dataend pushed below adds 4, so
    // offset[d.size()] is valid too.
    for (std::size_t i = 0; i < stored.size() && offset.size() < d.size(); i++)
        if (stored[i] != '\r')
            offset.push_back(static_cast<long>(i));
    long dataend = static_cast<long>(std::min(stored.find('\x1a'), stored.size()));
    offset.push_back(dataend);
    auto head = [&](std::size_t p) { return d.substr(p, std::min<std::size_t>(lineend(p) - p, LINEHEAD)); };
    // A message's length holds when, at the stored offset end it gives, the
    // data ends, or after at most one newline comes a From line at a line start.
    auto holds = [&](long end) {
        if (end > dataend)
            return false;
        // Finds the first delivered byte at or after end, so an end that names a CR moves on to
        // the byte after it. The search leaves out the final entry; an end equal to dataend gives
        // d.size().
        std::size_t i = static_cast<std::size_t>(std::lower_bound(offset.begin(), offset.end() - 1, end) - offset.begin());
        bool linestart = i == 0 || d[i - 1] == '\n';
        if (i < d.size() && d[i] == '\n')
            i++, linestart = true;
        return i == d.size() || (linestart && referencefromline(head(i)));
    };
    // Where each message begins: at the first line when it begins "From ",
    // at every From line after it that no holding length covers. A header
    // runs to its first empty line or the next message.
    std::size_t pos = 0;
    // The first line needs only "From ", with no date. A forced mbox that begins otherwise is
    // searched for its first From line.
    bool inheader = mbox && beginswith(d, 0, "From ");
    if (inheader)
        pos = lineend(0);
    long lengthend = -1;
    // With lengthend at -1 the first test fails and holds is never run.
    auto covered = [&](std::size_t p) { return offset[p] < lengthend && holds(lengthend); };
    // A body from p: to its first empty line; in an mbox, to where the next
    // message begins, its quoted From lines losing a '>'.
    auto bodyat = [&](std::size_t p) {
        std::string out;
        // Without wholebodies an empty line ends the body. Outside an mbox a line beginning with
        // 0x01 ends it in either case.
        while (p < d.size() && (wholebodies || d[p] != '\n') &&
               (mbox ? !(referencefromline(head(p)) && !covered(p)) : d[p] != '\x01')) {
            std::size_t end = lineend(p);
            std::string line = d.substr(p, end - p);
            // One '>' goes, whatever their number: ">>From x" becomes ">From x".
            out += mbox && quotedfrom(line) ? line.substr(1) : line;
            p = end;
        }
        return out;
    };
    while (mbox && pos < d.size()) {
        if (!inheader) {
            // bodyat doesn't move pos, so this walk passes over the body's lines again, by the
            // same From line test.
            if (referencefromline(head(pos)) && !covered(pos))
                inheader = true;
            pos = lineend(pos);
            continue;
        }
        std::string subj;
        bool gotsubj = false, gotlength = false, next = false;
        long length = -1;
        for (; pos < d.size() && d[pos] != '\n'; pos = lineend(pos)) {
            std::string line = head(pos);
            // A From line inside a header drops that message unposted; inheader stays true, so the
            // new message's header is read next.
            if (referencefromline(line)) {
                next = true;
                break;
            }
            if (!gotsubj && beginswith(line, 0, "Subject:")) {
                // Reads from d, not from line, so continuation lines and text beyond LINEHEAD are
                // included.
                subj = referencesubject(referencefield(d, pos + 8));
                gotsubj = true;
            }
            if (!gotlength && beginswith(line, 0, "Content-Length:")) {
                length = referencecontentlength(line);
                gotlength = true;
            }
        }
        if (next) {
            pos = lineend(pos);
            continue;
        }
        if (pos == d.size())
            break;  // the header runs to the end
        // The length counts from just past the empty line's newline.
        lengthend = length >= 0 ? offset[pos] + 1 + length : -1;
        // Only now may pos leave the empty line: lengthend needed its newline's stored offset,
        // plus one, so that a CR right after it is counted.
        pos++;
        inheader = false;
        std::int32_t n;
        int last;
        // bodyat consults lengthend through covered, so this message's length must already be set.
        if (gotsubj && parsesubj(subj, file, &n, &last) && !t.post(n, last, bodyat(pos)))
            return t.fail(t.why);
    }

    pos = 0;
    for (; !mbox;) {
        int run = 0;
        // Any other byte resets the run. CRs are gone from d, so one inside a run doesn't break
        // it.
        while (pos < d.size() && run < 4)
            run = d[pos++] == '\x01' ? run + 1 : 0;
        if (run < 4)
            break;
        std::string subj;
        bool gotsubj = false;
        // The search isn't confined to a header: the first line beginning "Subject:" after the run
        // is taken, with no unfolding or decoding.
        while (pos < d.size() && !gotsubj) {
            std::size_t end = lineend(pos);
            std::string line = d.substr(pos, std::min<std::size_t>(end - pos, LINEHEAD));
            pos = end;
            if (line.compare(0, 8, "Subject:") == 0) {
                subj = line.substr(8);
                gotsubj = true;
            }
        }
        if (!gotsubj)
            break;
        std::int32_t n;
        int last;
        // The next run is then looked for from just past this Subject line.
        if (!parsesubj(subj, file, &n, &last))
            continue;
        long body = -1;
        while (pos < d.size() && body < 0) {
            // An empty line puts the body after it. A line beginning with 0x01 is itself the
            // body's start, where bodyat stops at once and gives an empty body.
            if (d[pos] == '\n')
                body = static_cast<long>(++pos);
            else if (d[pos] == '\x01')
                body = static_cast<long>(pos);
            else
                pos = lineend(pos);
        }
        if (body < 0)
            break;
        if (!t.post(n, last, bodyat(static_cast<std::size_t>(body))))
            return t.fail(t.why);
    }
    // bodies is filled only when every part is present; a failed join leaves it untouched.
    return t.finish(bodies);
}
