// SPDX-License-Identifier: MIT
// The grammar of the Subject lines that announce a part.
#include <climits>
#include <gtest/gtest.h>

#include "partjoin.h"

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
