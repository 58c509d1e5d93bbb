// SPDX-License-Identifier: MIT
// The mailbox stream: DOS text mode over binary blocks of any size, read or
// mapped.
#include <cerrno>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

#include "decompress.h"
#include "harness.h"
#include "reference.h"
#include "textstream.h"

namespace {

textstream stream;

struct opened {
    std::string path;
    opened(const std::string &bytes, std::size_t blocksize, bool usemap = true) : path(tempfile(bytes))
    {
        EXPECT_TRUE(tsopen(&stream, path.c_str(), blocksize, usemap));
    }
    ~opened()
    {
        tsclose(&stream);
        unlink(path.c_str());
    }
};

// Block sizes that put every boundary somewhere different, and the real one.
const std::vector<std::size_t> blocksizes{1, 2, 3, 4, 5, 7, 16, 0};

// Every delivered byte, with the position reported just before it.
std::vector<std::pair<std::int64_t, char>> deliver()
{
    std::vector<std::pair<std::int64_t, char>> got;
    for (;;) {
        std::int64_t at = tstell(&stream);
        int c = tsgetc(&stream);
        if (c < 0)
            return got;
        got.emplace_back(at, static_cast<char>(c));
    }
}

std::string text(const std::vector<std::pair<std::int64_t, char>> &v)
{
    std::string s;
    for (auto &p : v)
        s += p.second;
    return s;
}

TEST(Stream, DropsCrEndsAtCtrlZAndCountsStoredBytes)
{
    using namespace std::string_literals;
    const std::string stored = "a\r\nb\r\r\n\rc\0d\x1a" "after\n"s;
    for (bool usemap : {true, false})
    for (std::size_t bs : blocksizes) {
        SCOPED_TRACE(testing::Message() << bs << (usemap ? " mapped" : " read()"));
        opened f(stored, bs, usemap);
        auto got = deliver();
        EXPECT_EQ(text(got), std::string("a\nb\nc\0d", 7));
        // A position may name a CR that the next read passes over.
        for (auto &[at, c] : got)
            EXPECT_EQ(stored[stored.find_first_not_of('\r', static_cast<std::size_t>(at))], c) << "position " << at;
        EXPECT_EQ(tsgetc(&stream), -1) << "Ctrl-Z reads as end of data until a seek";
        EXPECT_EQ(stream.err, 0);
    }
}

TEST(Stream, SeeksBackToEveryPositionItReported)
{
    std::string stored;
    for (int i = 0; i < 40; i++)
        stored += "line " + std::to_string(i) + (i % 3 ? "\r\n" : "\n");
    stored += "\x1atrailing";
    for (bool usemap : {true, false})
    for (std::size_t bs : blocksizes) {
        SCOPED_TRACE(testing::Message() << bs << (usemap ? " mapped" : " read()"));
        opened f(stored, bs, usemap);
        auto all = deliver();
        // Backwards, so that most seeks leave the buffer; the end of data
        // is reached and left again each time.
        for (std::size_t i = all.size(); i-- > 0;) {
            ASSERT_TRUE(tsseek(&stream, all[i].first));
            auto rest = deliver();
            ASSERT_EQ(text(rest), text({all.begin() + static_cast<long>(i), all.end()}));
        }
    }
}

// Vector scans read a little past a window: the last bytes of a mapped file
// that ends at or just before a page boundary must come another way, and be
// the same bytes.
TEST(Stream, FileEndingNearAPageBoundary)
{
    const std::int64_t page = sysconf(_SC_PAGESIZE);
    for (std::int64_t size : {page - 65, page - 64, page - 63, page - 1, page, page + 1, 3 * page}) {
        SCOPED_TRACE(size);
        std::string stored;
        while (static_cast<std::int64_t>(stored.size()) < size)
            stored += "line " + std::to_string(stored.size()) + "\r\n\x01";
        stored.resize(static_cast<std::size_t>(size));
        opened f(stored, 0);
        EXPECT_TRUE(stream.src.kind == SRCMAP);
        std::string want;
        for (char c : stored)
            if (c != '\r')
                want += c;
        EXPECT_EQ(text(deliver()), want);
        EXPECT_EQ(stream.err, 0);
    }
}

TEST(Stream, WindowStopsBeforeCrAndRawIncludesIt)
{
    opened f("ab\r\ncd", 0);
    EXPECT_EQ(tswindow(&stream), "ab");
    EXPECT_EQ(tsraw(&stream), "ab\r\ncd");
    tsskip(&stream, 2);
    EXPECT_EQ(tswindow(&stream), "\ncd");
    EXPECT_EQ(tstell(&stream), 3);
}

// A pipe or a compressed file can't be read again: a look back at bytes
// already passed (a From line's head, from where a Content-Length ends)
// comes from what the stream kept of its earlier blocks, and must be those
// bytes at every block size; and so on a detour (a body kept as the walk
// passes it), and after the stream has returned from one.
TEST(Stream, StreamLooksBackAtTheBytesItPassed)
{
    auto lookback = [](const std::string &stored, std::int64_t at) {
        for (std::int64_t back = std::max<std::int64_t>(0, at - 70); back < at; back += 3) {
            char got[8];
            long n = tspeek(&stream, back, got, sizeof got);
            if (std::string(got, static_cast<std::size_t>(std::max(n, 0L))) !=
                stored.substr(static_cast<std::size_t>(back), sizeof got))
                return testing::AssertionFailure() << "at " << at << ", back at " << back;
        }
        return testing::AssertionSuccess();
    };
    std::string stored;
    for (int i = 0; stored.size() < 3000; i++)
        stored += "From line " + std::to_string(i) + (i % 3 ? "\r\n" : "\n");
    std::vector<std::pair<const char *, std::string>> ways{{"pipe", stored}};
    if (const char *gz = compressor(ZGZIP))
        ways.emplace_back("gzip", compressed(stored, gz));
    for (const auto &[how, bytes] : ways)
        for (std::size_t bs : blocksizes) {
            SCOPED_TRACE(testing::Message() << how << ", block size " << bs);
            // All of it in the pipe before the first read, so that every read is whole.
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            close(fds[1]);
            ASSERT_TRUE(tsopen(&stream, ("/dev/fd/" + std::to_string(fds[0])).c_str(), bs));
            ASSERT_EQ(stream.src.kind, SRCSTREAM);
            std::string seen;
            for (int c; (c = tsgetc(&stream)) >= 0;) {
                seen += static_cast<char>(c);
                ASSERT_TRUE(lookback(stored, tstell(&stream)));
                if (seen.size() % 97 != 0)
                    continue;
                tsplace place;
                tshold(&stream, &place);
                for (int k = 0; k < 150 && tsgetc(&stream) >= 0; k++)
                    ASSERT_TRUE(lookback(stored, tstell(&stream))) << "on a detour";
                ASSERT_TRUE(tsreturn(&stream, &place));
            }
            EXPECT_EQ(seen, delivered(stored));
            EXPECT_EQ(stream.err, 0);
            tsclose(&stream);
            close(fds[0]);
        }
}

TEST(Stream, ReadErrorEndsDataAndIsKept)
{
    char dir[] = "/tmp/partjoin-dir-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_TRUE(tsopen(&stream, dir));
    EXPECT_TRUE(tswindow(&stream).empty());
    EXPECT_EQ(stream.err, EISDIR);
    tsclose(&stream);
    rmdir(dir);
}

}  // namespace

namespace {

// While the stream watches for runs of 0x01, the data ends just past the
// first run of four (CR bytes inside it don't count), and it says where.
TEST(Stream, WatchedRunEndsTheData)
{
    const std::string stored = "From x\n\x01\x01\x01y\x01\x01\r\x01\x01Subject: z\n";
    const std::size_t end = stored.find("Subject");
    for (std::size_t bs : blocksizes) {
        SCOPED_TRACE(bs);
        opened f(stored, bs);
        tswatchruns(&stream, true);
        auto got = deliver();
        EXPECT_EQ(stream.runend, static_cast<std::int64_t>(end));
        EXPECT_EQ(text(got), delivered(stored.substr(0, end)));
        tswatchruns(&stream, false);
        EXPECT_EQ(text(deliver()), "Subject: z\n");
    }
}

// Asked to, the stream ends a window at every 'F' that follows a newline or
// a CR, so that an mbox reader needs to look at the last byte of each only.
TEST(Stream, WindowsEndAtFromLines)
{
    const std::string stored = "From a\nx F\nFrom b\r\nFrom c\n\r\rFrom d\n" + std::string(300, 'y') + "\nF\n\x01" "F";
    for (std::size_t bs : blocksizes) {
        SCOPED_TRACE(bs);
        opened f(stored, bs);
        if (!tssplitatfrom(&stream, true))
            GTEST_SKIP() << "no AVX2: windows end as before";
        std::string seen;
        std::vector<std::size_t> ends;
        for (std::string_view r = tsraw(&stream); !r.empty(); r = tsraw(&stream)) {
            seen += r;
            ends.push_back(seen.size() - 1);
            tsskip(&stream, r.size());
        }
        EXPECT_EQ(seen, stored);
        for (std::size_t j = 0; j < stored.size(); j++) {
            bool maybegins = stored[j] == 'F' && (j == 0 || stored[j - 1] == '\n' || stored[j - 1] == '\r');
            EXPECT_TRUE(!maybegins || std::find(ends.begin(), ends.end(), j) != ends.end()) << "no window ends at " << j;
        }
    }
}

}  // namespace
