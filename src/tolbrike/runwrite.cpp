// runwrite.cpp: the run writer. At the end of a pass every block used is in
// order; `write_file` merges them into one run file, records back to back
// in ascending order, with no header. Among heads that compare equal the
// lowest-numbered block's goes first. Up to 50 blocks the smallest head is
// found by scanning the heads; above that a selection tree finds the very
// same head, so the run is byte for byte the same either way.
#include <cstdlib>
#include <cstring>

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
// comparator call for every live block after the first, per record.
template <typename Order>
static int write_by_scan(FILE *out, int64_t *pos, int64_t per_block, int64_t in_last,
                         int64_t blocks, Order order) {
  for (;;) {
    int64_t chosen = -1;
    for (int64_t k = 0; k < blocks; k++) {
      if (pos[k] >= (k < blocks - 1 ? per_block : in_last))
        continue;
      const unsigned char *head = data[k] + pos[k] * Rec_Size;
      if (chosen < 0 || order(head, item, Rec_Size) < 0) {
        chosen = k;
        std::memcpy(item, head, Rec_Size);
      }
    }
    if (chosen < 0)
      return EXIT_SORTED;
    pos[chosen]++;
    if (!put_record(item, out))
      return EXIT_WRITE_FAILED;
  }
}

// Where the key bytes of a record stand, for the order-preserving prefix of
// the selection tree: the first eight key bytes in key order, each
// complemented when its key descends. Records whose prefixes differ order as
// their prefixes do; only equal prefixes need the comparator.
static int prefix_bytes;
static short prefix_at[8];
static unsigned char prefix_flip[8];

static void plan_prefix(comparator cmp) {
  prefix_bytes = 0;
  if (cmp == compare) {
    for (short b = 0; b < Rec_Size && prefix_bytes < 8; b++) {
      prefix_at[prefix_bytes] = b;
      prefix_flip[prefix_bytes++] = 0;
    }
  } else if (cmp == field_compare) {
    for (int k = 0; k < Num_Sort_Fields && prefix_bytes < 8; k++)
      for (short b = 0; b < Sort_Fields[k][1] && prefix_bytes < 8; b++) {
        prefix_at[prefix_bytes] = static_cast<short>(Sort_Fields[k][0] + b);
        prefix_flip[prefix_bytes++] = Sort_Type[k] == 'D' ? 0xFF : 0;
      }
  }
}

static uint64_t prefix_of(const unsigned char *record) {
  uint64_t prefix = 0;
  for (int b = 0; b < prefix_bytes; b++)
    prefix = prefix << 8 | (record[prefix_at[b]] ^ prefix_flip[b]);
  return prefix_bytes == 0 ? 0 : prefix << (8 * (8 - prefix_bytes));
}

// The selection tree: a tournament over the blocks, leaves in block order,
// each inner node holding the winner of its two halves (-1 when both are
// used up). The right half wins only when its head is strictly smaller, so
// the tree's winner is the smallest head of the lowest-numbered block, the
// very head the scan would choose. Taking a record replays one leaf's path.
template <typename Order>
static int write_by_tree(FILE *out, int64_t *pos, int64_t per_block, int64_t in_last,
                         int64_t blocks, Order order) {
  int64_t leaves = 1;
  while (leaves < blocks)
    leaves *= 2;
  int64_t *tree = static_cast<int64_t *>(std::malloc(2 * leaves * sizeof *tree));
  uint64_t *prefix = static_cast<uint64_t *>(std::malloc(blocks * sizeof *prefix));
  if (tree == nullptr || prefix == nullptr)
    fail(EXIT_NO_MEMORY, "Couldn't allocate memory block.\n");
  auto head = [&](int64_t k) { return data[k] + pos[k] * Rec_Size; };
  auto winner = [&](int64_t a, int64_t b) {
    if (b < 0)
      return a;
    if (a < 0 || prefix[b] < prefix[a])
      return b;
    if (prefix[b] > prefix[a])
      return a;
    return order(head(b), head(a), Rec_Size) < 0 ? b : a;
  };
  for (int64_t k = 0; k < leaves; k++) {
    tree[leaves + k] = k < blocks ? k : -1;
    if (k < blocks)
      prefix[k] = prefix_of(head(k));
  }
  for (int64_t node = leaves - 1; node >= 1; node--)
    tree[node] = winner(tree[2 * node], tree[2 * node + 1]);
  int status = EXIT_SORTED;
  while (tree[1] >= 0) {
    int64_t k = tree[1];
    if (!put_record(head(k), out)) {
      status = EXIT_WRITE_FAILED;
      break;
    }
    if (++pos[k] < (k < blocks - 1 ? per_block : in_last)) {
      prefix[k] = prefix_of(head(k));
    } else {
      tree[leaves + k] = -1;
    }
    for (int64_t node = (leaves + k) / 2; node >= 1; node /= 2)
      tree[node] = winner(tree[2 * node], tree[2 * node + 1]);
  }
  std::free(tree);
  std::free(prefix);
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
  if (blocks > SCAN_BLOCKS) {
    plan_prefix(cmp);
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
