// SPDX-License-Identifier: MIT
// Part assembly: the table of parts, the completeness check and the output.

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ahead.h"
#include "partjoin.h"
#include "split.h"

#ifndef _WIN32
#include <sys/mman.h>
#endif

// Walks the operands in order, notes in a table where the body of each numbered part lies, then
// copies the bodies out in part order. A job begins with startjob and ends with endjob; between
// them joinparts runs collect, checkparts, checkoperands and a body writer, and a failure leaves
// its text in j->why. During collect, walkmailbox hands postings to takeposting and settletrial,
// which fill the table through takepart. The job has one stream, j->pf, which openoperand switches
// between operands, with j->current naming the open one. Bodies met on a stream source are copied
// to a spool during the walk, and writeone reads them from there.
void askhugepages(void *p, std::size_t n)
{
#if defined(MADV_HUGEPAGE)
    // The range is rounded inward to whole 2 MiB pages, so memory outside the caller's block is
    // never advised on. A block at 3 MiB of length 6 MiB gives 4 to 8 MiB; one that holds no whole
    // page gives from >= to and is left alone.
    constexpr std::uintptr_t HUGEPAGE = std::uintptr_t{2} << 20;
    std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(p) + HUGEPAGE - 1) & ~(HUGEPAGE - 1);
    std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(HUGEPAGE - 1);
    // Advice only: a kernel without huge pages faults small ones as before.
    if (from < to)
        madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
#else
    (void)p;
    (void)n;
#endif
}

void report(const reporter *r, const char *fmt, ...)
{
    char line[WHYLEN];
    std::va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    r->say(r->ctx, line);
}

void cleartable(parttable *t)
{
    // A total of 0 means the last part hasn't been seen. The other fields use -1 for "none",
    // because 0 is a valid offset and a valid operand index.
    t->total = 0;
    for (std::int64_t &slot : t->parts)
        slot = -1;
    for (std::int64_t &end : t->lengthends)
        end = -1;
    for (std::int32_t &op : t->operands)
        op = -1;
    for (std::int64_t &at : t->kept)
        at = -1;
    for (std::int64_t &end : t->keptends)
        end = -1;
}

int checkread(const textstream *pf, char *why)
{
    if (!pf->err)
        return 1;
    // The source's own codes are sorted out before strerror, which is right only for errno values.
    if (pf->err == SRCSPOOL) {
        spoolwhy(&pf->src.ahead, why, WHYLEN);
        return 0;
    }
    if (pf->err == SRCCOMPRESSED) {
        std::snprintf(why, WHYLEN, "error reading \"%s\": %s", pf->src.path, zerrtext(pf->src.zerr, pf->src.zformat));
        return 0;
    }
    std::snprintf(why, WHYLEN, "error reading \"%s\": %s", pf->src.path,
                  pf->err == TSTRUNCATED ? "mailbox was truncated while being read" : std::strerror(pf->err));
    return 0;
}

// Checks one posting and enters it in the table. With says null it works silently, which is how a
// trial is tested. The range checks come before any indexing by part.
int takepart(parttable *t, const partinfo *pp, const reporter *says, int verbose, char *why)
{
    if (says && verbose)
        report(says, "found part # %d", pp->part);
    if (pp->part > MAXPART) {
        std::snprintf(why, WHYLEN, "got part # %d (max is %d)", pp->part, MAXPART);
        return 0;
    }
    if (pp->part < 0) {
        std::snprintf(why, WHYLEN, "got part # %d (min is 0)", pp->part);
        return 0;
    }
    // Set before the comparison below, so a later "last" posting replaces the total. With total 5,
    // part 6 is then refused.
    if (pp->last)
        t->total = pp->part;
    if (t->total > 0 && pp->part > t->total) {
        std::snprintf(why, WHYLEN, "got part # %d but last is %d", pp->part, t->total);
        return 0;
    }
    // A duplicate isn't an error: the later copy overwrites the fields of the earlier one.
    if (says && t->parts[pp->part] != -1)
        report(says, "replacing part # %d with later copy", pp->part);
    t->parts[pp->part] = pp->start;
    t->lengthends[pp->part] = pp->lengthend;
    t->operands[pp->part] = pp->operand;
    t->kept[pp->part] = pp->kept;
    t->keptends[pp->part] = pp->keptend;
    return 1;
}

// Part 0 may be in the table but is neither required here nor written later: parts count from 1 to
// total.
int checkparts(const parttable *t, char *why)
{
    if (t->total == 0) {
        std::snprintf(why, WHYLEN, "didn't get last part");
        return 0;
    }
    for (std::int32_t i = 1; i <= t->total; i++) {
        if (t->parts[i] == -1) {
            std::snprintf(why, WHYLEN, "part # %d is missing", i);
            return 0;
        }
    }
    return 1;
}

void startjob(job *j, textstream *pf, operand *ops, std::int32_t nops, int format, reporter says, int verbose)
{
    j->ops = ops;
    j->nops = nops;
    j->groups = nullptr;
    j->current = -1;
    j->walking = -1;
    j->pf = pf;
    j->format = format;
    j->blocksize = 0;
    j->usemap = true;
    j->vectorfrom = true;
    j->exact = false;
    startwalk(&j->w, pf, format);
    cleartable(&j->table);
    j->says = says;
    j->verbose = verbose;
    j->dec = nullptr;
    // With one job startahead starts no workers, so reading stays on this thread until the caller
    // raises the count.
    j->jobs = 1;
    j->chunk = 0;
    j->ahead = nullptr;
    j->pool = nullptr;
    j->writer = nullptr;
    for (auto &sp : j->workerbodies)
        spoolclose(sp.get());
    j->workerbodies.clear();
    j->why[0] = 0;
    j->ntrial = 0;
    spoolinit(&j->bodies);
    j->wholebodies = false;
    j->keepall = false;
    for (std::int32_t op = 0; op < nops; op++) {
        operand &o = ops[op];
        o.format = o.message ? ONEMSG : format;
        o.seen = o.messages = 0;
        o.postings = 0;
        o.walked = o.kept = false;
        o.bodies = nullptr;
    }
}

// Workers must have been joined by stopahead before this, since they write to the spools closed
// here.
void endjob(job *j)
{
    if (j->current >= 0)
        tsclose(j->pf);
    j->current = -1;
    spoolclose(&j->bodies);
    for (auto &sp : j->workerbodies)
        spoolclose(sp.get());
    j->workerbodies.clear();
    dropwriting(j);
    endpool(j);
}

int openoperand(job *j, std::int32_t op)
{
    if (j->current == op)
        return 1;
    if (j->current >= 0)
        tsclose(j->pf);
    // Cleared before the open is tried, so that after a failure endjob doesn't close the stream a
    // second time.
    j->current = -1;
    // A pipe's bytes have gone by: it can't be read again.
    if (j->ops[op].walked && !srcregular(j->ops[op].path)) {
        std::snprintf(j->why, WHYLEN, "fseek returned -1");
        return 0;
    }
    // A message file is small: it is read whole, not mapped.
    if (!tsopen(j->pf, j->ops[op].path, j->blocksize, j->usemap && !j->ops[op].message)) {
        std::snprintf(j->why, WHYLEN, "can't open \"%s\"!", j->ops[op].path);
        return 0;
    }
    // Set as soon as the stream is open, so that it gets closed even when the size check below
    // fails.
    j->current = op;
    // Read before: it must still hold what was read of it.
    j->pf->src.seen = j->ops[op].seen;
    tschecksize(j->pf);
    return checkread(j->pf, j->why);
}

void walkoperand(job *j, std::int32_t op, int format)
{
    if (j->ops[op].message)
        format = ONEMSG;
    startwalk(&j->w, j->pf, format);
    j->w.vectorfrom = j->vectorfrom;
    j->w.exact = j->exact;
    j->ops[op].format = format;
}

namespace {

void keepbytes(void *ctx, const char *p, std::size_t n)
{
    // A write error isn't returned from here; keepbodyin looks at bodies->err once the copy is
    // over.
    spoolwrite(static_cast<spool *>(ctx), p, n);
}

}  // namespace

// Returns 0 on failure with why set, 1 when there is nothing to keep, and 2 when the body was
// copied. Other sources can be opened again by writeone, so only a stream's bodies are copied.
int keepbodyin(walk *w, spool *bodies, bool whole, partinfo *info, char *why)
{
    if (w->pf->src.kind != SRCSTREAM || info->start < 0)
        return 1;
    tsplace at;
    // Copying the body moves the walk and the stream past it. Both are put back afterwards, so the
    // walk goes on from the posting as if nothing had been read.
    walk before = *w;
    tshold(w->pf, &at);
    std::int64_t from = bodies->size;
    sink keep{keepbytes, bodies};
    w->wholebody = whole;
    framingof(w)->copybody(w, info->lengthend, &keep);
    *w = before;
    if (!tsreturn(w->pf, &at))
        return checkread(w->pf, why);
    if (bodies->err) {
        spoolwhy(bodies, why, WHYLEN);
        return 0;
    }
    // The body is the half-open range from kept to keptend. A spool holding 1000 bytes that takes
    // a body of 250 gives 1000 and 1250.
    info->kept = from;
    info->keptend = bodies->size;
    return 2;
}

// A worker that walked the mailbox ahead kept the body already.
int keepbody(job *j, const posting *p, partinfo *info)
{
    operand &o = j->ops[j->walking];
    if (p->kept) {
        if (p->kept->why) {
            std::snprintf(j->why, WHYLEN, "%s", p->kept->why);
            return 0;
        }
        if (p->kept->in) {
            o.kept = true;
            // Workers have spools of their own, so the operand remembers which one its offsets
            // belong to.
            o.bodies = p->kept->in;
        }
        return 1;
    }
    int kept = keepbodyin(&j->w, &j->bodies, j->wholebodies, info, j->why);
    if (kept == 2) {
        o.kept = true;
        o.bodies = &j->bodies;
    }
    return kept != 0;
}

namespace {

// The join's rules for each posting as the walk hands it over. On trial,
// the postings are kept, quietly, up to the first fatal one; a longer trial
// than the log holds has the mailbox read again.
int takeposting(void *ctx, const posting *p, int ontrial)
{
    job *j = static_cast<job *>(ctx);
    partinfo info = p->info;
    info.operand = j->walking;
    // Done before info is copied to a table or the trial log, so that the copy carries the spool
    // offsets.
    if (!keepbody(j, p, &info))
        return 0;
    if (!ontrial)
        return takepart(&j->table, &info, &j->says, j->verbose, j->why);
    if (j->ntrial == TRIALPOSTS) {
        // The count stops at one past TRIALPOSTS, which tells settletrial that the log overflowed.
        j->ntrial++;
        return 1;
    }
    if (j->ntrial > TRIALPOSTS)
        return 1;
    if (j->ntrial == 0)
        j->trialtable = j->table;
    // Logged before the check, so a fatal posting is in the log too and settletrial meets the same
    // failure again, this time with its messages.
    j->trial[j->ntrial++] = info;
    return takepart(&j->trialtable, &info, nullptr, 0, j->why);
}

// Returns 1 to go on, 0 to stop, and -1 to have the mailbox read again because the log is
// incomplete.
int settletrial(void *ctx, int mbox)
{
    job *j = static_cast<job *>(ctx);
    if (!mbox) {
        // Forgotten: a trial walked again keeps its postings afresh.
        j->ntrial = 0;
        return 1;
    }
    if (j->ntrial > TRIALPOSTS)
        return -1;
    for (std::size_t i = 0; i < j->ntrial; i++)
        if (!takepart(&j->table, &j->trial[i], &j->says, j->verbose, j->why))
            return 0;
    return 1;
}

}  // namespace

int walkmailbox(job *j, std::int32_t op, std::string_view file, const postingtaker *t)
{
    j->walking = op;
    if (j->ahead)
        return replaymailbox(j, op, t);
    if (!openoperand(j, op))
        return 0;
    walkoperand(j, op, j->format);
    int walked = splitworth(j, op) ? splitwalk(j, op, file, t) : walkpostings(&j->w, file, t, j->why);
    // Reads what the walk left unread, so that damage beyond its end is still reported.
    if (walked == 1 && !srcdrain(&j->pf->src)) {
        j->pf->err = j->pf->src.err;
        checkread(j->pf, j->why);
        walked = -1;
    }
    // Kept for a later reopening: writeone needs the format, and openoperand needs seen and
    // walked.
    j->ops[op].format = j->w.format;
    j->ops[op].seen = j->pf->src.seen;
    j->ops[op].messages = j->w.messages;
    j->ops[op].walked = true;
    return walked == 1;
}

int collect(job *j, const char *file)
{
    cleartable(&j->table);
    postingtaker taker{takeposting, settletrial, j, 0};
    startahead(j, file, taker.notesep, true);
    int done = 1;
    for (std::int32_t op = 0; op < j->nops && done; op++) {
        j->ntrial = 0;
        done = walkmailbox(j, op, file, &taker);
    }
    // Reached after a failure too, so no worker outlives this call. The spools they filled stay
    // with the job.
    stopahead(j);
    return done;
}

// Nothing goes to out until the table is complete and its mailboxes have been checked.
int joinparts(job *j, const char *file, int (*writebodies)(job *j, const sink *out), const sink *out)
{
    if (!collect(j, file) || !checkparts(&j->table, j->why))
        return 0;
    return checkoperands(j) && writebodies(j, out);
}

// A mailbox cut short since it was read would give short bodies: each one
// the parts come from is checked before anything is written. Kept bodies
// are read from the spool.
int checkoperands(job *j)
{
    for (std::int32_t i = 1; i <= j->table.total; i++) {
        std::int32_t op = j->table.operands[i];
        // Neighbouring parts from one mailbox need a single check: operands 0, 0, 1, 0 are checked
        // at parts 1, 3 and 4.
        if ((i > 1 && op == j->table.operands[i - 1]) || j->ops[op].kept)
            continue;
        if (!openoperand(j, op))
            return 0;
        // Repeated here because openoperand returns at once for the mailbox already open, without
        // looking at its size.
        tschecksize(j->pf);
        if (!checkread(j->pf, j->why))
            return 0;
    }
    return 1;
}

// A negative result from writeahead falls through to the plain loop. When before returns 0 the
// loop stops but the result is still 1; decodeout relies on this, as decodefinish then reports the
// fault.
int writeparts(job *j, int (*before)(void *ctx, std::int32_t part), void *ctx, const sink *out, decoder *dec)
{
    if (writeaheadworth(j)) {
        int written = writeahead(j, before, ctx, out, dec);
        if (written >= 0)
            return written;
    }
    for (std::int32_t i = 1; i <= j->table.total && before(ctx, i); i++)
        if (!writeone(j, i, out))
            return 0;
    return 1;
}

namespace {

int saywriting(void *ctx, std::int32_t part)
{
    job *j = static_cast<job *>(ctx);
    if (j->verbose)
        report(&j->says, "writing part %d", part);
    return 1;
}

}  // namespace

int writeout(job *j, const sink *out) { return writeparts(j, saywriting, j, out); }

// A body is copied as the framing says: its lines, whole, up to its end.
int writeone(job *j, std::int32_t i, const sink *out)
{
    std::int32_t op = j->table.operands[i];
    if (j->table.kept[i] >= 0) {
        char buf[16 * 1024];
        spool *bodies = j->ops[op].bodies;
        // Copied in pieces of at most 16 KiB: a body of 40000 bytes goes out as 16384, 16384 and
        // 7232.
        for (std::int64_t at = j->table.kept[i], end = j->table.keptends[i]; at < end;) {
            long n = spoolread(bodies, at, buf, static_cast<std::size_t>(std::min<std::int64_t>(sizeof buf, end - at)));
            if (n < 0) {
                spoolwhy(bodies, j->why, WHYLEN);
                return 0;
            }
            sinkput(out, buf, static_cast<std::size_t>(n));
            at += n;
        }
        return 1;
    }
    if (!openoperand(j, op))
        return 0;
    j->w.pf = j->pf;
    // The walk may still hold the format of another operand, and the framing chosen below depends
    // on it.
    j->w.format = j->ops[op].format;
    if (!tsseek(j->w.pf, j->table.parts[i])) {
        std::snprintf(j->why, WHYLEN, "fseek returned -1");
        return 0;
    }
    framingof(&j->w)->copybody(&j->w, j->table.lengthends[i], out);
    // Read errors met during the copy show up only here, when part of the body may already have
    // gone to out.
    return checkread(j->w.pf, j->why);
}
