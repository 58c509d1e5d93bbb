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
// which the walk notes; a name that such a posting doesn't match gets its
// outcome from a walk of its own over the mailbox.

#include "inventory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

struct storedposting {
    std::size_t subjat;  // in subjects
    std::size_t subjlen;
    std::int64_t start;  // -1: the walk ends in this header
    int sepinheader;
};

std::string subjects;  // the stored subjects, one after another
std::vector<storedposting> postings;
std::vector<std::size_t> forks;  // postings with a separator in the header
std::vector<std::string> names;  // in order of first posting

// Only a posting with a word that holds a name can match it. The distinct
// words after the part numbers are joined by spaces (which no name holds),
// and their suffixes sorted, so that the words holding a name are found by
// a binary search, however many names there are. Each word lists the
// postings that have it.
std::string words;
std::vector<std::uint32_t> wordsuffixes;
std::vector<std::size_t> wordstarts;
std::vector<std::vector<std::uint32_t>> wordpostings;

parttable table;

bool isopening(unsigned char c)
{
    return c <= ' ' || c == 0x7f || std::strchr("([{<\"'`", c);
}

bool isclosing(unsigned char c)
{
    return c <= ' ' || c == 0x7f || std::strchr(")]}>\"'`,.;:!?", c);
}

std::string_view subjectof(const storedposting &p)
{
    return std::string_view(subjects).substr(p.subjat, p.subjlen);
}

void forget()
{
    subjects.clear();
    postings.clear();
    forks.clear();
    names.clear();
}

// The part postings of the walk from the read position on.
void gatherfrom(textstream *pf)
{
    std::unordered_set<std::string> seen(names.begin(), names.end());
    while (const posting *p = findposting(pf)) {
        std::string_view subj(p->subj, p->subjlen);
        if (p->sepinheader)
            forks.push_back(postings.size());
        postings.push_back({subjects.size(), subj.size(), p->start, p->sepinheader});
        subjects.append(subj);
        if (p->start < 0)
            break;
        std::string_view name = findname(subj);
        if (!name.empty() && seen.emplace(name).second)
            names.emplace_back(name);
    }
}

void gather(textstream *pf)
{
    forget();
    box.inmsg = 0;
    box.afterempty = 1;
    if (box.format == MBOX)
        tssplitatfrom(pf, true);
    if (box.format == GUESS) {
        int began = starttrial(pf);
        if (began)
            gatherfrom(pf);
        if (endtrial(pf, began)) {
            checkread(pf);
            return;
        }
        forget();
    }
    gatherfrom(pf);
    checkread(pf);
}

void indexwords()
{
    words.clear();
    wordstarts.clear();
    wordpostings.clear();
    std::unordered_map<std::string_view, std::size_t> ids;
    for (std::uint32_t k = 0; k < postings.size(); k++) {
        std::string_view subj = subjectof(postings[k]);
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
void findcandidates(const std::string &name, std::vector<std::uint32_t> *found)
{
    found->clear();
    std::string_view all = words;
    auto from = std::lower_bound(wordsuffixes.begin(), wordsuffixes.end(), name,
                                 [all](std::uint32_t a, const std::string &n) { return all.substr(a) < n; });
    for (auto it = from; it != wordsuffixes.end() && all.substr(*it).starts_with(name); ++it) {
        std::size_t w = static_cast<std::size_t>(std::upper_bound(wordstarts.begin(), wordstarts.end(), *it) -
                                                 wordstarts.begin()) - 1;
        found->insert(found->end(), wordpostings[w].begin(), wordpostings[w].end());
    }
    std::sort(found->begin(), found->end());
    found->erase(std::unique(found->begin(), found->end()), found->end());
}

// 1 when the join's walk for name parts from the inventory's: a posting
// with a separator in its header that name doesn't match.
int partswalk(const std::string &name)
{
    for (std::size_t i : forks) {
        std::int32_t partnum;
        int islast;
        if (!parsesubj(subjectof(postings[i]), name, &partnum, &islast))
            return 1;
    }
    return 0;
}

// The join's collection and check for name, quietly: 1 when it would
// succeed, else 0 and its message in why. The part numbers it reads, up to
// the posting that stops it, go to parts.
int judge(textstream *pf, const std::string &name, std::vector<std::int32_t> *parts, char *why)
{
    zapmail(&table);
    parts->clear();
    auto take = [&](const partinfo &pi) {
        parts->push_back(pi.part);
        return takepart(&table, &pi, 0, 0, why, WHYLEN);
    };
    if (partswalk(name)) {
        if (!tsseek(pf, 0))
            error(1, "fseek returned -1");
        box.inmsg = 0;
        while (const partinfo *pp = findpart(pf, name.c_str()))
            if (!take(*pp))
                return 0;
        checkread(pf);
        return checkparts(&table, why, WHYLEN);
    }
    static std::vector<std::uint32_t> candidates;
    findcandidates(name, &candidates);
    for (std::uint32_t k : candidates) {
        const storedposting &p = postings[k];
        partinfo pi{0, p.start, 0};
        if (!parsesubj(subjectof(p), name, &pi.part, &pi.last))
            continue;
        if (p.start < 0)
            break;
        if (!take(pi))
            return 0;
    }
    return checkparts(&table, why, WHYLEN);
}

void emitstr(std::string_view s) { emit(s.data(), s.size()); }

// "1-3,5,7": the distinct numbers, in order, runs as ranges.
void emitranges(std::vector<std::int32_t> parts)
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
        emit(buf, static_cast<std::size_t>(n));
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

std::size_t countpostings() { return postings.size(); }

void listfiles(textstream *pf)
{
    gather(pf);
    indexwords();
    std::vector<std::int32_t> parts;
    char why[WHYLEN];
    for (const std::string &name : names) {
        int complete = judge(pf, name, &parts, why);
        emitstr(name);
        if (parts.empty()) {
            emitstr(": no parts");  // its walk parts from the inventory's before its postings
        } else {
            emitstr(": parts ");
            emitranges(parts);
        }
        if (table.total > 0) {
            char last[32];
            int n = std::snprintf(last, sizeof last, ", last %d", table.total);
            emit(last, static_cast<std::size_t>(n));
        }
        emitstr(": ");
        emitstr(complete ? "complete" : why);
        emitstr("\n");
    }
}
