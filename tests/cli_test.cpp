// SPDX-License-Identifier: MIT
// The command line, and what the program does when its files misbehave.
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "cli.h"
#include "decompress.h"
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
        {"f.zip", mbox, mbox, "-x"},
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

TEST(CommandLine, MboxOption)
{
    std::string box = tempfile(mboxmsg("part 1 f.zip last", "M1\n") + SEP);  // a separator: MMDF unless asked
    EXPECT_EQ(runcli({"--mbox", "f.zip", box, "-v"}),
              (outcome{0, "M1\n", "partjoin: found part # 1\npartjoin: writing part 1\n"}));
    EXPECT_EQ(runcli({"f.zip", box}), (outcome{1, "", "partjoin: didn't get last part\n"}));
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"--mbox"}, {"--mbox", "f.zip"}, {"--mbox", "--mbox", "f.zip", box}, {"f.zip", "--mbox", box},
             {"f.zip", box, "--mbox"}, {"--mbox", "f.zip", box, "-v", "-v"}})
        EXPECT_EQ(runcli(args), (outcome{1, "", USAGE})) << testing::PrintToString(args);
    unlink(box.c_str());
}

// --jobs=N is an exact word before the operands, N from 1; the output is
// the same at every count, a larger N than the workers there are included.
TEST(CommandLine, JobsOption)
{
    std::string a = tempfile(msg("part 1 of 2 f.zip", "M111\n")), b = tempfile(GOOD + msg("part 2 f.zip last", "M2\n"));
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"--jobs=0", "f.zip", a}, {"--jobs=x", "f.zip", a}, {"--jobs=", "f.zip", a}, {"--jobs=-1", "f.zip", a},
             {"--jobs=2x", "f.zip", a}, {"--jobs=+2", "f.zip", a}, {"--jobs=2", "--jobs=2", "f.zip", a},
             {"--jobs", "2", "f.zip", a}, {"f.zip", a, "--jobs=2"}, {"--jobs=2"}})
        EXPECT_EQ(runcli(args), (outcome{1, "", USAGE})) << testing::PrintToString(args);
    const outcome want = runcli({"--jobs=1", "f.zip", b, a, b, "-v"});
    EXPECT_EQ(want.out, "M111\nM2\n");
    for (const char *jobs : {"--jobs=2", "--jobs=007", "--jobs=99", "--jobs=123456789012345"})
        EXPECT_EQ(runcli({jobs, "f.zip", b, a, b, "-v"}), want) << jobs;
    EXPECT_EQ(runcli({"f.zip", b, a, b, "-v"}), want);
    EXPECT_EQ(runcli({"--jobs=3", "--mbox", "--list", a, b}), runcli({"--mbox", "--list", a, b}));
    EXPECT_NE(runcli({"--help"}).out.find("--jobs=N"), std::string::npos);
    unlink(a.c_str());
    unlink(b.c_str());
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
    EXPECT_EQ(got, (outcome{1, "", "partjoin: \"" + std::string(dir) + "\" is not a mail directory (Maildir or MH)\n"}));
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

// Runs partjoin with args and a FIFO in the place of the word "FIFO", fed
// mailbox by a writer thread.
outcome runonfifo(std::vector<std::string> args, const std::string &mailbox, const char *tmpdir = nullptr)
{
    char dir[] = "/tmp/partjoin-dir-XXXXXX";
    if (!mkdtemp(dir))
        return {};
    std::string fifo = std::string(dir) + "/inbox";
    if (mkfifo(fifo.c_str(), 0600) != 0)
        return {};
    // partjoin may stop reading before the end.
    signal(SIGPIPE, SIG_IGN);
    std::thread writer([&] {
        int fd = open(fifo.c_str(), O_WRONLY);
        for (std::size_t done = 0; fd >= 0 && done < mailbox.size();) {
            ssize_t n = write(fd, mailbox.data() + done, mailbox.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        close(fd);
    });
    for (std::string &a : args)
        if (a == "FIFO")
            a = fifo;
    outcome got = runcli(args, stdoutto::capture, tmpdir);
    writer.join();
    unlink(fifo.c_str());
    rmdir(dir);
    return got;
}

// A FIFO is read once, and joins as the same mailbox in a file does: the
// bodies are kept as it is read, and a Content-Length is checked by reading
// ahead.
TEST(Pipes, FifoJoinsAsAFile)
{
    const std::string from = "From a Tue Dec 22 10:00:00 2026\n", body = "M1\n" + from + "M2\n";
    const std::string box = from + "Subject: part 1 f.zip last\nContent-Length: " + std::to_string(body.size()) + "\n\n";
    // Read as mbox only on trial, until a separator shows it is MMDF.
    const std::string mmdf = box + body + "\n" + SEP + "Subject: part 1 g.zip last\n\nM1\n" + SEP;
    const struct {
        std::vector<std::string> args;
        std::string mailbox;
    } cases[] = {
        {{"f.zip", "FIFO"}, GOOD},
        {{"--decode", "f.zip", "FIFO"}, GOOD},
        {{"--list", "FIFO"}, box + body + "\n"},
        {{"f.zip", "FIFO"}, box + body + "\n"},
        {{"f.zip", "FIFO", "-v"}, box + body + "\n" + box + "M3\n\n"},
        {{"--list", "FIFO"}, mmdf},
        {{"g.zip", "FIFO"}, mmdf},
        {{"f.zip", "FIFO"}, mmdf},
    };
    for (const auto &c : cases) {
        std::vector<std::string> onfile = c.args;
        std::string path = tempfile(c.mailbox);
        for (std::string &a : onfile)
            if (a == "FIFO")
                a = path;
        outcome want = runcli(onfile);
        unlink(path.c_str());
        EXPECT_EQ(runonfifo(c.args, c.mailbox), want) << c.args[0] << " on " << c.mailbox;
    }
    // A pipe among several mailboxes is read once, as it is alone.
    std::string after = tempfile(msg("part 2 f.zip last", "M2\n"));
    EXPECT_EQ(runonfifo({"--list", "FIFO", after}, GOOD), (outcome{0, "f.zip: parts 1-2, last 2: complete\n", ""}));
    EXPECT_EQ(runonfifo({"f.zip", "FIFO", after}, msg("part 1 f.zip", "M1\n")), (outcome{0, "M1\nM2\n", ""}));
    unlink(after.c_str());
}

TEST(Faults, HostileMailboxes)
{
    const std::string none = "partjoin: didn't get last part\n";
    const std::string big(10 << 20, 'x'), nuls(1 << 20, '\0'), ctla(1 << 20, '\x01');
    // Every body covered by a length that never holds: each From line sends
    // the reader ahead to check it, which must stay one pass over the file.
    std::string stale;
    for (int i = 0; i < 40000; i++)
        stale += "From a Tue Dec 22 10:00:00 2026\nSubject: " + std::string(i == 39999 ? "part 1 f.zip last" : "lunch?") +
                 "\nContent-Length: " + (i % 2 ? "99999999999" : "300000") + "\n\nM" + std::to_string(i) + "\n";
    struct hostile {
        std::string name, mailbox;
        outcome want;
    };
    const hostile cases[] = {
        {"empty file", "", {1, "", none}},
        {"only Ctrl-Z", std::string(1 << 20, '\x1a'), {1, "", none}},
        {"only 0x01", ctla, {1, "", none}},
        {"only NUL", nuls, {1, "", none}},
        {"one 10 MB line", big, {1, "", none}},
        {"10 MB body line", msg("part 1 f.zip last", big + "\n"), {0, big + "\n", ""}},
        {"10 MB header line", SEP + "X: " + big + "\nSubject: part 1 f.zip last\n\nM1\n" + SEP, {0, "M1\n", ""}},
        {"10 MB header line without its newline", SEP + "Subject: part 1 f.zip last\n" + big, {1, "", none}},
        {"0x01 flood after the body", msg("part 1 f.zip last", "M1\n") + ctla, {0, "M1\n", ""}},
        {"0x01 flood in the body", msg("part 1 f.zip last", "M1" + ctla + "\nM2\n"), {0, "M1" + ctla + "\nM2\n", ""}},
        {"NUL flood in the body", msg("part 1 f.zip last", nuls + "\n"), {0, nuls + "\n", ""}},
        {"mbox lengths that never hold", stale, {0, "M39999\n", std::string()}},
        {"CR flood", SEP + "Subject: part 1 f.zip last\n" + std::string(1 << 20, '\r') + "\nM1\n", {0, "M1\n", ""}},
    };
    for (const hostile &c : cases) {
        SCOPED_TRACE(c.name);
        outcome got = runon(c.mailbox, "f.zip");
        EXPECT_EQ(got.status, c.want.status);
        EXPECT_EQ(got.err, c.want.err);
        EXPECT_TRUE(got.out == c.want.out) << "output of " << got.out.size() << " bytes";
    }
}

}  // namespace

// Compressed mailboxes read by workers have their bodies kept in spools of
// the workers' own: the same join, and the same failure where no temporary
// file can be made.
TEST(Pipes, WorkersKeepCompressedBodies)
{
    if (!zbuilt(ZGZIP))
        GTEST_SKIP() << "no gzip support";
    std::string big;
    while (big.size() <= 1200000)
        big += "M" + std::string(60, 'b') + "\n";
    std::string a = tempfile(compressed(msg("part 1 of 2 f.zip", big), "gzip -c")),
                b = tempfile(compressed(msg("part 2 f.zip last", "M2\n"), "gzip -c"));
    char dir[] = "/tmp/partjoin-tmp-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    for (const char *jobs : {"--jobs=1", "--jobs=3"}) {
        EXPECT_EQ(runcli({jobs, "f.zip", a, b, a}, stdoutto::capture, dir),
                  (outcome{0, big + "M2\n", "partjoin: replacing part # 1 with later copy\n"}))
            << jobs;
    }
    EXPECT_EQ(rmdir(dir), 0) << "something was left in " << dir;
    for (const char *jobs : {"--jobs=1", "--jobs=3"})
        EXPECT_EQ(runcli({jobs, "f.zip", b, a}, stdoutto::capture, dir),
                  (outcome{1, "", std::string("partjoin: can't write temporary file in \"") + dir + "\": No such file or directory\n"}))
            << jobs;
    unlink(a.c_str());
    unlink(b.c_str());
}

// The bodies of a pipe's postings go to a temporary file that never shows
// in its directory; one that can't be made ends the join, naming where.
TEST(Pipes, TemporaryFile)
{
    char dir[] = "/tmp/partjoin-tmp-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string big;
    while (big.size() <= 1200000)
        big += "M" + std::string(60, 'a') + "\n";
    EXPECT_EQ(runonfifo({"f.zip", "FIFO"}, msg("part 1 f.zip last", big), dir), (outcome{0, big, ""}));
    EXPECT_EQ(rmdir(dir), 0) << "something was left in " << dir;
    // Bodies are kept in memory up to 1 MiB.
    EXPECT_EQ(runonfifo({"f.zip", "FIFO"}, msg("part 1 f.zip last", big), dir),
              (outcome{1, "", std::string("partjoin: can't write temporary file in \"") + dir + "\": No such file or directory\n"}));
    // The inventory keeps no bodies.
    EXPECT_EQ(runonfifo({"--list", "FIFO"}, GOOD, dir), (outcome{0, "f.zip: parts 1, last 1: complete\n", ""}));
}
