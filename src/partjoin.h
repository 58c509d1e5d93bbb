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
// 1 when the data begins with a From line, which it then moves past.
int beginsmbox(textstream *pf);
// Copies an mbox body from the read position to its first empty line, one
// '>' taken off lines that begin with one or more '>' and "From ".
void copymboxbody(textstream *pf, void (*put)(const char *p, std::size_t n));
int parsesubj(std::string_view subj, std::string_view file, std::int32_t *partnum, int *islast);
const partinfo *findpart(textstream *pf, const char *pszFile);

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
void extract(textstream *pf, const char *pszFile, int verbose);
void writeout(textstream *pf, int verbose);
// Copies the body at offset to put, in pieces of any size.
void writeone(textstream *pf, std::int64_t offset, void (*put)(const char *p, std::size_t n));
// A read error is fatal once it has been met; reading stops at it.
void checkread(const textstream *pf);

#endif
