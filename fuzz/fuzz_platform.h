// fuzz_platform.h: what the fuzz targets' free-memory report shares with
// the targets themselves.
#ifndef FUZZ_PLATFORM_H
#define FUZZ_PLATFORM_H

#include <cstdint>

// The bytes dos_free_memory reports; 0 until a target sets it.
extern uint64_t fuzz_free_report;

#endif
