// SPDX-License-Identifier: MIT
// partjoin: joins the bodies of a file posted by mail in numbered parts.
//
// The layers, each passed to the one above it (README's "How the code is
// laid out" tells the whole path of a byte):
// - the text stream (textstream.h) over a byte source (source.h): a file,
//   read or mapped;
// - a walk over the stream through a framing of its messages, MMDF or mbox
//   (mmdf.cpp, mbox.cpp), which yields postings (walk.cpp);
// - the part table and the join's rules (assemble.cpp), the inventory
//   (inventory.cpp) and the decoder (decode.cpp), which consume them;
// - the driver (partjoin.cpp), which owns the state of a run, prints every
//   line and picks the exit status.
#ifndef PARTJOIN_H
#define PARTJOIN_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "textstream.h"

inline constexpr std::int32_t MAXPART = 1023;  // highest part number the table holds
inline constexpr std::size_t LINEHEAD = 1023;  // bytes of a line that a header test sees
// Room for any message a step fails with, a path in it included.
inline constexpr std::size_t WHYLEN = 4096 + 128;

// Asks for huge pages for the whole huge pages of [p, p + n): --list's
// records of a hostile mailbox run to hundreds of MiB, and faulting them
// in a small page at a time took a fifth of its time.
void askhugepages(void *p, std::size_t n);

// An allocator whose vectors leave what they grow by unset, for records
// that are written whole once made, on threads, each page first touched
// by the thread that fills it rather than zeroed on one first. Large
// blocks ask for huge pages.
template <typename T>
struct unsetallocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = unsetallocator<U>;
    };
    unsetallocator() = default;
    template <typename U>
    unsetallocator(const unsetallocator<U> &) noexcept {}
    T *allocate(std::size_t n)
    {
        T *p = std::allocator<T>::allocate(n);
        if (n * sizeof(T) >= std::size_t{4} << 20)
            askhugepages(p, n * sizeof(T));
        return p;
    }
    template <typename U, typename... Args>
    void construct(U *p, Args &&...args)
    {
        if constexpr (sizeof...(Args) == 0)
            ::new (static_cast<void *>(p)) U;
        else
            ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
};
template <typename T>
using unsetvector = std::vector<T, unsetallocator<T>>;
using unsetstring = std::basic_string<char, std::char_traits<char>, unsetallocator<char>>;

// What a run says on its way that isn't its output: the -v lines and the
// replacement warning, one line each, without "partjoin: ".
struct reporter {
    void (*say)(void *ctx, const char *line);
    void *ctx;
};
void report(const reporter *r, const char *fmt, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// One posting of a part of the wanted file.
struct partinfo {
    std::int32_t part;       // part number from the subject
    std::int64_t start;      // stream position of the first body line
    int last;                // 1 when the subject marks the last part
    std::int64_t lengthend;  // mbox: where the message ends by its Content-Length, or -1
    std::int32_t operand;    // the mailbox it is in, counted from 0
    // A mailbox that can't be read again (operand::kept) has its bodies
    // kept as it is walked: where one lies in job::bodies, from and to.
    std::int64_t kept = -1, keptend = -1;
};

// Body positions by part number, -1 where no copy has been seen.
struct parttable {
    std::int32_t total;  // number of the last part, 0 while none is known
    std::int64_t parts[MAXPART + 1];
    std::int64_t lengthends[MAXPART + 1];  // each part's partinfo::lengthend
    std::int32_t operands[MAXPART + 1];    // and its partinfo::operand,
    std::int64_t kept[MAXPART + 1];        // partinfo::kept
    std::int64_t keptends[MAXPART + 1];    // and partinfo::keptend
};

// How the mailbox is read. MMDF: messages enclosed in runs of four 0x01
// bytes. MBOX: a message begins at the first line of the data when it
// begins with "From ", and at every later From line (see isfromline) that
// the Content-Length of the message before doesn't cover. GUESS: mbox when
// the data begins with "From " and holds no run of four 0x01 bytes, else
// MMDF; the walk settles it. ONEMSG: a file of a mail directory, one
// message: its header runs to the first empty line, its body to the next
// empty line or the end of the data.
enum { MMDF, MBOX, GUESS, ONEMSG };

// A walk through the messages of a mailbox: the stream, how its messages
// are framed, and where the walk stands in that framing.
struct walk {
    textstream *pf;
    int format;    // MMDF, MBOX or GUESS
    int inheader;  // the stream stands in a header: just past its separator
                   // or From line, or (mbox) further on in it
    // mbox only:
    int atstart;             // the next line is the first of the data
    int gotsubj;             // this header's Subject line has been read
    int gotlength;           // this header's Content-Length line has been read
    std::int64_t length;     // its value, or -1 when there is none or it is malformed
    std::int64_t lengthend;  // where the body the walk is in ends by that length, or -1
    int lengthholds;         // for lengthend: 0 until checked, then 1 or -1
    bool vectorfrom;         // let the stream find mbox line starts in its own scan
    bool exact;              // --exact: a posting only when findname gives the file itself
    bool wholebody;          // copybody copies the whole message body, empty lines and all
    std::int64_t messages;   // taken apart so far: mbox, every message; MMDF,
                             // every one with a Subject line
    int ontrial;             // a GUESS mailbox read as mbox until it is settled
    int trialerr;            // errno of a check on trial that couldn't read ahead
    // Told of each separator the walk finds (MMDF), or From line that
    // begins a message when the body search finds it (mbox), with the
    // stream just past it and the messages taken apart so far; 0 ends the
    // walk there, as if the data ended. A walk split across threads joins
    // on it: from there on, the walk does what it does whatever came before.
    int (*onsep)(void *ctx, std::int64_t at, std::int64_t messages);
    void *onsepctx;
};
// A walk from the start of the stream's data, as format says.
void startwalk(walk *w, textstream *pf, int format);
// Back to the start of the data, as after a seek to 0.
void restartwalk(walk *w);
// The walk as onsep finds it, the stream just past where onsep was told.
void resumewalk(walk *w);

// The rules of one way of framing messages. A walk over a GUESS mailbox
// reads it as mbox until it is settled.
struct framing {
    // Moves to the next message that has a Subject line and copies the text
    // after "Subject:" (up to LINEHEAD bytes of the line); the stream is left
    // just past that line. 0 at end of data.
    int (*findsubj)(walk *w, char *subj, std::size_t *subjlen);
    // Moves past the rest of the header to the start of its body: 1, or 0
    // when the header runs to the end of the data, or -1 when the next
    // message begins first (mbox), so that this one has no body. With
    // sepinheader given (MMDF), it is set when a separator search from the
    // Subject line would find one before the header's end.
    int (*skipheader)(walk *w, int *sepinheader);
    // Copies the body at the read position to out; lengthend is the
    // posting's partinfo::lengthend.
    void (*copybody)(walk *w, std::int64_t lengthend, const sink *out);
};
const framing *framingof(const walk *w);
extern const framing MMDFFRAMING, MBOXFRAMING, ONEMSGFRAMING;

// What a worker did with a posting's body for the join (posting::kept).
struct keptbody {
    spool *in;
    const char *why;
};

// A message whose subject starts with "part" and a number and has a later
// word that holds the wanted name.
struct posting {
    char subj[LINEHEAD];  // the subject after "Subject:", as parsesubj reads it
    std::size_t subjlen;
    partinfo info;        // start -1 when the header runs to the end of the data
    std::int64_t subjend; // stream position just past its Subject line
    // A separator lies between its Subject line and its body: a walk that
    // does not take the message finds it, one that takes it does not.
    int sepinheader;
    // Set when a worker walked the mailbox ahead of the job (ahead.h) and
    // did what the join does with a stream's body as it passes: in, the
    // spool it copied the body to (info.start and lengthend then give
    // where), or null when there was nothing to keep; why, when it failed.
    const keptbody *kept = nullptr;
};

// The walk's consumer: take is handed each posting, in order; it returns 0
// to stop the walk (a posting fatal to the job). While the walk reads a
// GUESS mailbox as mbox on trial, ontrial is set: nothing may be printed,
// since what is printed depends on the format. When the trial ends, settle
// is told the format: mbox (the postings taken stand, and nothing was read
// that wasn't taken) or MMDF (forget them: MMDF reading goes on from the
// first run of four 0x01 bytes). settle returns 0 to stop, or -1 to have the
// mailbox read again from its start as mbox, when it couldn't keep them.
struct postingtaker {
    int (*take)(void *ctx, const posting *p, int ontrial);
    int (*settle)(void *ctx, int mbox);
    void *ctx;
    int notesep;  // wants to know of separators in headers (posting::sepinheader)
};

// Walks the mailbox's postings for file (the empty name: every posting)
// and hands each to t; a GUESS format is settled on the way. 1 at the end
// of the data; 0 when t stopped the walk; -1 when it failed, with the
// message in why.
int walkpostings(walk *w, std::string_view file, const postingtaker *t, char *why);

// The subject grammar.
// The next word of a subject from *i on, moving *i past it; empty when none
// is left. Words are split at spaces only.
std::string_view nextword(std::string_view s, std::size_t *i);
int parsesubj(std::string_view subj, std::string_view file, std::int32_t *partnum, int *islast);
// The file a part posting's subject names: the first word after the part
// number that is not "of", not a number and not a lone "/" or "-", without
// the brackets, quotes and punctuation around it. Empty when there is none.
// (inventory.cpp)
std::string_view findname(std::string_view subj);
// parsesubj, and with exact set, only when findname gives file itself.
int matchsubj(std::string_view subj, std::string_view file, bool exact, std::int32_t *partnum, int *islast);

// mbox's own tests, for its framing and the tests.
// 1 when line (its first LINEHEAD bytes, as delivered) is a From line:
// "From ", a sender (bytes other than space and tab), white space and a date
// as mail programs write it: weekday, month, day, hh:mm or hh:mm:ss, a
// four-digit year, an optional zone (+0100, PST) before or after the year,
// and optional text after it.
int isfromline(std::string_view line);
// The N of a header line "Content-Length: N", or -1 when line is no such
// line or is malformed.
std::int64_t contentlength(std::string_view line);
// A GUESS mailbox is read from its start as mbox on trial while the stream
// watches for a run of four 0x01 bytes, which would make it MMDF.
// mboxstarttrial moves past the first line and returns 1 when it is a From
// line: the walk then reads the postings as mbox. mboxendtrial reads on to
// the end of the trial and settles the format: 1 for MBOX, with the stream
// at the end of the data; 0 for MMDF, with the stream just past the first
// run, where the MMDF reading of any mailbox begins.
int mboxstarttrial(walk *w);
int mboxendtrial(walk *w, int began);

// Part assembly.
void cleartable(parttable *t);
// The join's rules for one more posting, in the order they arrive: part
// numbers in range, the last mark, the later copy winning. says, when
// given, hears the -v line and the replacement warning as a join prints
// them. 0 when the posting is fatal to the join, with the message in why.
int takepart(parttable *t, const partinfo *pp, const reporter *says, int verbose, char *why);
// 1 when parts 1 to the last are all there; else 0 and the message in why.
int checkparts(const parttable *t, char *why);
// 0 with the message in why once the stream has met a read error.
int checkread(const textstream *pf, char *why);

// The postings met while a mailbox is read as mbox on trial, to be taken
// in order once it proves to be one.
inline constexpr std::size_t TRIALPOSTS = 4096;

// A mailbox named on the command line, and what the walk learnt of it.
struct operand {
    const char *path;
    std::int32_t group;     // the command-line operand it comes from: a message
                            // file of a mail directory shares its directory's
    bool message;           // a file of a mail directory: read as ONEMSG
    const char *dirform;    // then "Maildir" or "MH", else null
    int format;             // MMDF, MBOX or ONEMSG, once its walk has settled it
    std::int64_t seen;      // bytes read of it, which later reads must find again
    std::int64_t messages;  // taken apart by its walk (walk::messages)
    std::size_t postings;   // part postings its walk found (for --list -v)
    bool walked;            // read once: opened again, it must be a regular file
    bool kept;              // a stream: the join's bodies were kept as it was walked
    spool *bodies;          // where they were kept: job::bodies or a worker's
};

// One job over the mailboxes, in the order given: their postings form one
// sequence. The walk, the part table it fills, where its lines go.
struct job {
    operand *ops;
    std::int32_t nops;
    const char *const *groups;  // the mailboxes as the command line names them (operand::group)
    std::int32_t current;  // the mailbox open in the stream, or -1
    std::int32_t walking;  // the mailbox whose postings are being taken
    textstream *pf;
    int format;            // MBOX (--mbox) or GUESS, for every mailbox
    std::size_t blocksize; // how the stream reads (tsopen)
    bool usemap;
    bool vectorfrom;       // walk::vectorfrom
    bool exact;            // walk::exact
    walk w;
    parttable table;
    reporter says;
    int verbose;
    struct decoder *dec;  // --decode's, given by whoever runs the job
    int jobs;             // threads that may read mailboxes at once (--jobs); 0: defaultjobs()
    std::int64_t chunk;   // the size of the chunks a large mailbox is split into
                          // across threads; 0: as its size and the threads say
    struct readahead *ahead;  // the workers reading ahead, while they run
    // The threads kept for the job's steps (split.h), once started; a step
    // that only reads the job may still start some.
    mutable struct threadpool *pool;
    struct writing *writer;  // writeahead's slots and buffers, kept for its next call
    // The bodies of streams that the workers kept, one spool each.
    std::vector<std::unique_ptr<spool>> workerbodies;
    char why[WHYLEN];     // the message of the step that failed
    // The delivered bodies of the postings of mailboxes that can't be read
    // again, kept as the walk passes them: all the join needs of those.
    // wholebodies: whole message bodies, as --decode reads them.
    spool bodies;
    bool wholebodies;
    bool keepall;  // the inventory's walk keeps every posting's body (--extract)
    // collect's own: the trial's postings, and the table they were tried on
    partinfo trial[TRIALPOSTS];
    std::size_t ntrial;
    parttable trialtable;
};
// A job over the nops mailboxes of ops, each read as format says, through
// the stream pf (not yet open).
void startjob(job *j, textstream *pf, operand *ops, std::int32_t nops, int format, reporter says, int verbose);
// Closes what the job opened.
void endjob(job *j);
// The body of posting p, at the read position of the job's walk, kept as
// keepbodyin keeps it when the mailbox can't be read again (or already
// kept by a worker, p->kept), noted in info and the operand. 0 with the
// message in j->why when it can't be kept.
int keepbody(job *j, const posting *p, partinfo *info);
// Before bodies are read again: none of the mailboxes they come from may
// have become shorter since it was read. 0 with the message in j->why.
int checkoperands(job *j);
// Opens mailbox op in the stream, unless it is open; 0 with the message
// in j->why when it can't be opened. Reopened, it must not have become
// shorter than what was read of it.
int openoperand(job *j, std::int32_t op);
// Starts the job's walk over mailbox op, open in the stream: a message
// file as ONEMSG, any other as format says.
void walkoperand(job *j, std::int32_t op, int format);

// The operands of the command line, in the order they are read: a mail
// directory gives its message files, each of the directory's group, whose
// paths are kept in store, one after another. 0 with the message in why
// when a directory is no mail directory or can't be read.
int listoperands(char *const *args, int n, std::string *store, std::vector<operand> *ops, char *why);
// Opens mailbox op, walks it for file (the empty name: every posting) as
// the job's format says, handing the postings to t, and notes what was
// read of it. 0 when the walk stopped or failed, the message in j->why.
int walkmailbox(job *j, std::int32_t op, std::string_view file, const postingtaker *t);
// A stream's posting, whose bytes can't be read again: its body is copied
// to bodies on a detour from the walk, which then goes on from the body's
// start as if it had not been read; whole: the whole message body, as
// --decode reads it. 2 when it was kept (info's kept and keptend then give
// where in bodies), 1 when there is nothing to keep (no stream, no body), 0
// when it can't be kept, with the message in why.
int keepbodyin(walk *w, spool *bodies, bool whole, partinfo *info, char *why);
// Fills the table from one walk over every mailbox. 0 on a fatal
// condition, message in j->why.
int collect(job *j, const char *file);
// Copies the body of part i of the table to out. 0 on a failure.
int writeone(job *j, std::int32_t i, const sink *out);
// Copies the bodies of parts 1 to the last to out, in order, as writeone
// does; before(ctx, i) is called first for each and stops the copying with
// 0. Workers may read the bodies ahead (split.h). When out is the sink of
// decoder dec, not null, they may decode them too. 0 on a failure.
int writeparts(job *j, int (*before)(void *ctx, std::int32_t part), void *ctx, const sink *out,
               struct decoder *dec = nullptr);
// The whole join: collect, check the set and the mailbox's size, then out
// writes the bodies (writeout, or decodeout for --decode) to out. 0 on a
// fatal condition, its message in j->why; what was written stays written.
int joinparts(job *j, const char *file, int (*writebodies)(job *j, const sink *out), const sink *out);
int writeout(job *j, const sink *out);

// --decode's writer of the bodies: both passes of the decoder over the
// parts in the table, the decoded bytes to out (decode.cpp).
int decodeout(job *j, const sink *out);

#include "decode.h"

#endif
