// KLVOCDSP and KLVOTDSP, the trace control displays: switch the application timing trace
// (KLVOCDSP) or the transaction timing trace (KLVOTDSP) on or off and show how many records it
// has written. One source, built twice: KELVOR_TRANSACTION_TRACE selects KLVOTDSP.
//
// The command comes from the terminal line (the transaction id followed by ON or OFF), from
// PF5 and PF6, or from the menu's input field as commarea. The collector writes a trace only
// while its bit in fbFlags is clear; the operator message of a switch is written while the
// trace is still off (ON) or already off (OFF), so it never appears in the trace itself.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "displays/frame/display.h"
#include "frame/protocol.h"

namespace {

using namespace displays;

// What differs between the two displays.
struct TraceSettings {
  const char* tranid;
  const char* title;
  uint8_t offBit;
  uint32_t area::StatsHeader::*recordCount;
  const char* active;
  const char* inactive;
  const char* alreadyActive;
  const char* activated;
  const char* alreadyInactive;
  const char* deactivated;
  const char* countFormat;
  const char* notOnOrOff;
};

#ifdef KELVOR_TRANSACTION_TRACE
constexpr TraceSettings kTrace{
    "KLVY",
    "Transaction timing trace control",
    area::kFlagTranTraceOff,
    &area::StatsHeader::cTranRecords,
    "Kelvor transaction timing trace active",
    "Kelvor transaction timing trace inactive",
    "Kelvor transaction timing trace already active",
    "Kelvor transaction timing trace activated",
    "Kelvor transaction timing trace already inactive",
    "Kelvor transaction timing trace deactivated",
    "Number of transaction timing trace entries is %ld",
    "Parameter passed to transaction trace is not ON or OFF",
};
#else
constexpr TraceSettings kTrace{
    "KLVO",
    "Application timing trace control",
    area::kFlagTimingTraceOff,
    &area::StatsHeader::cTimingRecords,
    "Kelvor application timing trace active",
    "Kelvor application timing trace inactive",
    "Kelvor application timing trace already active",
    "Kelvor application timing trace activated",
    "Kelvor application timing trace already inactive",
    "Kelvor application timing trace deactivated",
    "Number of application timing trace entries is %ld",
    "Parameter passed to application trace is not ON or OFF",
};
#endif

constexpr uint16_t kEmptyLine = klvkc::KLVOCM::EMPTY.offset;
constexpr uint16_t kStatusLine = klvkc::KLVOCM::STATUS.offset;
constexpr uint16_t kCountLine = klvkc::KLVOCM::COUNT.offset;
static_assert(fits(kTrace.title, klvkc::KLVOCM::TITLE));
static_assert(fits(kTrace.active, klvkc::KLVOCM::STATUS) &&
              fits(kTrace.inactive, klvkc::KLVOCM::STATUS) &&
              fits(kTrace.alreadyActive, klvkc::KLVOCM::STATUS) &&
              fits(kTrace.activated, klvkc::KLVOCM::STATUS) &&
              fits(kTrace.alreadyInactive, klvkc::KLVOCM::STATUS) &&
              fits(kTrace.deactivated, klvkc::KLVOCM::STATUS));
constexpr char kOptReceiveText[] = "I L             ";

// The command text: at most 1920 bytes, and a zero after them.
constexpr int16_t kTextCapacity = 1920;
struct CommandText {
  char bytes[kTextCapacity + 1];
  int16_t length;
};

void setText(CommandText* t, const char* text) {
  t->length = static_cast<int16_t>(std::strlen(text));
  std::memcpy(t->bytes, text, static_cast<size_t>(t->length));
}

// The command text by the way the run was entered. Ends the run for PF3, CLEAR and PF12.
void readCommand(CommandText* t) {
  if (enteredByXctl()) {
    setText(t, "     ");
    uint16_t n = commareaLength();
    if (n > 0) {
      const char* p = static_cast<const char*>(addressCommarea());
      if (p == nullptr) return;
      if (n > kTextCapacity - t->length) n = static_cast<uint16_t>(kTextCapacity - t->length);
      std::memcpy(t->bytes + t->length, p, n);
      t->length = static_cast<int16_t>(t->length + n);
    }
    return;
  }
  handleEndKeys();
  char key = aid();
  if (key == frame::aid::kPf5) {
    setText(t, "     ON");
  } else if (key == frame::aid::kPf6) {
    setText(t, "     OFF");
  } else {
    t->length = kTextCapacity;
    frame::command(frame::fn::kReceive, kOptReceiveText, 3, t->bytes, nullptr, &t->length);
    if (t->length < 0) t->length = 0;
    if (t->length > kTextCapacity) t->length = kTextCapacity;
  }
}

// Unprintable bytes become blanks, letters upper case; trailing blanks become zeros.
void clean(CommandText* t) {
  for (int i = 0; i < t->length; ++i) {
    auto c = static_cast<unsigned char>(t->bytes[i]);
    if (c < 0x20 || c > 0x7E) c = ' ';
    t->bytes[i] = static_cast<char>(std::toupper(c));
  }
  for (int i = t->length - 1; i >= 0 && t->bytes[i] == ' '; --i) t->bytes[i] = '\0';
}

void decide(Screen* screen, const area::Area& a, const CommandText& t) {
  area::StatsHeader* h = a.header();
  uint8_t* flags = &h->fbFlags;
  auto traceOff = [&] { return (__atomic_load_n(flags, __ATOMIC_RELAXED) & kTrace.offBit) != 0; };
  size_t n = std::strlen(t.bytes);
  if (n == 0 || n == 4 || t.length == 0) {
    screen->put(kStatusLine, traceOff() ? kTrace.inactive : kTrace.active);
  } else if (std::strstr(t.bytes, " ON") != nullptr) {
    if (!traceOff()) {
      screen->put(kStatusLine, kTrace.alreadyActive);
    } else {
      screen->put(kStatusLine, kTrace.activated);
      writeOperator(kTrace.activated);
      area::clearBits(flags, kTrace.offBit);
    }
  } else if (std::strstr(t.bytes, " OFF") != nullptr) {
    if (traceOff()) {
      screen->put(kStatusLine, kTrace.alreadyInactive);
    } else {
      area::setBits(flags, kTrace.offBit);
      screen->put(kStatusLine, kTrace.deactivated);
      writeOperator(kTrace.deactivated);
    }
  } else {
    screen->message(kTrace.notOnOrOff);
    return;
  }
  char line[96];
  std::snprintf(line, sizeof line, kTrace.countFormat,
                static_cast<long>(__atomic_load_n(&(h->*kTrace.recordCount), __ATOMIC_RELAXED)));
  screen->put(kCountLine, line);
}

}  // namespace

int programMain(int, char**, char**) {
  Screen screen(kMapKLVOCM);
  CommandText text{};
  readCommand(&text);
  screen.title(kTrace.title);
  screen.put(kEmptyLine, "");
  Segments segments;
  if (attachSegments(&segments, &screen)) {
    writeApplid(&screen, segments.area);
    writeHeader(&screen, segments.area);
    if (text.length > 0) clean(&text);
    decide(&screen, segments.area, text);
  }
  releaseSegments(&segments);
  sendMap(screen);
  return finish(returnTransid(kTrace.tranid));
}
