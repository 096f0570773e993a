// klvbtrst: the record manager's figures of every local file at the start of a run.
#include <cstdio>

#include "area/help.h"
#include "fmstats/fmstats.h"

namespace {

constexpr char kUsage[] = "usage: klvbtrst (no arguments)\n";
constexpr char kAbout[] =
    "Stores each local file's record count, record length, page size and unused pages at the\n"
    "start of a run in the statistics area of the running server (the server starts it).\n";

}  // namespace

int main(int argc, char** argv) {
  if (area::printedHelp(argc, argv, kUsage, kAbout)) return 0;
  if (argc != 1) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return fmstats::runStart();
}
