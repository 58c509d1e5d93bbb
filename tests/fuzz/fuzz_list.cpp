// SPDX-License-Identifier: MIT
// --list over a mailbox made of the fuzzer's bytes. The first byte picks
// --exact, --mbox, the read block size and read() in place of mapped
// windows; the rest is the mailbox.
//
// Beyond not crashing: a mailbox held in a file lists with status 0 and
// nothing on standard error, unless it can't be read, as a join finds too;
// threads and small chunks list it as one thread does; and each line
// states what a join of that name does, its verdict and the part numbers
// it finds, however the walks for different names part at separators
// inside headers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "harness.h"

namespace {

[[noreturn]] void broken(const char *what, const std::string &detail)
{
    std::fprintf(stderr, "invariant broken: %s\n%s\n", what, detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::string input(reinterpret_cast<const char *>(data), size);
    bool exact = input[0] & 1;
    bool mbox = input[0] & 2;
    static const std::size_t blocksizes[] = {0, 1, 3, 64};
    std::size_t blocksize = blocksizes[(input[0] >> 2) & 3];
    bool usemap = !(input[0] & 16);
    // Threads, and the chunks they split the mailbox and its forks into,
    // from the input's length and a byte in its middle.
    int jobs = 1 + static_cast<int>(size % 4);
    std::int64_t chunk = 1 + static_cast<unsigned char>(input[size / 2]) % 64;
    std::string mailbox = input.substr(1);

    outcome one = runjob(mailbox, "", false, {.mbox = mbox, .list = true, .exact = exact});
    if (one.status != 0) {
        // A mailbox that can't be read (compressed data that is damaged)
        // fails as the join of a name no word can hold fails, and lists
        // nothing.
        outcome join = runjob(mailbox, "no such name", false, {.mbox = mbox, .exact = exact});
        // Each run reads its own temporary file: its name is left out.
        auto unnamed = [](std::string err) {
            std::size_t open = err.find('"'), close = err.find('"', open + 1);
            return open == std::string::npos || close == std::string::npos ? err : err.erase(open, close - open + 1);
        };
        if (one.status != join.status || unnamed(one.err) != unnamed(join.err) || !one.out.empty())
            broken("--list failed where the join did not", one.err + "\nthe join:\n" + join.err);
        return 0;
    }
    if (!one.err.empty())
        broken("--list said something on standard error", one.err);
    outcome split = runjob(mailbox, "", false,
                           {.blocksize = blocksize, .mbox = mbox, .list = true, .usemap = usemap, .exact = exact, .jobs = jobs, .chunk = chunk});
    if (!(split == one))
        broken("--list on threads differs from one thread",
               std::to_string(jobs) + " jobs, chunk " + std::to_string(chunk) + "\ngot:\n" + split.out + "\nwant:\n" + one.out);
    for (const listline &l : parselist(one.out)) {
        outcome join = runjob(mailbox, l.name, true, {.mbox = mbox, .exact = exact});
        if (l.verdict != joinverdict(join) || l.parts != foundranges(join.err))
            broken("a line of --list is not what the join of its name does",
                   l.name + ": parts " + l.parts + ": " + l.verdict + "\nthe join:\n" + join.err);
    }
    return 0;
}
