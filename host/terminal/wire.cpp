// The terminal line's messages.
#include "host/terminal/wire.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host::terminal {
namespace {

// Messages larger than this are refused: a map buffer is at most 32767 bytes.
constexpr uint32_t kMaxMessage = 1 << 20;

// Builds a message body in memory. Numbers go out low byte first whatever the host's byte order,
// so u16(0x1234) appends 34 then 12; text and bytes carry a four-byte count in front, so they may
// hold any byte, zero included.
class Writer {
 public:
  void byte(uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void u16(uint16_t v) {
    byte(static_cast<uint8_t>(v));
    byte(static_cast<uint8_t>(v >> 8));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v));
    u16(static_cast<uint16_t>(v >> 16));
  }
  void text(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    out_ += s;
  }
  void bytes(const std::vector<uint8_t>& b) {
    u32(static_cast<uint32_t>(b.size()));
    out_.append(b.begin(), b.end());
  }
  std::string& out() { return out_; }

 private:
  std::string out_;
};

// Takes values back in the order Writer put them. A failed read may already have consumed part of
// a value, so callers give up at the first false.
class Reader {
 public:
  explicit Reader(const std::string& in) : in_(in) {}
  bool byte(uint8_t* b) {
    if (at_ + 1 > in_.size()) return false;
    *b = static_cast<uint8_t>(in_[at_++]);
    return true;
  }
  bool u16(uint16_t* v) {
    uint8_t lo, hi;
    if (!byte(&lo) || !byte(&hi)) return false;
    *v = static_cast<uint16_t>(lo | hi << 8);
    return true;
  }
  bool u32(uint32_t* v) {
    uint16_t lo, hi;
    if (!u16(&lo) || !u16(&hi)) return false;
    *v = lo | static_cast<uint32_t>(hi) << 16;
    return true;
  }
  bool text(std::string* s) {
    uint32_t n;
    // at_ never passes the end, so the subtraction cannot wrap; comparing with what is left also
    // avoids the overflow that at_ + n could meet.
    if (!u32(&n) || n > in_.size() - at_) return false;
    s->assign(in_, at_, n);
    at_ += n;
    return true;
  }
  bool bytes(std::vector<uint8_t>* b) {
    std::string s;
    if (!text(&s)) return false;
    b->assign(s.begin(), s.end());
    return true;
  }
  bool done() const { return at_ == in_.size(); }

 private:
  // A reference, not a copy: the string must outlive the Reader.
  const std::string& in_;
  size_t at_ = 0;
};

// One write may take only part of the data, so the loop goes on from where it stopped; an
// interrupted call is simply repeated.
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool readAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    // Zero means the peer closed the line, which fails even when part of the data has arrived.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

bool writeMessage(int fd, const Message& m) {
  Writer w;
  w.u32(0);  // the length, filled in below
  w.byte(static_cast<uint8_t>(m.type));
  switch (m.type) {
    case MessageType::kHello: w.byte(m.flags); break;
    case MessageType::kKey:
      w.byte(static_cast<uint8_t>(m.key.aid));
      w.u16(m.key.cursor);
      w.text(m.key.text);
      w.text(m.key.mapName);
      w.text(m.key.mapset);
      w.bytes(m.key.mapData);
      break;
    case MessageType::kDetach: break;
    case MessageType::kShow:
      w.byte(static_cast<uint8_t>(m.show.kind));
      w.byte(m.show.erase ? 1 : 0);
      w.text(m.show.mapName);
      w.text(m.show.mapset);
      w.text(m.show.data);
      break;
    case MessageType::kReady:
      w.byte(m.ready.conversing ? 1 : 0);
      w.text(m.ready.nextTranid);
      break;
  }
  std::string& out = w.out();
  // The length leaves out its own four bytes: a hello has a type and a flags byte, so n is 2 and
  // the frame is 6 bytes long.
  uint32_t n = static_cast<uint32_t>(out.size() - 4);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(n >> (8 * i));
  return writeAll(fd, out.data(), out.size());
}

bool readMessage(int fd, Message* m) {
  unsigned char head[4];
  if (!readAll(fd, reinterpret_cast<char*>(head), 4)) return false;
  uint32_t n = head[0] | head[1] << 8 | head[2] << 16 | static_cast<uint32_t>(head[3]) << 24;
  // Checked before the body is allocated, so a bad length cannot claim much memory; a body needs
  // at least its type byte.
  if (n == 0 || n > kMaxMessage) return false;
  std::string body(n, '\0');
  if (!readAll(fd, body.data(), n)) return false;
  Reader r(body);
  uint8_t type = 0, b1 = 0, b2 = 0;
  if (!r.byte(&type)) return false;
  *m = Message{};
  m->type = static_cast<MessageType>(type);
  bool ok = false;
  switch (m->type) {
    case MessageType::kHello: ok = r.byte(&m->flags); break;
    case MessageType::kKey:
      // The order must match the kKey case in writeMessage, since fields carry no names.
      ok = r.byte(&b1) && r.u16(&m->key.cursor) && r.text(&m->key.text) &&
           r.text(&m->key.mapName) && r.text(&m->key.mapset) && r.bytes(&m->key.mapData);
      m->key.aid = static_cast<char>(b1);
      break;
    case MessageType::kDetach: ok = true; break;
    case MessageType::kShow:
      ok = r.byte(&b1) && r.byte(&b2) && r.text(&m->show.mapName) && r.text(&m->show.mapset) &&
           r.text(&m->show.data) && b1 >= 1 && b1 <= 3;
      m->show.kind = static_cast<Output::Kind>(b1);
      m->show.erase = b2 != 0;
      break;
    case MessageType::kReady:
      ok = r.byte(&b1) && r.text(&m->ready.nextTranid);
      m->ready.conversing = b1 != 0;
      break;
  }
  // An unknown type leaves ok false, and leftover bytes fail too. After false, m may be partly
  // filled.
  return ok && r.done();
}

SocketLine::~SocketLine() {
  if (fd_ >= 0) ::close(fd_);
}

bool SocketLine::hello(bool graphics) {
  Message m;
  m.type = MessageType::kHello;
  m.flags = graphics ? kGraphics : 0;
  return fd_ >= 0 && writeMessage(fd_, m);
}

// Blocks until kReady ends the exchange, handing each kShow to the callback as it arrives and
// skipping other types. On false, ready is untouched, though some output may have been shown.
bool SocketLine::send(const Input& in, const ShowFn& show, Ready* ready) {
  if (fd_ < 0) return false;
  Message m;
  m.type = MessageType::kKey;
  m.key = in;
  if (!writeMessage(fd_, m)) return false;
  while (readMessage(fd_, &m)) {
    if (m.type == MessageType::kReady) {
      *ready = m.ready;
      return true;
    }
    if (m.type == MessageType::kShow) show(m.show);
  }
  return false;
}

void SocketLine::detach() {
  if (fd_ < 0) return;
  Message m;
  m.type = MessageType::kDetach;
  writeMessage(fd_, m);
  ::close(fd_);
  // Keeps the destructor from closing the descriptor again and makes later hello and send calls
  // return false.
  fd_ = -1;
}

}  // namespace host::terminal
