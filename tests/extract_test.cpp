// SPDX-License-Identifier: MIT
// --exact and --extract: sets of one name exactly, every complete file
// written safely, nothing else touched. Every written file is compared
// byte for byte with what was posted.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli.h"
#include "extract.h"
#include "fixtures.h"
#include "decompress.h"
#include "harness.h"

namespace {

std::string bytes(std::size_t n, unsigned seed)
{
    std::string d(n, '\0');
    for (std::size_t i = 0; i < n; i++)
        d[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) % 256);
    return d;
}

// The file posted in n parts as MMDF messages, in order, the last marked.
std::string posted(const std::string &name, const std::string &data, int n, const char *mode = "644",
                   bool base64 = false)
{
    std::vector<std::string> lines = base64 ? b64lines(data) : uulines(data);
    lines.insert(lines.begin(), std::string(base64 ? "begin-base64 " : "begin ") + mode + " " + name + "\n");
    if (!base64)
        lines.push_back("`\n");
    lines.push_back(base64 ? "====\n" : "end\n");
    std::string box;
    std::size_t per = (lines.size() + n - 1) / n;
    for (int i = 0; i < n; i++) {
        std::string body;
        for (std::size_t k = i * per; k < (i + 1) * per && k < lines.size(); k++)
            body += lines[k];
        box += msg("part " + std::to_string(i + 1) + " of " + std::to_string(n) + " " + name + (i == n - 1 ? " last" : ""),
                   body);
    }
    return box;
}

std::string joinedbodies(const std::string &name, const std::string &data)
{
    std::vector<std::string> lines = uulines(data);
    std::string all = "begin 644 " + name + "\n";
    for (const std::string &l : lines)
        all += l;
    return all + "`\nend\n";
}

std::string tempdir()
{
    char path[] = "/tmp/partjoin-extract-XXXXXX";
    EXPECT_NE(mkdtemp(path), nullptr);
    return path;
}

std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = d ? readdir(d) : nullptr)
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.push_back(e->d_name);
    if (d)
        closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

void removeall(const std::string &dir)
{
    for (const std::string &n : entries(dir))
        unlink((dir + "/" + n).c_str());
    rmdir(dir.c_str());
}

unsigned modeof(const std::string &path)
{
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

const std::string A = bytes(3000, 1), DATA = bytes(5000, 2);

TEST(Exact, OneNameNotEveryNameThatHoldsIt)
{
    // data.zip's parts come after a.zip's, so a.zip's join takes them as later copies.
    std::string box = tempfile(posted("a.zip", A, 3) + posted("data.zip", DATA, 3));
    outcome loose = runcli({"a.zip", box});
    EXPECT_EQ(loose.status, 0);
    EXPECT_EQ(loose.out, joinedbodies("data.zip", DATA));
    EXPECT_EQ(runcli({"--exact", "a.zip", box}), (outcome{0, joinedbodies("a.zip", A), ""}));
    EXPECT_EQ(runcli({"--exact", "--decode", "a.zip", box}), (outcome{0, A, ""}));
    EXPECT_EQ(runcli({"--exact", "--decode", "data.zip", box}), (outcome{0, DATA, ""}));
    EXPECT_EQ(runcli({"--exact", "zip", box}), (outcome{1, "", "partjoin: didn't get last part\n"}));
    EXPECT_EQ(runcli({"--exact", "--list", box}),
              (outcome{0, "a.zip: parts 1-3, last 3: complete\ndata.zip: parts 1-3, last 3: complete\n", ""}));
    // Where the loose rule makes a set fail, the exact one lists it whole.
    std::string two = tempfile(msg("part 1 of 1 a.zip last", "M1\n") + msg("part 2 of 2 data.zip", "M2\n"));
    EXPECT_EQ(runcli({"--list", two}).out,
              "a.zip: parts 1-2, last 1: got part # 2 but last is 1\ndata.zip: parts 2: didn't get last part\n");
    EXPECT_EQ(runcli({"--exact", "--list", two}).out,
              "a.zip: parts 1, last 1: complete\ndata.zip: parts 2: didn't get last part\n");
    EXPECT_EQ(runcli({"--exact", "a.zip", two}), (outcome{0, "M1\n", ""}));
    unlink(two.c_str());
    // Options are words before the operands, each once.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"--exact", "--exact", "a.zip", box}, {"a.zip", "--exact", box}, {"--exact", box}})
        EXPECT_EQ(runcli(args).status, 1) << testing::PrintToString(args);
    unlink(box.c_str());
}

TEST(ExtractNames, PlainNameRule)
{
    struct namecase {
        std::string name;
        bool posix, windows;
    };
    const namecase cases[] = {
        {"foo.zip", true, true},
        {".profile", true, true},
        {"caf\xc3\xa9.txt", true, true},
        {std::string(255, 'x'), true, true},
        {"", false, false},
        {std::string(256, 'x'), false, false},
        {".", false, false},
        {"..", false, false},
        {"../../.bashrc", false, false},
        {"/etc/passwd", false, false},
        {"a\\b", false, false},
        {std::string("a\0b", 3), false, false},
        {"a\tb", false, false},
        {"a\x1b[2Jb", false, false},
        {"a\x7f", false, false},
        {"CON", true, false},
        {"con.txt", true, false},
        {"Nul.tar.gz", true, false},
        {"aux .zip", true, false},
        {"COM0", true, false},
        {"lpt9.log", true, false},
        {"COM10", true, true},
        {"console", true, true},
        {"trailing.", true, false},
        {"trailing ", true, false},
    };
    for (const namecase &c : cases) {
        EXPECT_EQ(plainname(c.name, false), c.posix) << testing::PrintToString(c.name);
        EXPECT_EQ(plainname(c.name, true), c.windows) << testing::PrintToString(c.name);
    }
}

TEST(ExtractNames, ShownEscaped)
{
    const std::pair<std::string, std::string> cases[] = {
        {"foo.zip", "foo.zip"},
        {"../../.bashrc", "..\\x2f..\\x2f.bashrc"},
        {"a\\b", "a\\x5cb"},
        {"a\tb\x7f", "a\\x09b\\x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"bad\xe9.zip", "bad\\xe9.zip"},
        {"\xc0\xaf", "\\xc0\\xaf"},          // overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
    };
    for (const auto &[name, shown] : cases)
        EXPECT_EQ(shownname(name), shown) << testing::PrintToString(name);
}

// A good file in each form, a damaged set, an incomplete one and unsafe
// names: each gets its line, only the good ones are written.
TEST(Extract, EachSetItsLine)
{
    std::string dir = tempdir();
    std::string bad = posted("bad.zip", DATA, 3);
    bad[bad.find("\nM", bad.find("part 2 of 3")) + 2] = '~';  // a character out of range
    std::string box = tempfile(posted("a.zip", A, 3, "4755") + "\n" + msg("lunch", "at noon\n") +
                               posted("data.zip", DATA, 2, "666", true) + bad + posted("../../.bashrc", A, 2) +
                               posted("ev\til", A, 1) +
                               msg("part 1 of 3 miss.zip", "x\n") + msg("part 3 of 3 miss.zip last", "x\n"));
    mode_t old = umask(022);
    outcome got = runcli({"--extract", dir, box});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "a.zip: written " + dir + "/a.zip (3000 bytes)\n" +
                           "data.zip: written " + dir + "/data.zip (5000 bytes)\n" +
                           "bad.zip: part # 2 is damaged at line 1\n" +
                           "..\\x2f..\\x2f.bashrc: unsafe name, not written\n" +
                           "ev\\x09il: unsafe name, not written\n" +
                           "miss.zip: parts 1,3, last 3: part # 2 is missing\n");
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"a.zip", "data.zip"}));
    EXPECT_EQ(slurp(dir + "/a.zip"), A);
    EXPECT_EQ(slurp(dir + "/data.zip"), DATA);
    EXPECT_EQ(modeof(dir + "/a.zip"), 0755u);  // no set-uid
    EXPECT_EQ(modeof(dir + "/data.zip"), 0644u);  // never world-writable
    removeall(dir);
    mkdir(dir.c_str(), 0700);

    // Only good and incomplete sets: status 0. -v tells what --decode tells.
    std::string good = tempfile(posted("a.zip", A, 2) + msg("part 1 of 2 miss.zip", "x\n"));
    umask(077);
    EXPECT_EQ(runcli({"--extract", dir, good, "-v"}),
              (outcome{0, "a.zip: written " + dir + "/a.zip (3000 bytes)\nmiss.zip: parts 1: didn't get last part\n",
                       "partjoin: found part # 1\npartjoin: found part # 2\npartjoin: decoding a.zip (mode 644)\n"
                       "partjoin: found part # 1\n"}));
    EXPECT_EQ(modeof(dir + "/a.zip"), 0600u);
    umask(old);
    removeall(dir);
    unlink(box.c_str());
    unlink(good.c_str());
}

// What --extract left in a directory: each entry's name, mode and bytes.
std::string dircontents(const std::string &dir)
{
    std::string all;
    for (const std::string &n : entries(dir))
        all.append(n).append(1, ' ').append(std::to_string(modeof(dir + "/" + n))).append(1, ' ').append(slurp(dir + "/" + n)).append(1, '\n');
    return all;
}

// Sets decoded side by side on workers give the lines, the names and the
// files of one thread: names already taken, sets whose names take each
// other's, damage, unsafe names and missing parts among them.
TEST(Extract, SetsSideBySideAsOnOne)
{
    std::string box;
    for (int k = 0; k < 14; k++) {
        std::string name = k >= 7 ? "s" : "";
        if (k % 7 == 3 || k % 7 == 5)
            name += k % 7 == 3 ? "a.zip.1" : "a.zip";
        else
            name.append(1, 'f').append(std::to_string(k)).append(".bin");
        std::string set = posted(name, bytes(2000 + 900 * static_cast<std::size_t>(k), static_cast<unsigned>(k)),
                                 1 + k % 4, k % 2 ? "755" : "600", k % 3 == 0);
        if (k == 4 || k == 11)  // damaged
            set[set.find("\nM", set.find("part 1 of")) + 2] = '~';
        if (k == 6)
            set = posted("../" + name, A, 2);
        if (k == 9)  // incomplete
            set = set.substr(0, set.rfind(SEP + SEP) + SEP.size());
        box += set + msg("lunch " + std::to_string(k), "at noon\n");
    }
    std::string path = tempfile(box);
    auto run = [&](int jobs, std::int64_t chunk) {
        std::string dir = tempdir();
        for (const char *taken : {"a.zip", "sa.zip.1"}) {
            int fd = open((dir + "/" + taken).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            close(fd);
        }
        outcome o = runjobon(path, "", false, {.extract = dir.c_str(), .jobs = jobs, .chunk = chunk});
        o.out += dircontents(dir);
        removeall(dir);
        // The directory's name differs from run to run.
        for (std::size_t at; (at = o.out.find(dir)) != std::string::npos;)
            o.out.replace(at, dir.size(), "DIR");
        return o;
    };
    outcome one = run(1, 0);
    EXPECT_EQ(one.status, 1);
    EXPECT_NE(one.out.find("a.zip: written DIR/a.zip.2"), std::string::npos) << one.out;
    EXPECT_NE(one.out.find("damaged"), std::string::npos) << one.out;
    for (int jobs : {2, 4, 16})
        for (std::int64_t chunk : {64, 100000})
            EXPECT_EQ(run(jobs, chunk), one) << jobs << " jobs, chunks of " << chunk;
    unlink(path.c_str());
}

// More incomplete sets than the planning remembers lines for ahead of
// the job, with complete ones among them.
TEST(Extract, ManyIncompleteSetsSideBySide)
{
    std::string box = posted("first.zip", A, 2);
    for (int k = 0; k < 9000; k++) {
        box += msg("part 1 of 2 g" + std::to_string(k) + ".bin", "M\n");
        if (k == 4500)
            box += posted("middle.zip", DATA, 3);
    }
    box += posted("end.zip", A, 2);
    std::string path = tempfile(box), dir = tempdir();
    auto run = [&](int jobs) {
        outcome o = runjobon(path, "", false, {.extract = dir.c_str(), .jobs = jobs, .chunk = 4096});
        o.out += dircontents(dir);
        removeall(dir);
        mkdir(dir.c_str(), 0700);
        return o;
    };
    outcome one = run(1);
    EXPECT_EQ(one.status, 0);
    EXPECT_NE(one.out.find("g8999.bin: parts 1: didn't get last part"), std::string::npos) << one.out.substr(0, 400);
    EXPECT_NE(one.out.find("middle.zip: written"), std::string::npos);
    EXPECT_EQ(run(4), one);
    removeall(dir);
    unlink(path.c_str());
}

// A pipe and a compressed mailbox extract as the plain file does: their
// bodies are kept as they are read.
TEST(Extract, FromAPipeAndCompressed)
{
    const std::string box = posted("a.zip", A, 3) + msg("lunch", "at noon\n") + posted("data.zip", DATA, 2, "644", true);
    std::string dir = tempdir();
    const outcome want{0, "a.zip: written " + dir + "/a.zip (3000 bytes)\ndata.zip: written " + dir + "/data.zip (5000 bytes)\n", ""};
    std::vector<jobopts> ways{{.extract = dir.c_str(), .pipe = 70}};
    for (const char *how : compressors())
        ways.push_back({.extract = dir.c_str(), .compress = how});
    for (const jobopts &o : ways) {
        EXPECT_EQ(runjob(box, "", false, o), want) << (o.compress ? o.compress : "piped");
        EXPECT_EQ(slurp(dir + "/a.zip"), A);
        EXPECT_EQ(slurp(dir + "/data.zip"), DATA);
        removeall(dir);
        mkdir(dir.c_str(), 0700);
    }
    // Two compressed mailboxes, read at once by two workers.
    if (const char *how = compressor(ZGZIP)) {
        std::string a = tempfile(compressed(posted("a.zip", A, 3), how)), b = tempfile(compressed(box, how));
        const outcome both{0, "a.zip: written " + dir + "/a.zip (3000 bytes)\ndata.zip: written " + dir +
                                  "/data.zip (5000 bytes)\n", ""};
        EXPECT_EQ(runjobsonpaths({a, b}, "", false, {.extract = dir.c_str(), .jobs = 2}), both);
        EXPECT_EQ(slurp(dir + "/a.zip"), A);
        EXPECT_EQ(slurp(dir + "/data.zip"), DATA);
        unlink(a.c_str());
        unlink(b.c_str());
    }
    removeall(dir);
}

TEST(Extract, NeverOverwritesNorFollows)
{
    std::string dir = tempdir(), outside = tempfile("outside\n");
    std::string box = tempfile(posted("a.zip", A, 2) + posted("data.zip", DATA, 2));
    auto put = [&](const std::string &name, const std::string &text) {
        int fd = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    };
    put("a.zip", "old\n");
    put("a.zip.1", "older\n");
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/data.zip").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent/target", (dir + "/data.zip.1").c_str()), 0);  // dangling: still there
    EXPECT_EQ(runcli({"--extract", dir + "/", box}),
              (outcome{0, "a.zip: written " + dir + "/a.zip.2 (3000 bytes)\ndata.zip: written " + dir +
                              "/data.zip.2 (5000 bytes)\n",
                       ""}));
    EXPECT_EQ(slurp(dir + "/a.zip"), "old\n");
    EXPECT_EQ(slurp(dir + "/a.zip.1"), "older\n");
    EXPECT_EQ(slurp(outside), "outside\n");
    EXPECT_EQ(slurp(dir + "/a.zip.2"), A);
    EXPECT_EQ(slurp(dir + "/data.zip.2"), DATA);
    EXPECT_EQ(entries(dir).size(), 6u);
    removeall(dir);
    unlink(outside.c_str());
    unlink(box.c_str());
}

std::string racedir;
int racecalls;

// Another program creates the name while the file is being decoded.
int createname(std::size_t)
{
    if (racecalls++ == 0) {
        int fd = open((racedir + "/a.zip").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        EXPECT_EQ(write(fd, "theirs\n", 7), 7);
        close(fd);
    }
    return 0;
}

TEST(Extract, NameTakenWhileWriting)
{
    racedir = tempdir();
    racecalls = 0;
    std::string box = tempfile(posted("a.zip", A, 2));
    extractwritefault = createname;
    outcome got = runjobon(box, "", false, {.extract = racedir.c_str()});
    extractwritefault = nullptr;
    EXPECT_EQ(got, (outcome{0, "a.zip: written " + racedir + "/a.zip.1 (3000 bytes)\n", ""}));
    EXPECT_EQ(slurp(racedir + "/a.zip"), "theirs\n");
    EXPECT_EQ(slurp(racedir + "/a.zip.1"), A);
    EXPECT_EQ(entries(racedir).size(), 2u);
    removeall(racedir);
    unlink(box.c_str());
}

std::size_t failfrom;
int failonce;

// The disk fills once failfrom bytes of the first file are written.
int diskfull(std::size_t written)
{
    return failonce && written >= failfrom ? (failonce = 0, ENOSPC) : 0;
}

TEST(Extract, WriteErrorFailsOnlyItsSet)
{
    const std::string big = bytes(300000, 3);  // written in several pieces
    std::string box = tempfile(posted("big.bin", big, 4) + posted("a.zip", A, 2));
    for (std::size_t from : {std::size_t{0}, std::size_t{100000}}) {
        SCOPED_TRACE(from);
        std::string dir = tempdir();
        failfrom = from;
        failonce = 1;
        extractwritefault = diskfull;
        outcome got = runjobon(box, "", false, {.extract = dir.c_str()});
        extractwritefault = nullptr;
        EXPECT_EQ(got, (outcome{1,
                                "big.bin: error writing " + dir + "/big.bin: No space left on device\n" +
                                    "a.zip: written " + dir + "/a.zip (3000 bytes)\n",
                                ""}));
        EXPECT_EQ(entries(dir), (std::vector<std::string>{"a.zip"}));
        EXPECT_EQ(slurp(dir + "/a.zip"), A);
        removeall(dir);
    }
    unlink(box.c_str());
}

std::string cutmailbox;
off_t cutat;

// The mailbox is cut short once the first file is being written, by
// whichever worker writes first.
int cutshort(std::size_t)
{
    static std::mutex m;
    std::lock_guard<std::mutex> lk(m);
    if (!cutmailbox.empty()) {
        EXPECT_EQ(truncate(cutmailbox.c_str(), cutat), 0);
        cutmailbox.clear();
    }
    return 0;
}

// A mailbox cut short while the files are decoded is fatal, on one thread
// or side by side, where the sets after the first, whose parts come
// before the cut, are decoded by then: no file is named after the fatal
// one, and no temporary file is left.
TEST(Extract, MailboxCutShortIsFatal)
{
    std::string first = posted("f0", bytes(200000, 0), 4), text = first.substr(0, first.rfind(SEP + SEP) + SEP.size());
    for (int k = 1; k < 8; k++)
        text += posted(std::string("f").append(std::to_string(k)), bytes(200000, static_cast<unsigned>(k)), 4);
    cutat = static_cast<off_t>(text.size());
    text += first.substr(first.rfind(SEP + SEP) + SEP.size());
    for (int jobs : {1, 4}) {
        SCOPED_TRACE(jobs);
        std::string box = tempfile(text), dir = tempdir();
        cutmailbox = box;
        extractwritefault = cutshort;
        // Read, not mapped: a mapped mailbox cut short ends the process.
        outcome got = runjobon(box, "", false,
                               {.usemap = false, .extract = dir.c_str(), .jobs = jobs, .chunk = jobs > 1 ? 64 : 0});
        extractwritefault = nullptr;
        EXPECT_EQ(got, (outcome{1, "", "partjoin: error reading \"" + box + "\": mailbox was truncated while being read\n"}));
        EXPECT_EQ(entries(dir), std::vector<std::string>{});
        removeall(dir);
        unlink(box.c_str());
    }
}

int stopsignal;

// Sent to the process, as a user's or a system's signal comes, to whichever
// thread may take it.
int raisesignal(std::size_t written)
{
    if (written > 0)
        kill(getpid(), stopsignal);
    return 0;
}

TEST(Extract, SignalLeavesNoTemporaryFile)
{
    std::string box = tempfile(posted("a.zip", A, 1) + posted("big.bin", bytes(300000, 4), 3));
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        for (int jobs : {1, 4}) {
            SCOPED_TRACE(testing::Message() << sig << ", " << jobs << " jobs");
            std::string dir = tempdir();
            pid_t pid = fork();
            if (pid == 0) {
                std::signal(sig, SIG_DFL);  // as a run starts it, whatever ran here before
                stopsignal = sig;
                extractwritefault = raisesignal;
                // With 4 jobs, the sets are decoded side by side.
                runjobon(box, "", false, {.extract = dir.c_str(), .jobs = jobs, .chunk = jobs > 1 ? 64 : 0});
                _exit(0);
            }
            int status = 0;
            waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
            // a.zip was done before the signal came, on one thread: it
            // stays, whole. Side by side it may not have been named yet.
            std::vector<std::string> left = entries(dir);
            if (jobs > 1 && left.empty())
                left.push_back("a.zip");
            EXPECT_EQ(left, (std::vector<std::string>{"a.zip"}));
            if (access((dir + "/a.zip").c_str(), F_OK) == 0) {
                EXPECT_EQ(slurp(dir + "/a.zip"), A);
            }
            removeall(dir);
        }
    unlink(box.c_str());
}

pid_t jobthread;
std::atomic<int> unblocked{-1};  // threads seen that could take a stopping signal

// The threads of the process other than the job's whose SigBlk lacks one
// of SIGHUP, SIGINT, SIGPIPE and SIGTERM.
int checkmasks(std::size_t)
{
    int n = 0;
    DIR *tasks = opendir("/proc/self/task");
    while (dirent *e = tasks ? readdir(tasks) : nullptr) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == jobthread)
            continue;
        std::string status = slurp(std::string("/proc/self/task/") + e->d_name + "/status");
        std::size_t at = status.find("SigBlk:");
        unsigned long long blocked = at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 7, nullptr, 16);
        const unsigned long long stops = 1ull << (SIGHUP - 1) | 1ull << (SIGINT - 1) | 1ull << (SIGPIPE - 1) |
                                         1ull << (SIGTERM - 1);
        n += (blocked & stops) != stops;
    }
    if (tasks)
        closedir(tasks);
    int none = -1;
    unblocked.compare_exchange_strong(none, 0);
    unblocked += n;
    return 0;
}

// While sets are written side by side, only the job's thread can take a
// stopping signal: every thread a run starts is born with them blocked.
// A handler on another thread would remove the temporary files while the
// job went on naming them.
TEST(Extract, OnlyTheJobsThreadTakesStoppingSignals)
{
    std::string box = tempfile(posted("a.zip", A, 2) + posted("big.bin", bytes(300000, 4), 3));
    std::string dir = tempdir();
    jobthread = static_cast<pid_t>(syscall(SYS_gettid));
    unblocked = -1;
    extractwritefault = checkmasks;
    outcome o = runjobon(box, "", false, {.extract = dir.c_str(), .jobs = 4, .chunk = 64});
    extractwritefault = nullptr;
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(unblocked.load(), 0);  // -1: the hook never ran
    removeall(dir);
    unlink(box.c_str());
}

TEST(Extract, CommandLine)
{
    std::string box = tempfile(posted("a.zip", A, 1)), file = tempfile("x");
    const std::string usage = "usage: partjoin file-to-look-for mailbox-name [-v] >file.uu\n";
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"--extract"}, {"--extract", "/tmp"}, {"--extract", "/tmp", "--list", box}, {"--list", "--extract", "/tmp", box},
             {"--decode", "--extract", "/tmp", "a.zip", box}, {"--extract", "/tmp", "--extract", "/tmp", box}})
        EXPECT_EQ(runcli(args), (outcome{1, "", usage})) << testing::PrintToString(args);
    // Refused before any mailbox is looked at.
    EXPECT_EQ(runcli({"--extract", "/nonexistent/dir", "/nonexistent/box"}),
              (outcome{1, "", "partjoin: can't use \"/nonexistent/dir\": No such file or directory\n"}));
    EXPECT_EQ(runcli({"--extract", file, "/nonexistent/box"}),
              (outcome{1, "", "partjoin: can't use \"" + file + "\": Not a directory\n"}));
    EXPECT_EQ(runcli({"--extract", "/tmp", "/nonexistent/box"}),
              (outcome{1, "", "partjoin: can't open \"/nonexistent/box\"!\n"}));
    unlink(box.c_str());
    unlink(file.c_str());
}

}  // namespace
