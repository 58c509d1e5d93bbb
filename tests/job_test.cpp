// SPDX-License-Identifier: MIT
// The whole job on small mailboxes: what goes to standard output and standard
// error, and the status. Each case runs through the built program, and
// in-process with read blocks and mapped windows of many sizes, which must
// not change a byte.
#include <algorithm>
#include <numeric>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <gtest/gtest.h>
#include <random>

#include "cli.h"
#include "decompress.h"
#include "fixtures.h"
#include "harness.h"
#include "reference.h"

namespace {

using namespace std::string_literals;

struct jobcase {
    std::string name;
    std::string mailbox{};
    std::string out{};
    std::string err{};
    int status = 0;
    std::string file = "f.zip";
    bool verbose = false;
    bool mbox = false;  // --mbox
};

void PrintTo(const jobcase &c, std::ostream *os) { *os << c.name; }

const std::string B1 = "M111\n", B2 = "M222\n", B3 = "M333\n";
const std::string P1 = msg("part 1 of 3 f.zip", B1), P2 = msg("part 2 of 3 f.zip", B2),
                  P3 = msg("part 3 of 3 f.zip (last)", B3);
const std::string OTHER = msg("lunch?", "Shall we?\n") + msg("part 1 of 2 g.zip", "Mggg\n");
const std::string line1023(1023, 'x');

std::vector<jobcase> cases()
{
    return {
        {.name = "in order", .mailbox = P1 + P2 + P3, .out = B1 + B2 + B3},
        {.name = "out of order among other mail", .mailbox = OTHER + P3 + P1 + OTHER + P2, .out = B1 + B2 + B3},
        {.name = "CR LF mailbox", .mailbox = crlf(OTHER + P3 + P1 + OTHER + P2), .out = B1 + B2 + B3},
        {.name = "missing part", .mailbox = P1 + P3, .err = "partjoin: part # 2 is missing\n", .status = 1},
        {.name = "lowest missing part", .mailbox = P3, .err = "partjoin: part # 1 is missing\n", .status = 1},
        {.name = "no last part", .mailbox = P1 + P2, .err = "partjoin: didn't get last part\n", .status = 1},
        {.name = "empty mailbox", .mailbox = "", .err = "partjoin: didn't get last part\n", .status = 1},
        {.name = "last part numbered 0", .mailbox = P1 + msg("part 0 f.zip last", B2),
         .err = "partjoin: didn't get last part\n", .status = 1},
        {.name = "part above the last, after it", .mailbox = P1 + P2 + P3 + msg("part 4 f.zip", "M4\n"),
         .err = "partjoin: got part # 4 but last is 3\n", .status = 1},
        {.name = "part above the last, before it", .mailbox = msg("part 4 f.zip", "M4\n") + P1 + P2 + P3,
         .out = B1 + B2 + B3},
        {.name = "part 1023 is in the table", .mailbox = msg("part 1023 f.zip last", B1),
         .err = "partjoin: part # 1 is missing\n", .status = 1},
        {.name = "part 1024, found before refused", .mailbox = P1 + msg("part 1024 f.zip", B2),
         .err = "partjoin: found part # 1\npartjoin: found part # 1024\npartjoin: got part # 1024 (max is 1023)\n",
         .status = 1, .verbose = true},
        {.name = "part 65537 is not part 1", .mailbox = msg("part 65537 f.zip", B2) + msg("part 1 f.zip last", B1),
         .err = "partjoin: got part # 65537 (max is 1023)\n", .status = 1},
        {.name = "part 32768 is not negative", .mailbox = msg("part 32768 f.zip", B2),
         .err = "partjoin: got part # 32768 (max is 1023)\n", .status = 1},
        {.name = "huge part number", .mailbox = msg("part 12345678901234567890 f.zip", B2),
         .err = "partjoin: got part # 2147483647 (max is 1023)\n", .status = 1},
        {.name = "negative part", .mailbox = P1 + msg("part -2 f.zip", B2),
         .err = "partjoin: found part # 1\npartjoin: found part # -2\npartjoin: got part # -2 (min is 0)\n",
         .status = 1, .verbose = true},
        {.name = "later copy wins", .mailbox = msg("part 1 f.zip", "Mbad\n") + msg("part 2 f.zip last", B2) + P1,
         .out = B1 + B2,
         .err = "partjoin: replacing part # 1 with later copy\n"},
        {.name = "verbose lines in order", .mailbox = msg("part 2 f.zip last", B2) + P1 + P1,
         .out = B1 + B2,
         .err = "partjoin: found part # 2\npartjoin: found part # 1\npartjoin: found part # 1\n"
                "partjoin: replacing part # 1 with later copy\npartjoin: writing part 1\npartjoin: writing part 2\n",
         .verbose = true},
        {.name = "later last mark wins", .mailbox = P1 + P3 + msg("part 2 f.zip last", B2), .out = B1 + B2},
        {.name = "part above a later last mark", .mailbox = P1 + P3 + msg("part 2 f.zip last", B2) + msg("part 3 f.zip", B3),
         .err = "partjoin: got part # 3 but last is 2\n", .status = 1},
        {.name = "part 0 is stored, not written", .mailbox = msg("part 0 f.zip", "M0\n") + msg("part 1 f.zip last", B1),
         .out = B1},
        {.name = "body ends at its first empty line", .mailbox = msg("part 1 f.zip last", "a\nb\n\nc\n"), .out = "a\nb\n"},
        {.name = "body that begins with an empty line", .mailbox = msg("part 1 f.zip last", "\na\n") + OTHER,
         .out = ""},
        {.name = "body runs to end of file", .mailbox = msg("part 2 f.zip last", B2) + SEP + "Subject: part 1 f.zip\n\nM1\nend",
         .out = "M1\nend" + B2},
        {.name = "separator that does not begin a line", .mailbox = msg("part 1 f.zip last", "abc") + OTHER,
         .out = "abc\x01\x01\x01\x01\n"},
        {.name = "Ctrl-Z ends the mailbox", .mailbox = P1 + "\x1a" + msg("part 2 f.zip last", B2),
         .err = "partjoin: didn't get last part\n", .status = 1},
        {.name = "Ctrl-Z ends a body", .mailbox = msg("part 2 f.zip last", B2) + msg("part 1 f.zip", "abc\x1a" "def\n"),
         .out = "abc" + B2},
        {.name = "separator anywhere, CR inside it", .mailbox = "xx\x01\x01\r\x01\x01Subject: part 1 f.zip last\n\nM1\n",
         .out = "M1\n"},
        {.name = "broken run of 0x01 is no separator", .mailbox = "\x01\x01\x01" "a\x01\nSubject: part 1 f.zip last\n\nM1\n",
         .err = "partjoin: didn't get last part\n", .status = 1},
        {.name = "text before the first separator is not examined", .mailbox = "Subject: part 1 f.zip last\n\nM1\n",
         .err = "partjoin: didn't get last part\n", .status = 1},
        {.name = "Subject search runs on into the body", .mailbox = SEP + "From: x\n\nSubject: part 1 f.zip last\n\nbody\n" + SEP,
         .out = "body\n"},
        {.name = "empty file name: the third word", .mailbox = msg("part 1 x", B2) + msg("part 1 x last", B1),
         .out = B1, .err = "partjoin: replacing part # 1 with later copy\n", .file = ""},
        // A line is one line however long it is.
        {.name = "body line of 1023 bytes", .mailbox = msg("part 1 f.zip last", line1023 + "\nnext\n"),
         .out = line1023 + "\nnext\n"},
        {.name = "body line of 2046 bytes and CR LF", .mailbox = crlf(msg("part 1 f.zip last", line1023 + line1023 + "\nnext\n")),
         .out = line1023 + line1023 + "\nnext\n"},
        {.name = "header line of 1023 bytes after the Subject",
         .mailbox = SEP + "Subject: part 1 f.zip last\nX-Long: " + line1023.substr(8) + "\nX-More: y\n\n" + B1 + SEP,
         .out = B1},
        {.name = "Subject line of 1023 bytes",
         .mailbox = SEP + "Subject: part 1 f.zip last" + std::string(1023 - 26, ' ') + "\nX-More: y\n\n" + B1 + SEP,
         .out = B1},
        {.name = "only 1015 bytes of a subject count",
         .mailbox = SEP + "Subject: part 1 f.zip" + std::string(1015 - 13 - 3, ' ') + "last\n\n" + B1 + SEP,
         .err = "partjoin: didn't get last part\n", .status = 1},
        {.name = "the 1015th byte of a subject counts",
         .mailbox = SEP + "Subject: part 1 f.zip" + std::string(1015 - 13 - 4, ' ') + "last\n\n" + B1 + SEP,
         .out = B1},
        {.name = "Subject: inside a long line is no Subject line",
         .mailbox = SEP + "X-Long: " + line1023.substr(8) + "Subject: part 1 f.zip last\n\nbody\n" + SEP,
         .err = "partjoin: didn't get last part\n", .status = 1},
        {.name = "Subject right after a separator", .mailbox = "\x01\x01\x01\x01Subject: part 1 f.zip last\n\nM1\n",
         .out = "M1\n"},
        // NUL bytes are data.
        {.name = "NUL bytes in a body", .mailbox = msg("part 1 f.zip last", "a\0b\n\0c\n"s), .out = "a\0b\n\0c\n"s},
        {.name = "NUL byte in a subject", .mailbox = msg("part 1 f.zip x\0last"s, B1), .out = B1},
        // A message that closes before its header ends has an empty body.
        {.name = "header closed by a separator", .mailbox = SEP + "Subject: part 1 f.zip\n" + SEP + msg("part 2 f.zip last", B2),
         .out = B2},
        {.name = "header closed by a separator, CR LF",
         .mailbox = crlf(SEP + "Subject: part 2 f.zip\n" + SEP + msg("part 3 f.zip last", B3) + P1),
         .out = B1 + B3},
        {.name = "header never ends", .mailbox = P1 + SEP + "Subject: part 2 f.zip last\nX: y\n",
         .err = "partjoin: didn't get last part\n", .status = 1},
        // MMDF subjects are read as they stand: neither unfolded nor decoded.
        {.name = "MMDF folded subject is its first line", .mailbox = msg("part 1 of 1\n f.zip last", B1),
         .err = "partjoin: didn't get last part\n", .status = 1},
        {.name = "MMDF folded subject, the fold unread", .mailbox = msg("part 1 of 1 f.zip\n last", B1),
         .err = "partjoin: found part # 1\npartjoin: didn't get last part\n", .status = 1, .verbose = true},
        {.name = "MMDF encoded word stays", .mailbox = msg("=?utf-8?b?cGFydCAxIG9mIDEgZi56aXAgbGFzdA==?=", B1),
         .err = "partjoin: didn't get last part\n", .status = 1},
    };
}

const std::string MP1 = mboxmsg("part 1 of 3 f.zip", B1), MP2 = mboxmsg("part 2 of 3 f.zip", B2),
                  MP3 = mboxmsg("part 3 of 3 f.zip (last)", B3);
const std::string MOTHER = mboxmsg("lunch?", "Shall we?\n") + mboxmsg("part 1 of 2 g.zip", "Mggg\n");
const std::string FROM = "From poster@example.org Mon Mar  3 10:00:00 1997\n";
const std::string FORWARDED = "From alice@example.org Tue Dec 22 10:00:00 2026\n";

// An mbox message as mboxcl2 writers store it: a Content-Length header
// (length, or the body's own), the body with nothing quoted, an empty line.
std::string clmsg(const std::string &subject, const std::string &body, long length = -1)
{
    return FROM + "Subject: " + subject + "\nContent-Length: " +
           std::to_string(length < 0 ? static_cast<long>(body.size()) : length) + "\n\n" + body + "\n";
}

// The same in a CR LF mailbox, whose Content-Length counts the CR bytes.
std::string crlfclmsg(const std::string &subject, const std::string &body)
{
    return crlf(clmsg(subject, body, static_cast<long>(crlf(body).size())));
}

std::vector<jobcase> mboxcases()
{
    return {
        {.name = "mbox in order", .mailbox = MP1 + MP2 + MP3, .out = B1 + B2 + B3},
        {.name = "mbox out of order among other mail", .mailbox = MOTHER + MP3 + MP1 + MOTHER + MP2,
         .out = B1 + B2 + B3},
        {.name = "mbox CR LF", .mailbox = crlf(MOTHER + MP3 + MP1 + MOTHER + MP2), .out = B1 + B2 + B3},
        {.name = "mbox, From line split by a CR", .mailbox = "Fr\rom x\nSubject: part 1 f.zip last\n\nM1\n",
         .out = "M1\n"},
        {.name = "mbox verbose, later copy wins",
         .mailbox = mboxmsg("part 2 f.zip last", B2) + mboxmsg("part 1 f.zip", "Mbad\n") + MP1,
         .out = B1 + B2,
         .err = "partjoin: found part # 2\npartjoin: found part # 1\npartjoin: found part # 1\n"
                "partjoin: replacing part # 1 with later copy\npartjoin: writing part 1\npartjoin: writing part 2\n",
         .verbose = true},
        {.name = "mbox missing part", .mailbox = MP1 + MP3, .err = "partjoin: part # 2 is missing\n", .status = 1},
        {.name = "mbox fatal part number", .mailbox = MP1 + mboxmsg("part 1024 f.zip", B2) + MP3,
         .err = "partjoin: found part # 1\npartjoin: found part # 1024\npartjoin: got part # 1024 (max is 1023)\n",
         .status = 1, .verbose = true},
        {.name = "mbox From line inside a body is text",
         .mailbox = mboxmsg("part 1 f.zip last", "M1\nFrom here on\nSubject: part 2 f.zip last\nM2\n"),
         .out = "M1\nFrom here on\nSubject: part 2 f.zip last\nM2\n"},
        {.name = "mbox quoted From lines lose one quote",
         .mailbox = mboxmsg("part 1 f.zip last", ">From a\n>>From b\n>>>From c\nx>From d\n> From e\n>Fromage\n>>From\n>\n>>\n"),
         .out = "From a\n>From b\n>>From c\nx>From d\n> From e\n>Fromage\n>>From\n>\n>>\n"},
        {.name = "mbox quoted From line, CR LF and a CR inside it",
         .mailbox = crlf(mboxmsg("part 1 f.zip last", ">>From b\nM1\n")) + mboxmsg("x", ">\r>F\rrom c\n"),
         .out = ">From b\nM1\n"},
        {.name = "mbox quoted From line as the first body line",
         .mailbox = mboxmsg("part 1 f.zip last", ">From the top\nM1\n"), .out = "From the top\nM1\n"},
        {.name = "mbox body whose first line begins a message is empty",
         .mailbox = FROM + "Subject: part 1 f.zip\n\n" + mboxmsg("part 2 f.zip last", B2) + MP1,
         .out = B1 + B2, .err = "partjoin: replacing part # 1 with later copy\n"},
        {.name = "mbox body that begins From but no message", .mailbox = mboxmsg("part 1 f.zip last", "Fro\nFrom\n"),
         .out = "Fro\nFrom\n"},
        {.name = "mbox message without Subject: its body doesn't count",
         .mailbox = FROM + "From: x\n\nSubject: part 1 f.zip last\n\nSubject: part 1 f.zip last\n\nM1\n",
         .err = "partjoin: didn't get last part\n", .status = 1},
        {.name = "mbox Subject only in the header, not the first header line",
         .mailbox = FROM + "X: a\nSubj: b\nSubject: part 1 f.zip last\nSubject: part 2 f.zip\n\nM1\n", .out = "M1\n"},
        {.name = "mbox From line in a header begins the next message",
         .mailbox = FROM + "Subject: part 1 f.zip\n" + FROM + "Subject: part 1 f.zip last\n\nM1\n", .out = "M1\n"},
        {.name = "mbox header without an empty line", .mailbox = MP1 + FROM + "Subject: part 2 f.zip last\nX: y\n",
         .err = "partjoin: didn't get last part\n", .status = 1},
        {.name = "mbox body runs to the end of the data", .mailbox = mboxmsg("part 2 f.zip last", B2) + FROM +
         "Subject: part 1 f.zip\n\nM1\nend", .out = "M1\nend" + B2},
        {.name = "mbox lines that begin with 0x01 are text",
         .mailbox = FROM + "Subject: part 1 f.zip last\n\x01\x01\x01\n\n\x01M1\n\x01\n", .out = "\x01M1\n\x01\n"},
        {.name = "mbox Ctrl-Z ends the data", .mailbox = MP1 + MP2 + "\x1a" + MP3,
         .err = "partjoin: didn't get last part\n", .status = 1},
        {.name = "mbox Ctrl-Z ends a body", .mailbox = MP1 + mboxmsg("part 2 f.zip last", "M2\x1aM3\n"),
         .out = B1 + "M2"},
        {.name = "mbox empty line of CR only ends the body", .mailbox = mboxmsg("part 1 f.zip last", "M1\n\r\r\nM2\n"),
         .out = "M1\n"},
        // As mail programs write mbox: every From line begins a message, and
        // a Content-Length that holds keeps its body's From lines text.
        {.name = "mbox text that begins From is no From line",
         .mailbox = mboxmsg("part 1 f.zip", "From the poster: here is the file.\nM1\n") + MP2 + MP3,
         .out = "From the poster: here is the file.\nM1\n" + B2 + B3},
        {.name = "mbox unquoted From text after an empty line",
         .mailbox = clmsg("part 1 f.zip", "M1\n\nFrom the poster: here is the file.\n\nbegin\n") + MP2 + MP3,
         .out = "M1\n" + B2 + B3},
        {.name = "mbox From line without an empty line before it",
         .mailbox = FROM + "Subject: part 1 f.zip\n\nM1\n" + FROM + "Subject: part 2 f.zip last\n\nM2\n",
         .out = "M1\nM2\n"},
        {.name = "mbox From line with a TAB after the sender",
         .mailbox = MP1 + "From nobody@nowhere\tWed Dec 23 10:00:00 2026\nSubject: part 2 f.zip last\n\nM2\n",
         .out = B1 + "M2\n"},
        {.name = "mbox From line in a body begins a message",
         .mailbox = mboxmsg("part 1 f.zip", "M1\n" + FORWARDED + "Subject: part 2 f.zip last\n\nM2\n"),
         .out = "M1\nM2\n"},
        {.name = "mbox Content-Length keeps a From line text",
         .mailbox = clmsg("part 1 f.zip last", "M1\n" + FORWARDED + "Subject: part 2 f.zip last\n\nM2\n"),
         .out = "M1\n" + FORWARDED + "Subject: part 2 f.zip last\n"},
        {.name = "mbox Content-Length keeps a first From line text",
         .mailbox = clmsg("part 1 f.zip", FORWARDED + "M1\n") + clmsg("part 2 f.zip last", "M2\n"),
         .out = FORWARDED + "M1\nM2\n"},
        {.name = "mbox Content-Length after the Subject line",
         .mailbox = FROM + "Subject: part 1 f.zip last\nLines: 2\nContent-Length: 62\n\nM1\n" + FORWARDED +
                    "Subject: x\n\n" + FROM + "Subject: lunch?\n\n",
         .out = "M1\n" + FORWARDED + "Subject: x\n"},
        {.name = "mbox Content-Length to the end of the data",
         .mailbox = clmsg("part 1 f.zip last", "M1\n" + FORWARDED).substr(0, clmsg("part 1 f.zip last", "M1\n" + FORWARDED).size() - 1),
         .out = "M1\n" + FORWARDED},
        {.name = "mbox Content-Length to an empty line at the end of the data",
         .mailbox = clmsg("part 1 f.zip last", "M1\n" + FORWARDED), .out = "M1\n" + FORWARDED},
        {.name = "mbox Content-Length to a From line with no empty line before",
         .mailbox = clmsg("part 1 f.zip", "M1\n" + FORWARDED).substr(0, clmsg("part 1 f.zip", "M1\n" + FORWARDED).size() - 1) +
                    clmsg("part 2 f.zip last", "M2\n"),
         .out = "M1\n" + FORWARDED + "M2\n"},
        {.name = "mbox Content-Length of a body without its last newline",
         .mailbox = clmsg("part 1 f.zip", "M1\n" + FORWARDED + "x", 3 + 48 + 1) + clmsg("part 2 f.zip last", "M2\n"),
         .out = "M1\n" + FORWARDED + "x\nM2\n"},
        {.name = "mbox Content-Length too short is ignored",
         .mailbox = clmsg("part 1 f.zip", "M1\n" + FORWARDED + "Subject: part 2 f.zip last\n\nM2\n", 1),
         .out = "M1\nM2\n"},
        {.name = "mbox Content-Length too long is ignored",
         .mailbox = clmsg("part 1 f.zip", "M1\n" + FORWARDED + "Subject: part 2 f.zip last\n\nM2\n", 70) + "zzzzzzzzzzzzzzzzzzzz\n",
         .out = "M1\nM2\n"},
        {.name = "mbox Content-Length past the end of the data is ignored",
         .mailbox = clmsg("part 1 f.zip", "M1\n" + FORWARDED + "Subject: part 2 f.zip last\n\nM2\n", 1000),
         .out = "M1\nM2\n"},
        {.name = "mbox Content-Length past a Ctrl-Z is ignored",
         .mailbox = clmsg("part 1 f.zip", "M1\n" + FORWARDED + "Subject: part 2 f.zip last\n\nM2\n\x1a") + MP1,
         .out = "M1\nM2\n"},
        {.name = "mbox Content-Length landing two empty lines before a From line is ignored",
         .mailbox = clmsg("part 1 f.zip", "M1\n" + FORWARDED + "Subject: part 2 f.zip last\n\nM2\n") + "\n" + MP1,
         .out = B1 + "M2\n", .err = "partjoin: replacing part # 1 with later copy\n"},
        {.name = "mbox malformed Content-Length is ignored",
         .mailbox = FROM + "Subject: part 1 f.zip\nContent-Length: 9x\n\nM1\n" + FORWARDED + "Subject: part 2 f.zip last\n\nM2\n",
         .out = "M1\nM2\n"},
        {.name = "mbox only the first Content-Length counts",
         .mailbox = FROM + "Subject: part 1 f.zip\nContent-Length: 1\nContent-Length: 53\n\nM1\n" + FORWARDED +
                    "Subject: part 2 f.zip last\n\nM2\n",
         .out = "M1\nM2\n"},
        {.name = "mbox Content-Length CR LF",
         .mailbox = crlfclmsg("part 1 f.zip", "M1\n" + FORWARDED + "M1\n") + crlfclmsg("part 2 f.zip last", FORWARDED),
         .out = "M1\n" + FORWARDED + "M1\n" + FORWARDED},
        {.name = "mbox Content-Length CR LF that counts no CR is ignored",
         .mailbox = crlf(clmsg("part 1 f.zip", "M1\n" + FORWARDED + "Subject: part 2 f.zip last\n\nM2\n")),
         .out = "M1\nM2\n"},
        {.name = "mbox From line without an empty line before it, CR LF",
         .mailbox = crlf(FROM + "Subject: part 1 f.zip\n\nM1\n" + FROM + "Subject: part 2 f.zip last\n\nM2\n"),
         .out = "M1\nM2\n"},
        // Which format a mailbox is read in.
        {.name = "one separator at the end keeps MMDF", .mailbox = MP1 + MP2 + MP3 + SEP,
         .err = "partjoin: didn't get last part\n", .status = 1},
        {.name = "a separator with CR inside keeps MMDF", .mailbox = MP1 + MP2 + MP3 + "x\x01\x01\r\x01\x01",
         .err = "partjoin: didn't get last part\n", .status = 1},
        {.name = "MMDF reading starts right after the first separator",
         .mailbox = MP1 + mboxmsg("part 1024 f.zip", B2) + "\x01\x01\x01\x01Subject: part 1 f.zip last\n\nMx\n" + SEP,
         .out = "Mx\n", .err = "partjoin: found part # 1\npartjoin: writing part 1\n", .verbose = true},
        {.name = "a broken run of 0x01 stays mbox", .mailbox = MP1 + mboxmsg("part 2 of 3 f.zip", "\x01\x01\x01x\x01\x01\r\x01\n" + B2) + MP3,
         .out = B1 + "\x01\x01\x01x\x01\x01\x01\n" + B2 + B3},
        {.name = "data that doesn't begin with From is MMDF", .mailbox = "\n" + MP1 + MP2 + MP3,
         .err = "partjoin: didn't get last part\n", .status = 1},
        {.name = "--mbox reads it as mbox", .mailbox = "\n" + MP1 + MP2 + MP3, .out = B1 + B2 + B3, .mbox = true},
        {.name = "--mbox despite runs of 0x01",
         .mailbox = MP1 + mboxmsg("part 2 f.zip last", "M\x01\x01\x01\x01\n" + SEP), .out = B1 + "M\x01\x01\x01\x01\n" + SEP,
         .mbox = true},
        {.name = "--mbox on an MMDF mailbox", .mailbox = P1 + P2 + P3, .err = "partjoin: didn't get last part\n",
         .status = 1, .mbox = true},
        // Subjects as mail programs write them: folded, and in encoded words.
        {.name = "mbox folded subjects, as Python's email writes them",
         .mailbox = mboxmsg("part 1 of 3\n f.zip", B1) + mboxmsg("part 2 of 3\n\tf.zip", B2) +
                    crlf(mboxmsg("part 3 of 3 f.zip\r\n (last)", B3)),
         .out = B1 + B2 + B3},
        {.name = "mbox encoded-word subjects",
         .mailbox = mboxmsg("=?utf-8?b?cGFydCAxIG9mIDIgZi56aXA=?=", B1) +
                    mboxmsg("=?UTF-8?Q?part_2_of_2?=\n =?iso-8859-1?q?_f=2Ezip_last?=", B2),
         .out = B1 + B2},
        {.name = "mbox malformed encoded word stays as written",
         .mailbox = mboxmsg("part 1 of 1 =?utf-8?q?f=2Ezip last", B1) + mboxmsg("part 1 of 1 =?utf-8?q?f=2Ezip?= last", B2),
         .out = B1, .file = "=?utf-8?q?f=2Ezip"},
        {.name = "mbox folded subject, then Content-Length and an empty line",
         .mailbox = clmsg("part 1 of 1\n f.zip\n last", "M1\n" + FORWARDED + "Subject: part 1 f.zip\n\nMx\n"),
         .out = "M1\n" + FORWARDED + "Subject: part 1 f.zip\n"},
        {.name = "mbox fold lines are neither From lines nor a header's end",
         .mailbox = FROM + "Subject: part 1 of 1 f.zip\n " + FROM + " \n last\n\nM1\n", .out = "M1\n"},
        {.name = "mbox a fold after 1015 bytes doesn't count",
         .mailbox = FROM + "Subject: part 1 f.zip" + std::string(1015 - 13, ' ') + "\n last\n\n" + B1,
         .err = "partjoin: didn't get last part\n", .status = 1},
        {.name = "mbox decoded words count to 1015 bytes",
         .mailbox = FROM + "Subject: part 1 f.zip" + std::string(1015 - 13 - 4, ' ') + "=?utf-8?q?l?= =?utf-8?q?ast?=\n\n" + B1,
         .out = B1},
    };
}

class Job : public testing::TestWithParam<jobcase> {};

TEST_P(Job, Program)
{
    const jobcase &c = GetParam();
    outcome got = runon(c.mailbox, c.file, c.verbose, stdoutto::capture, c.mbox);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.status, c.status);
}

TEST_P(Job, InProcessAtEveryBlockSize)
{
    const jobcase &c = GetParam();
    outcome want{c.status, c.out, c.err};
    for (bool usemap : {true, false})
        for (std::size_t bs : {1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 64, 1000, 1024, 1025, 0})
            ASSERT_EQ(runjob(c.mailbox, c.file, c.verbose, {.blocksize = bs, .mbox = c.mbox, .usemap = usemap}), want)
                << "block size " << bs << (usemap ? ", mapped" : ", read()");
    // mbox line starts found by line searches, as where the stream can't scan for them.
    for (std::size_t bs : {1, 7, 64, 0})
        ASSERT_EQ(runjob(c.mailbox, c.file, c.verbose, {.blocksize = bs, .mbox = c.mbox, .vectorfrom = false}), want)
            << "block size " << bs << ", line searches";
}

std::string caseid(const testing::TestParamInfo<jobcase> &info)
{
    std::string id;
    for (char ch : info.param.name)
        id += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return id;
}

INSTANTIATE_TEST_SUITE_P(Mailboxes, Job, testing::ValuesIn(cases()), caseid);
INSTANTIATE_TEST_SUITE_P(Mbox, Job, testing::ValuesIn(mboxcases()), caseid);

TEST_P(Job, ReferenceAgrees)
{
    const jobcase &c = GetParam();
    EXPECT_EQ(reference(c.mailbox, c.file, c.verbose, c.mbox), (outcome{c.status, c.out, c.err}));
}

// Mailboxes strung together from the pieces that matter, with long runs of
// text between them, so that the vector scans meet their hits at every
// offset. Streams of small blocks, which never scan by vector, mapped and
// read, and the byte-wise reference must give the same result.
TEST(JobRandom, AgreesWithReferenceAtEveryBlockSize)
{
    const std::vector<std::string> pieces{
        SEP, "\x01", "\n", "\n", "\r\n", "\r", "\n\n", "\r\n\r\n", "\0"s, "Subject: part 1 f.zip\n",
        "Subject: part 2 of 3 f.zip\n", "Subject: part 3 f.zip (last)\n", "Subject: part 2 f.zip last\r\n",
        "\nSubject: part 1 f.zip last\n\n", "Subject: part 1\n f.zip last\n", "Subject: =?utf-8?q?part_1_f.zip_last?=\n",
        " last\n"};
    std::mt19937 rng(20261222);
    for (int round = 0; round < 300; round++) {
        std::string mailbox;
        for (int n = std::uniform_int_distribution<>(1, 80)(rng); n > 0; n--) {
            if (rng() % 3 == 0) {
                mailbox += std::string(std::uniform_int_distribution<>(1, 300)(rng), static_cast<char>('A' + rng() % 26));
            } else {
                mailbox += pieces[rng() % pieces.size()];
            }
            if (rng() % 400 == 0)
                mailbox += "\x1a";
        }
        outcome want = reference(mailbox, "f.zip", true);
        for (bool usemap : {true, false})
            for (std::size_t bs : {1, 7, 64, 0})
                ASSERT_EQ(runjob(mailbox, "f.zip", true, {.blocksize = bs, .usemap = usemap}), want)
                    << "block size " << bs << (usemap ? ", mapped" : ", read()") << ", mailbox "
                    << testing::PrintToString(mailbox);
        for (std::size_t bs : {7, 0})
            ASSERT_EQ(runjob(mailbox, "f.zip", true, {.blocksize = bs, .pipe = 1 + static_cast<std::size_t>(round % 500)}), want)
                << "block size " << bs << ", through a pipe, mailbox " << testing::PrintToString(mailbox);
    }
}

}  // namespace

// The same for mbox: From lines where they begin messages and where they
// don't, quoted ones, and now and then a separator, which makes it MMDF.
TEST(JobRandom, MboxAgreesWithReferenceAtEveryBlockSize)
{
    const std::vector<std::string> pieces{
        "From x\n", "\nFrom y\n", "\n\nFrom z\n", "\n", "\n\n", "\r\n", "\r", ">From a\n", ">>From b\n", ">",
        "Fr\rom ", "From ", "\x01", "\0"s, "Subject: part 1 f.zip\n", "Subject: part 2 of 3 f.zip\n",
        "Subject: part 3 f.zip (last)\r\n", "Subject: part 2 f.zip last\n", "\nSubject: part 1 f.zip last\n\n",
        "Subject: part 2\n f.zip", "Subject: part\n 1 f.zip", "=?utf-8?q?pa?= =?utf-8?q?rt?=", "\n\tlast\n", " =?utf-8?b?bGFzdA==?=", "=?iso-8859-1?q?", "?=", "\tFrom x\n",
        "Subject: =?utf-8?q?part_1?=\r\n =?utf-8?q?_f.zip?="};
    std::mt19937 rng(20261223);
    for (int round = 0; round < 400; round++) {
        bool mbox = round % 4 == 0;
        std::string mailbox = rng() % 4 ? "From " : "";
        for (int n = std::uniform_int_distribution<>(1, 80)(rng); n > 0; n--) {
            if (rng() % 3 == 0)
                mailbox += std::string(std::uniform_int_distribution<>(1, 300)(rng), static_cast<char>('A' + rng() % 26));
            else
                mailbox += pieces[rng() % pieces.size()];
            if (rng() % 300 == 0)
                mailbox += rng() % 2 ? "\x1a" : SEP;
        }
        outcome want = reference(mailbox, "f.zip", true, mbox);
        for (bool vectorfrom : {true, false})
            for (bool usemap : {true, false})
                for (std::size_t bs : {1, 7, 64, 0})
                    ASSERT_EQ(runjob(mailbox, "f.zip", true,
                                     {.blocksize = bs, .mbox = mbox, .usemap = usemap, .vectorfrom = vectorfrom}),
                              want)
                        << "block size " << bs << (mbox ? ", --mbox" : "") << (usemap ? ", mapped" : ", read()")
                        << (vectorfrom ? "" : ", line searches") << ", mailbox " << testing::PrintToString(mailbox);
        for (std::size_t bs : {7, 0})
            ASSERT_EQ(runjob(mailbox, "f.zip", true, {.blocksize = bs, .mbox = mbox, .pipe = 1 + static_cast<std::size_t>(round % 500)}), want)
                << "block size " << bs << (mbox ? ", --mbox" : "") << ", through a pipe, mailbox "
                << testing::PrintToString(mailbox);
    }
}

// Mailboxes as mail programs write them, and as they get damaged: From
// lines valid and not, with and without an empty line before them,
// Content-Length right, stale, malformed or missing, bodies holding From
// lines of both kinds, quoted or not, LF and CR LF.
std::string randommbox(std::mt19937 &rng, bool crlfbox)
{
    const std::vector<std::string> fromlines{FROM, FORWARDED, "From nobody@nowhere\tWed Dec 23 10:00:00 2026\n",
                                             "From a Sat Jan  1 00:00:00 1970 remote from x\n", "From x\n",
                                             "From the poster: here is the file.\n"};
    const std::vector<std::string> subjects{
        "part 1 f.zip", "part 2 of 3 f.zip", "part 3 f.zip last", "part 2 f.zip last", "lunch?",
        // as mail programs write them: folded, encoded, and now and then malformed
        "part 1 of 3\n f.zip", "part 2 of 3\n\tf.zip", "part 3 of 3 f.zip\n (last)", "=?utf-8?q?part_1?= f.zip",
        "=?UTF-8?B?cGFydCAzIGYuemlwIGxhc3Q=?=", "=?utf-8?q?part_2?=\n =?iso-8859-1?q?_f=2Ezip_last?=",
        "part 2 =?utf-8?q?f.zip_last", "=?utf-8?b?cGFydCAx?= =?koi8-r?q?f.zip?=", "=?utf-8?q?part_1_f=2E?=\n zip last",
        "part\n 2 of 3 f.zip", "=?utf-8?q?pa?= =?utf-8?q?rt_1_f.zip?=", "=?utf-8?q?pa?=\n\t=?utf-8?q?rt_3_f.zip_last?="};
    const std::vector<std::string> lines{"M1\n", "M2\n", "\n", ">From a\n", "x\n", "Subject: part 1 f.zip last\n",
                                         " folded\n"};
    auto pick = [&](const std::vector<std::string> &v) { return v[rng() % v.size()]; };
    std::string box;
    for (int m = std::uniform_int_distribution<>(1, 8)(rng); m > 0; m--) {
        std::string body;
        for (int n = std::uniform_int_distribution<>(0, 6)(rng); n > 0; n--)
            body += rng() % 4 == 0 ? pick(fromlines) : pick(lines);
        if (!body.empty() && rng() % 8 == 0)
            body.pop_back();  // a last line without its newline
        std::string stored = crlfbox ? crlf(body) : body;
        std::string header = "Subject: " + pick(subjects) + "\n";
        switch (rng() % 5) {
        case 0:
        case 1:
            header += "Content-Length: " + std::to_string(stored.size()) + "\n";
            break;
        case 2:
            header += "Content-Length: " + std::to_string(static_cast<long>(stored.size()) + static_cast<long>(rng() % 7) - 3) + "\n";
            break;
        case 3:
            header += "Content-Length: 1x\n";
            break;
        default:
            break;
        }
        if (rng() % 2)
            header = (rng() % 2 ? "X-Mailer: test\n" : "X-Mailer: test\n folded\n") + header;
        std::string message = (box.empty() || rng() % 4 ? FROM : pick(fromlines)) + header + "\n" + body;
        if (rng() % 3)
            message += "\n";
        box += crlfbox ? crlf(message) : message;
        if (rng() % 50 == 0)
            box += "\x1a";
    }
    return box;
}

TEST(JobRandom, MboxAsWrittenAgreesWithReference)
{
    std::mt19937 rng(20261225);
    for (int round = 0; round < 600; round++) {
        std::string mailbox = randommbox(rng, round % 3 == 0);
        for (bool verbose : {false, true}) {
            outcome want = reference(mailbox, "f.zip", verbose);
            for (bool vectorfrom : {true, false})
                for (bool usemap : {true, false})
                    for (std::size_t bs : {1, 7, 64, 0})
                        ASSERT_EQ(runjob(mailbox, "f.zip", verbose,
                                         {.blocksize = bs, .usemap = usemap, .vectorfrom = vectorfrom}),
                                  want)
                            << "block size " << bs << (usemap ? ", mapped" : ", read()")
                            << (vectorfrom ? "" : ", line searches") << ", mailbox " << testing::PrintToString(mailbox);
            for (std::size_t bs : {7, 0})
                ASSERT_EQ(runjob(mailbox, "f.zip", verbose, {.blocksize = bs, .pipe = 1 + static_cast<std::size_t>(round % 500)}), want)
                    << "block size " << bs << ", through a pipe, mailbox " << testing::PrintToString(mailbox);
            // Compressed, in a file and through a pipe.
            if (round % 8 != 0)
                continue;
            for (const char *how : compressors())
                for (std::size_t pipe : {0, 300})
                    ASSERT_EQ(runjob(mailbox, "f.zip", verbose, {.blocksize = 7, .pipe = pipe, .compress = how}), want)
                        << how << (pipe ? ", through a pipe" : "") << ", mailbox " << testing::PrintToString(mailbox);
        }
    }
}

// More postings than a trial reading keeps: the mailbox is read again.
TEST(JobMany, MboxWithMorePostingsThanTheTrialKeeps)
{
    std::string mailbox, err;
    for (int i = 0; i < 5000; i++) {
        std::string body(1, 'M');
        body += std::to_string(i);
        body += '\n';
        mailbox += mboxmsg("part 1 f.zip", body);
        if (i > 0)
            err += "partjoin: replacing part # 1 with later copy\n";
    }
    mailbox += MP2 + mboxmsg("part 2 f.zip last", B2);
    err += "partjoin: replacing part # 2 with later copy\n";
    outcome want{0, "M4999\n" + B2, err};
    EXPECT_EQ(reference(mailbox, "f.zip", false), want);
    EXPECT_EQ(runjob(mailbox, "f.zip", false), want);
    EXPECT_EQ(runjob(mailbox, "f.zip", false, {.blocksize = 5}), want);
    EXPECT_EQ(runon(mailbox, "f.zip"), want);
    // The same mailbox with a separator at its end is MMDF: nothing is printed but the verdict.
    EXPECT_EQ(runjob(mailbox + SEP, "f.zip", false), (outcome{1, "", "partjoin: didn't get last part\n"}));
}

// Long CR LF bodies, whose CR bytes fall at every offset of a vector step,
// alone, in pairs and inside lines, come out without them.
TEST(JobCrlf, LongBodiesLoseEveryCr)
{
    std::string text;
    for (int len = 1; len < 100; len++)
        text += std::string(static_cast<std::size_t>(len), static_cast<char>('A' + len % 26)) +
                (len % 7 == 0 ? "\r\r\n" : len % 5 == 0 ? "x\ry\n" : "\n");
    std::string delivered;
    for (char c : text)
        if (c != '\r')
            delivered += c;
    const std::string body = crlf(text);
    for (bool mbox : {false, true}) {
        std::string mailbox = mbox ? crlf(mboxmsg("part 1 f.zip", "M1\n") + FROM + "Subject: part 2 f.zip last\n\n") + body
                                   : msg("part 1 f.zip", "M1\n") + crlf("Subject: part 2 f.zip last\n\n") + body + SEP;
        outcome want = reference(mailbox, "f.zip", false);
        ASSERT_EQ(want, (outcome{0, "M1\n" + delivered, ""})) << (mbox ? "mbox" : "MMDF");
        for (bool usemap : {true, false})
            for (std::size_t bs : {1, 7, 64, 0})
                ASSERT_EQ(runjob(mailbox, "f.zip", false, {.blocksize = bs, .usemap = usemap}), want)
                    << "block size " << bs << (usemap ? ", mapped" : ", read()") << (mbox ? ", mbox" : "");
    }
}

namespace {

// Several mailboxes are one sequence of postings, in the order given, each
// read in its own format: joining a, b and c gives exactly what joining
// their concatenation gives, when each ends at a message boundary.
TEST(JobOperands, SameAsTheConcatenation)
{
    const std::string M1 = mboxmsg("part 1 of 3 f.zip", B1), M2 = mboxmsg("part 2 of 3 f.zip", B2),
                      M3 = mboxmsg("part 3 of 3 f.zip (last)", B3), MBAD = mboxmsg("part 2 f.zip", "Mbad\n");
    struct split {
        std::string name;
        std::vector<std::string> boxes;
    };
    const split cases[] = {
        {"MMDF, a set over two", {P1 + OTHER, P3 + P2}},
        {"MMDF, a set over three", {P3, OTHER + P2, P1}},
        {"MMDF, a later copy in a later mailbox", {P1 + msg("part 2 f.zip", "Mbad\n"), P3 + P2}},
        {"MMDF, a part above the last, after it", {P1 + P2 + P3, msg("part 4 f.zip", "M4\n")}},
        {"MMDF, an empty mailbox among them", {P1, "", P2 + P3}},
        {"mbox, a set over two", {M1 + MOTHER, M3 + M2}},
        {"mbox, a later copy in a later mailbox", {MBAD + M1, M3, M2}},
        {"mbox, the last mark in the first", {M3, M1 + M2}},
    };
    for (const split &c : cases) {
        SCOPED_TRACE(c.name);
        std::string joined;
        std::vector<std::string> paths;
        for (const std::string &b : c.boxes) {
            joined += b;
            paths.push_back(tempfile(b));
        }
        // (--list -v tells of each mailbox it read: that differs.)
        for (bool verbose : {false, true})
            for (jobopts o : {jobopts{}, jobopts{.decode = true}, jobopts{.list = !verbose}, jobopts{.blocksize = 7}})
                EXPECT_EQ(runjobsonpaths(paths, "f.zip", verbose, o), runjob(joined, "f.zip", verbose, o))
                    << (verbose ? "-v " : "") << (o.decode ? "--decode" : o.list ? "--list" : "join");
        // And through a pipe, which can't be read again.
        for (bool verbose : {false, true})
            for (jobopts o : {jobopts{}, jobopts{.decode = true}, jobopts{.list = !verbose}})
                EXPECT_EQ((runjob(joined, "f.zip", verbose, {.decode = o.decode, .list = o.list, .pipe = 64})),
                          runjob(joined, "f.zip", verbose, o))
                    << (verbose ? "-v " : "") << (o.decode ? "--decode" : o.list ? "--list" : "join") << ", piped";
        for (const std::string &p : paths)
            unlink(p.c_str());
    }
}

// Each mailbox is MMDF or mbox on its own; one that can't be opened ends
// the run before anything is written, named as the one mailbox would be.
TEST(JobOperands, FormatsAndFailures)
{
    std::string mmdf = tempfile(P1 + OTHER), mbox = tempfile(mboxmsg("part 2 of 3 f.zip", B2)),
                last = tempfile(P3), missing = "/nonexistent/box";
    EXPECT_EQ(runjobsonpaths({mmdf, mbox, last}, "f.zip", true),
              (outcome{0, B1 + B2 + B3,
                       "partjoin: found part # 1\npartjoin: found part # 2\npartjoin: found part # 3\n"
                       "partjoin: writing part 1\npartjoin: writing part 2\npartjoin: writing part 3\n"}));
    EXPECT_EQ(runjobsonpaths({mmdf, mbox, last}, "", false, {.list = true}),
              (outcome{0, "f.zip: parts 1-3, last 3: complete\ng.zip: parts 1: didn't get last part\n", ""}));
    const outcome cantopen{1, "", "partjoin: can't open \"/nonexistent/box\"!\n"};
    EXPECT_EQ(runjobsonpaths({mmdf, missing, last}, "f.zip", false), cantopen);
    EXPECT_EQ(runjobsonpaths({mmdf, mbox, last, missing}, "f.zip", false), cantopen);
    EXPECT_EQ(runjobsonpaths({mmdf, missing}, "", false, {.list = true}), cantopen);
    // Through the program, with the -v line of --list for each mailbox.
    EXPECT_EQ(runcli({"f.zip", mmdf, mbox, last}), (outcome{0, B1 + B2 + B3, ""}));
    EXPECT_EQ(runcli({"--list", mmdf, mbox, "-v"}),
              (outcome{0, "f.zip: parts 1-2: didn't get last part\ng.zip: parts 1: didn't get last part\n",
                       "partjoin: read \"" + mmdf + "\" as MMDF: 3 messages, 2 part postings\npartjoin: read \"" + mbox +
                           "\" as mbox: 1 message, 1 part posting\n"}));
    for (const std::string &p : {mmdf, mbox, last})
        unlink(p.c_str());
}

}  // namespace

namespace {

// A scratch directory of files, removed with everything in it.
struct scratchdir {
    std::string path;
    scratchdir()
    {
        char t[] = "/tmp/partjoin-dir-XXXXXX";
        path = mkdtemp(t) ? t : "";
    }
    ~scratchdir() { EXPECT_EQ(std::system(("rm -rf '" + path + "'").c_str()), 0); }
    std::string put(const std::string &name, const std::string &bytes)
    {
        std::string full = path + "/" + name;
        std::size_t slash = full.rfind('/');
        EXPECT_EQ(std::system(("mkdir -p '" + full.substr(0, slash) + "'").c_str()), 0);
        FILE *f = std::fopen(full.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return full;
    }
};

std::string onemsg(const std::string &subject, const std::string &body)
{
    return "From: poster@example.org\nSubject: " + subject + "\n\n" + body;
}

// Mail directories: a Maildir's messages in order of the delivery time
// that leads their names, then by name, dot files and tmp/ left out; an MH
// folder's numbered files in numeric order. Each file is one message: its
// header to the first empty line, its body to the next or the file's end.
TEST(JobDirectories, MaildirAndMh)
{
    scratchdir md;
    md.put("new/1700000300.M3.host", onemsg("part 3 of 3 f.zip last", "M3\n\nnot this\n"));
    md.put("cur/1700000100.M1.host:2,S", crlf(onemsg("part 1 of 3 f.zip", "M1\n")));
    md.put("cur/1700000200.M2.host:2,", onemsg("part 2 of 3 f.zip", ">From here\nM2"));
    md.put("cur/1700000200.M1.host:2,", onemsg("part 2 of 3 f.zip", "M2old\n"));
    md.put("cur/.1700000999.hidden", onemsg("part 2 of 3 f.zip", "Mhidden\n"));
    md.put("tmp/1700000999.M9.host", onemsg("part 2 of 3 f.zip", "Mtmp\n"));
    md.put("new/1700000050.M0.host", "Subject: part 1 of 3 f.zip\nno empty line, so no posting\n");
    EXPECT_EQ(runjobsonpaths({md.path}, "f.zip", true),
              (outcome{0, "M1\n>From here\nM2M3\n",
                       "partjoin: found part # 1\npartjoin: found part # 2\npartjoin: found part # 2\n"
                       "partjoin: replacing part # 2 with later copy\npartjoin: found part # 3\n"
                       "partjoin: writing part 1\npartjoin: writing part 2\npartjoin: writing part 3\n"}));
    scratchdir mh;
    mh.put("10", onemsg("part 2 of 2 g.zip last", "G2\x1a" "after Ctrl-Z\n"));
    mh.put("9", onemsg("part 1 of 2 g.zip", "G1\n"));
    mh.put(".mh_sequences", "unseen: 9-10\n");
    mh.put("notes", onemsg("part 1 of 2 g.zip", "Gnotes\n"));
    EXPECT_EQ(runjobsonpaths({mh.path}, "g.zip", false), (outcome{0, "G1\nG2", ""}));
    // A set spread over a directory and an mbox; --list tells of each.
    std::string box = tempfile(mboxmsg("part 1 of 1 h.zip last", "H1\n"));
    EXPECT_EQ(runjobsonpaths({mh.path, md.path, box}, "", true, {.list = true}),
              (outcome{0, "g.zip: parts 1-2, last 2: complete\nf.zip: parts 1-3, last 3: complete\nh.zip: parts 1, last 1: complete\n",
                       "partjoin: read \"" + mh.path + "\" as MH: 2 messages, 2 part postings\n"
                       "partjoin: read \"" + md.path + "\" as Maildir: 5 messages, 4 part postings\n"
                       "partjoin: read \"" + box + "\" as mbox: 1 message, 1 part posting\n"}));
    unlink(box.c_str());
    scratchdir neither;
    neither.put("notes.txt", onemsg("part 1 of 1 f.zip last", "M\n"));
    EXPECT_EQ(runjobsonpaths({neither.path}, "f.zip", false),
              (outcome{1, "", "partjoin: \"" + neither.path + "\" is not a mail directory (Maildir or MH)\n"}));
}

}  // namespace

namespace {

// --list names a file whose subjects are folded and encoded, in an mbox
// and in a Maildir; the same messages in MMDF give what they always gave.
TEST(JobSubjects, ListShowsTheDecodedName)
{
    const std::string s1 = "=?utf-8?q?part_1_of_2_f=C3=B6o.zip?=", s2 = "part 2 of 2\n =?UTF-8?B?ZsO2by56aXA=?= (last)";
    const outcome listed{0, "f\xc3\xb6o.zip: parts 1-2, last 2: complete\n", ""};
    EXPECT_EQ(runjob(mboxmsg(s1, B1) + mboxmsg(s2, B2), "", false, {.list = true}), listed);
    EXPECT_EQ(runjob(mboxmsg(s1, B1) + mboxmsg(s2, B2), "f\xc3\xb6o.zip"), (outcome{0, B1 + B2, ""}));
    EXPECT_EQ(runjob(msg(s1, B1) + msg(s2, B2), "", false, {.list = true}), (outcome{0, "", ""}));
    scratchdir md;
    md.put("new/1700000100.M1.host", onemsg(s1, B1));
    md.put("cur/1700000200.M2.host:2,S", crlf(onemsg(s2, B2)));
    EXPECT_EQ(runjobsonpaths({md.path}, "", false, {.list = true}), listed);
    EXPECT_EQ(runjobsonpaths({md.path}, "f\xc3\xb6o.zip"), (outcome{0, B1 + B2, ""}));
}

// Random message files, their subjects folded and encoded, in an MH
// folder: the join agrees with the byte-wise reference.
TEST(JobRandom, MessageFilesAgreeWithReference)
{
    const std::vector<std::string> subjects{
        "part 1 of 3 f.zip", "part 2 of 3\n f.zip", "part 3 of 3\n\tf.zip\n last", "=?utf-8?q?part_2?= f.zip",
        "=?UTF-8?B?cGFydCAzIGYuemlwIGxhc3Q=?=", "=?utf-8?q?part_1?=\n =?iso-8859-1?q?_f=2Ezip?=", "part 2 =?utf-8?q?f.zip",
        "=?utf-8?q?part_3_f=2E?=\n zip last", "lunch?", "part\n 1 f.zip", "=?utf-8?q?pa?=\n =?utf-8?q?rt_2_f.zip?="};
    const std::vector<std::string> lines{"M1\n", "M2\n", "\n", " folded\n", "Subject: part 1 f.zip last\n", "x"};
    std::mt19937 rng(20261226);
    for (int round = 0; round < 150; round++) {
        scratchdir mh;
        std::vector<std::string> files;
        for (int m = std::uniform_int_distribution<>(1, 8)(rng); m > 0; m--) {
            std::string header = (rng() % 2 ? "X-Mailer: test\n folded\n" : "") + std::string("Subject: ") +
                                 subjects[rng() % subjects.size()] + "\n";
            std::string text = header + (rng() % 8 ? "\n" : "");
            for (int n = std::uniform_int_distribution<>(0, 5)(rng); n > 0; n--)
                text += lines[rng() % lines.size()];
            if (rng() % 3 == 0)
                text = crlf(text);
            files.push_back(text);
            mh.put(std::to_string(files.size()), text);
        }
        for (bool verbose : {false, true})
            ASSERT_EQ(runjobsonpaths({mh.path}, "f.zip", verbose), referencemessages(files, "f.zip", verbose))
                << testing::PrintToString(files);
    }
}

}  // namespace

namespace {

// A compressed mailbox reads as the text it holds, in a file, through a
// pipe and as a message file of a Maildir; every member of a gzip file
// counts.
TEST(JobCompressed, ReadsAsItsText)
{
    const std::string mmdf = P1 + OTHER + P3 + P2;
    const std::string mbox = mboxmsg("part 1 of 3 f.zip", B1) + MOTHER + mboxmsg("part 3 of 3 f.zip last", B3) +
                             mboxmsg("part 2 of 3 f.zip", B2);
    for (const char *how : compressors()) {
        for (const std::string &box : {mmdf, mbox, crlf(mbox)}) {
            SCOPED_TRACE(std::string(how) + " of " + testing::PrintToString(box.substr(0, 60)));
            for (bool verbose : {false, true})
                for (jobopts o : {jobopts{}, jobopts{.decode = true}, jobopts{.list = !verbose}})
                    for (std::size_t pipe : {0, 100}) {
                        jobopts packed = o;
                        packed.pipe = pipe;
                        packed.compress = how;
                        EXPECT_EQ(runjob(box, "f.zip", verbose, packed), runjob(box, "f.zip", verbose, o))
                            << (o.decode ? "--decode" : o.list ? "--list" : "join") << (pipe ? ", piped" : "");
                    }
        }
    }
    if (!zbuilt(ZGZIP))
        return;
    // Two gzip members, the set spread over both.
    const std::string members = compressed(P1 + OTHER, "gzip -c") + compressed(P3 + P2, "gzip -c");
    EXPECT_EQ(runjob(members, "f.zip"), (outcome{0, B1 + B2 + B3, ""}));
    scratchdir md;
    md.put("cur/1700000100.M1.host:2,S", compressed(onemsg("part 1 of 2 f.zip", B1), "gzip -c"));
    md.put("cur/1700000200.M2.host:2,S", onemsg("part 2 of 2 f.zip last", B2));
    EXPECT_EQ(runjobsonpaths({md.path}, "f.zip"), (outcome{0, B1 + B2, ""}));
}

// Damage and a cut are read errors naming the file, with nothing written:
// never a short join with status 0.
TEST(JobCompressed, DamageIsAReadError)
{
    const std::string box = P1 + OTHER + P3 + P2;
    const std::string corrupt = "\": compressed data is corrupt\n", cut = "\": compressed data ends before its end\n";
    for (const char *how : compressors()) {
        std::string packed = compressed(box, how);
        std::string flipped = packed;
        flipped[flipped.size() / 2] ^= 0x55;
        struct {
            std::string name, bytes, want;
        } cases[] = {
            {"cut in the middle", packed.substr(0, packed.size() / 2), cut},
            {"last byte cut", packed.substr(0, packed.size() - 1), cut},
            {"a byte flipped", flipped, corrupt},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(how) + ", " + c.name);
            std::string path = tempfile(c.bytes);
            for (jobopts o : {jobopts{}, jobopts{.decode = true}, jobopts{.list = true}})
                EXPECT_EQ(runjobon(path, "f.zip", false, o), (outcome{1, "", "partjoin: error reading \"" + path + c.want}));
            unlink(path.c_str());
        }
    }
    if (!zbuilt(ZGZIP))
        return;
    // Damage past a Ctrl-Z, after which the text is never delivered, is found too.
    std::string ended = compressed(box + "\x1a" + std::string(70000, 'x') + "\n", "gzip -c");
    ended[ended.size() - 6] ^= 1;  // its CRC
    std::string path = tempfile(ended);
    EXPECT_EQ(runjobon(path, "f.zip"), (outcome{1, "", "partjoin: error reading \"" + path + corrupt}));
    unlink(path.c_str());
    std::string packed = compressed(box, "gzip -c");
    for (std::string tail : {std::string("garbage"), std::string(8, '\0'), packed.substr(0, 5)}) {
        std::string path = tempfile(packed + tail);
        EXPECT_EQ(runjobon(path, "f.zip"), (outcome{1, "", "partjoin: error reading \"" + path + (tail.size() == 5 ? cut : corrupt)}))
            << testing::PrintToString(tail);
        unlink(path.c_str());
    }
}

}  // namespace

namespace {

// Read at once by several workers, many mailboxes give what one thread
// gives: every line of stdout and stderr, in order, and the status. Every mode at 2 and 4 jobs against 1.
void expectsameatjobcounts(const std::vector<std::string> &paths, const std::string &file)
{
    for (bool verbose : {false, true})
        for (jobopts o : {jobopts{}, jobopts{.decode = true}, jobopts{.list = true}, jobopts{.blocksize = 7}}) {
            outcome one = runjobsonpaths(paths, file, verbose, o);
            for (int jobs : {2, 4}) {
                o.jobs = jobs;
                ASSERT_EQ(runjobsonpaths(paths, file, verbose, o), one)
                    << jobs << " jobs" << (verbose ? ", -v " : ", ") << (o.decode ? "--decode" : o.list ? "--list" : "join")
                    << ", " << testing::PrintToString(paths);
            }
        }
}

// Random operands: MMDF, mbox and CR LF mailboxes, compressed copies, mail
// directories, empty and missing files; postings that replace, mark the
// last, or are fatal (a part number out of range).
TEST(JobThreads, SameAtEveryJobCount)
{
    const std::vector<std::string> subjects{"part 1 of 3 f.zip", "part 2 of 3 f.zip", "part 3 of 3 f.zip last",
                                            "part 2 f.zip", "part 1 of 2 g.zip", "lunch?", "part 4 f.zip",
                                            "part 2000 f.zip"};
    std::vector<const char *> packers = compressors();
    std::mt19937 rng(20261223);
    for (int round = 0; round < 40; round++) {
        std::vector<std::string> paths;
        std::vector<std::unique_ptr<scratchdir>> dirs;
        auto postings = [&](int most, bool mbox) {
            std::string box;
            for (int m = std::uniform_int_distribution<>(0, most)(rng); m > 0; m--) {
                std::string subject = subjects[rng() % (subjects.size() - (rng() % 8 != 0))];
                // Now and then text before an empty line, which --decode reads and the join doesn't.
                std::string body(rng() % 4 == 0 ? "Hi:\n\nM" : "M");
                body += std::to_string(rng() % 1000);
                body += '\n';
                box += mbox ? mboxmsg(subject, body) : msg(subject, body);
            }
            return box;
        };
        for (int n = std::uniform_int_distribution<>(2, 9)(rng); n > 0; n--) {
            switch (rng() % 8) {
            case 0:
            case 1:
                paths.push_back(tempfile(postings(6, false)));
                break;
            case 2:
                paths.push_back(tempfile(postings(6, true)));
                break;
            case 3:
                paths.push_back(tempfile(crlf(postings(6, rng() % 2))));
                break;
            case 4:
                if (!packers.empty()) {
                    paths.push_back(tempfile(compressed(postings(6, rng() % 2), packers[rng() % packers.size()])));
                    break;
                }
                [[fallthrough]];
            case 5: {
                dirs.push_back(std::make_unique<scratchdir>());
                for (int m = std::uniform_int_distribution<>(1, 150)(rng); m > 0; m--) {
                    std::string body(1, 'M');
                    body += std::to_string(m);
                    body += '\n';
                    dirs.back()->put(std::to_string(m), onemsg(subjects[rng() % subjects.size()], body));
                }
                paths.push_back(dirs.back()->path);
                break;
            }
            case 6:
                paths.push_back(tempfile(rng() % 2 ? "" : postings(2, false) + SEP));
                break;
            default:
                paths.push_back(rng() % 3 ? tempfile(postings(20, rng() % 2)) : "/nonexistent/box");
            }
        }
        expectsameatjobcounts(paths, "f.zip");
        for (const std::string &p : paths)
            if (p.rfind("/tmp/partjoin-dir-", 0) != 0)
                unlink(p.c_str());
        if (HasFatalFailure())
            return;
    }
}

// A trial longer than the join's log: a file is read again by the job
// itself, a compressed copy by its worker, which alone has its bytes.
TEST(JobThreads, TrialLongerThanTheLog)
{
    std::string mailbox;
    for (int i = 0; i < 4200; i++) {
        std::string body(1, 'M');
        body += std::to_string(i);
        body += '\n';
        mailbox += mboxmsg("part 1 f.zip", body);
    }
    mailbox += mboxmsg("part 2 f.zip last", B2);
    std::vector<std::string> paths{tempfile(P1), tempfile(mailbox), tempfile(P3)};
    for (const char *how : compressors())
        paths.push_back(tempfile(compressed(mailbox, how)));
    paths.push_back(tempfile(P2));
    for (bool verbose : {false, true})
        for (jobopts o : {jobopts{}, jobopts{.list = true}}) {
            outcome one = runjobsonpaths(paths, "f.zip", verbose, o);
            o.jobs = 3;
            EXPECT_EQ(runjobsonpaths(paths, "f.zip", verbose, o), one) << verbose << o.list;
            // One mailbox split: its trial walked in chunks, then again.
            outcome alone = runjobon(paths[1], "f.zip", verbose, {.list = o.list});
            EXPECT_EQ(runjobon(paths[1], "f.zip", verbose, {.list = o.list, .jobs = 3, .chunk = 5000}), alone)
                << verbose << o.list;
        }
    // Without a compressed copy the join succeeds; with one, it can't read it again.
    outcome two = runjobsonpaths({paths[0], paths[1]}, "f.zip", false, {.jobs = 2});
    EXPECT_EQ(two.out, "M4199\n" + B2);
    EXPECT_EQ(two, runjobsonpaths({paths[0], paths[1]}, "f.zip", false));
    for (const std::string &p : paths)
        unlink(p.c_str());
}

}  // namespace

namespace {

// Workers keep a compressed mailbox's bodies as --decode reads them: whole,
// text before an empty line included.
TEST(JobThreads, WorkersKeepWholeBodies)
{
    const char *how = compressor(ZGZIP);
    if (!how)
        GTEST_SKIP() << "no gzip";
    const std::string first = msg("part 1 of 2 f.zip", "Here it is:\n\nbegin 644 f.txt\n,:&5L;&\\@=V]R;&0*\n"),
                      rest = msg("part 2 of 2 f.zip last", "`\nend\n");
    std::vector<std::string> paths{tempfile(compressed(first, how)), tempfile(compressed(rest, how))};
    outcome want{0, "hello world\n", ""};
    ASSERT_EQ(runjob(first + rest, "f.zip", false, {.decode = true}), want);
    for (int jobs : {1, 2})
        EXPECT_EQ(runjobsonpaths(paths, "f.zip", false, {.decode = true, .jobs = jobs}), want) << jobs << " jobs";
    for (const std::string &p : paths)
        unlink(p.c_str());
}

// n random bytes (from seed) in *data, uuencoded as f.bin and cut at its
// lines into the bodies of total parts, much of a size.
std::vector<std::string> uuparts(std::size_t n, unsigned seed, int total, std::string *data)
{
    data->assign(n, '\0');
    std::mt19937 rng(seed);
    for (char &c : *data)
        c = static_cast<char>(rng());
    std::vector<std::string> lines = uulines(*data);
    lines.insert(lines.begin(), "begin 644 f.bin\n");
    lines.insert(lines.end(), {"`\n", "end\n"});
    std::vector<std::string> bodies(static_cast<std::size_t>(total));
    for (std::size_t i = 0; i < bodies.size(); i++)
        for (std::size_t k = lines.size() * i / bodies.size(); k < lines.size() * (i + 1) / bodies.size(); k++)
            bodies[i] += lines[k];
    return bodies;
}

// Parts that alternate between a mailbox the workers read and a compressed
// one whose bodies only the job holds, more of them than the workers read
// ahead: the job copies the kept ones itself, between the workers' bodies,
// and the slots the workers pass by are taken again further on.
TEST(JobThreads, KeptBodiesBetweenReadOnes)
{
    const char *how = compressor(ZGZIP);
    if (!how)
        GTEST_SKIP() << "no gzip";
    const int total = 60;
    std::string data;
    std::vector<std::string> bodies = uuparts(60000, 20261224, total, &data);
    std::string read, kept;
    for (int i = 1; i <= total; i++)
        (i % 3 == 0 ? kept : read) += msg("part " + std::to_string(i) + " of " + std::to_string(total) + " f.zip" +
                                              (i == total ? " last" : ""),
                                          bodies[static_cast<std::size_t>(i - 1)]);
    std::vector<std::string> paths{tempfile(read), tempfile(compressed(kept, how))};
    for (jobopts o : {jobopts{}, jobopts{.decode = true}}) {
        outcome want = runjobsonpaths(paths, "f.zip", true, o);
        ASSERT_EQ(want.status, 0) << want.err;
        if (o.decode) {
            ASSERT_EQ(want.out, data);
        }
        for (int jobs : {2, 4})
            for (std::int64_t chunk : {4096, 100000}) {
                o.jobs = jobs;
                o.chunk = chunk;
                EXPECT_EQ(runjobsonpaths(paths, "f.zip", true, o), want)
                    << jobs << " jobs, chunks of " << chunk << (o.decode ? ", --decode" : "");
            }
    }
    for (const std::string &p : paths)
        unlink(p.c_str());
}

// Eight workers, as a machine with the cores gives the join and --decode:
// the window of 32 parts and its wakes, and a --decode that fails at a
// damaged part, which stops the job while its workers still hand over the
// parts ahead. A worker that had just seen its slot empty must not put its
// piece over the job's stop, or its next piece of that body waits for a
// job that is gone. Bodies of five lines go over in pieces of 64 bytes.
TEST(JobThreads, EightWorkersAndAStop)
{
    const int total = 300;
    std::string data;
    const std::vector<std::string> bodies = uuparts(67500, 20261226, total, &data);
    for (bool damaged : {false, true}) {
        std::string mailbox;
        for (int i = 1; i <= total; i++) {
            std::string body = bodies[static_cast<std::size_t>(i - 1)];
            if (damaged && i == 200)
                body[body.size() / 2] = '~';
            mailbox += msg("part " + std::to_string(i) + " of " + std::to_string(total) + " f.bin" +
                               (i == total ? " last" : ""),
                           body);
        }
        std::string path = tempfile(mailbox);
        for (jobopts o : {jobopts{}, jobopts{.decode = true}}) {
            outcome want = runjobon(path, "f.bin", false, o);
            if (o.decode) {
                ASSERT_EQ(want.status, damaged ? 1 : 0) << want.err;
                ASSERT_TRUE(damaged ? want.err.find("part # 200 is damaged") != std::string::npos : want.out == data)
                    << want.err;
            }
            for (std::int64_t chunk : {64, 4096})
                for (int round = 0; round < 5; round++) {
                    o.jobs = 8;
                    o.chunk = chunk;
                    ASSERT_EQ(runjobon(path, "f.bin", false, o), want)
                        << (o.decode ? "--decode" : "join") << (damaged ? ", damaged" : "") << ", chunks of " << chunk;
                }
        }
        unlink(path.c_str());
    }
}

}  // namespace

namespace {

// The mailbox at path read as o says, with -v, at 2 and 4 jobs and each
// chunk size, gives what one thread gives.
void splitsame(const std::string &path, const std::string &mailbox, jobopts o,
               std::initializer_list<std::int64_t> chunks)
{
    outcome one = runjobon(path, "f.zip", true, o);
    for (int jobs : {2, 4})
        for (std::int64_t chunk : chunks) {
            o.jobs = jobs;
            o.chunk = chunk;
            ASSERT_EQ(runjobon(path, "f.zip", true, o), one)
                << jobs << " jobs, chunks of " << chunk << (o.list ? ", --list" : o.decode ? ", --decode" : "")
                << (o.mbox ? ", --mbox" : "") << ", mailbox " << testing::PrintToString(mailbox);
        }
}

// One mailbox split across threads gives what one thread gives, whatever
// the chunks: boundaries inside separator runs, between CR and LF, inside
// "Subject:", in long lines and at a Ctrl-Z; chunks that stop early and
// leave the rest to the job; a GUESS mailbox that begins as mbox and
// proves MMDF; headers where the join's walk depends on the name.
TEST(JobSplit, SameAsOneThreadAtEveryChunkSize)
{
    const std::vector<std::string> pieces{
        SEP, SEP, "\x01", "\x01\x01", "\n", "\n", "\r\n", "\r", "\n\n", "\r\n\r\n", "\0"s,
        "Subject: part 1 f.zip\n", "Subject: part 2 of 3 f.zip\n", "Subject: part 3 f.zip (last)\n",
        "Subject: part 2 f.zip last\r\n", "\nSubject: part 1 f.zip last\n\n", "Subject: part 2000 f.zip\n",
        "Subject: part 1 of 1 g.zip last\n", "X-Junk: a\x01\x01\x01\x01", "Subj", "ect: part 2 f.zip\n", " last\n"};
    std::mt19937 rng(20261224);
    for (int round = 0; round < 150; round++) {
        std::string mailbox = round % 5 == 0 ? "From a Mon Jan  1 00:00:00 2024\n" : "";
        for (int n = std::uniform_int_distribution<>(1, 100)(rng); n > 0; n--) {
            if (rng() % 4 == 0)
                mailbox += std::string(std::uniform_int_distribution<>(1, rng() % 8 ? 40 : 2000)(rng),
                                       static_cast<char>('A' + rng() % 26));
            else
                mailbox += pieces[rng() % pieces.size()];
            if (rng() % 300 == 0)
                mailbox += "\x1a";
        }
        std::string path = tempfile(mailbox);
        for (jobopts o : {jobopts{}, jobopts{.list = true}, jobopts{.decode = true}, jobopts{.usemap = false}}) {
            splitsame(path, mailbox, o, {1, 2, 3, 5, 8, 13, 64, 500, 100000});
            if (testing::Test::HasFatalFailure())
                return;
        }
        unlink(path.c_str());
    }
}

// Where the job's walk searches on for a Subject line over the separators
// of many chunks, out of step with every chunk's walk (each separator in a
// header, the Subject line after it never at a line start), the workers
// are stopped and the job walks on alone to the parts after it. --list's
// walk, which takes every posting, is met by chunks' walks that begin past
// the separator inside a header, whichever they come to first.
TEST(JobSplit, OutOfStepWithEveryChunk)
{
    const std::string ctla = "\x01\x01\x01\x01";
    std::string chains;
    for (int k = 0; k < 3000; k++)
        chains += "Y" + ctla + "Subject: part " + std::to_string(k % 50 + 1) + " of 50 g.zip\nX: a" + ctla + "b\n\n";
    const std::string mailbox = msg("part 1 of 2 f.zip", "begin 644 f\n") + chains + SEP +
                                msg("part 2 of 2 f.zip last", "end\n");
    std::string path = tempfile(mailbox);
    for (jobopts o : {jobopts{.blocksize = 512}, jobopts{.blocksize = 512, .list = true}, jobopts{.usemap = false}})
        splitsame(path, "(3000 forks)", o, {4096, 20000});
    unlink(path.c_str());
}

}  // namespace

namespace {

// --decode with workers decoding the parts from where the job expects each
// to begin gives what one thread gives, whether the guess holds or not:
// many parts with text around the encoded lines, the begin line in a later
// part, damage of every kind the text rules know, bodies without a final
// newline, CR LF mailboxes. So does --extract, and the file it writes.
TEST(JobSplit, DecodesOnWorkersAsOnOne)
{
    char dirpath[] = "/tmp/partjoin-jobsplit-XXXXXX";
    ASSERT_NE(mkdtemp(dirpath), nullptr);
    const std::string dir = dirpath, written = dir + "/f.zip";
    // The outcome of --extract, and the bytes of the file it wrote.
    auto extract = [&](const std::string &path, int jobs, std::int64_t chunk) {
        outcome o = runjobon(path, "", true, {.extract = dirpath, .jobs = jobs, .chunk = chunk});
        o.out.append(1, '[').append(access(written.c_str(), F_OK) == 0 ? slurp(written) : "none").append(1, ']');
        unlink(written.c_str());
        return o;
    };
    std::mt19937 rng(20261225);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    for (int round = 0; round < 120; round++) {
        bool classic = round % 3 != 0;
        std::string data(static_cast<std::size_t>(std::uniform_int_distribution<>(200, 12000)(rng)), '\0');
        for (char &c : data)
            c = static_cast<char>(rng());
        std::vector<std::string> lines = classic ? uulines(data) : b64lines(data);
        if (classic)
            lines.insert(lines.end(), {"`\n", "end\n"});
        else
            lines.push_back("====\n");
        int total = std::min<int>(2 + pick(40), static_cast<int>(lines.size()) - 1);
        // Cut at lines drawn at random, now and then twice at one.
        std::vector<std::size_t> cuts(lines.size() - 1);
        std::iota(cuts.begin(), cuts.end(), std::size_t{1});
        std::shuffle(cuts.begin(), cuts.end(), rng);
        cuts.resize(static_cast<std::size_t>(total - 1));
        if (pick(8) == 0)
            cuts.back() = cuts.front();
        cuts.insert(cuts.end(), {0, lines.size()});
        std::sort(cuts.begin(), cuts.end());
        std::vector<std::string> parts(static_cast<std::size_t>(total));
        for (std::size_t p = 0; p < parts.size(); p++)
            for (std::size_t i = cuts[p]; i < cuts[p + 1]; i++)
                parts[p] += lines[i];
        int begin = pick(4) == 0 && total > 2 ? 1 : 0;  // a part of text alone before the begin line
        parts[static_cast<std::size_t>(begin)].insert(0, classic ? "begin 644 f.zip\n" : "begin-base64 644 f.zip\n");
        if (begin)
            parts[0] = "Here it comes, in " + std::to_string(total) + " parts.\n\nEnjoy.\n";
        for (std::string &p : parts) {
            switch (pick(6)) {
            case 0: p = "Here is another part:\n\n" + p; break;
            case 1: p += "\n-- \nposter@example.org\n"; break;
            case 2: p = "BEGIN--cut here--cut here\n" + p + "END--cut here--\n"; break;
            case 3: p = "section 2 of file f.zip\n" + p; break;
            default: break;
            }
        }
        std::string &victim = parts[static_cast<std::size_t>(pick(total))];
        switch (victim.empty() ? 7 : pick(14)) {
        case 0: victim[victim.size() / 2] = '~'; break;
        case 1: victim.insert(victim.size() - 1, "xyz"); break;
        case 2: victim = "Sorry, this part got lost.\n"; break;
        case 3: victim += "xyz\n"; break;
        case 4: victim.pop_back(); break;  // no final newline
        case 5: victim += std::string(5000, 'M') + "\n"; break;
        case 6: victim = ""; break;
        default: break;
        }
        std::vector<int> order(static_cast<std::size_t>(total));
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), rng);
        std::string mailbox;
        for (int i : order) {
            std::string subject = "part " + std::to_string(i + 1) + " of " + std::to_string(total) + " f.zip" +
                                  (i + 1 == total ? " (last)" : "");
            mailbox += msg(subject, parts[static_cast<std::size_t>(i)]);
            if (pick(3) == 0)
                mailbox += msg("lunch?", "Noon?\n");
        }
        if (round % 4 == 1)
            mailbox = crlf(mailbox);
        std::string path = tempfile(mailbox);
        outcome one = runjobon(path, "f.zip", true, {.decode = true}), extracted = extract(path, 1, 0);
        for (int jobs : {2, 4})
            for (std::int64_t chunk : {64, 5000, 100000}) {
                ASSERT_EQ(runjobon(path, "f.zip", true, {.decode = true, .jobs = jobs, .chunk = chunk}), one)
                    << jobs << " jobs, chunks of " << chunk << ", mailbox " << testing::PrintToString(mailbox);
                ASSERT_EQ(extract(path, jobs, chunk), extracted)
                    << "--extract, " << jobs << " jobs, chunks of " << chunk << ", mailbox "
                    << testing::PrintToString(mailbox);
            }
        unlink(path.c_str());
    }
    rmdir(dirpath);
}

}  // namespace

namespace {

// An mbox split across threads gives what one thread gives: chunk
// boundaries inside From lines, quoted and unquoted From text,
// Content-Lengths that hold, that don't and that cover From lines in the
// next chunk, From lines inside headers, CR LF, a Ctrl-Z. Read without
// --mbox, on trial: a run of four 0x01 bytes anywhere, in a From line,
// across a chunk boundary or after a Ctrl-Z, and more postings than the
// trial keeps.
TEST(JobSplit, MboxSameAsOneThreadAtEveryChunkSize)
{
    const std::vector<std::string> pieces{
        FROM, FROM, FORWARDED, "From the poster: hello\n", ">From a\n", ">>From b\n", "\n", "\n", "\r\n", "\n\n",
        "Subject: part 1 f.zip\n", "Subject: part 2 of 3 f.zip\n", "Subject: part 3 f.zip (last)\n",
        "Subject: part 2 f.zip last\r\n", "Subject: part 1 of 1 g.zip last\n", "Subject: part 1500 f.zip\n",
        "Content-Length: 0\n", "Content-Length: 7\n", "Content-Length: 60\n", "Content-Length: 9x\n", "M1\n",
        "Fr", "om x Mon Jan  1 00:00:00 2024\n", "Subj", "ect: part 2 f.zip\n"};
    const std::vector<std::string> runs{"\x01\x01\x01\x01", "\x01\x01\r\x01\x01\n",
                                        "From \x01\x01\x01\x01 Mon Jan  1 00:00:00 2024\n", "\x01\x01\x01\n"};
    // Runs after a Ctrl-Z are no data: still mbox, though a walk saw them.
    std::vector<std::string> fixed{MP1 + MOTHER + MP2 + "\x1a" + MP3 + "\x01\x01\x01\x01" + MOTHER,
                                   MP3 + MOTHER + MP1 + "\x01\x01\x01\x01\n" + MP2};
    std::mt19937 rng(20261226);
    for (int round = 0; round < 150 + static_cast<int>(fixed.size()); round++) {
        std::string mailbox = round >= 150 ? fixed[static_cast<std::size_t>(round - 150)] : round % 3 ? FROM : "";
        for (int n = round >= 150 ? 0 : std::uniform_int_distribution<>(1, 100)(rng); n > 0; n--) {
            if (rng() % 5 == 0) {
                // A message whose Content-Length holds, its body with From lines.
                std::string body = "M2\n" + FORWARDED + (rng() % 2 ? "Subject: part 3 f.zip last\n\n" : "") + "M3\n";
                mailbox += FROM + "Subject: part " + std::to_string(1 + rng() % 3) + " f.zip\nContent-Length: " +
                           std::to_string(body.size()) + "\n\n" + body + "\n";
            } else if (rng() % 4 == 0) {
                mailbox += std::string(std::uniform_int_distribution<>(1, rng() % 8 ? 40 : 2000)(rng),
                                       static_cast<char>('A' + rng() % 26)) + "\n";
            } else {
                mailbox += pieces[rng() % pieces.size()];
            }
            if (rng() % 300 == 0)
                mailbox += "\x1a";
            if (round % 5 == 4 && rng() % 40 == 0)
                mailbox += runs[rng() % runs.size()];
        }
        if (round % 4 == 3)
            mailbox = crlf(mailbox);
        std::string path = tempfile(mailbox);
        for (jobopts o : {jobopts{.mbox = true}, jobopts{.mbox = true, .list = true},
                          jobopts{.mbox = true, .decode = true}, jobopts{.mbox = true, .usemap = false, .vectorfrom = false},
                          jobopts{}, jobopts{.list = true}, jobopts{.decode = true}}) {
            splitsame(path, mailbox, o, {1, 2, 5, 13, 64, 500, 100000});
            if (testing::Test::HasFatalFailure())
                return;
        }
        unlink(path.c_str());
    }
}

}  // namespace
