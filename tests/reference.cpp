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

outcome reference(const std::string &stored, const std::string &file, bool verbose,
                  std::vector<std::string> *bodies)
{
    std::string d = delivered(stored);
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
    std::size_t pos = 0;
    for (;;) {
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
        if (verbose)
            say("found part # " + std::to_string(n));
        if (n > MAXPART)
            return fail("got part # " + std::to_string(n) + " (max is 1023)");
        if (n < 0)
            return fail("got part # " + std::to_string(n) + " (min is 0)");
        if (last)
            total = n;
        if (total > 0 && n > total)
            return fail("got part # " + std::to_string(n) + " but last is " + std::to_string(total));
        if (slots[static_cast<std::size_t>(n)] != -1)
            say("replacing part # " + std::to_string(n) + " with later copy");
        slots[static_cast<std::size_t>(n)] = body;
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
        while (p < d.size() && d[p] != '\n' && d[p] != '\x01') {
            std::size_t end = lineend(p);
            r.out += d.substr(p, end - p);
            p = end;
        }
        if (bodies)
            bodies->push_back(r.out.substr(from));
    }
    return r;
}
