// SPDX-License-Identifier: MIT
// Reading many mailboxes at once: worker threads open and walk the
// operands ahead of the job, each with a stream of its own, and record what
// each walk hands over; the job then takes the operands in order, replaying
// those records through its own postingtaker (walkmailbox), so that what a
// run prints is what one thread would have printed.
#ifndef PARTJOIN_AHEAD_H
#define PARTJOIN_AHEAD_H

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

struct job;
struct readahead;
struct textstream;

// Most workers a run starts.
inline constexpr int MAXJOBS = 16;

// The run's default worker count: the CPUs the process may run on, within
// its cgroup's CPU quota, at most MAXJOBS.
int defaultjobs();

// Starts j->jobs workers over j's operands, walked for file (the empty
// name: every posting) with notesep as the taker asks; keepbodies: a
// stream's bodies are kept as the join keeps them. Sets j->ahead, or leaves
// it null when one thread is all there is to use.
void startahead(job *j, std::string_view file, int notesep, bool keepbodies);
// Stops and joins the workers; the bodies they kept stay the job's.
void stopahead(job *j);

// Adds n streams for workers, each telling no progress line of its reads:
// the job's own stream does.
void addworkerstreams(std::vector<std::unique_ptr<textstream>> *streams, int n);

// Replays operand op's records through t, in walkmailbox's place.
struct postingtaker;
int replaymailbox(job *j, std::int32_t op, const postingtaker *t);

#endif
