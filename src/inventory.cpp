// SPDX-License-Identifier: MIT
// The inventory. One walk over the mailbox stores every part posting (its
// subject and body position), whatever file it names; each name's outcome
// is then what takepart and checkparts make of the postings that name
// matches, in order. Memory grows with the postings, not with the mailbox.
//
// The join's walk depends on the name in one way: after a message that is
// a part of the wanted file it looks for the next separator after the
// header, after any other message right after its Subject line. The two
// part only when a separator lies inside the header after the Subject line
// (a fork). A graph of the part postings that walks can reach, built once
// with the steps from each fork, then gives each name's walk in memory, at
// a cost that grows with the postings that name can match. On a large
// mailbox, graphers on threads take the forks in runs, each on a stream of
// its own, and their graphs are merged into one.

#include "inventory.h"

#include "ahead.h"
#include "lines.h"
#include "source.h"
#include "split.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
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

static_assert(sizeof(inventory::graphnode) <= 48);
static_assert(LINEHEAD <= UINT16_MAX, "a node keeps its subject's length in 16 bits");

// The subject of node k of --list's graph: the stored postings, then the
// side nodes.
std::string_view subjectof(const inventory *inv, std::uint32_t k)
{
    std::size_t posts = inv->postings.size();
    if (k < posts)
        return subjectof(inv, inv->postings[k]);
    const sideposting &s = inv->sides[k - posts];
    return std::string_view(inv->subjects).substr(s.subjat, s.subjlen);
}

std::uint32_t nodecount(const inventory *inv)
{
    return static_cast<std::uint32_t>(inv->postings.size() + inv->sides.size());
}

void clearinventory(inventory *inv)
{
    inv->subjects.clear();
    inv->postings.clear();
    inv->forks.clear();
    inv->sides.clear();
    inv->names.clear();
}

// The walk's consumer: every posting is stored. A walk that ends in a
// header stores that posting last. What a mailbox read as mbox on trial
// stored is forgotten when it proves to be MMDF.
struct gathering {
    inventory *inv;
    job *j;
    std::int32_t operand;
    std::size_t postings, subjects, forks;  // stored before this mailbox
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
    return 1;
}

int settlegathering(void *ctx, int mbox)
{
    gathering *g = static_cast<gathering *>(ctx);
    inventory *inv = g->inv;
    if (!mbox) {
        inv->postings.resize(g->postings);
        inv->subjects.resize(g->subjects);
        inv->forks.resize(g->forks);
    }
    return 1;
}

int gatherall(inventory *inv, job *j)
{
    clearinventory(inv);
    gathering g{inv, j, 0, 0, 0, 0};
    postingtaker taker{gatherposting, settlegathering, &g, 1};
    startahead(j, "", taker.notesep, j->keepall);
    for (std::int32_t op = 0; op < j->nops; op++) {
        g.operand = op;
        g.postings = inv->postings.size();
        g.subjects = inv->subjects.size();
        g.forks = inv->forks.size();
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

// Names given their verdicts at once, and nodes enough for threads to be
// worth starting for them.
constexpr std::size_t VERDICTBATCH = 4096, NODESPERTHREAD = 1 << 16;

// fn(0) to fn(n - 1), side by side, fn(0) on the calling thread. A thread
// that can't be started leaves its share to the others: each fn takes its
// work from what is left.
template <typename F>
void runworkers(const job *j, std::size_t n, const F &fn)
{
#ifdef _WIN32
    (void)j;
    (void)n;
    fn(0);
#else
    crew others;
    startcrew(j, &others, n > 0 ? n - 1 : 0, [&fn](std::size_t k) { fn(k + 1); });
    fn(0);
    joincrew(&others);
#endif
}

// Threads worth starting for n items of work that each take about as
// long as a node's.
std::size_t threadsfor(const job *j, std::size_t n)
{
    return j->jobs != 1 && (j->chunk > 0 || n >= NODESPERTHREAD) ? static_cast<std::size_t>(workersfor(j)) : 1;
}

// fn(i) for i from 0 to n - 1, on threads, a block of them at a time.
template <typename F>
void eachblock(const job *j, std::size_t threads, std::size_t n, const F &fn)
{
    constexpr std::size_t BLOCK = 4096;
    std::atomic<std::size_t> next{0};
    runworkers(j, threads, [&](std::size_t) {
        for (std::size_t from; (from = next.fetch_add(BLOCK)) < n;)
            for (std::size_t i = from, to = std::min(n, from + BLOCK); i < to; i++)
                fn(i);
    });
}

// The part postings' names, in order of their first posting. Each thread
// names a block of postings at a time and keeps the names new to the
// block; the blocks' names are then taken in order.
void nameall(inventory *inv, const job *j)
{
    constexpr std::size_t BLOCK = 4096;
    const std::size_t n = inv->postings.size(), nblocks = (n + BLOCK - 1) / BLOCK;
    std::vector<std::vector<std::string_view>> firsts(nblocks);
    std::atomic<std::size_t> next{0};
    runworkers(j, threadsfor(j, n), [&](std::size_t) {
        std::unordered_set<std::string_view> seen;
        for (std::size_t b; (b = next.fetch_add(1)) < nblocks;) {
            seen.clear();
            for (std::size_t k = b * BLOCK, to = std::min(n, k + BLOCK); k < to; k++) {
                const storedposting &p = inv->postings[k];
                std::string_view name = p.start < 0 ? std::string_view() : findname(subjectof(inv, p));
                if (!name.empty() && seen.insert(name).second)
                    firsts[b].push_back(name);
            }
        }
    });
    std::unordered_set<std::string_view> seen;
    inv->names.clear();
    for (const std::vector<std::string_view> &block : firsts)
        for (std::string_view name : block)
            if (seen.insert(name).second)
                inv->names.emplace_back(name);
}

int gather(inventory *inv, job *j)
{
    // Every posting is stored, whatever name it gives.
    bool exact = j->exact;
    j->exact = false;
    int r = gatherall(inv, j);
    j->exact = exact;
    if (r)
        nameall(inv, j);
    return r;
}

// A thread's words, as it numbers them, and as the index does.
struct localwords {
    std::unordered_map<std::string_view, std::uint32_t> ids;
    std::vector<std::string_view> words;
    std::vector<std::int64_t> global;  // -1: not yet in the index
    // The words of the last subject, by their place in it, and their ids:
    // subjects one after another mostly share "of", the total, the name.
    static constexpr std::size_t RECENT = 8;
    std::string_view recent[RECENT];
    std::uint32_t recentid[RECENT];
};

// The words after the part number of each node of a block, as thread t
// numbers them: how many each node has, then the words.
struct blockwords {
    std::size_t thread;
    std::vector<std::uint32_t> counts;
    std::vector<std::uint32_t> words;
};

void indexwords(inventory *inv, const job *j)
{
    std::string &words = inv->words;
    std::vector<std::uint32_t> &wordsuffixes = inv->wordsuffixes;
    std::vector<std::size_t> &wordstarts = inv->wordstarts;
    std::vector<std::vector<std::uint32_t>> &wordpostings = inv->wordpostings;
    words.clear();
    wordstarts.clear();
    wordpostings.clear();
    std::unordered_map<std::string_view, std::size_t> ids;
    // Each word lists its nodes by number (inventory::order), in order.
    // The threads split the subjects into words, a block of nodes each,
    // a window of blocks at a time; the index takes them in order, looking
    // up each thread's word once.
    constexpr std::size_t BLOCK = 4096, WINDOW = 64;
    const std::uint32_t n = nodecount(inv);
    const std::size_t threads = threadsfor(j, n);
    std::vector<localwords> local(threads);
    std::vector<blockwords> blocks(WINDOW);
    for (std::uint32_t from = 0; from < n; from += BLOCK * WINDOW) {
        std::size_t nblocks = std::min<std::size_t>(WINDOW, (n - from + BLOCK - 1) / BLOCK);
        std::atomic<std::size_t> next{0};
        runworkers(j, threads, [&](std::size_t t) {
            localwords &lw = local[t];
            for (std::size_t b; (b = next.fetch_add(1)) < nblocks;) {
                blockwords &bw = blocks[b];
                bw.thread = t;
                bw.counts.clear();
                bw.words.clear();
                std::uint32_t first = from + static_cast<std::uint32_t>(b * BLOCK);
                std::uint32_t last = std::min<std::uint32_t>(n, first + static_cast<std::uint32_t>(BLOCK));
                for (std::uint32_t k = first; k < last; k++) {
                    std::string_view subj = subjectof(inv, inv->order[k]);
                    std::size_t i = 0, had = bw.words.size();
                    nextword(subj, &i);  // "part"
                    nextword(subj, &i);  // its number
                    std::size_t at = 0;
                    for (std::string_view word = nextword(subj, &i); !word.empty(); word = nextword(subj, &i), at++) {
                        if (at < localwords::RECENT && lw.recent[at] == word) {
                            bw.words.push_back(lw.recentid[at]);
                            continue;
                        }
                        auto [it, added] = lw.ids.try_emplace(word, static_cast<std::uint32_t>(lw.words.size()));
                        if (added) {
                            lw.words.push_back(word);
                            lw.global.push_back(-1);
                        }
                        bw.words.push_back(it->second);
                        if (at < localwords::RECENT) {
                            lw.recent[at] = word;
                            lw.recentid[at] = it->second;
                        }
                    }
                    bw.counts.push_back(static_cast<std::uint32_t>(bw.words.size() - had));
                }
            }
        });
        for (std::size_t b = 0; b < nblocks; b++) {
            localwords &lw = local[blocks[b].thread];
            std::uint32_t k = from + static_cast<std::uint32_t>(b * BLOCK);
            const std::uint32_t *word = blocks[b].words.data();
            for (std::uint32_t count : blocks[b].counts) {
                for (const std::uint32_t *end = word + count; word < end; word++) {
                    std::int64_t &id = lw.global[*word];
                    if (id < 0) {
                        auto [it, added] = ids.try_emplace(lw.words[*word], wordpostings.size());
                        if (added) {
                            wordstarts.push_back(words.size());
                            words.append(it->first).append(" ");
                            wordpostings.emplace_back();
                        }
                        id = static_cast<std::int64_t>(it->second);
                    }
                    std::vector<std::uint32_t> &list = wordpostings[static_cast<std::size_t>(id)];
                    if (list.empty() || list.back() != k)
                        list.push_back(k);
                }
                k++;
            }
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
void findcandidates(const inventory *inv, const std::string &name, std::vector<std::uint32_t> *found)
{
    found->clear();
    std::string_view all = inv->words;
    auto from = std::lower_bound(inv->wordsuffixes.begin(), inv->wordsuffixes.end(), name,
                                 [all](std::uint32_t a, const std::string &n) { return all.substr(a) < n; });
    std::size_t words = 0;
    for (auto it = from; it != inv->wordsuffixes.end() && all.substr(*it).starts_with(name); ++it, words++) {
        std::size_t w = static_cast<std::size_t>(std::upper_bound(inv->wordstarts.begin(), inv->wordstarts.end(), *it) -
                                                 inv->wordstarts.begin()) - 1;
        found->insert(found->end(), inv->wordpostings[w].begin(), inv->wordpostings[w].end());
    }
    // One word's list is in order already.
    if (words > 1) {
        std::sort(found->begin(), found->end());
        found->erase(std::unique(found->begin(), found->end()), found->end());
    }
}

// --list's graph. A node is a part posting a walk for some name can find:
// a Subject line that parsesubj(subj, "") accepts, known by its position
// and its subject. Two walks that stand at the same node go on alike for
// the same name: the walk that takes it from its body, the walk that
// passes it by from just past its Subject line. The two differ only at a
// fork (a separator inside the header after the Subject line), where the
// walk that passes it finds that separator, and the part postings it meets
// on from there, which the inventory's walk never saw, are side nodes.
//
// A step from a place in the mailbox is what the walk does from there with
// its state fresh: the separator search, the Subject search after it, on
// until a part posting, or the end. Its pieces run on the stream with its
// data ending just past the next run of four 0x01 bytes (tswatchruns), so
// that each piece reads only as far as the next separator, and what each
// piece finds is kept by its place: the steps of all the forks together
// read each byte a few times at most, whatever the mailbox holds.

constexpr std::int32_t END = -1, UNKNOWN = -2, EXIT = -3;
// Forks, and bytes of mailbox, enough to be worth a grapher's thread of
// their own.
constexpr std::size_t FORKSPERGRAPHER = 64;
constexpr std::int64_t GRAPHERBYTES = 1 << 20;
// The places each memo of steps notes at most: 8 MiB of slots, and more
// with each node, so that its memory grows with the graph's, not with the
// separators that the steps cross.
constexpr std::size_t STEPMEMO = 1 << 18, STEPSPERNODE = 4;

// Places in the mailbox mapped to a node (or END), open addressing. The
// keys and values lie apart: a probe reads keys alone, and a slot takes 12
// bytes, not 16, in the many millions a hostile mailbox can note.
struct placemap {
    unsetvector<std::int64_t> keys;  // -1: a free slot
    unsetvector<std::int32_t> values;
    std::size_t used = 0;
    // A memo of steps may stop noting places: a step not found is taken
    // again, at the cost of time, where memory would otherwise grow with
    // every separator a step crosses.
    std::size_t most = SIZE_MAX;

    void clear() { resize(1024); }
    void resize(std::size_t n)
    {
        keys.assign(n, -1);
        values.resize(n);
        used = 0;
    }
    void release()
    {
        unsetvector<std::int64_t>().swap(keys);
        unsetvector<std::int32_t>().swap(values);
    }
    // The places of one 256-byte stretch share a group of 16 slots (two
    // cache lines of keys), as steps taken in order of place ask for them
    // one after another, and the groups are spread evenly: however densely
    // a mailbox packs separators and Subject lines, a stretch holds some 50
    // places at most, and no run of slots grows longer than a few groups.
    std::size_t slot(std::int64_t key) const
    {
        std::uint64_t u = static_cast<std::uint64_t>(key);
        std::uint64_t h = u >> 8;
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdull;
        h ^= h >> 33;
        h = h << 4 | (u >> 4 & 15);
        std::size_t mask = keys.size() - 1;
        std::size_t i = static_cast<std::size_t>(h) & mask;
        while (keys[i] != -1 && keys[i] != key)
            i = (i + 1) & mask;
        return i;
    }
    const std::int32_t *find(std::int64_t key) const
    {
        std::size_t i = slot(key);
        return keys[i] == key ? &values[i] : nullptr;
    }
    void put(std::int64_t key, std::int32_t value)
    {
        if (used >= most)
            return;
        if (2 * (used + 1) > keys.size()) {
            unsetvector<std::int64_t> oldkeys;
            unsetvector<std::int32_t> oldvalues;
            oldkeys.swap(keys);
            oldvalues.swap(values);
            resize(oldkeys.size() * 2);
            for (std::size_t k = 0; k < oldkeys.size(); k++)
                if (oldkeys[k] != -1) {
                    std::size_t i = slot(oldkeys[k]);
                    keys[i] = oldkeys[k];
                    values[i] = oldvalues[k];
                    used++;
                }
        }
        std::size_t i = slot(key);
        used += keys[i] == -1;
        keys[i] = key;
        values[i] = value;
    }
};

// What a Subject search from a line start found.
struct found {
    enum { NONE, SUBJECT, ON } kind;
    char subj[LINEHEAD];
    std::size_t subjlen;
    std::int64_t at;  // SUBJECT: just past its line; ON: the line start the search goes on from
};

// The graph of one mailbox, or of some of its forks, built by the steps
// of those forks and of the side nodes they find. Its side nodes are its
// own until they are merged into the inventory's (mergegraphs), numbered
// after the stored postings, as they will be there.
struct grapher {
    inventory *inv;
    job *j;
    textstream *pf;
    std::int32_t op;
    walk w;
    unsetvector<sideposting> sides;  // subjat: in subjects
    unsetstring subjects;
    unsetvector<std::int32_t> sidetaken, sidepassed;
    std::vector<std::pair<std::uint32_t, std::int32_t>> forkpassed;  // a stored fork, its passed link
    char why[WHYLEN];  // a failed step's
    // Beside other graphers, a step that comes to limit (the next run of
    // forks' first Subject line) stops there: what it finds from there is
    // found after the runs are done (an exit, a link of EXIT - its index),
    // so that a step that runs on far isn't taken by every grapher whose
    // run it crosses.
    struct exitstep {
        std::int64_t pos;
        bool atline, atrun;
        std::size_t run;
    };
    std::int64_t limit = INT64_MAX;
    std::size_t run = 0;
    std::vector<exitstep> exits;
    // Each exit's node, as another grapher numbers it: the one that took
    // the steps from the exits. That one's own exits are the places where
    // it met what the grapher of a later run had found.
    struct farlink {
        std::uint32_t g;
        std::int32_t link;
    };
    std::vector<farlink> exitlinks;
    const struct graphing *peers = nullptr;  // for that one: the other graphers and their runs
    // The side nodes found in each run (from the first found in it), then
    // each run's in order of place: they lie close to the run's forks.
    std::vector<std::pair<std::size_t, std::uint32_t>> runsfrom;
    std::vector<std::pair<std::int64_t, std::uint32_t>> byplace;
    placemap fromplace;   // a step from here (a separator search first): the node it finds
    placemap fromline;    // a step from this line start (a Subject search first)
    placemap nodeat;      // a side node just past whose Subject line this is: the first of them
    // per side node: the next side node of the same place
    std::vector<std::int32_t> samenext;
    // per side node: the separator search from just past its Subject line,
    // just past the run it finds, -1 for none, -2 until it is made
    std::vector<std::int64_t> runafter;
    std::size_t from, to;  // the operand's stored postings
    // The headers skipped, by where the skip began: a skip from a line
    // start inside one ends where it ends. End INT64_MAX: the data's end.
    std::map<std::int64_t, std::int64_t> headers;
    // A step's places, to be given its node: twice the place, plus 1 for a line start.
    std::vector<std::int64_t> chain;
    std::vector<std::uint32_t> todo;  // side nodes whose successors are due
    std::int64_t lastbefore = -1;      // postingbefore's last answer
    std::int64_t lastbody = -1;        // the last step from a body start, and the node it found
    std::int32_t lastbodynode = END;
};

// The graphers of one mailbox, and which took each run of its forks.
struct graphing {
    std::vector<std::unique_ptr<grapher>> gs;
    std::vector<std::int64_t> limits;   // each run's
    std::vector<std::uint32_t> owners;  // each run's grapher
};

// What the grapher of a later run found from place pos, as a link of g's:
// false when it didn't note it.
bool peerstep(grapher *g, std::int64_t pos, bool atline, std::int32_t *link)
{
    const graphing *p = g->peers;
    std::size_t run = static_cast<std::size_t>(std::upper_bound(p->limits.begin(), p->limits.end(), pos) - p->limits.begin());
    if (run >= p->owners.size())
        return false;
    std::uint32_t owner = p->owners[run];
    const grapher *o = p->gs[owner].get();
    const std::int32_t *known = (atline ? o->fromline : o->fromplace).find(pos);
    if (!known)
        return false;
    *link = EXIT - static_cast<std::int32_t>(g->exitlinks.size());
    g->exitlinks.push_back({owner, *known});
    return true;
}

std::string_view subjectof(const grapher *g, std::uint32_t k)
{
    std::size_t posts = g->inv->postings.size();
    if (k < posts)
        return subjectof(g->inv, g->inv->postings[k]);
    const sideposting &s = g->sides[k - posts];
    return std::string_view(g->subjects).substr(s.subjat, s.subjlen);
}

// The stream read from pos on, its data ending just past the next run.
int watchfrom(grapher *g, std::int64_t pos)
{
    tswatchruns(g->pf, false);
    if (!tsseek(g->pf, pos)) {
        std::snprintf(g->why, WHYLEN, "fseek returned -1");
        return 0;
    }
    g->pf->ctlarun = 0;
    g->pf->runend = -1;
    tswatchruns(g->pf, true);
    startwalk(&g->w, g->pf, MMDF);
    return 1;
}

int readfailed(grapher *g)
{
    tswatchruns(g->pf, false);
    return !checkread(g->pf, g->why);
}

// The separator search from pos: *run is just past the run it finds, or -1.
int findrun(grapher *g, std::int64_t pos, std::int64_t *run)
{
    if (!watchfrom(g, pos))
        return 0;
    found f;
    // The walk's own search: its data ends at the run, so that the Subject
    // search after it finds nothing.
    framingof(&g->w)->findsubj(&g->w, f.subj, &f.subjlen);
    if (readfailed(g))
        return 0;
    *run = g->pf->runend;
    tswatchruns(g->pf, false);
    return 1;
}

// The Subject search from line start pos (a separator's end counts as one),
// as far as the next run: the line it finds, or where the search goes on
// (the next line start past that run), or nothing.
int searchsubject(grapher *g, std::int64_t pos, found *f)
{
    if (!watchfrom(g, pos))
        return 0;
    g->w.inheader = 1;
    int got = framingof(&g->w)->findsubj(&g->w, f->subj, &f->subjlen);
    if (readfailed(g))
        return 0;
    std::int64_t run = g->pf->runend;
    tswatchruns(g->pf, false);
    if (got && run >= 0) {
        // The run lies in the Subject line itself: read it whole.
        if (!tsseek(g->pf, pos)) {
            std::snprintf(g->why, WHYLEN, "fseek returned -1");
            return 0;
        }
        startwalk(&g->w, g->pf, MMDF);
        g->w.inheader = 1;
        got = framingof(&g->w)->findsubj(&g->w, f->subj, &f->subjlen);
        if (!checkread(g->pf, g->why))
            return 0;
    }
    if (got) {
        f->kind = found::SUBJECT;
        f->at = tstell(g->pf);
        return 1;
    }
    if (run < 0) {
        f->kind = found::NONE;
        return 1;
    }
    // Past the run, only a line start can begin a Subject line for this
    // search: the run's end is no line start for it, as it would be for a
    // search from there.
    if (!tsseek(g->pf, run)) {
        std::snprintf(g->why, WHYLEN, "fseek returned -1");
        return 0;
    }
    skipline(g->pf);
    if (!checkread(g->pf, g->why))
        return 0;
    f->kind = found::ON;
    f->at = tstell(g->pf);
    return 1;
}

// The last of the operand's stored postings whose Subject line ends at or
// before pos, or -1. The side nodes of one header ask one after another.
std::int64_t postingbefore(grapher *g, std::int64_t pos)
{
    const unsetvector<storedposting> &posts = g->inv->postings;
    // The side nodes ask in order of place, mostly about the posting last
    // asked about or the one after it.
    auto holds = [&](std::int64_t k) {
        std::size_t u = static_cast<std::size_t>(k);
        return u >= g->from && u < g->to && posts[u].subjend <= pos && (u + 1 == g->to || pos < posts[u + 1].subjend);
    };
    std::int64_t k = g->lastbefore;
    if (k >= 0 && holds(k))
        return k;
    if (k >= 0 && holds(k + 1))
        return g->lastbefore = k + 1;
    auto at = std::upper_bound(posts.begin() + static_cast<std::ptrdiff_t>(g->from),
                               posts.begin() + static_cast<std::ptrdiff_t>(g->to), pos,
                               [](std::int64_t x, const storedposting &p) { return x < p.subjend; });
    g->lastbefore = at - posts.begin() - 1;
    if (g->lastbefore < static_cast<std::int64_t>(g->from))
        g->lastbefore = -1;
    return g->lastbefore;
}

// Where a header skipped from line start pos ends, when a skip already
// made covers it.
bool knownheader(grapher *g, std::int64_t pos, std::int64_t *end)
{
    // The stored postings' headers, in order.
    if (std::int64_t k = postingbefore(g, pos); k >= 0) {
        const storedposting &p = g->inv->postings[static_cast<std::size_t>(k)];
        if (pos < (p.start < 0 ? INT64_MAX : p.start)) {
            *end = p.start < 0 ? INT64_MAX : p.start;
            return true;
        }
    }
    auto it = g->headers.upper_bound(pos);
    if (it == g->headers.begin())
        return false;
    --it;
    if (pos >= it->second)
        return false;
    *end = it->second;
    return true;
}

void noteheader(grapher *g, std::int64_t from, std::int64_t end)
{
    // The skips from inside this one end where it ends: it stands for them.
    for (auto it = g->headers.upper_bound(from); it != g->headers.end() && it->first < end;)
        it = g->headers.erase(it);
    g->headers[from] = end;
}

// The node of the part posting whose Subject line (subj) ends at pos: a
// known one or a new side node. END when its header runs to the end of the
// data with no separator in it: every walk ends there. alone: the line
// began where a search began just past a run, which no other search finds
// as a line start: no side node can be that line yet, and no other search
// asks for it (its place is not noted, which spares most of the lookups).
int nodefor(grapher *g, std::int64_t pos, std::string_view subj, bool alone, std::int32_t *node)
{
    inventory *inv = g->inv;
    const std::size_t posts = inv->postings.size();
    if (std::int64_t k = postingbefore(g, pos);
        k >= 0 && inv->postings[static_cast<std::size_t>(k)].subjend == pos &&
        subjectof(g, static_cast<std::uint32_t>(k)) == subj) {
        *node = static_cast<std::int32_t>(k);
        return 1;
    }
    if (const std::int32_t *first = alone ? nullptr : g->nodeat.find(pos))
        for (std::int32_t k = *first; k >= 0; k = g->samenext[static_cast<std::size_t>(k) - posts])
            if (subjectof(g, static_cast<std::uint32_t>(k)) == subj) {
                *node = k;
                return 1;
            }
    std::int64_t end, run = -2;
    int sep = 0;
    if (knownheader(g, pos, &end)) {
        // A separator lies in the header when the separator search from
        // the Subject line finds one before the header's end.
        if (!findrun(g, pos, &run))
            return 0;
        sep = run >= 0 && run <= end;
    } else {
        if (!tsseek(g->pf, pos)) {
            std::snprintf(g->why, WHYLEN, "fseek returned -1");
            return 0;
        }
        startwalk(&g->w, g->pf, MMDF);
        int body = framingof(&g->w)->skipheader(&g->w, &sep);
        if (!checkread(g->pf, g->why))
            return 0;
        end = body ? tstell(g->pf) : INT64_MAX;
        noteheader(g, pos, end);
    }
    if (end == INT64_MAX && !sep) {
        *node = END;
        return 1;
    }
    std::int32_t k = static_cast<std::int32_t>(posts + g->sides.size());
    g->sides.push_back({g->subjects.size(), end == INT64_MAX ? -1 : end, pos, static_cast<std::uint32_t>(subj.size()), sep != 0});
    g->subjects.append(subj);
    g->sidetaken.push_back(UNKNOWN);
    g->sidepassed.push_back(UNKNOWN);
    g->samenext.push_back(-1);
    g->runafter.push_back(run);
    if (!alone) {
        if (const std::int32_t *first = g->nodeat.find(pos))
            g->samenext.back() = *first;
        g->nodeat.put(pos, k);
    }
    g->todo.push_back(static_cast<std::uint32_t>(k));
    g->fromplace.most += STEPSPERNODE;
    g->fromline.most += STEPSPERNODE;
    *node = k;
    return 1;
}

// The node a walk with its state fresh at pos comes to first: a separator
// search first (atline clear), or a Subject search from a line start
// (atrun: just past a run). What each place gives is noted, so that a step
// that comes to it later stops there; but for the first place when single
// is set: the run after a node's Subject line, which only its own step
// comes to, unless another step from the same stretch before the run does,
// which then finds the same node at the same cost.
int stepfrom(grapher *g, std::int64_t pos, bool atline, bool atrun, bool single, std::int32_t *node)
{
    std::vector<std::int64_t> &chain = g->chain;
    chain.clear();
    std::int32_t r = END;
    for (;; single = false) {
        if (pos >= g->limit) {
            r = EXIT - static_cast<std::int32_t>(g->exits.size());
            g->exits.push_back({pos, atline, atrun, g->run});
            break;
        }
        placemap &m = atline ? g->fromline : g->fromplace;
        if (!single) {
            if (const std::int32_t *known = m.find(pos)) {
                r = *known;
                break;
            }
            if (g->peers && peerstep(g, pos, atline, &r))
                break;
            chain.push_back(2 * pos + atline);
        }
        if (!atline) {
            std::int64_t run;
            if (!findrun(g, pos, &run))
                return 0;
            if (run < 0)
                break;
            pos = run;
            atline = atrun = true;
            continue;
        }
        found f;
        if (!searchsubject(g, pos, &f))
            return 0;
        if (f.kind == found::NONE)
            break;
        // Without CR bytes, a line that began at pos ends 8 + subjlen past it.
        bool alone = atrun && f.kind == found::SUBJECT && f.at - pos == static_cast<std::int64_t>(8 + f.subjlen);
        pos = f.at;
        atrun = false;
        if (f.kind == found::ON)
            continue;
        std::string_view subj(f.subj, f.subjlen);
        std::int32_t partnum;
        int islast;
        if (!parsesubj(subj, "", &partnum, &islast)) {
            atline = false;  // the walk searches on for a separator
            continue;
        }
        if (!nodefor(g, pos, subj, alone, &r))
            return 0;
        break;
    }
    for (std::int64_t at : chain)
        (at & 1 ? g->fromline : g->fromplace).put(at >> 1, r);
    *node = r;
    return 1;
}

// The successors of node k: a stored posting's taken one is the next
// stored posting, as the inventory's walk found it.
int linknode(grapher *g, std::uint32_t k)
{
    std::size_t posts = g->inv->postings.size();
    bool sepinheader;
    std::int64_t subjend;
    std::int32_t taken = static_cast<std::int32_t>(k + 1);
    if (k < posts) {
        const storedposting &p = g->inv->postings[k];
        sepinheader = p.sepinheader != 0;
        subjend = p.subjend;
    } else {
        const sideposting s = g->sides[k - posts];
        sepinheader = s.sepinheader;
        subjend = s.subjend;
        // The side nodes of one header share its end.
        std::int32_t next = END;
        if (s.start >= 0 && s.start == g->lastbody)
            next = g->lastbodynode;
        else if (s.start >= 0 && !stepfrom(g, s.start, false, false, false, &next))
            return 0;
        g->lastbody = s.start;
        g->lastbodynode = next;
        g->sidetaken[k - posts] = taken = next;
    }
    std::int32_t next = taken;
    if (sepinheader) {
        std::int64_t run = k < posts ? -2 : g->runafter[k - posts];
        if (run == -2 && !findrun(g, subjend, &run))
            return 0;
        next = END;
        if (run >= 0 && !stepfrom(g, run, true, true, true, &next))
            return 0;
    }
    if (k < posts)
        g->forkpassed.emplace_back(k, next);
    else
        g->sidepassed[k - posts] = next;
    return 1;
}

void startgrapher(grapher *g, inventory *inv, job *j, std::int32_t op, std::size_t from, std::size_t to, textstream *pf,
                  std::size_t memo)
{
    g->inv = inv;
    g->j = j;
    g->pf = pf;
    g->op = op;
    g->fromplace.clear();
    g->fromline.clear();
    g->fromplace.most = g->fromline.most = memo;
    g->nodeat.clear();
    g->from = from;
    g->to = to;
    tssplitatfrom(pf, false);
}

// The side nodes found and not yet linked, then the steps of forks, each
// in turn with the side nodes its steps found, and theirs, while the
// stream still holds their bytes.
int graphforks(grapher *g, const std::uint32_t *forks, std::size_t n)
{
    for (std::size_t i = 0;; i++) {
        while (!g->todo.empty()) {
            std::uint32_t side = g->todo.back();
            g->todo.pop_back();
            if (!linknode(g, side))
                return 0;
        }
        if (i == n)
            return 1;
        if (!linknode(g, forks[i]))
            return 0;
    }
}

// The graphers' side nodes into the inventory's, and their links. Graphers
// that took different forks may each have found the same side node (the
// same Subject line at the same place): it is one node, whose successors,
// which the mailbox alone decides, each copy has found alike.
void mergegraphs(inventory *inv, const job *j, const std::vector<std::unique_ptr<grapher>> &gs, std::size_t threads)
{
    const std::size_t posts = inv->postings.size();
    if (gs.size() == 1) {
        // One grapher's side nodes, as it found them, after those of the
        // mailboxes before.
        grapher *g = gs[0].get();
        const std::size_t base = inv->sides.size(), at = inv->subjects.size();
        auto renumber = [&](std::int32_t link) { return link < static_cast<std::int32_t>(posts) ? link : link + static_cast<std::int32_t>(base); };
        for (sideposting &p : g->sides)
            p.subjat += at;
        inv->subjects.append(g->subjects);
        if (base == 0)
            inv->sides.swap(g->sides);
        else
            inv->sides.insert(inv->sides.end(), g->sides.begin(), g->sides.end());
        for (std::size_t k = 0; k < g->sidetaken.size(); k++) {
            inv->taken.push_back(renumber(g->sidetaken[k]));
            inv->passed.push_back(renumber(g->sidepassed[k]));
        }
        for (auto [k, link] : g->forkpassed)
            inv->passed[k] = renumber(link);
        return;
    }
    std::vector<std::vector<std::int32_t>> ids(gs.size());
    std::size_t nsides = 0;
    for (std::size_t g = 0; g < gs.size(); g++) {
        ids[g].resize(gs[g]->sides.size());
        nsides += gs[g]->sides.size();
    }
    // The graphers' side nodes in order of place: each run's in turn,
    // merged where they overlap the runs' before. Those of one place are
    // compared by subject.
    struct sideref {
        std::int64_t subjend;
        std::uint32_t g, s;
        bool operator<(const sideref &o) const { return subjend < o.subjend; }
    };
    struct span {
        std::size_t run;
        std::uint32_t g, from, to;  // in byplace
    };
    std::vector<span> spans;
    for (std::uint32_t g = 0; g < gs.size(); g++) {
        const auto &runs = gs[g]->runsfrom;
        for (std::size_t k = 0; k < runs.size(); k++) {
            std::uint32_t end = k + 1 < runs.size() ? runs[k + 1].second : static_cast<std::uint32_t>(gs[g]->sides.size());
            if (runs[k].second < end)
                spans.push_back({runs[k].first, g, runs[k].second, end});
        }
    }
    std::sort(spans.begin(), spans.end(), [](const span &a, const span &b) { return a.run < b.run; });
    std::vector<sideref> all;
    all.reserve(nsides);
    for (const span &sp : spans) {
        std::size_t mid = all.size();
        for (std::uint32_t i = sp.from; i < sp.to; i++)
            all.push_back({gs[sp.g]->byplace[i].first, sp.g, gs[sp.g]->byplace[i].second});
        if (mid > 0 && all[mid] < all[mid - 1])
            std::inplace_merge(std::upper_bound(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(mid), all[mid]),
                               all.begin() + static_cast<std::ptrdiff_t>(mid), all.end());
    }
    for (const auto &g : gs)
        std::vector<std::pair<std::int64_t, std::uint32_t>>().swap(g->byplace);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> kept;
    auto subjectat = [&](const sideref &r) { return subjectof(gs[r.g].get(), static_cast<std::uint32_t>(posts + r.s)); };
    const std::size_t base = inv->sides.size();
    for (std::size_t i = 0; i < all.size(); i++) {
        const sideref &r = all[i];
        std::size_t same = i;
        if (i > 0 && all[i - 1].subjend == r.subjend) {
            std::string_view subj = subjectat(r);
            while (same > 0 && all[same - 1].subjend == r.subjend && subjectat(all[same - 1]) != subj)
                same--;
        }
        if (same > 0 && all[same - 1].subjend == r.subjend) {
            ids[r.g][r.s] = ids[all[same - 1].g][all[same - 1].s];
            continue;
        }
        ids[r.g][r.s] = static_cast<std::int32_t>(posts + base + kept.size());
        kept.emplace_back(r.g, r.s);
    }
    std::vector<sideref>().swap(all);
    // An exit leads on through exits to a node: each is given it first,
    // so that the many links that lead to one exit follow its path once.
    std::vector<grapher::farlink *> path;
    for (const auto &g : gs) {
        for (grapher::farlink &far : g->exitlinks) {
            grapher::farlink at = far;
            while (at.link <= EXIT) {
                path.push_back(&gs[at.g]->exitlinks[static_cast<std::size_t>(EXIT - at.link)]);
                at = *path.back();
            }
            far = at;
            for (grapher::farlink *on : path)
                *on = at;
            path.clear();
        }
    }
    auto renumber = [&](std::uint32_t g, std::int32_t link) {
        if (link <= EXIT) {
            const grapher::farlink &far = gs[g]->exitlinks[static_cast<std::size_t>(EXIT - link)];
            g = far.g;
            link = far.link;
        }
        return link < static_cast<std::int32_t>(posts) ? link : ids[g][static_cast<std::size_t>(link) - posts];
    };
    // The kept side nodes, their subjects one after another.
    std::vector<std::size_t> subjat(kept.size() + 1, inv->subjects.size());
    for (std::size_t i = 0; i < kept.size(); i++)
        subjat[i + 1] = subjat[i] + gs[kept[i].first]->sides[kept[i].second].subjlen;
    inv->subjects.resize(subjat.back());
    inv->sides.resize(base + kept.size());
    inv->taken.resize(posts + base + kept.size());
    inv->passed.resize(posts + base + kept.size());
    eachblock(j, threads, kept.size(), [&](std::size_t i) {
        auto [gi, s] = kept[i];
        const grapher *g = gs[gi].get();
        sideposting p = g->sides[s];
        std::string_view subj = subjectof(g, static_cast<std::uint32_t>(posts + s));
        std::memcpy(&inv->subjects[subjat[i]], subj.data(), subj.size());
        p.subjat = subjat[i];
        inv->sides[base + i] = p;
        inv->taken[posts + base + i] = renumber(gi, g->sidetaken[s]);
        inv->passed[posts + base + i] = renumber(gi, g->sidepassed[s]);
    });
    for (std::uint32_t g = 0; g < gs.size(); g++)
        for (auto [k, link] : gs[g]->forkpassed)
            inv->passed[k] = renumber(g, link);
}

// A grapher's side nodes in order of place, as merging them asks.
void sortsides(grapher *g)
{
    g->byplace.resize(g->sides.size());
    for (std::uint32_t s = 0; s < g->byplace.size(); s++)
        g->byplace[s] = {g->sides[s].subjend, s};
    for (std::size_t k = 0; k < g->runsfrom.size(); k++) {
        auto from = g->byplace.begin() + g->runsfrom[k].second;
        auto to = k + 1 < g->runsfrom.size() ? g->byplace.begin() + g->runsfrom[k + 1].second : g->byplace.end();
        if (!std::is_sorted(from, to))
            std::sort(from, to);
    }
}

// The graphers worth starting for nforks forks of mailbox op, open in the
// job's stream: the steps read the mailbox again, each grapher on a
// stream of its own, which only a file can give.
std::size_t graphersfor(const job *j, std::int32_t op, std::size_t nforks)
{
#ifdef _WIN32
    (void)j, (void)op, (void)nforks;
    return 1;
#else
    if (j->jobs == 1 || j->ops[op].message || j->pf->src.kind == SRCSTREAM)
        return 1;
    std::size_t most = static_cast<std::size_t>(workersfor(j));
    // A fork may lead to no side node or to hundreds: the mailbox's size
    // bounds what its steps read.
    std::size_t bysize = static_cast<std::size_t>(j->ops[op].seen / GRAPHERBYTES);
    return j->chunk > 0 ? most : std::clamp<std::size_t>(std::min(nforks / FORKSPERGRAPHER, bysize), 1, most);
#endif
}

// The graph of mailbox op: its stored postings from..to, in order. Its
// forks are taken in runs by the graphers, each on its own stream; what
// they found is merged. A read that fails loses the mailbox's forks, with
// the message of the first run in which one failed.
int graphoperand(inventory *inv, job *j, std::int32_t op, std::size_t from, std::size_t to)
{
    std::vector<std::uint32_t> forks;
    for (std::size_t k = from; k < to; k++)
        if (inv->postings[k].sepinheader)
            forks.push_back(static_cast<std::uint32_t>(k));
    if (forks.empty())
        return 1;
    // A stream can't be read again, but for the bytes it still holds: a
    // walk that passes a fork by there may not be followed, which only the
    // names whose walks do that learn. Nor can a mailbox that fails to be
    // read again.
    auto lose = [&](const char *why) {
        inv->lostwhy[static_cast<std::size_t>(op)] = why;
        for (std::uint32_t k : forks)
            inv->passed[k] = UNKNOWN;
        return 1;
    };
    if (!openoperand(j, op))
        return lose(j->why);
    std::size_t ngraphers = graphersfor(j, op, forks.size());
    std::size_t memo = (STEPMEMO + STEPSPERNODE * (to - from)) / ngraphers;
    graphing gr;
    std::vector<std::unique_ptr<grapher>> &gs = gr.gs;
    std::vector<std::unique_ptr<textstream>> streams;
    gs.push_back(std::make_unique<grapher>());
    startgrapher(gs[0].get(), inv, j, op, from, to, j->pf, memo);
    addworkerstreams(&streams, static_cast<int>(ngraphers - 1));
    for (std::size_t k = 0; k < streams.size(); k++) {
        textstream *own = streams[k].get();
        if (!tsopen(own, j->ops[op].path, j->blocksize, j->usemap)) {
            std::snprintf(j->why, WHYLEN, "can't open \"%s\"!", j->ops[op].path);
            for (std::size_t open = 0; open < k; open++)
                tsclose(streams[open].get());
            return lose(j->why);
        }
        own->src.seen = j->ops[op].seen;
        tschecksize(own);
        gs.push_back(std::make_unique<grapher>());
        startgrapher(gs.back().get(), inv, j, op, from, to, own, memo);
    }
    // Runs of forks, many more than graphers, as some forks lead to many
    // side nodes and others to none. A run's limit is the next one's first
    // Subject line, where that run's steps begin.
    std::size_t runlen = j->chunk > 0 ? 1 : std::max<std::size_t>(1, forks.size() / (16 * ngraphers));
    std::size_t nruns = (forks.size() + runlen - 1) / runlen;
    gr.limits.resize(nruns);
    gr.owners.resize(nruns);
    for (std::size_t run = 0; run < nruns; run++)
        gr.limits[run] = ngraphers > 1 && run + 1 < nruns ? inv->postings[forks[(run + 1) * runlen]].subjend : INT64_MAX;
    std::vector<std::size_t> failedrun(ngraphers, SIZE_MAX);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    runworkers(j, ngraphers, [&](std::size_t gi) {
        grapher *g = gs[gi].get();
        for (;;) {
            std::size_t run = next.fetch_add(1);
            if (run >= nruns || failed.load())
                break;
            gr.owners[run] = static_cast<std::uint32_t>(gi);
            g->run = run;
            g->limit = gr.limits[run];
            g->runsfrom.emplace_back(run, static_cast<std::uint32_t>(g->sides.size()));
            std::size_t first = run * runlen;
            if (!checkread(g->pf, g->why) || !graphforks(g, forks.data() + first, std::min(runlen, forks.size() - first))) {
                failedrun[gi] = run;
                failed.store(true);
                break;
            }
        }
        tswatchruns(g->pf, false);
        if (ngraphers > 1)
            sortsides(g);
    });
    for (auto &own : streams)
        tsclose(own.get());
    if (failed.load()) {
        std::size_t first = static_cast<std::size_t>(std::min_element(failedrun.begin(), failedrun.end()) - failedrun.begin());
        return lose(gs[first]->why);
    }
    if (ngraphers > 1) {
        // The steps from the exits, the last run's first, by one more
        // grapher, which stops where it meets a place that the grapher of
        // a later run noted.
        struct exitref {
            std::size_t run;
            std::int64_t pos;
            std::uint32_t g, e;
        };
        std::vector<exitref> exits;
        for (std::uint32_t g = 0; g < gs.size(); g++) {
            gs[g]->exitlinks.resize(gs[g]->exits.size());
            for (std::uint32_t e = 0; e < gs[g]->exits.size(); e++)
                exits.push_back({gs[g]->exits[e].run, gs[g]->exits[e].pos, g, e});
        }
        std::sort(exits.begin(), exits.end(),
                  [](const exitref &a, const exitref &b) { return a.run != b.run ? a.run > b.run : a.pos > b.pos; });
        auto r = std::make_unique<grapher>();
        startgrapher(r.get(), inv, j, op, from, to, j->pf, STEPMEMO + STEPSPERNODE * (to - from));
        r->peers = &gr;
        r->runsfrom.emplace_back(nruns, 0);
        const std::uint32_t resolver = static_cast<std::uint32_t>(gs.size());
        for (const exitref &x : exits) {
            const grapher::exitstep &e = gs[x.g]->exits[x.e];
            grapher::farlink &far = gs[x.g]->exitlinks[x.e];
            far.g = resolver;
            if (!stepfrom(r.get(), e.pos, e.atline, e.atrun, false, &far.link) || !graphforks(r.get(), nullptr, 0))
                return lose(r->why);
        }
        tswatchruns(r->pf, false);
        sortsides(r.get());
        gs.push_back(std::move(r));
    }
    // What the steps noted is no longer asked for: its memory is given
    // back before the merge takes more.
    for (auto &g : gs) {
        g->fromplace.release();
        g->fromline.release();
        g->nodeat.release();
        std::map<std::int64_t, std::int64_t>().swap(g->headers);
        std::vector<std::int32_t>().swap(g->samenext);
        std::vector<std::int64_t>().swap(g->runafter);
    }
    mergegraphs(inv, j, gs, ngraphers);
    return 1;
}

// The passed links' forest, numbered: each node's range of numbers holds
// those of the nodes whose paths of passed links come to it, and whether
// its own path ends at a link that can't be known. A walk only goes on
// forward, so that a passed link always leads to a later node: a pass up
// the nodes gives each its count of such nodes, and a pass down gives each
// its range within the range of the node it leads to.
void numberforest(inventory *inv, std::vector<std::int32_t> *tin, std::vector<std::int32_t> *tout, std::vector<char> *lostat)
{
    const std::uint32_t n = nodecount(inv);
    const std::vector<std::int32_t> &passed = inv->passed;
    std::vector<std::int32_t> &size = *tout;
    size.assign(n, 1);
    for (std::uint32_t v = 0; v < n; v++)
        if (passed[v] >= 0)
            size[static_cast<std::size_t>(passed[v])] += size[v];
    // Each node's next free number, for the next node that leads to it.
    std::vector<std::int32_t> next(n);
    tin->resize(n);
    lostat->resize(n);
    std::int32_t roots = 0;
    for (std::uint32_t v = n; v-- > 0;) {
        std::int32_t to = passed[v];
        std::int32_t at = to >= 0 ? next[static_cast<std::size_t>(to)] : roots;
        if (to >= 0)
            next[static_cast<std::size_t>(to)] += size[v];
        else
            roots += size[v];
        (*tin)[v] = at;
        next[v] = at + 1;
        (*lostat)[v] = to >= 0 ? (*lostat)[static_cast<std::size_t>(to)] : to == UNKNOWN;
        size[v] = at + size[v] - 1;
    }
}

// The graph over every mailbox. Its nodes are then numbered in order of
// place (operand, then position), as order says, and its links, times and
// the word index all give nodes by that number: a name's candidates come in
// the order its walk meets them. 0 when a mailbox can't be read again, the
// message in j->why.
int buildgraph(inventory *inv, job *j)
{
    inv->sides.clear();
    std::vector<std::int32_t> taken(inv->postings.size(), END), passed(inv->postings.size(), END);
    inv->taken.swap(taken);
    inv->passed.swap(passed);
    inv->firstnode.assign(static_cast<std::size_t>(j->nops), -1);
    inv->opend.assign(static_cast<std::size_t>(j->nops), 0);
    inv->lostwhy.assign(static_cast<std::size_t>(j->nops), std::string());
    std::vector<std::uint32_t> &order = inv->order;
    order.clear();
    std::vector<std::pair<std::int64_t, std::uint32_t>> sides;
    for (std::size_t from = 0; from < inv->postings.size();) {
        std::int32_t op = inv->postings[from].operand;
        std::size_t to = from;
        while (to < inv->postings.size() && inv->postings[to].operand == op)
            to++;
        for (std::size_t k = from; k < to; k++)
            inv->taken[k] = inv->passed[k] = k + 1 < to ? static_cast<std::int32_t>(k + 1) : END;
        std::size_t sidesfrom = inv->sides.size();
        if (j->ops[op].format == MMDF && !graphoperand(inv, j, op, from, to))
            return 0;
        // The stored postings are in order of place: the side nodes are
        // merged in.
        sides.clear();
        for (std::size_t s = sidesfrom; s < inv->sides.size(); s++)
            sides.emplace_back(inv->sides[s].subjend, static_cast<std::uint32_t>(inv->postings.size() + s));
        if (!std::is_sorted(sides.begin(), sides.end()))
            std::sort(sides.begin(), sides.end());
        inv->firstnode[static_cast<std::size_t>(op)] = static_cast<std::int32_t>(order.size());
        std::size_t k = from, s = 0;
        while (k < to || s < sides.size()) {
            if (s == sides.size() || (k < to && inv->postings[k].subjend <= sides[s].first))
                order.push_back(static_cast<std::uint32_t>(k++));
            else
                order.push_back(sides[s++].second);
        }
        inv->opend[static_cast<std::size_t>(op)] = static_cast<std::uint32_t>(order.size());
        from = to;
    }
    // Each step below frees what it no longer asks for before the next
    // takes more: the nodes' records come last, and they are the most.
    std::vector<std::pair<std::int64_t, std::uint32_t>>().swap(sides);
    std::uint32_t n = nodecount(inv);
    std::vector<std::uint32_t> rank(n);
    for (std::uint32_t r = 0; r < n; r++)
        rank[order[r]] = r;
    taken.assign(n, END);
    passed.assign(n, END);
    auto renumber = [&](std::int32_t link) { return link < 0 ? link : static_cast<std::int32_t>(rank[static_cast<std::size_t>(link)]); };
    for (std::uint32_t r = 0; r < n; r++) {
        taken[r] = renumber(inv->taken[order[r]]);
        passed[r] = renumber(inv->passed[order[r]]);
    }
    std::vector<std::uint32_t>().swap(rank);
    inv->passed.swap(passed);
    std::vector<std::int32_t>().swap(passed);
    std::vector<std::int32_t>().swap(inv->taken);
    std::vector<std::int32_t> tin, tout;
    std::vector<char> lost;
    numberforest(inv, &tin, &tout, &lost);
    // What a name's walk asks of a node, in one record.
    inv->nodes.resize(n);
    eachblock(j, threadsfor(j, n), n, [&](std::size_t r) {
        std::uint32_t k = order[r];
        std::size_t t = taken[r] >= 0 ? static_cast<std::size_t>(taken[r]) : r;
        std::size_t subjat;
        std::int64_t start;
        bool plain = true;
        if (k < inv->postings.size()) {
            const storedposting &p = inv->postings[k];
            subjat = p.subjat;
            start = p.start;
            plain = p.lengthend < 0 && p.kept < 0;
        } else {
            const sideposting &p = inv->sides[k - inv->postings.size()];
            subjat = p.subjat;
            start = p.start;
        }
        std::string_view subj = subjectof(inv, k);
        std::int32_t partnum = 0;
        int islast;
        parsesubj(subj, "", &partnum, &islast);
        inventory::graphnode &u = inv->nodes[r];
        u.start = start;
        u.subjat = subjat;
        u.tin = tin[r];
        u.tout = tout[r];
        u.taken = taken[r];
        u.takentin = tin[t];
        u.takentout = tout[t];
        u.partnum = partnum;
        u.node = k;
        u.subjlen = static_cast<std::uint16_t>(subj.size());
        u.takenlost = lost[t] != 0;
        u.lost = lost[r] != 0;
        u.plain = plain;
        u.haslast = subj.find("last") != std::string_view::npos;
    });
    std::vector<std::int32_t>().swap(inv->passed);
    return 1;
}

// A part number about to be taken, noted once: a hostile mailbox can
// give one name thousands of copies of its parts, and the list shows each
// number once.
void notepart(const parttable *table, std::vector<std::int32_t> *parts, std::int32_t part)
{
    if (part < 0 || part > MAXPART || table->parts[part] == -1)
        parts->push_back(part);
}

// The join's collection and check for name, quietly, from the graph: 1
// when it would succeed, else 0 and its message in why (-1 when its walk
// can't be followed). The part numbers it reads, up to the posting that
// stops it, go to parts. The walk stands at a node; it takes the first
// node that name matches on the path of passed links from there: the
// first of name's candidates, in order of place, that lies on that path.
// Those it passes over lie before the walk's next node: none is looked at
// twice.
// What one name's verdict works in, one for each thread that gives them.
struct verdicting {
    parttable table;
    std::vector<std::uint32_t> candidates;
    std::vector<std::int32_t> parts;
    char why[WHYLEN];
};

int joinverdict(const inventory *inv, const job *j, const std::string &name, verdicting *v)
{
    parttable *table = &v->table;
    std::vector<std::int32_t> *parts = &v->parts;
    char *why = v->why;
    cleartable(table);
    parts->clear();
    std::vector<std::uint32_t> &cands = v->candidates;
    findcandidates(inv, name, &cands);
    const inventory::graphnode *nodes = inv->nodes.data();
    // The candidates lie far apart: their records are asked for ahead.
    auto ahead = [&](std::size_t i) {
        if (i + 32 < cands.size())
            __builtin_prefetch(&nodes[cands[i + 32]]);
        if (i + 16 < cands.size() && (j->exact || nodes[cands[i + 16]].haslast))
            __builtin_prefetch(inv->subjects.data() + nodes[cands[i + 16]].subjat);
    };
    std::size_t at = 0;
    for (std::int32_t op = 0; op < j->nops; op++) {
        std::uint32_t end = inv->opend[static_cast<std::size_t>(op)];
        std::int32_t c = inv->firstnode[static_cast<std::size_t>(op)];
        if (c < 0)
            continue;
        // Where the walk stands: the node, its times, and whether its path is lost.
        std::int32_t herein = nodes[c].tin, hereout = nodes[c].tout;
        bool herelost = nodes[c].lost;
        while (c >= 0) {
            while (at < cands.size() && cands[at] < static_cast<std::uint32_t>(c))
                ahead(at++);
            partinfo pi{};
            std::int32_t take = -1;
            for (; at < cands.size() && cands[at] < end; ahead(at++)) {
                const inventory::graphnode &u = nodes[cands[at]];
                if (u.tin > herein || hereout > u.tout)
                    continue;
                // A candidate's word holds the name: without --exact it
                // matches, with the part number of every name, and without
                // "last" in its subject it marks no last part for any.
                bool match = true;
                pi.part = u.partnum;
                pi.last = 0;
                if (j->exact || u.haslast)
                    match = matchsubj(std::string_view(inv->subjects).substr(u.subjat, u.subjlen), name, j->exact, &pi.part,
                                      &pi.last);
                if (match) {
                    take = static_cast<std::int32_t>(cands[at]);
                    ahead(at++);
                    break;
                }
            }
            if (take < 0) {
                if (herelost) {
                    std::snprintf(why, WHYLEN, "%s", inv->lostwhy[static_cast<std::size_t>(op)].c_str());
                    return -1;
                }
                break;
            }
            const inventory::graphnode &t = nodes[take];
            // A posting whose header runs to the end is the last of its
            // mailbox: the walk that takes it ends there.
            if (t.start < 0)
                break;
            pi.start = t.start;
            pi.lengthend = -1;
            pi.operand = op;
            pi.kept = pi.keptend = -1;
            if (!t.plain) {
                const storedposting &p = inv->postings[t.node];  // a side node is plain
                pi.lengthend = p.lengthend;
                pi.kept = p.kept;
                pi.keptend = p.keptend;
            }
            notepart(table, parts, pi.part);
            if (!takepart(table, &pi, nullptr, 0, why))
                return 0;
            c = t.taken;
            herein = t.takentin;
            hereout = t.takentout;
            herelost = t.takenlost;
        }
    }
    return checkparts(table, why);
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
        // Dashes and slashes, or numbers ("2/5"), are no name. (Tested a
        // byte at a time: find_first_not_of searches its set for each.)
        auto only = [&](auto in) { return std::all_of(word.begin(), word.end(), in); };
        if (word.empty() || word == "of" || only([](char c) { return c == '-' || c == '/'; }))
            continue;
        if (only([](char c) { return (c >= '0' && c <= '9') || c == '/'; }))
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
    inv->order.resize(inv->postings.size());
    for (std::uint32_t k = 0; k < inv->order.size(); k++)
        inv->order[k] = k;
    indexwords(inv, j);
    return 1;
}


namespace {

// exactverdict's work, into table with cands for scratch: the inventory
// itself is only read, so verdicts may be given side by side.
int exactverdictinto(const inventory *inv, const std::string &name, parttable *table, std::vector<std::uint32_t> *cands,
                     std::vector<std::int32_t> *parts, const reporter *says, int verbose, char *why)
{
    cleartable(table);
    parts->clear();
    findcandidates(inv, name, cands);
    const std::uint32_t *c = cands->data();
    for (std::size_t i = 0; i < cands->size(); i++) {
        // The candidates lie far apart: their records are asked for ahead.
        if (i + 32 < cands->size() && inv->order[c[i + 32]] < inv->postings.size())
            __builtin_prefetch(&inv->postings[inv->order[c[i + 32]]]);
        if (i + 16 < cands->size() && inv->order[c[i + 16]] < inv->postings.size())
            __builtin_prefetch(inv->subjects.data() + inv->postings[inv->order[c[i + 16]]].subjat);
        std::uint32_t k = inv->order[c[i]];
        if (k >= inv->postings.size())
            continue;  // a side node: no posting of the inventory's walk
        const storedposting &p = inv->postings[k];
        partinfo pi{0, p.start, 0, p.lengthend, p.operand, p.kept, p.keptend};
        if (!matchsubj(subjectof(inv, p), name, true, &pi.part, &pi.last) || p.start < 0)
            continue;
        notepart(table, parts, pi.part);
        if (!takepart(table, &pi, says, verbose, why))
            return 0;
    }
    return checkparts(table, why);
}

}  // namespace

int exactverdict(inventory *inv, const std::string &name, std::vector<std::int32_t> *parts, const reporter *says,
                 int verbose, char *why)
{
    return exactverdictinto(inv, name, &inv->table, &inv->candidates, parts, says, verbose, why);
}

void exactverdicts(const inventory *inv, const job *j, std::size_t from, std::size_t n, verdicttold told, void *ctx)
{
    // Their cost grows with the postings they can match, as --list's with
    // the nodes.
    std::size_t nthreads = std::min(threadsfor(j, inv->postings.size()), n);
    std::atomic<std::size_t> next{0};
    runworkers(j, std::max<std::size_t>(1, nthreads), [&](std::size_t) {
        std::unique_ptr<verdicting> v(new verdicting);
        for (std::size_t i; (i = next.fetch_add(1)) < n;) {
            int complete = exactverdictinto(inv, inv->names[from + i], &v->table, &v->candidates, &v->parts, nullptr, 0,
                                            v->why);
            told(ctx, from + i, complete, v->parts, v->table.total, v->why);
        }
    });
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

void appendstring(void *ctx, const char *p, std::size_t n) { static_cast<std::string *>(ctx)->append(p, n); }

namespace {

// The threads worth starting for the names' verdicts: their walks cost
// with the nodes their names can match.
std::size_t verdictthreads(const inventory *inv, const job *j)
{
    return inv->names.size() < 2 ? 1 : std::min(threadsfor(j, inv->nodes.size()), inv->names.size());
}

}  // namespace

int listfiles(inventory *inv, job *j, const sink *out)
{
    if (!gather(inv, j) || !buildgraph(inv, j))
        return 0;
    indexwords(inv, j);
    // The names' verdicts, a batch at a time, side by side on a large
    // graph; each line goes out in turn, and the first walk that can't be
    // followed ends the run there, as on one thread.
    std::size_t nthreads = verdictthreads(inv, j);
    std::vector<std::unique_ptr<verdicting>> scratch;
    for (std::size_t k = 0; k < nthreads; k++)
        scratch.push_back(std::make_unique<verdicting>());
    std::vector<std::string> lines(std::min(inv->names.size(), VERDICTBATCH));
    std::vector<int> outcomes(lines.size());
    for (std::size_t batch = 0; batch < inv->names.size(); batch += lines.size()) {
        std::size_t n = std::min(lines.size(), inv->names.size() - batch);
        std::atomic<std::size_t> next{0};
        runworkers(j, nthreads, [&](std::size_t t) {
            verdicting *v = scratch[t].get();
            for (std::size_t i; (i = next.fetch_add(1)) < n;) {
                const std::string &name = inv->names[batch + i];
                int complete = outcomes[i] = joinverdict(inv, j, name, v);
                lines[i].clear();
                if (complete < 0) {
                    lines[i] = v->why;
                    continue;
                }
                const sink into{appendstring, &lines[i]};
                putlistline(&into, name, v->parts, v->table.total, complete ? "complete" : v->why);
            }
        });
        for (std::size_t i = 0; i < n; i++) {
            if (outcomes[i] < 0) {
                std::snprintf(j->why, WHYLEN, "%s", lines[i].c_str());
                return 0;
            }
            sinkput(out, lines[i].data(), lines[i].size());
        }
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
