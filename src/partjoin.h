// SPDX-License-Identifier: MIT
// partjoin: joins the bodies of a file posted by mail in numbered parts.
#ifndef PARTJOIN_H
#define PARTJOIN_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "textstream.h"

inline constexpr std::int32_t MAXPART = 1023;  // highest part number the table holds
inline constexpr std::size_t LINEHEAD = 1023;  // bytes of a line that a header test sees

// One posting of a part of the wanted file.
struct partinfo {
    std::int32_t part;   // part number from the subject
    std::int64_t start;  // stream position of the first body line
    int last;            // 1 when the subject marks the last part
};

// Body positions by part number, -1 where no copy has been seen.
struct parttable {
    std::int32_t total;  // number of the last part, 0 while none is known
    std::int64_t parts[MAXPART + 1];
};

extern parttable mail;

// How the mailbox is read. MMDF: messages enclosed in runs of four 0x01
// bytes. MBOX: a message begins at a line that begins with "From " and is
// the first line of the data or follows an empty line. GUESS: mbox when the
// data begins with "From " and holds no run of four 0x01 bytes, else MMDF;
// collect settles it.
enum { MMDF, MBOX, GUESS };
struct boxformat {
    int format;      // MMDF, MBOX or GUESS
    int inmsg;       // the stream stands at the top of a header, just past
                     // its separator or From line
    int afterempty;  // mbox: the stream stands at the start of the data or
                     // of a line after an empty line, where a From line
                     // begins a message
};
extern boxformat box;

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
// says; 0 when the header runs to the end of the data.
int skipheader(textstream *pf);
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
// Copies an mbox body from the read position to its first empty line, one
// '>' taken off lines that begin with one or more '>' and "From ".
void copymboxbody(textstream *pf, void (*put)(const char *p, std::size_t n));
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
// Copies the body at offset to put, in pieces of any size.
void writeone(textstream *pf, std::int64_t offset, void (*put)(const char *p, std::size_t n));
// A read error is fatal once it has been met; reading stops at it.
void checkread(const textstream *pf);

// Decoding (decode.cpp): the joined text back into the posted file, from
// uuencode's classic form or its base64 form, lines judged as Python's
// binascii judges them. Nothing is written unless every line decodes, so
// the text is read twice: a pass that checks, then one that writes.
// Each pass is decodestart, then for each part decodepart and its body to
// decodepiece in pieces of any size, then decodefinish.
inline constexpr std::size_t DECODENAMEMAX = 1023;  // bytes of the begin line's name kept
inline constexpr std::size_t DECODEMODEMAX = 15;    // octal digits a mode may have
void decodestart(int writing, void (*put)(const char *p, std::size_t n));
void decodepart(std::int32_t part);
void decodepiece(const char *p, std::size_t n);
// 1 once a bad line has been met: the rest of the pass tells nothing more.
int decodestopped();
// 1 when the text decoded, its last bytes written; else 0 and the message in why.
int decodefinish(char *why, std::size_t whylen);
// The name and mode of the begin line, once a pass has met it.
char *decodename();
char *decodemode();
// Both passes over the parts in the table, the decoded bytes to emit.
void decodeout(textstream *pf, int verbose);

#endif
