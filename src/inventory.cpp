// SPDX-License-Identifier: MIT
// The inventory. One walk over the mailbox stores every part posting (its
// subject and body position), whatever file it names; each name's outcome
// is then what takepart and checkparts make of the postings that name
// matches, in order. Memory grows with the postings, not with the mailbox.
//
// The join's walk depends on the name in one way: after a message that is
// a part of the wanted file it looks for the next separator after the
// header, after any other message right after its Subject line. The two
// part only when a separator lies inside the header after the Subject line,
// which the walk notes, and even then they mostly meet again at the next
// Subject line (sharedwalk); a name that a posting where they don't
// meet doesn't match gets its outcome from a walk of its own.

#include "inventory.h"

#include "ahead.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

bool isopening(unsigned char c)
{
    return c <= ' ' || c == 0x7f || std::strchr("([{<\"'`", c);
}

bool isclosing(unsigned char c)
{
    return c <= ' ' || c == 0x7f || std::strchr(")]}>\"'`,.;:!?", c);
}

std::string_view subjectof(const inventory *inv, const storedposting &p)
{
    return std::string_view(inv->subjects).substr(p.subjat, p.subjlen);
}

void clearinventory(inventory *inv)
{
    inv->subjects.clear();
    inv->postings.clear();
    inv->forks.clear();
    inv->partingforks.clear();
    inv->names.clear();
}

// The walk's consumer: every posting is stored; the names come in order of
// their first posting. A walk that ends in a header stores that posting
// last. What a mailbox read as mbox on trial stored is forgotten when it
// proves to be MMDF.
struct gathering {
    inventory *inv;
    job *j;
    std::int32_t operand;
    std::unordered_set<std::string> seen;
    std::size_t postings, subjects, forks, names;  // stored before this mailbox
};

int gatherposting(void *ctx, const posting *p, int)
{
    gathering *g = static_cast<gathering *>(ctx);
    inventory *inv = g->inv;
    std::string_view subj(p->subj, p->subjlen);
    partinfo info = p->info;
    if (g->j->keepall && !keepbody(g->j, p, &info))
        return 0;
    if (p->sepinheader)
        inv->forks.push_back(inv->postings.size());
    inv->postings.push_back({inv->subjects.size(), subj.size(), p->info.start, p->info.lengthend, g->operand,
                             p->sepinheader, p->subjend, info.kept, info.keptend});
    inv->subjects.append(subj);
    if (p->info.start < 0)
        return 1;
    std::string_view name = findname(subj);
    if (!name.empty() && g->seen.emplace(name).second)
        inv->names.emplace_back(name);
    return 1;
}

int settlegathering(void *ctx, int mbox)
{
    gathering *g = static_cast<gathering *>(ctx);
    inventory *inv = g->inv;
    if (!mbox) {
        for (std::size_t n = g->names; n < inv->names.size(); n++)
            g->seen.erase(inv->names[n]);
        inv->postings.resize(g->postings);
        inv->subjects.resize(g->subjects);
        inv->forks.resize(g->forks);
        inv->names.resize(g->names);
    }
    return 1;
}

int gatherall(inventory *inv, job *j)
{
    clearinventory(inv);
    gathering g{inv, j, 0, {}, 0, 0, 0, 0};
    postingtaker taker{gatherposting, settlegathering, &g, 1};
    startahead(j, "", taker.notesep, j->keepall);
    for (std::int32_t op = 0; op < j->nops; op++) {
        g.operand = op;
        g.postings = inv->postings.size();
        g.subjects = inv->subjects.size();
        g.forks = inv->forks.size();
        g.names = inv->names.size();
        int walked = walkmailbox(j, op, "", &taker);
        j->ops[op].postings = inv->postings.size() - g.postings;
        if (!walked) {
            stopahead(j);
            return 0;
        }
    }
    stopahead(j);
    return 1;
}

int gather(inventory *inv, job *j)
{
    // Every posting is stored, whatever name it gives.
    bool exact = j->exact;
    j->exact = false;
    int r = gatherall(inv, j);
    j->exact = exact;
    return r;
}

void indexwords(inventory *inv)
{
    std::string &words = inv->words;
    std::vector<std::uint32_t> &wordsuffixes = inv->wordsuffixes;
    std::vector<std::size_t> &wordstarts = inv->wordstarts;
    std::vector<std::vector<std::uint32_t>> &wordpostings = inv->wordpostings;
    words.clear();
    wordstarts.clear();
    wordpostings.clear();
    std::unordered_map<std::string_view, std::size_t> ids;
    for (std::uint32_t k = 0; k < inv->postings.size(); k++) {
        std::string_view subj = subjectof(inv, inv->postings[k]);
        std::size_t i = 0;
        nextword(subj, &i);  // "part"
        nextword(subj, &i);  // its number
        for (std::string_view word = nextword(subj, &i); !word.empty(); word = nextword(subj, &i)) {
            auto [it, added] = ids.try_emplace(word, wordpostings.size());
            if (added) {
                wordstarts.push_back(words.size());
                words.append(it->first).append(" ");
                wordpostings.emplace_back();
            }
            std::vector<std::uint32_t> &list = wordpostings[it->second];
            if (list.empty() || list.back() != k)
                list.push_back(k);
        }
    }
    std::string_view all = words;
    wordsuffixes.resize(all.size());
    for (std::uint32_t i = 0; i < wordsuffixes.size(); i++)
        wordsuffixes[i] = i;
    std::sort(wordsuffixes.begin(), wordsuffixes.end(),
              [all](std::uint32_t a, std::uint32_t b) { return all.substr(a) < all.substr(b); });
}

// The postings with a word that holds name, in order.
void findcandidates(inventory *inv, const std::string &name, std::vector<std::uint32_t> *found)
{
    found->clear();
    std::string_view all = inv->words;
    auto from = std::lower_bound(inv->wordsuffixes.begin(), inv->wordsuffixes.end(), name,
                                 [all](std::uint32_t a, const std::string &n) { return all.substr(a) < n; });
    for (auto it = from; it != inv->wordsuffixes.end() && all.substr(*it).starts_with(name); ++it) {
        std::size_t w = static_cast<std::size_t>(std::upper_bound(inv->wordstarts.begin(), inv->wordstarts.end(), *it) -
                                                 inv->wordstarts.begin()) - 1;
        found->insert(found->end(), inv->wordpostings[w].begin(), inv->wordpostings[w].end());
    }
    std::sort(found->begin(), found->end());
    found->erase(std::unique(found->begin(), found->end()), found->end());
}

// The next Subject line a walk finds from pos, inheader clear: the stream
// position past it, with its text in subj; -1 at the end of the data, -2
// when the mailbox can't be read there.
std::int64_t nextsubject(job *j, walk *w, std::int64_t pos, char *subj, std::size_t *subjlen)
{
    if (!tsseek(j->pf, pos))
        return -2;
    startwalk(w, j->pf, MMDF);
    if (!framingof(w)->findsubj(w, subj, subjlen))
        return j->pf->err ? -2 : -1;
    return tstell(j->pf);
}

// 1 when a walk that doesn't take fork posting p comes to the same place as
// the inventory's walk, which took it, with no part posting on its way:
// both then stand just past the next Subject line the inventory's walk
// found, and go on alike, so that no name's outcome depends on p. The
// inventory's walk went on from p's body; the other goes on from p's
// Subject line, finds the separator in p's header and searches on for a
// Subject line from there. Each check reads p's message and the header
// after it, at most twice: the whole costs at most two walks.
int sharedwalk(job *j, const storedposting &p)
{
    if (p.start < 0 || !openoperand(j, p.operand) || j->ops[p.operand].format != MMDF)
        return 0;
    walk w;
    char subj[LINEHEAD];
    std::size_t subjlen;
    std::int64_t next = nextsubject(j, &w, p.start, subj, &subjlen);
    if (next == -2)
        return 0;
    for (std::int64_t pos = p.subjend;;) {
        std::int64_t at = nextsubject(j, &w, pos, subj, &subjlen);
        if (at == -2)
            return 0;
        if (at == next)
            return 1;
        std::int32_t partnum;
        int islast;
        if (at < 0 || (next >= 0 && at > next) || parsesubj({subj, subjlen}, "", &partnum, &islast))
            return 0;
        pos = at;
    }
}

// 1 when the join's walk for name parts from the inventory's: a posting
// with a separator in its header that name doesn't match.
int partswalk(const inventory *inv, const std::string &name, bool exact)
{
    for (std::size_t i : inv->partingforks) {
        std::int32_t partnum;
        int islast;
        if (!matchsubj(subjectof(inv, inv->postings[i]), name, exact, &partnum, &islast))
            return 1;
    }
    return 0;
}

// The part numbers a join takes, up to the posting that stops it.
struct judging {
    inventory *inv;
    std::vector<std::int32_t> *parts;
};

int judgeposting(void *ctx, const posting *p, int)
{
    judging *jg = static_cast<judging *>(ctx);
    jg->parts->push_back(p->info.part);
    return takepart(&jg->inv->table, &p->info, nullptr, 0, jg->inv->why);
}

// A join's own walk for name over every mailbox, as each was settled.
int rewalk(inventory *inv, job *j, const std::string &name, std::vector<std::int32_t> *parts, char *why)
{
    judging jg{inv, parts};
    postingtaker taker{judgeposting, nullptr, &jg, 0};
    for (std::int32_t op = 0; op < j->nops; op++) {
        if (!openoperand(j, op)) {
            std::memcpy(why, j->why, WHYLEN);
            return -1;
        }
        if (!tsseek(j->pf, 0)) {
            std::snprintf(why, WHYLEN, "fseek returned -1");
            return -1;
        }
        walkoperand(j, op, j->ops[op].format);
        int r = walkpostings(&j->w, name, &taker, inv->why);
        if (r <= 0) {
            std::memcpy(why, inv->why, WHYLEN);
            return r;
        }
    }
    return checkparts(&inv->table, why);
}

// The join's collection and check for name, quietly: 1 when it would
// succeed, else 0 and its message in why (-1 when the mailbox can't be
// read again). The part numbers it reads, up to the posting that stops
// it, go to parts.
int joinverdict(inventory *inv, job *j, const std::string &name, std::vector<std::int32_t> *parts, char *why)
{
    cleartable(&inv->table);
    parts->clear();
    if (partswalk(inv, name, j->exact))
        return rewalk(inv, j, name, parts, why);
    findcandidates(inv, name, &inv->candidates);
    for (std::uint32_t k : inv->candidates) {
        const storedposting &p = inv->postings[k];
        partinfo pi{0, p.start, 0, p.lengthend, p.operand, p.kept, p.keptend};
        // A posting whose header runs to the end is the last of its
        // mailbox: that walk ends there.
        if (!matchsubj(subjectof(inv, p), name, j->exact, &pi.part, &pi.last) || p.start < 0)
            continue;
        parts->push_back(pi.part);
        if (!takepart(&inv->table, &pi, nullptr, 0, why))
            return 0;
    }
    return checkparts(&inv->table, why);
}

void putstr(const sink *out, std::string_view s) { sinkput(out, s.data(), s.size()); }

// "1-3,5,7": the distinct numbers, in order, runs as ranges.
void putranges(const sink *out, std::vector<std::int32_t> parts)
{
    std::sort(parts.begin(), parts.end());
    parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
    char buf[32];
    for (std::size_t i = 0; i < parts.size();) {
        std::size_t j = i;
        while (j + 1 < parts.size() && parts[j + 1] == parts[j] + 1)
            j++;
        int n = j == i ? std::snprintf(buf, sizeof buf, "%s%d", i ? "," : "", parts[i])
                       : std::snprintf(buf, sizeof buf, "%s%d-%d", i ? "," : "", parts[i], parts[j]);
        sinkput(out, buf, static_cast<std::size_t>(n));
        i = j + 1;
    }
}

}  // namespace

std::string_view findname(std::string_view subj)
{
    std::int32_t partnum;
    int islast;
    if (!parsesubj(subj, "", &partnum, &islast))
        return {};
    std::size_t i = 0;
    nextword(subj, &i);  // "part"
    nextword(subj, &i);  // its number
    for (std::string_view word = nextword(subj, &i); !word.empty(); word = nextword(subj, &i)) {
        // No command line can hold a NUL byte.
        word = word.substr(0, word.find('\0'));
        while (!word.empty() && isopening(static_cast<unsigned char>(word.front())))
            word.remove_prefix(1);
        while (!word.empty() && isclosing(static_cast<unsigned char>(word.back())))
            word.remove_suffix(1);
        if (word.empty() || word == "of" || word.find_first_not_of("-/") == std::string_view::npos)
            continue;
        if (word.find_first_not_of("0123456789/") == std::string_view::npos)
            continue;
        return word;
    }
    return {};
}

int matchsubj(std::string_view subj, std::string_view file, bool exact, std::int32_t *partnum, int *islast)
{
    return parsesubj(subj, file, partnum, islast) && (!exact || findname(subj) == file);
}

namespace {

// "1,234,567"
void formatcount(char *buf, std::size_t cap, std::int64_t n)
{
    char digits[32];
    int len = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(n));
    std::size_t o = 0;
    for (int i = 0; i < len && o + 1 < cap; i++) {
        if (i > 0 && (len - i) % 3 == 0 && o + 2 < cap)
            buf[o++] = ',';
        buf[o++] = digits[i];
    }
    buf[o] = 0;
}

}  // namespace

int takeinventory(inventory *inv, job *j)
{
    if (!gather(inv, j))
        return 0;
    indexwords(inv);
    return 1;
}

namespace {

void findpartingforks(inventory *inv, job *j)
{
    inv->partingforks.clear();
    for (std::size_t i : inv->forks)
        if (!sharedwalk(j, inv->postings[i]))
            inv->partingforks.push_back(i);
}

}  // namespace

int exactverdict(inventory *inv, const std::string &name, std::vector<std::int32_t> *parts, const reporter *says,
                 int verbose, char *why)
{
    cleartable(&inv->table);
    parts->clear();
    findcandidates(inv, name, &inv->candidates);
    for (std::uint32_t k : inv->candidates) {
        const storedposting &p = inv->postings[k];
        partinfo pi{0, p.start, 0, p.lengthend, p.operand, p.kept, p.keptend};
        if (!matchsubj(subjectof(inv, p), name, true, &pi.part, &pi.last) || p.start < 0)
            continue;
        parts->push_back(pi.part);
        if (!takepart(&inv->table, &pi, says, verbose, why))
            return 0;
    }
    return checkparts(&inv->table, why);
}

void putlistline(const sink *out, std::string_view shown, const std::vector<std::int32_t> &parts, std::int32_t total,
                 const char *outcome)
{
    putstr(out, shown);
    if (parts.empty()) {
        putstr(out, ": no parts");  // its walk parts from the inventory's before its postings
    } else {
        putstr(out, ": parts ");
        putranges(out, parts);
    }
    if (total > 0) {
        char last[32];
        int n = std::snprintf(last, sizeof last, ", last %d", total);
        sinkput(out, last, static_cast<std::size_t>(n));
    }
    putstr(out, ": ");
    putstr(out, outcome);
    putstr(out, "\n");
}

int listfiles(inventory *inv, job *j, const sink *out)
{
    if (!takeinventory(inv, j))
        return 0;
    findpartingforks(inv, j);
    std::vector<std::int32_t> parts;
    char verdict[WHYLEN];
    for (const std::string &name : inv->names) {
        int complete = joinverdict(inv, j, name, &parts, verdict);
        if (complete < 0) {
            std::memcpy(j->why, verdict, WHYLEN);
            return 0;
        }
        putlistline(out, name, parts, inv->table.total, complete ? "complete" : verdict);
    }
    // One line for each mailbox of the command line: a directory's
    // messages are counted together.
    for (std::int32_t op = 0; j->verbose && op < j->nops;) {
        const operand &first = j->ops[op];
        std::int64_t nmessages = 0;
        std::size_t npostings = 0;
        for (; op < j->nops && j->ops[op].group == first.group; op++) {
            nmessages += j->ops[op].messages;
            npostings += j->ops[op].postings;
        }
        char messages[32], postings[32];
        formatcount(messages, sizeof messages, nmessages);
        formatcount(postings, sizeof postings, static_cast<std::int64_t>(npostings));
        const char *form = first.dirform ? first.dirform : first.format == MMDF ? "MMDF" : "mbox";
        report(&j->says, "read \"%s\" as %s: %s %s, %s part %s", j->groups ? j->groups[first.group] : first.path, form, messages,
               nmessages == 1 ? "message" : "messages", postings, npostings == 1 ? "posting" : "postings");
    }
    return 1;
}
