#include "harness.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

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

outcome runjobon(const std::string &path, const std::string &file, bool verbose,
                 std::size_t blocksize, bool usemap)
{
    static textstream stream;
    outcome result;
    current = &result;
    if (!tsopen(&stream, path.c_str(), blocksize, usemap))
        throw std::runtime_error("can't open " + path);
    try {
        extract(&stream, file.c_str(), verbose);
    } catch (const fatal &) {
        result.status = 1;
    }
    tsclose(&stream);
    current = nullptr;
    return result;
}

outcome runjob(const std::string &mailbox, const std::string &file, bool verbose,
               std::size_t blocksize, bool usemap)
{
    std::string path = tempfile(mailbox);
    outcome result = runjobon(path, file, verbose, blocksize, usemap);
    unlink(path.c_str());
    return result;
}
