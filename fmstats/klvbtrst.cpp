// klvbtrst: the record manager's figures of every local file at the start of a run.
#include <cstdio>

#include "fmstats/fmstats.h"

int main(int argc, char**) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: klvbtrst (no arguments)\n");
    return 2;
  }
  return fmstats::runStart();
}
