// The supervisor's terminal registry: which connections are terminals, their ids and slots on
// the board, and whether the workers share them.
#include <sys/epoll.h>
#include <unistd.h>

#include "frame/protocol.h"
#include "server/server_parts.h"
#include "server/supervisor.h"

namespace host::server {

namespace {

constexpr auto kTellDeadline = std::chrono::milliseconds(100);

}  // namespace

void Terminals::watch(uint32_t slot, const Terminal& t, int op) {
  // The workers learn the slot and its generation from the signal.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = uint64_t{t.generation} << 32 | slot;
  epoll_ctl(setOf(slot), op, t.peer.fd, &ev);
}

std::string Terminals::newTermid() {
  // "T" and three base-36 digits, the first one no live terminal holds.
  static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (;;) {
    uint32_t n = nextTermid_++ % (36 * 36 * 36);
    std::string id = {'T', digits[n / 1296], digits[n / 36 % 36], digits[n % 36]};
    bool used = false;
    forEach([&](uint32_t, Terminal& t) { used = used || t.termid == id; });
    if (!used) return id;
  }
}

int Terminals::attach(Connection* c) {
  uint32_t slot = 0;
  while (slot < kMaxTerminals && slots_[slot]) ++slot;
  if (slot == kMaxTerminals) return -1;
  auto t = std::make_unique<Terminal>();
  t->peer.fd = c->peer.fd;
  t->id = c->id;
  t->termid = newTermid();
  t->generation = ++generations_;
  TerminalSlot& ts = board_.terminals[slot];
  ts.holder.store(kTakenBack);
  ts.generation.store(t->generation);
  ts.origin = static_cast<uint32_t>(c->id);
  std::memcpy(ts.termid, t->termid.data(), 4);
  setRouting(&ts, "", {});
  region_.globalRequest(frame::fn::kGlblTerminalAttach, t->termid);
  c->peer.fd = -1;
  slots_[slot] = std::move(t);
  ++count_;
  return static_cast<int>(slot);
}

void Terminals::detach(uint32_t slot, const std::function<void(const msg::Message&)>& tellWorkers) {
  Terminal* t = at(slot);
  if (t == nullptr) return;
  if (t->shared) epoll_ctl(setOf(slot), EPOLL_CTL_DEL, t->peer.fd, nullptr);
  region_.globalRequest(frame::fn::kGlblTerminalDetach, t->termid);
  tellWorkers(msg::TerminalClosed{slot, t->generation});
  ::close(t->peer.fd);
  board_.terminals[slot].holder.store(kTakenBack);
  slots_[slot].reset();
  --count_;
}

void Terminals::share(uint32_t slot) {
  Terminal* t = at(slot);
  if (t == nullptr || t->shared) return;
  t->shared = true;
  board_.terminals[slot].holder.store(kHeldByNobody);
  // Input that is there already is signalled at once.
  watch(slot, *t, EPOLL_CTL_ADD);
}

bool Terminals::takeBack(uint32_t slot) {
  Terminal* t = at(slot);
  if (t == nullptr || !t->shared) return true;
  uint32_t nobody = kHeldByNobody;
  if (!board_.terminals[slot].holder.compare_exchange_strong(nobody, kTakenBack)) return false;
  epoll_ctl(setOf(slot), EPOLL_CTL_DEL, t->peer.fd, nullptr);
  t->shared = false;
  return true;
}

bool Terminals::tell(uint32_t slot, const msg::Message& m) {
  Terminal* t = at(slot);
  if (t == nullptr) return true;
  std::atomic<uint32_t>& holder = board_.terminals[slot].holder;
  if (!t->shared) {
    t->peer.send(m);
    return true;
  }
  uint32_t nobody = kHeldByNobody;
  if (!holder.compare_exchange_strong(nobody, kHeldBySupervisor)) return false;
  sendWithin(t->peer.fd, msg::encode(m), kTellDeadline);
  release(slot);
  return true;
}

void Terminals::release(uint32_t slot) {
  Terminal* t = at(slot);
  if (t == nullptr || !t->shared) return;
  board_.terminals[slot].holder.store(kHeldByNobody);
  // A signal of input that came meanwhile went to a worker that could not claim it: the input
  // is signalled again.
  watch(slot, *t, EPOLL_CTL_MOD);
}

void Terminals::lookAgain() {
  forEach([&](uint32_t slot, Terminal& t) {
    if (t.shared && board_.terminals[slot].holder.load() == kHeldByNobody) release(slot);
  });
}

}  // namespace host::server
