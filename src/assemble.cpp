// Part assembly: the table of parts, the completeness check and the output.

#include <cstring>

#include "partjoin.h"

parttable mail;

void zapmail()
{
    mail.total = 0;
    for (std::int64_t &slot : mail.parts)
        slot = -1;
}

void checkread(const textstream *pf)
{
    if (pf->err)
        error(1, "error reading \"%s\": %s", pf->path, std::strerror(pf->err));
}

void collect(textstream *pf, const char *pszFile, int verbose)
{
    zapmail();
    while (const partinfo *pp = findpart(pf, pszFile)) {
        if (verbose)
            error(0, "found part # %d", pp->part);
        if (pp->part > MAXPART) {
            error(1, "got part # %d (max is %d)", pp->part, MAXPART);
            return;
        }
        if (pp->part < 0) {
            error(1, "got part # %d (min is 0)", pp->part);
            return;
        }
        if (pp->last)
            mail.total = pp->part;
        if (mail.total > 0 && pp->part > mail.total) {
            error(1, "got part # %d but last is %d", pp->part, mail.total);
            return;
        }
        if (mail.parts[pp->part] != -1)
            error(0, "replacing part # %d with later copy", pp->part);
        mail.parts[pp->part] = pp->start;
    }
    checkread(pf);
}

void extract(textstream *pf, const char *pszFile, int verbose)
{
    collect(pf, pszFile, verbose);
    if (mail.total == 0) {
        error(1, "didn't get last part");
        return;
    }
    for (std::int32_t i = 1; i <= mail.total; i++) {
        if (mail.parts[i] == -1) {
            error(1, "part # %d is missing", i);
            return;
        }
    }
    writeout(pf, verbose);
}

void writeout(textstream *pf, int verbose)
{
    for (std::int32_t i = 1; i <= mail.total; i++) {
        if (verbose)
            error(0, "writing part %d", i);
        writeone(pf, mail.parts[i]);
    }
}

// Copies the body at offset: its lines, whole, up to the first line that is
// empty or begins with 0x01 (the next separator), or to the end of the data.
void writeone(textstream *pf, std::int64_t offset)
{
    if (!tsseek(pf, offset)) {
        error(1, "fseek returned -1");
        return;
    }
    tsfindline(pf, '\n', 0x01, true, emit);
    checkread(pf);
}
