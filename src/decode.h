// SPDX-License-Identifier: MIT
// Decoding (decode.cpp): the joined text back into the posted file, from
// uuencode's classic form or its base64 form, lines judged as Python's
// binascii judges them. Nothing is written unless every line decodes, so
// the text is read twice: a pass that checks, then one that writes.
// Each pass is decodestart, then for each part decodepart and its body to
// decodepiece in pieces of any size, then decodefinish.
//
// partjoin.h includes this at its end; including it first works as well.
#ifndef PARTJOIN_DECODE_H
#define PARTJOIN_DECODE_H

#include <cstddef>
#include <cstdint>

#include "partjoin.h"

inline constexpr std::size_t DECODENAMEMAX = 1023;  // bytes of the begin line's name kept
inline constexpr std::size_t DECODEMODEMAX = 15;    // octal digits a mode may have

// All a pass knows, owned by the caller and handed to every call. About
// 80 KiB: keep it off a small stack. Its fields are decode.cpp's own.
struct decoder {
    static constexpr std::size_t CARRYMAX = 4096;      // a line cut by a piece is gathered up to this
    static constexpr std::size_t OUTFLUSH = 64 * 1024;  // decoded bytes go out in writes this large
    static constexpr std::size_t B64FAST = 4096;        // longest base64 line taken whole
    static constexpr std::size_t HEADMAX = sizeof "begin-base64 " - 1 + DECODEMODEMAX + 1 + DECODENAMEMAX;

    int writing;
    int phase;
    int fault;
    std::int32_t part;      // part whose body comes in
    std::int64_t lines;     // lines begun in that body
    std::int32_t linepart;  // where the current line began
    std::int64_t lineno;
    // A line begun in an earlier piece: gathered, or fed byte by byte.
    std::size_t carrylen;
    int streaming;
    // The byte-by-byte state of the current line.
    std::int64_t col;
    int bad;
    int endmatch;  // the line so far is a prefix of the end line
    unsigned uulen, uuneed, uuput;
    unsigned acc, bits;
    unsigned quad, pad;
    std::size_t linestart;  // output position where the line's bytes begin
    std::size_t headlen;
    char head[HEADMAX];
    std::size_t b64len;  // length of the last base64 line: the next is likely the same
    sink dest;           // where decoded bytes go when writing
    std::size_t outlen;
    char name[DECODENAMEMAX + 1];  // of the begin line, once met
    char mode[DECODEMODEMAX + 1];
    // Text around the encoded lines (decodetext), passed over part by part.
    int text;
    int run;                  // this part: before its encoded lines, in them, after them
    int sawdata;              // this part has had an encoded line
    std::int32_t beginpart;   // the part of the begin line
    unsigned fullchar;        // classic: length of the first data line
    std::size_t fulllen;      // base64: length of the first data line
    int pending;              // the last data line: a short one, or one cut short
    std::int32_t pendpart;
    std::int64_t pendline;
    std::int64_t endedline;   // the text line that ended this part's encoded lines
    std::int64_t suspectline; // a leading line that could be a short data line, or 0
    int skipline;             // a long text line being passed over
    std::int32_t emptypart;   // a part with no lines since the last data line, or 0
    char carry[CARRYMAX];
    // Vector stores run up to 32 bytes past the decoded ones.
    alignas(32) char out[OUTFLUSH + B64FAST + 64];
};

void decodestart(decoder *d, int writing, sink out);
// After decodestart: each part's whole message body comes in, and the text
// around its encoded lines (a preamble, cut lines, a signature) is passed
// over. A line that could be a damaged data line is never taken for text:
// within a part the encoded lines are one run; a middle part's run ends in
// a whole line of the first line's length; a short data line ends the data.
void decodetext(decoder *d);
void decodepart(decoder *d, std::int32_t part);
void decodepiece(decoder *d, const char *p, std::size_t n);
// decodepiece as a sink, for whatever hands out body text.
sink decodesink(decoder *d);
// 1 once a bad line has been met: the rest of the pass tells nothing more.
int decodestopped(const decoder *d);
// 1 when the text decoded, its last bytes written; else 0 and the message in why.
int decodefinish(decoder *d, char *why, std::size_t whylen);
// Decoding parts on other threads. decodeadopt: the state of from, all
// but where its bytes go, into to. decodesamestart: 1 when a and b, each
// just given a part by decodepart, would take the same body alike.
// decodeflush: the decoded bytes held so far go out. decodeinrun: 1 when
// d, given a part, is among the encoded lines with nothing cut or amiss.
void decodeadopt(decoder *to, const decoder *from);
int decodesamestart(const decoder *a, const decoder *b);
void decodeflush(decoder *d);
int decodeinrun(const decoder *d);
// 1 while a line that a piece cut is still open: its decoded bytes may yet
// be taken back, so they must not go out before it ends.
int decodelineopen(const decoder *d);
// The name and mode of the begin line, once a pass has met it.
const char *decodename(const decoder *d);
const char *decodemode(const decoder *d);

#endif
