// SPDX-License-Identifier: MIT
// Small mailboxes built in code, so that each test shows its bytes.
#ifndef PARTJOIN_TESTS_FIXTURES_H
#define PARTJOIN_TESTS_FIXTURES_H

#include <string>
#include <vector>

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

// Lines as uuencode writes them, 45 bytes a line, backquotes for zeros.
inline std::vector<std::string> uulines(const std::string &data)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < data.size(); at += 45) {
        std::string chunk = data.substr(at, 45), l(1, static_cast<char>(' ' + chunk.size()));
        chunk.resize((chunk.size() + 2) / 3 * 3, '\0');
        for (std::size_t i = 0; i < chunk.size(); i += 3) {
            unsigned v = static_cast<unsigned char>(chunk[i]) << 16 | static_cast<unsigned char>(chunk[i + 1]) << 8 |
                         static_cast<unsigned char>(chunk[i + 2]);
            for (int k = 18; k >= 0; k -= 6)
                l += static_cast<char>((v >> k & 63) == 0 ? '`' : ' ' + (v >> k & 63));
        }
        lines.push_back(l + "\n");
    }
    return lines;
}

inline std::vector<std::string> b64lines(const std::string &data)
{
    static const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < data.size(); at += 45) {
        std::string chunk = data.substr(at, 45), l;
        for (std::size_t i = 0; i < chunk.size(); i += 3) {
            unsigned v = static_cast<unsigned char>(chunk[i]) << 16;
            if (i + 1 < chunk.size())
                v |= static_cast<unsigned char>(chunk[i + 1]) << 8;
            if (i + 2 < chunk.size())
                v |= static_cast<unsigned char>(chunk[i + 2]);
            for (std::size_t k = 0; k < 4; k++)
                l += i + k <= chunk.size() ? alphabet[v >> (18 - 6 * k) & 63] : '=';
        }
        lines.push_back(l + "\n");
    }
    return lines;
}

#endif
