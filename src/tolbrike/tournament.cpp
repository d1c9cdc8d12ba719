// SPDX-License-Identifier: MIT
// tournament.cpp: the selection tree, for more sources than a scan of
// their heads should visit: the blocks of a large pass, a merge step's
// runs with the blocks of those kept in memory. It writes the very order
// the scan would write: the smallest head each time, and among heads that
// compare equal the head of the lowest-numbered source.
//
// Interface:
//   write_by_tree()        writes sources whole, on the calling thread
//   write_slice_by_tree()  writes one slice of them, on a worker
//
// Algorithm: a knockout tournament over S sorted sources has its sources
// as the leaves of a binary tree, in source order, padded with used-up
// players to a power of two. Every inner node keeps the loser of the match
// last played there, and the overall winner is the smallest head. Taking
// the winner moves its source on, and only the matches on the path from
// that source's leaf to the root are replayed, one comparison a level. A
// player ranks before another when its key is smaller or, keys equal, when
// its source number is lower; a used-up source ranks after every other.
// Matches are played on the key prefixes (order.h) and read the records
// only where prefixes tie.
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
// Thousands of sources hold far more records than the cache, and a single
// tournament over all of them would wait for memory at nearly every match.
// So the sources are taken in groups of GROUP_SOURCES: each group's
// tournament stays in the cache while it writes its records, in order, to
// a list, and a second tournament over the groups' lists, which it reads
// front to back, picks the records to write. Where memory for a list of
// every record is short, each group fills a small buffer of its next
// GROUP_BUFFER records instead, and its tournament is resumed whenever the
// buffer runs dry. Ties go to the lower group and within it to the lower
// source, so the order is the one a single tournament over all sources
// gives.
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
  int64_t source;   // the source or group the head comes from
};

// A record in its place in a group's order, as its buffer holds it.
struct buffered_record {
  uint64_t prefix;
  const unsigned char *record;
};

// Sources in a group: a tournament of this size fits in the first-level
// cache.
static constexpr int64_t GROUP_SOURCES = 64;
// Records a group's buffer holds: enough that a refill, which brings the
// group's tree and heads back into the cache, is paid for many times
// over; few enough that the buffers of a thousand groups fit the cache of
// the level below.
static constexpr int64_t GROUP_BUFFER = 128;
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

// One tournament's tree, which may be left and taken up again: the
// players are seen through two callables,
//   head(s)     source s's head as a player: its prefix, and s (prefix all
//               ones once the source is used up)
//   head_of(s)  source s's head record; nullptr once it is used up
struct tournament {
  int64_t sources;     // sources taking part, 1 or more, numbered from 0
  int64_t leaves;      // leaves of the tree: the power of two at or above sources
  tree_node *losers;   // losers[1..leaves-1]: the loser of the last match at each inner node
  tree_node winner;    // the smallest head
};

// Whether a ranks before b, in tournament t; a used-up source ranks after
// all others.
template <typename Order, typename HeadOf>
[[gnu::always_inline]] static inline bool beats(const tournament &t, const tree_node &a,
                                               const tree_node &b, Order order, const HeadOf &head_of) {
  if (a.prefix != b.prefix) [[likely]]
    return a.prefix < b.prefix;
  const unsigned char *ra = a.source < t.sources ? head_of(a.source) : nullptr;
  const unsigned char *rb = b.source < t.sources ? head_of(b.source) : nullptr;
  if (ra == nullptr || rb == nullptr)
    return rb == nullptr && (ra != nullptr || a.source < b.source);
  int r = prefix_complete ? 0 : order(ra, rb, Rec_Size);
  return r < 0 || (r == 0 && a.source < b.source);
}

// Plays every match once, bottom up, on the scratch `winners` (room for
// 2 * leaves nodes), and keeps the losers.
template <typename Order, typename Head, typename HeadOf>
static void build(tournament &t, tree_node *winners, Order order, Head head, HeadOf head_of) {
  for (int64_t k = 0; k < t.leaves; k++)
    winners[t.leaves + k] = k < t.sources ? head(k) : tree_node{~uint64_t{0}, k};
  for (int64_t node = t.leaves - 1; node >= 1; node--) {
    const tree_node &l = winners[2 * node], &r = winners[2 * node + 1];
    bool left_wins = beats(t, l, r, order, head_of);
    winners[node] = left_wins ? l : r;
    t.losers[node] = left_wins ? r : l;
  }
  t.winner = winners[1];
}

// The winner's source has moved on: its new head plays its way up.
// Which player goes on is picked without a branch: the outcome of a match
// is a coin toss the processor cannot predict.
template <typename Order, typename Head, typename HeadOf>
[[gnu::always_inline]] static inline void replay(tournament &t, Order order, const Head &head,
                                                const HeadOf &head_of) {
  int64_t source = t.winner.source;
  tree_node winner = head(source);
  for (int64_t node = (t.leaves + source) / 2; node >= 1; node /= 2) {
    tree_node loser = t.losers[node];
    bool swap = beats(t, loser, winner, order, head_of);
    t.losers[node] = swap ? winner : loser;
    winner = swap ? loser : winner;
  }
  t.winner = winner;
}

// Room for the tables of a tournament over `blocks` sources: the losers
// of every group's tree, or of the one tree, the scratch of a build, the
// groups' buffers and the tree over the groups.
bool take_tree_tables(tree_tables *t, int64_t blocks) {
  *t = tree_tables{};
  int64_t groups = blocks > GROUP_SOURCES ? (blocks + GROUP_SOURCES - 1) / GROUP_SOURCES : 0;
  int64_t own_leaves = groups > 0 ? groups * GROUP_SOURCES : power_of_two(std::max<int64_t>(blocks, 1));
  int64_t top_leaves = power_of_two(std::max<int64_t>(groups, 1));
  // A build plays on the scratch: one group's tree at a time, or the one tree.
  int64_t scratch = 2 * std::max(top_leaves, groups > 0 ? GROUP_SOURCES : own_leaves);
  t->blocks = blocks;
  t->losers = static_cast<tree_node *>(std::malloc((own_leaves + top_leaves) * sizeof *t->losers));
  t->winners = static_cast<tree_node *>(std::malloc(scratch * sizeof *t->winners));
  t->buffers = static_cast<buffered_record *>(std::malloc(std::max<int64_t>(groups, 1) * GROUP_BUFFER *
                                                          sizeof *t->buffers));
  t->group_pos = static_cast<int64_t *>(std::calloc(groups + 1, sizeof *t->group_pos));
  t->group_end = static_cast<int64_t *>(std::calloc(groups + 1, sizeof *t->group_end));
  t->groups = static_cast<tournament *>(std::calloc(groups + 1, sizeof *t->groups));
  t->group_buffer = static_cast<buffered_record **>(std::calloc(groups + 1, sizeof *t->group_buffer));
  t->group_room = static_cast<int64_t *>(std::calloc(groups + 1, sizeof *t->group_room));
  if (t->losers == nullptr || t->winners == nullptr || t->buffers == nullptr || t->group_pos == nullptr ||
      t->group_end == nullptr || t->groups == nullptr || t->group_buffer == nullptr || t->group_room == nullptr) {
    drop_tree_tables(t);
    return false;
  }
  return true;
}

void drop_tree_tables(tree_tables *t) {
  std::free(t->losers);
  std::free(t->winners);
  std::free(t->buffers);
  std::free(t->group_pos);
  std::free(t->group_end);
  std::free(t->groups);
  std::free(t->group_buffer);
  std::free(t->group_room);
  *t = tree_tables{};
}

template <typename Order>
static int write_tree(run_sink &out, const merge_source *src, int64_t *pos, const int64_t *end,
                      int64_t blocks, buffered_record *list, tree_tables *own, Order order) {
  auto source_head = [&](int64_t k) -> const unsigned char * {
    return pos[k] < end[k] ? source_record(src[k], pos[k]) : nullptr;
  };
  auto source_node = [&](int64_t k) {
    if (pos[k] >= end[k])
      return tree_node{~uint64_t{0}, k};
    return tree_node{source_prefix(src[k], pos[k]), k};
  };
  // A source is read front to back, along with too many others for the
  // processor to notice: the next record is asked for ahead. Sources of
  // entries hold the prefixes the matches are played on, and the records
  // are fetched only once they are chosen (or where prefixes tie).
  auto advance = [&](int64_t k) {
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

  // A worker's tables were taken before the first pass; the main thread
  // alone, writing a whole run, takes its own.
  tree_tables spare{};
  tree_tables *t = own;
  if (t == nullptr || t->losers == nullptr || t->blocks < blocks) {
    if (!take_tree_tables(&spare, blocks))
      return EXIT_NO_MEMORY;
    t = &spare;
  }

  if (blocks <= GROUP_SOURCES) {
    tournament all{blocks, power_of_two(blocks), t->losers, {}};
    build(all, t->winners, order, source_node, source_head);
    for (;;) {
      const unsigned char *record = all.winner.source < blocks ? source_head(all.winner.source) : nullptr;
      if (record == nullptr || !choose(all.winner.prefix, record))
        break;
      advance(all.winner.source);
      replay(all, order, source_node, source_head);
    }
  } else {
    int64_t groups = (blocks + GROUP_SOURCES - 1) / GROUP_SOURCES;
    tournament *group = t->groups;
    int64_t *held_pos = t->group_pos, *held_end = t->group_end;
    buffered_record **buffer = t->group_buffer;
    int64_t *room = t->group_room;
    // Group g's tree over its sources, numbered from 0 within it.
    auto first_of = [](int64_t g) { return g * GROUP_SOURCES; };
    // A group's buffer: its stretch of the list, which holds all of its
    // records, where there is one; else its small buffer.
    for (int64_t g = 0, listed = 0; g < groups; g++) {
      if (list == nullptr) {
        buffer[g] = t->buffers + g * GROUP_BUFFER;
        room[g] = GROUP_BUFFER;
        continue;
      }
      int64_t records = 0;
      for (int64_t k = first_of(g); k < std::min(blocks, first_of(g + 1)); k++)
        records += end[k] - pos[k];
      buffer[g] = list + listed;
      room[g] = std::max<int64_t>(records, 1);
      listed += records;
    }
    auto refill = [&](int64_t g) {
      // Played on a copy, which the compiler may keep in registers, and
      // left where it stands for the next refill.
      tournament gt = group[g];
      int64_t first = first_of(g);
      auto node = [&](int64_t k) {
        tree_node n = source_node(first + k);
        n.source = k;
        return n;
      };
      auto head = [&](int64_t k) { return source_head(first + k); };
      buffered_record *to = buffer[g];
      int64_t filled = 0;
      while (filled < room[g]) {
        const unsigned char *record = gt.winner.source < gt.sources ? head(gt.winner.source) : nullptr;
        if (record == nullptr)
          break;
        to[filled++] = {gt.winner.prefix, record};
        advance(first + gt.winner.source);
        replay(gt, order, node, head);
      }
      held_pos[g] = 0;
      held_end[g] = filled;
      group[g] = gt;
    };
    for (int64_t g = 0; g < groups; g++) {
      int64_t first = first_of(g), count = std::min(GROUP_SOURCES, blocks - first);
      tournament &gt = group[g];
      gt = tournament{count, power_of_two(count), t->losers + g * GROUP_SOURCES, {}};
      build(gt, t->winners, order,
            [&](int64_t k) {
              tree_node n = source_node(first + k);
              n.source = k;
              return n;
            },
            [&](int64_t k) { return source_head(first + k); });
      refill(g);
    }
    // The groups' buffers, merged.
    auto group_head = [&](int64_t g) -> const unsigned char * {
      return held_pos[g] < held_end[g] ? buffer[g][held_pos[g]].record : nullptr;
    };
    auto group_node = [&](int64_t g) {
      return held_pos[g] < held_end[g] ? tree_node{buffer[g][held_pos[g]].prefix, g} : tree_node{~uint64_t{0}, g};
    };
    tournament lists{groups, power_of_two(groups), t->losers + groups * GROUP_SOURCES, {}};
    build(lists, t->winners, order, group_node, group_head);
    for (;;) {
      int64_t g = lists.winner.source;
      const unsigned char *record = g < groups ? group_head(g) : nullptr;
      if (record == nullptr || !choose(lists.winner.prefix, record))
        break;
      if (++held_pos[g] == held_end[g])
        refill(g);
      else if (!prefix_complete)
        // Where keys are often equal, prefixes tie and the records decide
        // the matches: the record after the new head is asked for.
        __builtin_prefetch(buffer[g][held_pos[g]].record + prefix_at[0]);
      replay(lists, order, group_node, group_head);
    }
  }
  while (status == EXIT_SORTED && written < taken)
    write_chosen();
  drop_tree_tables(&spare);
  return status;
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
  buffered_record *list = n > GROUP_SOURCES ? take_list(records) : nullptr;
  int status = EXIT_SORTED;
  with_order(cmp, [&](auto order) { status = write_tree(out, src, pos, end, n, list, nullptr, order); });
  drop_list(list);
  std::free(end);
  if (status == EXIT_NO_MEMORY)
    fail(EXIT_NO_MEMORY, "Couldn't allocate memory block.\n");
  return status;
}

// One slice: the records of each source k from pos[k] up to end[k],
// written through `out`, with the worker's tables.
int write_slice_by_tree(run_sink &out, const merge_source *src, int64_t *pos, const int64_t *end,
                        int64_t n, buffered_record *list, tree_tables *own, comparator cmp) {
  int status = EXIT_SORTED;
  with_order(cmp, [&](auto order) { status = write_tree(out, src, pos, end, n, list, own, order); });
  return status;
}

// The list takes 16 bytes a record beyond the memory plan: it is taken
// only where that much memory is still free, beside the workers' own, and
// never pushes the sort into swap or past a limit.
buffered_record *take_list(int64_t records) {
  uint64_t list_bytes = static_cast<uint64_t>(records) * sizeof(buffered_record);
  return list_bytes <= dos_worker_memory(0) ? static_cast<buffered_record *>(alloc_block(list_bytes)) : nullptr;
}

void drop_list(buffered_record *list) {
  free_block(list);
}

buffered_record *list_at(buffered_record *list, int64_t records) {
  return list == nullptr ? nullptr : list + records;
}
