// SPDX-License-Identifier: MIT
// The inventory (--list) and the command line around it. Every outcome the
// list states is held to a real join of the same name.
#include <gtest/gtest.h>
#include <random>
#include <sstream>

#include "cli.h"
#include "fixtures.h"
#include "harness.h"
#include "inventory.h"
#include "progress.h"

namespace {

using namespace std::string_literals;

const std::string USAGE = "usage: partjoin file-to-look-for mailbox-name [-v] >file.uu\n";

// Shows the texts when they differ.
testing::AssertionResult same(const outcome &got, const outcome &want)
{
    if (got == want)
        return testing::AssertionSuccess();
    auto show = [](const outcome &o) {
        return "status " + std::to_string(o.status) + ", out " + testing::PrintToString(o.out) + ", err " +
               testing::PrintToString(o.err);
    };
    return testing::AssertionFailure() << "got  " << show(got) << "\nwant " << show(want);
}

TEST(ListNames, FromSubjects)
{
    const std::pair<std::string, std::string> cases[] = {
        {" part 2 of 5 foo.zip\n", "foo.zip"},
        {" part 2/5 (foo.zip)\n", "foo.zip"},
        {" part 2 \"foo.zip\", last\n", "foo.zip"},
        {" part 2 [foo.zip]\n", "foo.zip"},
        {" part 2 of 5 - foo.zip\n", "foo.zip"},
        {" part 2 / 5 / foo.zip\n", "foo.zip"},
        {" part 2 -- (2/5) foo.zip\n", "foo.zip"},
        {" part 2 of 5 foo.zip.\n", "foo.zip"},
        {" part 2 of 5 .profile\n", ".profile"},
        {" part 2 of 5 12abc\n", "12abc"},
        {" part 2 of 5 my-file_1.tar.gz (last)\n", "my-file_1.tar.gz"},
        {" part 2 of 5 foo\tbar\n", "foo\tbar"},
        {" part 2 of 5 foo"s + '\0' + "bar\n", "foo"},
        {" part 2 of 5\n", ""},
        {" part 2 of 5 () -\n", ""},
        {" part 2\n", ""},
        {" Part 2 foo.zip\n", ""},
        {" part two foo.zip\n", ""},
    };
    for (const auto &[subj, name] : cases)
        EXPECT_EQ(findname(subj), name) << testing::PrintToString(subj);
}

// A separator inside the header of h1.zip's part hides a posting that only
// a walk that does not take h1.zip's part finds.
const std::string HIDDEN = SEP + "Subject: part 1 of 1 h1.zip last\nX-Junk: a\x01\x01\x01\x01Subject: part 2 of 2 w.zip last\n\nH1\n" + SEP +
                           msg("part 1 of 2 w.zip", "W1\n");

const std::string EVERYTHING =
    msg("lunch?", "Shall we?\n") +
    msg("part 2 of 3 foo.zip", "F2\n") + msg("part 1 of 3 (foo.zip)", "F1\n") +
    msg("part 7 of 7 bar.tar.gz (last)", "B7\n") + msg("part 3 of 3 foo.zip (last)", "F3\n") +
    msg("part 2 of 3 [foo.zip] repost", "F2\n") + msg("part 1 of 1 foo last", "O1\n") +
    msg("part 1 of 7 bar.tar.gz", "B1\n") + msg("part 2/7 bar.tar.gz", "B2\n") + msg("part 3/7 bar.tar.gz", "B3\n") +
    msg("part 5/7 bar.tar.gz", "B5\n") +
    msg("part 2 of 9 baz.uue", "Z\n") + msg("part 3 of 9 baz.uue", "Z\n") + msg("part 4 of 9 baz.uue", "Z\n") +
    msg("part 1 big.iso", "I\n") + msg("part 2 big.iso", "I\n") + msg("part 1031 big.iso", "I\n") +
    msg("part 4 big.iso last", "I\n") +
    msg("part -2 of 3 neg.txt", "N\n") + msg("part 1 zero.bin", "0\n") + msg("part 0 zero.bin last", "0\n") +
    msg("part 1 over.c", "V\n") + msg("part 2 over.c last", "V\n") + msg("part 3 over.c", "V\n") +
    msg("part 3 early.h", "E\n") + msg("part 1 early.h", "E\n") + msg("part 2 early.h last", "E\n") +
    msg("part 12345678901234567890 huge.dat", "U\n") +
    msg("part 1 of 1 \"q.txt\", last", "Q\n") + msg("part 1 of 3", "nameless\n") +
    HIDDEN +
    SEP + "Subject: part 1 of 1 tail.zip last\nX-Header: never ends\n";

const std::string EVERYTHINGLIST =
    "foo.zip: parts 1-3, last 3: complete\n"
    "bar.tar.gz: parts 1-3,5,7, last 7: part # 4 is missing\n"
    "foo: parts 1-3, last 1: complete\n"
    "baz.uue: parts 2-4: didn't get last part\n"
    "big.iso: parts 1-2,1031: got part # 1031 (max is 1023)\n"
    "neg.txt: parts -2: got part # -2 (min is 0)\n"
    "zero.bin: parts 0-1: didn't get last part\n"
    "over.c: parts 1-3, last 2: got part # 3 but last is 2\n"
    "early.h: parts 1-3, last 2: complete\n"
    "huge.dat: parts 2147483647: got part # 2147483647 (max is 1023)\n"
    "q.txt: parts 1, last 1: complete\n"
    "h1.zip: parts 1, last 1: complete\n"
    "w.zip: parts 1-2, last 2: complete\n";

TEST(List, EveryOutcomeAgreesWithTheJoin)
{
    std::string path = tempfile(EVERYTHING);
    outcome got = runcli({"--list", path});
    EXPECT_TRUE(same(got, {0, EVERYTHINGLIST, ""}));
    for (const listline &l : parselist(got.out)) {
        SCOPED_TRACE(l.name);
        outcome join = runcli({l.name, path, "-v"});
        EXPECT_EQ(l.verdict, joinverdict(join));
        EXPECT_EQ(l.parts, foundranges(join.err));
    }
    unlink(path.c_str());
    for (std::size_t bs : {1, 2, 5, 64, 1000, 0})
        EXPECT_TRUE(same(runlist(EVERYTHING, bs), {0, EVERYTHINGLIST, ""})) << "block size " << bs;
    // CR LF changes nothing but the bytes.
    EXPECT_TRUE(same(runlist(crlf(EVERYTHING)), {0, EVERYTHINGLIST, ""}));
}

TEST(List, MailboxesWithoutParts)
{
    EXPECT_TRUE(same(runlist(""), {0, "", ""}));
    EXPECT_TRUE(same(runlist(msg("lunch?", "Shall we?\n") + msg("part 1 of 2", "x\n")), {0, "", ""}));
    // Before the first separator nothing is a message, and Ctrl-Z ends the data.
    EXPECT_EQ(runlist("Subject: part 1 a.zip last\n\nx\n" + msg("part 1 b.zip last", "x\n") + "\x1a" +
                      msg("part 1 c.zip last", "x\n")),
              (outcome{0, "b.zip: parts 1, last 1: complete\n", ""}));
}

TEST(List, CantOpenOrRead)
{
    EXPECT_TRUE(same(runcli({"--list", "/nonexistent/inbox"}), {1, "", "partjoin: can't open \"/nonexistent/inbox\"!\n"}));
    char dir[] = "/tmp/partjoin-dir-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    EXPECT_TRUE(same(runcli({"--list", dir}), {1, "", "partjoin: \"" + std::string(dir) + "\" is not a mail directory (Maildir or MH)\n"}));
    rmdir(dir);
}

TEST(CommandLine, NewForms)
{
    std::string mbox = tempfile(msg("part 1 of 1 --list last", "M1\n"));
    const std::vector<std::vector<std::string>> usage{
        {"--list"},
        {"--list", mbox, "--mbox"},
        {"--list", mbox, "-v", "-v"},
        {"--list", "-v", mbox},
        {"--list", "--list", mbox},
        {"--list", "--decode", mbox},
        {"--decode", "--list", mbox},
        {"--help", "x"},
        {"--version", "x"},
        {"--help", "--version"},
    };
    for (const auto &args : usage) {
        SCOPED_TRACE(testing::PrintToString(args));
        EXPECT_TRUE(same(runcli(args), {1, "", USAGE}));
    }
    EXPECT_TRUE(same(runcli({"--version"}), {0, "partjoin " PARTJOIN_VERSION "\n", ""}));
    outcome help = runcli({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind(USAGE, 0), 0u);
    EXPECT_NE(help.out.find("--list"), std::string::npos);
    EXPECT_NE(help.out.find("Exit status"), std::string::npos);
    // A word that is no option is a file name, as it always was.
    EXPECT_TRUE(same(runcli({"--list", mbox}), {0, "--list: parts 1, last 1: complete\n", ""}));
    EXPECT_TRUE(same(runcli({"--lis", mbox}), {0, "M1\n", ""}));
    EXPECT_TRUE(same(runcli({"--list", "--help"}), {1, "", "partjoin: can't open \"--help\"!\n"}));
    unlink(mbox.c_str());
}

// --list -v says at the end how the mailbox was read, so that a file that
// holds no mail, or an mbox that a run of 0x01 made MMDF, tells why it
// lists nothing.
TEST(CommandLine, ListVerboseSaysWhatWasRead)
{
    const std::string parts = mboxmsg("part 1 of 2 f.zip", "M1\n") + mboxmsg("part 2 of 2 f.zip last", "M2\n");
    struct readas {
        std::string name, mailbox, out, counts;
    };
    const readas cases[] = {
        {"MMDF", msg("lunch?", "x\n") + msg("part 1 of 1 f.zip last", "M1\n"), "f.zip: parts 1, last 1: complete\n",
         "MMDF: 2 messages, 1 part posting"},
        {"mbox", mboxmsg("lunch?", "x\n") + parts, "f.zip: parts 1-2, last 2: complete\n", "mbox: 3 messages, 2 part postings"},
        {"mbox with a stray 0x01 run", parts + mboxmsg("x", "\x01\x01\x01\x01\n"), "", "MMDF: 0 messages, 0 part postings"},
        {"binary file", std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0", 11) + std::string(4000, '\xff'), "",
         "MMDF: 0 messages, 0 part postings"},
        {"empty file", "", "", "MMDF: 0 messages, 0 part postings"},
    };
    for (const readas &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = tempfile(c.mailbox);
        const std::string line = "partjoin: read \"" + path + "\" as " + c.counts + "\n";
        EXPECT_TRUE(same(runcli({"--list", path, "-v"}), {0, c.out, line}));
        EXPECT_TRUE(same(runcli({"--list", path}), {0, c.out, ""}));
        EXPECT_TRUE(same(runjobon(path, "", true, {.list = true}), {0, c.out, line}));
        unlink(path.c_str());
    }
    std::string many;
    for (int i = 0; i < 1234; i++)
        many += mboxmsg(i < 56 ? "part 1 of 2 g.zip" : "lunch?", "M\n");
    std::string path = tempfile(many);
    EXPECT_EQ(runcli({"--list", path, "-v"}).err, "partjoin: read \"" + path + "\" as mbox: 1,234 messages, 56 part postings\n");
    unlink(path.c_str());
}

// The shapes where walks for different names part: each list line, and
// each held to the join of its name, at several read sizes.
TEST(List, WalksThatPartAtForks)
{
    const std::string fork = SEP + "Subject: part 1 of 1 f.zip last\n";
    const std::string ctla = "\x01\x01\x01\x01";
    struct shape {
        std::string name, mailbox, list;
    };
    const shape shapes[] = {
        // Postings that only a walk passing f.zip's by finds, one after another in its header.
        {"side postings in one header",
         fork + "X: a" + ctla + "Subject: part 1 of 2 n.zip\nX: a" + ctla + "Subject: part 1 of 2 m.zip\n\nF1\n" + SEP +
             msg("part 2 of 2 n.zip last", "N2\n") + msg("part 2 of 2 m.zip last", "M2\n"),
         "f.zip: parts 1, last 1: complete\nn.zip: parts 1-2, last 2: complete\nm.zip: parts 1-2, last 2: complete\n"},
        // The next separator lies inside the Subject line that the passing
        // walk finds, whose g.zip the walk for g.zip takes as its part 1.
        {"a separator inside the Subject line found",
         fork + "X: a" + ctla + "Subject: part 1 of 2 n.zip b" + ctla + "Subject: part 2 g.zip\n\nF1\n" + SEP +
             msg("part 2 of 2 n.zip last", "N2\n") + msg("part 2 of 2 g.zip last", "G2\n"),
         "f.zip: parts 1, last 1: complete\nn.zip: parts 1-2, last 2: complete\ng.zip: parts 1-2, last 2: complete\n"},
        // Headers that run to the end of the data, cut by a Ctrl-Z: the walk
        // that takes y.zip's ends there (no line: no walk takes a part of
        // it), as does the one that passes it by.
        {"a Ctrl-Z in a header",
         msg("part 2 of 2 w.zip last", "W2\n") + SEP + "Subject: part 1 of 1 y.zip last\nX: a" + ctla +
             "Subject: part 1 of 2 w.zip\nY: b\x1a\n\n" + msg("part 1 of 1 z.zip last", "Z\n"),
         "w.zip: parts 2, last 2: part # 1 is missing\n"},
        {"a header that runs to the end",
         msg("part 2 of 2 w.zip last", "W2\n") + SEP + "Subject: part 1 of 1 y.zip last\nX: a" + ctla +
             "Subject: part 1 of 2 w.zip\nY: b\n",
         "w.zip: parts 2, last 2: part # 1 is missing\n"},
        // Forks one after another: the walk that passes the first finds no
        // Subject line at a line start after it.
        {"a chain of forks",
         "Y" + ctla + "Subject: part 1 of 1 d.zip last\nX: a" + ctla + "b\n\n" + "Y" + ctla +
             "Subject: part 1 of 2 c.zip\nX: a" + ctla + "b\n\n" + "Y" + ctla + "Subject: part 2 of 2 c.zip last\nX: a" +
             ctla + "b\n\n",
         "d.zip: parts 1, last 1: complete\nc.zip: no parts: didn't get last part\n"},
    };
    for (const shape &c : shapes) {
        SCOPED_TRACE(c.name);
        outcome got = runlist(c.mailbox);
        EXPECT_TRUE(same(got, {0, c.list, ""}));
        for (std::size_t bs : {1, 5, 64})
            EXPECT_TRUE(same(runlist(c.mailbox, bs), got)) << "block size " << bs;
        EXPECT_TRUE(same(runjob(c.mailbox, "", false, {.list = true, .jobs = 3, .chunk = 64}), got)) << "on threads";
        for (const listline &l : parselist(got.out)) {
            outcome join = runjob(c.mailbox, l.name, true);
            EXPECT_EQ(l.verdict, joinverdict(join)) << l.name;
            EXPECT_EQ(l.parts, foundranges(join.err)) << l.name;
        }
        // A pipe can't be read again: a name whose walk passes a fork by
        // ends the list there, never with a wrong line.
        for (int jobs : {1, 3}) {
            outcome piped = runjob(c.mailbox, "", false, {.list = true, .pipe = 3, .jobs = jobs, .chunk = 64});
            EXPECT_TRUE(piped == got || (piped.status == 1 && piped.err == "partjoin: fseek returned -1\n" &&
                                         got.out.starts_with(piped.out)))
                << jobs << " jobs: " << testing::PrintToString(piped);
        }
    }
    // Two mailboxes in one run: each walk starts anew in the second.
    for (std::size_t i = 0; i + 1 < std::size(shapes); i++) {
        SCOPED_TRACE(shapes[i].name + " then " + shapes[i + 1].name);
        const std::vector<std::string> paths{tempfile(shapes[i].mailbox), tempfile(shapes[i + 1].mailbox)};
        outcome got = runjobsonpaths(paths, "", false, {.list = true});
        EXPECT_EQ(got.status, 0);
        for (const listline &l : parselist(got.out)) {
            outcome join = runjobsonpaths(paths, l.name, true);
            EXPECT_EQ(l.verdict, joinverdict(join)) << l.name;
            EXPECT_EQ(l.parts, foundranges(join.err)) << l.name;
        }
        for (const std::string &path : paths)
            unlink(path.c_str());
    }
}

// Archives full of forks, as large as it takes for many runs of forks to
// meet the same side nodes and to run on through each other's: on threads
// the graph is the one a single thread builds, whatever the runs.
TEST(ListRandom, ForksOnThreadsAsOnOne)
{
    const std::string ctla = "\x01\x01\x01\x01";
    std::mt19937 rng(20261224);
    auto subject = [&] {
        return "Subject: part " + std::to_string(rng() % 6 + 1) + " of 5 f" + std::to_string(rng() % 9) + ".zip" +
               (rng() % 5 == 0 ? " last" : "") + "\n";
    };
    std::string mailbox;
    while (mailbox.size() < 200000) {
        switch (rng() % 4) {
        case 0:  // side postings in a header
            mailbox += SEP + "From: p\n" + subject();
            for (int n = static_cast<int>(rng() % 6); n >= 0; n--)
                mailbox.append("X: a").append(ctla).append(subject());
            mailbox += "\nbody line\n" + SEP;
            break;
        case 1:  // chains: passing one by finds no Subject line at a line start
            for (int n = static_cast<int>(rng() % 8); n >= 0; n--)
                mailbox.append("Y").append(ctla).append(subject()).append("X: a").append(ctla).append("b\n\n");
            break;
        case 2:  // one long header
            mailbox += SEP + subject();
            for (int n = 0; n < 60; n++)
                mailbox.append("X: a").append(ctla).append(subject());
            mailbox += "\nbody\n" + SEP;
            break;
        default:
            mailbox += msg("lunch?", "text\n");
        }
    }
    const std::string path = tempfile(mailbox);
    outcome one = runjobon(path, "", false, {.list = true});
    ASSERT_EQ(one.status, 0);
    ASSERT_NE(one.out, "");
    for (int jobs : {2, 5, 16}) {
        for (std::int64_t chunk : {0, 4096}) {
            EXPECT_TRUE(same(runjobon(path, "", false, {.list = true, .jobs = jobs, .chunk = chunk}), one))
                << jobs << " jobs, chunk " << chunk;
            EXPECT_TRUE(same(runjobon(path, "", false, {.list = true, .usemap = false, .jobs = jobs, .chunk = chunk}), one))
                << jobs << " jobs, chunk " << chunk << ", read()";
        }
    }
    for (const listline &l : parselist(one.out)) {
        outcome join = runjobon(path, l.name, true);
        EXPECT_EQ(l.verdict, joinverdict(join)) << l.name;
        EXPECT_EQ(l.parts, foundranges(join.err)) << l.name;
    }
    unlink(path.c_str());
}

// Mailboxes strung together from pieces that hit every rule of the join and
// every way its walk can depend on the name; each listed outcome and parts
// field must be what the join of that name says.
TEST(ListRandom, AgreesWithTheJoin)
{
    const std::vector<std::string> names{"f.zip", "f", "g.zip", "zip"};
    const std::vector<std::string> numbers{"0", "1", "1", "2", "2", "3", "4", "1024", "-1", "2/3"};
    // Beside the separators and lines of every kind, the shapes that make
    // the walks for different names part and meet: a separator inside a
    // header line, often right before a Subject (a posting that only a walk
    // passing a fork by finds), one inside a Subject line, longer runs, a
    // run with CR in it, a line longer than a header test sees, a Ctrl-Z.
    const std::string longline = "X: " + std::string(1100, 'a');
    const std::vector<std::string> pieces{
        SEP, SEP, SEP, "\x01", "\x01\x01\x01\x01", "\n", "\n\n", "\r\n", "X-Junk: a\x01\x01\x01\x01", "X: y\n",
        "\x01\n", "\0"s, "body\n", "Subject: lunch?\n", "X-Junk: a\x01\x01\x01\x01", "X: a\x01\x01\x01\x01\x01\x01 b\n",
        "Subject: part 1 of 3 f.zip b\x01\x01\x01\x01", "X: a\x01\r\x01\x01\x01", longline, longline + "\x01\x01\x01\x01",
        "Subject: lunch \x01\x01\x01\x01"};
    std::mt19937 rng(20261223);
    int forked = 0;
    for (int round = 0; round < 400; round++) {
        std::string mailbox;
        for (int n = std::uniform_int_distribution<>(1, 60)(rng); n > 0; n--) {
            if (rng() % 2 == 0) {
                std::string name = names[rng() % names.size()];
                if (rng() % 4 == 0)
                    name = "(" + name + ")";
                mailbox += "Subject: part " + numbers[rng() % numbers.size()] + " of 3 " + name +
                           (rng() % 4 == 0 ? " last" : "") + "\n";
            } else {
                mailbox += pieces[rng() % pieces.size()];
            }
            if (rng() % 300 == 0)
                mailbox += "\x1a";
        }
        // A round in four with --exact, for the list and the joins.
        const bool exact = round % 4 == 3;
        outcome list = runjob(mailbox, "", false, {.list = true, .exact = exact});
        ASSERT_EQ(list.status, 0);
        ASSERT_EQ(list.err, "");
        for (std::size_t bs : {7, 64})
            ASSERT_EQ(runjob(mailbox, "", false, {.blocksize = bs, .list = true, .exact = exact}), list)
                << "block size " << bs << " in " << testing::PrintToString(mailbox);
        // The forks' steps on threads, a fork at a time each.
        ASSERT_EQ(runjob(mailbox, "", false, {.list = true, .exact = exact, .jobs = 4, .chunk = 64}), list)
            << "on threads, in " << testing::PrintToString(mailbox);
        for (const listline &l : parselist(list.out)) {
            outcome join = runjob(mailbox, l.name, true, {.exact = exact});
            ASSERT_EQ(l.verdict, joinverdict(join)) << l.name << " in " << testing::PrintToString(mailbox);
            ASSERT_EQ(l.parts, foundranges(join.err)) << l.name << " in " << testing::PrintToString(mailbox);
        }
        forked += mailbox.find("a\x01\x01\x01\x01") != std::string::npos;
    }
    EXPECT_GT(forked, 50);  // the walks that part at a separator in a header were tried
}

// The same for mboxes, found as such or named with --mbox, and for a few
// that a late separator turns into MMDF.
TEST(ListRandom, AgreesWithTheJoinOnMbox)
{
    const std::vector<std::string> names{"f.zip", "f", "g.zip"};
    const std::vector<std::string> numbers{"0", "1", "1", "2", "2", "3", "1024"};
    const std::vector<std::string> pieces{
        "From a@b Mon Mar  3 10:00:00 1997\n", "From a@b Mon Mar  3 10:00:00 1997\n", "\n", "\n", "\r\n",
        "X: y\n", "body\n", ">From here\n", "From there\n", "Subject: lunch?\n", "\x01\x01"};
    std::mt19937 rng(20261224);
    std::size_t listed = 0;
    for (int round = 0; round < 300; round++) {
        std::string mailbox = "From first\n";
        for (int n = std::uniform_int_distribution<>(1, 60)(rng); n > 0; n--) {
            if (rng() % 3 == 0) {
                mailbox += "Subject: part " + numbers[rng() % numbers.size()] + " of 3 " + names[rng() % names.size()] +
                           (rng() % 4 == 0 ? " last" : "") + "\n";
            } else {
                mailbox += pieces[rng() % pieces.size()];
            }
        }
        bool mbox = round % 3 == 0;
        outcome list = runlist(mailbox, 0, mbox);
        ASSERT_EQ(list.status, 0);
        ASSERT_EQ(runlist(mailbox, 7, mbox), list) << "block size 7";
        for (const listline &l : parselist(list.out)) {
            outcome join = runjob(mailbox, l.name, true, {.mbox = mbox});
            ASSERT_EQ(l.verdict, joinverdict(join)) << l.name << " in " << testing::PrintToString(mailbox);
            ASSERT_EQ(l.parts, foundranges(join.err)) << l.name << " in " << testing::PrintToString(mailbox);
            listed++;
        }
    }
    EXPECT_GT(listed, 150u);  // the rounds did list files
}

}  // namespace

namespace {

TEST(Progress, Line)
{
    const std::int64_t MiB = 1 << 20;
    struct row {
        std::int64_t at, size, bytes;
        double seconds;
        std::size_t parts;
        std::string line;
    };
    const row rows[] = {
        {512 * MiB, 1024 * MiB, 512 * MiB, 2, 3, "partjoin: 50%, 512.0 MiB of 1.0 GiB, 256.0 MiB/s, 3 parts found"},
        {5 * MiB, 4 * MiB, 9 * MiB, 1.5, 0, "partjoin: 100%, 5.0 MiB of 4.0 MiB, 6.0 MiB/s, 0 parts found"},
        {1000, -1, 1000, 1, 1, "partjoin: 1000 B, 1000 B/s, 1 part found"},
        {1536, -1, 3 * MiB, 0, 0, "partjoin: 1.5 KiB, 0 B/s, 0 parts found"},
    };
    char buf[256];
    for (const row &r : rows)
        EXPECT_EQ(std::string(buf, formatprogress(buf, sizeof buf, r.at, r.size, r.bytes, r.seconds, r.parts)), r.line);
    EXPECT_EQ(formatprogress(buf, 10, 1000, -1, 1000, 1, 1), 9u);
    EXPECT_STREQ(buf, "partjoin:");
}

}  // namespace
