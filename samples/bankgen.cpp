// bankgen: the sample bank's data, as text for `recmgr load`.
//
//   bankgen ACCOUNTS CUSTOMERS DIR   writes DIR/account.txt and DIR/customer.txt
//
// The data is the same on every run: account i (A000000001 on) belongs to customer
// 1 + (7 i) mod CUSTOMERS, every 50th account is frozen (an update of it abends AFRZ), and
// balances and names come from a fixed-seed generator.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "area/help.h"
#include "samples/programs/bank.h"

namespace {

constexpr const char* kFirst[] = {"Ada",     "Alan",    "Grace", "Edsger",   "Barbara", "Donald",
                                  "Niklaus", "Frances", "John",  "Margaret", "Ken",     "Radia"};
constexpr const char* kLast[] = {"Byron", "Turing", "Hopper", "Dijkstra", "Liskov",   "Knuth",
                                 "Wirth", "Allen",  "Backus", "Hamilton", "Thompson", "Perlman"};
constexpr const char* kCity[] = {"London", "Paris",  "Lisbon", "Oslo",   "Vienna",
                                 "Madrid", "Zurich", "Dublin", "Prague", "Athens"};
constexpr const char* kKind[] = {"CHECKING", "SAVINGS", "DEPOSIT"};

bool parse(const char* text, long* out) {
  char* end;
  *out = std::strtol(text, &end, 10);
  return *text != '\0' && *end == '\0' && *out > 0 && *out <= 9999999;
}

constexpr char kUsage[] = "usage: bankgen ACCOUNTS CUSTOMERS DIR   (counts from 1 to 9999999)\n";
constexpr char kAbout[] =
    "Writes the sample bank's data, the same on every run, as DIR/account.txt and\n"
    "DIR/customer.txt for recmgr load.\n";

}  // namespace

int main(int argc, char** argv) {
  if (area::printedHelp(argc, argv, kUsage, kAbout)) return 0;
  long accounts, customers;
  if (argc != 4 || !parse(argv[1], &accounts) || !parse(argv[2], &customers)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string dir = argv[3];
  std::mt19937 random(1969);
  FILE* c = std::fopen((dir + "/customer.txt").c_str(), "w");
  FILE* a = std::fopen((dir + "/account.txt").c_str(), "w");
  if (c == nullptr || a == nullptr) {
    std::fprintf(stderr, "bankgen: cannot write into %s\n", dir.c_str());
    return 1;
  }
  for (long i = 1; i <= customers; ++i) {
    std::string name = std::string(kFirst[random() % 12]) + " " + kLast[random() % 12];
    std::fprintf(c, "C%07ld%-30.30s%-20.20s\n", i, name.c_str(), kCity[random() % 10]);
  }
  for (long i = 1; i <= accounts; ++i) {
    long balance = static_cast<long>(random() % 5000000) - 200000;
    char status = i % 50 == 0 ? bank::account::kFrozen : bank::account::kOpen;
    std::fprintf(a, "A%09ldC%07ld%c%+012ld20%02ld-%02ld-%02ld%-12s\n", i, 1 + (7 * i) % customers,
                 status, balance, 10 + static_cast<long>(random() % 15),
                 1 + static_cast<long>(random() % 12), 1 + static_cast<long>(random() % 28),
                 kKind[random() % 3]);
  }
  bool ok = std::fclose(c) == 0;
  ok = std::fclose(a) == 0 && ok;
  if (!ok) {
    std::fprintf(stderr, "bankgen: cannot write into %s\n", dir.c_str());
    return 1;
  }
  std::printf("%ld accounts and %ld customers in %s\n", accounts, customers, dir.c_str());
  return 0;
}
