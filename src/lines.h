// SPDX-License-Identifier: MIT
// Reading a stream as lines, for the framings. A line is everything up to
// and including its newline. Only its first LINEHEAD delivered bytes are
// ever looked at, and a long line is skipped whole, so a piece in the
// middle of a line never passes for a line.
#ifndef PARTJOIN_LINES_H
#define PARTJOIN_LINES_H

#include <cstddef>
#include <string_view>

#include "textstream.h"

// Moves past the end of the current line.
void skipline(textstream *pf);

// Copies the first delivered bytes of the current line into dst, at most cap
// of them and up to its newline included; returns how many. The rest of a
// longer line is skipped, unless skiprest is clear.
std::size_t readhead(textstream *pf, char *dst, std::size_t cap, bool skiprest = true);

// Consumes the delivered bytes at the read position as long as they match
// text; returns how many did.
std::size_t matchtext(textstream *pf, std::string_view text);

// Whether the delivered bytes at the read position begin with text: 1 or 0,
// or -1 when the window ends (or a CR comes) before it can tell. Most lines
// that begin with a letter of text are told apart without being copied.
int beginshere(textstream *pf, std::string_view text);

#endif
