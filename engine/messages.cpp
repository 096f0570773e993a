// Writing and reading the server's messages through their field lists.
#include "engine/messages.h"

#include <type_traits>

namespace host::msg {

// The field lists of the engine's values the messages carry. startKey stays in the process
// that took its START; signal and exitCode travel for a task run in a process of its own.
template <class F>
void fieldsOf(F& f, TerminalInput& t) {
  // Put and Get both take these arguments from left to right, so the order here is the order of
  // the bytes.
  f(t.aid, t.cursor, t.data, t.mapName, t.mapset, t.mapInput, t.graphics);
}
template <class F>
void fieldsOf(F& f, ScreenOutput& s) {
  f(s.text, s.mapName, s.mapset, s.erase);
}
template <class F>
void fieldsOf(F& f, TaskRequest& r) {
  f(r.tranid, r.code, r.input, r.queue, r.commarea, r.program, r.origin, r.arrivalNs);
}
template <class F>
void fieldsOf(F& f, TaskResult& r) {
  f(r.ran, r.abended, r.abendCode, r.nextTranid, r.nextCommarea, r.screen, r.signal, r.exitCode,
    r.startsQueued, r.startsCancelled);
}

namespace {

template <class T>
constexpr bool kIsValue = std::is_arithmetic_v<T> || std::is_enum_v<T>;

// Writes fields to a Writer it does not own. The comma fold calls one() from left to right, and
// one() picks the encoding by type at compile time. Signed values go through an unsigned cast: an
// int32_t of -1 is written as 0xFFFFFFFF.
class Put {
 public:
  explicit Put(wire::Writer* w) : w_(w) {}
  template <class... T>
  void operator()(T&... v) {
    (one(v), ...);
  }

 private:
  template <class T>
  void one(T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
      w_->bytes(v);
    } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
      w_->bytes(v);
    } else if constexpr (std::is_same_v<T, std::vector<uint32_t>>) {
      w_->u32(static_cast<uint32_t>(v.size()));
      for (uint32_t x : v) w_->u32(x);
    } else if constexpr (std::is_same_v<T, StartCode> || (kIsValue<T> && sizeof(T) == 1)) {
      // StartCode is named here so that it takes one byte whatever its size in memory; Get reads
      // it back as one.
      w_->u8(static_cast<uint8_t>(v));
    } else if constexpr (kIsValue<T> && sizeof(T) == 2) {
      w_->u16(static_cast<uint16_t>(v));
    } else if constexpr (kIsValue<T> && sizeof(T) == 4) {
      w_->u32(static_cast<uint32_t>(v));
    } else if constexpr (kIsValue<T> && sizeof(T) == 8) {
      w_->u64(static_cast<uint64_t>(v));
    } else {
      // A struct inside a message, such as Run's request, adds its own fields in place, with no
      // length before them.
      fieldsOf(*this, v);
    }
  }
  wire::Writer* w_;
};

// Mirrors Put: each branch must consume just the bytes that Put writes for the same type, or the
// fields after it shift. A failed read still yields a value, so the caller checks the reader once
// the list is done.
class Get {
 public:
  explicit Get(wire::Reader* r) : r_(r) {}
  template <class... T>
  void operator()(T&... v) {
    (one(v), ...);
  }

 private:
  template <class T>
  void one(T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
      v = r_->bytes();
    } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
      std::string s = r_->bytes();
      v.assign(s.begin(), s.end());
    } else if constexpr (std::is_same_v<T, std::vector<uint32_t>>) {
      v.clear();
      // The ok() test stops a count larger than the bytes behind it: with none left, even a count
      // of a million ends after one failed read.
      for (uint32_t n = r_->u32(); n > 0 && r_->ok(); --n) v.push_back(r_->u32());
    } else if constexpr (std::is_same_v<T, bool>) {
      v = r_->u8() != 0;
    } else if constexpr (std::is_same_v<T, StartCode>) {
      uint8_t code = r_->u8();
      // A byte above kDistributedSync, such as 99, becomes kUser, so no StartCode outside the
      // enum's range reaches the engine.
      v = code <= static_cast<uint8_t>(StartCode::kDistributedSync) ? static_cast<StartCode>(code)
                                                                    : StartCode::kUser;
    } else if constexpr (kIsValue<T> && sizeof(T) == 1) {
      v = static_cast<T>(r_->u8());
    } else if constexpr (kIsValue<T> && sizeof(T) == 2) {
      v = static_cast<T>(r_->u16());
    } else if constexpr (kIsValue<T> && sizeof(T) == 4) {
      v = static_cast<T>(r_->u32());
    } else if constexpr (kIsValue<T> && sizeof(T) == 8) {
      v = static_cast<T>(r_->u64());
    } else {
      fieldsOf(*this, v);
    }
  }
  wire::Reader* r_;
};

// The alternative of Message whose type byte is `type`, decoded from r.
template <size_t I = 0>
bool decodeAs(wire::Type type, wire::Reader* r, Message* out) {
  if constexpr (I == std::variant_size_v<Message>) {
    return false;
  } else {
    using M = std::variant_alternative_t<I, Message>;
    // Each instantiation tries one alternative and hands on to the next: for wire::kStop, Input
    // and StatusAsk are passed over and Stop, at index 2, is decoded.
    if (M::kType != type) return decodeAs<I + 1>(type, r, out);
    M m;
    Get get(r);
    m.fields(get);
    // *out is assigned only after this test, so a failed decode leaves the caller's message as it
    // was.
    if (!r->ok() || !r->atEnd()) return false;
    *out = std::move(m);
    return true;
  }
}

}  // namespace

std::string encode(const Message& m) {
  return std::visit(
      [](const auto& value) {
        auto copy = value;  // fields() visits mutable members; the message is not changed
        wire::Writer w(copy.kType);
        Put put(&w);
        copy.fields(put);
        return w.frame();
      },
      m);
}

bool decode(const wire::Frame& frame, Message* out) {
  wire::Reader r = frame.reader();
  return decodeAs(frame.type, &r, out);
}

std::string encodeResult(const TaskResult& r) {
  TaskResult copy = r;
  wire::Writer w(wire::kResult);
  Put put(&w);
  fieldsOf(put, copy);
  // Drops the frame's length and type byte, since decodeResult starts reading at the first field.
  return w.frame().substr(5);
}

// Fills *out field by field, so after a false return it may hold part of a result.
bool decodeResult(const std::string& bytes, TaskResult* out) {
  wire::Reader r(bytes.data(), bytes.size());
  Get get(&r);
  fieldsOf(get, *out);
  return r.ok() && r.atEnd();
}

bool send(int fd, const Message& m) { return wire::sendAll(fd, encode(m)); }

bool receive(int fd, std::string* buf, Message* out) {
  wire::Frame f;
  return wire::receive(fd, buf, &f) && decode(f, out);
}

}  // namespace host::msg
