// SPDX-License-Identifier: MIT
// The Subject of an mbox message or a message file as mail programs write
// it: folded over several lines and holding RFC 2047 encoded words. MMDF
// subjects are read as they stand and never come here.
//
// The field is the text after "Subject:" and every line after it that
// begins with a space or a tab, each line break between them removed (the
// white space kept) and the newline of its last line kept, so that a
// one-line subject is the text it was. Its first SUBJRAW bytes are decoded:
// encoded words =?charset?B?text?= and =?charset?Q?text?= of a charset
// named UTF-8, US-ASCII or ISO-8859-1 (any case, an RFC 2231 *lang
// suffix allowed) become UTF-8, wherever they stand, and white space
// between two decoded words goes. A word that is not well formed stays as
// written: bad base64, a bad =XX, another charset, no closing ?=, white
// space inside it (so also one that a fold split), or, for UTF-8 and
// US-ASCII, bytes that are not UTF-8. The first SUBJMAX bytes of what that
// gives are the subject, the same as the line head of an unfolded,
// unencoded Subject line holds.
#ifndef PARTJOIN_SUBJECT_H
#define PARTJOIN_SUBJECT_H

#include <cstddef>
#include <string_view>

#include "partjoin.h"

inline constexpr std::size_t SUBJMAX = LINEHEAD - 8;  // what follows "Subject:" in a line head
inline constexpr std::size_t SUBJRAW = 8 * 1024;      // bytes of a field that are decoded

// Decodes the encoded words of an unfolded field raw into out; returns the
// length of the whole result, of which the first cap bytes are written.
std::size_t decodesubject(std::string_view raw, char *out, std::size_t cap);

// Just past the head of a Subject line, read by readhead with a cap of
// LINEHEAD and without skipping the rest (head: its bytes after
// "Subject:"): reads the rest
// of the field, unfolds and decodes it into subj (SUBJMAX bytes) and
// returns the length. The stream is left just past the field's last line.
std::size_t readsubject(textstream *pf, std::string_view head, char *subj);

#endif
