// The messages of the running server: how clients talk to the supervisor through the control
// socket, and how the supervisor talks to its workers.
//
// Every message is a frame: a 32-bit little-endian length (of what follows), a type byte and
// the payload. Payload fields follow one another without padding: 8-, 16- and 32-bit numbers
// little-endian, and byte strings as a 32-bit length and the bytes. engine/messages.h holds the
// messages themselves, each with its fields.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace host::wire {

// A frame's payload may not exceed this (a generous bound on terminal data and commareas).
inline constexpr uint32_t kMaxFrame = 16u << 20;

enum Type : uint8_t {
  // Client to server.
  kInput = 1,
  kStatus = 2,
  kStop = 3,
  // Server to client.
  kOutput = 10,
  kInputWanted = 11,
  kTaskEnded = 12,
  kStartedEnded = 13,
  kStatusText = 14,
  kStopped = 15,
  kRefused = 16,
  // Supervisor to worker.
  kRun = 20,
  kTerminalOpened = 21,
  kTerminalClosed = 22,
  kQuit = 23,
  // Worker to supervisor.
  kReady = 30,
  kDoorbell = 31,
  kNotice = 32,
  kTaskDone = 33,
  kTerminalGone = 34,
  kResult = 35,  // a task's result alone (engine/messages.h: encodeResult)
};

// kTaskEnded outcomes.
// kOutcomeUnknown: the task's process died, or the server went away, after the task began to
// commit its work, so whether its work stands is not known.
enum Outcome : uint8_t { kEndedNormally = 0, kAbended = 1, kNotRun = 2, kOutcomeUnknown = 3 };

// What a task is: a terminal's, a START's, or a list program's.
enum Job : uint8_t { kJobTask = 0, kJobStart = 1, kJobList = 2 };

// kNotice kinds.
enum Notice : uint8_t {
  kProgramLoaded = 1,  // a program's name
  kMessageLogged = 2,  // a console line
  kEnqueueWaits = 3,   // the resource an ENQ waits for
};

// Builds a payload.
class Writer {
 public:
  explicit Writer(Type type);
  Writer& u8(uint8_t v);
  Writer& u16(uint16_t v);
  Writer& u32(uint32_t v);
  Writer& u64(uint64_t v);
  Writer& bytes(const std::string& s);
  Writer& bytes(const std::vector<uint8_t>& v);
  // The whole frame, length included.
  const std::string& frame();

 private:
  std::string buf_;
};

// Reads a payload; every read past its end fails and leaves the reader failed.
class Reader {
 public:
  Reader(const char* data, size_t n) : p_(data), end_(data + n) {}
  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  uint64_t u64();
  std::string bytes();
  bool ok() const { return ok_; }
  bool atEnd() const { return p_ == end_; }

 private:
  bool take(void* out, size_t n);
  const char* p_;
  const char* end_;
  bool ok_ = true;
};

// One frame taken off a byte stream.
struct Frame {
  Type type;
  std::string payload;
  Reader reader() const { return Reader(payload.data(), payload.size()); }
};

// Takes the first complete frame off *buf into *out; false when none is complete yet.
// *bad is set when the stream holds something that is no frame (too long).
bool takeFrame(std::string* buf, Frame* out, bool* bad);
// The same from offset *at of buf, moving *at past the frame: a reader of many frames erases
// what it took once, not frame by frame.
bool takeFrame(const std::string& buf, size_t* at, Frame* out, bool* bad);

// The server's sockets are sequenced-packet sockets: a record sent is received whole, and it
// holds one frame or several. A record is at most this long.
inline constexpr size_t kMaxRecord = size_t{192} << 10;

// Writes frames to a blocking descriptor, retrying interrupted and partial writes; never
// raises SIGPIPE. False when the peer is gone.
bool sendAll(int fd, const std::string& frames);

// The same with a descriptor passed along (SCM_RIGHTS) in one record.
bool sendWithDescriptor(int fd, const std::string& frames, int passed, int flags = 0);

// Reads the next frame from a blocking descriptor (keeping what it read past it in *buf),
// retrying interrupted reads. False at the end of the stream or on a bad frame.
bool receive(int fd, std::string* buf, Frame* out);

// Reads what one record holds (or what a stream has now, up to kMaxRecord) onto *buf, with
// the descriptors passed along. -1 with errno set on an error (EAGAIN: nothing there), 0 at
// the end of the stream, else the bytes read.
ssize_t readRecord(int fd, std::string* buf, std::vector<int>* passed, int flags = 0);

}  // namespace host::wire
