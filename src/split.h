// SPDX-License-Identifier: MIT
// One large mailbox read on several threads. The mailbox is cut into
// chunks; a worker walks each chunk from its start as a walk that stood
// there searching for a separator would, and records the separators it
// finds and the postings between them. A separator is a run of four 0x01
// bytes (MMDF) or a From line that the body search takes for a message's
// start (mbox). A walk just past a separator does
// what it does next whatever came before, so once the job's walk, come
// past a chunk's start, finds a separator that the chunk's worker found
// too, the two walks are one from there on: the job takes the chunk's
// records from that separator on in place of walking further. What the
// job takes is therefore what one walk over the whole mailbox hands over,
// in order, and so is all it prints.
#ifndef PARTJOIN_SPLIT_H
#define PARTJOIN_SPLIT_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#ifndef _WIN32
#include <functional>
#include <signal.h>
#endif

struct job;
struct postingtaker;
struct sink;
struct decoder;
struct textstream;

// The threads a job may use: --jobs, or as many as the process may run on.
int workersfor(const job *j);

// The signals that stop a run (SIGINT, SIGTERM, SIGHUP, SIGPIPE), held
// off on the calling thread until releasestopsignals gives it its mask
// back.
#ifdef _WIN32
struct signalmask {};
#else
struct signalmask {
    sigset_t saved;
};
#endif
void holdstopsignals(signalmask *m);
void releasestopsignals(const signalmask *m);

#ifndef _WIN32
// The job's threads are kept from one step to the next (the walk, the
// reading ahead, the bodies, the sets, the inventory's steps): starting a
// thread costs about as much as reading a part's body, and a step may
// start eight. A crew is one step's workers: startcrew runs fn(0) to
// fn(n - 1) at once, each on a thread of the job's pool of its own,
// starting threads where too few are idle; it returns how many it started
// (those that can't be started are left out). joincrew waits for them all
// to return; both are called on the job's thread. A thread is born with
// its starter's mask, and these with the stopping signals blocked: they go
// to the job's own thread, where --extract's handler removes the temporary
// files while nothing else names one. endpool ends the pool's threads.
struct threadpool;
struct crew {
    threadpool *pool = nullptr;
    std::size_t size = 0;     // workers started
    std::size_t running = 0;  // of them, not yet returned (under the pool's lock)
    std::function<void(std::size_t)> fn;
};
std::size_t startcrew(const job *j, crew *c, std::size_t n, std::function<void(std::size_t)> fn);
void joincrew(crew *c);
#endif
void endpool(job *j);

// 1 when operand op is large enough for threads to be worth starting for
// it (or the tests ask for them).
int threadsworth(const job *j, std::int32_t op);

// 1 when operand op, open in the job's stream, is worth splitting: a
// regular file large enough, with threads to spare.
int splitworth(const job *j, std::int32_t op);

// walkmailbox's walk of operand op, open and started, with workers taking
// chunks of it. The same result, and the same notes in the operand, as the
// walk on one thread. A GUESS mailbox that begins as mbox is on trial
// until its end: see splitwalk.
int splitwalk(job *j, std::int32_t op, std::string_view file, const postingtaker *t);


// writeparts' loop with workers reading the bodies ahead of the job, which
// writes them in part order as they come: the same bytes, -v lines and
// failures; -1 when no worker could be started. writeaheadworth: 1 when it
// is worth it, for parts of a large mailbox with threads to spare.
//
// With dec, whose sink out is, a worker decodes a body itself, from where
// the job expects a part to begin, the state it began from being the
// second part's start, or the last one the job found otherwise. The job
// takes the decoded bytes and the state after them only when it stands at
// that state; else it decodes the body itself.
int writeaheadworth(const job *j);
int writeahead(job *j, int (*before)(void *ctx, std::int32_t part), void *ctx, const sink *out, decoder *dec);
// The slots and buffers writeahead keeps in the job for its next call, let go.
void dropwriting(job *j);

// What it takes to read a part's body again away from the job, on a stream
// of one's own: where the body is, and how the job's walk reads it.
struct bodypart {
    const char *path;
    int format;
    std::int64_t start, lengthend, seen;
    bool byjob;  // kept in the job's spool: only the job can copy it
};
struct bodyreading {
    std::size_t blocksize;
    bool vectorfrom, wholebody;
};
bodyreading bodyreadingof(const job *j);
// The parts of j->table, by part number.
void bodypartsof(const job *j, std::vector<bodypart> *parts);
// The body, as writeone copies it, into the sink, on pf, which holds the
// file *open (reopened when the part is in another); 0 on a failure, as
// writeone would meet it, with the message in why. *expect, when given:
// the bytes the last body read on pf took, or 0, and then this one's. The
// parts of a posting are much of a size: the first read after the seek
// asks for about that much, not a little and then twice as much again.
int readpartbody(const bodypart &bp, const bodyreading &how, textstream *pf, const char **open, char *why,
                 const sink *into, std::size_t *expect = nullptr);

#endif
