// SPDX-License-Identifier: MIT
// --extract: every complete file of the mailboxes, decoded and written
// into a directory under its listed name, safely (extract.cpp).
#ifndef PARTJOIN_EXTRACT_H
#define PARTJOIN_EXTRACT_H

#include <cstddef>
#include <string>
#include <string_view>

#include "inventory.h"
#include "partjoin.h"

// 1 when name may be used as a file's name in a directory as it stands: 1
// to 255 bytes; no '/', '\\', NUL or control byte; not "." or "..". With
// windows set, also no device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9 in
// any case, with or without an extension) and no final dot or space.
bool plainname(std::string_view name, bool windows);

// name as the extract lines show it: control bytes, DEL, '/', '\\' and the
// bytes of no valid UTF-8 sequence as \xHH, the rest as it is.
std::string shownname(std::string_view name);

// The directory the files go to, open for the run.
struct outdir {
    const char *path;
    int fd;          // POSIX: the directory, for the *at calls
    unsigned umask;  // the process's, read once
};
// 0 with "can't use "DIR": REASON" in why when path is no directory that
// can be opened.
int openoutdir(outdir *od, const char *path, char *why);

// Test hook: when set, called before each write to a file; a nonzero
// return is taken as the write failing with that errno.
extern int (*extractwritefault)(std::size_t written);

// One walk over the job's mailboxes as --list makes it, then for each name
// in --list's order, from the postings that give exactly that name: the
// file decoded and written into od, or the reason why not, one line to
// out. *failed is set when a complete set couldn't be decoded or written.
// 0 on a fatal condition (a mailbox can't be read), the message in j->why,
// with no temporary file left.
int extractfiles(inventory *inv, job *j, outdir *od, const sink *out, int *failed);

#endif
