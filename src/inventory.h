// SPDX-License-Identifier: MIT
// The inventory: the files a mailbox holds parts of, and what a join of
// each would give.
#ifndef PARTJOIN_INVENTORY_H
#define PARTJOIN_INVENTORY_H

#include <cstddef>
#include <string_view>

#include "partjoin.h"

// The file a part posting's subject names: the first word after the part
// number that is not "of", not a number and not a lone "/" or "-", without
// the brackets, quotes and punctuation around it. Empty when there is none.
std::string_view findname(std::string_view subj);

// Reads the mailbox once and writes a line for each file its part postings
// name, in order of its first posting: the part numbers a join of that name
// reads, its last part and its outcome. The outcome comes from the join's
// own rules, run over the stored postings.
void listfiles(textstream *pf);

// Part postings stored so far, for the progress line.
std::size_t countpostings();

#endif
