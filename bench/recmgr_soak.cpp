// The soak of units of work under kill -9 (recmgr/soak.h) for as long as asked, beyond the
// tests' ten thousand units: recmgr_soak [SECONDS [WRITERS [DIRECTORY [FILES]]]] (60 seconds,
// 4 writers, a directory of its own in /dev/shm, 2 files; with 3, units over overlapping
// pairs and triples; a DIRECTORY of "-" is one of its own). Prints what it ran and found;
// exits 1 when a unit is torn or lost, a journal copy is left, or a writer stopped by itself.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "recmgr/soak.h"

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  int writers = argc > 2 ? std::atoi(argv[2]) : 4;
  size_t files = argc > 4 ? static_cast<size_t>(std::atoi(argv[4])) : 2;
  std::string dir;
  bool own = argc <= 3 || std::string(argv[3]) == "-";
  if (own) {
    char tmpl[] = "/dev/shm/kelvor-rmsoak-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 2;
    dir = tmpl;
  } else {
    dir = argv[3];
  }
  std::vector<std::string> paths;
  if (seconds <= 0 || writers < 1 || !recmgr::soak::create(dir, files, &paths)) {
    std::fprintf(stderr, "recmgr_soak: cannot create the files in %s\n", dir.c_str());
    return 2;
  }
  auto begun = std::chrono::steady_clock::now();
  auto end = begun + std::chrono::duration<double>(seconds);
  recmgr::soak::Result r = recmgr::soak::run(
      paths, writers, [&](long) { return std::chrono::steady_clock::now() < end; },
      static_cast<unsigned>(getpid()));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  std::printf(
      "%ld units begun by %d writers in %.1f s (%.0f a second): %ld whole, %ld torn, "
      "%ld lost, %s, %d stopped by themselves\n",
      r.attempted, r.writers, took, r.attempted / took, r.whole, r.torn, r.lost,
      r.copiesLeft ? "journal copies left" : "no journal copy left", r.stopped);
  if (own) std::filesystem::remove_all(dir);
  return r.torn == 0 && r.lost == 0 && !r.copiesLeft && r.stopped == 0 && r.whole > 0 ? 0 : 1;
}
