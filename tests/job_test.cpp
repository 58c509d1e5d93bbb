// The whole job on small mailboxes: what goes to standard output and standard
// error, and the status. Each case runs through the built program, and
// in-process with read blocks and mapped windows of many sizes, which must
// not change a byte.
#include <gtest/gtest.h>
#include <random>

#include "cli.h"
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
    };
}

class Job : public testing::TestWithParam<jobcase> {};

TEST_P(Job, Program)
{
    const jobcase &c = GetParam();
    outcome got = runon(c.mailbox, c.file, c.verbose);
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
            ASSERT_EQ(runjob(c.mailbox, c.file, c.verbose, bs, usemap), want)
                << "block size " << bs << (usemap ? ", mapped" : ", read()");
}

INSTANTIATE_TEST_SUITE_P(Mailboxes, Job, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<jobcase> &info) {
                             std::string id;
                             for (char ch : info.param.name)
                                 id += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return id;
                         });

TEST_P(Job, ReferenceAgrees)
{
    const jobcase &c = GetParam();
    EXPECT_EQ(reference(c.mailbox, c.file, c.verbose), (outcome{c.status, c.out, c.err}));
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
        "\nSubject: part 1 f.zip last\n\n"};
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
                ASSERT_EQ(runjob(mailbox, "f.zip", true, bs, usemap), want)
                    << "block size " << bs << (usemap ? ", mapped" : ", read()") << ", mailbox "
                    << testing::PrintToString(mailbox);
    }
}

}  // namespace
