// orvo load: a workload driver. Terminals of the running server (one connection each) submit
// a mix of transactions until a number of tasks or a time has passed, and the driver reports
// per transaction what it submitted, how the tasks ended and their response times as it
// measured them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host::load {

// One transaction of the mix: its weight and the inputs of one run. A pseudo-conversation has
// several inputs, each a task of its own. In an input, {LO-HI:W} is a random number from LO
// to HI written with W digits, {seq:W} the run's next sequence number; an input "@PF3" (or
// "@CLEAR", "@ENTER") presses that key with no data.
struct MixEntry {
  std::string tranid;
  int64_t weight = 1;  // 0 to kMaxWeight
  std::vector<std::string> inputs;
};

// The largest weight of one transaction: the sum of the weights of any mix stays far below 2^63.
inline constexpr int64_t kMaxWeight = 1'000'000'000'000;

struct Options {
  std::string region;
  std::string workload;  // a TOML file of [[transaction]] tables (id, weight, input)
  std::string mix;       // "ID=WEIGHT,..." in place of the workload's weights
  long tasks = 0;        // stop after this many tasks (0: use duration)
  double duration = 0;   // or after this many seconds
  int terminals = 8;
  unsigned seed = 1;
  bool quiet = false;  // no progress output
  std::string table;   // also write the summary table to this file
};

// Reads the mix from the workload file (a regular file; anything else is refused before it is
// read) and applies the --mix weights; a transaction in --mix and not in the workload is
// submitted with its id alone. False with *error set.
bool readMix(const Options& o, std::vector<MixEntry>* mix, std::string* error);

// Runs the workload and prints the summary table. Returns 0 when every task ran (ended or
// abended), 1 when a task could not be run, the server went away or the table could not be
// written, 2 for bad options (a --table file that cannot be opened for writing among them).
int run(const Options& o);

}  // namespace host::load
