// SPDX-License-Identifier: MIT
// The subject grammar on any bytes: the text up to the first newline names
// the file, the rest is the subject. What qualifies must begin with the word
// "part" and hold the file name in a later word.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "partjoin.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    std::size_t nl = input.find('\n');
    std::string_view file = nl == std::string_view::npos ? std::string_view{} : input.substr(0, nl);
    std::string_view subj = nl == std::string_view::npos ? input : input.substr(nl + 1);
    std::int32_t part = 0;
    int last = -1;
    if (parsesubj(subj, file, &part, &last)) {
        std::size_t start = subj.find_first_not_of(' ');
        if (subj.substr(start, 5) != "part " || subj.find(file, start + 5) == std::string_view::npos)
            std::abort();
        if (last != 0 && last != 1)
            std::abort();
        if (last && subj.find("last") == std::string_view::npos)
            std::abort();
    }
    return 0;
}
