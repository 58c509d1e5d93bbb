// SPDX-License-Identifier: MIT
// A second, deliberately simple statement of what partjoin does: it reads
// the mailbox as one string, byte by byte, with no blocks, windows or
// seeks. Tests and fuzzers hold the real thing to it.
#ifndef PARTJOIN_TESTS_REFERENCE_H
#define PARTJOIN_TESTS_REFERENCE_H

#include <string>
#include <vector>

#include "harness.h"

// mbox reads the mailbox as mbox whatever it holds, as --mbox does; bodies,
// when given, receives the bodies written, in part order, or with
// wholebodies set each part's whole message body, as --decode reads it.
outcome reference(const std::string &stored, const std::string &file, bool verbose, bool mbox = false,
                  std::vector<std::string> *bodies = nullptr, bool wholebodies = false);

// The same run with --decode: the whole bodies decoded by referencedecodetext.
outcome referencedecoded(const std::string &stored, const std::string &file, bool verbose, bool mbox = false);

// What binascii decodes from the parts' bodies joined: a2b_uu or strict
// a2b_base64 on each line between the begin line and the end line.
outcome referencedecode(const std::vector<std::string> &bodies);
// The same with the text around the encoded lines of each part passed
// over, as --decode does.
outcome referencedecodetext(const std::vector<std::string> &bodies);

// mbox: a line that begins a message after the first: "From ", a sender,
// white space and a date, a zone before or after the year, text after it.
bool referencefromline(std::string line);
// The N of a header line "Content-Length: N", or -1.
long referencecontentlength(std::string line);

// The same for a mail directory's message files, in the order read.
outcome referencemessages(const std::vector<std::string> &files, const std::string &file, bool verbose);

// mbox and message files: the field of the Subject line whose text after
// "Subject:" begins at p of the delivered text d, with the lines that
// continue it (beginning with a space or a tab), each line break between
// them removed.
std::string referencefield(const std::string &d, std::size_t p);
// The subject that field gives: its first 8 KiB with the RFC 2047 encoded
// words decoded, cut at 1015 bytes.
std::string referencesubject(const std::string &field);

// The mailbox as the stream delivers it: CR dropped, cut at the first Ctrl-Z.
std::string delivered(const std::string &stored);

#endif
