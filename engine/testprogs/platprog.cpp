// TSTPLAT, the program of the tests of the server's platform commands. Its commarea (or else
// its terminal line after the transaction id) names the case; it sends back one line of what
// it found:
//
//   LINKLEN       LINKs to itself with 2000 bytes, then with 1234 bytes to a run that passes
//                 control (XCTL) with 1500: each run entered tells the operator the commarea
//                 length the command block showed on entry ("commarea length N"); then "after
//                 N", its own length seen again after the LINKs
//   RETLEN        RETURN TRANSID PLAT with a commarea of 77 bytes "CALLEE...": the next task
//                 tells the operator its length
//   LOAD          LOAD of TSTLINK with SET, LENGTH, ENTRY and HOLD, and of NOPROG:
//                 "load RC entry-inside-image length-above-0; missing RC"
//   TIME          ASKTIME, FORMATTIME of it: "abstime MS date YYYY/MM/DD time hh:mm:ss
//                 ddmmyyyy DDMMYYYY"
//   DELAY         DELAY FOR 300 ms, INTERVAL 000001, TIME an hour ago, INTERVAL 000075:
//                 "for MS interval MS past MS bad RC" (MS the time each took)
//   EVENT         POST INTERVAL 000001 and WAIT EVENT on it, a WAIT on a block nobody posts,
//                 POST INTERVAL 0 and SUSPEND: "posted-at-once P wait MS posted P stray RC
//                 zero P suspend RC"
//   INQUIRE       INQUIRE of each kind: one line of what each gave
//   UNPROV        SIGNON twice and HANDLE: "rc RC RC RC"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "frame/frame.h"
#include "frame/platform.h"

namespace fn = frame::fn;
using frame::command;
using frame::commandBlock;
using frame::paddedCopy;

namespace {

char reply[400];
char area[2048];

void name(const char* text, int width) {
  paddedCopy(commandBlock()->achResource, text, static_cast<int16_t>(width));
}

void send(const char* text) {
  commandBlock()->usDataLength = static_cast<uint16_t>(std::strlen(text));
  command(fn::kSend, " F   EL        R", 2, nullptr, const_cast<char*>(text));
}

void say(const char* text) {
  commandBlock()->ulLength = static_cast<uint32_t>(std::strlen(text));
  command(fn::kWriteOperator, "T     T  O      ", 1, const_cast<char*>(text));
}

void linkToSelf(char* commarea, uint16_t length) {
  name("TSTPLAT", 8);
  commandBlock()->usDataLength = length;
  frame::setOptions(commandBlock(), "C     L  P     R");
  frame::runLinkedProgram(commarea);
  command(fn::kLink, "C     L  P     R", 1, commarea);
}

void linkLengths() {
  static char first[2000], second[1234];
  std::memset(first, 0, sizeof first);
  std::memcpy(first, "CALLEE", 6);
  std::memset(second, 0, sizeof second);
  std::memcpy(second, "CALLXCTL", 8);
  linkToSelf(first, sizeof first);
  linkToSelf(second, sizeof second);
  std::snprintf(reply, sizeof reply, "after %u", commandBlock()->usCommareaLength);
  send(reply);
}

uint64_t now() {
  uint64_t abstime = 0;
  command(fn::kAsktime, "                ", 1, &abstime);
  return abstime;
}

void loadCases() {
  void* base = nullptr;
  uint32_t length = 0;
  frame::ProgramEntry entry = nullptr;
  name("TSTLINK", 8);
  uint32_t rc = command(fn::kLoad, "SLE    H       R", 3, &base, &length, &entry);
  auto at = reinterpret_cast<uintptr_t>(entry), from = reinterpret_cast<uintptr_t>(base);
  int inside = entry != nullptr && at >= from && at < from + length;
  name("NOPROG", 8);
  uint32_t missing = command(fn::kLoad, "S              R", 1, &base);
  std::snprintf(reply, sizeof reply, "load %u %d %d; missing %u", rc, inside, length > 0 ? 1 : 0,
                missing);
  send(reply);
}

void timeCases() {
  uint64_t abstime = now();
  char date[11] = {}, time[9] = {}, ddmmyyyy[9] = {};
  command(fn::kFormattime, " YTS           R", 3, &abstime, date, time);
  command(fn::kFormattime, " D             R", 2, &abstime, ddmmyyyy);
  std::snprintf(reply, sizeof reply, "abstime %llu date %s time %s ddmmyyyy %s",
                static_cast<unsigned long long>(abstime), date, time, ddmmyyyy);
  send(reply);
}

uint64_t delayFor(const char* options, uint32_t value, uint32_t* rc) {
  uint64_t t0 = now();
  commandBlock()->ulLength = value;
  *rc = command(fn::kDelay, options);
  return now() - t0;
}

void delayCases() {
  uint32_t rc;
  uint64_t forMs = delayFor("F              R", 300, &rc);
  uint64_t intervalMs = delayFor("I              R", 1, &rc);
  // An hour ago, as hhmmss of the local time of day.
  time_t t = ::time(nullptr) - 3600;
  tm local;
  localtime_r(&t, &local);
  uint32_t past = static_cast<uint32_t>(local.tm_hour * 10000 + local.tm_min * 100 + local.tm_sec);
  uint64_t pastMs = local.tm_hour < 23 ? delayFor("T              R", past, &rc) : 0;
  delayFor("I              R", 75, &rc);
  std::snprintf(reply, sizeof reply, "for %llu interval %llu past %llu bad %u",
                static_cast<unsigned long long>(forMs), static_cast<unsigned long long>(intervalMs),
                static_cast<unsigned long long>(pastMs), rc);
  send(reply);
}

void eventCases() {
  uint8_t* event = nullptr;
  commandBlock()->ulLength = 1;
  command(fn::kPost, "               R", 1, &event);
  int atOnce = event != nullptr && (event[0] & frame::kEventPosted) != 0;
  uint64_t t0 = now();
  command(fn::kWait, "               R", 1, event);
  uint64_t waited = now() - t0;
  int posted = event != nullptr && (event[0] & frame::kEventPosted) != 0;
  static uint8_t stray[4];
  uint32_t strayRc = command(fn::kWait, "               R", 1, stray);
  commandBlock()->ulLength = 0;
  command(fn::kPost, "               R", 1, &event);
  uint32_t suspendRc = command(fn::kSuspend, "               R");
  int zero = event != nullptr && (event[0] & frame::kEventPosted) != 0;
  std::snprintf(reply, sizeof reply,
                "posted-at-once %d wait %llu posted %d stray %u zero %d "
                "suspend %u",
                atOnce, static_cast<unsigned long long>(waited), posted, strayRc, zero, suspendRc);
  send(reply);
}

// INQUIRE of one kind: the response, then the record's text and numbers as the case shows them.
template <class Record>
uint32_t inquire(uint16_t code, const char* resource, int width, Record* r, uint16_t room) {
  name(resource, width);
  commandBlock()->usDataLength = room;
  return command(code, "               R", 1, r);
}

void inquireCases() {
  char* out = reply;
  size_t left = sizeof reply;
  auto add = [&](const char* format, auto... values) {
    int n = std::snprintf(out, left, format, values...);
    if (n > 0 && static_cast<size_t>(n) < left) {
      out += n;
      left -= static_cast<size_t>(n);
    }
  };
  frame::InquireFile f{};
  uint32_t rc = inquire(fn::kInquireFile, "CUSTOMER", 8, &f, sizeof f);
  add("file %u %.8s %u %u %u %c;", rc, f.achName, f.usRecordLength, f.usKeyOffset, f.usKeyLength,
      f.chRemote);
  rc = inquire(fn::kInquireFile, "NOFILE", 8, &f, sizeof f);
  add(" nofile %u;", rc);
  frame::InquireFile shortRoom{};
  rc = inquire(fn::kInquireFile, "CUSTOMER", 8, &shortRoom, 8);
  add(" short %u %.8s %u;", rc, shortRoom.achName, shortRoom.usRecordLength);
  frame::InquireProgram p{};
  rc = inquire(fn::kInquireProgram, "TSTPLAT", 8, &p, sizeof p);
  add(" program %u %.11s %c;", rc, p.achLibrary, p.chLoaded);
  rc = inquire(fn::kInquireProgram, "NOPROG", 8, &p, sizeof p);
  add(" noprog %u;", rc);
  frame::InquireTransaction t{};
  rc = inquire(fn::kInquireTransaction, "PLAT", 4, &t, sizeof t);
  add(" tran %u %.8s %d;", rc, t.achProgram, t.sPriority);
  rc = inquire(fn::kInquireTransaction, "NONE", 4, &t, sizeof t);
  add(" notran %u;", rc);
  frame::InquireTdqueue q{};
  rc = inquire(fn::kInquireTdqueue, "TDQ1", 4, &q, sizeof q);
  add(" tdq %u %.4s %d;", rc, q.achName, q.sTriggerLevel);
  rc = inquire(fn::kInquireTdqueue, "NOQ", 4, &q, sizeof q);
  add(" noq %u;", rc);
  frame::InquireTask k{};
  rc = inquire(fn::kInquireTask, "", 8, &k, sizeof k);
  add(" task %u %.4s %.8s %.2s %u;", rc, k.achTranid, k.achProgram, k.achStartCode, k.usLinkLevel);
  frame::InquireSystem y{};
  rc = inquire(fn::kInquireSystem, "", 8, &y, sizeof y);
  add(" system %u %.8s %.4s %d", rc, y.achApplid, y.achSysid, y.sMaxTasks);
  send(reply);
}

void unprovidedCases() {
  uint32_t a = command(fn::kSignon, "               R");
  uint32_t b = command(fn::kSignon, "               R");
  uint32_t c = command(fn::kHandle, "               R");
  std::snprintf(reply, sizeof reply, "rc %u %u %u", a, b, c);
  send(reply);
}

}  // namespace

int programMain(int, char**, char**) {
  // The length as the block shows it on entry, before any command.
  uint16_t entryLength = commandBlock()->usCommareaLength;
  char* line = static_cast<char*>(frame::commarea());
  int16_t n = static_cast<int16_t>(entryLength);
  if (line == nullptr || n == 0) {
    command(fn::kReceive, "S L            R", 3, &line, nullptr, &n);
    if (line != nullptr && n > 5) {
      line += 5;  // after "PLAT "
      n = static_cast<int16_t>(n - 5);
    } else {
      n = 0;
    }
  }
  char what[16] = {};
  if (line != nullptr && n > 0) std::memcpy(what, line, n < 15 ? n : 15);
  what[std::strcspn(what, " ")] = '\0';

  if (std::strcmp(what, "CALLEE") == 0) {
    std::snprintf(reply, sizeof reply, "commarea length %u", entryLength);
    say(reply);
    if (command(fn::kReturn, "                ") == 0) frame::endProgram();
    return 0;
  }
  if (std::strcmp(what, "CALLXCTL") == 0) {
    static char next[1500];
    std::memcpy(next, "CALLEE", 7);
    name("TSTPLAT", 8);
    commandBlock()->usDataLength = sizeof next;
    if (command(fn::kXctl, "C     L  P      ", 1, next) == 0) frame::endProgram();
    return 0;
  }
  if (std::strcmp(what, "LINKLEN") == 0) {
    linkLengths();
  } else if (std::strcmp(what, "RETLEN") == 0) {
    std::memset(area, 0, 77);
    std::memcpy(area, "CALLEE", 6);
    name("PLAT", 4);
    paddedCopy(commandBlock()->achNextTranid, "PLAT", 4);
    commandBlock()->usDataLength = 77;
    if (command(fn::kReturn, "C     L   T     ", 1, area) == 0) frame::endProgram();
    return 0;
  } else if (std::strcmp(what, "LOAD") == 0) {
    loadCases();
  } else if (std::strcmp(what, "TIME") == 0) {
    timeCases();
  } else if (std::strcmp(what, "DELAY") == 0) {
    delayCases();
  } else if (std::strcmp(what, "EVENT") == 0) {
    eventCases();
  } else if (std::strcmp(what, "INQUIRE") == 0) {
    inquireCases();
  } else if (std::strcmp(what, "UNPROV") == 0) {
    unprovidedCases();
  } else {
    std::snprintf(reply, sizeof reply, "unknown case [%s]", what);
    send(reply);
  }
  if (command(fn::kReturn, "                ") == 0) frame::endProgram();
  return 0;
}
