// Tasks per second through the running server, beside anchors built and measured in the same
// run:
//
// - The null transaction (one SEND of its input) with 1, 2, 4 and 8 workers and the exits
//   orxdksin and orxexp17 loaded, driven by 8 clients at once, each a terminal of its own;
//   beside it the direct anchor: the same 8 client threads, each talking straight to one of N
//   serving processes of the bench (N the worker count, client i to process i % N) over a
//   SOCK_SEQPACKET socket pair, one message of the size of the null task's input frame in and
//   one of the size of its two reply frames out, answered at once, with nothing between.
//   The server's 8-worker figure is also given over its 2-worker one.
// - Scaling: the same with 32 clients through 2 and 8 workers (and the direct anchor with 2 and
//   8 processes), so that 8 workers have as much work waiting as 2: with 8 clients each of 8
//   workers serves one client, and the clients' own round trips set the pace.
// - One client on one worker: the server's time per null task beside the ping-pong of one
//   client thread and one serving process, one message each way.
// - The monitor's cost, in percent, for the null task and one of ten file reads with 1 and 4
//   workers: as the throughput lost to the exits, and as the server's processor time per task
//   (supervisor, workers and their children, user and system) that the exits add. The server
//   without exits is the same orvo started from a copy whose library directory holds no exits
//   (the server finds them only in its program directories).
// - The timing trace's cost: ten file reads with 4 workers and the exits loaded, the timing
//   trace on (klvstats.ini "/TR") against off, as throughput lost and processor time added. Every
//   hook call of every worker then puts a record into the one buffer under its semaphore. No goal
//   is set here: the figure shows what the trace costs a busy server, beside collector_bench's
//   figures for the hook alone.
//
// Rounds of 0.5 s alternate (5 of each, 7 for the monitor's cost): anchor, server, anchor,
// server ...; with and without the exits (which goes first alternates too). Each figure is the
// median of its rounds and each ratio is one of medians, so that other load on the machine costs
// neither side more than the other. The goals close the output; missing one is a finding, not a
// failure: the exit code is nonzero only when something did not run.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/definitions.h"
#include "recmgr/recmgr.h"
#include "server/client.h"

namespace {

constexpr int kClients = 8;
constexpr int kScalingClients = 32;
constexpr int kRounds = 5;
constexpr int kCostRounds = 7;  // the monitor's cost: a few percent, under more noise
constexpr double kRoundSeconds = 0.5;
constexpr double kWarmSeconds = 0.15;  // for each transaction, after each start
// The direct anchor's messages: the null task's input frame and its two reply frames.
constexpr size_t kRequestBytes = 40;
constexpr size_t kReplyBytes = 60;
// A step that takes this much longer than it should ends the bench: a server that no longer
// answers must not hold it forever.
constexpr double kGraceSeconds = 30;

const std::string kNull = "NULL x";
const std::string kRead = "READ";

int sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t mid = v.size() / 2;
  return v.size() % 2 != 0 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

bool makeRegion(const std::string& dir) {
  host::Definitions d;
  std::string error;
  if (!host::loadDefinitions(KELVOR_SOURCE_DIR "/engine/testprogs/server_region.toml", &d,
                             &error) ||
      !host::writeDefinitionFile(dir, d, &error)) {
    std::fprintf(stderr, "server_bench: %s\n", error.c_str());
    return false;
  }
  uint8_t pos[recmgr::kPositionBlockSize] = {};
  std::string data = dir + "/data/customer.dat";
  if (recmgr::btrcall(recmgr::kOpen, pos, nullptr, nullptr, data.data(), 0, -1) != 0) return false;
  for (const char* k : {"C001", "C002", "C003", "C004"}) {
    char rec[41];
    std::snprintf(rec, sizeof rec, "%-4s customer %-26s", k, k);
    uint16_t len = 40;
    recmgr::btrcall(recmgr::kInsert, pos, rec, &len, nullptr, 0, -1);
  }
  recmgr::btrcall(recmgr::kClose, pos, nullptr, nullptr, data.data(), 0, -1);
  return true;
}

// ---- what the bench started, to end it on the way out ----

std::string gScratch, gNamespace, gRegion;
std::mutex gStartedMutex;
std::vector<pid_t> gServing;  // the serving processes of the anchors
bool gServerUp = false;       // a server of gRegion was started and not yet stopped

// The process ids of a server: its supervisor (from the region's lock file) and every process
// below it.
std::vector<pid_t> serverPids(const std::string& region) {
  std::ifstream lock(region + "/" + host::kServerLockName);
  pid_t supervisor = 0;
  if (!(lock >> supervisor) || supervisor <= 0) return {};
  std::multimap<pid_t, pid_t> children;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
      std::string all;
      std::getline(stat, all);
      size_t close = all.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(all.substr(close + 2));
      std::string state;
      pid_t parent = 0;
      if (rest >> state >> parent) children.emplace(parent, pid);
    }
    closedir(d);
  }
  std::vector<pid_t> pids{supervisor};
  for (size_t at = 0; at < pids.size(); ++at) {
    auto [from, to] = children.equal_range(pids[at]);
    for (auto it = from; it != to; ++it) pids.push_back(it->second);
  }
  return pids;
}

// Processor time so far of the server's processes and of the children they waited for, in
// seconds.
double serverCpu(const std::string& region) {
  double ticks = 0;
  for (pid_t p : serverPids(region)) {
    std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
    std::string all;
    std::getline(stat, all);
    size_t close = all.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 17 && rest >> field; ++i)
      if (i >= 14) ticks += std::atof(field.c_str());  // utime, stime, cutime, cstime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void removeScratch() { sh("rm -rf '" + gScratch + "' /dev/shm/" + gNamespace + ".*"); }

// Ends what the bench started (the serving processes, a running server: each by its process
// id) and its scratch files, and the bench with exit code 1.
[[noreturn]] void giveUp(const std::string& why) {
  static std::atomic<bool> once{false};
  if (once.exchange(true)) {
    for (;;) pause();  // the other caller ends the process
  }
  std::fprintf(stderr, "server_bench: %s\n", why.c_str());
  std::fflush(nullptr);
  {
    std::lock_guard<std::mutex> hold(gStartedMutex);
    for (pid_t p : gServing) kill(p, SIGKILL);
    if (gServerUp) {
      // Only a supervisor that is still this region's orvo (not a reused process id).
      std::vector<pid_t> pids = serverPids(gRegion);
      std::ifstream cmdline(pids.empty() ? std::string("/dev/null")
                                         : "/proc/" + std::to_string(pids[0]) + "/cmdline");
      std::string args((std::istreambuf_iterator<char>(cmdline)), {});
      if (args.find("orvo") != std::string::npos && args.find(gRegion) != std::string::npos)
        for (pid_t p : pids) kill(p, SIGKILL);
    }
  }
  usleep(200000);
  removeScratch();
  _exit(1);
}

// Gives up when a step outlasts what it was armed with.
class Watchdog {
 public:
  Watchdog()
      : thread_([this] {
          while (!quit_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            int64_t deadline = deadline_.load();
            if (deadline != 0 && now() > deadline)
              giveUp(step_.load() + std::string(" did not end in time"));
          }
        }) {}
  ~Watchdog() {
    quit_ = true;
    thread_.join();
  }
  void arm(double seconds, const char* step) {
    step_ = step;
    deadline_ = now() + static_cast<int64_t>((seconds + kGraceSeconds) * 1e9);
  }
  void disarm() { deadline_ = 0; }

 private:
  static int64_t now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  std::atomic<bool> quit_{false};
  std::atomic<int64_t> deadline_{0};
  std::atomic<const char*> step_{""};
  std::thread thread_;
};

Watchdog* gWatchdog = nullptr;

// ---- the rounds ----

// One task of one client; false when it failed.
using Task = std::function<bool()>;
// Opens client i's connection and gives its task; an empty one when it cannot connect.
using Opener = std::function<Task(int client)>;

struct Count {
  double perSecond = 0;
  double cpuPerTask = 0;  // seconds of the server's processor time, when measured
};

// Tasks per second of `clients` threads at once, each doing the task open() gives it (with a
// connection of its own, made before the clock starts) for `seconds`; with a region, also the
// processor time per task of that region's server. Gives up when a client fails.
Count drive(int clients, const Opener& open, const std::string& cpuOf = "",
            double seconds = kRoundSeconds) {
  gWatchdog->arm(seconds, "a round");
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> go{false}, stop{false};
  std::atomic<int> ready{0}, failed{0};
  std::atomic<long> done{0};
  std::vector<Clock::time_point> ended(clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      long n = 0;
      {
        Task task = open(i);
        if (!task) ++failed;
        ++ready;
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        while (task && !stop.load(std::memory_order_relaxed)) {
          if (!task()) {
            ++failed;
            break;
          }
          ++n;
        }
        ended[i] = Clock::now();
      }
      done += n;
    });
  }
  while (ready.load() < clients) std::this_thread::sleep_for(std::chrono::microseconds(100));
  double cpuBefore = cpuOf.empty() ? 0 : serverCpu(cpuOf);
  Clock::time_point began = Clock::now();
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& t : threads) t.join();
  double cpu = cpuOf.empty() ? 0 : serverCpu(cpuOf) - cpuBefore;
  gWatchdog->disarm();
  if (failed.load() != 0) giveUp("clients failed: " + std::to_string(failed.load()));
  Clock::time_point last = *std::max_element(ended.begin(), ended.end());
  double secs = std::chrono::duration<double>(last - began).count();
  long n = std::max(done.load(), 1L);
  return {static_cast<double>(n) / secs, cpu / static_cast<double>(n)};
}

// ---- the server ----

// Client i of the server: a terminal of its own that enters `line`.
Opener serverClients(const std::string& region, const std::string& line) {
  return [region, line](int) -> Task {
    auto c = std::make_shared<host::client::Connection>();
    std::string error;
    if (!c->open(region, &error)) {
      std::fprintf(stderr, "server_bench: %s\n", error.c_str());
      return {};
    }
    return [c, line] {
      host::client::Reply r;
      std::string error;
      return c->input(line, &r, &error) && r.outcome == host::wire::kEndedNormally;
    };
  };
}

// The start options the next server reads from its region's klvstats.ini (none: no file).
void writeStartOptions(const std::string& line) {
  const std::string path = gRegion + "/klvstats.ini";
  if (line.empty()) {
    unlink(path.c_str());
    return;
  }
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr || std::fprintf(f, "%s\n", line.c_str()) < 0 || std::fclose(f) != 0)
    giveUp("klvstats.ini could not be written");
}

void startServer(const std::string& orvo, int workers) {
  gWatchdog->arm(10, "orvo start");
  std::string cmd = orvo + " start " + gRegion + " --workers " + std::to_string(workers);
  if (sh(cmd + " >/dev/null") != 0) giveUp("orvo start failed");
  {
    std::lock_guard<std::mutex> hold(gStartedMutex);
    gServerUp = true;
  }
  gWatchdog->disarm();
  // Programs loaded, area set up.
  drive(kClients, serverClients(gRegion, kNull), "", kWarmSeconds);
  drive(kClients, serverClients(gRegion, kRead), "", kWarmSeconds);
}

void stopServer(const std::string& orvo) {
  gWatchdog->arm(10, "orvo stop");
  if (sh(orvo + " stop " + gRegion + " >/dev/null") != 0) giveUp("orvo stop failed");
  std::lock_guard<std::mutex> hold(gStartedMutex);
  gServerUp = false;
  gWatchdog->disarm();
}

// ---- the direct anchor ----

// Answers each request on its sockets at once with one message (the request's bytes at its
// front, as the null task sends its input back) until every client has closed its end.
[[noreturn]] void serve(std::vector<pollfd> fds) {
  char request[kRequestBytes * 4];
  char reply[kReplyBytes] = {};
  while (!fds.empty()) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    for (size_t k = 0; k < fds.size();) {
      bool gone = false;
      if (fds[k].revents != 0) {
        ssize_t n = recv(fds[k].fd, request, sizeof request, 0);
        if (n > 0) {
          std::memcpy(reply, request, std::min(static_cast<size_t>(n), sizeof reply));
          gone = send(fds[k].fd, reply, sizeof reply, MSG_NOSIGNAL) !=
                 static_cast<ssize_t>(sizeof reply);
        } else {
          gone = n == 0 || errno != EINTR;
        }
      }
      if (gone) {
        close(fds[k].fd);
        fds.erase(fds.begin() + static_cast<ptrdiff_t>(k));
      } else {
        ++k;
      }
    }
  }
  _exit(0);
}

// `processes` serving processes, forked, for `clients` clients: client i is served by process
// i % processes over a socket pair of its own. They end with this object.
class Direct {
 public:
  Direct(int processes, int clients) {
    std::vector<int> served(clients);
    for (int i = 0; i < clients; ++i) {
      int sv[2];
      if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        giveUp("socketpair failed");
      clients_.push_back(sv[0]);
      served[i] = sv[1];
    }
    std::fflush(nullptr);
    for (int p = 0; p < processes; ++p) {
      std::vector<pollfd> mine;
      for (int i = p; i < clients; i += processes) mine.push_back({served[i], POLLIN, 0});
      pid_t pid = fork();
      if (pid < 0) giveUp("fork failed");
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (int fd : clients_) close(fd);
        for (int i = 0; i < clients; ++i)
          if (i % processes != p) close(served[i]);
        serve(std::move(mine));
      }
      std::lock_guard<std::mutex> hold(gStartedMutex);
      gServing.push_back(pid);
      pids_.push_back(pid);
    }
    for (int fd : served) close(fd);
  }
  ~Direct() {
    for (int fd : clients_) close(fd);
    for (pid_t p : pids_) waitpid(p, nullptr, 0);
    std::lock_guard<std::mutex> hold(gStartedMutex);
    for (pid_t p : pids_) gServing.erase(std::find(gServing.begin(), gServing.end(), p));
  }
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;

  // Client i: one request out, one reply back.
  Opener clients() const {
    return [this](int i) -> Task {
      int fd = clients_[i];
      return [fd] {
        char request[kRequestBytes] = "NULL x";
        char reply[kReplyBytes * 2];
        return send(fd, request, sizeof request, MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(sizeof request) &&
               recv(fd, reply, sizeof reply, 0) == static_cast<ssize_t>(kReplyBytes);
      };
    };
  }

 private:
  std::vector<int> clients_;
  std::vector<pid_t> pids_;
};

const char* met(bool yes) { return yes ? "met" : "not met"; }

}  // namespace

int main() {
  char tmpl[] = "/tmp/kelvor-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  gScratch = tmpl;
  gRegion = gScratch + "/region";
  gNamespace = "kelvor-bench-" + std::to_string(getpid());
  setenv("VEXA_NAMESPACE", gNamespace.c_str(), 1);
  setenv("ORVO_PROGRAMS", KELVOR_TESTPROG_DIR, 1);
  Watchdog watchdog;
  gWatchdog = &watchdog;
  // A copy of orvo beside a library directory without the exits.
  const std::string withExits = KELVOR_BIN_DIR "/orvo";
  const std::string bare = gScratch + "/bare/bin/orvo";
  std::filesystem::create_directories(gScratch + "/bare/bin");
  std::filesystem::create_directories(gScratch + "/bare/lib");
  std::filesystem::copy_file(withExits, bare);
  mkdir(gRegion.c_str(), 0755);
  if (!makeRegion(gRegion)) giveUp("the region could not be made");

  unsigned cores = std::thread::hardware_concurrency();
  std::printf("%u cores; rounds of %.1f s, each figure the median of %d unless said\n\n", cores,
              kRoundSeconds, kRounds);

  // Null tasks from 8 clients through 1, 2, 4 and 8 workers, beside the direct anchor; on one
  // worker also one client's time per task beside the ping-pong.
  std::printf(
      "null task, %d clients, exits loaded; the direct anchor: the clients straight to "
      "N serving processes\n",
      kClients);
  std::printf("%-8s %12s %12s %14s\n", "workers", "server/s", "direct/s", "server/direct");
  std::map<int, double> server, direct;
  double serverUs = 0, pingPongUs = 0;
  for (int workers : {1, 2, 4, 8}) {
    Direct anchor(workers, kClients);
    startServer(withExits, workers);
    drive(kClients, anchor.clients(), "", kWarmSeconds);
    std::vector<double> s, d;
    for (int round = 0; round < kRounds; ++round) {
      d.push_back(drive(kClients, anchor.clients()).perSecond);
      s.push_back(drive(kClients, serverClients(gRegion, kNull)).perSecond);
    }
    server[workers] = median(s);
    direct[workers] = median(d);
    std::printf("%-8d %12.0f %12.0f %14.2f\n", workers, server[workers], direct[workers],
                ratio(server[workers], direct[workers]));
    std::fflush(stdout);
    if (workers == 1) {
      Direct pingPong(1, 1);
      drive(1, pingPong.clients(), "", kWarmSeconds);
      std::vector<double> sl, pl;
      for (int round = 0; round < kRounds; ++round) {
        pl.push_back(1e6 / drive(1, pingPong.clients()).perSecond);
        sl.push_back(1e6 / drive(1, serverClients(gRegion, kNull)).perSecond);
      }
      serverUs = median(sl);
      pingPongUs = median(pl);
    }
    stopServer(withExits);
  }
  std::printf("8 workers / 2 workers: server %.2f x, direct %.2f x\n", ratio(server[8], server[2]),
              ratio(direct[8], direct[2]));
  std::fflush(stdout);

  std::printf("\nscaling: null task, %d clients\n", kScalingClients);
  std::printf("%-8s %12s %12s %14s\n", "workers", "server/s", "direct/s", "server/direct");
  std::map<int, double> scaledServer, scaledDirect;
  for (int workers : {2, 8}) {
    Direct anchor(workers, kScalingClients);
    startServer(withExits, workers);
    drive(kScalingClients, anchor.clients(), "", kWarmSeconds);
    drive(kScalingClients, serverClients(gRegion, kNull), "", kWarmSeconds);
    std::vector<double> s, d;
    for (int round = 0; round < kRounds; ++round) {
      d.push_back(drive(kScalingClients, anchor.clients()).perSecond);
      s.push_back(drive(kScalingClients, serverClients(gRegion, kNull)).perSecond);
    }
    scaledServer[workers] = median(s);
    scaledDirect[workers] = median(d);
    std::printf("%-8d %12.0f %12.0f %14.2f\n", workers, scaledServer[workers],
                scaledDirect[workers], ratio(scaledServer[workers], scaledDirect[workers]));
    std::fflush(stdout);
    stopServer(withExits);
  }
  double scaling = ratio(scaledServer[8], scaledServer[2]);
  std::printf("8 workers / 2 workers: server %.2f x, direct %.2f x\n", scaling,
              ratio(scaledDirect[8], scaledDirect[2]));
  std::printf(
      "\none client on one worker, null task: server %.1f us/task, ping-pong %.1f "
      "us/task: %.2f x\n\n",
      serverUs, pingPongUs, ratio(serverUs, pingPongUs));
  std::fflush(stdout);

  // The monitor's cost: the same server with and without the exits, restarted for each round.
  std::printf("the monitor's cost, %d clients, medians of %d\n", kClients, kCostRounds);
  std::printf("%-8s %-9s %13s %11s %9s %11s %11s %9s\n", "workers", "task", "with exits/s",
              "without/s", "lost", "us/task", "us without", "added");
  double readLost = 0;
  for (int workers : {1, 4}) {
    std::vector<double> rate[2][2], cpu[2][2];  // [with exits][transaction]: one per round
    for (int round = 0; round < kCostRounds; ++round) {
      for (int k = 0; k < 2; ++k) {
        int with = (round + k) % 2;
        const std::string& orvo = with ? withExits : bare;
        startServer(orvo, workers);
        const std::string* lines[] = {&kNull, &kRead};
        for (int t = 0; t < 2; ++t) {
          Count c = drive(kClients, serverClients(gRegion, *lines[t]), gRegion);
          rate[with][t].push_back(c.perSecond);
          cpu[with][t].push_back(c.cpuPerTask);
        }
        stopServer(orvo);
      }
    }
    const char* names[] = {"null", "10 reads"};
    for (int t = 0; t < 2; ++t) {
      double w = median(rate[1][t]), wo = median(rate[0][t]);
      double wc = median(cpu[1][t]), woc = median(cpu[0][t]);
      double lost = (1.0 - ratio(w, wo)) * 100.0;
      if (workers == 4 && t == 1) readLost = lost;
      std::printf("%-8d %-9s %13.0f %11.0f %8.1f%% %11.1f %11.1f %8.1f%%\n", workers, names[t], w,
                  wo, lost, wc * 1e6, woc * 1e6, (ratio(wc, woc) - 1.0) * 100.0);
    }
    std::fflush(stdout);
  }

  // The timing trace's cost: the same server with the trace off and on, restarted for each.
  std::printf("\nthe timing trace's cost, %d clients, 4 workers, 10 reads, medians of %d\n",
              kClients, kCostRounds);
  std::vector<double> traceRate[2], traceCpu[2];  // [trace on]: one per round
  for (int round = 0; round < kCostRounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      int on = (round + k) % 2;
      writeStartOptions(on ? "/TR" : "");
      startServer(withExits, 4);
      Count c = drive(kClients, serverClients(gRegion, kRead), gRegion);
      traceRate[on].push_back(c.perSecond);
      traceCpu[on].push_back(c.cpuPerTask);
      stopServer(withExits);
    }
  }
  writeStartOptions("");
  double on = median(traceRate[1]), off = median(traceRate[0]);
  double onCpu = median(traceCpu[1]), offCpu = median(traceCpu[0]);
  std::printf("%13s %11s %9s %11s %11s %9s\n", "traced/s", "untraced/s", "lost", "us/task",
              "us untraced", "added");
  std::printf("%13.0f %11.0f %8.1f%% %11.1f %11.1f %8.1f%%\n", on, off,
              (1.0 - ratio(on, off)) * 100.0, onCpu * 1e6, offCpu * 1e6,
              (ratio(onCpu, offCpu) - 1.0) * 100.0);
  std::fflush(stdout);

  double share = ratio(server[4], direct[4]);
  double latency = ratio(serverUs, pingPongUs);
  std::printf("\ngoals\n");
  std::printf("  null tasks/s at 4 workers >= 0.6 x the direct anchor at 4: %5.2f x  %s\n", share,
              met(share >= 0.6));
  std::printf("  null tasks/s at 8 workers >= 1.5 x at 2 (32 clients):      %5.2f x  %s%s\n",
              scaling, met(scaling >= 1.5),
              cores < 8 ? " (fewer than 8 cores: not meaningful)" : "");
  std::printf("  one client's time per task <= 1.5 x the ping-pong:         %5.2f x  %s\n", latency,
              met(latency <= 1.5));
  std::printf("  the monitor's cost on 10 reads at 4 workers <= 5%%:         %5.1f%%   %s\n",
              readLost, met(readLost <= 5.0));
  std::fflush(stdout);
  gWatchdog = nullptr;
  removeScratch();
  return 0;
}
