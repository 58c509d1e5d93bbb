// SPDX-License-Identifier: MIT
// Compressed mailboxes: a file in gzip, bzip2, xz or zstd form read as the
// text it holds. The format is told by the file's first bytes, never by its
// name. A reader takes a file descriptor and hands out the decompressed
// bytes; a damaged or cut file is a read error, never a clean short end.
//
// Each format is there when its library was found at build time (zlib or
// ISA-L's igzip for gzip, libbz2, liblzma, libzstd); one missing library
// leaves out only its format.
#ifndef PARTJOIN_DECOMPRESS_H
#define PARTJOIN_DECOMPRESS_H

#include <cstddef>
#include <cstdint>

enum { ZPLAIN, ZGZIP, ZBZIP2, ZXZ, ZZSTD };

// err values of zread beside a positive errno. Negative, so that they can't
// be taken for one.
enum {
    ZCORRUPT = -1,    // damaged data, a bad check value, or garbage after the last member
    ZTRUNCATED = -2,  // the file ends before the compressed data does
    ZNOTBUILT = -3,   // the format's library was left out of this build
};

// Bytes of each read(): large, as the decompressors run fastest on long
// stretches of input and a read costs as much for 4 KiB as for 256 KiB.
inline constexpr std::size_t ZINBUF = 256 * 1024;
// The first bytes zformat needs to tell every format: the longest magic.
inline constexpr std::size_t ZMAGIC = 6;
// Room for a library's stream record (see decompress.cpp, which checks it).
inline constexpr std::size_t ZSTATE = 192;

struct zreader {
    int format;
    int fd;
    int err;                  // the first error, given again by every later zread; else 0
    bool eof;                 // read() has given 0
    bool ended;               // between members: the one before is complete
    bool framestart;          // zstd: nothing of the frame given to the decoder yet
    std::int64_t framesize;   // zstd: the content its header says the frame holds, or -1
    std::int64_t framegot;    // zstd: and what has come out of it
    const unsigned char *next;  // the input not yet decompressed, in in[]
    std::size_t avail;
    alignas(16) unsigned char lib[ZSTATE];  // the library's stream record
    alignas(4096) unsigned char in[ZINBUF];
};

// The format that the first n bytes of a file announce; ZPLAIN when none
// does, or when n is shorter than the format's magic.
int zformat(const unsigned char *head, std::size_t n);
// Whether this build reads format.
bool zbuilt(int format);
// "gzip", "bzip2", "xz", "zstd"; "plain" for ZPLAIN.
const char *zname(int format);

// Starts decompressing fd's bytes in format; prefix holds the nprefix bytes
// (at most ZINBUF) already read from fd, which come first. 0 when ready, else
// the err that every zread will give (ZNOTBUILT, or ENOMEM). zend must follow
// either way; it leaves fd open.
int zstart(zreader *z, int fd, int format, const char *prefix, std::size_t nprefix);
// Up to cap (> 0) decompressed bytes into out: the count, 0 at the end of
// the last member, or -1 with *err set to ZCORRUPT, ZTRUNCATED, ZNOTBUILT or
// the errno of a failed read().
long zread(zreader *z, char *out, std::size_t cap, int *err);
void zend(zreader *z);

// What follows `error reading "PATH": ` for ZCORRUPT, ZTRUNCATED and
// ZNOTBUILT in format; nullptr for an errno, which strerror tells.
const char *zerrtext(int err, int format);

#endif
