// Runs the whole job in-process on a mailbox given as bytes, as the program
// would, and reports what it wrote and how it ended.
#ifndef PARTJOIN_TESTS_HARNESS_H
#define PARTJOIN_TESTS_HARNESS_H

#include <cstddef>
#include <string>

struct outcome {
    int status = 0;
    std::string out;  // standard output
    std::string err;  // standard error, "partjoin: " lines as the program prints them
    bool operator==(const outcome &) const = default;
};

// blocksize 0 reads in the program's own block size; usemap false reads
// the file with read() instead of mapped windows.
outcome runjob(const std::string &mailbox, const std::string &file, bool verbose = false,
               std::size_t blocksize = 0, bool usemap = true);
// The same on a mailbox file that is already there.
outcome runjobon(const std::string &path, const std::string &file, bool verbose = false,
                 std::size_t blocksize = 0, bool usemap = true);

// When set, called with each diagnostic line (without its newline) as the
// job prints it, before a fatal one ends the job.
extern void (*onmessage)(const std::string &line);

// Writes bytes to a new temporary file and returns its path.
std::string tempfile(const std::string &bytes);

#endif
