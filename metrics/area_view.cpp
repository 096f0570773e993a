// Mapping the statistics area read-only, and telling whether the region's server runs.
#include "metrics/area_view.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "vexa/doscalls.h"
#include "vexa/namespace.h"

namespace metrics {
namespace {

// Maps one segment of the namespace read-only; null when it is absent or not this user's
// whole segment.
uint8_t* mapSegment(const std::string& space, const char* name, ino_t* inode) {
  char posix[256];
  if (space.empty() ? !dos::posixName(name, posix, sizeof posix)
                    : !dos::posixName(space.c_str(), name, posix, sizeof posix))
    return nullptr;
  int fd = shm_open(posix, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
  if (fd < 0) return nullptr;
  struct stat st;
  void* p = MAP_FAILED;
  if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && st.st_size == dos::kSegmentSize) {
    p = mmap(nullptr, dos::kSegmentSize, PROT_READ, MAP_SHARED, fd, 0);
    *inode = st.st_ino;
  }
  ::close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

}  // namespace

bool AreaView::open(const std::string& space) {
  close();
  area::Area a;
  Run run;
  a.base = mapSegment(space, area::kStatsAreaName, &run.first);
  a.base2 = mapSegment(space, area::kStatsArea2Name, &run.second);
  a.sel = dos::selectorOf(area::kStatsAreaName);
  a.sel2 = dos::selectorOf(area::kStatsArea2Name);
  area_ = a;
  // The creator sets the size limit last, once the area is set up.
  if (a.base == nullptr || a.base2 == nullptr ||
      __atomic_load_n(&a.header()->usAreaSize, __ATOMIC_ACQUIRE) != area::kAreaSize) {
    close();
    return false;
  }
  run.timeStarted = a.header()->timeStarted;
  run_ = run;
  ino_t third = 0;
  auto* h = reinterpret_cast<const area::HistogramSegment*>(
      mapSegment(space, area::kStatsArea3Name, &third));
  if (h != nullptr && !area::histogramsReady(h)) {
    munmap(const_cast<area::HistogramSegment*>(h), dos::kSegmentSize);
    h = nullptr;
  }
  histograms_ = h;
  return true;
}

void AreaView::close() {
  if (area_.base != nullptr) munmap(area_.base, dos::kSegmentSize);
  if (area_.base2 != nullptr) munmap(area_.base2, dos::kSegmentSize);
  if (histograms_ != nullptr)
    munmap(const_cast<area::HistogramSegment*>(histograms_), dos::kSegmentSize);
  histograms_ = nullptr;
  area_ = area::Area{};
  run_ = Run{};
}

// Whether /proc/locks shows an exclusive flock on the file. The kernel writes the table a page
// at a time, so locks released between two pages move the rest back and one can be skipped:
// a lock not seen is looked for again before it counts as absent.
static bool flockShown(const struct stat& st);

bool serverRunning(const std::string& region) {
  struct stat st;
  if (stat((region + "/orvo.lock").c_str(), &st) != 0) return false;
  for (int attempt = 0; attempt < 5; ++attempt)
    if (flockShown(st)) return true;
  return false;
}

uint32_t usedBytes(const area::Area& a) {
  const area::StatsHeader* h = a.header();
  area::Ref free = h->pFree;
  uint32_t used = area::refOffset(free);
  if (area::refSelector(free) == a.sel2) used += h->usAreaSize;
  return used;
}

std::string serverNamespace(const std::string& region) {
  int fd = ::open((region + "/orvo.lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return "";
  char text[256];
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  ::close(fd);
  if (n <= 0) return "";
  std::string s(text, static_cast<size_t>(n));
  size_t first = s.find('\n'),
         second = first == std::string::npos ? first : s.find('\n', first + 1);
  if (second == std::string::npos) return "";
  std::string space = s.substr(first + 1, second - first - 1);
  bool valid = !space.empty() && space.size() <= 100 &&
               space.find_first_not_of(
                   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                   "0123456789._-") == std::string::npos;
  return valid ? space : "";
}

bool openServerArea(AreaView* view, const std::string& region, const std::string& space,
                    std::string* problem) {
  if (!serverRunning(region)) {
    if (problem != nullptr) *problem = "no server runs for it";
    return false;
  }
  std::string named = serverNamespace(region);
  const std::string& in = named.empty() ? space : named;
  if (view->open(in)) return true;
  if (problem != nullptr)
    *problem = "its server runs, but its statistics area cannot be read in namespace " +
               (in.empty() ? std::string(dos::vexaNamespace()) : in);
  return false;
}

static bool flockShown(const struct stat& st) {
  FILE* f = std::fopen("/proc/locks", "re");
  if (f == nullptr) return false;
  // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10952843 0 EOF"; waiters are marked "->".
  char line[256];
  bool held = false;
  while (!held && std::fgets(line, sizeof line, f) != nullptr) {
    char kind[16], mode[16], access[16];
    unsigned devMajor = 0, devMinor = 0;
    unsigned long inode = 0;
    int pid = 0;
    if (std::strstr(line, "->") != nullptr) continue;
    if (std::sscanf(line, "%*d: %15s %15s %15s %d %x:%x:%lu", kind, mode, access, &pid, &devMajor,
                    &devMinor, &inode) != 7)
      continue;
    held = std::strcmp(kind, "FLOCK") == 0 && std::strcmp(access, "WRITE") == 0 &&
           inode == st.st_ino && devMajor == major(st.st_dev) && devMinor == minor(st.st_dev);
  }
  std::fclose(f);
  return held;
}

}  // namespace metrics
