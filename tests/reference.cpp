// SPDX-License-Identifier: MIT
#include "reference.h"

#include <algorithm>
#include <cstdint>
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

// A body line such as ">>From x" that an mbox writer quoted.
bool quotedfrom(const std::string &line)
{
    std::size_t k = line.find_first_not_of('>');
    return k > 0 && k != std::string::npos && beginswith(line, k, "From ");
}

}  // namespace

outcome reference(const std::string &stored, const std::string &file, bool verbose, bool mbox,
                  std::vector<std::string> *bodies)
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

    // mbox: a From line at the start or after an empty line begins a
    // message; its header runs to the first empty line, and only there is a
    // Subject line looked for.
    bool afterempty = true;
    for (std::size_t pos = 0; mbox && pos < d.size();) {
        if (!(afterempty && beginswith(d, pos, "From "))) {
            afterempty = d[pos] == '\n';
            pos = lineend(pos);
            continue;
        }
        std::string subj;
        bool gotsubj = false;
        for (pos = lineend(pos); pos < d.size() && d[pos] != '\n'; pos = lineend(pos)) {
            if (!gotsubj && beginswith(d, pos, "Subject:")) {
                subj = d.substr(pos + 8, std::min<std::size_t>(lineend(pos) - pos, LINEHEAD) - 8);
                gotsubj = true;
            }
        }
        if (pos == d.size())
            break;  // the header runs to the end
        pos++;
        afterempty = true;
        std::int32_t n;
        int last;
        if (gotsubj && parsesubj(subj, file, &n, &last) && !post(n, last, static_cast<long>(pos)))
            return fail(why);
    }

    std::size_t pos = 0;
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
        // In an mbox, the next message may follow at once: no body.
        bool nobody = mbox && beginswith(d, p, "From ");
        while (!nobody && p < d.size() && d[p] != '\n' && (mbox || d[p] != '\x01')) {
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
