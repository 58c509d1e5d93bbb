// SPDX-License-Identifier: MIT
// Mailboxes beyond 2 GiB and 4 GiB: body positions must not be cut to 32
// bits. The file is sparse, so it costs no disk, only the reading of zeros.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "cli.h"
#include "fixtures.h"
#include "harness.h"

namespace {

TEST(Large, PartsBeyond2And4GiB)
{
    std::string path = tempfile(msg("lunch?", "Shall we?\n"));
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    auto put = [&](off_t at, const std::string &bytes) {
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    };
    const off_t gib = off_t{1} << 30;
    put(2 * gib + 100, msg("part 2 of 2 big.bin (last)", "M222\n"));
    put(4 * gib + 100, msg("part 1 of 2 big.bin", "M111\n"));
    close(fd);

    const outcome want{0, "M111\nM222\n",
                       "partjoin: found part # 2\npartjoin: found part # 1\n"
                       "partjoin: writing part 1\npartjoin: writing part 2\n"};
    EXPECT_EQ(runcli({"big.bin", path, "-v"}), want) << "mapped";
    EXPECT_EQ(runjobon(path, "big.bin", true, {.usemap = false}), want) << "read()";
    unlink(path.c_str());
}

}  // namespace
