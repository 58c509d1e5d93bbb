// SPDX-License-Identifier: MIT
// --decode: the posted file back from its parts, or the damaged part named.
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "fixtures.h"
#include "reference.h"

namespace {

using namespace std::string_literals;

std::string joinlines(const std::vector<std::string> &lines, std::size_t from, std::size_t to)
{
    std::string s;
    for (std::size_t i = from; i < to && i < lines.size(); i++)
        s += lines[i];
    return s;
}

const std::string DATA = [] {
    std::string d;
    for (int i = 0; i < 1000; i++)
        d += static_cast<char>(i * 7 % 256);
    return d;
}();  // 23 lines of 45 bytes and one of 10

// The posting in three parts: begin and lines 1-8, lines 9-16, the rest and
// the end, posted out of order.
std::string posting(const std::string &p1, const std::string &p2, const std::string &p3)
{
    return msg("part 3 of 3 f.zip (last)", p3) + msg("part 1 of 3 f.zip", p1) + msg("lunch?", "Noon?\n") +
           msg("part 2 of 3 f.zip", p2);
}

struct damagecase {
    const char *name;
    std::string p1, p2, p3;
    std::string err;  // empty: decodes to DATA
};

std::vector<damagecase> damagecases()
{
    std::vector<std::string> uu = uulines(DATA), b64 = b64lines(DATA);
    std::string u1 = "begin 644 f.zip\n" + joinlines(uu, 0, 8), u2 = joinlines(uu, 8, 16),
                u3 = joinlines(uu, 16, 99) + "`\nend\nsize 1000\n";
    std::string b1 = "begin-base64 644 f.zip\n" + joinlines(b64, 0, 8), b2 = joinlines(b64, 8, 16),
                b3 = joinlines(b64, 16, 99) + "====\n";
    auto change = [](std::string s, std::size_t at, const std::string &what, std::size_t n = 0) {
        return s.replace(at, n, what);
    };
    std::size_t line3 = 2 * 62;  // offset of the third line of a middle part
    return {
        {"classic", u1, u2, u3, ""},
        {"base64", b1, b2, b3, ""},
        {"text around the encoding", "Here it is:\n" + u1, u2, u3 + "-- \nposter\n", ""},
        {"extra characters", u1, change(u2, line3 + 61, "xyz"), u3, "part # 2 is damaged at line 3"},
        {"lower-case letter", u1, u2, change(u3, 30, "a", 1), "part # 3 is damaged at line 1"},
        {"base64 bad character", b1, change(b2, 61 + 7, "*", 1), b3, "part # 2 is damaged at line 2"},
        {"base64 bad padding", b1, b2, change(b3, 0, "QQ=\n"), "part # 3 is damaged at line 1"},
        {"missing end", u1, u2, joinlines(uulines(DATA), 16, 99), "didn't find the \"end\" line"},
        {"missing end after the zero line", u1, u2, joinlines(uulines(DATA), 16, 99) + "`\nsize 1000\n",
         "didn't find the \"end\" line"},
        {"missing ====", b1, b2, joinlines(b64lines(DATA), 16, 99), "didn't find the \"end\" line"},
        {"missing begin", joinlines(uulines(DATA), 0, 8), u2, u3, "didn't find a \"begin\" line"},
        {"begin without a name", "begin 644 \n" + joinlines(uulines(DATA), 0, 8), u2, u3,
         "didn't find a \"begin\" line"},
        {"body replaced by ordinary text", u1, "Sorry, this part got lost.\nWill repost.\n", u3,
         "part # 2 is damaged at line 1"},
    };
}

TEST(Decode, DamageTable)
{
    for (const damagecase &c : damagecases()) {
        SCOPED_TRACE(c.name);
        std::string mailbox = posting(c.p1, c.p2, c.p3);
        outcome want = c.err.empty() ? outcome{0, DATA, ""} : outcome{1, "", "partjoin: " + c.err + "\n"};
        for (std::size_t bs : {1, 3, 64, 0})
            ASSERT_EQ(runjob(mailbox, "f.zip", false, {.blocksize = bs, .decode = true}), want) << "block size " << bs;
        EXPECT_EQ(referencedecoded(mailbox, "f.zip", false), want);
    }
}

// Real postings: text around the encoded lines of every part, which
// --decode reads in each part's whole message body. A line that could be a
// damaged data line is never taken for text; L counts the body's lines.
TEST(Decode, TextAroundTheData)
{
    for (bool classic : {true, false}) {
        SCOPED_TRACE(classic ? "classic" : "base64");
        std::vector<std::string> lines = classic ? uulines(DATA) : b64lines(DATA);
        std::string begin = classic ? "begin 644 f.zip\n" : "begin-base64 644 f.zip\n";
        std::string d1 = begin + joinlines(lines, 0, 8), d2 = joinlines(lines, 8, 16),
                    d3 = joinlines(lines, 16, 99) + (classic ? "`\nend\n" : "====\n");
        std::string cutshort = joinlines(lines, 8, 15) + lines[15].substr(0, 40) + "\n";
        std::string damaged = d2;
        damaged[3 * lines[8].size() + 5] = '~';  // line 4 of the data
        const std::string pre = "Here is part 2, enjoy:\n\nIt is in three parts.\n\n";  // 4 lines
        const std::string sig = "\n-- \nposter@example.org\n";
        auto cut = [](const std::string &d) { return "BEGIN--cut here--cut here\n" + d + "END--cut here--\n"; };
        auto dashes = [](const std::string &d) { return "--- cut here ---\n" + d + "--- cut here ---\n"; };
        auto section = [](int n, const std::string &d) { return "section " + std::to_string(n) + " of file f.zip\n" + d; };
        struct textcase {
            const char *name;
            std::string p1, p2, p3, err;
        };
        const textcase cases[] = {
            {"a preamble with empty lines", pre + d1, pre + d2, pre + d3, ""},
            {"an empty line and a signature", d1 + sig, d2 + sig, d3 + sig, ""},
            {"cut lines", cut(d1), cut(d2), cut(d3), ""},
            {"dashed cut lines", dashes(d1), dashes(d2), dashes(d3), ""},
            {"a section line", section(1, d1), section(2, d2), section(3, d3), ""},
            {"all of them", pre + cut(d1) + sig, section(2, cut(d2)) + sig, pre + section(3, d3) + sig, ""},
            {"a damaged line in the middle", pre + d1, pre + damaged, d3, "part # 2 is damaged at line 8"},
            {"a damaged line after a cut line", d1, cut(damaged), d3, "part # 2 is damaged at line 5"},
            {"the last line of a middle part cut short", d1, cutshort + sig, d3, "part # 2 is damaged at line 8"},
            {"a short garbage line after a middle part", d1, d2 + "xyz\n", d3, "part # 2 is damaged at line 9"},
            {"a short line of data characters after it", d1, d2 + "M4V\n", d3, "part # 2 is damaged at line 9"},
            {"a middle part without encoded lines", d1, "Sorry, this part got lost.\n\nWill repost.\n", d3,
             "part # 2 is damaged at line 1"},
            {"a middle part with only text after a cut line", d1, "BEGIN--cut here--cut here\nEND--cut here--\n", d3,
             "part # 2 is damaged at line 1"},
            {"the data going on after the text", d1, d2 + "\nmore:\n" + d3, d3, "part # 2 is damaged at line 9"},
            // Longer than any line gathered whole: judged by its first byte.
            {"a long text line", d1, "<p>" + std::string(5000, 'x') + "\n" + d2, d3, ""},
            {"a long data line after the text", d1, d2 + "END--cut here--\n" + (classic ? "M" : "Q") +
             std::string(5000, '!') + "\n", d3, "part # 2 is damaged at line 9"},
        };
        for (const textcase &c : cases) {
            SCOPED_TRACE(c.name);
            outcome want = c.err.empty() ? outcome{0, DATA, ""} : outcome{1, "", "partjoin: " + c.err + "\n"};
            std::string mailbox = posting(c.p1, c.p2, c.p3);
            for (std::size_t bs : {1, 64, 0})
                ASSERT_EQ(runjob(mailbox, "f.zip", false, {.blocksize = bs, .decode = true}), want) << "block size " << bs;
            std::string mbox;
            for (const auto &[subject, body] : {std::pair{"part 2 of 3 f.zip", c.p2}, {"part 1 of 3 f.zip", c.p1},
                                                 {"part 3 of 3 f.zip last", c.p3}})
                mbox += mboxmsg(subject, body);
            EXPECT_EQ(runjob(mbox, "f.zip", false, {.decode = true}), want) << "mbox";
            // Through a pipe, whose bodies are kept as it is read.
            EXPECT_EQ(runjob(mailbox, "f.zip", false, {.decode = true, .pipe = 50}), want) << "piped";
            EXPECT_EQ(runjob(mbox, "f.zip", false, {.decode = true, .pipe = 50}), want) << "mbox, piped";
            EXPECT_EQ(referencedecoded(mailbox, "f.zip", false), want) << "reference";
        }
    }
}

TEST(Decode, ShortLineIsPaddedAsBinasciiPads)
{
    // Mailers strip trailing spaces: "#" + 4 characters that a space ended.
    std::string text = "begin 644 f\n#86)C\n#86\n`\nend\n";
    EXPECT_EQ(rundecode({text}), (outcome{0, "abca`\0"s, ""}));
}

TEST(Decode, ProgramVerboseAndBinary)
{
    std::string data = "\r\n\0\x1a\xff line\n"s;
    std::vector<std::string> uu = uulines(data);
    std::string mailbox = msg("part 2 of 2 f.zip last", "`\nend\n") + msg("part 1 f.zip", "begin 600 ../../f.zip\n" + uu[0]);
    std::string path = tempfile(mailbox);
    outcome got = runcli({"--decode", "f.zip", path, "-v"});
    EXPECT_EQ(got, (outcome{0, data,
                            "partjoin: found part # 2\npartjoin: found part # 1\n"
                            "partjoin: decoding ../../f.zip (mode 600)\n"
                            "partjoin: writing part 1\npartjoin: writing part 2\n"}));
    struct stat st;
    EXPECT_NE(stat("../../f.zip", &st), 0) << "the begin line's name was created";
    // Damage: the message, and nothing written, -v or not.
    std::string damaged = tempfile(msg("part 2 of 2 f.zip last", "`\nend\n") + msg("part 1 f.zip", "begin 600 f\nMabc\n"));
    EXPECT_EQ(runcli({"--decode", "f.zip", damaged, "-v"}),
              (outcome{1, "", "partjoin: found part # 2\npartjoin: found part # 1\npartjoin: part # 1 is damaged at line 2\n"}));
    EXPECT_EQ(runcli({"--decode", "f.zip", damaged}), (outcome{1, "", "partjoin: part # 1 is damaged at line 2\n"}));
    // The join's own refusals come first, unchanged.
    EXPECT_EQ(runcli({"--decode", "g.zip", path}), (outcome{1, "", "partjoin: didn't get last part\n"}));
    unlink(path.c_str());
    unlink(damaged.c_str());
}

// Lines cut anywhere by pieces, lines longer than anything gathered, a line
// that runs from one body into the next: the same as the plain reference.
TEST(Decode, PiecesOfEverySize)
{
    std::string longname(3000, 'n');
    const std::vector<std::vector<std::string>> texts{
        {"begin 644 " + longname + "\nM" + std::string(60, '!') + std::string(9000, '`') + "\n", "`\nend\n"},
        {"begin-base64 644 f\n" + std::string(20000, 'Q') + "\nQUI=\n", "QQ==\n====\n"},
        {"begin 644 f\n#86)C\n#8", "6)C\n`\nend\n"},
        {"prose\nbegin 644 f\n#86)C\n", "#86)Cx\n`\nend\n"},
        {"begin 644 f\n#!!!!" + std::string(5000, '`'), "\n`\nend"},
        // An empty line followed by a line whose length the empty line's
        // byte would announce.
        {"begin 644 f\nMCM86\n\n" + std::string(56, '!') + "\n`\nend\n"},
        {"begin 644 f\n#86)C\n\n`\nend\n"},  // an empty classic line has lost its length
    };
    for (const auto &bodies : texts) {
        outcome want = referencedecode(bodies);
        for (std::size_t piece : {0, 1, 2, 3, 7, 61, 62, 4095, 4096, 4097})
            ASSERT_EQ(rundecode(bodies, piece), want) << "piece " << piece << " " << bodies[0].substr(0, 40);
    }
    EXPECT_EQ(rundecode(texts.back()), (outcome{1, "", "partjoin: part # 1 is damaged at line 3\n"}));
    EXPECT_EQ(rundecode(texts[4]).status, 0);
}

// Random texts of good, damaged and marker lines, cut into bodies at random
// points: the decoder and the plain reference agree at every piece size.
TEST(DecodeRandom, AgreesWithReference)
{
    std::mt19937 rng(1997);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    std::string data;
    for (int i = 0; i < 300; i++)
        data += static_cast<char>(rng());
    std::vector<std::string> uu = uulines(data), b64 = b64lines(data);
    const std::vector<std::string> odd{"`\n", "end\n", "====\n", "\n", "size 300\n", "begin 644 x\n",
                                       "begin-base64 644 y\n", "M\n", "QQ==\n", "QQ=\n", "#86)C\n", "!a\n",
                                       "Hello\n", std::string(70, '`') + "\n", "QUJD=\n"};
    for (int round = 0; round < 400; round++) {
        bool classic = rng() % 2;
        const std::vector<std::string> &good = classic ? uu : b64;
        std::string text = rng() % 8 ? (classic ? "begin 644 f\n" : "begin-base64 644 f\n") : "";
        for (std::size_t n = pick(12); n > 0; n--) {
            std::string l = rng() % 4 ? good[pick(good.size())] : odd[pick(odd.size())];
            if (rng() % 10 == 0)
                l.insert(pick(l.size()), 1, static_cast<char>(rng()));
            text += l;
        }
        if (rng() % 4)
            text += classic ? "`\nend\n" : "====\n";
        std::vector<std::string> bodies;
        for (std::size_t cut; text.size() > 1 && (cut = pick(text.size())) > 0 && rng() % 3;) {
            bodies.push_back(text.substr(0, cut));
            text.erase(0, cut);
        }
        bodies.push_back(text);
        outcome want = referencedecode(bodies);
        for (std::size_t piece : {0, 1, 5, 64})
            ASSERT_EQ(rundecode(bodies, piece), want) << "piece " << piece << ": " << testing::PrintToString(bodies);
    }
}

}  // namespace

namespace {

// An mbox part whose body is empty because the next message follows at
// once still counts as a part: the damaged line is in part 3.
TEST(Decode, MboxPartWithNoBody)
{
    auto box = [](const std::string &p3) {
        const std::string from = "From a Mon Mar  3 10:00:00 1997\n";
        return from + "Subject: part 1 of 3 f.zip\n\nbegin 644 f.zip\n#86)C\n\n" + from +
               "Subject: part 2 of 3 f.zip\n\n" + from + "Subject: part 3 of 3 f.zip last\n\n" + p3 + "\n";
    };
    const std::pair<std::string, outcome> cases[] = {
        {"`\nend\n", {0, "abc", ""}},
        {"#8a)C\n`\nend\n", {1, "", "partjoin: part # 3 is damaged at line 1\n"}},
    };
    for (const auto &[p3, want] : cases) {
        EXPECT_EQ(runjob(box(p3), "f.zip", false, {.decode = true}), want);
        EXPECT_EQ(referencedecoded(box(p3), "f.zip", false), want);
    }
}

}  // namespace

namespace {

// The mboxes that real mail programs wrote, kept as samples: mboxcl2 with
// unquoted From text in its bodies, mboxo, mboxrd, and writers that put no
// empty line before a From line. Each gives back the posted file exactly,
// the join agrees with the reference, and the list finds the one set.
TEST(Writers, SamplesGiveThePostedFile)
{
    const std::string dir = WRITERS_DIR;
    const std::string posted = slurp(dir + "/sample.bin");
    ASSERT_EQ(posted.size(), 900u);
    for (const char *name : {"mboxcl2-dovecot.mbox", "mboxcl2-mutt.mbox", "mboxo-formail.mbox", "mboxo-procmail.mbox",
                             "mboxrd-maildrop.mbox"}) {
        SCOPED_TRACE(name);
        const std::string path = dir + "/" + name, box = slurp(path);
        for (std::size_t bs : {0, 7, 64}) {
            EXPECT_EQ(runjobon(path, "sample.bin", false, {.blocksize = bs, .decode = true}), (outcome{0, posted, ""}));
            outcome join = runjobon(path, "sample.bin", false, {.blocksize = bs});
            EXPECT_EQ(join, reference(box, "sample.bin", false));
            EXPECT_EQ(join.out.substr(0, 35), "From the poster: here is the file.\n");
            EXPECT_EQ(runjobon(path, "", false, {.blocksize = bs, .list = true}),
                      (outcome{0, "sample.bin: parts 1-3, last 3: complete\n", ""}));
        }
    }
}

}  // namespace
