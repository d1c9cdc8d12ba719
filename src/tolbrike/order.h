// order.h: the comparators in a form the sort and merge loops can inline.
// Callers hand every loop a comparator pointer; `with_order` turns the two
// comparators of the program into inline code once per call, and passes any
// other comparator (a test's counting one, say) through unchanged, so that
// the same loop runs either way and makes the same decisions.
#ifndef ORDER_H
#define ORDER_H

#include "tolbrike/tolbrike.h"

// The key comparison of field_compare: the first key that differs decides,
// its sign reversed when the key descends.
inline int compare_keys(const unsigned char *a, const unsigned char *b) {
  for (int k = 0; k < Num_Sort_Fields; k++) {
    int r = compare_bytes(a + Sort_Fields[k][0], b + Sort_Fields[k][0], Sort_Fields[k][1]);
    if (r != 0)
      return Sort_Type[k] == 'D' ? -r : r;
  }
  return 0;
}

// Calls run(order), where order(a, b, len) is cmp itself or its inline twin.
template <typename Run>
inline void with_order(comparator cmp, Run run) {
  if (cmp == compare)
    run([](const unsigned char *a, const unsigned char *b, short len) {
      return compare_bytes(a, b, len);
    });
  else if (cmp == field_compare)
    run([](const unsigned char *a, const unsigned char *b, short) { return compare_keys(a, b); });
  else
    run(cmp);
}

#endif
