// SPDX-License-Identifier: MIT
// A temporary file for bytes of an input that can't be read again: a pipe,
// or the text of a compressed file. It lies in $TMPDIR (else /tmp), is made
// at the first write with no name left in the directory, and so is gone
// when the process ends, however it ends.
#ifndef PARTJOIN_SPOOL_H
#define PARTJOIN_SPOOL_H

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t SPOOLBUF = 1024 * 1024;

struct spool {
    int fd;               // -1 until the first write
    int err;              // errno of the first failure to make or write it, or 0
    std::int64_t size;    // bytes written, the buffered ones included
    std::size_t buffered; // of them, those still in buf
    char buf[SPOOLBUF];
};

void spoolinit(spool *sp);
void spoolclose(spool *sp);
// Appends n bytes; 0 once the file can't be made or written (err says why).
int spoolwrite(spool *sp, const char *p, std::size_t n);
// Room for bytes to be appended in place, at least one byte, and their count
// once they are there: a read can go straight into the spool's buffer.
char *spoolroom(spool *sp, std::size_t *room);
void spoolcommit(spool *sp, std::size_t n);
// Up to n bytes at offset (below size) into buf: the count, or -1 with err set.
long spoolread(spool *sp, std::int64_t offset, char *buf, std::size_t n);
// Forgets every byte: the next write is at offset 0 again.
void spoolempty(spool *sp);
// Where the file is made, for messages.
const char *spooldir();
// The message of a failure, "can't write temporary file in ...".
void spoolwhy(const spool *sp, char *why, std::size_t cap);

#endif
