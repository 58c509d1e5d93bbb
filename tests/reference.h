// A second, deliberately simple statement of what partjoin does: it reads
// the mailbox as one string, byte by byte, with no blocks, windows or
// seeks. Tests and fuzzers hold the real thing to it.
#ifndef PARTJOIN_TESTS_REFERENCE_H
#define PARTJOIN_TESTS_REFERENCE_H

#include <string>

#include "harness.h"

// mbox reads the mailbox as mbox whatever it holds, as --mbox does.
outcome reference(const std::string &stored, const std::string &file, bool verbose, bool mbox = false);

// The mailbox as the stream delivers it: CR dropped, cut at the first Ctrl-Z.
std::string delivered(const std::string &stored);

#endif
