// The table displays' shared run: one keyed list shown 16 rows a page on the map KLVKCM, with
// the paging of the display frame. Each display says which records qualify, how many rows
// there are and how a row reads; the run does the rest.
#pragma once

#include <cstddef>
#include <cstdint>

#include "area/area.h"
#include "displays/frame/display.h"

namespace displays {

// The row lines of one page: lines 4 to 19 of KLVKCM.
class TableRows {
 public:
  explicit TableRows(Screen* screen) : screen_(screen) {}
  // Places a row in the next row line, cut at 79 characters. A row beyond the 16th is not
  // placed.
  void place(const char* text);
  bool full() const { return placed_ >= kRowsPerPage; }
  int placed() const { return placed_; }

 private:
  Screen* screen_;
  int placed_ = 0;
};

// What makes one table display.
struct TableDisplay {
  const char* tranid;
  const char* title;
  const char* headings[4];  // lines 0 to 3; null where a display writes nothing
  const char* lostPrimary;  // message when STATSAREA is missing
  // Counts the rows there are to page through; may write the message line.
  int (*count)(const area::Area& a, Screen* screen);
  // Places the rows of the page that begins after `pageStart` rows.
  void (*placeRows)(const area::Area& a, int pageStart, TableRows* rows);
  // Optional: runs after paging, before the page is built; `pageStayed` when "Already at end"
  // or "Already at start" kept the page where it was.
  void (*beforePage)(int16_t pageStart, bool pageStayed);
};

// True when the display's title and headings fit their fields of KLVKCM.
constexpr bool fitsTableMap(const TableDisplay& d) {
  for (const char* heading : d.headings)
    if (heading != nullptr && !fits(heading, TableMap::LINE.first)) return false;
  return fits(d.title, TableMap::TITLE);
}

// One run of a table display: keys, page start, attach, count, paging, headings, header,
// rows, release, SEND MAP and RETURN TRANSID with the page start. Returns what the main
// routine returns (it ends the program itself when the RETURN succeeds).
int runTableDisplay(const TableDisplay& d);

// Rows per qualifying record of `list`: counts them.
template <class Qualifies>
int countQualifying(const area::Area& a, const area::ListDef& list, Qualifies qualifies) {
  int n = 0;
  area::forEachRecord(a, list, [&](uint8_t* rec) {
    if (qualifies(rec)) ++n;
    return true;
  });
  return n;
}

// Skips `pageStart` qualifying records of `list` and formats one row for each of the next
// ones until the page is full or the list ends: format(area, record, out, capacity).
inline constexpr size_t kRowCapacity = 192;
template <class Qualifies, class Format>
void placeQualifying(const area::Area& a, const area::ListDef& list, int pageStart, TableRows* rows,
                     Qualifies qualifies, Format format) {
  int skip = pageStart;
  area::forEachRecord(a, list, [&](uint8_t* rec) {
    if (!qualifies(rec)) return true;
    if (skip > 0) {
      --skip;
      return true;
    }
    char text[kRowCapacity];
    format(a, rec, text, sizeof text);
    rows->place(text);
    return !rows->full();
  });
}

inline bool everyRecord(const uint8_t*) { return true; }

// Milliseconds as seconds with the factor 0.001 held in single precision, the product in
// double precision (so 1005 ms shows as 1.01).
inline double secondsSingleFactor(uint32_t ms) {
  return static_cast<double>(ms) * static_cast<double>(0.001f);
}

// A 32-bit counter as printf's %ld takes it.
inline long counter(uint32_t n) { return static_cast<long>(n); }

// The row of the queue and interval displays: "%.8s %.4s %9ld %9ld %9ld" with the key's two
// names (bytes below the blank replaced by `replacement`) and three counters.
void formatNamesAndThreeCounts(char* out, size_t cap, const uint8_t key[area::kKeyLen],
                               char replacement, uint32_t c1, uint32_t c2, uint32_t c3);

// The row of the two file-control displays: the file and transaction names, the file's remote
// flag and the five file-use counts at `slots`, as "%.8s %.4s %.1s %9ld %9ld %9ld %9ld %9ld".
void formatFileUseRow(const area::Area& a, const uint8_t* raw, const area::FileSlot (&slots)[5],
                      char* out, size_t cap);

// Headings of the two queue displays.
inline constexpr const char* kQueueHeading1 = "Queue   Xactn     Readq    Writeq   Deleteq";
inline constexpr const char* kQueueHeading2 = "name     name";

// Count and rows of a queue display over `list`: READQ, WRITEQ and DELETEQ of every record.
int countQueueRows(const area::Area& a, const area::ListDef& list);
void placeQueueRows(const area::Area& a, const area::ListDef& list, char replacement, int pageStart,
                    TableRows* rows);

}  // namespace displays
