// SPDX-License-Identifier: MIT
// The inventory: the files a mailbox holds parts of, and what a join of
// each would give.
#ifndef PARTJOIN_INVENTORY_H
#define PARTJOIN_INVENTORY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "partjoin.h"


struct storedposting {
    std::size_t subjat;  // in subjects
    std::size_t subjlen;
    std::int64_t start;  // -1: the walk ends in this header
    std::int64_t lengthend;
    std::int32_t operand;
    int sepinheader;
    std::int64_t subjend;  // just past its Subject line
    std::int64_t kept, keptend;  // partinfo's
};

// A side node of --list's graph: a part posting that only walks passing
// a fork by find. Its body is where its header ends, and no more of it is
// asked for, so it is kept in half a stored posting's room.
struct sideposting {
    std::size_t subjat;  // in subjects
    std::int64_t start;  // -1: the walk ends in this header
    std::int64_t subjend;
    std::uint32_t subjlen;
    bool sepinheader;
};

// What the inventory keeps of a mailbox: every part posting's subject and
// body position, whatever file it names. Memory grows with the postings,
// not with the mailbox.
struct inventory {
    unsetstring subjects;  // the stored subjects, one after another
    unsetvector<storedposting> postings;
    std::vector<std::size_t> forks;  // postings with a separator in the header
    // --list's graph (inventory.cpp). Its nodes are the part postings a
    // walk for some name can find: the stored postings, then the side
    // nodes, which only walks that pass a fork by find, and which no other
    // consumer of the postings sees. Each node has two successors, the next
    // node after a walk took it and after a walk passed it by: a node, or
    // -1 at the end of its mailbox, or -2 when it can't be known (a stream,
    // which can't be read again), whose reason is in lostwhy. taken and
    // passed hold them while the graph is built.
    unsetvector<sideposting> sides;
    std::vector<std::int32_t> taken, passed;
    // The passed links form a forest: a node lies on the path of passed
    // links from another when it is its ancestor, when its range of
    // numbers (tin to tout) holds the other's. lost: the path ends at a
    // link that can't be known.
    // A graph holds a node every 40 bytes of a hostile mailbox: 48 bytes each.
    struct graphnode {
        std::int64_t start;
        std::size_t subjat;
        std::int32_t tin, tout;
        std::int32_t taken;
        std::int32_t takentin, takentout;  // the taken node's, asked for next
        std::int32_t partnum;              // the number after "part"
        std::uint32_t node;                // in postings, or the postings' count and its index in sides
        std::uint16_t subjlen;             // at most LINEHEAD
        bool takenlost : 1;
        bool lost : 1;
        bool plain : 1;    // no lengthend, nothing kept: start is all the join needs
        bool haslast : 1;  // "last" is in the subject
    };
    // The nodes by number, in order of place (operand, then position): the
    // node that each is. Once the graph is built, nodes holds them by
    // number, and the word index and a name's candidates give them so.
    std::vector<std::uint32_t> order;
    unsetvector<graphnode> nodes;
    std::vector<std::int32_t> firstnode;  // each operand's first node, or -1
    std::vector<std::uint32_t> opend;     // and the number past its last
    std::vector<std::string> lostwhy;     // each operand's
    std::vector<std::string> names;  // in order of first posting
    // Only a posting with a word that holds a name can match it. The
    // distinct words after the part numbers are joined by spaces (which no
    // name holds), and their suffixes sorted, so that the words holding a
    // name are found by a binary search, however many names there are. Each
    // word lists the postings that have it.
    std::string words;
    std::vector<std::uint32_t> wordsuffixes;
    std::vector<std::size_t> wordstarts;
    std::vector<std::vector<std::uint32_t>> wordpostings;  // nodes: the stored postings, then the sides
    std::vector<std::uint32_t> candidates;  // a name's, reused
    parttable table;  // the join that judges each name, printing nothing
    char why[WHYLEN];
};

// Reads the job's mailboxes once, and writes to out a line for each file
// their part postings name, in order of its first posting: the part
// numbers a join of that name reads, its last part and its outcome. The
// outcome comes from the join's own rules, run over the stored postings. 0
// when a mailbox can't be read, the message in j->why. With j->verbose
// set, j->says hears at the end how each mailbox was read: its format, the
// messages taken apart and the part postings stored.
int listfiles(inventory *inv, job *j, const sink *out);

// The walk that listfiles makes, and the index of the words it found. 0
// when a mailbox can't be read, the message in j->why.
int takeinventory(inventory *inv, job *j);
// A name's verdict from the stored postings that give exactly that name
// (findname), in order, by the join's rules: 1 when complete, with the
// parts in inv->table; else 0 and the message in why. The part numbers
// taken go to parts; says, when given, hears the join's -v lines.
int exactverdict(inventory *inv, const std::string &name, std::vector<std::int32_t> *parts, const reporter *says,
                 int verbose, char *why);
// The verdicts of names[from] to names[from + n - 1] as exactverdict gives
// them, quietly, side by side on threads: each goes to told on the thread
// that worked it out, with the name's index, 1 when complete, the part
// numbers taken, the last part's number and, when not complete, why.
using verdicttold = void (*)(void *ctx, std::size_t name, int complete, const std::vector<std::int32_t> &parts,
                             std::int32_t total, const char *why);
void exactverdicts(const inventory *inv, const job *j, std::size_t from, std::size_t n, verdicttold told, void *ctx);
// A line of the list: the name as shown, the parts, the last part and the
// outcome.
void putlistline(const sink *out, std::string_view shown, const std::vector<std::int32_t> &parts, std::int32_t total,
                 const char *outcome);
// A sink's put that appends to the std::string at ctx.
void appendstring(void *ctx, const char *p, std::size_t n);

#endif
