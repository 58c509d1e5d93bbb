// SPDX-License-Identifier: MIT
// zcatprobe FILE: FILE's text through the decompressors to standard output,
// as the tool reads a compressed mailbox: for timing beside gzip -dc and the
// like, and for trying a file by hand.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "decompress.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: zcatprobe FILE\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    char head[ZMAGIC];
    long n = read(fd, head, sizeof head);
    int format = zformat(reinterpret_cast<unsigned char *>(head), n > 0 ? static_cast<std::size_t>(n) : 0);
    if (format == ZPLAIN) {
        std::fprintf(stderr, "zcatprobe: %s: not compressed\n", argv[1]);
        return 1;
    }
    auto z = std::make_unique<zreader>();
    zstart(z.get(), fd, format, head, static_cast<std::size_t>(n));
    // The size of the stream's own read buffer, which the tool fills.
    static char out[128 * 1024];
    long got;
    int err = 0;
    while ((got = zread(z.get(), out, sizeof out, &err)) > 0)
        if (write(1, out, static_cast<std::size_t>(got)) != got) {
            std::perror("write");
            return 1;
        }
    zend(z.get());
    if (got < 0) {
        const char *text = zerrtext(err, format);
        std::fprintf(stderr, "zcatprobe: error reading \"%s\": %s\n", argv[1], text ? text : std::strerror(err));
        return 1;
    }
    return 0;
}
