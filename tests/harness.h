// SPDX-License-Identifier: MIT
// Runs the whole job in-process on a mailbox given as bytes, as the program
// would, and reports what it wrote and how it ended.
#ifndef PARTJOIN_TESTS_HARNESS_H
#define PARTJOIN_TESTS_HARNESS_H

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

struct outcome {
    int status = 0;
    std::string out;  // standard output
    std::string err;  // standard error, "partjoin: " lines as the program prints them
    bool operator==(const outcome &) const = default;
};
// How a test failure shows an outcome: its status and both texts.
void PrintTo(const outcome &o, std::ostream *os);

// How a job is run in-process.
struct jobopts {
    std::size_t blocksize = 0;  // bytes of each read and mapped window; 0: the program's own
    bool mbox = false;          // as --mbox
    bool decode = false;        // as --decode
    bool list = false;          // as --list (file is not used)
    bool usemap = true;         // false: read() a regular file instead of mapping it
    bool vectorfrom = true;     // false: mbox line starts found by line searches, not in the stream's scan
    bool exact = false;         // as --exact
    const char *extract = nullptr;  // as --extract DIR (file is not used): status 1 also when a set failed
    std::size_t pipe = 0;       // runjob: not 0, the mailbox comes through a pipe, written in pieces of up to this many bytes
    const char *compress = nullptr;  // runjob: the command (stdin to stdout) that compresses the mailbox first
    int jobs = 1;               // as --jobs=N: runjobsonpaths reads up to N mailboxes at once
    std::int64_t chunk = 0;     // with jobs: not 0, a mailbox is split across threads into chunks of this size
};
outcome runjob(const std::string &mailbox, const std::string &file, bool verbose = false, jobopts o = {});
// The same on a mailbox file that is already there.
outcome runjobon(const std::string &path, const std::string &file, bool verbose = false, jobopts o = {});
// The same on several mailboxes, read in the order given.
outcome runjobsonpaths(const std::vector<std::string> &paths, const std::string &file, bool verbose = false,
                       jobopts o = {});

// When set, called with each diagnostic line (without its newline) as the
// job prints it, before a fatal one ends the job.
extern void (*onmessage)(const std::string &line);

// Both passes of the decoder over part bodies held in memory, each handed
// over in pieces of piece bytes (0: whole); status 1 and the message when
// it refuses them.
outcome rundecode(const std::vector<std::string> &bodies, std::size_t piece = 0);

// Runs the inventory (partjoin --list, with --mbox when mbox is set) on a
// mailbox given as bytes.
outcome runlist(const std::string &mailbox, std::size_t blocksize = 0, bool mbox = false);

// text through command, a compressor that reads standard input and writes
// standard output ("gzip -c").
std::string compressed(const std::string &text, const char *command);

// The command that compresses in format (decompress.h), when this build
// reads that format and the tool is installed; else nullptr. compressors:
// each of them.
const char *compressor(int format);
std::vector<const char *> compressors();

// The lines of --list, and what a join of each name says: its verdict
// ("complete", or its fatal message without "partjoin: ") and, from its
// -v lines, the distinct part numbers it found ("1-3,5"), as --list
// states them.
struct listline {
    std::string name, parts, last, verdict;
};
std::vector<listline> parselist(const std::string &out);
std::string joinverdict(const outcome &join);
std::string foundranges(const std::string &err);

// Writes bytes to a new temporary file and returns its path.
std::string tempfile(const std::string &bytes);

#endif
