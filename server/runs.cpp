// A region's earlier runs, moved aside at a server's start (see runs.h).
#include "server/runs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace host::server {

std::time_t runStartBefore(int secondsOfDay, std::time_t after) {
  constexpr std::time_t kGrace = 60;
  std::tm day{};
  std::time_t limit = after + kGrace;
  localtime_r(&limit, &day);
  for (int back = 0; back < 3; ++back) {
    std::tm at = day;
    at.tm_mday -= back;
    at.tm_hour = secondsOfDay / 3600;
    at.tm_min = secondsOfDay / 60 % 60;
    at.tm_sec = secondsOfDay % 60;
    at.tm_isdst = -1;
    std::time_t t = std::mktime(&at);
    if (t != -1 && t <= limit) return t;
  }
  return after;
}

namespace {

// A directory descriptor that closes itself.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The moment the file's own records say its run began (the time of day of its first record),
// or -1 for a file of no records.
std::time_t startOfTrace(int fd) {
  area::TraceRecord r;
  if (pread(fd, &r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return -1;
  if (r.hour > 23 || r.minutes > 59 || r.seconds > 59) return -1;
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME | STATX_MTIME, &sx) != 0) return -1;
  std::time_t anchor = (sx.stx_mask & STATX_BTIME) != 0 ? sx.stx_btime.tv_sec : sx.stx_mtime.tv_sec;
  return runStartBefore(r.hour * 3600 + r.minutes * 60 + r.seconds, anchor);
}

// The length of a folder's name without a -N.
constexpr size_t kFolderLength = 19;

// A folder this code made: YYYY-MM-DD_HH.MM.SS, or that with -N (N of up to 6 digits).
bool isRunFolder(const char* name) {
  const char pattern[] = "dddd-dd-dd_dd.dd.dd";
  size_t n = std::strlen(name);
  if (n < kFolderLength) return false;
  for (size_t i = 0; i < kFolderLength; ++i)
    if (pattern[i] == 'd' ? (name[i] < '0' || name[i] > '9') : name[i] != pattern[i]) return false;
  if (n == kFolderLength) return true;
  if (name[kFolderLength] != '-' || n == kFolderLength + 1 || n > kFolderLength + 7) return false;
  for (size_t i = kFolderLength + 1; i < n; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

// Removes the oldest run folders beyond kRunsKept: the files this code put there, then the
// folder (one that holds anything else stays).
void pruneRuns(int runsFd) {
  int dup = ::dup(runsFd);
  DIR* d = dup >= 0 ? fdopendir(dup) : nullptr;
  if (d == nullptr) {
    if (dup >= 0) ::close(dup);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    struct stat st;
    if (isRunFolder(e->d_name) && fstatat(runsFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode))
      names.push_back(e->d_name);
  }
  closedir(d);
  // In order of their times, and a second run of the same second (-N) after the first.
  auto key = [](const std::string& n) {
    return std::make_pair(n.substr(0, kFolderLength),
                          n.size() > kFolderLength ? std::stoi(n.substr(kFolderLength + 1)) : 1);
  };
  std::sort(names.begin(), names.end(),
            [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
  for (size_t i = 0; i + kRunsKept < names.size(); ++i) {
    Fd run{openat(runsFd, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (run.fd < 0) continue;
    for (const char* f : kRunFiles) unlinkat(run.fd, f, 0);
    unlinkat(runsFd, names[i].c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

std::string keepPreviousRun(const std::string& region, std::string* error) {
  Fd dir{::open(region.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) {
    *error = region + ": " + std::strerror(errno);
    return "";
  }
  // The files to move, and the earliest start their records tell.
  std::vector<const char*> present;
  std::time_t started = -1, lastWritten = -1;
  for (const char* f : kRunFiles) {
    Fd file{openat(dir.fd, f, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    struct stat st;
    if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    present.push_back(f);
    if (lastWritten < 0 || st.st_mtime < lastWritten) lastWritten = st.st_mtime;
    if (std::strcmp(f, area::kTraceListingFile) == 0)
      continue;  // a listing has no records of times
    std::time_t t = startOfTrace(file.fd);
    if (t >= 0 && (started < 0 || t < started)) started = t;
  }
  if (present.empty()) return "";
  if (started < 0) started = lastWritten;
  std::tm at{};
  localtime_r(&started, &at);
  char name[40];
  std::strftime(name, sizeof name, "%Y-%m-%d_%H.%M.%S", &at);

  if (mkdirat(dir.fd, kRunsDir, 0755) != 0 && errno != EEXIST) {
    *error = region + "/" + kRunsDir + ": " + std::strerror(errno);
    return "";
  }
  Fd runs{openat(dir.fd, kRunsDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (runs.fd < 0) {
    *error =
        region + "/" + kRunsDir + ": not a directory of its own (" + std::strerror(errno) + ")";
    return "";
  }
  // A second run that began in the same second gets -2, -3, ...
  std::string folder = name;
  for (int n = 2; mkdirat(runs.fd, folder.c_str(), 0755) != 0; ++n) {
    if (errno != EEXIST || n > 1000) {
      *error = region + "/" + kRunsDir + "/" + folder + ": " + std::strerror(errno);
      return "";
    }
    folder = std::string(name) + "-" + std::to_string(n);
  }
  Fd run{openat(runs.fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (run.fd < 0) {
    *error = region + "/" + kRunsDir + "/" + folder + ": " + std::strerror(errno);
    return "";
  }
  for (const char* f : present) {
    if (renameat(dir.fd, f, run.fd, f) != 0) {
      *error = region + "/" + f + ": cannot be moved: " + std::strerror(errno);
      return "";
    }
  }
  pruneRuns(runs.fd);
  return region + "/" + kRunsDir + "/" + folder;
}

}  // namespace host::server
