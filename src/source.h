// SPDX-License-Identifier: MIT
// Where the mailbox stream's bytes come from. A source hands out windows of
// the stored bytes, as the file holds them, at the offsets the stream asks
// for; the text stream (textstream.h) lays its rules over them.
//
// Three kinds, whatever the file's name: a regular file is mapped a window at a time and scanned
// where the page cache holds it, or read() into the source's buffer (a
// failed mapping, Windows); anything that can't be read again (a pipe, a
// FIFO, a device) is a stream, read once in order. A stream keeps the bytes
// it reads ahead of the text stream, for a look ahead or a detour (srchold),
// in a temporary file, so that it can give them again. A compressed file,
// known by its first bytes, is a stream of the text it holds.
#ifndef PARTJOIN_SOURCE_H
#define PARTJOIN_SOURCE_H

#include <cstddef>
#include <cstdint>

#include "decompress.h"
#include "spool.h"

inline constexpr std::size_t SRCBLOCK = 128 * 1024;
// Bytes past the end of every window that may be read (and are ignored):
// the stream's vector scans read that far.
inline constexpr std::size_t SRCPAD = 64;
// Bytes of a mapped window: large enough that mapping costs little beside
// the scan, small enough that the mapped pages stay a few MiB of memory.
inline constexpr std::size_t SRCMAPWINDOW = 4 * 1024 * 1024;
// Bytes a stream keeps of those before its buffer's: a From line's head,
// CR bytes and all, for the look at where its message's length ends.
inline constexpr std::size_t SRCBEHIND = 64 * 1024;
// err once the file has become shorter than what was read of it.
inline constexpr int SRCTRUNCATED = -1;

// err when the temporary file of a stream couldn't be made or written
// (ahead.err says why).
inline constexpr int SRCSPOOL = -2;

// err when a compressed file can't be read as what it holds: zerr says
// why (ZCORRUPT, ZTRUNCATED, ZNOTBUILT).
inline constexpr int SRCCOMPRESSED = -3;

enum { SRCREAD, SRCMAP, SRCSTREAM };

struct source {
    int kind;               // SRCREAD, or SRCMAP: mapped windows, the last bytes by read()
    int fd;
    const char *path;
    int err;                // errno of the first read error, SRCTRUNCATED, or 0
    std::size_t blocksize;  // bytes asked of each read; at most SRCBLOCK
    std::size_t readsize;   // bytes asked of the next read: less just after a seek
    std::int64_t fdpos;     // file offset the next read() reads at
    std::int64_t seen;      // end of the furthest bytes taken from the file
    void *map;              // the mapped window, or nullptr
    std::size_t maplen;
    std::int64_t mapbase;   // file offset of map[0]
    std::int64_t mapend;    // end of the bytes the window may deliver
    std::size_t mapsize;    // bytes of each mapped window
    bool pending;           // buf holds the file's first bytes, read at open
    std::int64_t bufbase;   // what buf holds: the bytes at bufbase,
    std::size_t buflen;     // buflen of them
    // SRCSTREAM: inpos is where the next read() reads; ahead holds the
    // bytes [aheadlo, inpos) while it holds any.
    std::int64_t inpos;
    std::int64_t aheadlo;
    bool holding;           // between srchold and srcrelease: a detour,
    std::int64_t detourbase;  // whose blocks go to detourbuf, not to buf
    std::size_t detourlen;
    // The last bytes before buf's, for a look back from a line start that
    // buf no longer holds: behindlen of them, from behindbase.
    std::int64_t behindbase;
    std::size_t behindlen;
    char behind[SRCBEHIND];
    spool ahead;
    // A compressed file is a stream of the text it holds, told by its
    // first bytes: zformat is then not ZPLAIN.
    int zformat;
    int zerr;
    zreader z;
    // Page-aligned, as the kernel copies into it fastest; vector scans may
    // read (and ignore) up to SRCPAD bytes past the data.
    alignas(4096) char buf[SRCBLOCK + SRCPAD];
    alignas(4096) char detourbuf[SRCBLOCK + SRCPAD];
};

// Stored bytes of the file: len of them at data, and SRCPAD more that may
// be read.
struct srcbytes {
    const char *data;
    std::size_t len;
};

// Opens path for reading; 0 when it can't be opened (errno tells why).
// blocksize 0 means SRCBLOCK for reads and SRCMAPWINDOW for mapped windows;
// any other value is the size of both. usemap false reads a regular file
// with read() too.
int srcopen(source *s, const char *path, std::size_t blocksize, bool usemap);
void srcclose(source *s);
// True when path names a regular file, which can be opened and read again.
bool srcregular(const char *path);

// The stored bytes from offset on, as many as come in one step; none at
// the end of the file, or after a read error (err then says which).
srcbytes srcnext(source *s, std::int64_t offset);

// Readies the source to give the bytes at offset next; 0 when the file
// can't seek there. athand gets the bytes from offset on when the source
// holds them already (in the mapped window), else none.
int srcseek(source *s, std::int64_t offset, srcbytes *athand);
// After a seek: the next read asks for about n bytes, which the caller
// expects to read from there (at least what a seek asks, at most a block).
void srcexpect(source *s, std::size_t n);

// A detour for a stream: between srchold and srcrelease every byte read
// is kept for the stream, to be given again, and buf keeps what it held.
void srchold(source *s);
void srcrelease(source *s);

// A compressed file's text after the end of the data (a Ctrl-Z) is read to
// its end, unkept, so that damage there is the read error it is, as
// anywhere else. 0 then (err set).
int srcdrain(source *s);

// The size of a regular file; -1 for anything else.
std::int64_t srcsize(const source *s);

// Sets err to SRCTRUNCATED when the file is now shorter than the bytes taken
// of it, which later reads could no longer give back; 0 then.
int srccheck(source *s);

// One read of up to n stored bytes at offset into buf, which leaves where
// srcnext reads alone: the count, 0 at the end of the file, or -1 with
// errno set. A stream reads on as far as it must and keeps what it read.
long srcpread(source *s, std::int64_t offset, char *buf, std::size_t n);

#endif
