// SPDX-License-Identifier: MIT
// mbox: a message begins at the first line of the data when it begins
// with "From ", and at every later From line that a holding Content-Length
// of the message before doesn't cover. Its header runs to its first empty
// line (the Subject is looked for there only, folded and encoded as mail
// programs write it: subject.h), its body to the next empty line or message.

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lines.h"
#include "partjoin.h"
#include "subject.h"

namespace {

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

namespace {

// 1 when a Content-Length that says its message ends at stored offset end
// holds, seen from a line start at before it: the data runs on to end (no
// Ctrl-Z and no end of file before it), and end is the end of the data or,
// after at most one newline, a From line that begins a line. -1 when the
// file can't be read there (err set).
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

// 1 when a From line at offset at is text of the body whose Content-Length
// says it ends at end (-1: it has none): at lies before end, and the length
// holds. *holds keeps the verdict for the body: 0 until it is known, then
// 1 or -1. When the file can't be read to tell, that is the stream's read
// error, -1; but not on trial, where the mailbox may yet prove to be MMDF:
// the error waits for the trial's end, and the From line counts.
int coveredbylength(walk *w, std::int64_t at, std::int64_t end, int *holds)
{
    if (end < 0 || at >= end)
        return 0;
    if (*holds == 0) {
        int h = lengthholds(w->pf, at, end);
        if (h < 0) {
            int err = errno ? errno : EIO;
            if (!w->ontrial) {
                w->pf->err = err;
                return -1;
            }
            if (!w->trialerr)
                w->trialerr = err;
            return 0;
        }
        *holds = h ? 1 : -1;
    }
    return *holds == 1;
}

// A From line has been read: the header of a new message follows.
void beginheader(walk *w)
{
    w->messages++;
    w->inheader = 1;
    w->gotsubj = w->gotlength = 0;
    w->length = w->lengthend = -1;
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
int findmboxmsg(walk *w)
{
    textstream *pf = w->pf;
    char line[LINEHEAD];
    if (w->atstart) {
        w->atstart = 0;
        std::string_view first = tswindow(pf, 1);
        if (!first.empty() && first[0] == 'F') {
            std::size_t n = readhead(pf, line, sizeof line);
            if (n >= 5 && std::memcmp(line, "From ", 5) == 0) {
                beginheader(w);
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
        int covered = coveredbylength(w, at, w->lengthend, &w->lengthholds);
        if (covered < 0)
            return 0;
        if (!covered) {
            beginheader(w);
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
int readmboxheader(walk *w, char *subj, std::size_t *subjlen)
{
    textstream *pf = w->pf;
    char line[LINEHEAD];
    for (bool linestart = true;;) {
        int c = tsfindline(pf, w->gotsubj ? (w->gotlength ? "\nF" : "\nFC") : (w->gotlength ? "\nFS" : "\nFSC"),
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
            w->inheader = 0;
            w->lengthend = w->length >= 0 ? tstell(pf) + w->length : -1;
            w->lengthholds = 0;
            return HEADERBODY;
        }
        // A Subject line is read on past its head, and the lines that continue it.
        std::size_t n = readhead(pf, line, sizeof line, c != 'S');
        std::string_view l(line, n);
        if (c == 'S' && l.starts_with("Subject:")) {
            w->gotsubj = 1;
            *subjlen = readsubject(pf, l.substr(8), subj);
            return HEADERSUBJECT;
        }
        if (c == 'S' && n == sizeof line && line[n - 1] != '\n')
            skipline(pf);
        if (c == 'C' && l.starts_with("Content-Length:")) {
            w->gotlength = 1;
            w->length = contentlength(l);
        }
        if (c == 'F' && isfromline(l)) {
            beginheader(w);
            return HEADERNEXT;
        }
    }
}

int skipheader(walk *w, int *)
{
    w->gotsubj = 1;
    int r = readmboxheader(w, nullptr, nullptr);
    return r == HEADERBODY ? 1 : r == HEADERNEXT ? -1 : 0;
}

int findsubj(walk *w, char *subj, std::size_t *subjlen)
{
    for (;;) {
        if (!w->inheader) {
            if (!findmboxmsg(w))
                return 0;
            if (w->onsep && !w->onsep(w->onsepctx, tstell(w->pf), w->messages))
                return 0;
        }
        int r = readmboxheader(w, subj, subjlen);
        if (r == HEADERSUBJECT)
            return 1;
        if (r == HEADERENDS)
            return 0;
    }
}

// The body runs to its first empty line or the From line that begins the
// next message; lines that begin with one or more '>' and "From " lose one
// '>'.
void copybody(walk *w, std::int64_t lengthend, const sink *out)
{
    textstream *pf = w->pf;
    char line[LINEHEAD];
    int holds = 0;
    bool linestart = true;
    for (int c; (c = tsfindline(pf, "\n>F", linestart, out)) >= 0 && (c != '\n' || w->wholebody);) {
        if (c == '\n') {
            sinkput(out, "\n", 1);
            tsskip(pf, 1);
            linestart = true;
            continue;
        }
        linestart = false;
        if (c == 'F') {
            // A From line begins the next message, unless the length covers it.
            std::int64_t at = tstell(pf);
            std::size_t n = readhead(pf, line, sizeof line, false);
            if (isfromline({line, n}) && coveredbylength(w, at, lengthend, &holds) != 1)
                return;
            sinkput(out, line, n);
            linestart = n > 0 && line[n - 1] == '\n';
            continue;
        }
        // The run of '>' goes out one short, but for the one held back when
        // no "From " follows.
        tsskip(pf, 1);
        for (std::string_view r = tswindow(pf, TSBLOCK); !r.empty() && r[0] == '>'; r = tswindow(pf, TSBLOCK)) {
            std::size_t k = std::min(r.find_first_not_of('>'), r.size());
            sinkput(out, r.data(), k);
            tsskip(pf, k);
            if (k < r.size())
                break;
        }
        std::size_t n = matchtext(pf, "From ");
        if (n < 5)
            sinkput(out, ">", 1);
        sinkput(out, "From ", n);
    }
}

}  // namespace

const framing MBOXFRAMING = {findsubj, skipheader, copybody};

int mboxstarttrial(walk *w)
{
    tssplitatfrom(w->pf, w->vectorfrom);
    tswatchruns(w->pf, true);
    w->format = MBOX;
    restartwalk(w);
    w->atstart = 0;
    w->ontrial = 1;
    w->trialerr = 0;
    char line[LINEHEAD];
    std::size_t n = readhead(w->pf, line, sizeof line);
    if (n >= 5 && std::memcmp(line, "From ", 5) == 0) {
        beginheader(w);
        return 1;
    }
    return 0;
}

int mboxendtrial(walk *w, int began)
{
    textstream *pf = w->pf;
    for (std::string_view r = tsraw(pf); !r.empty(); r = tsraw(pf))
        tsskip(pf, r.size());
    tswatchruns(pf, false);
    w->ontrial = 0;
    if (pf->runend >= 0 || !began) {
        // MMDF: its reading begins just past that run anyway.
        tssplitatfrom(pf, false);
        w->format = MMDF;
        restartwalk(w);
        w->inheader = pf->runend >= 0;
        return 0;
    }
    w->inheader = 0;
    if (w->trialerr && !pf->err)
        pf->err = w->trialerr;
    return 1;
}
