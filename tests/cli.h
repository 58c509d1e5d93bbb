// SPDX-License-Identifier: MIT
// Runs the built partjoin binary and collects what it printed.
#ifndef PARTJOIN_TESTS_CLI_H
#define PARTJOIN_TESTS_CLI_H

#include <string>
#include <vector>

#include "harness.h"

enum class stdoutto { capture, devfull, closed };

// Status is the exit status, or 128 plus the signal that ended the process.
// tmpdir, when given, is the TMPDIR it runs with.
outcome runcli(const std::vector<std::string> &args, stdoutto where = stdoutto::capture, const char *tmpdir = nullptr);

// Runs partjoin [--mbox] FILE MAILBOX [-v] on a mailbox given as bytes.
outcome runon(const std::string &mailbox, const std::string &file, bool verbose = false,
              stdoutto where = stdoutto::capture, bool mbox = false);

std::string slurp(const std::string &path);

// The argument vector of the built binary run with args, for execv; it
// points into store, which must outlive it.
std::vector<char *> argvof(const std::vector<std::string> &args, std::vector<std::string> *store);

#endif
