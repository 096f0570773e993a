// Frames of the running server's messages, and their blocking reads and writes.
#include "engine/wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace host::wire {

// The buffer opens with four zero bytes that keep the place of the length, then the type byte.
// Fields are appended behind them without tags, so a Reader must ask for them in the same order
// and widths.
Writer::Writer(Type type) : buf_(4, '\0') { buf_.push_back(static_cast<char>(type)); }

Writer& Writer::u8(uint8_t v) {
  buf_.push_back(static_cast<char>(v));
  return *this;
}

Writer& Writer::u16(uint16_t v) {
  buf_.append(reinterpret_cast<const char*>(&v), 2);
  return *this;
}

Writer& Writer::u32(uint32_t v) {
  buf_.append(reinterpret_cast<const char*>(&v), 4);
  return *this;
}

Writer& Writer::u64(uint64_t v) {
  buf_.append(reinterpret_cast<const char*>(&v), 8);
  return *this;
}

// The length goes first, since the bytes have no terminator and may hold NULs; an empty string is
// just four zero bytes.
Writer& Writer::bytes(const std::string& s) {
  u32(static_cast<uint32_t>(s.size()));
  buf_.append(s);
  return *this;
}

Writer& Writer::bytes(const std::vector<uint8_t>& v) {
  u32(static_cast<uint32_t>(v.size()));
  buf_.append(reinterpret_cast<const char*>(v.data()), v.size());
  return *this;
}

// The length leaves out its own four bytes: a type byte and one u16 make 7 bytes in the buffer and
// a length of 3. The reference is to the Writer's own buffer, so it must not outlive the Writer.
const std::string& Writer::frame() {
  auto n = static_cast<uint32_t>(buf_.size() - 4);
  std::memcpy(buf_.data(), &n, 4);
  return buf_;
}

bool Reader::take(void* out, size_t n) {
  if (!ok_ || static_cast<size_t>(end_ - p_) < n) {
    ok_ = false;
    // Callers pass an uninitialized variable and return it, so a failed read has to give zero. As
    // the failure sticks, a caller can read all fields and check ok() once.
    std::memset(out, 0, n);
    return false;
  }
  std::memcpy(out, p_, n);
  p_ += n;
  return true;
}

uint8_t Reader::u8() {
  uint8_t v;
  take(&v, 1);
  return v;
}

uint16_t Reader::u16() {
  uint16_t v;
  take(&v, 2);
  return v;
}

uint32_t Reader::u32() {
  uint32_t v;
  take(&v, 4);
  return v;
}

uint64_t Reader::u64() {
  uint64_t v;
  take(&v, 8);
  return v;
}

std::string Reader::bytes() {
  uint32_t n = u32();
  // Checked before the string is built, so a false length cannot cause a huge allocation or a read
  // past the payload.
  if (!ok_ || static_cast<size_t>(end_ - p_) < n) {
    ok_ = false;
    return {};
  }
  std::string s(p_, n);
  p_ += n;
  return s;
}

// *at moves only when a frame is taken, and must not be beyond the end of buf, or the unsigned
// subtraction wraps.
bool takeFrame(const std::string& buf, size_t* at, Frame* out, bool* bad) {
  *bad = false;
  if (buf.size() - *at < 4) return false;
  uint32_t n;
  std::memcpy(&n, buf.data() + *at, 4);
  // A length of 0 would lack even the type byte and make n - 1 wrap below. Testing the limit here
  // refuses an oversized frame before its body is awaited.
  if (n == 0 || n > kMaxFrame) {
    *bad = true;
    return false;
  }
  if (buf.size() - *at < 4 + static_cast<size_t>(n)) return false;
  out->type = static_cast<Type>(buf[*at + 4]);
  out->payload.assign(buf, *at + 5, n - 1);
  *at += 4 + static_cast<size_t>(n);
  return true;
}

bool takeFrame(std::string* buf, Frame* out, bool* bad) {
  size_t at = 0;
  if (!takeFrame(*buf, &at, out, bad)) return false;
  buf->erase(0, at);
  return true;
}

bool sendAll(int fd, const std::string& frames) {
  for (size_t done = 0; done < frames.size();) {
    // Frames longer than a record go out in pieces, which the receiver joins again in its buffer.
    size_t part = std::min(frames.size() - done, kMaxRecord);
    ssize_t n = ::send(fd, frames.data() + done, part, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool sendWithDescriptor(int fd, const std::string& frames, int passed, int flags) {
  iovec io{const_cast<char*>(frames.data()), frames.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &passed, sizeof(int));
  // The descriptor travels with this one record, so a short send counts as failure instead of
  // being continued.
  for (;;) {
    ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL | flags);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(frames.size());
  }
}

ssize_t readRecord(int fd, std::string* buf, std::vector<int>* passed, int flags) {
  // Kept per thread to save an allocation on each call. It holds a whole record, because a
  // sequenced-packet socket drops what does not fit.
  thread_local std::vector<char> chunk(kMaxRecord);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
  iovec io{chunk.data(), chunk.size()};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &m, flags | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int got;
      std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      // Received descriptors are already open in this process, so they are closed when the caller
      // takes none.
      if (passed != nullptr)
        passed->push_back(got);
      else
        ::close(got);
    }
  }
  buf->append(chunk.data(), static_cast<size_t>(n));
  return n;
}

// Looks in *buf before reading, as one record may have brought several frames; the caller must
// pass the same buffer each time.
bool receive(int fd, std::string* buf, Frame* out) {
  for (;;) {
    bool bad;
    if (takeFrame(buf, out, &bad)) return true;
    if (bad) return false;
    if (readRecord(fd, buf, nullptr) <= 0) return false;
  }
}

}  // namespace host::wire
