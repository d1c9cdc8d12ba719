// SPDX-License-Identifier: MIT
// tournament.cpp: the run writer's selection tree, for a pass of more
// blocks than a scan of their heads should visit (more than 50). It writes
// the very run the scan would write: the smallest head each time, and among
// heads that compare equal the head of the lowest-numbered block.
//
// Interface:
//   write_by_tree()   writes a pass's sorted blocks as one run (runwrite.cpp
//                     calls it in place of its scan)
//   play()            one knockout tournament over sorted sources
//
// Algorithm: a knockout tournament over S sorted sources (blocks, or lists
// of records) has its sources as the leaves of a binary tree, in source
// order, padded with used-up players to a power of two. Every inner node
// keeps the loser of the match last played there, and the overall winner
// is the smallest head. Taking the winner moves its source on, and only the
// matches on the path from that source's leaf to the root are replayed, one
// comparison a level. A player ranks before another when its key is
// smaller or, keys equal, when its source number is lower; a used-up
// source ranks after every other. Matches are played on the key prefixes
// (order.h) and read the records only where prefixes tie.
//
// Example: four sources whose heads are 3, 1, 4 and 2. The leaves are
// nodes 4 to 7, and node n's children are nodes 2n and 2n + 1:
//
//     leaves (node:source=head)   4:s0=3  5:s1=1  6:s2=4  7:s3=2
//     node 2 plays 3 against 1:   1 (s1) goes up, loser 3 (s0) stays
//     node 3 plays 4 against 2:   2 (s3) goes up, loser 4 (s2) stays
//     node 1 plays 1 against 2:   1 (s1) wins, loser 2 (s3) stays
//     losers [1, 2, 3] = [2 s3, 3 s0, 4 s2]; the winner 1 (s1) is written
//
// Source 1 moves on to its next head, 5. The replay starts at its leaf's
// parent, node (4 + 1) / 2 = 2: the loser kept there, 3 (s0), beats 5, so
// 5 stays as node 2's loser and 3 goes up; at node 1 the loser 2 (s3)
// beats 3, so 3 stays and 2 is the new winner. Two comparisons, and the
// losers are now [3 s0, 5 s1, 4 s2].
//
// Thousands of blocks hold far more records than the cache, and a single
// tournament over all of them would wait for memory at nearly every match.
// So the blocks are taken in groups of GROUP_BLOCKS: each group's tournament
// stays in the cache and writes its records' prefixes and places, in order,
// to a list; a second tournament over the groups' lists, which it reads
// front to back, then picks the records to write. Ties go to the lower
// group and within it to the lower block, so the order is the same as one
// tournament over all blocks gives. Where memory for the list is short,
// one tournament over all the blocks does the work.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/blocks.h"
#include "platform/dos.h"
#include "tolbrike/order.h"
#include "tolbrike/sources.h"

// A player: a source's head, as the matches see it.
struct tree_node {
  uint64_t prefix;  // the head's key prefix; all ones once the source is used up
  int64_t source;   // the block or group the head comes from
};

// The tree one tournament is played on.
struct tournament {
  int64_t sources;     // sources taking part, 1 or more, numbered from 0
  int64_t leaves;      // leaves of the tree: the power of two at or above sources
  tree_node *losers;   // losers[1..leaves-1]: the loser of the last match at each inner node
  tree_node *winners;  // winners[1..2*leaves-1]: the leaves (from node `leaves` on) and,
                       // while the tree is first built, the winner of each match
};

// An entry of a group's list: a record in its place in the group's order.
struct listed_record {
  uint64_t prefix;
  const unsigned char *record;
};

// Blocks in a group: a tournament of this size fits in the first-level cache.
static constexpr int64_t GROUP_BLOCKS = 64;
// Records chosen ahead of the one being written, so that each record can be
// fetched from memory before it is needed.
static constexpr int LOOKAHEAD = 16;

// Asks for the cache lines of a record (the first four, for long records).
static void prefetch_record(const unsigned char *record) {
  for (int b = 0; b < Rec_Size && b < 256; b += 64)
    __builtin_prefetch(record + b);
  __builtin_prefetch(record + Rec_Size - 1);
}

static int64_t power_of_two(int64_t n) {
  int64_t p = 1;
  while (p < n)
    p *= 2;
  return p;
}

// Plays the tournament on `t` until the sources are used up or `emit`
// says stop. The sources are seen through four callables:
//   head(s)         source s's head as a player: its prefix, and s
//   head_of(s)      source s's head record; nullptr once it is used up
//   advance(s)      moves source s on, once its head has been taken
//   emit(prefix, r) takes the next record r of the order; false to stop
template <typename Order, typename Head, typename HeadOf, typename Advance, typename Emit>
static void play(tournament &t, Order order, Head head, HeadOf head_of, Advance advance,
                 Emit emit) {
  // Whether a ranks before b; a used-up source ranks after all others.
  auto beats = [&](const tree_node &a, const tree_node &b) {
    if (a.prefix != b.prefix) [[likely]]
      return a.prefix < b.prefix;
    const unsigned char *ra = a.source < t.sources ? head_of(a.source) : nullptr;
    const unsigned char *rb = b.source < t.sources ? head_of(b.source) : nullptr;
    if (ra == nullptr || rb == nullptr)
      return rb == nullptr && (ra != nullptr || a.source < b.source);
    int r = prefix_complete ? 0 : order(ra, rb, Rec_Size);
    return r < 0 || (r == 0 && a.source < b.source);
  };
  for (int64_t k = 0; k < t.leaves; k++)
    t.winners[t.leaves + k] = k < t.sources ? head(k) : tree_node{~uint64_t{0}, k};
  for (int64_t node = t.leaves - 1; node >= 1; node--) {
    const tree_node &l = t.winners[2 * node], &r = t.winners[2 * node + 1];
    bool left_wins = beats(l, r);
    t.winners[node] = left_wins ? l : r;
    t.losers[node] = left_wins ? r : l;
  }
  tree_node winner = t.winners[1];
  for (;;) {
    const unsigned char *record = winner.source < t.sources ? head_of(winner.source) : nullptr;
    if (record == nullptr || !emit(winner.prefix, record))
      break;
    int64_t source = winner.source;
    advance(source);
    winner = head(source);
    // Which player goes on is picked without a branch: the outcome of a
    // match is a coin toss the processor cannot predict.
    for (int64_t node = (t.leaves + source) / 2; node >= 1; node /= 2) {
      tree_node loser = t.losers[node];
      bool swap = beats(loser, winner);
      t.losers[node] = swap ? winner : loser;
      winner = swap ? loser : winner;
    }
  }
}

// A tournament over `sources` sources on the arrays `losers` and `winners`,
// which have room for the largest tree of the pass.
static tournament tree_for(int64_t sources, tree_node *losers, tree_node *winners) {
  return tournament{sources, power_of_two(sources), losers, winners};
}

// Writes the records of blocks 0 to blocks - 1 from pos[k] up to end[k]
// (pos[k] moves on as block k's records are taken) to `out` in order.
// With `list` (room for an entry for each of those records) the blocks go
// in groups through the list; without it, one tournament takes them all.
// Returns 0, 4 when a write failed, or 2 when its tables could not be had.
// It prints nothing and ends nothing, and so runs on any thread.
bool take_tree_tables(tree_tables *t, int64_t blocks) {
  int64_t groups = (blocks + GROUP_BLOCKS - 1) / GROUP_BLOCKS;
  int64_t most_leaves = power_of_two(blocks);
  t->blocks = blocks;
  t->losers = static_cast<tree_node *>(std::malloc(most_leaves * sizeof *t->losers));
  t->winners = static_cast<tree_node *>(std::malloc(2 * most_leaves * sizeof *t->winners));
  t->group_pos = static_cast<int64_t *>(std::calloc(groups + 1, sizeof *t->group_pos));
  t->group_start = static_cast<int64_t *>(std::calloc(groups + 1, sizeof *t->group_start));
  if (t->losers == nullptr || t->winners == nullptr || t->group_pos == nullptr || t->group_start == nullptr) {
    drop_tree_tables(t);
    return false;
  }
  return true;
}

void drop_tree_tables(tree_tables *t) {
  std::free(t->losers);
  std::free(t->winners);
  std::free(t->group_pos);
  std::free(t->group_start);
  *t = tree_tables{};
}

template <typename Order>
static int write_tree(run_sink &out, const merge_source *src, int64_t *pos, const int64_t *end,
                      int64_t blocks, listed_record *list, tree_tables *own, Order order) {
  auto block_record = [&](int64_t k) -> const unsigned char * {
    return pos[k] < end[k] ? source_record(src[k], pos[k]) : nullptr;
  };
  auto block_head = [&](int64_t k) {
    if (pos[k] >= end[k])
      return tree_node{~uint64_t{0}, k};
    return tree_node{source_prefix(src[k], pos[k]), k};
  };
  // A group's sources are read front to back, too many at once for the
  // processor to notice: the next record is asked for ahead. Sources of
  // entries hold the prefixes the matches are played on, and the records
  // are fetched only once they are chosen (or where prefixes tie).
  auto advance_block = [&](int64_t k) {
    pos[k]++;
    if (pos[k] + 1 < end[k]) {
      if (src[k].entries != nullptr)
        __builtin_prefetch(src[k].entries + pos[k] + 1);
      else
        prefetch_record(src[k].records + (pos[k] + 1) * Rec_Size);
    }
  };

  // The records chosen and not yet written, oldest first.
  const unsigned char *chosen[LOOKAHEAD];
  uint64_t chosen_prefix[LOOKAHEAD];
  int64_t taken = 0, written = 0;
  int status = EXIT_SORTED;
  auto write_chosen = [&]() {
    int64_t at = written++ % LOOKAHEAD;
    if (!sink_put(out, chosen_prefix[at], chosen[at]))
      status = EXIT_WRITE_FAILED;
    return status == EXIT_SORTED;
  };
  auto choose = [&](uint64_t prefix, const unsigned char *record) {
    int64_t at = taken++ % LOOKAHEAD;
    chosen[at] = record;
    chosen_prefix[at] = prefix;
    prefetch_record(record);
    return taken - written < LOOKAHEAD || write_chosen();
  };

  int64_t groups = (blocks + GROUP_BLOCKS - 1) / GROUP_BLOCKS;
  // A worker's tables were taken before the first pass; the main thread
  // alone, writing a whole run, takes its own.
  tree_tables spare{};
  tree_tables *t = own;
  if (t == nullptr || t->losers == nullptr || t->blocks < blocks) {
    if (!take_tree_tables(&spare, blocks))
      return EXIT_NO_MEMORY;
    t = &spare;
  } else {
    std::memset(t->group_pos, 0, static_cast<size_t>(groups + 1) * sizeof *t->group_pos);
    std::memset(t->group_start, 0, static_cast<size_t>(groups + 1) * sizeof *t->group_start);
  }
  tree_node *losers = t->losers, *winners = t->winners;
  int64_t *group_pos = t->group_pos, *group_start = t->group_start;

  if (list == nullptr || blocks <= GROUP_BLOCKS) {
    tournament all = tree_for(blocks, losers, winners);
    play(all, order, block_head, block_record, advance_block, choose);
  } else {
    // Each group's records, in order, into its stretch of the list.
    for (int64_t g = 0; g < groups; g++) {
      int64_t first = g * GROUP_BLOCKS, count = std::min(GROUP_BLOCKS, blocks - first);
      group_start[g + 1] = group_start[g];
      for (int64_t k = first; k < first + count; k++)
        group_start[g + 1] += end[k] - pos[k];
      listed_record *to = list + group_start[g];
      tournament group = tree_for(count, losers, winners);
      play(group, order,
           [&](int64_t k) {
             tree_node node = block_head(first + k);
             node.source = k;
             return node;
           },
           [&](int64_t k) { return block_record(first + k); },
           [&](int64_t k) { advance_block(first + k); },
           [&](uint64_t prefix, const unsigned char *record) {
             *to++ = {prefix, record};
             return true;
           });
    }
    // The groups' lists, merged.
    auto group_size = [&](int64_t g) { return group_start[g + 1] - group_start[g]; };
    auto group_record = [&](int64_t g) -> const unsigned char * {
      return group_pos[g] < group_size(g) ? list[group_start[g] + group_pos[g]].record : nullptr;
    };
    tournament lists = tree_for(groups, losers, winners);
    play(lists, order,
         [&](int64_t g) {
           return group_pos[g] < group_size(g)
                      ? tree_node{list[group_start[g] + group_pos[g]].prefix, g}
                      : tree_node{~uint64_t{0}, g};
         },
         group_record,
         [&](int64_t g) {
           // The list is read ahead, and so is the record after the new
           // head: where keys are often equal, prefixes tie and the records
           // decide the matches.
           int64_t at = group_start[g] + ++group_pos[g];
           __builtin_prefetch(&list[at + 4]);
           if (!prefix_complete && group_pos[g] + 1 < group_size(g))
             __builtin_prefetch(list[at + 1].record + prefix_at[0]);
         },
         choose);
  }
  while (status == EXIT_SORTED && written < taken)
    write_chosen();
  drop_tree_tables(&spare);
  return status;
}

// The list takes 16 bytes a record beyond the memory plan: it is used only
// when that much memory is still free, and never pushes the sort into swap.
listed_record *take_list(int64_t records) {
  uint64_t list_bytes = static_cast<uint64_t>(records) * sizeof(listed_record);
  return list_bytes <= dos_free_memory() ? static_cast<listed_record *>(alloc_block(list_bytes))
                                         : nullptr;
}

void drop_list(listed_record *list) {
  free_block(list);
}

listed_record *list_at(listed_record *list, int64_t records) {
  return list == nullptr ? nullptr : list + records;
}

// Writes sources 0 to n - 1 (pos[k], 0 for each, counts source k's
// records taken) to `out` in order, on the calling thread. Returns 0, or 4
// when a write failed.
int write_by_tree(run_sink &out, const merge_source *src, int64_t *pos, int64_t n, comparator cmp) {
  int64_t *end = static_cast<int64_t *>(std::malloc((n > 0 ? n : 1) * sizeof *end));
  if (end == nullptr)
    fail(EXIT_NO_MEMORY, "Couldn't allocate memory block.\n");
  int64_t records = 0;
  for (int64_t k = 0; k < n; k++)
    records += end[k] = src[k].count;
  listed_record *list = n > GROUP_BLOCKS ? take_list(records) : nullptr;
  int status = EXIT_SORTED;
  with_order(cmp, [&](auto order) { status = write_tree(out, src, pos, end, n, list, nullptr, order); });
  drop_list(list);
  std::free(end);
  if (status == EXIT_NO_MEMORY)
    fail(EXIT_NO_MEMORY, "Couldn't allocate memory block.\n");
  return status;
}

// One slice: the records of each source k from pos[k] up to end[k],
// written through `out`, with the list's stretch for them or none.
int write_slice_by_tree(run_sink &out, const merge_source *src, int64_t *pos, const int64_t *end,
                        int64_t n, listed_record *list, tree_tables *own, comparator cmp) {
  int status = EXIT_SORTED;
  with_order(cmp, [&](auto order) { status = write_tree(out, src, pos, end, n, list, own, order); });
  return status;
}
