// SPDX-License-Identifier: MIT
// args.h: the run settings and the sort key table. Their one writer is
// the command line (args.cpp, invalidate_args), before the sort begins;
// tolbrike-cluster alone writes them again, to sort each rank's records
// and to add the input position as a last key (src/cluster/). Every other
// concern reads them.
#ifndef ARGS_H
#define ARGS_H

#include "tolbrike/design.h"

// ---- Run settings, written by the command line only ----

// Name of the input file as given (upper-cased), at most MAX_NAME characters.
inline char File_Name[MAX_NAME + 1];
// Name the sorted result is placed under; the input's name by default.
inline char Target_Name[MAX_NAME + 1];
// Directory for the run files: empty (the current directory) or ending in a
// colon or a backslash; at most MAX_NAME - RUN_NAME_ROOM characters.
inline char Merge_Dir[MAX_NAME + 1];
// Record length in bytes, 1 to 32767 once accepted; 0 until an -L is read.
inline short Rec_Size;
// 1 when -S silenced the messages after the command line, else 0.
inline short Suppress;

// ---- Sort key table, filled by the command line, fixed afterwards ----

// Entry k: start position (from 0) and length in bytes of key k, with
// start + length <= Rec_Size. Entry 0 is the most significant key. The
// command line fills at most MAX_KEYS entries; the one after them is room
// for tolbrike-cluster's last key, the record's place in the input.
inline short Sort_Fields[MAX_KEYS + 1][2];
// Entry k: 'A' when key k ascends, 'D' when it descends.
inline char Sort_Type[MAX_KEYS + 1];
// Keys in use, 0 to MAX_KEYS (one more in tolbrike-cluster); 0 sorts by
// whole records.
inline short Num_Sort_Fields;

// The settings and keys as they are before the command line is read.
void reset_settings();

#endif
