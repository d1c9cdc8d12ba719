// runwrite.cpp: the run writer. At the end of a pass every block used is in
// order; `write_file` merges them into one run file, records back to back
// in ascending order, with no header. Among heads that compare equal the
// lowest-numbered block's goes first. Up to 50 blocks the smallest head is
// found by scanning the heads, here; above that a selection tree
// (tournament.cpp) finds the very same head, so the run is byte for byte
// the same either way.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/blocks.h"
#include "platform/dos.h"
#include "tolbrike/order.h"

// The name of the run being written.
static char temp[MAX_NAME + 1];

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
    status = write_by_tree(out, pos, per_block, in_last, blocks, cmp);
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
