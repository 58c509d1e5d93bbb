// SPDX-License-Identifier: MIT
// Reads lines to judge, one a record: a form letter ('u' classic, 'b'
// base64), a space and the line in hex. Each goes through the whole decoder
// between a begin line and an end line, handed over whole and in small
// pieces, and the answer is printed: "ok HEX" with the decoded bytes in
// hex, or "bad" when every way says the line is damaged, or "differ".
#include <cstdio>
#include <iostream>
#include <string>

#include "harness.h"

namespace {

std::string unhex(const std::string &h)
{
    std::string s;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
}

std::string hex(const std::string &s)
{
    std::string h;
    char b[3];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02x", c);
        h += b;
    }
    return h;
}

}  // namespace

int main()
{
    std::string record;
    while (std::getline(std::cin, record)) {
        bool classic = record[0] == 'u';
        std::string text = std::string(classic ? "begin 644 f\n" : "begin-base64 644 f\n") +
                           unhex(record.substr(2)) + (classic ? "\nend\n" : "\n====\n");
        outcome first = rundecode({text});
        bool same = true;
        for (std::size_t piece : {1, 2, 5, 64})
            same = same && rundecode({text}, piece) == first;
        if (!same)
            std::cout << "differ\n";
        else if (first.status == 0)
            std::cout << "ok " << hex(first.out) << "\n";
        else if (first.err == "partjoin: part # 1 is damaged at line 2\n")
            std::cout << "bad\n";
        else
            std::cout << "other " << first.err;
    }
    return 0;
}
