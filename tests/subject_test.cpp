// SPDX-License-Identifier: MIT
// The grammar of the Subject lines that announce a part, and of the lines
// that frame mbox messages.
#include <climits>
#include <gtest/gtest.h>

#include "partjoin.h"
#include "reference.h"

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
