// SPDX-License-Identifier: MIT
// MMDF: messages enclosed in runs of four 0x01 bytes. A separator is any
// run of four, wherever it stands; the Subject search runs on across
// messages until it finds a line that begins "Subject:"; a body runs to its
// first empty line or to a line that begins with 0x01.

#include <cstring>

#include "lines.h"
#include "partjoin.h"

namespace {

// Moves past the next run of four 0x01 bytes; 0 at end of data.
int findmsg(textstream *pf)
{
    int ctlarun = 0;
    for (std::string_view r = tsraw(pf); !r.empty(); r = tsraw(pf)) {
        tsskip(pf, r.size());
        ctlarun = tsctlarun(r, ctlarun);
        if (r.back() == 0x01 && ctlarun < 4)
            ctlarun += static_cast<int>(tsskipctla(pf, static_cast<std::size_t>(4 - ctlarun)));
        if (ctlarun == 4)
            return 1;
    }
    return 0;
}

// Moves past the next line that begins with what and copies the rest of its
// head to dest. Every search starts at a line start, as readhead leaves the
// stream after a whole line. what must not be empty.
int searchfor(textstream *pf, std::string_view what, char *dest, std::size_t *destlen)
{
    char line[LINEHEAD];
    while (tsfindline(pf, what.substr(0, 1), true) >= 0) {
        std::size_t n = readhead(pf, line, sizeof line);
        if (n >= what.size() && std::memcmp(line, what.data(), what.size()) == 0) {
            *destlen = n - what.size();
            std::memcpy(dest, line + what.size(), *destlen);
            return 1;
        }
    }
    return 0;
}

int findsubj(walk *w, char *subj, std::size_t *subjlen)
{
    bool inheader = w->inheader;
    w->inheader = 0;
    if (!inheader) {
        if (!findmsg(w->pf))
            return 0;
        if (w->onsep && !w->onsep(w->onsepctx, tstell(w->pf), w->messages))
            return 0;
    }
    if (!searchfor(w->pf, "Subject:", subj, subjlen))
        return 0;
    w->messages++;
    return 1;
}

// skipheader, noting whether a separator search from here would find one
// before the header's end: a run of four 0x01 bytes inside a line, as
// findmsg counts them (CR bytes don't break it, any other byte does).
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
        int ctlarun = 0;
        for (std::string_view r = tsraw(pf);; r = tsraw(pf)) {
            if (r.empty())
                return 0;
            if (const void *nl = std::memchr(r.data(), '\n', r.size())) {
                tsskip(pf, static_cast<std::size_t>(static_cast<const char *>(nl) - r.data()) + 1);
                break;
            }
            tsskip(pf, r.size());
            ctlarun = tsctlarun(r, ctlarun);
            if (ctlarun == 4)
                *sepinside = 1;
        }
    }
}

// A header ends at an empty line, after which the body begins, or just
// before a line that begins with 0x01, when a message closes without an
// empty line: its body is then empty and that line is left for the next
// separator search.
int skipheader(walk *w, int *sepinheader)
{
    if (sepinheader)
        return skipheadernoting(w->pf, sepinheader);
    int c = tsfindline(w->pf, "\n\x01", true);
    if (c == '\n')
        tsskip(w->pf, 1);
    return c >= 0;
}

void copybody(walk *w, std::int64_t, const sink *out)
{
    tsfindline(w->pf, w->wholebody ? "\x01" : "\n\x01", true, out);
}

}  // namespace

const framing MMDFFRAMING = {findsubj, skipheader, copybody};
