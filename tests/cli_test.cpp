// The command line, and what the program does when its files misbehave.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "fixtures.h"

namespace {

const std::string USAGE = "usage: partjoin file-to-look-for mailbox-name [-v] >file.uu\n";
const std::string GOOD = msg("part 1 of 1 f.zip last", "M111\n");

TEST(CommandLine, UsageErrors)
{
    std::string mbox = tempfile(GOOD);
    const std::vector<std::vector<std::string>> bad{
        {},
        {"f.zip"},
        {"f.zip", mbox, "-V"},
        {"f.zip", mbox, "--v"},
        {"f.zip", mbox, "-verbose"},
        {"-v", "f.zip", mbox},
        {"f.zip", mbox, "-v", "-v"},
        {"f.zip", mbox, "x", "y"},
    };
    for (const auto &args : bad) {
        SCOPED_TRACE(testing::PrintToString(args));
        outcome got = runcli(args);
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.err, USAGE);
        EXPECT_EQ(got.out, "");
    }
    EXPECT_EQ(runcli({"f.zip", mbox, "-v"}), (outcome{0, "M111\n", "partjoin: found part # 1\npartjoin: writing part 1\n"}));
    unlink(mbox.c_str());
}

TEST(CommandLine, CantOpen)
{
    outcome got = runcli({"f.zip", "/nonexistent/inbox"});
    EXPECT_EQ(got, (outcome{1, "", "partjoin: can't open \"/nonexistent/inbox\"!\n"}));
}

TEST(CommandLine, ExampleMailbox)
{
    outcome got = runcli({"walrus.txt", EXAMPLE_MAILBOX});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "partjoin: replacing part # 2 with later copy\n");
    EXPECT_EQ(got.out.rfind("begin 644 walrus.txt\n", 0), 0u);
    EXPECT_EQ(got.out.substr(got.out.size() - 6), "`\nend\n");
}

TEST(Faults, DirectoryAsMailbox)
{
    char dir[] = "/tmp/partjoin-dir-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    outcome got = runcli({"f.zip", dir});
    EXPECT_EQ(got, (outcome{1, "", "partjoin: error reading \"" + std::string(dir) + "\": Is a directory\n"}));
    rmdir(dir);
}

TEST(Faults, StandardOutputFull)
{
    outcome got = runon(GOOD, "f.zip", false, stdoutto::devfull);
    EXPECT_EQ(got, (outcome{1, "", "partjoin: error writing standard output: No space left on device\n"}));
}

TEST(Faults, StandardOutputClosed)
{
    outcome got = runon(GOOD, "f.zip", false, stdoutto::closed);
    EXPECT_EQ(got, (outcome{1, "", "partjoin: error writing standard output: Bad file descriptor\n"}));
    // Nothing to write is no failure, even with nowhere to write it.
    got = runon(msg("part 1 f.zip last", "\n"), "f.zip", false, stdoutto::closed);
    EXPECT_EQ(got, (outcome{0, "", ""}));
}

}  // namespace
