// SPDX-License-Identifier: MIT
// A mailbox cut short while partjoin reads it: a read error, never a crash
// and never a short output with status 0. The truncations come from another
// process or thread at points the reader is known to have reached: it is
// blocked on a full pipe, or inside its own output callback.
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "cli.h"
#include "fixtures.h"
#include "harness.h"
#include "partjoin.h"

namespace {

std::string truncatedline(const std::string &path)
{
    return "partjoin: error reading \"" + path + "\": mailbox was truncated while being read\n";
}

void truncatefrom_thread(const std::string &path, off_t size)
{
    std::thread([&] { ASSERT_EQ(truncate(path.c_str(), size), 0); }).join();
}

std::string body(std::size_t bytes, bool crlf)
{
    std::string b;
    for (int i = 0; b.size() < bytes; i++)
        b += "M" + std::string(58, static_cast<char>('a' + i % 26)) + (crlf ? "\r\n" : "\n");
    return b;
}

std::string drain(int fd)
{
    std::string got;
    char chunk[65536];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
        got.append(chunk, static_cast<std::size_t>(n));
    return got;
}

// Runs partjoin with standard output or standard error (blockfd) on a pipe
// of one page, and calls midway once the program is held back by it. On
// standard output that is once it has written its first byte: the pipe
// then stops it within a page and a buffer. On standard error the pipe is
// filled all but the 10 bytes of one "partjoin: ", so that the program
// stops at the text of its first diagnostic.
struct piped {
    int status = -1;
    std::string out, err;
};

piped runblocked(const std::vector<std::string> &args, int blockfd, const std::function<void()> &midway)
{
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    int cap = fcntl(p[1], F_SETPIPE_SZ, 4096);
    EXPECT_GT(cap, 10);
    std::string prefill = blockfd == 2 ? std::string(static_cast<std::size_t>(cap - 10), '.') : std::string();
    EXPECT_EQ(write(p[1], prefill.data(), prefill.size()), static_cast<ssize_t>(prefill.size()));
    std::string other = tempfile("");
    std::vector<std::string> store;
    std::vector<char *> argv = argvof(args, &store);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(other.c_str(), O_WRONLY);
        dup2(p[1], blockfd);
        dup2(o, blockfd == 1 ? 2 : 1);
        close(p[0]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(p[1]);
    piped r;
    std::string first;
    if (prefill.empty()) {
        // The first byte says the program is writing; the pipe then holds
        // it back at most a page and a buffer later.
        char c;
        EXPECT_EQ(read(p[0], &c, 1), 1);
        first = c;
    } else {
        for (int queued = 0; queued < cap; usleep(1000))
            EXPECT_EQ(ioctl(p[0], FIONREAD, &queued), 0);
    }
    midway();
    std::string rest = drain(p[0]);
    close(p[0]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    std::string piped = first + rest;
    std::string written = slurp(other);
    unlink(other.c_str());
    if (blockfd == 1) {
        r.out = piped;
        r.err = written;
    } else {
        r.out = written;
        r.err = piped.substr(prefill.size());
    }
    return r;
}

// Cut inside the first part's body while its first pieces are being
// written: pieces from the mapped file (LF) and through the output buffer
// (CR LF) alike.
TEST(Truncated, WhileWritingOutput)
{
    for (bool crlf : {false, true}) {
        SCOPED_TRACE(crlf ? "CR LF" : "LF");
        const std::string b1 = body(4 << 20, crlf);
        const std::string head = SEP + "Subject: part 1 of 2 f.zip\n\n";
        const std::string mailbox = head + b1 + SEP + msg("part 2 of 2 f.zip last", "M2\n");
        std::string path = tempfile(mailbox);
        piped got = runblocked({"f.zip", path}, 1, [&] {
            truncatefrom_thread(path, static_cast<off_t>(head.size() + (1 << 20)));
        });
        unlink(path.c_str());
        std::string want = crlf ? std::string() : b1;
        if (crlf)
            for (char c : b1)
                if (c != '\r')
                    want += c;
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.err, truncatedline(path));
        EXPECT_LT(got.out.size(), want.size());
        EXPECT_EQ(want.compare(0, got.out.size(), got.out), 0) << "output is not a prefix of the body";
    }
}

// Cut below a part already found, while the scan goes on: nothing written.
TEST(Truncated, WhileScanning)
{
    const std::string mailbox = msg("part 1 of 2 f.zip", "M1\n") + msg("part 2 of 2 f.zip last", "M2\n") +
                                msg("attachment", body(1 << 20, false));
    std::string path = tempfile(mailbox);
    piped got = runblocked({"f.zip", path, "-v"}, 2, [&] { truncatefrom_thread(path, 10); });
    unlink(path.c_str());
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "partjoin: found part # 1\n" + truncatedline(path));
}

// In-process, both sources: cut when the scan is over but before the output
// (caught by the size check), and when the output has begun (caught at the
// next read, which meets the end of the file below what was read before).
TEST(Truncated, BeforeAndDuringOutputBothSources)
{
    const std::string mailbox = msg("part 1 of 2 f.zip", "M1\n") + msg("part 2 of 2 f.zip last", "M2\n");
    struct when {
        const char *line;
        std::size_t blocksize;
        const char *err;
    };
    const when cases[] = {
        {"partjoin: found part # 2", 0, "partjoin: found part # 1\npartjoin: found part # 2\n"},
        {"partjoin: writing part 1", 64,
         "partjoin: found part # 1\npartjoin: found part # 2\npartjoin: writing part 1\n"},
    };
    static std::string path, at;
    for (const when &c : cases) {
        for (bool usemap : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.line << (usemap ? ", mapped" : ", read()"));
            path = tempfile(mailbox);
            at = c.line;
            onmessage = [](const std::string &line) {
                if (line == at)
                    truncatefrom_thread(path, 10);
            };
            outcome got = runjobon(path, "f.zip", true, {.blocksize = c.blocksize, .usemap = usemap});
            onmessage = nullptr;
            unlink(path.c_str());
            EXPECT_EQ(got, (outcome{1, "", c.err + truncatedline(path)}));
        }
    }
}

// Cut inside the mapped window being read: its pages past the new end fault.
TEST(TruncatedDeathTest, InsideAMappedWindow)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string head = SEP + "Subject: part 1 f.zip last\n\n";
    const std::string mailbox = head + body(256 << 10, true) + SEP;
    static std::string path;
    path = tempfile(mailbox);
    auto cutonce = [](void *, const char *, std::size_t) {
        static bool cut = false;
        if (!cut)
            truncatefrom_thread(path, sysconf(_SC_PAGESIZE));
        cut = true;
    };
    static const sink cutting{cutonce, nullptr};
    EXPECT_EXIT(
        {
            static textstream stream;
            static job j;
            static operand box;
            box.path = path.c_str();
            startjob(&j, &stream, &box, 1, MMDF, {}, 0);
            j.table.parts[1] = static_cast<std::int64_t>(head.size());
            j.table.operands[1] = 0;
            writeone(&j, 1, &cutting);
            std::exit(0);
        },
        testing::ExitedWithCode(1), "partjoin: error reading \".*\": mailbox was truncated while being read");
    unlink(path.c_str());
}

}  // namespace
