// SPDX-License-Identifier: MIT
// The grammar of the Subject lines that announce a part, the Subject field
// as mail programs write it, and the lines that frame mbox messages.
#include <climits>
#include <gtest/gtest.h>
#include <unistd.h>

#include "harness.h"
#include "lines.h"
#include "partjoin.h"
#include "reference.h"
#include "subject.h"

namespace {

struct subjcase {
    std::string subj;  // the text after "Subject:"
    std::string file;
    bool qualifies;
    std::int32_t part;
    int last;
};

void PrintTo(const subjcase &c, std::ostream *os) { *os << testing::PrintToString(c.subj) << " for " << c.file; }

class Subject : public testing::TestWithParam<subjcase> {};

TEST_P(Subject, Parses)
{
    const subjcase &c = GetParam();
    std::int32_t part = -12345;
    int last = -1;
    ASSERT_EQ(parsesubj(c.subj, c.file, &part, &last), c.qualifies ? 1 : 0);
    if (c.qualifies) {
        EXPECT_EQ(part, c.part);
        EXPECT_EQ(last, c.last);
    }
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(Grammar, Subject, testing::Values(
    subjcase{" part 2 of 3 foo.zip\n", "foo.zip", true, 2, 0},
    subjcase{" part 3 of 3 foo.zip (last)\n", "foo.zip", true, 3, 1},
    subjcase{" part 3 foo.zip last\n", "foo.zip", true, 3, 1},
    subjcase{" part 3 last foo.zip\n", "foo.zip", true, 3, 0},
    subjcase{" part 3 lastfoo.zip\n", "foo.zip", true, 3, 0},
    subjcase{" part 1 foo.zip lastly\n", "foo.zip", true, 1, 1},
    subjcase{" part 3 foo.zip.uue\n", "foo.zip", true, 3, 0},
    subjcase{" part 1 (foo.zip)\n", "foo.zip", true, 1, 0},
    subjcase{"part 1 x\n", "x", true, 1, 0},
    subjcase{"  part   2    foo.zip  \n", "foo.zip", true, 2, 0},
    subjcase{" part 1 foo.zip", "foo.zip", true, 1, 0},
    // The first word must be exactly "part".
    subjcase{" Part 1 foo.zip\n", "foo.zip", false, 0, 0},
    subjcase{" part: 1 foo.zip\n", "foo.zip", false, 0, 0},
    subjcase{" part\t1 foo.zip\n", "foo.zip", false, 0, 0},
    subjcase{"\tpart 1 foo.zip\n", "foo.zip", false, 0, 0},
    subjcase{"\n", "", false, 0, 0},
    subjcase{"", "", false, 0, 0},
    // The number, read as "%d" reads it, kept whole.
    subjcase{" part one foo.zip\n", "foo.zip", false, 0, 0},
    subjcase{" part - foo.zip\n", "foo.zip", false, 0, 0},
    subjcase{" part +x foo.zip\n", "foo.zip", false, 0, 0},
    subjcase{" part \t3 foo.zip\n", "foo.zip", true, 3, 0},
    subjcase{" part 3/5 foo.zip\n", "foo.zip", true, 3, 0},
    subjcase{" part 3, foo.zip\n", "foo.zip", true, 3, 0},
    subjcase{" part +4 foo.zip\n", "foo.zip", true, 4, 0},
    subjcase{" part -3 foo.zip\n", "foo.zip", true, -3, 0},
    subjcase{" part 007 foo.zip\n", "foo.zip", true, 7, 0},
    subjcase{" part 32768 foo.zip\n", "foo.zip", true, 32768, 0},
    subjcase{" part 65537 foo.zip\n", "foo.zip", true, 65537, 0},
    subjcase{" part 99999999999999999999 foo.zip\n", "foo.zip", true, INT32_MAX, 0},
    subjcase{" part -99999999999999999999 foo.zip\n", "foo.zip", true, INT32_MIN, 0},
    // The file word: a later word holding the name, case-sensitive.
    subjcase{" part 1\n", "foo.zip", false, 0, 0},
    subjcase{" part 1 FOO.ZIP\n", "foo.zip", false, 0, 0},
    subjcase{" part 1 my file.zip\n", "my file.zip", false, 0, 0},
    subjcase{" part foo.zip\n", "foo.zip", false, 0, 0},
    subjcase{" part 1 foo.zip\tlast\n", "foo.zip", true, 1, 0},
    subjcase{" part 1 foo.zip \tlast\n", "foo.zip", true, 1, 1},
    // An empty name is in every word: the third word is the file word.
    subjcase{" part 1 a b\n", "", true, 1, 0},
    subjcase{" part 1 a last\n", "", true, 1, 1},
    subjcase{" part 1 \n", "", true, 1, 0},
    subjcase{" part 1\n", "", false, 0, 0},
    // NUL bytes are data, in the words and in the remainder.
    subjcase{" part 1 x\0y foo.zip z\0last\n"s, "foo.zip", true, 1, 1},
    subjcase{" part 2\0 foo.zip\n"s, "foo.zip", true, 2, 0},
    subjcase{" part 1 a\0foo.zip\n"s, "foo.zip", true, 1, 0}));

}  // namespace

namespace {

// The From lines that begin mbox messages, as mail programs write them, and
// text that only looks like one. The byte-wise reference states the same
// rule as a regular expression, and must agree.
TEST(FromLine, Forms)
{
    const std::pair<std::string, bool> cases[] = {
        {"From MAILER-DAEMON Tue Dec 22 10:00:00 2026\n", true},
        {"From a@b.c  Mon Mar  3 10:00 1997\n", true},
        {"From a@b.c Wed Dec 23 10:00:00 +0100 2026\n", true},
        {"From a@b.c Wed Dec 23 10:00:00 -0500 2026\n", true},
        {"From a@b.c Wed Dec 23 10:00:00 2026 +0100\n", true},
        {"From a@b.c Wed Dec 23 10:00:00 PST 2026\n", true},
        {"From nobody@nowhere\tWed Dec 23 10:00:00 2026\n", true},
        {"From a Sat Jan  1 00:00:00 1970 remote from x\n", true},
        {"From a Sat Jan 01 00:00:00 1970\n", true},
        {"From a Sat Jan 1 00:00:00 1970", true},  // the last line, without a newline
        {"From a\tSat\tJan\t1\t00:00:00\t1970\n", true},
        {"From the poster: here is the file.\n", false},
        {"From here on\n", false},
        {"From x\n", false},
        {"From a@b Tue Dec 22 2026\n", false},          // no time
        {"From  Tue Dec 22 10:00:00 2026\n", false},    // no sender
        {"From\ta Tue Dec 22 10:00:00 2026\n", false},  // "From " takes a space
        {"from a Tue Dec 22 10:00:00 2026\n", false},
        {">From a Tue Dec 22 10:00:00 2026\n", false},
        {"From a Tue Dec 22 10:00:00 26\n", false},     // two-digit year
        {"From a Tue Dec 22 10:00:00 20266\n", false},
        {"From a Tue Dec 22 10:00:00 2026x\n", false},
        {"From a Tue Dec 123 10:00:00 2026\n", false},
        {"From a Tue Dec 22 1:00:00 2026\n", false},
        {"From a Tue Dec 22 10:0:00 2026\n", false},
        {"From a Tue Dec 22 10:00:0 2026\n", false},
        {"From a Tue Dec 22 10:00:00:00 2026\n", false},
        {"From a Tues Dec 22 10:00:00 2026\n", false},
        {"From a Tue December 22 10:00:00 2026\n", false},
        {"From a tue dec 22 10:00:00 2026\n", false},
        {"From a Tue Dec 22 10:00:00 +100 2026\n", false},
        {"From a Tue Dec 22 10:00:00 MET DST 2026\n", false},
        {"From a Dec 22 10:00:00 2026\n", false},       // no weekday
        {"From a Tue Dec 22 10:00:00\n", false},        // no year
    };
    for (const auto &[line, want] : cases) {
        EXPECT_EQ(isfromline(line), want ? 1 : 0) << testing::PrintToString(line);
        EXPECT_EQ(referencefromline(line), want) << testing::PrintToString(line);
    }
}

TEST(FromLine, ContentLength)
{
    const std::pair<std::string, std::int64_t> cases[] = {
        {"Content-Length: 507\n", 507},   {"Content-Length:507\n", 507},
        {"Content-Length: 0\n", 0},       {"Content-Length: \t12 \t\n", 12},
        {"Content-Length: 12", 12},       {"Content-Length: 12x\n", -1},
        {"Content-Length: -12\n", -1},    {"Content-Length: 1 2\n", -1},
        {"Content-Length:\n", -1},        {"content-length: 12\n", -1},
        {"Content-Length: 123456789012345678\n", 123456789012345678},
        {"Content-Length: 1234567890123456789\n", -1},
    };
    for (const auto &[line, want] : cases) {
        EXPECT_EQ(contentlength(line), want) << testing::PrintToString(line);
        EXPECT_EQ(referencecontentlength(line), want) << testing::PrintToString(line);
    }
}

}  // namespace

namespace {

// The Subject field of an mbox message or a message file, as mail programs
// write it: folded over lines and holding encoded words. Each field is read
// from a stream at several block sizes; the stream must be left at the
// line after it, and the byte-wise reference must agree.
struct fieldcase {
    std::string name;
    std::string field;  // what follows "Subject:", continuation lines included
    std::string want;
    std::string after = "X-Next: y\n";  // the lines that follow it
};

void PrintTo(const fieldcase &c, std::ostream *os) { *os << c.name; }

class Field : public testing::TestWithParam<fieldcase> {};

TEST_P(Field, UnfoldsAndDecodes)
{
    const fieldcase &c = GetParam();
    const std::string stored = "Subject:" + c.field + c.after, next = c.after.substr(0, c.after.find('\n') + 1);
    EXPECT_EQ(referencesubject(referencefield(delivered(stored), 8)), c.want) << "reference";
    std::string path = tempfile(stored);
    for (std::size_t bs : {1, 2, 7, 64, 0}) {
        textstream pf;
        ASSERT_TRUE(tsopen(&pf, path.c_str(), bs));
        char line[LINEHEAD], subj[LINEHEAD];
        std::size_t n = readhead(&pf, line, sizeof line, false);
        ASSERT_GE(n, 8u);
        std::size_t len = readsubject(&pf, {line + 8, n - 8}, subj);
        EXPECT_EQ(std::string(subj, len), c.want) << "block size " << bs;
        n = readhead(&pf, line, sizeof line);
        EXPECT_EQ(std::string(line, n), next) << "block size " << bs;
        tsclose(&pf);
    }
    unlink(path.c_str());
}

const std::string x1012(1012, 'x'), x1015(1015, 'x');

std::string repeat(const std::string &s, int n)
{
    std::string r;
    while (n-- > 0)
        r += s;
    return r;
}

INSTANTIATE_TEST_SUITE_P(Subjects, Field, testing::Values(
    fieldcase{"plain", " part 2 of 5 foo.zip\n", " part 2 of 5 foo.zip\n"},
    fieldcase{"folded", " part 2 of 5\n foo.zip\n", " part 2 of 5 foo.zip\n"},
    fieldcase{"folded at a tab, kept", " part 2 of 5\n\tfoo.zip\n", " part 2 of 5\tfoo.zip\n"},
    fieldcase{"folded twice, CR LF", " part 2\r\n of 5\r\n  foo.zip\r\n", " part 2 of 5  foo.zip\n"},
    fieldcase{"white space alone continues", " a\n \n", " a \n"},
    fieldcase{"ends at the end of the data", " part 1\n x", " part 1 x", ""},
    fieldcase{"an empty line ends it", " a\n", " a\n", "\n b\n"},
    fieldcase{"B", " =?utf-8?b?cGFydCAyIG9mIDUgZm9vLnppcA==?=\n", " part 2 of 5 foo.zip\n"},
    fieldcase{"Q, any case", " =?UTF-8?Q?part_2_of_5_f=C3=b6o.zip?=\n", " part 2 of 5 f\xc3\xb6o.zip\n"},
    fieldcase{"ISO-8859-1, Q and B", " =?iso-8859-1?q?f=F6o?= =?ISO-8859-1?B?ZvZv?=\n", " f\xc3\xb6of\xc3\xb6o\n"},
    fieldcase{"US-ASCII, a language", " =?US-ASCII*EN?Q?part?= 1\n", " part 1\n"},
    fieldcase{"UTF-8 B, padded", " =?utf-8?B?w6l0w6k=?=\n", " \xc3\xa9t\xc3\xa9\n"},
    fieldcase{"white space between words goes", " =?utf-8?q?a?= \t =?utf-8?q?b?==?utf-8?q?c?=\n", " abc\n"},
    fieldcase{"and across a fold", " =?utf-8?q?part_1?=\n =?utf-8?q?_x?=\n", " part 1 x\n"},
    fieldcase{"white space beside text stays", " a =?utf-8?q?b?= c\n", " a b c\n"},
    fieldcase{"a word among text", " x=?utf-8?q?a?=y\n", " xay\n"},
    fieldcase{"empty words", " =?utf-8?q?\?= =?utf-8?b?\?=a\n", " a\n"},
    // Malformed words stay as written, and so does the white space beside them.
    fieldcase{"bad base64", " =?utf-8?b?cGF*?= =?utf-8?b?cGF?= =?utf-8?b?c===?= =?utf-8?b?cG=y?=\n",
              " =?utf-8?b?cGF*?= =?utf-8?b?cGF?= =?utf-8?b?c===?= =?utf-8?b?cG=y?=\n"},
    fieldcase{"bad =XX", " =?utf-8?q?a=G1?= =?utf-8?q?a=4?= =?utf-8?q?a=?=\n", " =?utf-8?q?a=G1?= =?utf-8?q?a=4?= =?utf-8?q?a=?=\n"},
    fieldcase{"another charset or encoding", " =?koi8-r?q?a?= =?utf-8?x?a?= =??q?a?=\n", " =?koi8-r?q?a?= =?utf-8?x?a?= =??q?a?=\n"},
    fieldcase{"no closing ?=", " =?utf-8?q?a b\n", " =?utf-8?q?a b\n"},
    fieldcase{"no closing ?= at the end of the data", " =?utf-8?q?a?", " =?utf-8?q?a?", ""},
    fieldcase{"not UTF-8", " =?utf-8?q?=FF?= =?us-ascii?q?=C3?= =?utf-8?q?=ED=A0=80?= =?utf-8?q?=C0=80?=\n",
              " =?utf-8?q?=FF?= =?us-ascii?q?=C3?= =?utf-8?q?=ED=A0=80?= =?utf-8?q?=C0=80?=\n"},
    fieldcase{"UTF-8 named US-ASCII", " =?us-ascii?q?=C3=A9?=\n", " \xc3\xa9\n"},
    fieldcase{"a malformed word between two", " =?utf-8?q?a?= =?bad?q?b?= =?utf-8?q?c?=\n", " a =?bad?q?b?= c\n"},
    fieldcase{"a fold inside a word", " =?utf-8?b?cGFy\n dA==?=\n", " =?utf-8?b?cGFy dA==?=\n"},
    fieldcase{"a word inside a malformed one", " =?=?utf-8?q?a?=\n", " =?a\n"},
    // The subject is the first 1015 bytes of the unfolded, decoded field.
    fieldcase{"a long line", " " + x1015 + "yyy\n more\n", " " + x1015.substr(1)},
    fieldcase{"a long line of words", " " + repeat("=?utf-8?q?z?=", 100) + "\n", " " + std::string(100, 'z') + "\n"},
    fieldcase{"words cut at the end", x1012 + "=?iso-8859-1?q?=E9=E9?=\n", x1012 + "\xc3\xa9\xc3"},
    fieldcase{"white space past the end, then a word", x1012 + "=?utf-8?q?a?=     =?utf-8?q?b?=\n", x1012 + "ab\n"},
    fieldcase{"folds past 1023 bytes", repeat(" =?utf-8?q?ab?=\n", 80), " " + repeat("ab", 80) + "\n"},
    // 630 words of 13 bytes, and the first two bytes of the next.
    fieldcase{"8 KiB of a field are decoded", repeat(" =?utf-8?q?\?=", 640) + " =?utf-8?q?tail?=\n", "  ="}));

}  // namespace
