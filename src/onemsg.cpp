// SPDX-License-Identifier: MIT
// One message a file, as Maildir and MH folders and news spools keep them:
// the header runs to the first empty line, and its Subject is looked for
// there only, folded and encoded as mail programs write it (subject.h);
// the body runs to the next empty line or the end of the data, as an mbox
// body does, so that the same messages join alike in either form. A file
// without an empty line makes no posting. Nothing in a body is quoted, so
// nothing is unquoted.

#include <cstring>

#include "lines.h"
#include "partjoin.h"
#include "subject.h"

namespace {

int findsubj(walk *w, char *subj, std::size_t *subjlen)
{
    if (!w->atstart)
        return 0;
    w->atstart = 0;
    w->messages++;
    textstream *pf = w->pf;
    char line[LINEHEAD];
    for (bool linestart = true;;) {
        int c = tsfindline(pf, "\nS", linestart);
        linestart = true;
        if (c < 0 || c == '\n')
            return 0;
        if (beginshere(pf, "Subject:") == 0) {
            tsskip(pf, 1);
            linestart = false;
            continue;
        }
        std::size_t n = readhead(pf, line, sizeof line, false);
        if (n >= 8 && std::memcmp(line, "Subject:", 8) == 0) {
            *subjlen = readsubject(pf, {line + 8, n - 8}, subj);
            return 1;
        }
        if (n == sizeof line && line[n - 1] != '\n')
            skipline(pf);
    }
}

int skipheader(walk *w, int *)
{
    int c = tsfindline(w->pf, "\n", true);
    if (c < 0)
        return 0;
    tsskip(w->pf, 1);
    return 1;
}

void copybody(walk *w, std::int64_t, const sink *out)
{
    // The whole body runs to the end of the file.
    while (tsfindline(w->pf, "\n", true, out) >= 0 && w->wholebody) {
        sinkput(out, "\n", 1);
        tsskip(w->pf, 1);
    }
}

}  // namespace

const framing ONEMSGFRAMING = {findsubj, skipheader, copybody};
