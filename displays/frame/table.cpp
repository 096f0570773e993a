// The run of a table display, and the rows the file, queue and interval displays share.
#include "displays/frame/table.h"

#include <cstdio>

#include "area/rules.h"

namespace displays {

// Runs one pass of a paged table display and builds the rows that several displays share. A
// display supplies texts and callbacks; runTableDisplay takes the page start from the commarea,
// pages, and lets the callbacks fill the screen before it is sent. Row text reaches the map
// through TableRows, which cuts it to the line width and drops what comes after a full page. The
// page start then goes back in the commarea for the next pass.
void TableRows::place(const char* text) {
  if (full()) return;
  screen_->putCut(tableLine(kFirstRowLine + placed_), text, kTableLineWidth);
  ++placed_;
}

int runTableDisplay(const TableDisplay& d) {
  Screen screen(kMapKLVKCM);
  screen.title(d.title);
  // After an XCTL nothing is received, but the key still counts in applyPaging: PF8 with start 0
  // and 20 rows shows the second page.
  if (!enteredByXctl()) {
    handleEndKeys();
    receiveDiscard();
  }
  int16_t pageStart = pageStartFromCommarea();
  Segments segments;
  // Without the primary segment, everything that reads the area is skipped, but the title and the
  // unchanged page start still go out.
  if (attachSegments(&segments, &screen, d.lostPrimary)) {
    const area::Area& a = segments.area;
    writeApplid(&screen, a);
    int count = d.count(a, &screen);
    bool stayed = applyPaging(&screen, count, &pageStart);
    if (d.beforePage != nullptr) d.beforePage(pageStart, stayed);
    for (int line = 0; line < 4; ++line)
      if (d.headings[line] != nullptr) screen.put(tableLine(line), d.headings[line]);
    writeHeader(&screen, a);
    TableRows rows(&screen);
    d.placeRows(a, pageStart, &rows);
  }
  releaseSegments(&segments);
  sendMap(screen);
  return finish(returnWithPageStart(d.tranid, pageStart));
}

void formatNamesAndThreeCounts(char* out, size_t cap, const uint8_t key[area::kKeyLen],
                               char replacement, uint32_t c1, uint32_t c2, uint32_t c3) {
  char name[area::kKeyLen];
  // A zero byte would end %.8s early and shift the columns after it, so control bytes are replaced
  // first. The array has no terminator; the precisions bound the reads.
  for (size_t i = 0; i < area::kKeyLen; ++i)
    name[i] = key[i] < 0x20 ? replacement : static_cast<char>(key[i]);
  std::snprintf(out, cap, "%.8s %.4s %9ld %9ld %9ld", name, name + 8, counter(c1), counter(c2),
                counter(c3));
}

void formatFileUseRow(const area::Area& a, const uint8_t* raw, const area::FileSlot (&slots)[5],
                      char* out, size_t cap) {
  auto* r = reinterpret_cast<const area::FileUseRecord*>(raw);
  char name[area::kKeyLen];
  area::printableKey(r->link.key, name);
  std::snprintf(out, cap, "%.8s %.4s %.1s %9ld %9ld %9ld %9ld %9ld", name, name + 8,
                area::remoteFlag(area::fileIsRemote(a, r->link.key)), counter(r->count[slots[0]]),
                counter(r->count[slots[1]]), counter(r->count[slots[2]]),
                counter(r->count[slots[3]]), counter(r->count[slots[4]]));
}

int countQueueRows(const area::Area& a, const area::ListDef& list) {
  return countQualifying(a, list, everyRecord);
}

void placeQueueRows(const area::Area& a, const area::ListDef& list, char replacement, int pageStart,
                    TableRows* rows) {
  placeQualifying(a, list, pageStart, rows, everyRecord,
                  [&](const area::Area&, const uint8_t* raw, char* out, size_t cap) {
                    auto* r = reinterpret_cast<const area::QueueRecord*>(raw);
                    formatNamesAndThreeCounts(
                        out, cap, r->link.key, replacement, r->count[area::kQueueReadq],
                        r->count[area::kQueueWriteq], r->count[area::kQueueDeleteq]);
                  });
}

}  // namespace displays
