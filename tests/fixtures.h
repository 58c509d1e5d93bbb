// SPDX-License-Identifier: MIT
// Small mailboxes built in code, so that each test shows its bytes.
#ifndef PARTJOIN_TESTS_FIXTURES_H
#define PARTJOIN_TESTS_FIXTURES_H

#include <string>

inline const std::string SEP = "\x01\x01\x01\x01\n";

// One MMDF message: separator, header with the subject, empty line, body, separator.
inline std::string msg(const std::string &subject, const std::string &body)
{
    return SEP + "From: poster@example.org\nSubject: " + subject + "\nLines: 3\n\n" + body + SEP;
}

// One mbox message: From line, header with the subject, empty line, body and
// the empty line that mbox writers put after every message.
inline std::string mboxmsg(const std::string &subject, const std::string &body)
{
    return "From poster@example.org Mon Mar  3 10:00:00 1997\nFrom: poster@example.org\nSubject: " + subject +
           "\n\n" + body + "\n";
}

// Every LF preceded by a CR, as a DOS mailbox stores it.
inline std::string crlf(const std::string &s)
{
    std::string r;
    for (char c : s) {
        if (c == '\n')
            r += '\r';
        r += c;
    }
    return r;
}

#endif
