// SPDX-License-Identifier: MIT
// Reading many mailboxes at once (ahead.h). A worker walks an operand with
// a recording taker: every posting, the trial's end and the walk's end
// state become records in the operand's slot, and the job takes them in
// operand order. The records say all a taker learns from a walk; what a
// taker answers never changes a walk but in two places, both replayed
// here: a posting fatal to the join stops it, and a trial the job can't
// keep has the mailbox read again.

#include "ahead.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "partjoin.h"
#include "split.h"

#ifdef _WIN32

int defaultjobs() { return 1; }
void startahead(job *j, std::string_view, int, bool) { j->ahead = nullptr; }
void stopahead(job *) {}
int replaymailbox(job *, std::int32_t, const postingtaker *) { return 0; }
void addworkerstreams(std::vector<std::unique_ptr<textstream>> *, int) {}

#else

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

int defaultjobs()
{
    long n = static_cast<long>(std::thread::hardware_concurrency());
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        n = CPU_COUNT(&set);
    // cgroup v2: "max PERIOD", or "QUOTA PERIOD" in microseconds of CPU per period.
    if (std::FILE *f = std::fopen("/sys/fs/cgroup/cpu.max", "r")) {
        char quota[32];
        long long period = 0;
        if (std::fscanf(f, "%31s %lld", quota, &period) == 2 && std::strcmp(quota, "max") != 0 && period > 0) {
            long long q = std::atoll(quota);
            if (q > 0)
                n = std::min<long>(n, static_cast<long>((q + period - 1) / period));
        }
        std::fclose(f);
    }
    return static_cast<int>(std::clamp<long>(n, 1, MAXJOBS));
}

namespace {

enum { TAKE, TRIALEND, END };

// One thing a walk handed over, or how it ended.
struct record {
    int kind = TAKE;
    // TAKE: the posting, as the walk gave it, but for a kept body's place.
    int ontrial = 0;
    partinfo info{};
    std::int64_t subjend = 0;
    int sepinheader = 0;
    std::string subj;
    spool *keptin = nullptr;
    bool keptfailed = false;
    // TRIALEND: the format the trial found, and whether the worker read the
    // mailbox again from its start, as the join asks of a stream whose
    // trial it couldn't keep (only the worker can: the bytes are gone).
    int mbox = 0;
    bool rewalked = false;
    // END: whether it opened, the walk's result, and what it learnt.
    bool opened = true;
    int result = 0;
    int format = 0;
    std::int64_t seen = 0;
    std::int64_t messages = 0;
    std::string why;  // keptfailed, or result not 1
};

// The records of one operand not yet taken by the job.
struct slot {
    std::int32_t op = -1;
    std::vector<record> recs;
    bool done = false;     // END is among them
    bool dropped = false;  // the job reads it itself: the worker may stop
    bool full = false;     // its worker waits for the job to take records
};

// Records a walk holds before it hands them over, and the most a slot holds
// before its worker waits for the job.
constexpr std::size_t HANDOVER = 64;
constexpr std::size_t SLOTCAP = 1024;

}  // namespace

struct readahead {
    job *j;
    std::string file;
    int notesep;
    bool keep;
    bool whole;  // job::wholebodies
    // What the job walks with, copied for the workers.
    int format;
    std::size_t blocksize;
    bool vectorfrom, exact;
    std::int32_t batch;   // operands handed out at once
    std::int32_t window;  // operands that may be read ahead of the job's
    std::atomic<std::int32_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex m;
    // Waking a thread costs more than reading a small message file: each
    // side wakes the other only when it waits, and for what it waits for.
    std::condition_variable tojob, toworkers;
    std::atomic<std::int32_t> taking{0};  // the operand the job takes
    std::int32_t jobwaits = -1;           // the operand the job waits for
    // The least taking that a worker held back by the window waits for.
    std::atomic<std::int32_t> wakeat{INT32_MAX};
    std::vector<slot> slots;
    std::vector<std::unique_ptr<textstream>> streams;
    crew readers;
};

namespace {

struct recorder {
    readahead *ra;
    std::int32_t op;
    walk *w;
    spool *bodies;
    std::vector<record> out;
    std::size_t trialposts;
    bool quit;  // stopped, or the slot dropped: the walk ends early
    char why[WHYLEN];
};

// Hands the records over; done with END among them.
void handover(recorder *r, bool done)
{
    readahead *ra = r->ra;
    std::unique_lock<std::mutex> lk(ra->m);
    slot &s = ra->slots[static_cast<std::size_t>(r->op % ra->window)];
    while (!ra->stop && !s.dropped && s.recs.size() >= SLOTCAP) {
        s.full = true;
        ra->toworkers.wait(lk);
    }
    if (ra->stop || s.dropped) {
        r->quit = true;
        r->out.clear();
        return;
    }
    if (s.recs.empty())
        s.recs.swap(r->out);
    else
        std::move(r->out.begin(), r->out.end(), std::back_inserter(s.recs));
    r->out.clear();
    s.done = done;
    bool wake = ra->jobwaits == r->op;
    lk.unlock();
    if (wake)
        ra->tojob.notify_one();
}

int recordposting(void *ctx, const posting *p, int ontrial)
{
    recorder *r = static_cast<recorder *>(ctx);
    if (r->quit || r->ra->stop)
        return 0;
    record rec;
    rec.ontrial = ontrial;
    rec.info = p->info;
    rec.subjend = p->subjend;
    rec.sepinheader = p->sepinheader;
    rec.subj.assign(p->subj, p->subjlen);
    if (r->ra->keep) {
        int kept = keepbodyin(r->w, r->bodies, r->ra->whole, &rec.info, r->why);
        rec.keptin = kept == 2 ? r->bodies : nullptr;
        if (kept == 0) {
            rec.keptfailed = true;
            rec.why = r->why;
        }
    }
    r->trialposts += ontrial != 0;
    r->out.push_back(std::move(rec));
    if (r->out.size() >= HANDOVER)
        handover(r, false);
    return !r->quit;
}

int recordsettle(void *ctx, int mbox)
{
    recorder *r = static_cast<recorder *>(ctx);
    record rec;
    rec.kind = TRIALEND;
    rec.mbox = mbox;
    // The join can't keep a longer trial than its log holds: it has the
    // mailbox read again, which only this walk can do on a stream.
    rec.rewalked = r->ra->keep && mbox && r->w->pf->src.kind == SRCSTREAM && r->trialposts > TRIALPOSTS;
    int answer = rec.rewalked ? -1 : 1;
    r->out.push_back(std::move(rec));
    return r->quit ? 0 : answer;
}

// Opens and walks operand op as walkmailbox would, into its slot.
void walkahead(readahead *ra, std::int32_t op, textstream *pf, spool *bodies)
{
    const operand &o = ra->j->ops[op];
    walk w;
    recorder r{ra, op, &w, bodies, {}, 0, false, {}};
    record end;
    end.kind = END;
    // A worker reads with read(), never mapped: a file cut short under a
    // mapping faults, and that fault's message can't wait its turn.
    if (!tsopen(pf, o.path, ra->blocksize, false)) {
        end.opened = false;
        end.why = "can't open \"" + std::string(o.path) + "\"!";
    } else {
        pf->src.seen = 0;
        tschecksize(pf);
        if (!checkread(pf, r.why)) {
            end.opened = false;
            end.why = r.why;
        } else {
            startwalk(&w, pf, o.message ? ONEMSG : ra->format);
            w.vectorfrom = ra->vectorfrom;
            w.exact = ra->exact;
            postingtaker t{recordposting, recordsettle, &r, ra->notesep};
            end.result = walkpostings(&w, ra->file, &t, r.why);
            // As walkmailbox does: damage after a Ctrl-Z is found too.
            if (end.result == 1 && !srcdrain(&pf->src)) {
                pf->err = pf->src.err;
                checkread(pf, r.why);
                end.result = -1;
            }
            if (end.result != 1)
                end.why = r.why;
            end.format = w.format;
            end.seen = pf->src.seen;
            end.messages = w.messages;
        }
        tsclose(pf);
    }
    if (r.quit)
        return;
    r.out.push_back(std::move(end));
    handover(&r, true);
}

void work(readahead *ra, std::size_t worker)
{
    textstream *pf = ra->streams[worker].get();
    spool *bodies = ra->j->workerbodies[worker].get();
    std::int32_t nops = ra->j->nops;
    for (;;) {
        std::int32_t first = ra->next.fetch_add(ra->batch);
        if (first >= nops)
            return;
        for (std::int32_t op = first; op < std::min(nops, first + ra->batch); op++) {
            {
                std::unique_lock<std::mutex> lk(ra->m);
                // Held back, a worker waits until half the window is free,
                // and then has room for many operands before it waits again.
                // wakeat is set before taking is read once more: a job that
                // moves taking on after that read sees it, and wakes us.
                std::int32_t wake = op - ra->window / 2;
                while (!ra->stop && op >= ra->taking + ra->window) {
                    ra->wakeat = std::min<std::int32_t>(ra->wakeat, wake);
                    if (ra->taking >= wake)
                        break;
                    ra->toworkers.wait(lk);
                }
                if (ra->stop)
                    return;
                slot &s = ra->slots[static_cast<std::size_t>(op % ra->window)];
                s.op = op;
                s.recs.clear();
                s.done = s.dropped = s.full = false;
            }
            walkahead(ra, op, pf, bodies);
            if (ra->stop)
                return;
        }
    }
}

// The next record of operand op, waiting for its worker when it must.
struct replay {
    readahead *ra;
    std::int32_t op;
    std::vector<record> recs;
    std::size_t at = 0;
};

const record &nextrecord(replay *rp)
{
    if (rp->at == rp->recs.size()) {
        readahead *ra = rp->ra;
        rp->recs.clear();
        rp->at = 0;
        std::unique_lock<std::mutex> lk(ra->m);
        slot &s = ra->slots[static_cast<std::size_t>(rp->op % ra->window)];
        while (!(s.op == rp->op && (!s.recs.empty() || s.done))) {
            ra->jobwaits = rp->op;
            ra->tojob.wait(lk);
        }
        ra->jobwaits = -1;
        rp->recs.swap(s.recs);
        bool full = s.full;
        s.full = false;
        lk.unlock();
        if (full)
            ra->toworkers.notify_all();
    }
    return rp->recs[rp->at++];
}

// The job reads operand op itself from its start as mbox, as walkpostings
// does when the taker couldn't keep the trial.
int walkagain(job *j, std::int32_t op, const postingtaker *t)
{
    readahead *ra = j->ahead;
    {
        std::lock_guard<std::mutex> lk(ra->m);
        ra->slots[static_cast<std::size_t>(op % ra->window)].dropped = true;
    }
    ra->toworkers.notify_all();
    if (!openoperand(j, op))
        return 0;
    walkoperand(j, op, MBOX);
    int walked = walkpostings(&j->w, ra->file, t, j->why);
    j->ops[op].format = j->w.format;
    j->ops[op].seen = j->pf->src.seen;
    j->ops[op].messages = j->w.messages;
    j->ops[op].walked = true;
    return walked == 1;
}

}  // namespace

void addworkerstreams(std::vector<std::unique_ptr<textstream>> *streams, int n)
{
    for (int k = 0; k < n; k++) {
        streams->emplace_back(new textstream);
        streams->back()->onread = nullptr;
        streams->back()->onreadctx = nullptr;
    }
}

void startahead(job *j, std::string_view file, int notesep, bool keepbodies)
{
    j->ahead = nullptr;
    if (j->jobs <= 1 || j->nops <= 1)
        return;
    std::int32_t workers = std::min<std::int32_t>(std::min(j->jobs, MAXJOBS), j->nops);
    auto *ra = new readahead;
    ra->j = j;
    ra->file.assign(file);
    ra->notesep = notesep;
    ra->keep = keepbodies;
    ra->whole = j->wholebodies;
    ra->format = j->format;
    ra->blocksize = j->blocksize;
    ra->vectorfrom = j->vectorfrom;
    ra->exact = j->exact;
    // Small message files come in batches, so that the counter costs little
    // beside reading them; a few large mailboxes go one at a time.
    ra->batch = std::clamp<std::int32_t>(j->nops / (workers * 16), 1, 64);
    ra->window = 2 * workers * ra->batch + workers;
    ra->slots.resize(static_cast<std::size_t>(ra->window));
    // Left unset, not zeroed: tsopen and spoolinit set what is read, and
    // the buffers' pages are touched only when a worker needs them.
    while (j->workerbodies.size() < static_cast<std::size_t>(workers)) {
        j->workerbodies.emplace_back(new spool);
        spoolinit(j->workerbodies.back().get());
    }
    addworkerstreams(&ra->streams, workers);
    j->ahead = ra;
    // A thread that can't be started leaves the operands to those that
    // were; with none, the job reads them itself.
    if (!startcrew(j, &ra->readers, static_cast<std::size_t>(workers), [ra](std::size_t w) { work(ra, w); })) {
        j->ahead = nullptr;
        delete ra;
    }
}

void stopahead(job *j)
{
    readahead *ra = j->ahead;
    if (!ra)
        return;
    {
        std::lock_guard<std::mutex> lk(ra->m);
        ra->stop = true;
    }
    ra->toworkers.notify_all();
    joincrew(&ra->readers);
    j->ahead = nullptr;
    delete ra;
}

int replaymailbox(job *j, std::int32_t op, const postingtaker *t)
{
    readahead *ra = j->ahead;
    ra->taking = op;
    if (op >= ra->wakeat) {
        {
            std::lock_guard<std::mutex> lk(ra->m);
            ra->wakeat = INT32_MAX;
        }
        ra->toworkers.notify_all();
    }
    replay rp{ra, op, {}, 0};
    posting p;
    keptbody kb{nullptr, nullptr};
    bool stopped = false;    // a fatal posting on trial: the rest aren't taken
    bool skipping = false;   // the walk ended at the trial's end
    for (;;) {
        const record &r = nextrecord(&rp);
        if (r.kind == TAKE) {
            if (skipping || (r.ontrial && stopped))
                continue;
            std::memcpy(p.subj, r.subj.data(), r.subj.size());
            p.subjlen = r.subj.size();
            p.info = r.info;
            p.subjend = r.subjend;
            p.sepinheader = r.sepinheader;
            p.kept = nullptr;
            if (ra->keep) {
                kb = {r.keptin, r.keptfailed ? r.why.c_str() : nullptr};
                p.kept = &kb;
            }
            if (r.ontrial)
                stopped = !t->take(t->ctx, &p, 1);
            else if (!t->take(t->ctx, &p, 0))
                return 0;
        } else if (r.kind == TRIALEND) {
            int settled = t->settle(t->ctx, r.mbox);
            if (settled == 0)
                return 0;
            if (settled < 0 && !r.rewalked)
                return walkagain(j, op, t);
            // The join asks again exactly when the worker read it again.
            skipping = settled > 0 && r.rewalked;
        } else {
            if (!r.opened) {
                std::snprintf(j->why, WHYLEN, "%s", r.why.c_str());
                return 0;
            }
            operand &o = j->ops[op];
            o.format = r.format;
            o.seen = r.seen;
            o.messages = r.messages;
            o.walked = true;
            if (r.result != 1)
                std::snprintf(j->why, WHYLEN, "%s", r.why.c_str());
            return r.result == 1;
        }
    }
}

#endif
