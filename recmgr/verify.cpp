// The page-by-page check of an LMDB file (64-bit page numbers, LMDB 0.9 data format 1).
#include "recmgr/verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace recmgr::verify {
namespace {

// The page header: page number (8 bytes), pad (2), flags (2), then lower and upper free-space
// bounds (2 + 2), or the page count of an overflow run (4).
constexpr size_t kPageNumber = 0;
constexpr size_t kPageFlags = 10;
constexpr size_t kPageLower = 12;
constexpr size_t kPageUpper = 14;
constexpr size_t kOverflowPages = 12;
constexpr size_t kPageHeader = 16;
constexpr uint16_t kBranch = 0x01, kLeaf = 0x02, kOverflow = 0x04;

// A node: data size or child page (lo, hi, flags words), key size, then key and data.
constexpr size_t kNodeHeader = 8;
constexpr uint16_t kBigData = 0x01, kSubData = 0x02, kDupData = 0x04;

// The meta record, after the page header: magic, version, address, map size, the free and
// the main tree (48 bytes each), last page, transaction id.
constexpr size_t kMetaFreeDb = 24;
constexpr size_t kMetaMainDb = 72;
constexpr size_t kMetaLastPage = 120;
constexpr size_t kMetaTxnid = 128;
constexpr size_t kMetaPageSize = kMetaFreeDb;  // the free tree's pad word holds the page size

// A tree record: pad, flags, depth, page counts, entries, root.
constexpr size_t kDbSize = 48;
constexpr size_t kDbDepth = 6;
constexpr size_t kDbEntries = 32;
constexpr size_t kDbRoot = 40;
constexpr uint64_t kNoPage = ~uint64_t{0};
constexpr int kMaxDepth = 32;

template <class T>
T at(const std::string& s, size_t offset) {
  T v;
  std::memcpy(&v, s.data() + offset, sizeof v);
  return v;
}

class Checker {
 public:
  Checker(int fd, uint32_t pageSize, uint64_t lastPage)
      : fd_(fd), pageSize_(pageSize), lastPage_(lastPage), seen_(lastPage + 1, false) {}

  // Checks a tree from its record (48 bytes). The free tree (integer keys) holds page lists.
  bool tree(const std::string& db, bool integerKeys, bool main) {
    uint64_t root = at<uint64_t>(db, kDbRoot), entries = at<uint64_t>(db, kDbEntries);
    uint16_t depth = at<uint16_t>(db, kDbDepth);
    if (root == kNoPage) return depth == 0 && entries == 0;
    if (depth < 1 || depth > kMaxDepth) return false;
    uint64_t counted = 0;
    return walk(root, depth, integerKeys, main, &counted) && counted == entries;
  }

  bool read(uint64_t pgno, std::string* page) {
    if (pgno < 2 || pgno > lastPage_) return false;
    page->resize(pageSize_);
    off_t offset = static_cast<off_t>(pgno * pageSize_);
    for (size_t done = 0; done < pageSize_;) {
      ssize_t n =
          pread(fd_, page->data() + done, pageSize_ - done, offset + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return at<uint64_t>(*page, kPageNumber) == pgno;
  }

 private:
  bool mark(uint64_t pgno) {
    if (pgno > lastPage_ || seen_[pgno]) return false;  // outside, or reached twice (a cycle)
    seen_[pgno] = true;
    return true;
  }

  static int compare(const std::string& a, const std::string& b, bool integerKeys) {
    if (integerKeys && a.size() == 8 && b.size() == 8) {
      uint64_t x = at<uint64_t>(a, 0), y = at<uint64_t>(b, 0);
      return x < y ? -1 : x > y ? 1 : 0;
    }
    int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    return c != 0 ? c : a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
  }

  bool overflow(uint64_t pgno, uint64_t dataSize) {
    std::string page;
    if (!read(pgno, &page) || (at<uint16_t>(page, kPageFlags) & kOverflow) == 0) return false;
    uint64_t pages = at<uint32_t>(page, kOverflowPages);
    if (pages == 0 || pgno + pages - 1 > lastPage_ || pages * pageSize_ < dataSize + kPageHeader)
      return false;
    for (uint64_t p = pgno; p < pgno + pages; ++p)
      if (!mark(p)) return false;
    return true;
  }

  // The data of an overflow run (already checked by overflow()).
  bool readRun(uint64_t pgno, uint64_t dataSize, std::string* out) {
    out->clear();
    std::string page;
    for (uint64_t p = pgno; out->size() < dataSize + kPageHeader; ++p) {
      page.resize(pageSize_);
      off_t offset = static_cast<off_t>(p * pageSize_);
      if (pread(fd_, page.data(), pageSize_, offset) != static_cast<ssize_t>(pageSize_))
        return false;
      *out += page;
    }
    *out = out->substr(kPageHeader, dataSize);
    return true;
  }

  // A free page list: a count that fits the data, and page numbers within the file.
  bool pageList(const std::string& list) const {
    if (list.size() < 8) return false;
    uint64_t count = at<uint64_t>(list, 0);
    if (count > (list.size() - 8) / 8) return false;
    for (uint64_t i = 1; i <= count; ++i)
      if (at<uint64_t>(list, 8 * i) > lastPage_) return false;
    return true;
  }

  bool walk(uint64_t pgno, int levels, bool integerKeys, bool main, uint64_t* entries) {
    std::string page;
    if (!mark(pgno) || !read(pgno, &page)) return false;
    uint16_t flags = at<uint16_t>(page, kPageFlags) & 0x3F;
    uint16_t lower = at<uint16_t>(page, kPageLower), upper = at<uint16_t>(page, kPageUpper);
    bool branch = flags == kBranch;
    if ((!branch && flags != kLeaf) || (branch ? levels < 2 : levels != 1)) return false;
    if (lower < kPageHeader || lower > upper || upper > pageSize_ || (lower - kPageHeader) % 2 != 0)
      return false;
    size_t count = (lower - kPageHeader) / 2;
    if (branch && count == 0) return false;
    std::string previous;
    for (size_t i = 0; i < count; ++i) {
      size_t node = at<uint16_t>(page, kPageHeader + 2 * i);
      if (node < upper || node + kNodeHeader > pageSize_) return false;
      uint16_t lo = at<uint16_t>(page, node), hi = at<uint16_t>(page, node + 2);
      uint16_t nodeFlags = at<uint16_t>(page, node + 4), keySize = at<uint16_t>(page, node + 6);
      size_t keyEnd = node + kNodeHeader + keySize;
      if (keyEnd > pageSize_) return false;
      std::string key(page, node + kNodeHeader, keySize);
      if (!(branch && i == 0)) {  // a branch page's first key is not used
        if ((branch ? i > 1 : i > 0) && compare(previous, key, integerKeys) >= 0) return false;
        previous = key;
      }
      if (branch) {
        uint64_t child = lo | (uint64_t{hi} << 16) | (uint64_t{nodeFlags} << 32);
        if (!walk(child, levels - 1, integerKeys, main, entries)) return false;
        continue;
      }
      uint64_t dataSize = lo | (uint64_t{hi} << 16);
      if (nodeFlags & ~(kBigData | kSubData)) return false;  // no duplicates in these files
      std::string list;  // a free page list: its count, then the page numbers
      if (nodeFlags & kBigData) {
        if (keyEnd + 8 > pageSize_ || (nodeFlags & kSubData) ||
            !overflow(at<uint64_t>(page, keyEnd), dataSize))
          return false;
        if (integerKeys && !readRun(at<uint64_t>(page, keyEnd), dataSize, &list)) return false;
      } else if (keyEnd + dataSize > pageSize_) {
        return false;
      } else if (integerKeys) {
        list.assign(page, keyEnd, dataSize);
      }
      if (integerKeys && !pageList(list)) return false;
      if (nodeFlags & kSubData) {
        if (!main || dataSize != kDbSize || !tree(std::string(page, keyEnd, kDbSize), false, false))
          return false;
      }
      ++*entries;
    }
    return true;
  }

  int fd_;
  uint32_t pageSize_;
  uint64_t lastPage_;
  std::vector<bool> seen_;
};

}  // namespace

// Whether either meta page now carries a transaction later than txnid.
static bool writerMovedOn(int fd, uint32_t pageSize, uint64_t txnid) {
  if (pageSize == 0) return false;
  std::string meta(kPageHeader + kMetaTxnid + 8, '\0');
  for (uint32_t page = 0; page < 2; ++page) {
    if (pread(fd, meta.data(), meta.size(), static_cast<off_t>(page) * pageSize) ==
            static_cast<ssize_t>(meta.size()) &&
        at<uint64_t>(meta, kPageHeader + kMetaTxnid) > txnid)
      return true;
  }
  return false;
}

Result lmdbFile(const std::string& path, uint64_t txnid) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Result::kDamaged;
  std::string meta(kPageHeader + kMetaTxnid + 8, '\0');
  bool ok = pread(fd, meta.data(), meta.size(), 0) == static_cast<ssize_t>(meta.size());
  uint32_t pageSize = ok ? at<uint32_t>(meta, kPageHeader + kMetaPageSize) : 0;
  ok = ok && pageSize >= 512 && pageSize <= 65536 && (pageSize & (pageSize - 1)) == 0;
  // The snapshot's meta is the one of the two that carries its transaction id.
  if (ok && at<uint64_t>(meta, kPageHeader + kMetaTxnid) != txnid) {
    uint64_t first = at<uint64_t>(meta, kPageHeader + kMetaTxnid);
    ok = pread(fd, meta.data(), meta.size(), pageSize) == static_cast<ssize_t>(meta.size());
    uint64_t second = ok ? at<uint64_t>(meta, kPageHeader + kMetaTxnid) : 0;
    if (ok && second != txnid) {
      ::close(fd);
      return first > txnid || second > txnid ? Result::kMovedOn : Result::kDamaged;
    }
  }
  struct stat st;
  uint64_t lastPage = ok ? at<uint64_t>(meta, kPageHeader + kMetaLastPage) : 0;
  ok = ok && fstat(fd, &st) == 0 && (lastPage + 1) * pageSize <= static_cast<uint64_t>(st.st_size);
  if (ok) {
    Checker c(fd, pageSize, lastPage);
    ok = c.tree(meta.substr(kPageHeader + kMetaFreeDb, kDbSize), true, false) &&
         c.tree(meta.substr(kPageHeader + kMetaMainDb, kDbSize), false, true);
  }
  // A writer that committed twice since the snapshot rewrote its meta page, maybe while it
  // was read: a later snapshot decides.
  bool movedOn = !ok && writerMovedOn(fd, pageSize, txnid);
  ::close(fd);
  if (ok) return Result::kSound;
  return movedOn ? Result::kMovedOn : Result::kDamaged;
}

}  // namespace recmgr::verify
