// SPDX-License-Identifier: MIT
// The decompressors on any bytes, as a file that holds them. What comes out
// must not depend on the size of the reads (but for how much of the text
// before an error comes out), an error must be one the reader names, and a
// file that reads to a clean end must not read to one without its last
// byte: a cut is never a short success.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "decompress.h"

namespace {

struct result {
    std::string text;
    int err;  // 0 after a clean end
};

// The first n bytes of data through zformat, zstart and zread, cap bytes a
// read; format ZPLAIN when no format's magic leads them.
result unpack(const std::uint8_t *data, std::size_t n, std::size_t cap, int *format)
{
    static zreader z;
    static char out[65536];
    int fd = memfd_create("fuzz_decompress", 0);
    if (fd < 0 || write(fd, data, n) != static_cast<ssize_t>(n) || lseek(fd, 0, SEEK_SET) != 0)
        std::abort();
    std::size_t head = n < ZMAGIC ? n : ZMAGIC;
    *format = zformat(data, head);
    result r{"", 0};
    if (*format != ZPLAIN) {
        lseek(fd, static_cast<off_t>(head), SEEK_SET);
        zstart(&z, fd, *format, reinterpret_cast<const char *>(data), head);
        long got;
        while ((got = zread(&z, out, cap, &r.err)) > 0) {
            if (static_cast<std::size_t>(got) > cap)
                std::abort();
            r.text.append(out, static_cast<std::size_t>(got));
        }
        if (got == 0)
            r.err = 0;
        zend(&z);
    }
    close(fd);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    int format;
    result big = unpack(data, size, 65536, &format);
    if (format == ZPLAIN || !zbuilt(format))
        return 0;
    if (big.err != 0 && big.err != ZCORRUPT && big.err != ZTRUNCATED && big.err != ENOMEM) {
        std::fprintf(stderr, "unexpected err %d\n", big.err);
        std::abort();
    }
    result small = unpack(data, size, 7, &format);
    std::size_t common = std::min(small.text.size(), big.text.size());
    if (small.err != big.err || (big.err == 0 && small.text != big.text) ||
        small.text.compare(0, common, big.text, 0, common) != 0) {
        std::fprintf(stderr, "reads of 7 bytes differ from reads of 64 KiB\n");
        std::abort();
    }
    if (big.err == 0 && unpack(data, size - 1, 65536, &format).err == 0 && format != ZPLAIN) {
        std::fprintf(stderr, "a clean end without the last byte\n");
        std::abort();
    }
    return 0;
}
