// runwrite.cpp: the run writer. At the end of a pass every block used is in
// order; `write_file` merges them into one run file, records back to back
// in ascending order, with no header. Among heads that compare equal the
// lowest-numbered block's goes first. Up to 50 blocks the smallest head is
// found by scanning the heads; above that a selection tree finds the very
// same head, so the run is byte for byte the same either way.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/blocks.h"
#include "platform/dos.h"
#include "tolbrike/order.h"

// The name of the run being written.
static char temp[MAX_NAME + 1];

// Run 7 in D:\TMP\ is D:\TMP\TOLBRIKE.007; numbers from 1000 get more
// digits and are never cut short, so no two runs share a name: the command
// line leaves RUN_NAME_ROOM characters after the merge directory.
void run_name(char *name, int64_t run) {
  int length = std::snprintf(name, MAX_NAME + 1, "%sTOLBRIKE.%03lld", Merge_Dir,
                             static_cast<long long>(run));
  if (length > MAX_NAME)
    fail(EXIT_CANNOT_OPEN, "Cannot open temporary file.\n");
}

// Writes one record; false when not all of it was written.
static bool put_record(const unsigned char *record, FILE *out) {
  return dos_write(record, 1, Rec_Size, out) == static_cast<size_t>(Rec_Size);
}

// The scan: each live head after the first is compared with the smallest so
// far, held in `item`, and replaces it only when strictly smaller. One
// comparator call for every live block after the first, per record, but
// for heads whose key prefixes (held in `prefix`) already decide; with a
// comparator the program does not know, every prefix is 0 and every
// comparison is the comparator's.
template <typename Order>
static int write_by_scan(FILE *out, int64_t *pos, int64_t per_block, int64_t in_last,
                         int64_t blocks, Order order) {
  uint64_t *prefix = static_cast<uint64_t *>(std::malloc((blocks > 0 ? blocks : 1) * sizeof *prefix));
  if (prefix == nullptr)
    fail(EXIT_NO_MEMORY, "Couldn't allocate memory block.\n");
  auto size_of = [&](int64_t k) { return k < blocks - 1 ? per_block : in_last; };
  for (int64_t k = 0; k < blocks; k++)
    if (size_of(k) > 0)
      prefix[k] = prefix_of(data[k]);
  int status = EXIT_SORTED;
  for (;;) {
    int64_t chosen = -1;
    uint64_t least = 0;
    for (int64_t k = 0; k < blocks; k++) {
      if (pos[k] >= size_of(k))
        continue;
      const unsigned char *head = data[k] + pos[k] * Rec_Size;
      if (chosen < 0 || prefix[k] < least ||
          (prefix[k] == least && !prefix_complete && order(head, item, Rec_Size) < 0)) {
        chosen = k;
        least = prefix[k];
        std::memcpy(item, head, Rec_Size);
      }
    }
    if (chosen < 0)
      break;
    if (++pos[chosen] < size_of(chosen))
      prefix[chosen] = prefix_of(data[chosen] + pos[chosen] * Rec_Size);
    if (!put_record(item, out)) {
      status = EXIT_WRITE_FAILED;
      break;
    }
  }
  std::free(prefix);
  return status;
}

// The selection tree, for more blocks than a scan should visit. A knockout
// tournament over sorted sources, leaves in source order, keeps at each
// inner node the loser of the match played there and the overall winner on
// top; taking the winner replays the matches on its leaf's path, one
// comparison a level. Heads are ranked by the comparator and, among heads
// that compare equal, by source number, the lower first: so the winner is
// the smallest head of the lowest-numbered source, the very head the scan
// would choose. Matches are played on key prefixes, and the records are
// read only when prefixes tie.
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
struct tree_node {
  uint64_t prefix;  // the head's key prefix; all ones once the source is used up
  int64_t source;   // the block or group the head comes from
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

// Plays the tournament over `count` sources, whose heads are head(s) (a
// node; head_of(s) the record itself, nullptr once the source is used up):
// emit(prefix, record) is given every record in order, until it returns
// false, and
// advance(s) moves a source on once its head is taken. `tree` has room for
// `leaves` nodes (a power of two, at least count), `won` for twice that.
template <typename Order, typename Head, typename HeadOf, typename Advance, typename Emit>
static void knockout(int64_t count, int64_t leaves, tree_node *tree, tree_node *won, Order order,
                     Head head, HeadOf head_of, Advance advance, Emit emit) {
  // Whether a ranks before b; a used-up source ranks after all others.
  auto beats = [&](const tree_node &a, const tree_node &b) {
    if (a.prefix != b.prefix) [[likely]]
      return a.prefix < b.prefix;
    const unsigned char *ra = a.source < count ? head_of(a.source) : nullptr;
    const unsigned char *rb = b.source < count ? head_of(b.source) : nullptr;
    if (ra == nullptr || rb == nullptr)
      return rb == nullptr && (ra != nullptr || a.source < b.source);
    int r = prefix_complete ? 0 : order(ra, rb, Rec_Size);
    return r < 0 || (r == 0 && a.source < b.source);
  };
  for (int64_t k = 0; k < leaves; k++)
    won[leaves + k] = k < count ? head(k) : tree_node{~uint64_t{0}, k};
  for (int64_t node = leaves - 1; node >= 1; node--) {
    const tree_node &l = won[2 * node], &r = won[2 * node + 1];
    bool left_wins = beats(l, r);
    won[node] = left_wins ? l : r;
    tree[node] = left_wins ? r : l;
  }
  tree_node winner = won[1];
  for (;;) {
    const unsigned char *record = winner.source < count ? head_of(winner.source) : nullptr;
    if (record == nullptr || !emit(winner.prefix, record))
      break;
    int64_t source = winner.source;
    advance(source);
    winner = head(source);
    // Which node goes on is picked without a branch: the outcome of a
    // match is a coin toss the processor cannot predict.
    for (int64_t node = (leaves + source) / 2; node >= 1; node /= 2) {
      tree_node loser = tree[node];
      bool swap = beats(loser, winner);
      tree[node] = swap ? winner : loser;
      winner = swap ? loser : winner;
    }
  }
}

static int64_t power_of_two(int64_t n) {
  int64_t p = 1;
  while (p < n)
    p *= 2;
  return p;
}

template <typename Order>
static int write_by_tree(FILE *out, int64_t *pos, int64_t per_block, int64_t in_last,
                         int64_t blocks, Order order) {
  auto size_of = [&](int64_t k) { return k < blocks - 1 ? per_block : in_last; };
  auto block_record = [&](int64_t k) -> const unsigned char * {
    return pos[k] < size_of(k) ? data[k] + pos[k] * Rec_Size : nullptr;
  };
  auto block_head = [&](int64_t k) {
    const unsigned char *record = block_record(k);
    if (record == nullptr)
      return tree_node{~uint64_t{0}, k};
    return tree_node{prefix_of(record), k};
  };
  // A group's blocks are read front to back, too many at once for the
  // processor to notice: the next record is asked for ahead.
  auto advance_block = [&](int64_t k) {
    pos[k]++;
    if (pos[k] + 1 < size_of(k))
      prefetch_record(data[k] + (pos[k] + 1) * Rec_Size);
  };

  // The records chosen and not yet written, oldest first.
  const unsigned char *chosen[LOOKAHEAD];
  int64_t taken = 0, written = 0;
  int status = EXIT_SORTED;
  auto write_chosen = [&]() {
    if (!put_record(chosen[written++ % LOOKAHEAD], out))
      status = EXIT_WRITE_FAILED;
    return status == EXIT_SORTED;
  };
  auto choose = [&](uint64_t, const unsigned char *record) {
    chosen[taken++ % LOOKAHEAD] = record;
    prefetch_record(record);
    return taken - written < LOOKAHEAD || write_chosen();
  };

  int64_t groups = (blocks + GROUP_BLOCKS - 1) / GROUP_BLOCKS;
  int64_t records = (blocks - 1) * per_block + in_last;
  // The list takes 16 bytes a record beyond the memory plan: it is used
  // only when that much memory is still free, and never pushes the sort
  // into swap.
  uint64_t list_bytes = static_cast<uint64_t>(records) * sizeof(listed_record);
  listed_record *list = list_bytes <= dos_free_memory()
                            ? static_cast<listed_record *>(alloc_block(list_bytes))
                            : nullptr;
  tree_node *tree = static_cast<tree_node *>(std::malloc(power_of_two(blocks) * sizeof *tree));
  tree_node *won = static_cast<tree_node *>(std::malloc(2 * power_of_two(blocks) * sizeof *won));
  int64_t *group_pos = static_cast<int64_t *>(std::calloc(groups, sizeof *group_pos));
  if (tree == nullptr || won == nullptr || group_pos == nullptr)
    fail(EXIT_NO_MEMORY, "Couldn't allocate memory block.\n");

  if (list == nullptr) {
    knockout(blocks, power_of_two(blocks), tree, won, order, block_head, block_record,
             advance_block, choose);
  } else {
    // Each group's records, in order, into its stretch of the list.
    auto group_start = [&](int64_t g) { return g * GROUP_BLOCKS * per_block; };
    for (int64_t g = 0; g < groups; g++) {
      int64_t first = g * GROUP_BLOCKS, count = std::min(GROUP_BLOCKS, blocks - first);
      listed_record *to = list + group_start(g);
      knockout(count, power_of_two(count), tree, won, order,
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
    auto group_size = [&](int64_t g) { return std::min(group_start(g + 1), records) - group_start(g); };
    auto group_record = [&](int64_t g) -> const unsigned char * {
      return group_pos[g] < group_size(g) ? list[group_start(g) + group_pos[g]].record : nullptr;
    };
    knockout(groups, power_of_two(groups), tree, won, order,
             [&](int64_t g) {
               return group_pos[g] < group_size(g)
                          ? tree_node{list[group_start(g) + group_pos[g]].prefix, g}
                          : tree_node{~uint64_t{0}, g};
             },
             group_record,
             [&](int64_t g) {
               // The list is read ahead, and so is the record after the
               // new head: where keys are often equal, prefixes tie and the
               // records decide the matches.
               int64_t at = group_start(g) + ++group_pos[g];
               __builtin_prefetch(&list[at + 4]);
               if (!prefix_complete && group_pos[g] + 1 < group_size(g))
                 __builtin_prefetch(list[at + 1].record + prefix_at[0]);
             },
             choose);
  }
  while (status == EXIT_SORTED && written < taken)
    write_chosen();
  free_block(list);
  std::free(tree);
  std::free(won);
  std::free(group_pos);
  return status;
}

// Writes run `run` from blocks 0 to blocks - 1: every block but the last
// holds per_block records, the last in_last. Returns 0, or 4 when a write
// failed; the run then stays with what was written. A run file that cannot
// be created ends the process.
int write_file(int64_t run, int64_t per_block, int64_t in_last, int64_t blocks, comparator cmp) {
  run_name(temp, run);
  FILE *out = dos_create_run(temp);
  if (out == nullptr)
    fail(EXIT_CANNOT_OPEN, "Cannot open temporary file.\n");
  int64_t *pos = static_cast<int64_t *>(std::calloc(blocks > 0 ? blocks : 1, sizeof *pos));
  if (pos == nullptr)
    fail(EXIT_NO_MEMORY, "Couldn't allocate memory block.\n");
  int status;
  plan_prefix(cmp);
  if (blocks > SCAN_BLOCKS) {
    with_order(cmp, [&](auto order) {
      status = write_by_tree(out, pos, per_block, in_last, blocks, order);
    });
  } else {
    with_order(cmp, [&](auto order) {
      status = write_by_scan(out, pos, per_block, in_last, blocks, order);
    });
  }
  std::free(pos);
  // The last records reach the file only now; a full disk may show here.
  if (dos_close_written(out) != 0)
    status = EXIT_WRITE_FAILED;
  return status;
}

// Whether a file name, without its directory, is one the sort gives its
// run files: TOLBRIKE, a point and digits. Names from the command line are
// upper case already.
bool is_run_name(const char *name) {
  const char *base = name;
  for (const char *p = name; *p; p++)
    if (*p == '\\' || *p == '/' || *p == ':')
      base = p + 1;
  static const char stem[] = "TOLBRIKE.";
  if (std::strncmp(base, stem, sizeof stem - 1) != 0)
    return false;
  const char *digits = base + sizeof stem - 1;
  return *digits != '\0' && std::strspn(digits, "0123456789") == std::strlen(digits);
}
