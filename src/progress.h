// SPDX-License-Identifier: MIT
// The progress line of a long run: on standard error when that is a
// terminal, once the run has gone on for a second, redrawn at most ten
// times a second from the mailbox's reads.
#ifndef PARTJOIN_PROGRESS_H
#define PARTJOIN_PROGRESS_H

#include <cstddef>
#include <cstdint>

// countparts tells the parts found so far.
void startprogress(std::size_t (*countparts)());
// Before a diagnostic line: the line is drawn again at a later read.
void eraseprogress();
// Before a write to standard output, which may be the same terminal.
void eraseprogressforout();
// At the end of the run: erased and never drawn again.
void stopprogress();

// The line's text: at is how far into the mailbox, size its size or -1
// when that is unknown (a pipe), bytes the bytes read in seconds. Not on
// Windows, which draws no progress line.
std::size_t formatprogress(char *buf, std::size_t cap, std::int64_t at, std::int64_t size,
                           std::int64_t bytes, double seconds, std::size_t parts);

#endif
