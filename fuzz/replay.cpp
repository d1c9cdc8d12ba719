// SPDX-License-Identifier: MIT
// replay.cpp: runs a fuzz target without libFuzzer, over the files given on
// the command line and every file in the directories given, in name order.
// CTest replays each target's committed corpus with it, with any compiler;
// an input that breaks a check stops the replay with a trap. With
// --shard=K/N first it replays only every Nth input from the Kth (counting
// from 0), so that CTest can replay a slow corpus in several processes.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));

static bool run_file(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr)
    return false;
  std::vector<uint8_t> bytes;
  uint8_t buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + got);
  bool ok = !std::ferror(f);
  std::fclose(f);
  if (ok) {
    std::fprintf(stderr, "replay: %s\n", path.c_str());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  return ok;
}

int main(int argc, char **argv) {
  // Collected first: a target may change the working directory or stdout.
  std::vector<std::string> files;
  unsigned shard = 0, shards = 1;
  int first = 1;
  if (argc > 1 && std::strncmp(argv[1], "--shard=", 8) == 0) {
    if (std::sscanf(argv[1] + 8, "%u/%u", &shard, &shards) != 2 || shards == 0 ||
        shard >= shards) {
      std::fprintf(stderr, "replay: --shard wants K/N with K below N, not %s\n", argv[1] + 8);
      return 1;
    }
    first = 2;
  }
  for (int n = first; n < argc; n++) {
    struct stat st;
    if (stat(argv[n], &st) != 0) {
      std::fprintf(stderr, "replay: cannot find %s\n", argv[n]);
      return 1;
    }
    if (!S_ISDIR(st.st_mode)) {
      files.push_back(argv[n]);
      continue;
    }
    std::vector<std::string> found;
    DIR *d = opendir(argv[n]);
    if (d == nullptr) {
      std::fprintf(stderr, "replay: cannot read the directory %s\n", argv[n]);
      return 1;
    }
    while (struct dirent *e = readdir(d)) {
      std::string path = std::string(argv[n]) + "/" + e->d_name;
      if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        found.push_back(path);
    }
    closedir(d);
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
  }
  std::vector<std::string> mine;
  for (size_t n = shard; n < files.size(); n += shards)
    mine.push_back(files[n]);
  files.swap(mine);
  // An empty corpus replays nothing, which would pass unnoticed.
  if (files.empty()) {
    std::fprintf(stderr, "replay: no inputs\n");
    return 1;
  }
  if (LLVMFuzzerInitialize != nullptr && LLVMFuzzerInitialize(&argc, &argv) != 0)
    return 1;
  for (const std::string &path : files)
    if (!run_file(path)) {
      std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
      return 1;
    }
  std::fprintf(stderr, "replay: %zu inputs, all passed\n", files.size());
  return 0;
}
