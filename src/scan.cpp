// SPDX-License-Identifier: MIT
// Mailbox scanning: separators, header lines and the subjects of part postings.
//
// A line is everything up to and including its newline. Only its first
// LINEHEAD delivered bytes are ever looked at, and a long line is skipped
// whole, so a piece in the middle of a line never passes for a line.

#include <algorithm>
#include <cstring>

#include "partjoin.h"

boxformat box = {GUESS, 0, 1};

namespace {

// Moves past the end of the current line.
void skipline(textstream *pf)
{
    for (std::string_view r = tsraw(pf); !r.empty(); r = tsraw(pf)) {
        if (const void *nl = std::memchr(r.data(), '\n', r.size())) {
            tsskip(pf, static_cast<std::size_t>(static_cast<const char *>(nl) - r.data()) + 1);
            return;
        }
        tsskip(pf, r.size());
    }
}

// Copies the first delivered bytes of the current line into dst, at most cap
// of them and up to its newline included; returns how many. The rest of a
// longer line is skipped.
std::size_t readhead(textstream *pf, char *dst, std::size_t cap)
{
    std::size_t n = 0;
    while (n < cap) {
        std::string_view w = tswindow(pf);
        if (w.empty())
            return n;
        std::size_t k = std::min(w.size(), cap - n);
        const void *nl = std::memchr(w.data(), '\n', k);
        if (nl)
            k = static_cast<std::size_t>(static_cast<const char *>(nl) - w.data()) + 1;
        std::memcpy(dst + n, w.data(), k);
        tsskip(pf, k);
        n += k;
        if (nl)
            return n;
    }
    skipline(pf);
    return n;
}

// Skips the rest of a header as skipheader does, and tells whether a
// separator search from here would find one before the header's end: a run
// of four 0x01 bytes inside a line, as findmsg counts them (CR bytes don't
// break it, any other byte does).
int skipheadernoting(textstream *pf, int *sepinside)
{
    *sepinside = 0;
    for (;;) {
        std::string_view w = tswindow(pf, 1);
        if (w.empty())
            return 0;
        if (w[0] == '\n') {
            tsskip(pf, 1);
            return 1;
        }
        if (w[0] == 0x01)
            return 1;
        // A raw window holds 0x01 only as its last byte, so the line's end
        // comes before any 0x01 of the window that holds it.
        int nCtlA = 0;
        for (std::string_view r = tsraw(pf);; r = tsraw(pf)) {
            if (r.empty())
                return 0;
            if (const void *nl = std::memchr(r.data(), '\n', r.size())) {
                tsskip(pf, static_cast<std::size_t>(static_cast<const char *>(nl) - r.data()) + 1);
                break;
            }
            tsskip(pf, r.size());
            nCtlA = tsctlarun(r, nCtlA);
            if (nCtlA == 4)
                *sepinside = 1;
        }
    }
}

// The "%d" reading of a word: white space, an optional sign, the digits up to
// the first non-digit. The value saturates at the 32-bit range.
int scannum(std::string_view word, std::int32_t *value)
{
    std::size_t i = 0;
    while (i < word.size() && (word[i] == ' ' || (word[i] >= '\t' && word[i] <= '\r')))
        i++;
    bool negative = false;
    if (i < word.size() && (word[i] == '+' || word[i] == '-'))
        negative = word[i++] == '-';
    std::size_t first = i;
    std::int64_t v = 0;
    for (; i < word.size() && word[i] >= '0' && word[i] <= '9'; i++)
        if (v <= INT32_MAX)
            v = v * 10 + (word[i] - '0');
    if (i == first)
        return 0;
    if (negative)
        v = -v;
    *value = static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
    return 1;
}


// Consumes the delivered bytes at the read position as long as they match
// text; returns how many did.
std::size_t matchtext(textstream *pf, std::string_view text)
{
    std::size_t i = 0;
    for (; i < text.size(); i++) {
        std::string_view w = tswindow(pf);
        if (w.empty() || w[0] != text[i])
            break;
        tsskip(pf, 1);
    }
    return i;
}

// The last two delivered bytes before a position, last first: two newlines
// where a From line begins a message.
struct lastbytes {
    char b[2];
};

// lastbytes after the stored bytes s.
void passover(lastbytes *lb, std::string_view s)
{
    std::size_t j = s.size();
    for (int got = 0; got < 2 && j > 0;) {
        char c = s[--j];
        if (c == '\r')
            continue;
        if (got++ == 0)
            lb->b[1] = lb->b[0], lb->b[0] = c;
        else
            lb->b[1] = c;
    }
}

// findmboxmsg on a stream that ends a window at every 'F' that may begin a
// message: only the last byte of a window needs a look.
int findmboxmsgsplit(textstream *pf)
{
    char line[LINEHEAD];
    lastbytes lb{{'\n', box.afterempty ? '\n' : 'x'}};
    for (std::string_view r = tsraw(pf); !r.empty(); r = tsraw(pf)) {
        std::size_t k = r.size() - 1;
        if (r[k] != 'F') {
            passover(&lb, r);
            tsskip(pf, r.size());
            continue;
        }
        passover(&lb, r.substr(0, k));
        if (lb.b[0] != '\n' || lb.b[1] != '\n') {  // a From line in the middle of text is text
            lb = {{'F', lb.b[0]}};
            tsskip(pf, k + 1);
            continue;
        }
        tsskip(pf, k);
        box.afterempty = 0;
        std::size_t n = readhead(pf, line, sizeof line);
        if (n >= 5 && std::memcmp(line, "From ", 5) == 0)
            return 1;
        lb = {{'\n', 'x'}};
    }
    return 0;
}

// mbox: moves past the From line that begins the next message. The stream
// always stands at a line start here. Unless the stream finds the places
// where one may begin, only From lines and empty lines stop the search.
int findmboxmsg(textstream *pf)
{
    if (pf->splitatfrom)
        return findmboxmsgsplit(pf);
    char line[LINEHEAD];
    bool linestart = true;
    for (;;) {
        int c;
        if (box.afterempty) {
            std::string_view w = tswindow(pf);
            if (w.empty())
                return 0;
            c = static_cast<unsigned char>(w[0]);
            if (c != '\n' && c != 'F') {
                box.afterempty = 0;
                c = tsfindline(pf, '\n', 'F', false);
            }
        } else {
            c = tsfindline(pf, '\n', 'F', linestart);
        }
        linestart = true;
        if (c < 0)
            return 0;
        if (c == '\n') {
            tsskip(pf, 1);
            box.afterempty = 1;
        } else if (!box.afterempty) {
            tsskip(pf, 1);  // a From line in the middle of text is text
            linestart = false;
        } else {
            box.afterempty = 0;
            std::size_t n = readhead(pf, line, sizeof line);
            if (n >= 5 && std::memcmp(line, "From ", 5) == 0)
                return 1;
        }
    }
}

}  // namespace

// Skips the rest of a header. It ends at an empty line, after which the body
// begins. In MMDF it also ends just before a line that begins with 0x01,
// when a message closes without an empty line: its body is then empty and
// that line is left for the next separator search. 0 at end of data.
int skipheader(textstream *pf)
{
    int c = tsfindline(pf, '\n', box.format == MBOX ? '\n' : 0x01, true);
    if (c == '\n') {
        tsskip(pf, 1);
        box.afterempty = 1;
    }
    return c >= 0;
}

int starttrial(textstream *pf)
{
    tssplitatfrom(pf, true);
    pf->watchruns = true;
    box.format = MBOX;
    char line[LINEHEAD];
    std::size_t n = readhead(pf, line, sizeof line);
    box.afterempty = 0;
    box.inmsg = n >= 5 && std::memcmp(line, "From ", 5) == 0;
    return box.inmsg;
}

int endtrial(textstream *pf, int began)
{
    for (std::string_view r = tsraw(pf); !r.empty(); r = tsraw(pf))
        tsskip(pf, r.size());
    pf->watchruns = false;
    if (pf->runend >= 0 || !began) {
        // MMDF: its reading begins just past that run anyway.
        tssplitatfrom(pf, false);
        box = {MMDF, pf->runend >= 0, 1};
        return 0;
    }
    box.inmsg = 0;
    return 1;
}

int findmboxsubj(textstream *pf, char *subj, std::size_t *subjlen)
{
    char line[LINEHEAD];
    for (;;) {
        if (!box.inmsg && !findmboxmsg(pf))
            return 0;
        box.inmsg = 0;
        for (;;) {
            int c = tsfindline(pf, '\n', 'S', true);
            if (c < 0)
                return 0;
            if (c == '\n') {  // the header ends without a Subject line
                tsskip(pf, 1);
                box.afterempty = 1;
                break;
            }
            std::size_t n = readhead(pf, line, sizeof line);
            if (n >= 8 && std::memcmp(line, "Subject:", 8) == 0) {
                *subjlen = n - 8;
                std::memcpy(subj, line + 8, *subjlen);
                return 1;
            }
        }
    }
}

void copymboxbody(textstream *pf, void (*put)(const char *p, std::size_t n))
{
    bool linestart = true;
    std::string_view w = tswindow(pf);
    if (!w.empty() && w[0] == 'F') {
        // A first line that begins a message leaves this body empty.
        std::size_t n = matchtext(pf, "From ");
        if (n == 5)
            return;
        put("From ", n);
        linestart = false;
    }
    while (tsfindline(pf, '\n', '>', linestart, put) == '>') {
        // The run of '>' goes out one short, but for the one held back when
        // no "From " follows.
        tsskip(pf, 1);
        for (w = tswindow(pf, TSBLOCK); !w.empty() && w[0] == '>'; w = tswindow(pf, TSBLOCK)) {
            std::size_t k = std::min(w.find_first_not_of('>'), w.size());
            put(w.data(), k);
            tsskip(pf, k);
            if (k < w.size())
                break;
        }
        std::size_t n = matchtext(pf, "From ");
        if (n < 5)
            put(">", 1);
        put("From ", n);
        linestart = false;
    }
}

std::string_view nextword(std::string_view s, std::size_t *i)
{
    while (*i < s.size() && s[*i] == ' ')
        ++*i;
    std::size_t begin = *i;
    while (*i < s.size() && s[*i] != ' ')
        ++*i;
    return s.substr(begin, *i - begin);
}

int findmsg(textstream *pf)
{
    int nCtlA = 0;
    for (std::string_view r = tsraw(pf); !r.empty(); r = tsraw(pf)) {
        tsskip(pf, r.size());
        nCtlA = tsctlarun(r, nCtlA);
        if (r.back() == 0x01 && nCtlA < 4)
            nCtlA += static_cast<int>(tsskipctla(pf, static_cast<std::size_t>(4 - nCtlA)));
        if (nCtlA == 4)
            return 1;
    }
    return 0;
}

// Every search starts at a line start, as readhead leaves the stream after
// a whole line. what must not be empty.
int searchfor(textstream *pf, std::string_view what, char *dest, std::size_t *destlen)
{
    char line[LINEHEAD];
    while (tsfindline(pf, what[0], what[0], true) >= 0) {
        std::size_t n = readhead(pf, line, sizeof line);
        if (n >= what.size() && std::memcmp(line, what.data(), what.size()) == 0) {
            if (dest) {
                *destlen = n - what.size();
                std::memcpy(dest, line + what.size(), *destlen);
            }
            return 1;
        }
    }
    return 0;
}

int findsubj(textstream *pf, char *subj, std::size_t *subjlen)
{
    if (box.format == MBOX)
        return findmboxsubj(pf, subj, subjlen);
    bool inmsg = box.inmsg;
    box.inmsg = 0;
    return (inmsg || findmsg(pf)) && searchfor(pf, "Subject:", subj, subjlen);
}

// A subject such as " part 2 of 5 foo.zip (last)\n" announces part 2 of the
// file foo.zip, and the last part. Words are split at spaces only; the word
// after "part" gives the number; the first later word that holds the file
// name is the file word, and "last" anywhere after it marks the last part.
int parsesubj(std::string_view subj, std::string_view file, std::int32_t *partnum, int *islast)
{
    std::size_t i = 0;
    if (nextword(subj, &i) != "part")
        return 0;
    if (!scannum(nextword(subj, &i), partnum))
        return 0;
    for (std::string_view word = nextword(subj, &i); !word.empty(); word = nextword(subj, &i)) {
        if (word.find(file) != std::string_view::npos) {
            std::string_view rest = i < subj.size() ? subj.substr(i + 1) : std::string_view{};
            *islast = rest.find("last") != std::string_view::npos;
            return 1;
        }
    }
    return 0;
}

const partinfo *findpart(textstream *pf, const char *pszFile)
{
    static partinfo part;
    char szSubj[LINEHEAD];
    std::size_t n;
    while (findsubj(pf, szSubj, &n)) {
        std::int32_t partnum;
        int islast;
        if (!parsesubj({szSubj, n}, pszFile, &partnum, &islast))
            continue;
        if (!skipheader(pf))
            return nullptr;
        part = {partnum, tstell(pf), islast};
        return &part;
    }
    return nullptr;
}

const posting *findposting(textstream *pf)
{
    static posting found;
    static char szSubj[LINEHEAD];
    std::size_t n;
    while (findsubj(pf, szSubj, &n)) {
        std::int32_t partnum;
        int islast;
        // The empty name is in every word: this asks for "part", a number
        // and a later word, without which no name can match.
        if (!parsesubj({szSubj, n}, "", &partnum, &islast))
            continue;
        found = {szSubj, n, -1, 0};
        // In an mbox a walk goes on from the header's end either way.
        if (box.format == MBOX ? skipheader(pf) : skipheadernoting(pf, &found.sepinheader))
            found.start = tstell(pf);
        else if (!found.sepinheader)
            return nullptr;
        return &found;
    }
    return nullptr;
}
