// SPDX-License-Identifier: MIT
// --extract: one walk finds every set, as --list's does; each complete set
// is then decoded in one pass into a temporary file of the directory, which
// gets its name only once the whole file is there. Names come from
// subjects that anyone could have written: only a plain name is used, and
// nothing that exists is replaced, a symlink included.

#include "extract.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <vector>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <condition_variable>
#include <mutex>
#include <unistd.h>
#endif

#include "ahead.h"
#include "decode.h"
#include "split.h"
#include "textstream.h"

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

// The temporary files being written, for the signal handler and exit: one
// for each set that workers decode at once, the first when the job does.
constexpr int TEMPSLOTS = 1 + 2 * MAXJOBS;
struct livetemp {
    char name[512];
    std::atomic<int> live{0};
};
livetemp temps[TEMPSLOTS];
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the flags");
#ifndef _WIN32
int tempdirfd = -1;
#endif

// Unmarked only once gone: a signal's handler that comes between the two
// on this thread removes it again, in vain, rather than leave it.
void removetemp(int slot)
{
    livetemp &t = temps[slot];
    if (!t.live)
        return;
#ifdef _WIN32
    _unlink(t.name);
#else
    unlinkat(tempdirfd, t.name, 0);
#endif
    t.live = 0;
}

// A worker counts itself in opening while it makes a temporary file and
// marks it live. A run that ends (a signal, exit) sets dying first and
// waits for the count to fall: a file made after it looked would be left.
// Workers block the signals, so that the handler never waits on its own
// thread.
std::atomic<int> dying{0}, opening{0};

void removetemps()
{
    dying = 1;
    while (opening != 0) {
    }
    for (int k = 0; k < TEMPSLOTS; k++)
        removetemp(k);
}

extern "C" void ontermsignal(int sig)
{
    removetemps();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void catchsignals()
{
    static bool registered = false;
    if (!registered)
        std::atexit(removetemps);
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

// A new temporary file in the directory, 0600, never one that was there,
// kept in slot for removal.
int opentemp(const outdir *od, int slot, bool worker)
{
    static std::atomic<unsigned> counter{0};
    livetemp &t = temps[slot];
    if (worker) {
        opening++;
        if (dying) {
            opening--;
            errno = EINTR;
            return -1;
        }
    }
    // Made and marked with no handler between: it would miss the file.
    signalmask mask;
    holdstopsignals(&mask);
    int fd = -1;
    for (int tries = 0; tries < 100 && fd < 0; tries++) {
#ifdef _WIN32
        std::snprintf(t.name, sizeof t.name, "%s/.partjoin-%d-%u.tmp", od->path, _getpid(), counter++);
        fd = _open(t.name, _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
        std::snprintf(t.name, sizeof t.name, ".partjoin-%ld-%u.tmp", static_cast<long>(getpid()), counter++);
        fd = openat(od->fd, t.name, O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600);
#endif
        if (fd >= 0)
            t.live = 1;
        else if (errno != EEXIST)
            break;
    }
    int err = errno;
    releasestopsignals(&mask);
    if (worker)
        opening--;
    errno = err;
    return fd;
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
int claimname(const outdir *od, const std::string &name, int slot, std::string *chosen)
{
    livetemp &t = temps[slot];
    for (unsigned k = 0; k < 10000; k++) {
        char suffix[16] = "";
        if (k > 0)
            std::snprintf(suffix, sizeof suffix, ".%u", k);
        chosen->assign(name).append(suffix);
#ifdef _WIN32
        // rename never replaces an existing file here.
        std::string to = joinpath(od, *chosen);
        if (std::rename(t.name, to.c_str()) == 0) {
            t.live = 0;
            return 1;
        }
        if (errno != EEXIST && errno != EACCES)
            return 0;
#else
        int r = linkat(od->fd, t.name, od->fd, chosen->c_str(), 0);
#ifdef RENAME_NOREPLACE
        // A file system without hard links may still rename without replacing.
        if (r != 0 && (errno == EPERM || errno == EOPNOTSUPP || errno == ENOTSUP || errno == EMLINK)) {
            r = renameat2(od->fd, t.name, od->fd, chosen->c_str(), RENAME_NOREPLACE);
            if (r == 0) {
                t.live = 0;
                return 1;
            }
        }
#endif
        if (r == 0) {
            removetemp(slot);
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

// A new temporary file of slot, and d decoding into it; 0 with why set.
int starttemp(const outdir *od, int slot, bool worker, decoder *d, filesink *fs, char *why)
{
    int fd = opentemp(od, slot, worker);
    if (fd < 0) {
        std::snprintf(why, WHYLEN, "can't write in \"%s\": %s", od->path, std::strerror(errno));
        return 0;
    }
    *fs = {fd, 0, 0};
    decodestart(d, 1, sink{putfile, fs});
    decodetext(d);
    return 1;
}

// The decoded file, its parts all in the temporary file of slot: checked
// whole, given its mode and closed. 0 with why set, the file removed.
int finishtemp(decoder *d, filesink *fs, const outdir *od, const std::string &shown, int slot, const reporter *says,
               char *why)
{
    int ok = fs->err == 0 && decodefinish(d, why, WHYLEN) && fs->err == 0;
    if (ok) {
        if (says)
            report(says, "decoding %s (mode %s)", shownname(decodename(d)).c_str(), decodemode(d));
#ifndef _WIN32
        if (fchmod(fs->fd, filemode(d, od->umask)) != 0)
            fs->err = errno;
#endif
        if (fs->err == 0 &&
#ifdef _WIN32
            _close(fs->fd) != 0
#else
            close(fs->fd) != 0
#endif
        )
            fs->err = errno;
    } else {
        closefile(fs->fd);
    }
    fs->fd = -1;
    if (ok && fs->err == 0)
        return 1;
    removetemp(slot);
    if (fs->err != 0)
        std::snprintf(why, WHYLEN, "error writing %s: %s", joinpath(od, shown).c_str(), std::strerror(fs->err));
    return 0;
}

// The finished file of slot under its name, or the first free NAME.N: its
// line, or 0 with why set and the file removed.
int nameset(const outdir *od, const std::string &name, int slot, std::size_t written, std::string *line, char *why)
{
    std::string chosen, shown = shownname(name);
    if (claimname(od, name, slot, &chosen)) {
        *line = shown + ": written " + joinpath(od, shownname(chosen)) + " (" + std::to_string(written) + " bytes)";
        return 1;
    }
    int err = errno;
    removetemp(slot);
    std::snprintf(why, WHYLEN, "error writing %s: %s", joinpath(od, shown).c_str(), std::strerror(err));
    return 0;
}

// Decodes the set in j->table into a file of od. The mailbox's own read
// errors are fatal (-1, message in j->why).
int writeset(job *j, outdir *od, const std::string &name, std::string *line, char *why)
{
    decoder *d = j->dec;
    filesink fs;
    if (!starttemp(od, 0, false, d, &fs, why))
        return 0;
    j->w.wholebody = true;
    const sink pieces = decodesink(d);
    setwriting sw{d, &fs};
    if (!writeparts(j, startsetpart, &sw, &pieces, d)) {
        closefile(fs.fd);
        removetemp(0);
        return -1;
    }
    if (!finishtemp(d, &fs, od, shownname(name), 0, j->verbose ? &j->says : nullptr, why))
        return 0;
    return nameset(od, name, 0, fs.written, line, why);
}

#ifndef _WIN32
// Sets decoded side by side: each worker decodes a whole set into a
// temporary file of its own, and the job names the files in --list's
// order, so that the names chosen and the lines are those of one thread.
// The job plans the sets a window ahead of its naming, so that what is
// held stays small however many sets there are. Sets whose bodies only
// the job holds (a pipe's), and -v's lines, stay with the job.
struct setjob {
    std::size_t nameat = 0;  // in inv->names
    const std::string *name = nullptr;
    std::vector<bodypart> parts;  // by part number
    int slot = 0;
    // Once done (under the pool's lock): 1 decoded, 0 failed, -1 the
    // mailbox couldn't be read; why says why.
    bool done = false;
    int result = 0;
    std::size_t written = 0;
    char why[WHYLEN] = {};
};

struct setpool {
    std::vector<setjob> ring;  // set k in ring[k % window]
    bodyreading how{};
    const outdir *od = nullptr;
    std::mutex m;
    std::condition_variable tojob, toworkers;
    std::size_t planned = 0;  // sets planned (under m)
    std::size_t next = 0;     // the set the next worker takes (under m)
    std::size_t naming = 0;   // the set the job names next (under m)
    std::size_t window = 0;   // sets planned ahead of it, each in its own slot
    std::size_t scan = 0;     // the name the job's planning looks at next
    bool stop = false;        // under m
    std::vector<std::unique_ptr<textstream>> streams;
    std::vector<std::unique_ptr<decoder>> decoders;
    crew workers;
    // The verdicts of the names ahead of the job, worked out side by side
    // a ring's worth at a time, name k's in verdicts[k % verdicts.size()]:
    // the lines of the sets found incomplete, which the job then prints,
    // and the complete ones, which the planning judges again for their
    // parts.
    // The planning looks no further ahead of the job than the ring.
    struct aheadverdict {
        std::size_t nameat = SIZE_MAX;
        bool complete = false;
        std::string line;
    };
    std::vector<aheadverdict> verdicts;
    std::size_t verdicted = 0;  // the names before this have theirs
    const inventory *inv = nullptr;
};

void decodeset(setpool *p, setjob *sj, textstream *pf, decoder *d)
{
    filesink fs;
    if (!starttemp(p->od, sj->slot, true, d, &fs, sj->why)) {
        sj->result = 0;
        return;
    }
    const sink pieces = decodesink(d);
    const char *open = nullptr;
    std::size_t expect = 0;
    sj->result = 1;
    for (std::size_t i = 1; i < sj->parts.size() && !decodestopped(d) && fs.err == 0; i++) {
        decodepart(d, static_cast<std::int32_t>(i));
        if (!readpartbody(sj->parts[i], p->how, pf, &open, sj->why, &pieces, &expect)) {
            sj->result = -1;
            break;
        }
    }
    if (open)
        tsclose(pf);
    if (sj->result < 0) {
        closefile(fs.fd);
        removetemp(sj->slot);
        return;
    }
    sj->result = finishtemp(d, &fs, p->od, shownname(*sj->name), sj->slot, nullptr, sj->why);
    sj->written = fs.written;
}

void setwork(setpool *p, std::size_t worker)
{
    for (;;) {
        setjob *sj;
        {
            std::unique_lock<std::mutex> lk(p->m);
            while (!p->stop && p->next >= p->planned)
                p->toworkers.wait(lk);
            if (p->stop)
                break;
            sj = &p->ring[p->next++ % p->window];
        }
        decodeset(p, sj, p->streams[worker].get(), p->decoders[worker].get());
        {
            std::lock_guard<std::mutex> lk(p->m);
            sj->done = true;
        }
        p->tojob.notify_one();
    }
}

void stopsets(setpool *p)
{
    {
        std::lock_guard<std::mutex> lk(p->m);
        p->stop = true;
    }
    p->toworkers.notify_all();
    joincrew(&p->workers);
    // Sets decoded past a fatal one are never named.
    for (std::size_t k = 0; k < p->window; k++)
        removetemp(1 + static_cast<int>(k));
}

void noteverdict(void *ctx, std::size_t k, int complete, const std::vector<std::int32_t> &parts, std::int32_t total,
                 const char *why)
{
    setpool *p = static_cast<setpool *>(ctx);
    setpool::aheadverdict *ms = &p->verdicts[k % p->verdicts.size()];
    ms->nameat = k;
    ms->complete = complete != 0;
    ms->line.clear();
    if (!complete) {
        const sink into{appendstring, &ms->line};
        putlistline(&into, shownname(p->inv->names[k]), parts, total, why);
    }
}

// Plans sets up to a window ahead of the naming, from the job's name at
// on: the complete sets with plain names, up to the first whose mailbox
// fails its check (the job meets that one itself). Leaves inv->table as
// it finds it no longer.
void planahead(setpool *p, inventory *inv, job *j, std::size_t at)
{
    std::vector<std::int32_t> parts;
    char why[WHYLEN];
    std::size_t end = std::min(inv->names.size(), at + p->verdicts.size());
    for (; p->planned < p->naming + p->window && p->scan < end; p->scan++) {
        if (p->scan == p->verdicted) {
            exactverdicts(inv, j, p->scan, end - p->scan, noteverdict, p);
            p->verdicted = end;
        }
        if (!p->verdicts[p->scan % p->verdicts.size()].complete)
            continue;
        const std::string &name = inv->names[p->scan];
        if (!exactverdict(inv, name, &parts, nullptr, 0, why) || !plainname(name, false))
            continue;
        j->table = inv->table;
        bool byjob = false;
        for (std::int32_t i = 1; i <= j->table.total; i++)
            byjob = byjob || j->table.kept[i] >= 0;
        if (byjob)
            continue;
        if (!checkoperands(j)) {
            p->scan = inv->names.size();
            break;
        }
        setjob *sj = &p->ring[p->planned % p->window];
        sj->nameat = p->scan;
        sj->name = &name;
        bodypartsof(j, &sj->parts);
        sj->slot = 1 + static_cast<int>(p->planned % p->window);
        sj->done = false;
        {
            std::lock_guard<std::mutex> lk(p->m);
            p->planned++;
        }
        p->toworkers.notify_one();
    }
}

// The workers, when the mailboxes are large enough for them; nullptr when
// one thread does as well.
std::unique_ptr<setpool> startsets(inventory *inv, job *j, const outdir *od)
{
    if (j->verbose || j->jobs == 1 || inv->names.size() < 2)
        return nullptr;
    bool large = false;
    for (std::int32_t op = 0; op < j->nops; op++)
        large = large || threadsworth(j, op);
    int workers = std::min<int>(workersfor(j), static_cast<int>(inv->names.size()));
    if (!large || workers < 2)
        return nullptr;
    std::unique_ptr<setpool> p(new setpool);
    p->how = bodyreadingof(j);
    p->od = od;
    p->window = static_cast<std::size_t>(2 * workers);
    p->ring.resize(p->window);
    p->verdicts.resize(4096);
    p->inv = inv;
    addworkerstreams(&p->streams, workers);
    for (int w = 0; w < workers; w++)
        p->decoders.emplace_back(new decoder);
    setpool *shared = p.get();
    if (!startcrew(j, &p->workers, static_cast<std::size_t>(workers), [shared](std::size_t w) { setwork(shared, w); }))
        return nullptr;
    return p;
}

// 1 when the set of name k is the pool's next to name.
bool pooled(const setpool *p, std::size_t k)
{
    return p && p->naming < p->planned && p->ring[p->naming % p->window].nameat == k;
}

// The line of name k's set when the planning found it incomplete, or nullptr.
const std::string *incompleteline(const setpool *p, std::size_t k)
{
    if (!p || k >= p->scan)
        return nullptr;
    const setpool::aheadverdict &ms = p->verdicts[k % p->verdicts.size()];
    return ms.nameat == k && !ms.complete ? &ms.line : nullptr;
}

// The job's turn at the pool's next set: its line, as writeset gives it.
int takeset(setpool *p, const outdir *od, const std::string &name, std::string *line, char *why, job *j)
{
    setjob *sj = &p->ring[p->naming % p->window];
    {
        std::unique_lock<std::mutex> lk(p->m);
        while (!sj->done)
            p->tojob.wait(lk);
    }
    int r = sj->result;
    if (r < 0)
        std::memcpy(j->why, sj->why, WHYLEN);
    else if (r == 0)
        std::memcpy(why, sj->why, WHYLEN);
    else
        r = nameset(od, name, sj->slot, sj->written, line, why);
    {
        std::lock_guard<std::mutex> lk(p->m);
        p->naming++;
    }
    return r;
}
#else
struct setpool {};
void stopsets(setpool *) {}
void planahead(setpool *, inventory *, job *, std::size_t) {}
std::unique_ptr<setpool> startsets(inventory *, job *, const outdir *) { return nullptr; }
bool pooled(const setpool *, std::size_t) { return false; }
const std::string *incompleteline(const setpool *, std::size_t) { return nullptr; }
int takeset(setpool *, const outdir *, const std::string &, std::string *, char *, job *) { return -1; }
#endif

}  // namespace

int extractfiles(inventory *inv, job *j, outdir *od, const sink *out, int *failed)
{
#ifndef _WIN32
    tempdirfd = od->fd;
#endif
    catchsignals();
    *failed = 0;
    // A pipe can't be read again: its bodies are kept as it is walked.
    j->keepall = true;
    if (!takeinventory(inv, j))
        return 0;
    j->w.wholebody = true;
    std::unique_ptr<setpool> pool = startsets(inv, j, od);
    std::vector<std::int32_t> parts;
    char why[WHYLEN];
    int r = 1;
    for (std::size_t k = 0; k < inv->names.size(); k++) {
        const std::string &name = inv->names[k];
        if (pool)
            planahead(pool.get(), inv, j, k);
        if (const std::string *kept = incompleteline(pool.get(), k)) {
            sinkput(out, kept->data(), kept->size());
            continue;
        }
        std::string shown = shownname(name), line;
        int written;
        // A pooled set was found complete and plainly named when it was
        // planned, and without -v its verdict prints nothing.
        if (pooled(pool.get(), k)) {
            written = takeset(pool.get(), od, name, &line, why, j);
        } else {
            if (!exactverdict(inv, name, &parts, j->verbose ? &j->says : nullptr, j->verbose, why)) {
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
                line = shown + ": unsafe name, not written\n";
                sinkput(out, line.data(), line.size());
                *failed = 1;
                continue;
            }
            j->table = inv->table;
            if (!checkoperands(j)) {
                r = 0;
                break;
            }
            written = writeset(j, od, name, &line, why);
        }
        if (written < 0) {
            r = 0;
            break;
        }
        if (written == 0) {
            line = shown + ": " + why;
            *failed = 1;
        }
        line += '\n';
        sinkput(out, line.data(), line.size());
    }
    if (pool)
        stopsets(pool.get());
    return r;
}
