// SPDX-License-Identifier: MIT
// fuzz_platform.h: what the fuzz targets' free-memory report shares with
// the targets themselves.
#ifndef FUZZ_PLATFORM_H
#define FUZZ_PLATFORM_H

#include <cstdint>

// The bytes dos_free_memory reports the next time it is asked, which is
// when a sort makes its plan, while fuzz_plan_pending is set; 0 until a
// target sets it.
extern uint64_t fuzz_plan_report;
extern bool fuzz_plan_pending;
// The bytes it reports every other time (the run writer sizes a list by
// it); 0 until a target sets it.
extern uint64_t fuzz_free_report;

#endif
