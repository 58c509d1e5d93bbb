// SPDX-License-Identifier: MIT
#include "harness.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

#include "inventory.h"
#include "partjoin.h"

namespace {

outcome *current;
struct fatal {};

}  // namespace

void (*onmessage)(const std::string &line);

void error(int die, const char *fmt, ...)
{
    char msg[4096];
    std::va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    current->err += std::string("partjoin: ") + msg + "\n";
    if (onmessage)
        onmessage(std::string("partjoin: ") + msg);
    if (die)
        throw fatal{};
}

void emit(const char *p, std::size_t n) { current->out.append(p, n); }

std::string tempfile(const std::string &bytes)
{
    const char *dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/partjoin-test-XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            throw std::runtime_error("write failed");
        done += static_cast<std::size_t>(n);
    }
    close(fd);
    return path;
}

outcome runjobon(const std::string &path, const std::string &file, bool verbose, jobopts o)
{
    static textstream stream;
    outcome result;
    current = &result;
    if (!tsopen(&stream, path.c_str(), o.blocksize, o.usemap))
        throw std::runtime_error("can't open " + path);
    box.format = o.mbox ? MBOX : GUESS;
    try {
        if (o.list)
            listfiles(&stream);
        else if (o.decode)
            extract(&stream, file.c_str(), verbose, decodeout);
        else
            extract(&stream, file.c_str(), verbose);
    } catch (const fatal &) {
        result.status = 1;
    }
    tsclose(&stream);
    current = nullptr;
    return result;
}

outcome runjob(const std::string &mailbox, const std::string &file, bool verbose, jobopts o)
{
    std::string path = tempfile(mailbox);
    outcome result = runjobon(path, file, verbose, o);
    unlink(path.c_str());
    return result;
}

outcome runlist(const std::string &mailbox, std::size_t blocksize, bool mbox)
{
    return runjob(mailbox, "", false, {.blocksize = blocksize, .mbox = mbox, .list = true});
}

outcome rundecode(const std::vector<std::string> &bodies, std::size_t piece)
{
    outcome result;
    current = &result;
    char why[WHYLEN];
    for (int writing = 0; writing <= 1 && result.status == 0; writing++) {
        decodestart(writing, emit);
        for (std::size_t i = 0; i < bodies.size() && !decodestopped(); i++) {
            decodepart(static_cast<std::int32_t>(i + 1));
            const std::string &b = bodies[i];
            std::size_t step = piece == 0 ? b.size() : piece;
            for (std::size_t at = 0; at < b.size(); at += step)
                decodepiece(b.data() + at, std::min(step, b.size() - at));
        }
        if (!decodefinish(why, sizeof why)) {
            result.err = std::string("partjoin: ") + why + "\n";
            result.status = 1;
        }
    }
    current = nullptr;
    return result;
}
