// The journal copies of units of work: encoding, durable writing, validated reading.
#include "recmgr/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace recmgr::journal {
namespace {

constexpr char kMagic[4] = {'K', 'R', 'M', 'J'};
constexpr uint32_t kVersion = 1;
// readCopy checks the file's size against this before it allocates the buffer.
constexpr size_t kMaxCopy = size_t{1} << 30;  // far more than any unit of work writes

// Each byte is XORed in before the multiplication, which wraps modulo 2^64. The cast to uint8_t
// matters: where char is signed, a byte of 0x80 or more would be sign-extended and change the
// upper bits of the hash.
uint64_t fnv1a(const char* p, size_t n) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<uint8_t>(p[i])) * 1099511628211ull;
  return h;
}

// Appends the value's bytes in the machine's own order and without padding. The type passed fixes
// the field's width, so it must match the type that readCopy takes at the same place.
template <class T>
void put(std::string* out, T v) {
  out->append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Reads bounded fields off a buffer; every take fails once the buffer is exhausted.
class Reader {
 public:
  Reader(const std::string& s, size_t end) : s_(s), end_(end) {}
  template <class T>
  bool take(T* v) {
    // at_ never passes end_, so the subtraction cannot wrap, whereas adding a length to at_ might.
    // With 3 bytes left, a 4-byte take fails and the position stays where it was.
    if (end_ - at_ < sizeof *v) return false;
    std::memcpy(v, s_.data() + at_, sizeof *v);
    at_ += sizeof *v;
    return true;
  }
  bool take(std::string* out, size_t n) {
    if (end_ - at_ < n) return false;
    out->assign(s_, at_, n);
    at_ += n;
    return true;
  }
  bool done() const { return at_ == end_; }

 private:
  const std::string& s_;
  size_t end_;
  size_t at_ = 0;
};

bool writeAll(int fd, const std::string& s) {
  for (size_t done = 0; done < s.size();) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A short write goes round again with the rest. A result of 0 counts as failure, since the
    // loop would otherwise never end.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// "/a/b" gives "/a", "/f" gives "/", and a bare "f" gives ".".
std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string copyPath(const std::string& location) { return location + "-journal"; }

std::string encode(const Unit& unit) {
  // The magic has no terminating NUL, so its length must be given.
  std::string out(kMagic, sizeof kMagic);
  put(&out, kVersion);
  put(&out, unit.number);
  put(&out, static_cast<uint32_t>(unit.files.size()));
  for (const std::string& f : unit.files) {
    // Locations and keys have 16-bit lengths in the copy, so neither may exceed 65535 bytes.
    put(&out, static_cast<uint16_t>(f.size()));
    out += f;
  }
  put(&out, static_cast<uint32_t>(unit.writes.size()));
  for (const Write& w : unit.writes) {
    put(&out, w.file);
    put(&out, static_cast<uint8_t>(w.kind));
    put(&out, static_cast<uint16_t>(w.key.size()));
    out += w.key;
    put(&out, static_cast<uint32_t>(w.value.size()));
    out += w.value;
  }
  // The hash is computed before put appends to the string, so it covers everything but itself.
  put(&out, fnv1a(out.data(), out.size()));
  return out;
}

uint64_t identity(const Unit& unit) {
  // Encoding the same unit again gives the same bytes, so the result equals the hash in a copy on
  // disk, and a unit read back by readCopy has the same identity.
  std::string bytes = encode(unit);
  uint64_t hash;
  std::memcpy(&hash, bytes.data() + bytes.size() - sizeof hash, sizeof hash);
  return hash;
}

bool writeCopy(const std::string& location, const std::string& encoded) {
  std::string final = copyPath(location), temp = final + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on a file with missing contents.
  bool ok = writeAll(fd, encoded) && fdatasync(fd) == 0;
  // close comes first in the expression so that the descriptor is released even after a failed
  // write.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temp.c_str(), final.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

void flushDirectories(const std::vector<std::string>& locations) {
  std::vector<std::string> done;
  for (const std::string& location : locations) {
    std::string dir = directoryOf(location);
    if (std::find(done.begin(), done.end(), dir) != done.end()) continue;
    done.push_back(dir);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      // A rename survives a crash only once the directory holding the name has been flushed.
      fsync(fd);
      ::close(fd);
    }
  }
}

// *unit is assigned only after every check has passed. settleJournal relies on this: after a
// failed read its unit still has no files.
bool readCopy(const std::string& location, Unit* unit) {
  int fd = ::open(copyPath(location).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  std::string s;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
            static_cast<size_t>(st.st_size) <= kMaxCopy;
  if (ok) {
    s.resize(static_cast<size_t>(st.st_size));
    for (size_t done = 0; ok && done < s.size();) {
      ssize_t n = ::read(fd, s.data() + done, s.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A read of 0 means the file ended before the size fstat gave, so the copy is refused.
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  uint64_t hash;
  // At least 12 bytes are needed, which also keeps the subtraction for body from wrapping.
  if (!ok || s.size() < sizeof kMagic + sizeof hash) return false;
  size_t body = s.size() - sizeof hash;
  std::memcpy(&hash, s.data() + body, sizeof hash);
  if (hash != fnv1a(s.data(), body) || std::memcmp(s.data(), kMagic, sizeof kMagic) != 0)
    return false;

  Reader r(s, body);
  std::string magic;
  uint32_t version, files, writes;
  Unit u;
  if (!r.take(&magic, sizeof kMagic) || !r.take(&version) || version != kVersion ||
      !r.take(&u.number) || !r.take(&files))
    return false;
  for (uint32_t i = 0; i < files; ++i) {
    uint16_t n;
    std::string f;
    if (!r.take(&n) || !r.take(&f, n)) return false;
    u.files.push_back(std::move(f));
  }
  if (!r.take(&writes)) return false;
  for (uint32_t i = 0; i < writes; ++i) {
    Write w;
    uint8_t kind;
    uint16_t keyLength;
    uint32_t valueLength;
    // The file index is checked here because later code uses it to choose one of the unit's files.
    if (!r.take(&w.file) || w.file >= files || !r.take(&kind) ||
        (kind != kPut && kind != kDelete) || !r.take(&keyLength) || !r.take(&w.key, keyLength) ||
        !r.take(&valueLength) || !r.take(&w.value, valueLength))
      return false;
    w.kind = static_cast<Kind>(kind);
    u.writes.push_back(std::move(w));
  }
  // Bytes left between the last write and the hash mean that the counts do not describe the copy.
  if (!r.done()) return false;
  *unit = std::move(u);
  return true;
}

bool copyExists(const std::string& location) {
  struct stat st;
  // Any entry under the name counts, even one that readCopy would refuse, and lstat does not
  // follow a symbolic link.
  return lstat(copyPath(location).c_str(), &st) == 0;
}

void removeCopy(const std::string& location) {
  ::unlink(copyPath(location).c_str());
  ::unlink((copyPath(location) + ".tmp").c_str());
}

}  // namespace recmgr::journal
