// SPDX-License-Identifier: MIT
#include "reference.h"

#include <algorithm>
#include <cstdint>
#include <regex>
#include <vector>

#include "partjoin.h"

std::string delivered(const std::string &stored)
{
    std::string d;
    for (char c : stored) {
        if (c == '\x1a')
            break;
        if (c != '\r')
            d += c;
    }
    return d;
}

namespace {

bool beginswith(const std::string &s, std::size_t at, const std::string &what)
{
    return s.compare(at, what.size(), what) == 0;
}

}  // namespace

bool referencefromline(std::string line)
{
    static const std::regex re(
        "From [^ \t]+[ \t]+(Mon|Tue|Wed|Thu|Fri|Sat|Sun)[ \t]+(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)"
        "[ \t]+[0-9]{1,2}[ \t]+[0-9]{2}:[0-9]{2}(:[0-9]{2})?[ \t]+(([+-][0-9]{4}|[A-Za-z]+)[ \t]+)?[0-9]{4}"
        "([ \t][\\s\\S]*)?");
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    return line.compare(0, 5, "From ") == 0 && std::regex_match(line, re);
}

long referencecontentlength(std::string line)
{
    static const std::regex re("Content-Length:[ \t]*([0-9]{1,18})[ \t]*");
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    std::smatch m;
    return line.compare(0, 15, "Content-Length:") == 0 && std::regex_match(line, m, re) ? std::stol(m[1]) : -1;
}

namespace {

// A body line such as ">>From x" that an mbox writer quoted.
bool quotedfrom(const std::string &line)
{
    std::size_t k = line.find_first_not_of('>');
    return k > 0 && k != std::string::npos && beginswith(line, k, "From ");
}

}  // namespace

outcome reference(const std::string &stored, const std::string &file, bool verbose, bool mbox,
                  std::vector<std::string> *bodies, bool wholebodies)
{
    std::string d = delivered(stored);
    if (!mbox)
        mbox = d.find("\x01\x01\x01\x01") == std::string::npos && beginswith(d, 0, "From ");
    outcome r;
    auto say = [&](const std::string &m) { r.err += "partjoin: " + m + "\n"; };
    auto fail = [&](const std::string &m) {
        say(m);
        r.status = 1;
        r.out.clear();  // nothing is written before the checks pass
        return r;
    };
    auto lineend = [&](std::size_t p) {
        std::size_t nl = d.find('\n', p);
        return nl == std::string::npos ? d.size() : nl + 1;
    };

    std::int32_t total = 0;
    std::vector<long> slots(MAXPART + 1, -1);
    std::string why;
    // A posting of part n whose body begins at body; false when it is fatal.
    auto post = [&](std::int32_t n, int last, long body) {
        if (verbose)
            say("found part # " + std::to_string(n));
        if (n > MAXPART)
            return why = "got part # " + std::to_string(n) + " (max is 1023)", false;
        if (n < 0)
            return why = "got part # " + std::to_string(n) + " (min is 0)", false;
        if (last)
            total = n;
        if (total > 0 && n > total)
            return why = "got part # " + std::to_string(n) + " but last is " + std::to_string(total), false;
        if (slots[static_cast<std::size_t>(n)] != -1)
            say("replacing part # " + std::to_string(n) + " with later copy");
        slots[static_cast<std::size_t>(n)] = body;
        return true;
    };

    // mbox. The stored offset of each delivered byte, and where the data
    // ends, for Content-Length, which counts stored bytes.
    std::vector<long> offset;
    for (std::size_t i = 0; i < stored.size() && offset.size() < d.size(); i++)
        if (stored[i] != '\r')
            offset.push_back(static_cast<long>(i));
    long dataend = static_cast<long>(std::min(stored.find('\x1a'), stored.size()));
    offset.push_back(dataend);
    auto head = [&](std::size_t p) { return d.substr(p, std::min<std::size_t>(lineend(p) - p, LINEHEAD)); };
    // A message's length holds when, at the stored offset end it gives, the
    // data ends, or after at most one newline comes a From line at a line start.
    auto holds = [&](long end) {
        if (end > dataend)
            return false;
        std::size_t i = static_cast<std::size_t>(std::lower_bound(offset.begin(), offset.end() - 1, end) - offset.begin());
        bool linestart = i == 0 || d[i - 1] == '\n';
        if (i < d.size() && d[i] == '\n')
            i++, linestart = true;
        return i == d.size() || (linestart && referencefromline(head(i)));
    };
    // Where each message begins: at the first line when it begins "From ",
    // at every From line after it that no holding length covers. A header
    // runs to its first empty line or the next message.
    std::vector<long> lengthends(MAXPART + 1, -1);
    std::size_t pos = 0;
    bool inheader = mbox && beginswith(d, 0, "From ");
    if (inheader)
        pos = lineend(0);
    long lengthend = -1;
    auto covered = [&](std::size_t p) { return offset[p] < lengthend && holds(lengthend); };
    while (mbox && pos < d.size()) {
        if (!inheader) {
            if (referencefromline(head(pos)) && !covered(pos))
                inheader = true;
            pos = lineend(pos);
            continue;
        }
        std::string subj;
        bool gotsubj = false, gotlength = false, next = false;
        long length = -1;
        for (; pos < d.size() && d[pos] != '\n'; pos = lineend(pos)) {
            std::string line = head(pos);
            if (referencefromline(line)) {
                next = true;
                break;
            }
            if (!gotsubj && beginswith(line, 0, "Subject:")) {
                subj = line.substr(8);
                gotsubj = true;
            }
            if (!gotlength && beginswith(line, 0, "Content-Length:")) {
                length = referencecontentlength(line);
                gotlength = true;
            }
        }
        if (next) {
            pos = lineend(pos);
            continue;
        }
        if (pos == d.size())
            break;  // the header runs to the end
        // The length counts from just past the empty line's newline.
        lengthend = length >= 0 ? offset[pos] + 1 + length : -1;
        pos++;
        inheader = false;
        std::int32_t n;
        int last;
        if (gotsubj && parsesubj(subj, file, &n, &last)) {
            if (!post(n, last, static_cast<long>(pos)))
                return fail(why);
            lengthends[static_cast<std::size_t>(n)] = lengthend;
        }
    }

    pos = 0;
    for (; !mbox;) {
        int run = 0;
        while (pos < d.size() && run < 4)
            run = d[pos++] == '\x01' ? run + 1 : 0;
        if (run < 4)
            break;
        std::string subj;
        bool gotsubj = false;
        while (pos < d.size() && !gotsubj) {
            std::size_t end = lineend(pos);
            std::string line = d.substr(pos, std::min<std::size_t>(end - pos, LINEHEAD));
            pos = end;
            if (line.compare(0, 8, "Subject:") == 0) {
                subj = line.substr(8);
                gotsubj = true;
            }
        }
        if (!gotsubj)
            break;
        std::int32_t n;
        int last;
        if (!parsesubj(subj, file, &n, &last))
            continue;
        long body = -1;
        while (pos < d.size() && body < 0) {
            if (d[pos] == '\n')
                body = static_cast<long>(++pos);
            else if (d[pos] == '\x01')
                body = static_cast<long>(pos);
            else
                pos = lineend(pos);
        }
        if (body < 0)
            break;
        if (!post(n, last, body))
            return fail(why);
    }
    if (total == 0)
        return fail("didn't get last part");
    for (std::int32_t i = 1; i <= total; i++)
        if (slots[static_cast<std::size_t>(i)] == -1)
            return fail("part # " + std::to_string(i) + " is missing");
    for (std::int32_t i = 1; i <= total; i++) {
        if (verbose)
            say("writing part " + std::to_string(i));
        std::size_t p = static_cast<std::size_t>(slots[static_cast<std::size_t>(i)]);
        std::size_t from = r.out.size();
        lengthend = lengthends[static_cast<std::size_t>(i)];
        // In an mbox, the body ends where the next message begins.
        while (p < d.size() && (wholebodies || d[p] != '\n') &&
               (mbox ? !(referencefromline(head(p)) && !covered(p)) : d[p] != '\x01')) {
            std::size_t end = lineend(p);
            std::string line = d.substr(p, end - p);
            r.out += mbox && quotedfrom(line) ? line.substr(1) : line;
            p = end;
        }
        if (bodies)
            bodies->push_back(r.out.substr(from));
    }
    return r;
}
