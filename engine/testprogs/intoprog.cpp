// TSTINTO, the program of the tests of the commands that copy into a program's area. Its area
// is the start of a buffer whose other bytes are guard bytes; after the command it sends back
// what it found:
//
//   "rc R length L guard intact|overwritten zero Z [the area's first bytes]"
//
// (L is -99 when the command had no length variable, Z the frame's zero word, which a command
// must never write). Under transaction RECV it RECEIVEs its terminal line INTO an area of 8
// bytes with the length 8. Under INTO the commarea (or else the terminal line) names the case,
// "COMMAND AREA LENGTH", LENGTH a number or "-" for no length variable:
//
//   READ, READNEXT, READPREV     record C001 (or the one a browse finds) of CUSTOMER
//   READSET                      READ SET: the area is the pointer variable
//   READGTEQ                     READ GTEQ without RIDFLD: the first record
//   READQTS, READQTD             an item of 27 bytes the program wrote first
//   RETRIEVE                     the start data
//   RECEIVE                      the terminal line
//   RECVSET                      RECEIVE SET of the terminal line: the length it reports
//   RECVMAP                      RECEIVE MAP of the menu map KLV
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame/frame.h"

namespace fn = frame::fn;
using frame::command;
using frame::commandBlock;
using frame::paddedCopy;

namespace {

constexpr char kGuardByte = 'G';
constexpr int16_t kUntouched = -99;
char kItem[] = "0123456789ABCDEFOVERWRITTEN";

uint8_t buffer[2048];
char reply[160];

void name(const char* text, int width) {
  paddedCopy(commandBlock()->achResource, text, static_cast<int16_t>(width));
}

void send(const char* text) {
  commandBlock()->usDataLength = static_cast<uint16_t>(std::strlen(text));
  command(fn::kSend, " F   EL        R", 2, nullptr, const_cast<char*>(text));
}

void report(uint32_t rc, int16_t length, int area, const uint8_t* shown, int shownLength) {
  bool intact = true;
  for (size_t i = static_cast<size_t>(area); i < sizeof buffer; ++i)
    intact = intact && buffer[i] == kGuardByte;
  uint32_t zero;
  std::memcpy(&zero, frame::zeroWord(), 4);
  char text[48] = {};
  int n = shownLength < 40 ? shownLength : 40;
  for (int i = 0; i < n; ++i) text[i] = shown[i] >= 0x20 && shown[i] < 0x7F ? shown[i] : '.';
  std::snprintf(reply, sizeof reply, "rc %u length %d guard %s zero %u [%s]", rc, length,
                intact ? "intact" : "overwritten", zero, text);
  send(reply);
}

// One case: the command into the buffer with the length variable `length` (none when
// `withLength` is false).
uint32_t run(const char* what, int16_t* length, bool withLength) {
  const char* l = withLength ? "L" : " ";
  char options[17];
  static char key[8];
  if (std::strncmp(what, "READ", 4) == 0 && std::strncmp(what, "READQ", 5) != 0) {
    bool set = std::strcmp(what, "READSET") == 0;
    std::snprintf(options, sizeof options, "%c%s R     F     R", set ? 'S' : 'I', l);
    std::memcpy(key, "C001", 4);
    if (std::strcmp(what, "READNEXT") == 0 || std::strcmp(what, "READPREV") == 0) {
      name("CUSTOMER", 8);
      command(fn::kStartbr, "   R     F G   R", 4, nullptr, nullptr, nullptr, key);
      name("CUSTOMER", 8);
      uint16_t code = what[4] == 'N' ? fn::kReadnext : fn::kReadprev;
      return command(code, options, 4, buffer, length, nullptr, key);
    }
    if (std::strcmp(what, "READGTEQ") == 0) {
      // Without RIDFLD: the first record, and no key given back. The ADDRESS before it leaves
      // the zero word in the slot RIDFLD would take.
      void* eib = nullptr;
      commandBlock()->chAddressMode = '2';
      command(fn::kAddress, "     E          ", 5, nullptr, &eib);
      std::snprintf(options, sizeof options, "I%s       F G   R", l);
      name("CUSTOMER", 8);
      return command(fn::kRead, options, 2, buffer, length);
    }
    name("CUSTOMER", 8);
    return command(fn::kRead, options, 4, buffer, length, nullptr, key);
  }
  if (std::strncmp(what, "READQ", 5) == 0) {
    bool transient = what[6] == 'D';
    commandBlock()->usDataLength = static_cast<uint16_t>(std::strlen(kItem));
    name(transient ? "TDQ1" : "INTOQ", transient ? 4 : 8);
    command(fn::kWriteqTsTd, transient ? "F1    1  Q     R" : "F1       Q     R", 1, kItem);
    std::snprintf(options, sizeof options, "I%s    %c  Q     R", l, transient ? '1' : ' ');
    name(transient ? "TDQ1" : "INTOQ", transient ? 4 : 8);
    return command(fn::kReadqTsTd, options, withLength ? 2 : 1, buffer, length);
  }
  if (std::strcmp(what, "RETRIEVE") == 0) {
    std::snprintf(options, sizeof options, "I%s             R", l);
    return command(fn::kRetrieve, options, withLength ? 2 : 1, buffer, length);
  }
  if (std::strcmp(what, "RECEIVE") == 0) {
    std::snprintf(options, sizeof options, "I %s             ", l);
    return command(fn::kReceive, options, 3, buffer, nullptr, withLength ? length : nullptr);
  }
  if (std::strcmp(what, "RECVMAP") == 0) {
    paddedCopy(commandBlock()->achResource, "KLV", 8);
    paddedCopy(commandBlock()->achMapset, "KLVKC", 8);
    std::snprintf(options, sizeof options, "I %sM     M      ", l);
    return command(fn::kReceive, options, 3, buffer, nullptr, withLength ? length : nullptr);
  }
  return 0xFFFF;
}

}  // namespace

int programMain(int, char**, char**) {
  int16_t length = 8;
  std::memset(buffer, kGuardByte, sizeof buffer);
  if (std::memcmp(commandBlock()->achTranid, "RECV", 4) == 0) {
    std::memset(buffer, '.', 8);
    uint32_t rc = command(fn::kReceive, "I L             ", 3, buffer, nullptr, &length);
    report(rc, length, 8, buffer, 8);
  } else {
    // The case: the commarea, else the terminal line (SET: nothing is copied).
    char* line = static_cast<char*>(frame::commarea());
    int16_t n = static_cast<int16_t>(commandBlock()->usCommareaLength);
    if (n == 0) command(fn::kReceive, "S L            R", 3, &line, nullptr, &n);
    char what[16] = {}, lengthText[8] = {};
    int area = 0;
    char caseText[41] = {};
    if (line != nullptr && n > 0) std::memcpy(caseText, line, n < 40 ? n : 40);
    if (std::sscanf(caseText, "%15s %d %7s", what, &area, lengthText) != 3 || area < 0 ||
        area > 1024) {
      send("bad case");
    } else if (std::strcmp(what, "RECVSET") == 0) {
      // The length a SET of the whole line reports.
      length = kUntouched;
      uint32_t rc = command(fn::kReceive, "S L            R", 3, &line, nullptr, &length);
      report(rc, length, area, reinterpret_cast<uint8_t*>(line), 8);
    } else {
      std::memset(buffer, '.', static_cast<size_t>(area));
      bool withLength = std::strcmp(lengthText, "-") != 0;
      length = withLength ? static_cast<int16_t>(std::atoi(lengthText)) : kUntouched;
      uint32_t rc = run(what, &length, withLength);
      if (std::strcmp(what, "READSET") == 0) {
        uint8_t* p = nullptr;
        std::memcpy(&p, buffer, sizeof p);
        report(rc, length, area, p, p != nullptr ? 8 : 0);
      } else {
        report(rc, length, area, buffer, area);
      }
    }
  }
  if (command(fn::kReturn, "                ") == 0) frame::endProgram();
  return 0;
}
