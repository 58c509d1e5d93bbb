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

void collect(textstream *pf, const char *pszFile, int verbose)
{
    zapmail(&mail);
    char why[WHYLEN];
    while (const partinfo *pp = findpart(pf, pszFile)) {
        if (!takepart(&mail, pp, 1, verbose, why, sizeof why)) {
            error(1, "%s", why);
            return;
        }
    }
    checkread(pf);
}

void extract(textstream *pf, const char *pszFile, int verbose)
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
    writeout(pf, verbose);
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
// empty or begins with 0x01 (the next separator), or to the end of the data.
void writeone(textstream *pf, std::int64_t offset, void (*put)(const char *p, std::size_t n))
{
    if (!tsseek(pf, offset)) {
        error(1, "fseek returned -1");
        return;
    }
    tsfindline(pf, '\n', 0x01, true, put);
    checkread(pf);
}
