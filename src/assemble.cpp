// SPDX-License-Identifier: MIT
// Part assembly: the table of parts, the completeness check and the output.

#include <cstdio>
#include <cstring>

#include "partjoin.h"

parttable mail;

void zapmail(parttable *t)
{
    t->total = 0;
    for (std::int64_t &slot : t->parts)
        slot = -1;
}

void checkread(const textstream *pf)
{
    if (pf->err)
        error(1, "error reading \"%s\": %s", pf->path,
              pf->err == TSTRUNCATED ? "mailbox was truncated while being read" : std::strerror(pf->err));
}

int takepart(parttable *t, const partinfo *pp, int report, int verbose, char *why, std::size_t whylen)
{
    if (report && verbose)
        error(0, "found part # %d", pp->part);
    if (pp->part > MAXPART) {
        std::snprintf(why, whylen, "got part # %d (max is %d)", pp->part, MAXPART);
        return 0;
    }
    if (pp->part < 0) {
        std::snprintf(why, whylen, "got part # %d (min is 0)", pp->part);
        return 0;
    }
    if (pp->last)
        t->total = pp->part;
    if (t->total > 0 && pp->part > t->total) {
        std::snprintf(why, whylen, "got part # %d but last is %d", pp->part, t->total);
        return 0;
    }
    if (report && t->parts[pp->part] != -1)
        error(0, "replacing part # %d with later copy", pp->part);
    t->parts[pp->part] = pp->start;
    return 1;
}

int checkparts(const parttable *t, char *why, std::size_t whylen)
{
    if (t->total == 0) {
        std::snprintf(why, whylen, "didn't get last part");
        return 0;
    }
    for (std::int32_t i = 1; i <= t->total; i++) {
        if (t->parts[i] == -1) {
            std::snprintf(why, whylen, "part # %d is missing", i);
            return 0;
        }
    }
    return 1;
}

namespace {

// The postings met while a mailbox is read as mbox on trial, to be taken
// in order once it proves to be one.
constexpr std::size_t TRIALPOSTS = 4096;
partinfo trialposts[TRIALPOSTS];

// The postings of a trial, up to the first fatal one; TRIALPOSTS + 1 when
// they didn't fit.
std::size_t readtrial(textstream *pf, const char *pszFile)
{
    std::size_t nposts = 0;
    bool fatal = false;
    char why[WHYLEN];
    int began = starttrial(pf);
    if (began) {
        while (const partinfo *pp = findpart(pf, pszFile)) {
            if (fatal || nposts > TRIALPOSTS)
                continue;
            if (nposts == TRIALPOSTS) {
                nposts++;
                continue;
            }
            trialposts[nposts++] = *pp;
            fatal = !takepart(&mail, pp, 0, 0, why, sizeof why);
        }
    }
    zapmail(&mail);
    return endtrial(pf, began) ? nposts : 0;
}

}  // namespace

void collect(textstream *pf, const char *pszFile, int verbose)
{
    zapmail(&mail);
    box.inmsg = 0;
    box.afterempty = 1;
    char why[WHYLEN];
    if (box.format == MBOX)
        tssplitatfrom(pf, true);
    if (box.format == GUESS) {
        std::size_t nposts = readtrial(pf, pszFile);
        if (box.format == MBOX) {
            // A read error leaves the format unknown: it is all there is to say.
            checkread(pf);
            if (nposts <= TRIALPOSTS) {
                for (std::size_t i = 0; i < nposts; i++) {
                    if (!takepart(&mail, &trialposts[i], 1, verbose, why, sizeof why)) {
                        error(1, "%s", why);
                        return;
                    }
                }
                return;
            }
            if (!tsseek(pf, 0)) {
                error(1, "fseek returned -1");
                return;
            }
            box.afterempty = 1;
        }
    }
    while (const partinfo *pp = findpart(pf, pszFile)) {
        if (!takepart(&mail, pp, 1, verbose, why, sizeof why)) {
            error(1, "%s", why);
            return;
        }
    }
    checkread(pf);
}

void extract(textstream *pf, const char *pszFile, int verbose, void (*out)(textstream *pf, int verbose))
{
    collect(pf, pszFile, verbose);
    char why[WHYLEN];
    if (!checkparts(&mail, why, sizeof why)) {
        error(1, "%s", why);
        return;
    }
    // A mailbox cut short since it was read would give short bodies.
    tschecksize(pf);
    checkread(pf);
    out(pf, verbose);
}

void writeout(textstream *pf, int verbose)
{
    for (std::int32_t i = 1; i <= mail.total; i++) {
        if (verbose)
            error(0, "writing part %d", i);
        writeone(pf, mail.parts[i], emit);
    }
}

// Copies the body at offset: its lines, whole, up to the first line that is
// empty or, in MMDF, begins with 0x01 (the next separator), or to the end of
// the data.
void writeone(textstream *pf, std::int64_t offset, void (*put)(const char *p, std::size_t n))
{
    if (!tsseek(pf, offset)) {
        error(1, "fseek returned -1");
        return;
    }
    if (box.format == MBOX)
        copymboxbody(pf, put);
    else
        tsfindline(pf, '\n', 0x01, true, put);
    checkread(pf);
}
