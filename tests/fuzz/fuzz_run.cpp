// SPDX-License-Identifier: MIT
// A whole run over a mailbox made of the fuzzer's bytes. The first byte
// picks -v, the read block size, --decode, --mbox, read() in place of
// mapped windows and line searches in place of the stream's scan for mbox
// line starts; the bytes up to the first newline within the next 33 name
// the file, the rest is the mailbox.
//
// Beyond not crashing, every run must agree with the byte-wise reference,
// and hold what must hold for any input: standard output carries only whole
// lines of the mailbox as delivered, nothing at all when the set is refused;
// every diagnostic is one line that begins "partjoin: "; the status is 0 or 1.
// With --decode, the run agrees with the plain reference decoder over the
// reference's join: status 0 means the bytes binascii's rules decode.
// (A line of an mbox body may have lost the '>' of a quoted From line.)
// A mailbox that the fuzzer made compressed is held to the same on its text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>

#include "decompress.h"
#include "harness.h"
#include "reference.h"

namespace {

[[noreturn]] void broken(const char *what, const std::string &detail)
{
    std::fprintf(stderr, "invariant broken: %s\n%s\n", what, detail.c_str());
    std::abort();
}

// Every piece of out up to a newline is a line of the mailbox, but for a
// last line without a newline, which the next part's first line may follow.
void checklines(const std::string &stored, const std::string &out)
{
    std::string d = delivered(stored);
    std::set<std::string_view> lines;
    std::string_view unended;
    for (std::size_t p = 0; p < d.size();) {
        std::size_t nl = d.find('\n', p);
        std::size_t end = nl == std::string::npos ? d.size() : nl + 1;
        lines.insert(std::string_view(d).substr(p, end - p));
        if (nl == std::string::npos)
            unended = std::string_view(d).substr(p);
        p = end;
    }
    std::string_view rest(out);
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::size_t len = nl == std::string_view::npos ? rest.size() : nl + 1;
        std::string_view line = rest.substr(0, len);
        std::size_t quotes = line.find_first_not_of('>');
        bool unquoted = quotes != std::string_view::npos && line.substr(quotes, 5) == "From " &&
                        lines.count(">" + std::string(line));
        if (lines.count(line) || unquoted) {
            rest.remove_prefix(len);
        } else if (!unended.empty() && rest.substr(0, unended.size()) == unended) {
            rest.remove_prefix(unended.size());
        } else if (unended.size() > 1 && unended[0] == '>' && rest.substr(0, unended.size() - 1) == unended.substr(1)) {
            rest.remove_prefix(unended.size() - 1);
        } else {
            broken("output holds bytes that are no line of the mailbox", std::string(rest.substr(0, len)));
        }
    }
}

void checkerr(const std::string &err)
{
    for (std::size_t p = 0; p < err.size();) {
        std::size_t nl = err.find('\n', p);
        if (nl == std::string::npos)
            broken("diagnostic without a newline", err.substr(p));
        if (err.compare(p, 10, "partjoin: ") != 0)
            broken("diagnostic without the prefix", err.substr(p, nl - p));
        p = nl + 1;
    }
}

// The text a compressed mailbox holds, as the decompressors give it; *err
// set when they refuse it.
std::string unpacked(const std::string &packed, int *err)
{
    static zreader z;
    int fd = memfd_create("fuzz_run", 0);
    if (fd < 0 || write(fd, packed.data(), packed.size()) != static_cast<ssize_t>(packed.size()) || lseek(fd, 0, SEEK_SET) != 0)
        std::abort();
    std::string text;
    *err = zstart(&z, fd, zformat(reinterpret_cast<const unsigned char *>(packed.data()), packed.size()), nullptr, 0);
    char buf[65536];
    for (long n; !*err && (n = zread(&z, buf, sizeof buf, err)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    zend(&z);
    close(fd);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::string input(reinterpret_cast<const char *>(data), size);
    bool verbose = input[0] & 1;
    static const std::size_t blocksizes[] = {0, 1, 3, 64};
    std::size_t blocksize = blocksizes[(input[0] >> 1) & 3];
    bool decode = input[0] & 8;
    bool mbox = input[0] & 16;
    bool usemap = !(input[0] & 32);
    bool vectorfrom = !(input[0] & 64);
    std::size_t pipe = input[0] & 128 ? 1 + size % 61 : 0;  // through a pipe, in pieces of up to this many bytes
    // Threads, and the chunks a mailbox is split into for them, from the
    // input's length and a byte in its middle: an input always runs alike.
    int jobs = 1 + static_cast<int>(size % 4);
    std::int64_t chunk = 1 + static_cast<unsigned char>(input[size / 2]) % 64;
    std::string file, mailbox = input.substr(1);
    std::size_t nl = mailbox.find('\n');
    if (nl != std::string::npos && nl <= 32) {
        file = mailbox.substr(0, nl);
        file = file.substr(0, file.find('\0'));  // as it would come in argv
        mailbox.erase(0, nl + 1);
    }

    outcome got = runjob(mailbox, file, verbose, {.blocksize = blocksize, .mbox = mbox, .decode = decode, .usemap = usemap, .vectorfrom = vectorfrom, .pipe = pipe, .jobs = jobs, .chunk = chunk});
    if (got.status != 0 && got.status != 1)
        broken("status", std::to_string(got.status));
    checkerr(got.err);
    // A compressed mailbox is its text, or a read error with nothing written.
    if (zformat(reinterpret_cast<const unsigned char *>(mailbox.data()), mailbox.size()) != ZPLAIN) {
        int zerr = 0;
        std::string text = unpacked(mailbox, &zerr);
        // (A fatal part may stop the run before the damage: no bytes either.)
        if (zerr) {
            if (got.status != 1 || !got.out.empty())
                broken("damaged compressed data gave output or status 0", got.err + got.out);
            return 0;
        }
        mailbox = text;
    }
    if (decode) {
        outcome want = referencedecoded(mailbox, file, verbose, mbox);
        if (!(got == want))
            broken("--decode differs from the reference", "got:\n" + got.err + got.out + "\nwant:\n" + want.err + want.out);
        return 0;
    }
    checklines(mailbox, got.out);
    bool refused = got.err.find("didn't get last part") != std::string::npos ||
                   got.err.find("is missing") != std::string::npos || got.err.find("got part #") != std::string::npos;
    if (refused && !got.out.empty())
        broken("output written for a refused set", got.err);
    outcome want = reference(mailbox, file, verbose, mbox);
    if (!(got == want))
        broken("differs from the reference", "got:\n" + got.err + got.out + "\nwant:\n" + want.err + want.out);
    return 0;
}
