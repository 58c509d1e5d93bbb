// SPDX-License-Identifier: MIT
// The progress line of a long run: on standard error when that is a
// terminal, once the run has gone on for a second, redrawn at most ten
// times a second from the mailbox's reads.
#ifndef PARTJOIN_PROGRESS_H
#define PARTJOIN_PROGRESS_H

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "textstream.h"

struct progressline {
    bool drawn;          // the line is on the screen
    bool outisterminal;  // standard output may share the screen
    std::size_t width;   // columns; the line never wraps
    std::chrono::steady_clock::time_point started, lastdrawn;
    std::int64_t bytesread;
    int sizedfd;        // the file whose size is known
    std::int64_t size;  // -1 when it has none (a pipe)
    std::size_t (*partsfound)(const void *ctx);
    const void *partsctx;
    textstream *pf;  // whose reads it ticks on
};

// Ticks on pf's reads; countparts(ctx) tells the parts found so far.
void startprogress(progressline *pl, textstream *pf, std::size_t (*countparts)(const void *ctx), const void *ctx);
// Before a diagnostic line: the line is drawn again at a later read.
void eraseprogress(progressline *pl);
// Before a write to standard output, which may be the same terminal.
void eraseprogressforout(progressline *pl);
// At the end of the run: erased and never drawn again.
void stopprogress(progressline *pl);

// The line's text: at is how far into the mailbox, size its size or -1
// when that is unknown (a pipe), bytes the bytes read in seconds. Not on
// Windows, which draws no progress line.
std::size_t formatprogress(char *buf, std::size_t cap, std::int64_t at, std::int64_t size,
                           std::int64_t bytes, double seconds, std::size_t parts);

#endif
