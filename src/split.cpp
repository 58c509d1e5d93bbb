// SPDX-License-Identifier: MIT
// One large mailbox read on several threads (split.h).
//
// The chunks are taken by the workers in file order. A walk, the job's or
// a worker's, that comes past the start of the next chunk looks, at each
// separator it finds, for that separator among those the chunk's worker
// told; found, it stops there and the chunk's records take over. A chunk no
// worker has taken yet is walked on through by the walk that reached it,
// and so is one whose worker can't be met: it told all it may tell, or
// stopped, without the separator the walk stands at. Every chunk boundary
// is thus walked across by exactly one walk that counts, and each byte of
// the mailbox is read by one such walk, but for the stretch after each
// boundary where two walks run until they meet: a message or two.

#include "split.h"

#include <cstdio>
#include <vector>

#include "partjoin.h"

#ifdef _WIN32

int splitworth(const job *, std::int32_t) { return 0; }
int splitwalk(job *, std::int32_t, std::string_view, const postingtaker *) { return -1; }
int threadsworth(const job *, std::int32_t) { return 0; }
int workersfor(const job *) { return 1; }
void holdstopsignals(signalmask *) {}
void releasestopsignals(const signalmask *) {}
int writeaheadworth(const job *) { return 0; }
int writeahead(job *, int (*)(void *, std::int32_t), void *, const sink *, decoder *) { return -1; }
void endpool(job *) {}
void dropwriting(job *) {}

#else

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "ahead.h"
#include "decode.h"
#include "partjoin.h"

struct threadpool {
    std::mutex m;
    std::condition_variable towork, crewdone;
    std::vector<std::pair<crew *, std::size_t>> tasks;  // under m
    std::size_t busy = 0;  // tasks queued or running (under m)
    bool stop = false;     // under m
    std::vector<std::thread> threads;
};

namespace {

void poolwork(threadpool *p)
{
    std::unique_lock<std::mutex> lk(p->m);
    for (;;) {
        p->towork.wait(lk, [p] { return p->stop || !p->tasks.empty(); });
        if (p->tasks.empty())
            return;
        auto [c, k] = p->tasks.back();
        p->tasks.pop_back();
        lk.unlock();
        c->fn(k);
        lk.lock();
        p->busy--;
        if (--c->running == 0)
            p->crewdone.notify_all();
    }
}

}  // namespace

std::size_t startcrew(const job *j, crew *c, std::size_t n, std::function<void(std::size_t)> fn)
{
    if (!j->pool)
        j->pool = new threadpool;
    threadpool *p = j->pool;
    c->pool = p;
    c->fn = std::move(fn);
    std::size_t started;
    {
        std::lock_guard<std::mutex> lk(p->m);
        // Each worker of a crew has a thread of its own: they wait for one
        // another, and for the job.
        signalmask mask;
        holdstopsignals(&mask);
        try {
            while (p->threads.size() < p->busy + n)
                p->threads.emplace_back(poolwork, p);
        } catch (const std::system_error &) {
        }
        releasestopsignals(&mask);
        started = std::min(n, p->threads.size() - p->busy);
        for (std::size_t k = started; k-- > 0;)
            p->tasks.emplace_back(c, k);
        p->busy += started;
        c->size = c->running = started;
    }
    for (std::size_t k = 0; k < started; k++)
        p->towork.notify_one();
    return started;
}

void joincrew(crew *c)
{
    if (c->size == 0)
        return;
    std::unique_lock<std::mutex> lk(c->pool->m);
    c->pool->crewdone.wait(lk, [c] { return c->running == 0; });
    c->size = 0;
}

void endpool(job *j)
{
    threadpool *p = j->pool;
    if (!p)
        return;
    {
        std::lock_guard<std::mutex> lk(p->m);
        p->stop = true;
    }
    p->towork.notify_all();
    for (std::thread &t : p->threads)
        t.join();
    delete p;
    j->pool = nullptr;
}

namespace {

constexpr std::int64_t MIB = 1 << 20;
// Large beside the stretch where two walks run until they meet, and small
// enough that every worker has several.
constexpr std::int64_t MINCHUNK = 8 * MIB, MAXCHUNK = 64 * MIB, HEADCHUNK = MIB;
// The pages mostlycached looks at.
constexpr std::int64_t CACHESAMPLES = 64;
// The separators a chunk tells: a walk that meets none of the first
// SYNCMAX walks on through the chunk itself.
constexpr std::size_t SYNCMAX = 1024;
// The bytes of postings a chunk holds for the job. Beyond them its worker
// stops at the next separator, and the job walks on from there itself.
constexpr std::size_t RECORDCAP = 1 << 20;

struct syncpoint {
    std::int64_t at;        // the stream just past the separator
    std::uint32_t post;     // the postings recorded before it
    std::int64_t messages;  // and the messages taken apart
};

struct chunkpost {
    partinfo info;
    std::int64_t subjend;
    int sepinheader;
    std::uint32_t subjat, subjlen;
};

enum { RUNNING, JOINED, ENDED, GAVEUP, DROPPED };

struct chunk {
    std::int64_t index = -1;
    std::unique_ptr<syncpoint[]> syncs{new syncpoint[SYNCMAX]};
    std::atomic<std::size_t> nsync{0};
    unsetvector<chunkpost> posts;
    unsetstring subjects;
    std::atomic<int> state{RUNNING};
    std::atomic<bool> dropped{false};  // walked through by another walk: stop
    bool busy = false;                 // a worker walks it (under splitting::m)
    int readers = 0;                   // walks looking at its separators (under m)
    // Once it no longer runs:
    std::int64_t next = 0;       // JOINED: the chunk it met; GAVEUP: the one its walk would have met next
    std::size_t nextsync = 0;    // JOINED: where in that chunk
    std::int64_t at = 0;         // GAVEUP: where the job walks on
    std::int64_t messages = 0;   // taken apart up to where it stopped
    int result = 1;              // ENDED: walkpostings'
    char why[WHYLEN] = {};
    std::int64_t seen = 0;
};

struct splitting {
    std::string path, file;
    int format = MMDF;  // as the job's walk reads the mailbox once it splits
    // Walks watch for runs of four 0x01 bytes: an mbox read so on trial,
    // which one run anywhere makes MMDF. sawrun: a worker's walk saw one.
    bool watchruns = false;
    std::atomic<bool> sawrun{false};
    int notesep = 0;
    std::size_t blocksize = 0;
    bool vectorfrom = true, exact = false;
    std::int64_t size = 0, chunksize = 0, head = 0, nchunks = 0;
    std::int64_t window = 0;  // chunks held at once
    std::size_t recordcap = RECORDCAP;
    std::mutex m;
    // Wakes walks waiting for a chunk to tell more or to end, the job
    // waiting for a chunk, and workers waiting for a chunk they may take.
    std::condition_variable cv;
    std::int64_t nextchunk = 1;  // the first no worker has taken (under m)
    // The first chunk the job may still take records of: the one it takes,
    // or the one its own walk may meet (under m).
    std::int64_t taking = 0;
    bool stop = false;           // under m
    std::atomic<bool> stopping{false};
    std::atomic<int> waiting{0};  // walks waiting for a chunk to tell more
    std::vector<std::unique_ptr<chunk>> slots;
    std::vector<std::unique_ptr<textstream>> streams;
    job *j = nullptr;  // whose pool the workers come from
    crew walkers;
    int workers = 0;
};

// Chunk 0, which the job walks itself before it takes any records, is
// short: the workers have started on theirs before it ends.
std::int64_t chunkstart(const splitting *s, std::int64_t k) { return k == 0 ? 0 : s->head + (k - 1) * s->chunksize; }

std::int64_t chunkof(const splitting *s, std::int64_t at) { return at < s->head ? 0 : 1 + (at - s->head) / s->chunksize; }

chunk *slotof(splitting *s, std::int64_t k) { return s->slots[static_cast<std::size_t>(k % s->window)].get(); }

std::int64_t chunksizefor(const job *j, std::int64_t size, int workers)
{
    if (j->chunk > 0)
        return j->chunk;
    return std::clamp<std::int64_t>(size / (4 * workers), MINCHUNK, MAXCHUNK);
}

// 1 when most of the file is in the page cache, by a sample of its pages.
// From the disk, workers reading far apart from one another measured
// slower than one thread reading in order, which the kernel reads ahead of.
int mostlycached(int fd, std::int64_t size)
{
    void *m = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED)
        return 1;
    long page = sysconf(_SC_PAGESIZE);
    std::int64_t pages = (size + page - 1) / page;
    int samples = static_cast<int>(std::min<std::int64_t>(pages, CACHESAMPLES)), cached = 0;
    for (int k = 0; k < samples; k++) {
        unsigned char in = 0;
        std::int64_t at = pages * k / samples * page;
        if (mincore(static_cast<char *>(m) + at, 1, &in) != 0 || (in & 1))
            cached++;
    }
    munmap(m, static_cast<std::size_t>(size));
    return 2 * cached >= samples;
}

}  // namespace

int workersfor(const job *j) { return j->jobs ? std::min(j->jobs, MAXJOBS) : defaultjobs(); }

void holdstopsignals(signalmask *m)
{
    sigset_t block;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &m->saved);
}

void releasestopsignals(const signalmask *m) { pthread_sigmask(SIG_SETMASK, &m->saved, nullptr); }

namespace {

// A walk just past a separator at `at`, which may meet chunk *next or a
// later one: 0 when it has met one, and *next and *sync say where that
// chunk's records take over; 1 to walk on. self is the walk's own chunk,
// null for the job's walk.
int meet(splitting *s, std::int64_t at, std::int64_t *next, std::size_t *sync, const chunk *self)
{
    for (;;) {
        if (*next >= s->nchunks || at < chunkstart(s, *next))
            return 1;
        chunk *c;
        {
            std::lock_guard<std::mutex> lk(s->m);
            if (s->stop || (self && self->dropped))
                return 1;
            c = slotof(s, *next);
            if (s->nextchunk <= *next || c->index != *next) {
                // No worker has it, or another walk went on through it, and
                // this one has come past that walk: this walk walks it.
                s->nextchunk = std::max(s->nextchunk, *next + 1);
                ++*next;
                continue;
            }
            c->readers++;
        }
        int answer = -1;  // -1: drop it and look at the next
        for (;;) {
            if (c->dropped)
                break;
            // The state before the count: a chunk that stopped has told
            // all it will.
            int state = c->state.load(std::memory_order_acquire);
            std::size_t n = c->nsync.load(std::memory_order_acquire);
            const syncpoint *first = c->syncs.get(), *end = first + n;
            const syncpoint *it = std::lower_bound(first, end, at,
                                                   [](const syncpoint &p, std::int64_t a) { return p.at < a; });
            if (it != end) {
                if (it->at == at) {
                    *sync = static_cast<std::size_t>(it - first);
                    answer = 0;
                } else {
                    answer = 1;  // between its separators: the walks haven't met yet
                }
                break;
            }
            if (state != RUNNING || n == SYNCMAX)
                break;
            std::unique_lock<std::mutex> lk(s->m);
            s->waiting++;
            s->cv.wait_for(lk, std::chrono::milliseconds(10), [&] {
                return s->stop || c->nsync.load() > n || c->state.load() != RUNNING;
            });
            s->waiting--;
            if (s->stop) {
                answer = 1;
                break;
            }
        }
        std::lock_guard<std::mutex> lk(s->m);
        c->readers--;
        if (answer >= 0)
            return answer;
        // A walk that has itself been walked through drops nothing: the
        // walk that went through it may yet meet c.
        if (self && self->dropped)
            return 1;
        c->dropped = true;
        ++*next;
    }
}

// A worker's walk over one chunk.
struct chunkwalk {
    splitting *s;
    chunk *c;
    std::int64_t next;  // the chunk it may meet
    bool met, gaveup;
};

int chunksep(void *ctx, std::int64_t at, std::int64_t messages)
{
    chunkwalk *cw = static_cast<chunkwalk *>(ctx);
    splitting *s = cw->s;
    chunk *c = cw->c;
    if (c->dropped || s->stopping)
        return 0;
    std::size_t n = c->nsync.load(std::memory_order_relaxed);
    if (n < SYNCMAX) {
        c->syncs[n] = {at, static_cast<std::uint32_t>(c->posts.size()), messages};
        c->nsync.store(n + 1, std::memory_order_seq_cst);
        if (s->waiting.load()) {
            { std::lock_guard<std::mutex> lk(s->m); }
            s->cv.notify_all();
        }
    }
    c->at = at;
    c->messages = messages;
    if (c->posts.size() * sizeof(chunkpost) + c->subjects.size() > s->recordcap) {
        cw->gaveup = true;
        return 0;
    }
    if (meet(s, at, &cw->next, &c->nextsync, c) == 0) {
        cw->met = true;
        return 0;
    }
    return 1;
}

int chunkposting(void *ctx, const posting *p, int)
{
    chunk *c = static_cast<chunkwalk *>(ctx)->c;
    c->posts.push_back({p->info, p->subjend, p->sepinheader, static_cast<std::uint32_t>(c->subjects.size()),
                        static_cast<std::uint32_t>(p->subjlen)});
    c->subjects.append(p->subj, p->subjlen);
    return 1;
}

// Where the walk of chunk k begins. A walk may begin anywhere: it is met
// only at the separators it tells. The chunk's start, unless no Subject
// line begins between the first separator after it and the next (at a
// line start, or right at the separator's end): a Subject search from that
// separator runs on over the next, and in a run of forks over every one
// after it, and tells none that a walk taking every posting stops at. The
// walk then begins past it. The chunk's first raw bytes are looked at,
// eight separators at most: a guess that moves where the walk begins,
// never what it does.
std::int64_t walkstart(const splitting *s, std::int64_t k, textstream *pf)
{
    constexpr std::size_t LOOK = 16 * 1024, TRIES = 8;
    constexpr std::string_view RUN = "\x01\x01\x01\x01", SUBJECT = "Subject:";
    std::int64_t from = chunkstart(s, k);
    if (s->format != MMDF || s->watchruns)
        return from;
    char buf[LOOK];
    long got = tspeek(pf, from, buf, static_cast<std::size_t>(std::min<std::int64_t>(LOOK, s->chunksize)));
    if (got <= 0)
        return from;
    std::string_view b(buf, static_cast<std::size_t>(got));
    std::size_t at = 0;  // where the walk's separator search begins
    for (std::size_t tries = 0; tries < TRIES; tries++) {
        std::size_t run = b.find(RUN, at);
        std::size_t next = run == b.npos ? b.npos : b.find(RUN, run + RUN.size());
        if (next == b.npos)
            break;
        std::size_t line = run + RUN.size();
        while (line < next && b.substr(line, SUBJECT.size()) != SUBJECT)
            line = std::min(b.find('\n', line), next - 1) + 1;
        if (line < next)
            break;
        at = run + RUN.size();
    }
    return from + static_cast<std::int64_t>(at);
}

void walkchunk(splitting *s, chunk *c, std::int64_t k, textstream *pf)
{
    chunkwalk cw{s, c, k + 1, false, false};
    int state = DROPPED;
    // Workers read with read(). Mapping 4 MiB windows measured no faster
    // for two or four of them and slower for more, as mapping on many
    // threads at once contends for the process's mappings; larger windows
    // were faster for a few, but hold their pages in the process's memory.
    if (tsopen(pf, s->path.c_str(), s->blocksize, false)) {
        // All of it was there when the split began: a read that finds less
        // finds the file cut short.
        pf->src.seen = s->size;
        if (tsseek(pf, walkstart(s, k, pf))) {
            tswatchruns(pf, s->watchruns);
            walk w;
            startwalk(&w, pf, s->format);
            w.atstart = 0;  // not the data's first line
            w.vectorfrom = s->vectorfrom;
            w.exact = s->exact;
            w.onsep = chunksep;
            w.onsepctx = &cw;
            // A walk that no other meets may search on to the mailbox's
            // end without a separator's call: its stream stops it once the
            // chunk is dropped.
            pf->cancel = &c->dropped;
            postingtaker t{chunkposting, nullptr, &cw, s->notesep};
            int r = walkpostings(&w, s->file, &t, c->why);
            if (cw.met) {
                state = JOINED;
                c->next = cw.next;
            } else if (cw.gaveup) {
                state = GAVEUP;
                c->next = cw.next;
            } else if (!c->dropped && !s->stopping) {
                state = ENDED;
                c->result = r;
                c->messages = w.messages;
            }
            c->seen = pf->src.seen;
            if (pf->runend >= 0)
                s->sawrun = true;
        }
        tsclose(pf);
    }
    {
        std::lock_guard<std::mutex> lk(s->m);
        c->state.store(state, std::memory_order_release);
        c->busy = false;
    }
    s->cv.notify_all();
}

void work(splitting *s, std::size_t worker)
{
    textstream *pf = s->streams[worker].get();
    for (;;) {
        chunk *c;
        std::int64_t k;
        {
            std::unique_lock<std::mutex> lk(s->m);
            for (;;) {
                if (s->stop || s->nextchunk >= s->nchunks)
                    return;
                k = s->nextchunk;
                c = slotof(s, k);
                if (k < s->taking + s->window && !c->busy && c->readers == 0)
                    break;
                s->cv.wait(lk);
            }
            s->nextchunk = k + 1;
            c->index = k;
            c->nsync = 0;
            c->posts.clear();
            c->subjects.clear();
            c->state = RUNNING;
            c->dropped = false;
            c->busy = true;
            c->result = 1;
            c->why[0] = 0;
            c->messages = c->seen = 0;
        }
        walkchunk(s, c, k, pf);
    }
}

void startworkers(splitting *s, std::int64_t at)
{
    {
        std::lock_guard<std::mutex> lk(s->m);
        s->nextchunk = chunkof(s, at) + 1;
    }
    s->window = 2 * s->workers + 2;
    for (std::int64_t i = 0; i < s->window; i++) {
        s->slots.emplace_back(new chunk);
        s->slots.back()->posts.reserve(RECORDCAP / sizeof(chunkpost) + 4);
        s->slots.back()->subjects.reserve(RECORDCAP + 4 * LINEHEAD);
    }
    addworkerstreams(&s->streams, s->workers);
    // Workers that can't be started leave their chunks to the walks that
    // reach them.
    startcrew(s->j, &s->walkers, static_cast<std::size_t>(s->workers), [s](std::size_t w) { work(s, w); });
}

// Ends the workers' walks and has them take no more chunks: the job walks
// on alone, meeting none.
void stopspeculating(splitting *s)
{
    {
        std::lock_guard<std::mutex> lk(s->m);
        s->stop = true;
    }
    s->stopping = true;
    for (const std::unique_ptr<chunk> &c : s->slots)
        c->dropped = true;
    s->cv.notify_all();
}

void stopworkers(splitting *s)
{
    stopspeculating(s);
    joincrew(&s->walkers);
}

// The job's own walk.
struct jobwalk {
    splitting *s;
    const walk *w;
    std::int64_t next;
    std::size_t sync;
    bool met, started;
    int outofstep;  // chunks walked through since the walk last met one, out of step with theirs
    // The job's stream's own read hook, which jobread calls first.
    void (*onread)(void *ctx, int fd, std::int64_t offset, std::size_t n);
    void *onreadctx;
};

// The job's stream reads on only once its walk has come to where it reads
// from. A walk that has come past every separator that the chunk it may
// meet has told, without meeting it, didn't stop at them: it is out of step
// with that chunk's walk, in a Subject search that runs on over separators
// or the like, and walks through the chunk itself. After two such chunks
// in a row the workers' walks are stopped, all of them likely as much in
// vain, and the job walks on alone.
void jobread(void *ctx, int fd, std::int64_t offset, std::size_t n)
{
    jobwalk *jw = static_cast<jobwalk *>(ctx);
    if (jw->onread)
        jw->onread(jw->onreadctx, fd, offset, n);
    splitting *s = jw->s;
    // Where the walk stands: the block just read begins there. (offset is
    // where the bytes first seen begin, ahead of it after a seek back.)
    std::int64_t at = tstell(jw->w->pf);
    while (jw->started && !s->stopping && jw->next < s->nchunks && at >= chunkstart(s, jw->next)) {
        chunk *c;
        {
            std::lock_guard<std::mutex> lk(s->m);
            c = slotof(s, jw->next);
            if (s->nextchunk <= jw->next || c->index != jw->next)
                return;  // no worker's yet: meet takes it over
        }
        std::size_t told = c->nsync.load(std::memory_order_acquire);
        if (told == 0 || at <= c->syncs[told - 1].at)
            return;
        c->dropped = true;  // its worker's stream stops it
        jw->next++;
        if (++jw->outofstep >= 2) {
            stopspeculating(s);
            return;
        }
    }
}

int jobsep(void *ctx, std::int64_t at, std::int64_t)
{
    jobwalk *jw = static_cast<jobwalk *>(ctx);
    splitting *s = jw->s;
    if (!jw->started) {
        // A mailbox that may yet prove MMDF is read on one thread until
        // it does.
        if (jw->w->ontrial)
            return 1;
        jw->started = true;
        s->format = jw->w->format;
        startworkers(s, at);
        jw->next = chunkof(s, at) + 1;
    }
    if (meet(s, at, &jw->next, &jw->sync, nullptr) == 0) {
        jw->met = true;
        jw->outofstep = 0;
        return 0;
    }
    if (jw->next > s->taking) {
        // The job needs no chunk before the one it may meet: workers may
        // take chunks further on.
        {
            std::lock_guard<std::mutex> lk(s->m);
            s->taking = jw->next;
        }
        s->cv.notify_all();
    }
    return 1;
}

// Chunk k, once its worker has stopped; the job takes its records now.
chunk *waitfor(splitting *s, std::int64_t k)
{
    std::unique_lock<std::mutex> lk(s->m);
    s->taking = k;
    s->cv.notify_all();
    chunk *c = slotof(s, k);
    s->cv.wait(lk, [&] { return c->index == k && c->state.load() != RUNNING; });
    return c;
}

}  // namespace

int splitworth(const job *j, std::int32_t op)
{
    if (j->jobs == 1 || j->ahead || j->ops[op].message || j->pf->src.kind == SRCSTREAM)
        return 0;
    std::int64_t size = srcsize(&j->pf->src);
    return size > 0 && size >= 2 * chunksizefor(j, size, workersfor(j)) && mostlycached(j->pf->src.fd, size);
}

namespace {

// The split walk of operand op by w, on its own stream, from where it
// stands. With watchruns, *sawrun tells whether a walk saw a run of four
// 0x01 bytes.
int splitrun(job *j, std::int32_t op, walk *w, std::string_view file, const postingtaker *t, bool watchruns,
             bool *sawrun)
{
    textstream *pf = w->pf;
    std::unique_ptr<splitting> s(new splitting);
    s->j = j;
    s->watchruns = watchruns;
    s->path = j->ops[op].path;
    s->file.assign(file);
    s->notesep = t->notesep;
    s->blocksize = j->blocksize;
    s->workers = workersfor(j);
    s->vectorfrom = j->vectorfrom;
    s->exact = j->exact;
    s->size = srcsize(&pf->src);
    s->chunksize = chunksizefor(j, s->size, s->workers);
    s->head = std::min<std::int64_t>(s->chunksize, HEADCHUNK);
    s->nchunks = s->size <= s->head ? 1 : 1 + (s->size - s->head + s->chunksize - 1) / s->chunksize;
    // Tiny chunks, as the tests ask for, stop early too. A walk for every
    // posting (the empty name) keeps them all: what a chunk records is
    // then bounded by what the inventory will hold of it.
    s->recordcap = static_cast<std::size_t>(file.empty() ? 4 * s->chunksize : std::min<std::int64_t>(RECORDCAP, s->chunksize));
    jobwalk jw{s.get(), w, 1, 0, false, false, 0, pf->onread, pf->onreadctx};
    w->onsep = jobsep;
    w->onsepctx = &jw;
    pf->onread = jobread;
    pf->onreadctx = &jw;
    int walked = walkpostings(w, file, t, j->why);
    std::int64_t messages = w->messages;
    std::int64_t seen = pf->src.seen;
    posting p;
    while (walked == 1 && jw.met) {
        chunk *c = waitfor(s.get(), jw.next);
        const syncpoint from = c->syncs[jw.sync];
        // The progress line hears of the chunk as if the job had read it.
        if (jw.onread) {
            std::int64_t end = std::min(s->size, chunkstart(s.get(), jw.next + 1));
            jw.onread(jw.onreadctx, pf->src.fd, from.at, static_cast<std::size_t>(std::max<std::int64_t>(0, end - from.at)));
        }
        for (std::size_t i = from.post; i < c->posts.size() && walked == 1; i++) {
            const chunkpost &cp = c->posts[i];
            std::memcpy(p.subj, c->subjects.data() + cp.subjat, cp.subjlen);
            p.subjlen = cp.subjlen;
            p.info = cp.info;
            p.subjend = cp.subjend;
            p.sepinheader = cp.sepinheader;
            p.kept = nullptr;
            if (!t->take(t->ctx, &p, 0))
                walked = 0;
        }
        if (walked != 1)
            break;
        messages += c->messages - from.messages;
        seen = std::max(seen, c->seen);
        int state = c->state.load();
        if (state == JOINED) {
            jw.next = c->next;
            jw.sync = c->nextsync;
        } else if (state == ENDED) {
            walked = c->result;
            if (walked != 1)
                std::memcpy(j->why, c->why, WHYLEN);
            jw.met = false;
        } else {
            // GAVEUP: the job walks on from the separator where it stopped.
            jw.next = c->next;
            jw.met = false;
            if (!tsseek(pf, c->at)) {
                std::snprintf(j->why, WHYLEN, "fseek returned -1");
                walked = -1;
                break;
            }
            resumewalk(w);
            w->messages = messages;
            walked = walkpostings(w, file, t, j->why);
            messages = w->messages;
            seen = std::max(seen, pf->src.seen);
        }
    }
    if (jw.started)
        stopworkers(s.get());
    pf->onread = jw.onread;
    pf->onreadctx = jw.onreadctx;
    w->onsep = nullptr;
    w->messages = messages;
    pf->src.seen = seen;
    if (sawrun)
        *sawrun = s->sawrun || pf->runend >= 0;
    return walked;
}

// A walk on trial, whose postings the job's taker takes on trial as the
// walk on one thread would hand them, up to the first it refuses.
struct trialtaking {
    const postingtaker *t;
    bool stopped;
};

int taketrial(void *ctx, const posting *p, int)
{
    trialtaking *tt = static_cast<trialtaking *>(ctx);
    if (!tt->stopped && !tt->t->take(tt->t->ctx, p, 1))
        tt->stopped = true;
    return 1;
}

}  // namespace

// A GUESS mailbox that begins with a From line is read on trial as mbox,
// which a run of four 0x01 bytes anywhere makes MMDF. The trial is walked
// split, as mbox, on a stream of its own, the postings taken on trial as
// they come; only when no walk saw such a run, nor a read error, does it
// settle mbox, as the trial on one thread would. Else what it took is
// forgotten, nothing having been printed, and the trial is walked again
// on one thread.
int splitwalk(job *j, std::int32_t op, std::string_view file, const postingtaker *t)
{
    if (j->w.format == GUESS) {
        std::unique_ptr<textstream> own(new textstream);
        if (!tsopen(own.get(), j->ops[op].path, j->blocksize, j->usemap))
            return splitrun(j, op, &j->w, file, t, false, nullptr);
        own->onread = j->pf->onread;
        own->onreadctx = j->pf->onreadctx;
        walk w;
        startwalk(&w, own.get(), GUESS);
        w.vectorfrom = j->w.vectorfrom;
        w.exact = j->w.exact;
        int began = mboxstarttrial(&w);
        // Read errors end the walk: the trial on one thread tells them.
        w.ontrial = 0;
        trialtaking tt{t, false};
        const postingtaker quiet{taketrial, nullptr, &tt, t->notesep};
        bool sawrun = true;
        int walked = began ? splitrun(j, op, &w, file, &quiet, true, &sawrun) : 0;
        std::int64_t seen = own->src.seen;
        tsclose(own.get());
        if (began && walked == 1 && !sawrun) {
            j->w.format = MBOX;
            j->w.messages = w.messages;
            j->pf->src.seen = std::max(j->pf->src.seen, seen);
            int settled = t->settle(t->ctx, 1);
            if (settled >= 0)
                return settled;
            // More postings than the trial keeps: read again, as mbox.
            restartwalk(&j->w);
        } else if (began) {
            t->settle(t->ctx, 0);
        }
    }
    return splitrun(j, op, &j->w, file, t, false, nullptr);
}

namespace {

// The bytes of a body a worker gathers before it hands them to the job, and
// the parts each worker may read ahead of the job's writing.
constexpr std::size_t BODYHELD = 512 << 10;
constexpr int BODYWORKERS = 8;
constexpr std::int32_t BODIESAHEAD = 4;
constexpr int STOPPED = 2;

}  // namespace

struct bodyslot {
    // The part's worker and the job hand buffers across it: full is 1 while
    // ready holds bytes, or the body's end, for the job to take; 0 once the
    // job has taken them; STOPPED when the job is gone. What the worker
    // writes before it sets full, the job reads after it sees it set.
    std::atomic<int> full{0};
    std::int32_t part = 0;
    std::vector<char> ready;
    bool done = false, failed = false;
    char why[WHYLEN] = {};
    // Decoded by the worker from the job's guess, from: ready holds decoded
    // bytes, and once done, end the decoder's state after it.
    const decoder *from = nullptr;
    std::unique_ptr<decoder> end;
};

struct writing {
    std::vector<bodypart> parts;  // by part number
    std::int32_t total = 0;
    bodyreading how{};
    std::size_t held = BODYHELD;  // less for the tests' tiny chunks
    std::int32_t window = 0;
    // A worker claims part nextpart while it lies within the window of the
    // part the job writes, taking: its slot is then free. No lock: with
    // eight workers decoding, one lock that each part took four times
    // measured slower. Each side sleeps only when it must wait, and a wake
    // costs more than copying a body: workers waiting for the window are
    // woken only once half of it is free, so that each wake gives them
    // several parts.
    std::atomic<std::int32_t> nextpart{1}, taking{1};
    std::atomic<int> windowwaits{0};  // workers waiting so
    std::atomic<bool> stop{false};
    // Decoding: the state the job expects at a part's start, once it has
    // one to give; the job keeps each it gives in guesses until the end.
    // firstguess: the job has come to part 2, with or without a guess.
    std::atomic<const decoder *> guess{nullptr};
    std::atomic<int> firstguess{0};
    std::vector<std::unique_ptr<decoder>> guesses;
    std::vector<std::unique_ptr<decoder>> decoders;
    std::vector<std::unique_ptr<bodyslot>> slots;
    std::vector<std::unique_ptr<textstream>> streams;
    // The buffers each worker fills, and the job's: kept with the rest from
    // one writing to the next.
    std::vector<std::vector<char>> fillings;
    std::vector<char> mine;
    crew workers;
};

namespace {

// A worker gathers a body's bytes without a lock, and hands them over a
// buffer at a time.
struct bodyfill {
    writing *wr;
    bodyslot *slot;
    std::vector<char> filling;
    std::size_t expect = 0;  // readpartbody's, for this worker's stream
};

void handover(bodyfill *f, bool done)
{
    bodyslot *slot = f->slot;
    for (int full; (full = slot->full.load(std::memory_order_acquire)) != 0;) {
        // The job is gone: the bytes go nowhere.
        if (full == STOPPED) {
            f->filling.clear();
            return;
        }
        slot->full.wait(full, std::memory_order_acquire);
    }
    slot->ready.swap(f->filling);
    f->filling.clear();
    slot->done = done;
    // The job may have stopped since the slot was seen empty: a plain store
    // would put 1 over its STOPPED, and the next hand-over would wait for a
    // job that is gone.
    int empty = 0;
    if (slot->full.compare_exchange_strong(empty, 1))
        slot->full.notify_one();
}

void fillbody(void *ctx, const char *p, std::size_t n)
{
    bodyfill *f = static_cast<bodyfill *>(ctx);
    while (n > 0) {
        if (f->filling.size() == f->wr->held)
            handover(f, false);
        std::size_t k = std::min(n, f->wr->held - f->filling.size());
        f->filling.insert(f->filling.end(), p, p + k);
        p += k;
        n -= k;
    }
}

// Part i's body, as writeone copies it, into the sink; a failure, as
// writeone would meet it, is noted in the slot.
void readbody(writing *wr, std::int32_t i, textstream *pf, const char **open, bodyfill *f, const sink *into)
{
    f->slot->failed =
        !readpartbody(wr->parts[static_cast<std::size_t>(i)], wr->how, pf, open, f->slot->why, into, &f->expect);
}

// Part i decoded from the job's guess, with the decoded bytes in the slot
// and the decoder's state after the body in slot->end.
void decodebody(writing *wr, std::int32_t i, textstream *pf, const char **open, bodyfill *f, decoder *d)
{
    decodeadopt(d, f->slot->from);
    d->part = i;
    const sink decoded{fillbody, f};
    d->dest = decoded;
    const sink into = decodesink(d);
    readbody(wr, i, pf, open, f, &into);
    // The bytes still held go with the state only when a line is still
    // open, which may yet take its bytes back; else they go with the body,
    // so that the job need not copy them with the state.
    if (!decodelineopen(d))
        decodeflush(d);
    decodeadopt(f->slot->end.get(), d);
}

// The next part this worker may read, or 0 when there is none: the job
// has stopped, or every part is claimed.
std::int32_t claimpart(writing *wr)
{
    for (;;) {
        std::int32_t i = wr->nextpart.load();
        if (wr->stop.load() || i > wr->total)
            return 0;
        std::int32_t taking = wr->taking.load();
        if (i >= taking + wr->window) {
            // Counted before looking again, so that the job, which stores
            // taking before it looks at the count, either sees this worker
            // or is seen by it.
            wr->windowwaits.fetch_add(1);
            if (!wr->stop.load() && wr->nextpart.load() >= wr->taking.load() + wr->window)
                wr->taking.wait(taking);
            wr->windowwaits.fetch_sub(1);
            continue;
        }
        if (wr->nextpart.compare_exchange_weak(i, i + 1))
            return i;
    }
}

void writework(writing *wr, std::size_t worker)
{
    textstream *pf = wr->streams[worker].get();
    const char *open = nullptr;
    bodyfill f{wr, nullptr, std::move(wr->fillings[worker])};
    for (std::int32_t i; (i = claimpart(wr)) != 0;) {
        // A part read before the job's first guess would be decoded by the
        // job itself, and part 1 is a moment's work.
        while (!wr->decoders.empty() && i > 1 && !wr->firstguess.load())
            wr->firstguess.wait(0);
        if (wr->stop.load())
            break;
        // A kept body the job copies itself, and never looks at the slot.
        const bodypart &bp = wr->parts[static_cast<std::size_t>(i)];
        if (bp.byjob)
            continue;
        // The slot is this worker's until it hands the body's end over.
        f.slot = wr->slots[static_cast<std::size_t>(i % wr->window)].get();
        f.slot->part = i;
        f.slot->ready.clear();
        f.slot->done = f.slot->failed = false;
        f.slot->from = wr->guess.load(std::memory_order_acquire);
        if (f.slot->from) {
            decodebody(wr, i, pf, &open, &f, wr->decoders[worker].get());
        } else {
            const sink into{fillbody, &f};
            readbody(wr, i, pf, &open, &f, &into);
        }
        handover(&f, true);
    }
    wr->fillings[worker] = std::move(f.filling);
    if (open)
        tsclose(pf);
}

void stopwriting(writing *wr)
{
    // Every wait ends once what it waits on changes.
    wr->stop.store(true);
    wr->firstguess.store(1);
    wr->firstguess.notify_all();
    wr->taking.store(wr->total + 1);
    wr->taking.notify_all();
    for (const std::unique_ptr<bodyslot> &slot : wr->slots) {
        slot->full.store(STOPPED);
        slot->full.notify_all();
    }
    joincrew(&wr->workers);
}

}  // namespace

int threadsworth(const job *j, std::int32_t op) { return j->chunk > 0 || j->ops[op].seen >= 2 * MINCHUNK; }

int writeaheadworth(const job *j)
{
    if (j->jobs == 1 || j->table.total < 2)
        return 0;
    for (std::int32_t i = 1; i <= j->table.total; i++)
        if (j->table.kept[i] < 0 && threadsworth(j, j->table.operands[i]))
            return 1;
    return 0;
}

namespace {

// Workers decode the parts they take from now on as if each began where
// the job stands.
void guess(writing *wr, const decoder *dec)
{
    wr->guesses.emplace_back(new decoder);
    decoder *g = wr->guesses.back().get();
    decodeadopt(g, dec);
    g->outlen = 0;
    wr->guess.store(g, std::memory_order_release);
}

// The job's side of a part's slot: the bytes as they come, to out, or, for
// a part a worker decoded, to where the decoder's bytes go. 0 on a failure.
int takeslot(job *j, writing *wr, std::int32_t i, const sink *out, decoder *dec, std::vector<char> *mine)
{
    bodyslot *slot = wr->slots[static_cast<std::size_t>(i % wr->window)].get();
    const decoder *from = nullptr;
    bool judged = false, same = false;
    for (bool done = false; !done;) {
        while (slot->full.load(std::memory_order_acquire) == 0)
            slot->full.wait(0, std::memory_order_acquire);
        mine->swap(slot->ready);
        done = slot->done;
        from = slot->from;
        // Seen before the notify looks for sleepers, which a release store
        // alone doesn't promise here: a worker could sleep through it.
        slot->full.store(0);
        slot->full.notify_one();
        // Taken as the worker took it only when the job stands where the
        // worker began; else the job reads the body itself.
        if (!judged) {
            same = from && decodesamestart(dec, from);
            judged = true;
        }
        if (!mine->empty() && (!from || same)) {
            if (from)
                decodeflush(dec);
            sinkput(from ? &dec->dest : out, mine->data(), mine->size());
        }
        mine->clear();
    }
    if (slot->failed) {
        std::memcpy(j->why, slot->why, WHYLEN);
        return 0;
    }
    if (!from)
        return 1;
    if (!same) {
        // Parts from here on may begin as this one does.
        if (decodeinrun(dec))
            guess(wr, dec);
        return writeone(j, i, out);
    }
    decodeflush(dec);
    decodeadopt(dec, slot->end.get());
    return 1;
}

}  // namespace

namespace {

// A writing for workers with held bytes each and, with dec, decoders.
writing *newwriting(int workers, std::size_t held, bool dec)
{
    writing *wr = new writing;
    wr->held = held;
    wr->window = BODIESAHEAD * workers;
    for (std::int32_t k = 0; k < wr->window; k++) {
        wr->slots.emplace_back(new bodyslot);
        wr->slots.back()->ready.reserve(held);
        if (dec)
            wr->slots.back()->end.reset(new decoder);
    }
    for (int w = 0; dec && w < workers; w++)
        wr->decoders.emplace_back(new decoder);
    addworkerstreams(&wr->streams, workers);
    wr->fillings.resize(static_cast<std::size_t>(workers));
    for (std::vector<char> &filling : wr->fillings)
        filling.reserve(held);
    wr->mine.reserve(held);
    return wr;
}

// The job's writing, from the last one when it fits: --decode's second
// pass then finds the pages of its slots and buffers already touched.
writing *writingfor(job *j, int workers, bool dec)
{
    std::size_t held = j->chunk > 0 ? static_cast<std::size_t>(std::min<std::int64_t>(BODYHELD, j->chunk)) : BODYHELD;
    writing *wr = j->writer;
    if (!wr || wr->streams.size() != static_cast<std::size_t>(workers) || wr->held != held ||
        wr->decoders.empty() == dec) {
        dropwriting(j);
        wr = j->writer = newwriting(workers, held, dec);
    }
    wr->nextpart.store(1);
    wr->taking.store(1);
    wr->windowwaits.store(0);
    wr->stop.store(false);
    wr->guess.store(nullptr);
    wr->firstguess.store(0);
    wr->guesses.clear();
    for (const std::unique_ptr<bodyslot> &slot : wr->slots) {
        slot->full.store(0);
        slot->part = 0;
        slot->ready.clear();
        slot->done = slot->failed = false;
        slot->from = nullptr;
    }
    return wr;
}

}  // namespace

void dropwriting(job *j)
{
    delete j->writer;
    j->writer = nullptr;
}

int writeahead(job *j, int (*before)(void *ctx, std::int32_t part), void *ctx, const sink *out, decoder *dec)
{
    // The job writes the parts one after another, each body as a worker
    // gathered it, and mostly waits for them: eight workers kept it busier
    // than four or six, joining or decoding, and twelve were no faster.
    int workers = std::min({workersfor(j), j->table.total, BODYWORKERS});
    writing *wr = writingfor(j, workers, dec);
    wr->total = j->table.total;
    wr->how = bodyreadingof(j);
    bodypartsof(j, &wr->parts);
    if (!startcrew(j, &wr->workers, static_cast<std::size_t>(workers), [wr](std::size_t w) { writework(wr, w); }))
        return -1;
    std::vector<char> &mine = wr->mine;
    int written = 1;
    for (std::int32_t i = 1; i <= wr->total && written && before(ctx, i); i++) {
        // The middle parts mostly begin as the first of them does.
        if (dec && !wr->guess.load() && i > 1 && decodeinrun(dec))
            guess(wr, dec);
        if (dec && i == 2) {
            wr->firstguess.store(1);
            wr->firstguess.notify_all();
        }
        if (wr->parts[static_cast<std::size_t>(i)].byjob)
            written = writeone(j, i, out);
        else
            written = takeslot(j, wr, i, out, dec, &mine);
        wr->taking.store(i + 1);
        if (wr->windowwaits.load() != 0 && 2 * (i + 1 + wr->window - wr->nextpart.load()) >= wr->window)
            wr->taking.notify_all();
    }
    stopwriting(wr);
    return written;
}

#endif

bodyreading bodyreadingof(const job *j) { return {j->blocksize, j->vectorfrom, j->w.wholebody}; }

void bodypartsof(const job *j, std::vector<bodypart> *parts)
{
    parts->resize(static_cast<std::size_t>(j->table.total) + 1);
    for (std::int32_t i = 1; i <= j->table.total; i++) {
        const operand &o = j->ops[j->table.operands[i]];
        (*parts)[static_cast<std::size_t>(i)] = {o.path, o.format, j->table.parts[i], j->table.lengthends[i], o.seen,
                                                 j->table.kept[i] >= 0};
    }
}

int readpartbody(const bodypart &bp, const bodyreading &how, textstream *pf, const char **open, char *why,
                 const sink *into, std::size_t *expect)
{
    if (*open != bp.path) {
        if (*open)
            tsclose(pf);
        *open = nullptr;
        if (!tsopen(pf, bp.path, how.blocksize, false)) {
            std::snprintf(why, WHYLEN, "can't open \"%s\"!", bp.path);
            return 0;
        }
        *open = bp.path;
        pf->src.seen = bp.seen;
        tschecksize(pf);
    }
    if (!checkread(pf, why))
        return 0;
    if (!tsseek(pf, bp.start)) {
        std::snprintf(why, WHYLEN, "fseek returned -1");
        return 0;
    }
    // A little more than the last body: the walk looks past a body's end.
    constexpr std::size_t PASTEND = 4096;
    if (expect && *expect)
        srcexpect(&pf->src, *expect + PASTEND);
    walk w;
    startwalk(&w, pf, bp.format);
    w.vectorfrom = how.vectorfrom;
    w.wholebody = how.wholebody;
    framingof(&w)->copybody(&w, bp.lengthend, into);
    if (expect)
        *expect = static_cast<std::size_t>(std::max<std::int64_t>(0, tstell(pf) - bp.start));
    return checkread(pf, why);
}
