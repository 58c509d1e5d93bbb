// SPDX-License-Identifier: MIT
// The mailbox stream: a file read in large binary blocks and delivered as a
// DOS text stream, the same on every platform. CR bytes are never delivered,
// the first Ctrl-Z ends the data until the next seek, and positions are
// offsets in the stored file (CR bytes counted), so a position taken while
// reading can be sought back to.
//
// Bytes are handed out as windows into the buffer, so that callers can
// search them with memchr-class scans instead of reading byte by byte. A
// window never holds a 0x01 byte but as its last byte: separators are
// found without looking at the bytes between them.
//
// The bytes come from a source (source.h), read or mapped: the rules above
// are the same for every kind.
#ifndef PARTJOIN_TEXTSTREAM_H
#define PARTJOIN_TEXTSTREAM_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "source.h"

// Where bytes go: put(ctx, p, n) takes n bytes.
struct sink {
    void (*put)(void *ctx, const char *p, std::size_t n);
    void *ctx;
};
inline void sinkput(const sink *s, const char *p, std::size_t n) { s->put(s->ctx, p, n); }

// The source's sizes and its truncation mark, as the stream's callers know them.
inline constexpr std::size_t TSBLOCK = SRCBLOCK;
inline constexpr std::size_t TSPAD = SRCPAD;
inline constexpr std::size_t TSMAPWINDOW = SRCMAPWINDOW;
inline constexpr int TSTRUNCATED = SRCTRUNCATED;
// err once the stream's cancel flag has called off its reading.
inline constexpr int TSCANCELLED = -100;

struct textstream {
    std::int64_t base;      // file offset of data[0]
    std::size_t pos;        // next byte to look at
    std::size_t len;        // end of the bytes checked for Ctrl-Z and 0x01
    std::size_t rawlen;     // end of the bytes read, or of those before a Ctrl-Z
    std::size_t cr;         // when above pos: no CR lies in [pos, cr)
    bool nocr;              // no CR lies in [pos, len)
    bool ended;             // end of file or a Ctrl-Z met: no reads until a seek
    int err;                // errno of the first read error, TSTRUNCATED, or 0
    const char *data;       // the bytes at base, as the source gave them
    // Telling MMDF from mbox in one pass: see tswatchruns.
    bool watchruns;
    int ctlarun;            // 0x01 bytes in a row at the end of the checked bytes
    std::int64_t runend;    // offset just past the first run of four, or -1
    bool splitatfrom;       // set by tssplitatfrom
    // Called each time bytes arrive from the file, read or mapped: the file
    // offset they start at and how many. The driver's progress line ticks
    // on it. tsopen leaves it as it is: one stream reads mailbox after
    // mailbox.
    void (*onread)(void *ctx, int fd, std::int64_t offset, std::size_t n);
    void *onreadctx;
    // When set and true, no more is read: the data ends there, with err
    // TSCANCELLED. A split walk's worker stops so in the middle of a long
    // search once its walk is of no more use. tsopen clears it.
    const std::atomic<bool> *cancel;
    // tsdataend's knowledge: no Ctrl-Z lies in [clearfrom, clearto), and
    // the data ends at clearto when endknown is set.
    std::int64_t clearfrom, clearto;
    bool endknown;
    source src;             // where the bytes come from; its path names the file
};

// Opens path for reading; 0 when it can't be opened (errno tells why).
// blocksize 0 means TSBLOCK for reads and TSMAPWINDOW for mapped windows;
// any other value is the size of both. usemap false reads a regular file
// with read() too.
int tsopen(textstream *pf, const char *path, std::size_t blocksize = 0, bool usemap = true);
void tsclose(textstream *pf);

// Makes bytes available at the read position; 0 at end of data or after a
// read error, or, while watchruns is set, once a run of four 0x01 bytes has
// been delivered.
int tsfill(textstream *pf);

// While on, runs of four 0x01 bytes are counted as bytes are first checked
// (CR bytes, never delivered, don't break a run), and the data ends just
// past the first: runend says where.
void tswatchruns(textstream *pf, bool on);
// Asks that a window also end at every 'F' whose stored byte before is a
// newline or a CR (and may end at other 'F's): the only places where an mbox
// message can begin, found in the same scan as 0x01 and Ctrl-Z. 0 when the
// stream can't do it (no AVX2), and windows end as before. Call it before
// the first read, or after a seek.
int tssplitatfrom(textstream *pf, bool on);

inline std::int64_t tstell(const textstream *pf)
{
    return pf->base + static_cast<std::int64_t>(pf->pos);
}

// Moves the read position to offset; 0 when the file can't seek there.
int tsseek(textstream *pf, std::int64_t offset);

// Sets err to TSTRUNCATED when the file is now shorter than the bytes read
// of it, which later reads could no longer give back; 0 then.
int tschecksize(textstream *pf);

// The stored bytes from the read position on, CR bytes included; empty at
// end of data. For searches for bytes other than CR, which can pass over
// CR bytes at full speed.
inline std::string_view tsraw(textstream *pf)
{
    if (pf->pos == pf->len && !tsfill(pf))
        return {};
    return {pf->data + pf->pos, pf->len - pf->pos};
}

// Up to n stored bytes from the read position on, as far as the buffer
// holds them: they may run past the window, into bytes not yet checked for
// Ctrl-Z and 0x01. Empty at end of data.
inline std::string_view tsahead(textstream *pf, std::size_t n)
{
    if (pf->pos == pf->len && !tsfill(pf))
        return {};
    return {pf->data + pf->pos, std::min(n, pf->rawlen - pf->pos)};
}

// The delivered bytes from the read position on, up to the next CR, or
// lookahead bytes when that comes first; empty at end of data. Its first
// byte is the next byte the stream delivers. Most callers want only the
// start of a line, and a search for CR to the end of the buffer would read
// it all once more.
inline constexpr std::size_t TSLOOKAHEAD = 4 * 1024;
std::string_view tswindow(textstream *pf, std::size_t lookahead = TSLOOKAHEAD);

inline void tsskip(textstream *pf, std::size_t n) { pf->pos += n; }

// The count of 0x01 bytes in a row after the stored bytes r, which followed
// run of them, as a separator search counts them: r holds no 0x01 but as
// its last byte (as a raw window does), and CR bytes, never delivered,
// don't break a run.
inline int tsctlarun(std::string_view r, int run)
{
    bool ctla = !r.empty() && r.back() == 0x01;
    if (r.find_first_not_of('\r') < r.size() - ctla)
        run = 0;
    return run + ctla;
}

// Just past a window that ends in a 0x01: consumes the 0x01 bytes that follow
// it in the buffer, each with the CR bytes before it, up to most of them, and
// returns how many. They are what the next windows of one 0x01 each would
// have held, and a run of separator bytes then costs one step.
std::size_t tsskipctla(textstream *pf, std::size_t most);

// Next delivered byte, or -1 at end of data; consumes it.
inline int tsgetc(textstream *pf)
{
    std::string_view w = tswindow(pf);
    if (w.empty())
        return -1;
    tsskip(pf, 1);
    return static_cast<unsigned char>(w[0]);
}

// Moves to the start of the next line whose first byte is one of stops (one
// to TSSTOPMAX bytes, never CR) and returns that byte, or -1 at end of data.
// The current line counts when atlinestart is set. The bytes passed over go
// to pass, when given.
inline constexpr std::size_t TSSTOPMAX = 4;
int tsfindline(textstream *pf, std::string_view stops, bool atlinestart, const sink *pass = nullptr);

// Reads n stored bytes at offset into buf, without moving the read
// position: the bytes the stream holds, else reads of the file there.
// Returns the count, less than n only at the end of the file, or -1 with
// errno set when the file can't be read there. A pipe is read ahead, and
// the bytes kept until the stream has read them (source.h).
long tspeek(textstream *pf, std::int64_t offset, char *buf, std::size_t n);

// A detour over a stream that can't be read again (SRCSTREAM): tshold
// notes where the stream stands, the caller reads on, and tsreturn puts the
// stream back there, to deliver the same bytes again. Every field but the
// source's, which keeps the bytes read on the way. tsreturn gives 0 when
// the stream has met a read error (err), on the way or before.
struct tsplace {
    unsigned char state[offsetof(textstream, src)];
};
void tshold(textstream *pf, tsplace *at);
int tsreturn(textstream *pf, const tsplace *at);

// Where the data that runs on from offset from ends, if before to: the
// offset of the first Ctrl-Z or the end of the file. to when it runs on
// that far; -1 with errno set when the file can't be read there. What it
// learns is kept, so that a walk forward through the file reads each byte
// at most once for it.
std::int64_t tsdataend(textstream *pf, std::int64_t from, std::int64_t to);

#endif
