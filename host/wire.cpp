// Frames of the running server's messages, and their blocking reads and writes.
#include "host/wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host::wire {

// The first four bytes hold the place of the length, which frame() fills in once the fields are
// known.
Writer::Writer(Type type) : buf_(4, '\0') { buf_.push_back(static_cast<char>(type)); }

Writer& Writer::u8(uint8_t v) {
  buf_.push_back(static_cast<char>(v));
  return *this;
}

Writer& Writer::u16(uint16_t v) {
  // Numbers go out in the machine's own byte order and Reader copies them back unchanged, so both
  // ends must share it.
  buf_.append(reinterpret_cast<const char*>(&v), 2);
  return *this;
}

Writer& Writer::u32(uint32_t v) {
  buf_.append(reinterpret_cast<const char*>(&v), 4);
  return *this;
}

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

const std::string& Writer::frame() {
  // The length counts the type byte and the fields but not itself: one u16 field gives a 7-byte
  // buffer and a length of 3.
  auto n = static_cast<uint32_t>(buf_.size() - 4);
  std::memcpy(buf_.data(), &n, 4);
  return buf_;
}

// A failure sticks: later reads fail too and yield zeros, so a decoder can read its fields in a
// row and check once at the end.
bool Reader::take(void* out, size_t n) {
  if (!ok_ || static_cast<size_t>(end_ - p_) < n) {
    ok_ = false;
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

std::string Reader::bytes() {
  uint32_t n = u32();
  if (!ok_ || static_cast<size_t>(end_ - p_) < n) {
    ok_ = false;
    return {};
  }
  std::string s(p_, n);
  p_ += n;
  return s;
}

// False with *bad unset means that more bytes are needed. *at must not exceed buf.size(), and
// moves only when a whole frame was taken.
bool takeFrame(const std::string& buf, size_t* at, Frame* out, bool* bad) {
  *bad = false;
  if (buf.size() - *at < 4) return false;
  uint32_t n;
  std::memcpy(&n, buf.data() + *at, 4);
  // A frame has at least its type byte; with n at 0 the payload size n - 1 would wrap.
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

bool sendAll(int fd, const std::string& frame) {
  for (size_t done = 0; done < frame.size();) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
    ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool receive(int fd, std::string* buf, Frame* out) {
  for (;;) {
    bool bad;
    // One read can bring several frames, so *buf is tried before blocking, and the caller must
    // keep it between calls.
    if (takeFrame(buf, out, &bad)) return true;
    if (bad) return false;
    char chunk[65536];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf->append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace host::wire
