// SPDX-License-Identifier: MIT
// The walk: the postings of a mailbox, in order, through the framing of its
// messages, and the subject grammar that tells a posting.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "partjoin.h"

namespace {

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

// The next posting for file; 0 at end of data. With notesep set, a posting
// whose header runs to the end of the data is still handed out (start -1)
// when a separator lies in its header.
int nextposting(walk *w, std::string_view file, int notesep, posting *p)
{
    for (;;) {
        const framing *fr = framingof(w);
        if (!fr->findsubj(w, p->subj, &p->subjlen))
            return 0;
        p->subjend = tstell(w->pf);
        if (!matchsubj({p->subj, p->subjlen}, file, w->exact, &p->info.part, &p->info.last))
            continue;
        p->sepinheader = 0;
        int body = fr->skipheader(w, notesep ? &p->sepinheader : nullptr);
        if (body < 0)
            continue;
        if (body == 0 && !p->sepinheader)
            return 0;
        p->info.start = body ? tstell(w->pf) : -1;
        p->info.lengthend = body ? w->lengthend : -1;
        return 1;
    }
}

}  // namespace

void restartwalk(walk *w)
{
    w->inheader = 0;
    w->atstart = 1;
    w->gotsubj = w->gotlength = 0;
    w->length = w->lengthend = -1;
    w->lengthholds = 0;
    w->messages = 0;
}

void resumewalk(walk *w)
{
    w->atstart = 0;
    w->inheader = 1;
    w->gotsubj = w->gotlength = 0;
    w->length = w->lengthend = -1;
}

void startwalk(walk *w, textstream *pf, int format)
{
    w->pf = pf;
    w->format = format;
    w->vectorfrom = true;
    w->exact = false;
    w->wholebody = false;
    w->ontrial = w->trialerr = 0;
    w->onsep = nullptr;
    w->onsepctx = nullptr;
    restartwalk(w);
}

const framing *framingof(const walk *w)
{
    return w->format == MMDF ? &MMDFFRAMING : w->format == ONEMSG ? &ONEMSGFRAMING : &MBOXFRAMING;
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

int walkpostings(walk *w, std::string_view file, const postingtaker *t, char *why)
{
    posting p;
    if (w->format == MBOX)
        tssplitatfrom(w->pf, w->vectorfrom);
    if (w->format == GUESS) {
        int began = mboxstarttrial(w);
        bool stopped = false;
        while (began && nextposting(w, file, t->notesep, &p))
            stopped = stopped || !t->take(t->ctx, &p, 1);
        int mbox = mboxendtrial(w, began);
        // A read error leaves the format unknown: it is all there is to say.
        if (mbox && !checkread(w->pf, why))
            return -1;
        int settled = t->settle(t->ctx, mbox);
        if (settled == 0)
            return 0;
        if (mbox && settled > 0)
            return 1;
        if (settled < 0) {
            if (!tsseek(w->pf, 0)) {
                std::snprintf(why, WHYLEN, "fseek returned -1");
                return -1;
            }
            restartwalk(w);
        }
    }
    while (nextposting(w, file, t->notesep, &p))
        if (!t->take(t->ctx, &p, 0))
            return 0;
    return checkread(w->pf, why) ? 1 : -1;
}
