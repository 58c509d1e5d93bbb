// Mailbox scanning: separators, header lines and the subjects of part postings.
//
// A line is everything up to and including its newline. Only its first
// LINEHEAD delivered bytes are ever looked at, and a long line is skipped
// whole, so a piece in the middle of a line never passes for a line.

#include <algorithm>
#include <cstring>

#include "partjoin.h"

boxformat box = {GUESS, 0, 1, 0, 0, -1, -1, 0};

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
// longer line is skipped, unless skiprest is clear.
std::size_t readhead(textstream *pf, char *dst, std::size_t cap, bool skiprest = true)
{
    std::size_t n = 0;
    while (n < cap) {
        std::string_view w = tswindow(pf, cap - n);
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
    if (skiprest)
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

bool isblankbyte(char c) { return c == ' ' || c == '\t'; }

// Moves *i past a run of spaces and tabs; false when none stands there.
bool skipblanks(std::string_view s, std::size_t *i)
{
    std::size_t from = *i;
    while (*i < s.size() && isblankbyte(s[*i]))
        ++*i;
    return *i > from;
}

bool isdigitat(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Moves *i past least to most digits, and no more follow.
bool skipdigits(std::string_view s, std::size_t *i, std::size_t least, std::size_t most)
{
    std::size_t from = *i;
    while (*i - from < most && isdigitat(s, *i))
        ++*i;
    return *i - from >= least && !isdigitat(s, *i);
}

// Moves *i past one of the three-letter names run together in names.
bool skipname(std::string_view s, std::size_t *i, std::string_view names)
{
    if (s.size() - *i < 3)
        return false;
    for (std::size_t k = 0; k < names.size(); k += 3) {
        if (std::memcmp(s.data() + *i, names.data() + k, 3) == 0) {
            *i += 3;
            return true;
        }
    }
    return false;
}

// hh:mm or hh:mm:ss
bool skiptime(std::string_view s, std::size_t *i)
{
    if (!skipdigits(s, i, 2, 2) || *i >= s.size() || s[*i] != ':')
        return false;
    ++*i;
    if (!skipdigits(s, i, 2, 2))
        return false;
    if (*i < s.size() && s[*i] == ':') {
        ++*i;
        return skipdigits(s, i, 2, 2);
    }
    return true;
}

// A numeric zone such as +0100, or one of letters such as PST.
bool skipzone(std::string_view s, std::size_t *i)
{
    if (*i < s.size() && (s[*i] == '+' || s[*i] == '-')) {
        ++*i;
        return skipdigits(s, i, 4, 4);
    }
    std::size_t from = *i;
    while (*i < s.size() && ((s[*i] >= 'A' && s[*i] <= 'Z') || (s[*i] >= 'a' && s[*i] <= 'z')))
        ++*i;
    return *i > from;
}

}  // namespace

int isfromline(std::string_view line)
{
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    if (!line.starts_with("From "))
        return 0;
    std::size_t i = 5, sender = i;
    while (i < line.size() && !isblankbyte(line[i]))
        i++;
    if (i == sender || !skipblanks(line, &i))
        return 0;
    if (!skipname(line, &i, "MonTueWedThuFriSatSun") || !skipblanks(line, &i) ||
        !skipname(line, &i, "JanFebMarAprMayJunJulAugSepOctNovDec") || !skipblanks(line, &i) ||
        !skipdigits(line, &i, 1, 2) || !skipblanks(line, &i) || !skiptime(line, &i) || !skipblanks(line, &i))
        return 0;
    std::size_t beforezone = i;
    if (!(skipzone(line, &i) && skipblanks(line, &i)))
        i = beforezone;
    if (!skipdigits(line, &i, 4, 4))
        return 0;
    return i == line.size() || isblankbyte(line[i]);
}

std::int64_t contentlength(std::string_view line)
{
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    if (!line.starts_with("Content-Length:"))
        return -1;
    std::size_t i = 15;
    skipblanks(line, &i);
    std::size_t digits = i;
    if (!skipdigits(line, &i, 1, 18))
        return -1;
    std::int64_t n = 0;
    for (std::size_t k = digits; k < i; k++)
        n = n * 10 + (line[k] - '0');
    skipblanks(line, &i);
    return i == line.size() ? n : -1;
}

int lengthholds(textstream *pf, std::int64_t at, std::int64_t end)
{
    std::int64_t dataend = tsdataend(pf, at, end);
    if (dataend < 0)
        return -1;
    if (dataend < end)
        return 0;
    // The delivered byte before end: at begins a line, so a newline when
    // only CR bytes lie between.
    char prev = '\n';
    char buf[LINEHEAD + 2];
    for (std::int64_t to = end; to > at && prev == '\n';) {
        std::int64_t from = std::max(at, to - 64);
        long n = tspeek(pf, from, buf, static_cast<std::size_t>(to - from));
        if (n < to - from)
            return n < 0 ? -1 : 0;
        std::string_view back(buf, static_cast<std::size_t>(n));
        std::size_t k = back.find_last_not_of('\r');
        if (k != std::string_view::npos) {
            prev = back[k];
            break;
        }
        to = from;
    }
    // What follows end as delivered: CR bytes left out, the data ended at a
    // Ctrl-Z; one newline and the head of a line are all that is looked at.
    char next[LINEHEAD + 1];
    std::size_t len = 0;
    bool ended = false;
    for (std::int64_t off = end; !ended && len < sizeof next;) {
        long n = tspeek(pf, off, buf, sizeof buf);
        if (n < 0)
            return -1;
        ended = n == 0;
        for (long k = 0; k < n && len < sizeof next; k++) {
            if (buf[k] == 0x1A) {
                ended = true;
                break;
            }
            if (buf[k] != '\r')
                next[len++] = buf[k];
        }
        off += n;
    }
    std::string_view rest(next, len);
    if (!rest.empty() && rest[0] == '\n') {
        prev = '\n';
        rest.remove_prefix(1);
    }
    if (rest.empty())
        return ended;
    if (prev != '\n')
        return 0;
    std::size_t nl = rest.find('\n');
    return isfromline(rest.substr(0, std::min(nl == std::string_view::npos ? rest.size() : nl + 1, LINEHEAD)));
}

namespace {

// 1 when a From line at offset at is text of the body whose Content-Length
// says it ends at end (-1: it has none): at lies before end, and the length
// holds. *holds keeps the verdict for the body: 0 until it is known, then
// 1 or -1. -1 when the file can't be read to tell.
int coveredbylength(textstream *pf, std::int64_t at, std::int64_t end, int *holds)
{
    if (end < 0 || at >= end)
        return 0;
    if (*holds == 0) {
        int h = lengthholds(pf, at, end);
        if (h < 0)
            return -1;
        *holds = h ? 1 : -1;
    }
    return *holds == 1;
}

// A From line has been read: the header of a new message follows.
void beginheader()
{
    box.inheader = 1;
    box.gotsubj = box.gotlength = 0;
    box.length = box.lengthend = -1;
}

// Whether the delivered bytes at the read position begin with text: 1 or 0,
// or -1 when the window ends (or a CR comes) before it can tell. Most lines
// that begin with a letter of text are told apart without being copied.
int beginshere(textstream *pf, std::string_view text)
{
    // Stored bytes without CR are the delivered ones, cut at a Ctrl-Z,
    // which text doesn't hold.
    std::string_view r = tsahead(pf, text.size());
    if (r.size() == text.size() && r.find('\r') == std::string_view::npos)
        return r == text;
    std::string_view w = tswindow(pf, text.size());
    std::size_t k = std::min(w.size(), text.size());
    if (w.substr(0, k) != text.substr(0, k))
        return 0;
    return k == text.size() ? 1 : -1;
}

// Moves to the start of the next line that begins with 'F' (the current
// one counts when atlinestart is set); 0 at end of data. A stream that ends
// its windows at such places has found them already: only the last byte of
// a window needs a look.
int findfline(textstream *pf, bool atlinestart)
{
    if (!pf->splitatfrom)
        return tsfindline(pf, "F", atlinestart) >= 0;
    char before = atlinestart ? '\n' : 'x';  // the delivered byte before the window
    for (std::string_view r = tsraw(pf); !r.empty(); r = tsraw(pf)) {
        std::size_t k = r.size() - 1;
        std::size_t last = k == 0 ? std::string_view::npos : r.find_last_not_of('\r', k - 1);
        char prev = last == std::string_view::npos ? before : r[last];
        if (r[k] == 'F' && prev == '\n') {
            tsskip(pf, k);
            return 1;
        }
        if (r[k] != '\r')
            before = r[k];
        else if (last != std::string_view::npos)
            before = r[last];
        tsskip(pf, r.size());
    }
    return 0;
}

// In an mbox body (or before the first message): moves past the From line
// that begins the next message. The first line of the data begins one when
// it begins with "From "; any other line when it is a From line that no
// holding Content-Length covers.
int findmboxmsg(textstream *pf)
{
    char line[LINEHEAD];
    if (box.atstart) {
        box.atstart = 0;
        std::string_view w = tswindow(pf, 1);
        if (!w.empty() && w[0] == 'F') {
            std::size_t n = readhead(pf, line, sizeof line);
            if (n >= 5 && std::memcmp(line, "From ", 5) == 0) {
                beginheader();
                return 1;
            }
        }
    }
    for (bool linestart = true; findfline(pf, linestart);) {
        linestart = true;
        if (beginshere(pf, "From ") == 0) {
            tsskip(pf, 1);
            linestart = false;
            continue;
        }
        std::int64_t at = tstell(pf);
        std::size_t n = readhead(pf, line, sizeof line);
        if (!isfromline({line, n}))
            continue;
        int covered = coveredbylength(pf, at, box.lengthend, &box.lengthholds);
        if (covered < 0)
            return 0;
        if (!covered) {
            beginheader();
            return 1;
        }
    }
    return 0;
}

enum { HEADERENDS, HEADERSUBJECT, HEADERBODY, HEADERNEXT };

// Reads on through an mbox header to the next line that matters: its first
// Subject line (copied to subj), the empty line that ends it, or a From
// line, which begins the next message before this header has ended.
// Returns HEADERSUBJECT, HEADERBODY (with the stream at the body),
// HEADERNEXT (at the new header), or HEADERENDS at the end of the data. A
// Content-Length line is noted on the way.
int readmboxheader(textstream *pf, char *subj, std::size_t *subjlen)
{
    char line[LINEHEAD];
    for (bool linestart = true;;) {
        int c = tsfindline(pf, box.gotsubj ? (box.gotlength ? "\nF" : "\nFC") : (box.gotlength ? "\nFS" : "\nFSC"),
                           linestart);
        linestart = true;
        if (c < 0)
            return HEADERENDS;
        std::string_view want = c == 'S' ? "Subject:" : c == 'C' ? "Content-Length:" : "From ";
        if (c != '\n' && beginshere(pf, want) == 0) {
            tsskip(pf, 1);
            linestart = false;
            continue;
        }
        if (c == '\n') {
            tsskip(pf, 1);
            box.inheader = 0;
            box.lengthend = box.length >= 0 ? tstell(pf) + box.length : -1;
            box.lengthholds = 0;
            return HEADERBODY;
        }
        std::size_t n = readhead(pf, line, sizeof line);
        std::string_view l(line, n);
        if (c == 'S' && l.starts_with("Subject:")) {
            box.gotsubj = 1;
            *subjlen = n - 8;
            std::memcpy(subj, line + 8, *subjlen);
            return HEADERSUBJECT;
        }
        if (c == 'C' && l.starts_with("Content-Length:")) {
            box.gotlength = 1;
            box.length = contentlength(l);
        }
        if (c == 'F' && isfromline(l)) {
            beginheader();
            return HEADERNEXT;
        }
    }
}

}  // namespace

void startwalk()
{
    box.inheader = 0;
    box.atstart = 1;
    box.gotsubj = box.gotlength = 0;
    box.length = box.lengthend = -1;
    box.lengthholds = 0;
}

// Skips the rest of a header. It ends at an empty line, after which the body
// begins. In MMDF it also ends just before a line that begins with 0x01,
// when a message closes without an empty line: its body is then empty and
// that line is left for the next separator search. 0 at end of data. In an
// mbox, -1 when a From line begins the next message first: that header has
// no body.
int skipheader(textstream *pf)
{
    if (box.format == MBOX) {
        box.gotsubj = 1;
        int r = readmboxheader(pf, nullptr, nullptr);
        return r == HEADERBODY ? 1 : r == HEADERNEXT ? -1 : 0;
    }
    int c = tsfindline(pf, "\n\x01", true);
    if (c == '\n')
        tsskip(pf, 1);
    return c >= 0;
}

int starttrial(textstream *pf)
{
    tssplitatfrom(pf, true);
    pf->watchruns = true;
    box.format = MBOX;
    startwalk();
    box.atstart = 0;
    char line[LINEHEAD];
    std::size_t n = readhead(pf, line, sizeof line);
    if (n >= 5 && std::memcmp(line, "From ", 5) == 0) {
        beginheader();
        return 1;
    }
    return 0;
}

int endtrial(textstream *pf, int began)
{
    for (std::string_view r = tsraw(pf); !r.empty(); r = tsraw(pf))
        tsskip(pf, r.size());
    pf->watchruns = false;
    if (pf->runend >= 0 || !began) {
        // MMDF: its reading begins just past that run anyway.
        tssplitatfrom(pf, false);
        box.format = MMDF;
        startwalk();
        box.inheader = pf->runend >= 0;
        return 0;
    }
    box.inheader = 0;
    return 1;
}

int findmboxsubj(textstream *pf, char *subj, std::size_t *subjlen)
{
    for (;;) {
        if (!box.inheader && !findmboxmsg(pf))
            return 0;
        int r = readmboxheader(pf, subj, subjlen);
        if (r == HEADERSUBJECT)
            return 1;
        if (r == HEADERENDS)
            return 0;
    }
}

void copymboxbody(textstream *pf, std::int64_t lengthend, void (*put)(const char *p, std::size_t n))
{
    char line[LINEHEAD];
    int holds = 0;
    bool linestart = true;
    for (int c; (c = tsfindline(pf, "\n>F", linestart, put)) >= 0 && c != '\n';) {
        linestart = false;
        if (c == 'F') {
            // A From line begins the next message, unless the length covers it.
            std::int64_t at = tstell(pf);
            std::size_t n = readhead(pf, line, sizeof line, false);
            if (isfromline({line, n}) && coveredbylength(pf, at, lengthend, &holds) != 1)
                return;
            put(line, n);
            linestart = n > 0 && line[n - 1] == '\n';
            continue;
        }
        // The run of '>' goes out one short, but for the one held back when
        // no "From " follows.
        tsskip(pf, 1);
        for (std::string_view w = tswindow(pf, TSBLOCK); !w.empty() && w[0] == '>'; w = tswindow(pf, TSBLOCK)) {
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
    while (tsfindline(pf, what.substr(0, 1), true) >= 0) {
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
    bool inheader = box.inheader;
    box.inheader = 0;
    return (inheader || findmsg(pf)) && searchfor(pf, "Subject:", subj, subjlen);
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
        int body = skipheader(pf);
        if (body == 0)
            return nullptr;
        if (body < 0)
            continue;
        part = {partnum, tstell(pf), islast, box.lengthend};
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
        found = {szSubj, n, -1, -1, 0};
        // In an mbox a walk goes on from the header's end either way.
        int body = box.format == MBOX ? skipheader(pf) : skipheadernoting(pf, &found.sepinheader);
        if (body < 0)
            continue;
        if (body > 0) {
            found.start = tstell(pf);
            found.lengthend = box.lengthend;
        } else if (!found.sepinheader) {
            return nullptr;
        }
        return &found;
    }
    return nullptr;
}
