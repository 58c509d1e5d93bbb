// SPDX-License-Identifier: MIT
#include "harness.h"

#include <algorithm>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "decompress.h"
#include "extract.h"
#include "inventory.h"
#include "partjoin.h"

namespace {

// The lines a job says go to the outcome's standard error, as the program
// prints them.
void addline(outcome *o, const char *line)
{
    o->err += std::string("partjoin: ") + line + "\n";
    if (onmessage)
        onmessage(std::string("partjoin: ") + line);
}

// The reporter's and the sink's untyped context is the outcome of the run under way, so that
// outcome must live until endjob.
void say(void *ctx, const char *line) { addline(static_cast<outcome *>(ctx), line); }

// Appends by count, so NUL bytes in a body reach the outcome unchanged.
void addout(void *ctx, const char *p, std::size_t n) { static_cast<outcome *>(ctx)->out.append(p, n); }

}  // namespace

// Null until a test sets it, and addline checks for that before calling.
void (*onmessage)(const std::string &line);

void PrintTo(const outcome &o, std::ostream *os)
{
    auto quoted = [os](const std::string &s) {
        *os << '"';
        // The bytes are taken as unsigned: a negative char would count as a control character and
        // index outside the digit table. Byte 0x1a prints as \x1a and NUL as \x00.
        for (unsigned char c : s) {
            if (c == '\n')
                *os << "\\n";
            else if (c == '"' || c == '\\')
                *os << '\\' << c;
            else if (c < 0x20 || c >= 0x7f)
                *os << "\\x" << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
            else
                *os << c;
        }
        *os << '"';
    };
    *os << "{status " << o.status << ", out ";
    quoted(o.out);
    *os << ", err ";
    quoted(o.err);
    *os << "}";
}

// The caller owns the file and must unlink it. Empty bytes give an empty file, since the write
// loop then never runs.
std::string tempfile(const std::string &bytes)
{
    const char *dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkstemp replaces the X's in place, so path holds the real
    // name afterwards.
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/partjoin-test-XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    // write may take fewer bytes than asked, so each round goes on from what was stored.
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            throw std::runtime_error("write failed");
        done += static_cast<std::size_t>(n);
    }
    close(fd);
    return path;
}

outcome runjobsonpaths(const std::vector<std::string> &paths, const std::string &file, bool verbose, jobopts o)
{
    // Too large for the stack, and reused from run to run as the program's are.
    static textstream stream;
    // The static objects are shared by all calls, so two runs must not overlap in one process.
    static job j;
    static inventory inv;
    static decoder dec;
    outcome result;
    // These pointers refer to the strings in paths and are also handed to the job as its groups,
    // so paths must stay unchanged until endjob.
    std::vector<char *> args;
    for (const std::string &p : paths)
        args.push_back(const_cast<char *>(p.c_str()));
    std::string messagefiles;
    std::vector<operand> ops;
    // Operands that can't be listed end the run before startjob, so this path needs no endjob.
    if (!listoperands(args.data(), static_cast<int>(args.size()), &messagefiles, &ops, j.why)) {
        addline(&result, j.why);
        result.status = 1;
        return result;
    }
    startjob(&j, &stream, ops.data(), static_cast<std::int32_t>(ops.size()), o.mbox ? MBOX : GUESS,
             reporter{say, &result}, verbose);
    j.groups = args.data();
    j.blocksize = o.blocksize;
    j.usemap = o.usemap;
    j.vectorfrom = o.vectorfrom;
    j.dec = &dec;
    j.exact = o.exact;
    // Decoding and extracting need the text after a body's first empty line, where the plain join
    // stops.
    j.wholebodies = o.decode || o.extract;
    j.jobs = o.jobs;
    j.chunk = o.chunk;
    const sink out{addout, &result};
    int done, failed = 0;
    if (o.extract) {
        static outdir od;
        // Extraction starts only once the directory is open. Either failure leaves its message in
        // j.why, while failed reports sets that went wrong in a run that itself finished.
        done = openoutdir(&od, o.extract, j.why) && extractfiles(&inv, &j, &od, &out, &failed);
        if (od.fd >= 0)
            close(od.fd);
    } else {
        done = o.list ? listfiles(&inv, &j, &out) : joinparts(&j, file.c_str(), o.decode ? decodeout : writeout, &out);
    }
    // Only extraction changes failed, so a join or a list that finishes has status 0. A run that
    // didn't finish overrides this with 1 below.
    result.status = failed;
    if (!done) {
        // The fatal line is added after all that the job reported, so it is the last line of err,
        // where joinverdict looks for it.
        addline(&result, j.why);
        result.status = 1;
    }
    endjob(&j);
    return result;
}

outcome runjobon(const std::string &path, const std::string &file, bool verbose, jobopts o)
{
    return runjobsonpaths({path}, file, verbose, o);
}

const char *compressor(int format)
{
    // Each command writes to standard output, and its text up to the first space is the tool's
    // name, which the lookup below needs.
    static const struct {
        int format;
        const char *command;
    } tools[] = {{ZGZIP, "gzip -c"}, {ZBZIP2, "bzip2 -c"}, {ZXZ, "xz -c"}, {ZZSTD, "zstd -q -c"}};
    for (const auto &t : tools) {
        // For "zstd -q -c" this is "zstd". The shell is asked for it only when zbuilt accepts the
        // format.
        std::string word(t.command, std::strchr(t.command, ' '));
        if (t.format == format)
            return zbuilt(format) && std::system(("command -v " + word + " >/dev/null 2>&1").c_str()) == 0 ? t.command : nullptr;
    }
    return nullptr;
}

std::vector<const char *> compressors()
{
    // The lookup starts a shell for each tool, so it runs once per process and later calls copy
    // the result. Tools not found are left out, so the list may be empty.
    static const std::vector<const char *> found = [] {
        std::vector<const char *> v;
        for (int format : {ZGZIP, ZBZIP2, ZXZ, ZZSTD})
            if (const char *c = compressor(format))
                v.push_back(c);
        return v;
    }();
    return found;
}

std::string compressed(const std::string &text, const char *command)
{
    // popen gives a pipe in one direction only, so the text goes in through a file and the pipe
    // carries the compressed bytes back.
    std::string in = tempfile(text);
    FILE *p = popen((std::string(command) + " <" + in).c_str(), "r");
    if (!p)
        throw std::runtime_error("popen failed");
    std::string out;
    char buf[64 * 1024];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    // pclose waits for the command, so the input file is removed only after it has been read, and
    // a failed command is noticed even if it wrote some output.
    int status = pclose(p);
    unlink(in.c_str());
    if (status != 0)
        throw std::runtime_error(std::string(command) + " failed");
    return out;
}

outcome runjob(const std::string &mailbox, const std::string &file, bool verbose, jobopts o)
{
    // The packed bytes go through this function again, so compress combines with pipe. Clearing
    // the option first is what ends the recursion.
    if (o.compress) {
        std::string packed = compressed(mailbox, o.compress);
        o.compress = nullptr;
        return runjob(packed, file, verbose, o);
    }
    if (o.pipe) {
        // Pieces of varying size, so that the reads see every cut.
        int fds[2];
        if (::pipe(fds) != 0)
            throw std::runtime_error("pipe failed");
        // If the job stops reading early, the writer's next write must fail with an error instead
        // of killing the test process. The setting stays in force after the run.
        signal(SIGPIPE, SIG_IGN);
        // A pipe holds a limited amount, so the writing needs its own thread: a large mailbox
        // written before the job reads would block for good.
        std::thread writer([&mailbox, fd = fds[1], most = o.pipe] {
            std::size_t step = 1;
            for (std::size_t done = 0; done < mailbox.size();) {
                ssize_t n = write(fd, mailbox.data() + done, std::min(step, mailbox.size() - done));
                if (n <= 0)
                    break;
                done += static_cast<std::size_t>(n);
                // With most 64 the sizes go 1, 4, 13, 40, 56, 39 and so on; the added 1 keeps a
                // step from being zero.
                step = step * 3 % (most + 1) + 1;
            }
            // Closing the write end is what lets the job see the end of the mailbox.
            close(fd);
        });
        outcome result = runjobon("/dev/fd/" + std::to_string(fds[0]), file, verbose, o);
        // The read end is closed before the join, so a writer still blocked on a full pipe gets an
        // error and ends; in the other order the join could wait forever.
        close(fds[0]);
        writer.join();
        return result;
    }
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
    static outcome result;
    // The outcome is static, so what an earlier call left must be cleared.
    result = {};
    char why[WHYLEN];
    auto d = std::make_unique<decoder>();
    const sink out{addout, &result};
    // The second pass, with writing 1, runs only if the first left the status at 0.
    for (int writing = 0; writing <= 1 && result.status == 0; writing++) {
        decodestart(d.get(), writing, out);
        for (std::size_t i = 0; i < bodies.size() && !decodestopped(d.get()); i++) {
            // Part numbers start at 1, so bodies[0] is part 1.
            decodepart(d.get(), static_cast<std::int32_t>(i + 1));
            const std::string &b = bodies[i];
            // Pieces of 4 cut a 10-byte body into 4, 4 and 2. An empty body makes the step 0 when
            // piece is 0, but then the loop below doesn't run.
            std::size_t step = piece == 0 ? b.size() : piece;
            for (std::size_t at = 0; at < b.size(); at += step)
                decodepiece(d.get(), b.data() + at, std::min(step, b.size() - at));
        }
        // Also called when decodestopped ended the loop early, since the verdict and its message
        // come from here.
        if (!decodefinish(d.get(), why, sizeof why)) {
            result.err = std::string("partjoin: ") + why + "\n";
            result.status = 1;
        }
    }
    return result;
}

// The join's verdict for a name: "complete", or its fatal message.
std::string joinverdict(const outcome &join)
{
    if (join.status == 0)
        return "complete";
    std::string err = join.err;
    // The search starts before the final newline, so it finds the one that ends the line before.
    // In "partjoin: part # 2 is missing\n" there is none, so from is 0 and 19 characters remain:
    // "part # 2 is missing".
    std::size_t from = err.rfind('\n', err.size() - 2);
    from = from == std::string::npos ? 0 : from + 1;
    return err.substr(from + 10, err.size() - from - 11);  // without "partjoin: " and the newline
}

// "1-3,5": the distinct part numbers of the join's "found part" lines.
std::string foundranges(const std::string &err)
{
    std::vector<long> parts;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("partjoin: found part # ", 0) == 0)
            parts.push_back(std::stol(line.substr(23)));
    // Parts are reported in mailbox order and again for each later copy. unique drops only
    // neighbours, so the sort must come first.
    std::sort(parts.begin(), parts.end());
    parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
    std::string r;
    for (std::size_t i = 0; i < parts.size();) {
        std::size_t j = i;
        // Extends the run while numbers follow on: 1, 2, 3, 5 gives "1-3" and then ",5".
        while (j + 1 < parts.size() && parts[j + 1] == parts[j] + 1)
            j++;
        if (i > 0)
            r += ',';
        r += std::to_string(parts[i]);
        if (j > i)
            r.append("-").append(std::to_string(parts[j]));
        i = j + 1;
    }
    return r;
}

std::vector<listline> parselist(const std::string &out)
{
    std::vector<listline> r;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        listline l;
        // "no parts": a walk that passes a fork by before the name's postings
        std::size_t p = line.find(": parts "), none = line.find(": no parts");
        // For "f.zip: parts 1-3, last 3: complete", p is 5 and the search from 13 finds the colon
        // before the verdict. A marker not found is npos, the largest value, so the comparisons
        // pick the one present.
        std::size_t end = none < p ? none + 10 : line.find(": ", p + 8);
        l.name = line.substr(0, std::min(p, none));
        if (none >= p)
            l.parts = line.substr(p + 8, end - p - 8);
        // "1-3, last 3" becomes parts "1-3" and last "3"; without a last mark, last stays empty.
        if (std::size_t comma = l.parts.find(", last "); comma != std::string::npos) {
            l.last = l.parts.substr(comma + 7);
            l.parts.resize(comma);
        }
        l.verdict = line.substr(end + 2);
        r.push_back(l);
    }
    return r;
}
