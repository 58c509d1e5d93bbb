// SPDX-License-Identifier: MIT
// Compressed mailboxes: every format built in reads back what its
// command-line tool wrote, member after member, and a cut, damaged or
// overlong file is a read error, never a clean short end.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "decompress.h"
#include "harness.h"

namespace {

std::size_t magiclen(int format) { return format == ZGZIP ? 2 : format == ZXZ ? 6 : 4; }

std::string compress(int format, const std::string &text) { return compressed(text, compressor(format)); }

// Mail-like text of about n bytes: header lines, and random lines that
// compress little, so that the compressed file spans many input buffers.
std::string mailtext(std::size_t n)
{
    std::mt19937 rng(7);
    const char *b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (int msg = 0; s.size() < n; msg++) {
        s += "From poster@example.org Mon Mar  3 10:00:00 1997\nSubject: part " + std::to_string(msg) + " of 99 f.zip\n\n";
        for (int line = 0; line < 40; line++, s += '\n')
            for (int i = 0; i < 76; i++)
                s += b64[rng() % 64];
        s += '\n';
    }
    return s;
}

struct outcome {
    std::string text;
    int err;  // 0 after a clean end
};

// The file's bytes through zformat, zstart and zread, cap bytes a read; piped
// comes in small writes through a pipe, else from a file.
outcome unpack(const std::string &bytes, std::size_t cap = 65536, bool piped = false)
{
    int fd;
    std::thread writer;
    FILE *f = nullptr;
    if (piped) {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        fd = p[0];
        writer = std::thread([&bytes, w = p[1]] {
            for (std::size_t at = 0; at < bytes.size(); at += 4099)
                if (write(w, bytes.data() + at, std::min<std::size_t>(4099, bytes.size() - at)) < 0)
                    break;
            close(w);
        });
    } else {
        f = tmpfile();
        fwrite(bytes.data(), 1, bytes.size(), f);
        fflush(f);
        fd = fileno(f);
        lseek(fd, 0, SEEK_SET);
    }
    char head[ZMAGIC];
    std::size_t n = 0;
    for (long got; n < ZMAGIC && (got = read(fd, head + n, ZMAGIC - n)) > 0;)
        n += static_cast<std::size_t>(got);
    int format = zformat(reinterpret_cast<unsigned char *>(head), n);
    EXPECT_NE(format, ZPLAIN);
    auto z = std::make_unique<zreader>();
    outcome o{"", zstart(z.get(), fd, format, head, n)};
    std::vector<char> buf(cap);
    long got;
    int err = 0;
    while ((got = zread(z.get(), buf.data(), cap, &err)) > 0)
        o.text.append(buf.data(), static_cast<std::size_t>(got));
    o.err = got < 0 ? err : 0;
    if (got < 0) {
        int again = 0;
        EXPECT_EQ(zread(z.get(), buf.data(), cap, &again), -1) << "an error stays";
        EXPECT_EQ(again, err);
    }
    zend(z.get());
    if (piped) {
        close(fd);  // a writer still writing gets EPIPE
        writer.join();
    } else {
        fclose(f);
    }
    return o;
}

const std::string small = "From poster@example.org Mon Mar  3 10:00:00 1997\nSubject: part 1 of 1 f.zip\n\nbody\n\n";
const std::string &big()
{
    static const std::string text = mailtext(3 << 20);
    return text;
}

TEST(Zformat, TellsEachFormatByItsWholeMagic)
{
    struct {
        std::string head;
        int format;
    } cases[] = {
        {"\x1f\x8b\x08", ZGZIP},
        {"\x1f\x8b", ZGZIP},
        {"\x1f", ZPLAIN},
        {"BZh91AY", ZBZIP2},
        {"BZh1", ZBZIP2},
        {"BZh0", ZPLAIN},
        {"BZh", ZPLAIN},
        {std::string("\xfd" "7zXZ\0", 6), ZXZ},
        {"\xfd" "7zXZ", ZPLAIN},
        {"\x28\xb5\x2f\xfd", ZZSTD},
        {"\x5a\x2a\x4d\x18", ZZSTD},  // a skippable frame first
        {"\x60\x2a\x4d\x18", ZPLAIN},
        {"\x28\xb5\x2f", ZPLAIN},
        {"From poster@example.org", ZPLAIN},
        {"\x01\x01\x01\x01\n", ZPLAIN},
        {"", ZPLAIN},
    };
    for (const auto &c : cases)
        EXPECT_EQ(zformat(reinterpret_cast<const unsigned char *>(c.head.data()), c.head.size()), c.format)
            << testing::PrintToString(c.head);
}

class Formats : public testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        if (!zbuilt(GetParam()))
            GTEST_SKIP() << zname(GetParam()) << " is not built in";
        if (!compressor(GetParam()))
            GTEST_SKIP() << "no " << zname(GetParam()) << " tool";
    }
    int format() const { return GetParam(); }
};

TEST_P(Formats, RoundTrip)
{
    const std::string empty;
    for (const std::string *text : {&empty, &small, &big()}) {
        std::string packed = compress(format(), *text);
        for (std::size_t cap : {std::size_t{7}, std::size_t{65536}, std::size_t{1} << 20})
            for (bool piped : {false, true}) {
                outcome o = unpack(packed, cap, piped);
                EXPECT_EQ(o.err, 0) << text->size() << " bytes, cap " << cap << (piped ? ", piped" : "");
                EXPECT_TRUE(o.text == *text) << text->size() << " bytes, cap " << cap << (piped ? ", piped" : "");
            }
    }
}

// Concatenated files are one text: gzip's members, xz's and bzip2's
// streams, zstd's frames. An empty one in between adds nothing.
TEST_P(Formats, ConcatenatedFilesAreOneText)
{
    std::string a = compress(format(), small), b = compress(format(), big()), e = compress(format(), "");
    outcome o = unpack(a + b + e + a);
    EXPECT_EQ(o.err, 0);
    EXPECT_TRUE(o.text == small + big() + small);
    o = unpack(b + e + a, 1000);
    EXPECT_EQ(o.err, 0);
    EXPECT_TRUE(o.text == big() + small);
    if (format() == ZZSTD) {
        // Skippable frames, first and last, are nothing of the text.
        std::string skip("\x50\x2a\x4d\x18\x04\x00\x00\x00skip", 12);
        o = unpack(skip + a + skip);
        EXPECT_EQ(o.err, 0);
        EXPECT_TRUE(o.text == small);
    }
}

// A cut anywhere, in the header, the data or the check at the end, even one
// byte short, is a cut: never a clean end, and what came out is the text's
// start.
TEST_P(Formats, CutAnywhereIsTruncated)
{
    auto expectcut = [](const std::string &packed, std::size_t at, const std::string &text) {
        outcome o = unpack(packed.substr(0, at));
        EXPECT_EQ(o.err, ZTRUNCATED) << "cut at " << at << " of " << packed.size();
        EXPECT_TRUE(text.compare(0, o.text.size(), o.text) == 0) << "cut at " << at;
    };
    // The magic alone is the shortest cut a reader sees: less is no format.
    std::string packed = compress(format(), small);
    for (std::size_t at = magiclen(format()); at < packed.size(); at++)
        expectcut(packed, at, small);
    packed = compress(format(), big());
    for (std::size_t at : {packed.size() / 3, packed.size() / 2, packed.size() - 9, packed.size() - 8,
                           packed.size() - 4, packed.size() - 1})
        expectcut(packed, at, big());
    // Inside the second file of two.
    std::string two = compress(format(), small) + packed;
    expectcut(two, two.size() - packed.size() / 2, small + big());
}

// What each format's check value catches: a flipped byte of the check
// itself (or of the end marker) is corrupt, never a cut.
TEST_P(Formats, DamagedCheckIsCorrupt)
{
    struct {
        int format;
        std::size_t fromend;
        unsigned char flip;
    } cases[] = {
        {ZGZIP, 8, 0x01},   // CRC32
        {ZGZIP, 1, 0x01},   // length, its top byte
        {ZBZIP2, 1, 0x80},  // the stream's CRC: its last byte's top bit is never padding
        {ZXZ, 12, 0x01},    // the footer's CRC32
        {ZXZ, 1, 0x01},     // the footer's magic
        {ZZSTD, 1, 0x01},   // the frame's checksum
    };
    for (const std::string *text : {&small, &big()}) {
        std::string packed = compress(format(), *text);
        for (const auto &c : cases) {
            if (c.format != format())
                continue;
            std::string damaged = packed;
            damaged[damaged.size() - c.fromend] ^= static_cast<char>(c.flip);
            EXPECT_EQ(unpack(damaged).err, ZCORRUPT) << c.fromend << " from the end of " << packed.size();
        }
    }
}

// A damaged byte anywhere past the magic is an error, or (where the format
// ignores that byte: gzip's time stamp, say) the same text: never other text,
// never a short one. A zstd frame header can come to ask for a window past
// the decoder's limit: memory it won't take, ENOMEM.
TEST_P(Formats, DamageAnywhereNeverGivesOtherText)
{
    std::string packed = compress(format(), small);
    int errors = 0;
    for (std::size_t at = magiclen(format()); at < packed.size(); at++)
        for (unsigned char flip : {0x01, 0x80, 0xff}) {
            std::string damaged = packed;
            damaged[at] ^= static_cast<char>(flip);
            outcome o = unpack(damaged);
            if (o.err == 0)
                EXPECT_TRUE(o.text == small) << "flip " << int(flip) << " at " << at;
            else
                EXPECT_TRUE(o.err == ZCORRUPT || o.err == ZTRUNCATED || (format() == ZZSTD && o.err == ENOMEM))
                    << o.err << " at " << at;
            errors += o.err != 0;
        }
    EXPECT_GT(errors, static_cast<int>(packed.size()));
    // In the middle of a long file, where every byte counts.
    packed = compress(format(), big());
    for (std::size_t at = packed.size() / 10; at < packed.size(); at += packed.size() / 10) {
        std::string damaged = packed;
        damaged[at] ^= 0x10;
        int err = unpack(damaged).err;
        EXPECT_TRUE(err == ZCORRUPT || err == ZTRUNCATED) << err << " at " << at << " of " << packed.size();
    }
}

// After the last member, bytes that don't start another are garbage, after
// all of the text; the start of one that the file cuts is a cut. liblzma
// needs a whole stream header (12 bytes) to tell garbage, as xz itself does,
// and takes zeros in fours as the padding its streams may have.
TEST_P(Formats, TrailingBytes)
{
    struct {
        std::string tail;
        int err, xzerr;
    } cases[] = {
        {"garbage garbage garbage\n", ZCORRUPT, ZCORRUPT},
        {"garbage\n", ZCORRUPT, ZTRUNCATED},
        {"\n", ZCORRUPT, ZTRUNCATED},
        {std::string(8, '\0'), ZCORRUPT, 0},
        {std::string(3, '\0'), ZCORRUPT, ZCORRUPT},
    };
    std::string packed = compress(format(), small);
    for (const auto &c : cases) {
        outcome o = unpack(packed + c.tail);
        EXPECT_EQ(o.err, format() == ZXZ ? c.xzerr : c.err) << testing::PrintToString(c.tail);
        EXPECT_TRUE(o.text == small);
    }
    outcome o = unpack(packed + packed.substr(0, 1));
    EXPECT_EQ(o.err, ZTRUNCATED);
    EXPECT_TRUE(o.text == small);
}

INSTANTIATE_TEST_SUITE_P(Decompress, Formats, testing::Values(ZGZIP, ZBZIP2, ZXZ, ZZSTD),
                         [](const testing::TestParamInfo<int> &info) { return std::string(zname(info.param)); });

// A format left out of the build says so on the first read, as on every one.
TEST(Decompress, LeftOutFormatIsNotBuilt)
{
    for (int format : {ZGZIP, ZBZIP2, ZXZ, ZZSTD}) {
        EXPECT_EQ(std::string(zerrtext(ZNOTBUILT, format)), std::string(zname(format)) + " support was not built in");
        if (zbuilt(format))
            continue;
        auto z = std::make_unique<zreader>();
        EXPECT_EQ(zstart(z.get(), 0, format, "", 0), ZNOTBUILT);
        char out[16];
        int err = 0;
        EXPECT_EQ(zread(z.get(), out, sizeof out, &err), -1);
        EXPECT_EQ(err, ZNOTBUILT);
        zend(z.get());
    }
}

// A zstd frame whose header asks for a dictionary, and whose bytes after
// the first six read as a small skippable frame: the frame is damaged
// (no dictionary comes with it) at every read size, never a clean end
// of nothing, as when the decoder, handed the header in two calls, took the
// bytes after its start for the whole frame.
TEST(Decompress, ZstdFrameReadsAlikeAtEveryReadSize)
{
    if (!zbuilt(ZZSTD))
        GTEST_SKIP() << "zstd is not built in";
    const std::string frame("\x28\xb5\x2f\xfd\x41\x38\x50\x2a\x4d\x18\x04\x00\x00\x00\x73\x6b\x69\x28", 18);
    // After a skippable frame, one that asks for a 256 MiB window and holds
    // a single run of a byte: too much memory at every read size, though
    // the whole frame would go in one pass into an output it fits.
    const std::string window("\x50\x2a\x4d\x18\x04\x00\x00\x00skip\x28\xb5\x2f\xfd\x42\x91\x00\x00\x00\x73\x6b\x69\x70\x28\xb5",
                             27);
    // A frame whose header says it holds 6,477 bytes, and whose one block
    // is empty: damaged, though the stream would call it complete.
    const std::string empty("\x28\xb5\x2f\xfd\x50\x2a\x4d\x1a\x05\x00\x00", 11);
    for (std::size_t cap : {65536, 7})
        for (bool piped : {false, true}) {
            EXPECT_EQ(unpack(frame, cap, piped).err, ZCORRUPT) << cap << (piped ? " piped" : "");
            EXPECT_EQ(unpack(window, cap, piped).err, ENOMEM) << cap << (piped ? " piped" : "");
            EXPECT_EQ(unpack(empty, cap, piped).err, ZCORRUPT) << cap << (piped ? " piped" : "");
        }
}

// A read that fails is its errno, not damage.
TEST(Decompress, FailedReadIsItsErrno)
{
    int format = ZPLAIN;
    for (int f : {ZGZIP, ZBZIP2, ZXZ, ZZSTD})
        if (zbuilt(f))
            format = f;
    if (format == ZPLAIN)
        GTEST_SKIP() << "no format built in";
    int fd = open(".", O_RDONLY);
    ASSERT_GE(fd, 0);
    auto z = std::make_unique<zreader>();
    ASSERT_EQ(zstart(z.get(), fd, format, "", 0), 0);
    char out[16];
    int err = 0;
    EXPECT_EQ(zread(z.get(), out, sizeof out, &err), -1);
    EXPECT_EQ(err, EISDIR);
    zend(z.get());
    close(fd);
}

}  // namespace
