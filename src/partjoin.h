// partjoin: joins the bodies of a file posted by mail in numbered parts.
#ifndef PARTJOIN_H
#define PARTJOIN_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "textstream.h"

inline constexpr std::int32_t MAXPART = 1023;  // highest part number the table holds
inline constexpr std::size_t LINEHEAD = 1023;  // bytes of a line that a header test sees

// Where bytes go: put(ctx, p, n) takes n bytes.
struct sink {
    void (*put)(void *ctx, const char *p, std::size_t n);
    void *ctx;
};

// One posting of a part of the wanted file.
struct partinfo {
    std::int32_t part;       // part number from the subject
    std::int64_t start;      // stream position of the first body line
    int last;                // 1 when the subject marks the last part
    std::int64_t lengthend;  // mbox: where the message ends by its Content-Length, or -1
};

// Body positions by part number, -1 where no copy has been seen.
struct parttable {
    std::int32_t total;  // number of the last part, 0 while none is known
    std::int64_t parts[MAXPART + 1];
    std::int64_t lengthends[MAXPART + 1];  // each part's partinfo::lengthend
};

extern parttable mail;

// How the mailbox is read. MMDF: messages enclosed in runs of four 0x01
// bytes. MBOX: a message begins at the first line of the data when it
// begins with "From ", and at every later From line (see isfromline) that
// the Content-Length of the message before doesn't cover. GUESS: mbox when
// the data begins with "From " and holds no run of four 0x01 bytes, else
// MMDF; collect settles it.
enum { MMDF, MBOX, GUESS };
struct boxformat {
    int format;   // MMDF, MBOX or GUESS
    int inheader; // the stream stands in a header: just past its separator
                  // or From line, or (mbox) further on in it
    // mbox only:
    int atstart;             // the next line is the first of the data
    int gotsubj;             // this header's Subject line has been read
    int gotlength;           // this header's Content-Length line has been read
    std::int64_t length;     // its value, or -1 when there is none or it is malformed
    std::int64_t lengthend;  // where the body the walk is in ends by that length, or -1
    int lengthholds;         // for lengthend: 0 until checked, then 1 or -1
};
extern boxformat box;
// Resets the walk's place in the format to the start of the data.
void startwalk();

// Driver: diagnostics and standard output.
// error prints "partjoin: ", the message and a newline on standard error,
// and ends the run with status 1 when die is set.
void error(int die, const char *fmt, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 2, 3)))
#endif
    ;
// Writes n bytes of body text to standard output; a failed write is fatal.
void emit(const char *p, std::size_t n);

// Mailbox scanning.
int findmsg(textstream *pf);
int searchfor(textstream *pf, std::string_view what, char *dest, std::size_t *destlen);
// The text after "Subject:" of the next message that has a Subject line,
// read as box.format says; the stream is left just past that line.
int findsubj(textstream *pf, char *subj, std::size_t *subjlen);
// The mbox case of findsubj: only header lines count.
int findmboxsubj(textstream *pf, char *subj, std::size_t *subjlen);
// Moves past the rest of a header to the start of its body, as box.format
// says; 0 when the header runs to the end of the data; -1 (mbox) when the
// next message begins first, so that this one has no body.
int skipheader(textstream *pf);
// mbox: 1 when line (its first LINEHEAD bytes, as delivered) is a From
// line: "From ", a sender (bytes other than space and tab), white space and
// a date as mail programs write it: weekday, month, day, hh:mm or hh:mm:ss,
// a four-digit year, an optional zone (+0100, PST) before or after the year,
// and optional text after it.
int isfromline(std::string_view line);
// mbox: the N of a header line "Content-Length: N", or -1 when line is no
// such line or is malformed.
std::int64_t contentlength(std::string_view line);
// mbox: 1 when a Content-Length that says its message ends at stored offset
// end holds, seen from a line start at before it: the data runs on to end
// (no Ctrl-Z and no end of file before it), and end is the end of the data
// or, after at most one newline, a From line that begins a line. -1 when
// the file can't be read there (err set).
int lengthholds(textstream *pf, std::int64_t at, std::int64_t end);
// A mailbox of GUESS format is read from its start as mbox on trial while
// the stream watches for a run of four 0x01 bytes, which would make it MMDF;
// what is printed depends on the format, so nothing may be printed during
// the trial. starttrial moves past the first line and returns 1 when it is
// a From line: the caller then reads the postings as mbox. endtrial reads on
// to the end of the trial and settles box.format: 1 for MBOX, with the
// stream at the end of the data; 0 for MMDF, with the stream just past the
// first run, where the MMDF reading of any mailbox begins, and no postings
// read so far count.
int starttrial(textstream *pf);
int endtrial(textstream *pf, int began);
// Copies an mbox body from the read position to its first empty line or
// the From line that begins the next message, one '>' taken off lines that
// begin with one or more '>' and "From ". lengthend is the message's
// partinfo::lengthend.
void copymboxbody(textstream *pf, std::int64_t lengthend, void (*put)(const char *p, std::size_t n));
// The next word of a subject from *i on, moving *i past it; empty when none
// is left. Words are split at spaces only.
std::string_view nextword(std::string_view s, std::size_t *i);
int parsesubj(std::string_view subj, std::string_view file, std::int32_t *partnum, int *islast);
const partinfo *findpart(textstream *pf, const char *pszFile);

// A message whose subject starts with "part" and a number and has a word
// after it, as a walk that takes it for a part posting sees it.
struct posting {
    const char *subj;    // the subject after "Subject:", as parsesubj reads it
    std::size_t subjlen;
    std::int64_t start;  // body position, or -1 when the header runs to the end
    std::int64_t lengthend;
    // A separator lies between its Subject line and its body: a walk that
    // does not take the message finds it, one that takes it does not.
    int sepinheader;
};
// The next such message, for the inventory; the walk goes on after its
// header, and start -1 means it has reached the end. Null at end of data.
const posting *findposting(textstream *pf);

// Part assembly.
void zapmail(parttable *t);
// The join's rules for one more posting, in the order they arrive: part
// numbers in range, the last mark, the later copy winning. With report set
// it prints the -v line and the replacement warning as a join does. 0 when
// the posting is fatal to the join, with the message (without "partjoin: ")
// in why.
inline constexpr std::size_t WHYLEN = 80;
int takepart(parttable *t, const partinfo *pp, int report, int verbose, char *why, std::size_t whylen);
// 1 when parts 1 to the last are all there; else 0 and the message in why.
int checkparts(const parttable *t, char *why, std::size_t whylen);
void collect(textstream *pf, const char *pszFile, int verbose);
void writeout(textstream *pf, int verbose);
// The whole job: collect, check the set and the mailbox's size, then out
// writes the bodies (writeout, or decodeout for --decode).
void extract(textstream *pf, const char *pszFile, int verbose, void (*out)(textstream *pf, int verbose) = writeout);
// Copies the body of part i of the table to put, in pieces of any size.
void writeone(textstream *pf, const parttable *t, std::int32_t i, void (*put)(const char *p, std::size_t n));
// A read error is fatal once it has been met; reading stops at it.
void checkread(const textstream *pf);

// Decoding: the decoder and its calls.
#include "decode.h"

// Both passes over the parts in the table, the decoded bytes to emit.
void decodeout(textstream *pf, int verbose);

#endif
