// Transaction programs of the engine's tests, one library per program (TESTPROG selects it):
// TSTMAIN reads and browses a file, writes both kinds of queue, LINKs, STARTs, takes a
// syncpoint and passes control on; TSTLINK answers a LINK through its commarea; TSTXCTL reads
// the queue and abends; TSTSTRT retrieves its start data, tells the operator and starts the
// next of a chain; TSTTRAP
// traps; TSTBAD asks for what cannot be done.
//
// The running server's tests add: TSTNULL sends its input back; TSTREAD reads CUSTOMER ten
// times; TSTPSEU carries a commarea across the inputs of a pseudo-conversation; TSTCONV
// converses (SEND MAP, then RECEIVE of the next line in the same run); TSTENQ writes what it does
// while it holds an ENQ; TSTCONC counts how many of its tasks run at once; TSTEXIT ends its process
// with exit(7); TSTLIST tells the operator under which transaction id (list) it runs; TSTWRIT
// writes records in units of work, and STARTs tasks that write records of their own.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "displays/mapset/klvkc.h"
#include "frame/frame.h"

namespace fn = frame::fn;
using frame::command;
using frame::commandBlock;
using frame::paddedCopy;

namespace {

void name(const char* text, int width) {
  paddedCopy(commandBlock()->achResource, text, static_cast<int16_t>(width));
}

void abend(const char* code) {
  paddedCopy(commandBlock()->achAbendCode, code, 4);
  if (command(fn::kAbend, "      A         ") == 0) frame::endProgram();
}

void say(const char* text) {
  commandBlock()->ulLength = static_cast<uint32_t>(std::strlen(text));
  command(fn::kWriteOperator, "T     T  O      ", 1, const_cast<char*>(text));
}

int16_t length;

int tstmain() {
  char record[40], key[8] = "C001";
  length = sizeof record;
  name("CUSTOMER", 8);
  if (command(fn::kRead, "IL R     F     R", 4, record, &length, nullptr, key) != 0) abend("READ");

  char from[8] = "C000";
  name("CUSTOMER", 8);
  if (command(fn::kStartbr, "   R     F G   R", 4, nullptr, nullptr, nullptr, from) != 0)
    abend("STBR");
  for (int i = 0; i < 3; ++i) {
    length = sizeof record;
    name("CUSTOMER", 8);
    if (command(fn::kReadnext, "IL R     F     R", 4, record, &length, nullptr, from) != 0)
      abend("RDNX");
  }
  name("CUSTOMER", 8);
  command(fn::kEndbr, "         F      ");

  char hello[] = "hello";
  commandBlock()->usDataLength = 5;
  name("TSQ1", 8);
  command(fn::kWriteqTsTd, "F1       Q     R", 1, hello);
  commandBlock()->usDataLength = 5;
  name("TDQ1", 4);
  command(fn::kWriteqTsTd, "F1    1  Q     R", 1, hello);

  static char commarea[5] = "ping";
  name("TSTLINK", 8);
  commandBlock()->usDataLength = 4;
  frame::setOptions(commandBlock(), "C     L  P     R");
  frame::runLinkedProgram(commarea);
  command(fn::kLink, "C     L  P     R", 1, commarea);
  if (std::memcmp(commarea, "pong", 4) != 0) abend("BADL");

  char later[] = "later";
  commandBlock()->usDataLength = 5;
  name("TSTS", 4);
  command(fn::kStart, "F1       T     R", 1, later);
  command(fn::kSyncpoint, "               R");

  name("TSTXCTL", 8);
  if (command(fn::kXctl, "         P      ") == 0) frame::endProgram();
  abend("XCTL");
  return 1;
}

int tstlink() {
  char* area = nullptr;
  command(fn::kAddress, "    C           ", 1, &area);
  if (area != nullptr) std::memcpy(area, "pong", 4);
  command(fn::kReturn, "                ");
  return 0;
}

int tstxctl() {
  char* data = nullptr;
  int16_t n = 0;
  name("TSQ1", 8);
  command(fn::kReadqTsTd, "SL       Q     R", 2, &data, &n);
  if (n != 5 || std::memcmp(data, "hello", 5) != 0) abend("BADQ");
  // Each queue is read from its own first item on.
  char other[] = "other";
  commandBlock()->usDataLength = 5;
  name("TSQ2", 8);
  command(fn::kWriteqTsTd, "F1       Q     R", 1, other);
  name("TSQ2", 8);
  if (command(fn::kReadqTsTd, "SL       Q     R", 2, &data, &n) != 0 ||
      std::memcmp(data, "other", 5) != 0)
    abend("BADQ");
  abend("TSTX");
  return 0;
}

int tststrt() {
  char* data = nullptr;
  int16_t n = 0;
  command(fn::kRetrieve, "SL             R", 2, &data, &n);
  std::string got(data != nullptr ? data : "", static_cast<size_t>(n));
  say(("TSTSTRT got " + got).c_str());
  // A chain of STARTs: "first" starts "later", which starts "again".
  static char next[8];
  if (got == "first" || got == "later") {
    std::strcpy(next, got == "first" ? "later" : "again");
    commandBlock()->usDataLength = 5;
    name("TSTS", 4);
    command(fn::kStart, "F1       T     R", 1, next);
  }
  command(fn::kReturn, "                ");
  return 0;
}

// Commands that cannot be done come back with their responses; the program goes on.
int tstbad() {
  char record[40], key[8] = "C001";
  length = sizeof record;
  name("NOFILE", 8);
  uint32_t read = command(fn::kRead, "IL R     F     R", 4, record, &length, nullptr, key);
  static char commarea[5] = "ping";
  name("NOPROG", 8);
  commandBlock()->usDataLength = 4;
  frame::runLinkedProgram(commarea);
  uint32_t link = command(fn::kLink, "C     L  P     R", 1, commarea);
  name("NOPROG", 8);
  uint32_t xctl = command(fn::kXctl, "         P     R");
  static char big[8];
  commandBlock()->usDataLength = 40000;
  uint32_t ret = command(fn::kReturn, "C     L        R", 1, big);
  static char definition[592];  // the server's definition file is for reading only
  std::memset(definition, ' ', sizeof definition);
  commandBlock()->usDataLength = sizeof definition;
  name("ORXCTFTB", 8);
  uint32_t write =
      command(fn::kWrite, "F        F     R", 4, definition, nullptr, nullptr, definition);
  std::string text = "TSTBAD " + std::to_string(read) + " " + std::to_string(link) + " " +
                     std::to_string(xctl) + " " + std::to_string(ret) + " " + std::to_string(write);
  say(text.c_str());
  if (command(fn::kReturn, "                ") == 0) frame::endProgram();
  return 1;
}

// Traps for real: a store through a null pointer (left alone by the sanitizers, whose trap is
// not the one under test).
__attribute__((no_sanitize("undefined"))) int tsttrap() {
  say("TSTTRAP about to trap");
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  return 0;
}

// ---- programs of the running server's tests ----

char* receiveInput(int16_t* n) {
  char* data = nullptr;
  *n = 0;
  command(54, "S L            R", 3, &data, nullptr, n);
  return data;
}

void sendText(const std::string& text) {
  static std::string keep;
  keep = text;
  commandBlock()->usDataLength = static_cast<uint16_t>(keep.size());
  command(53, " F   EL        R", 2, nullptr, keep.data());
}

std::string tranid() { return std::string(commandBlock()->achTranid, 4); }

// With "td" in its input it also writes the input to the transient-data queue TRGQ.
int tstnull() {
  int16_t n;
  char* data = receiveInput(&n);
  if (data != nullptr &&
      std::string(data, static_cast<size_t>(n)).find("td") != std::string::npos) {
    commandBlock()->usDataLength = static_cast<uint16_t>(n);
    name("TRGQ", 4);
    command(120, "F1    1  Q     R", 1, data);
  }
  // With "start" it STARTs the chain of TSTSTRT.
  if (data != nullptr &&
      std::string(data, static_cast<size_t>(n)).find("start") != std::string::npos) {
    static char first[] = "first";
    commandBlock()->usDataLength = 5;
    name("TSTS", 4);
    command(123, "F1       T     R", 1, first);
  }
  commandBlock()->usDataLength = static_cast<uint16_t>(n);
  command(53, " F   EL        R", 2, nullptr, data);
  command(110, "               R");
  return 0;
}

int tstread() {
  char record[40], key[8] = "C001";
  for (int i = 0; i < 10; ++i) {
    length = sizeof record;
    key[3] = static_cast<char>('1' + i % 4);
    name("CUSTOMER", 8);
    if (command(40, "IL R     F     R", 4, record, &length, nullptr, key) != 0) abend("READ");
  }
  sendText(std::string(record, 4));
  command(110, "               R");
  return 0;
}

// Each input adds its data to the commarea and sees what the earlier ones left; "end" ends
// the conversation with a plain RETURN.
int tstpseu() {
  char* area = nullptr;
  command(105, "    C           ", 1, &area);
  std::string carried(area != nullptr ? area : "", commandBlock()->usCommareaLength);
  int16_t n;
  char* data = receiveInput(&n);
  std::string in(data != nullptr ? data : "", static_cast<size_t>(n));
  if (in.rfind("TSTP", 0) == 0) in = in.size() > 5 ? in.substr(5) : "";
  sendText("TSTP had [" + carried + "] got [" + in + "] aid " + commandBlock()->chAid);
  if (in == "end") {
    command(110, "                ");
    return 0;
  }
  static std::string next;
  next = carried + (carried.empty() ? "" : ",") + in;
  std::memcpy(commandBlock()->achNextTranid, "TSTP", 4);
  commandBlock()->usDataLength = static_cast<uint16_t>(next.size());
  command(110, "C     L   T     ", 1, next.data());
  return 0;
}

int tstconv() {
  int16_t n;
  receiveInput(&n);
  // The menu map of the mapset KLVKC, with a text in its first bytes (no field shows them).
  static char map[klvkc::KLV::kLength] = "first screen";
  name("KLV", 8);
  paddedCopy(commandBlock()->achMapset, "KLVKC", 8);
  commandBlock()->usDataLength = sizeof map;
  command(53, " F M EL  M      ", 2, nullptr, map);
  // The next input, a line: a RECEIVE after a SEND waits for the terminal.
  static char in[256];
  std::memset(in, 0, sizeof in);
  int16_t length = sizeof in - 1;
  uint32_t rc = command(54, "I L            R", 3, in, nullptr, &length);
  char cursor[8];
  std::snprintf(cursor, sizeof cursor, "%u", commandBlock()->usCursor);
  sendText(rc != 0 ? "TSTC no second input"
                   : "TSTC second [" + std::string(in) + "] aid " + commandBlock()->chAid +
                         " cursor " + cursor);
  command(110, "                ");
  return 0;
}

void appendLine(const char* file, const std::string& text) {
  int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  std::string line = text + "\n";
  if (::write(fd, line.data(), line.size()) < 0) {
  }
  ::close(fd);
}

// Holds the ENQ on "TSTRES" while it writes its begin and end lines to enq.log; with the data
// "hold" it holds the ENQ until it is killed.
int tstenq() {
  int16_t n;
  char* data = receiveInput(&n);
  std::string in(data != nullptr ? data : "", static_cast<size_t>(n));
  static char res[] = "TSTRES";
  commandBlock()->usDataLength = 6;
  if (command(180, "R     L        R", 1, res) != 0) abend("ENQ ");
  std::string me = std::to_string(getpid()) + " " + in;
  appendLine("enq.log", "B " + me);
  if (in.find("hold") != std::string::npos) {
    appendLine("enq.holding", std::to_string(getpid()));
    sleep(60);
  }
  usleep(2000);
  appendLine("enq.log", "E " + me);
  commandBlock()->usDataLength = 6;
  command(181, "R     L        R", 1, res);
  sendText("TSTQ done");
  command(110, "               R");
  return 0;
}

// Counts the tasks that run at once in conc.count; the most ever seen is in conc.max.
int tstconc() {
  auto update = [](int delta) {
    int fd = ::open("conc.count", O_RDWR | O_CREAT, 0644);
    flock(fd, LOCK_EX);
    char buf[32] = {};
    int now = 0, most = 0;
    if (pread(fd, buf, sizeof buf - 1, 0) > 0) std::sscanf(buf, "%d %d", &now, &most);
    now += delta;
    if (now > most) most = now;
    int len = std::snprintf(buf, sizeof buf, "%d %d\n", now, most);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, buf, static_cast<size_t>(len), 0) < 0) {
    }
    flock(fd, LOCK_UN);
    ::close(fd);
  };
  update(1);
  usleep(30000);
  update(-1);
  sendText("TSTK done");
  command(110, "               R");
  return 0;
}

int tstexit() { std::exit(7); }

int tstlist() {
  char code[3] = "  ";
  commandBlock()->usAssignItem = 36;
  command(102, "               R", 1, code);
  say(("TSTLIST ran as " + tranid() + " start code " + code).c_str());
  command(110, "                ");
  return 0;
}

// Writes records of 40 bytes (a 12-character key, then the transaction id) to WRITTEN.
uint32_t writeRecord(const std::string& key) {
  static char record[41];
  std::snprintf(record, sizeof record, "%-12.12s%-28.28s", key.c_str(), tranid().c_str());
  commandBlock()->usDataLength = 40;
  name("WRITTEN", 8);
  return command(fn::kWrite, "F  L     F     R", 1, record);
}

// TSTW: "TSTW W first count every [R]" writes keys W + first ... in units of `every` records
// (a SYNCPOINT after each, with RESP when R is given; 0: one unit to the task's end), then
// sends "wrote N"; a SYNCPOINT that rolls back ends it with "rolled back after N".
// "TSTW P id" writes key P + id and STARTs TSTV three times with id-0, id-1, id-2, in one unit
// of work.
// "TSTW H first count" writes like W, commits them with a SYNCPOINT, then names its process in
// held.FIRST and waits there for a minute (to be killed).
// TSTV (STARTed) writes the key C + its start data; a duplicate (a START run twice) abends DUPS.
int tstwrit() {
  if (tranid() == "TSTV") {
    char* data = nullptr;
    int16_t n = 0;
    command(fn::kRetrieve, "SL             R", 2, &data, &n);
    uint32_t rc = writeRecord("C" + std::string(data != nullptr ? data : "", n));
    if (rc == frame::response::kDuprec) abend("DUPS");
    if (rc != 0) abend("WRIT");
    command(fn::kReturn, "                ");
    return 0;
  }
  int16_t n;
  char* data = receiveInput(&n);
  std::string line(data != nullptr ? data : "", static_cast<size_t>(n));
  char kind = 0;
  long first = 0, count = 0, every = 0;
  char resp = ' ';
  if (std::sscanf(line.c_str(), "TSTW %c %ld %ld %ld %c", &kind, &first, &count, &every, &resp) < 2)
    abend("ARGS");
  if (kind == 'P') {
    if (writeRecord("P" + std::to_string(first)) != 0) abend("WRIT");
    static char child[32];
    for (int i = 0; i < 3; ++i) {
      std::snprintf(child, sizeof child, "%ld-%d", first, i);
      commandBlock()->usDataLength = static_cast<uint16_t>(std::strlen(child));
      name("TSTV", 4);
      if (command(fn::kStart, "F1       T     R", 1, child) != 0) abend("STRT");
    }
    command(fn::kReturn, "                ");
    return 0;
  }
  if (kind == 'H') {
    for (long i = 0; i < count; ++i)
      if (writeRecord("W" + std::to_string(first + i)) != 0) abend("WRIT");
    command(fn::kSyncpoint, "                ");
    appendLine(("held." + std::to_string(first)).c_str(), std::to_string(getpid()));
    sleep(60);
    command(fn::kReturn, "                ");
    return 0;
  }
  const char* syncOptions = resp == 'R' ? "               R" : "                ";
  long done = 0;
  for (long i = 0; i < count; ++i) {
    if (writeRecord("W" + std::to_string(first + i)) != 0) abend("WRIT");
    if (every > 0 && (i + 1) % every == 0) {
      if (command(fn::kSyncpoint, syncOptions) != 0) {
        sendText("rolled back after " + std::to_string(done));
        command(fn::kReturn, "                ");
        return 0;
      }
      done = i + 1;
    }
  }
  sendText("wrote " + std::to_string(count));
  command(fn::kReturn, "                ");
  return 0;
}

}  // namespace

int programMain(int, char**, char**) {
  const std::string which = TESTPROG;
  if (which == "TSTMAIN") return tstmain();
  if (which == "TSTLINK") return tstlink();
  if (which == "TSTXCTL") return tstxctl();
  if (which == "TSTTRAP") return tsttrap();
  if (which == "TSTBAD") return tstbad();
  if (which == "TSTNULL") return tstnull();
  if (which == "TSTREAD") return tstread();
  if (which == "TSTPSEU") return tstpseu();
  if (which == "TSTCONV") return tstconv();
  if (which == "TSTENQ") return tstenq();
  if (which == "TSTCONC") return tstconc();
  if (which == "TSTEXIT") return tstexit();
  if (which == "TSTLIST") return tstlist();
  if (which == "TSTWRIT") return tstwrit();
  return tststrt();
}
