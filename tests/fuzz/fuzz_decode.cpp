// SPDX-License-Identifier: MIT
// The decoder alone on text made of the fuzzer's bytes. The first byte
// picks the form of a begin line put first (or none) and the size of the
// pieces the text is handed over in; 0x01 bytes cut the rest into part
// bodies. Both passes must agree with the plain reference decoder: the
// same bytes, or the same message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    static const char *const begins[] = {"", "begin 644 f\n", "begin-base64 644 f\n", ""};
    static const std::size_t pieces[] = {0, 1, 2, 3, 5, 61, 64, 4097};
    std::string text = begins[data[0] & 3];
    std::size_t piece = pieces[(data[0] >> 2) & 7];
    std::vector<std::string> bodies;
    for (std::size_t i = 1; i < size; i++) {
        if (data[i] == 0x01) {
            bodies.push_back(text);
            text.clear();
        } else {
            text += static_cast<char>(data[i]);
        }
    }
    bodies.push_back(text);
    outcome got = rundecode(bodies, piece), want = referencedecode(bodies);
    if (!(got == want)) {
        std::fprintf(stderr, "differs from the reference\ngot:\n%s%s\nwant:\n%s%s\n", got.err.c_str(), got.out.c_str(),
                     want.err.c_str(), want.out.c_str());
        std::abort();
    }
    return 0;
}
