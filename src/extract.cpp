// SPDX-License-Identifier: MIT
// --extract: one walk finds every set, as --list's does; each complete set
// is then decoded in one pass into a temporary file of the directory, which
// gets its name only once the whole file is there. Names come from
// subjects that anyone could have written: only a plain name is used, and
// nothing that exists is replaced, a symlink included.

#include "extract.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

int (*extractwritefault)(std::size_t written) = nullptr;

bool plainname(std::string_view name, bool windows)
{
    if (name.empty() || name.size() > 255 || name == "." || name == "..")
        return false;
    for (char ch : name) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\')
            return false;
    }
    if (!windows)
        return true;
    if (name.back() == '.' || name.back() == ' ')
        return false;
    // Windows opens the device for "con.txt" and "CON .zip" alike.
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.remove_suffix(1);
    char up[5] = {};
    if (base.size() != 3 && base.size() != 4)
        return true;
    for (std::size_t i = 0; i < base.size(); i++)
        up[i] = base[i] >= 'a' && base[i] <= 'z' ? static_cast<char>(base[i] - 'a' + 'A') : base[i];
    std::string_view u(up, base.size());
    if (u == "CON" || u == "PRN" || u == "AUX" || u == "NUL")
        return false;
    return !(u.size() == 4 && (u.starts_with("COM") || u.starts_with("LPT")) && u[3] >= '0' && u[3] <= '9');
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8len(std::string_view s, std::size_t i)
{
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    if (n == 0 || i + n > s.size())
        return 0;
    for (std::size_t k = 1; k < n; k++)
        if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80)
            return 0;
    unsigned char c1 = static_cast<unsigned char>(n > 1 ? s[i + 1] : 0);
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 >= 0xa0) || (c == 0xf0 && c1 < 0x90) || (c == 0xf4 && c1 >= 0x90))
        return 0;
    return n;
}

}  // namespace

std::string shownname(std::string_view name)
{
    std::string r;
    for (std::size_t i = 0; i < name.size();) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        std::size_t n = utf8len(name, i);
        if (n == 0 || c < 0x20 || c == 0x7f || c == '/' || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            r += hex;
            i++;
        } else {
            r.append(name.substr(i, n));
            i += n;
        }
    }
    return r;
}

int openoutdir(outdir *od, const char *path, char *why)
{
    od->path = path;
    od->fd = -1;
    struct stat st;
    int err = 0;
    if (stat(path, &st) != 0)
        err = errno;
    else if (!S_ISDIR(st.st_mode))
        err = ENOTDIR;
#ifndef _WIN32
    else if ((od->fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0)
        err = errno;
    mode_t mask = umask(0);
    umask(mask);
    od->umask = mask;
#else
    od->umask = 0;
#endif
    if (err) {
        std::snprintf(why, WHYLEN, "can't use \"%s\": %s", path, std::strerror(err));
        return 0;
    }
    return 1;
}

namespace {

// The temporary file being written, for the signal handler and exit.
char livetemp[512];
volatile std::sig_atomic_t templive = 0;
#ifndef _WIN32
int tempdirfd = -1;
#endif

void removetemp()
{
    if (!templive)
        return;
#ifdef _WIN32
    _unlink(livetemp);
#else
    unlinkat(tempdirfd, livetemp, 0);
#endif
    templive = 0;
}

extern "C" void ontermsignal(int sig)
{
    removetemp();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void catchsignals()
{
    static bool registered = false;
    if (!registered)
        std::atexit(removetemp);
    registered = true;
#ifdef _WIN32
    std::signal(SIGINT, ontermsignal);
    std::signal(SIGTERM, ontermsignal);
#else
    struct sigaction sa {};
    sa.sa_handler = ontermsignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction old {};
        // A signal the caller ignores stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN && old.sa_handler != ontermsignal)
            sigaction(sig, &sa, nullptr);
    }
#endif
}

std::string joinpath(const outdir *od, std::string_view name)
{
    std::string p = od->path;
    if (!p.empty() && p.back() != '/')
        p += '/';
    return p.append(name);
}

// The decoded bytes into the temporary file; the first failure is kept.
struct filesink {
    int fd;
    int err;
    std::size_t written;
};

void putfile(void *ctx, const char *p, std::size_t n)
{
    filesink *f = static_cast<filesink *>(ctx);
    while (n != 0 && f->err == 0) {
        if (extractwritefault) {
            if (int e = extractwritefault(f->written)) {
                f->err = e;
                return;
            }
        }
#ifdef _WIN32
        int w = _write(f->fd, p, n > 1u << 30 ? 1u << 30 : static_cast<unsigned>(n));
#else
        ssize_t w = write(f->fd, p, n);
#endif
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            f->err = w < 0 ? errno : ENOSPC;
            return;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
        f->written += static_cast<std::size_t>(w);
    }
}

// A new temporary file in the directory, 0600, never one that was there.
int opentemp(const outdir *od)
{
    static unsigned counter = 0;
    for (int tries = 0; tries < 100; tries++) {
#ifdef _WIN32
        std::snprintf(livetemp, sizeof livetemp, "%s/.partjoin-%d-%u.tmp", od->path, _getpid(), counter++);
        int fd = _open(livetemp, _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
        std::snprintf(livetemp, sizeof livetemp, ".partjoin-%ld-%u.tmp", static_cast<long>(getpid()), counter++);
        tempdirfd = od->fd;
        int fd = openat(od->fd, livetemp, O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600);
#endif
        if (fd >= 0) {
            templive = 1;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

void closefile(int fd)
{
#ifdef _WIN32
    _close(fd);
#else
    close(fd);
#endif
}

// Gives the temporary file the first free name of NAME, NAME.1, NAME.2,
// ..., never replacing what is there; the chosen name goes to *chosen.
// 0 with errno set when none could be had.
int claimname(const outdir *od, const std::string &name, std::string *chosen)
{
    for (unsigned k = 0; k < 10000; k++) {
        char suffix[16] = "";
        if (k > 0)
            std::snprintf(suffix, sizeof suffix, ".%u", k);
        chosen->assign(name).append(suffix);
#ifdef _WIN32
        // rename never replaces an existing file here.
        std::string to = joinpath(od, *chosen);
        if (std::rename(livetemp, to.c_str()) == 0) {
            templive = 0;
            return 1;
        }
        if (errno != EEXIST && errno != EACCES)
            return 0;
#else
        int r = linkat(od->fd, livetemp, od->fd, chosen->c_str(), 0);
#ifdef RENAME_NOREPLACE
        // A file system without hard links may still rename without replacing.
        if (r != 0 && (errno == EPERM || errno == EOPNOTSUPP || errno == ENOTSUP || errno == EMLINK)) {
            r = renameat2(od->fd, livetemp, od->fd, chosen->c_str(), RENAME_NOREPLACE);
            if (r == 0) {
                templive = 0;
                return 1;
            }
        }
#endif
        if (r == 0) {
            removetemp();
            return 1;
        }
        if (errno != EEXIST)
            return 0;
#endif
    }
    errno = EEXIST;
    return 0;
}

#ifndef _WIN32
// The begin line's mode, less the umask, never set-id, sticky or writable
// by group or others.
unsigned filemode(const decoder *d, unsigned mask)
{
    unsigned long m = std::strtoul(decodemode(d), nullptr, 8);
    return static_cast<unsigned>(m) & 0777u & ~mask & ~0022u;
}
#endif

struct setwriting {
    decoder *d;
    const filesink *fs;
};

// Each part's start, until the set is damaged or its file can't be written.
int startsetpart(void *ctx, std::int32_t part)
{
    setwriting *sw = static_cast<setwriting *>(ctx);
    if (decodestopped(sw->d) || sw->fs->err != 0)
        return 0;
    decodepart(sw->d, part);
    return 1;
}

// Decodes the set in j->table into a file of od. The mailbox's own read
// errors are fatal (-1, message in j->why).
int writeset(job *j, outdir *od, const std::string &name, std::string *line, char *why)
{
    decoder *d = j->dec;
    int fd = opentemp(od);
    if (fd < 0) {
        std::snprintf(why, WHYLEN, "can't write in \"%s\": %s", od->path, std::strerror(errno));
        return 0;
    }
    filesink fs{fd, 0, 0};
    decodestart(d, 1, sink{putfile, &fs});
    decodetext(d);
    j->w.wholebody = true;
    const sink pieces = decodesink(d);
    setwriting sw{d, &fs};
    if (!writeparts(j, startsetpart, &sw, &pieces, d)) {
        closefile(fd);
        removetemp();
        return -1;
    }
    int ok = fs.err == 0 && decodefinish(d, why, WHYLEN) && fs.err == 0;
    std::string shown = shownname(name);
    if (ok) {
        if (j->verbose)
            report(&j->says, "decoding %s (mode %s)", shownname(decodename(d)).c_str(), decodemode(d));
#ifndef _WIN32
        if (fchmod(fd, filemode(d, od->umask)) != 0)
            fs.err = errno;
#endif
        if (fs.err == 0 &&
#ifdef _WIN32
            _close(fd) != 0
#else
            close(fd) != 0
#endif
        )
            fs.err = errno;
        fd = -1;
        std::string chosen;
        if (fs.err == 0 && !claimname(od, name, &chosen))
            fs.err = errno;
        if (fs.err == 0) {
            *line = shown + ": written " + joinpath(od, shownname(chosen)) + " (" + std::to_string(fs.written) +
                    " bytes)";
            return 1;
        }
    }
    if (fd >= 0)
        closefile(fd);
    removetemp();
    if (fs.err != 0)
        std::snprintf(why, WHYLEN, "error writing %s: %s", joinpath(od, shown).c_str(), std::strerror(fs.err));
    return 0;
}

}  // namespace

int extractfiles(inventory *inv, job *j, outdir *od, const sink *out, int *failed)
{
    catchsignals();
    *failed = 0;
    // A pipe can't be read again: its bodies are kept as it is walked.
    j->keepall = true;
    if (!takeinventory(inv, j))
        return 0;
    std::vector<std::int32_t> parts;
    char why[WHYLEN];
    for (const std::string &name : inv->names) {
        std::string shown = shownname(name);
        int complete = exactverdict(inv, name, &parts, j->verbose ? &j->says : nullptr, j->verbose, why);
        std::string line;
        if (!complete) {
            putlistline(out, shown, parts, inv->table.total, why);
            continue;
        }
        if (!plainname(name,
#ifdef _WIN32
                       true
#else
                       false
#endif
                       )) {
            line = shown + ": unsafe name, not written";
            *failed = 1;
        } else {
            j->table = inv->table;
            if (!checkoperands(j))
                return 0;
            int r = writeset(j, od, name, &line, why);
            if (r < 0)
                return 0;
            if (r == 0) {
                line = shown + ": " + why;
                *failed = 1;
            }
        }
        line += '\n';
        sinkput(out, line.data(), line.size());
    }
    return 1;
}
