// Both trace listings and the program that writes them.
#include "formatters/listing.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formatters/codes.h"
#include "vexa/own_file.h"

namespace formatters {
namespace {

// Turns the fixed-size records of a trace into one of two text listings appended to the report.
// runListing opens the files, picks the listing and calls heading, feedRecords and closing in that
// order; feedRecords hands each whole record to record(). There the PID finds the process's
// nesting, on which entries are pushed and from which exits are popped to get the elapsed time; it
// also keeps the tran id that a later task exit prints. The timing listing leaves each line open
// until the next record tells how it ends, while the transaction listing ends its lines at once.
constexpr int kFillAfterEntry = 15;
// The fills bring the gap marks to one column: entry 41 + 15, component exit 37 + 9 + 10, and EXEC
// exit with a condition 34 + 12 + 9 + 1 all give 56. Change a text width and its fill together.
constexpr int kFillAfterComponentExit = 10;
constexpr int kGapUnit = 15;  // hundredths per gap mark
constexpr int kMaxGapMarks = 10;

// A text blank-padded to `width`, or followed by a single blank when it is that long already.
std::string padded(const char* prefix, const char* text, size_t width) {
  // The single blank keeps a long text apart from what follows: "Exit EXEC ORVO INQUIRE
  // TRANSACTION" already fills its 34 columns and becomes 35.
  std::string s = std::string(prefix) + text;
  s.append(s.size() < width ? width - s.size() : 1, ' ');
  return s;
}

// The Entry and Exit texts of every named code and the right-justified condition names, made
// once: a listing prints them for nearly every line.
struct Texts {
  static constexpr uint16_t kCodes = kHighestCode + 1;
  static constexpr uint32_t kConditions = kHighestCondition + 1;
  // Indexed by code or response. Numbers without a text keep an empty string, so a caller checks
  // the range first, then codeInfo() or empty().
  std::string entry[kCodes], exit[kCodes], condition[kConditions];
  Texts() {
    for (uint16_t code = 0; code < kCodes; ++code) {
      if (const frame::FunctionInfo* info = codeInfo(code)) {
        entry[code] = padded("Entry ", info->text, 41);
        // An EXEC exit is narrower because a 12-column condition follows it; a component exit goes
        // straight on to its time.
        exit[code] = padded("Exit ", info->exitText, isExecGroup(*info) ? 34 : 37);
      }
    }
    for (uint32_t r = 0; r < kConditions; ++r) {
      if (const char* name = conditionName(r)) {
        char text[16];
        std::snprintf(text, sizeof text, "%12s", name);
        condition[r] = text;
      }
    }
  }
};

const Texts& texts() {
  // Made at the first call and kept until the program ends.
  static const Texts t;
  return t;
}

void putText(Output* out, const std::string& s) { out->put(s.data(), s.size()); }

uint32_t responseOf(const TraceRecord& r) {
  uint32_t v;
  std::memcpy(&v, r.value, 4);
  return v;
}

}  // namespace

// Hundredths since midnight: 10:00:01.25 gives 3600125. There is no date in it, so a later event
// can have a smaller value once midnight has passed.
uint32_t eventTime(const TraceRecord& r) {
  return ((r.hour * 60u + r.minutes) * 60u + r.seconds) * 100u + r.hundredths;
}

// shown_ carries over from line to line: a line of the same process as the one before leaves the
// PID column blank.
void Listing::columns(const TraceRecord& r) {
  char text[area::kTraceColumnsMax];
  out_->put(text, area::traceColumns(r, &shown_, text));
}

// The indent puts the tran id under that of a task entry: 27 + 8 + 2 = 37 columns in the timing
// listing, 23 + 8 + 2 = 33 in the other. The printable form of the id is stored for the process's
// later task exit.
void Listing::resource(const TraceRecord& r, ProcessNesting* p, size_t indent) {
  char text[12];
  area::printableResource(r, text);
  out_->blanks(indent);
  out_->put(text, 8);
  out_->blanks(2);
  out_->put(text + 8, 4);
  std::memcpy(p->tranid, text + 8, 4);
}

// Stops at a NUL or after n bytes, because a tran id of four characters has no terminator.
void Listing::putUpTo(const char* s, size_t n) { out_->put(s, strnlen(s, n)); }

// ---- klvdksin ----

void TimingListing::heading() {
  out_->put(
      "\n"
      "           Kelvor for ORVO for VEXA Version 2\n\n"
      "                            3318-250\n"
      "                           Version 1.2\n\n"
      "                    High level timing trace\n\n"
      "             All elapsed times in hundredths of a second\n\n"
      "    Time      PID  Type     Description                Component     EXEC\n"
      "                                                            time     time\n\n");
}

void TimingListing::record(const TraceRecord& r) {
  uint32_t time = 0;
  if (r.type == frame::kCallEntry || r.type == frame::kCallExit) {
    time = eventTime(r);
    // A zero time is taken as that of the previous event, so gap and elapsed time don't jump;
    // columns() still prints the record's own zeros.
    if (time == 0) time = previousTime_;
    // A resource or unknown record skips this block, so the line before it gets neither fill nor
    // marks. previousTime_ stays too, and the next gap counts from the last entry or exit.
    if (lineOpen_) {
      // The end of the previous line: its fill, then a mark per 15 hundredths of gap.
      out_->blanks(static_cast<size_t>(fill_));
      // Signed, so that a time running backwards, as over midnight, gives a negative gap and no
      // marks. A gap of 125 gives 125 / 15 = 8.
      auto gap = static_cast<int32_t>(time - previousTime_);
      if (gap >= kGapUnit) {
        int marks = gap / kGapUnit;
        out_->repeat('*', static_cast<size_t>(marks < kMaxGapMarks ? marks : kMaxGapMarks));
      }
    }
    previousTime_ = time;
  }
  lineOpen_ = true;
  fill_ = 1;
  out_->put('\n');
  ProcessNesting* p = processes_.lookup(r.pid);
  columns(r);
  switch (r.type) {
    case frame::kCallEntry:
      entry(r, p, time);
      fill_ = kFillAfterEntry;
      break;
    case frame::kCallExit: exit(r, p, time); break;
    case frame::kCallResource:
      resource(r, p, 27);
      fill_ = kFillAfterEntry;
      break;
    default: out_->printf("Input not Entry, Exit09 or Exit, value=%d", r.type); break;
  }
}

void TimingListing::entry(const TraceRecord& r, ProcessNesting* p, uint32_t time) {
  // Unknown codes and traps are pushed as well, so that their exits find a partner.
  pushEntry(p, r.usMinor, time);
  if (r.usMinor == frame::fn::kTaskStartEnd) {
    out_->put("Entry Task Initiation      <<<<<<<<  ");
    putUpTo(reinterpret_cast<const char*>(r.value), 4);
  } else if (r.usMinor == frame::fn::kTrap) {
    out_->put("Entry TRAP");
    out_->repeat('!', 31);
  } else if (codeInfo(r.usMinor) != nullptr) {
    putText(out_, texts().entry[r.usMinor]);
  } else {
    out_->printf("Unknown Entry value %6d ", r.usMinor);
  }
}

void TimingListing::exit(const TraceRecord& r, ProcessNesting* p, uint32_t time) {
  bool execLine = false, componentLine = false;
  if (r.usMinor == frame::fn::kTaskStartEnd) {
    out_->put("Exit Task Termination      >>>>>>>>       ");
    // Printed from the process's nesting, not from this record; in this listing resource() is what
    // sets it.
    putUpTo(p->tranid, 4);
  } else if (r.usMinor == frame::fn::kTrap) {
    out_->put("Exit TRAP");
    out_->repeat('!', 28);
  } else if (const frame::FunctionInfo* info = codeInfo(r.usMinor)) {
    execLine = isExecGroup(*info);
    componentLine = !execLine;
    putText(out_, texts().exit[r.usMinor]);
  } else {
    out_->printf("Unknown Exit value %6d ", r.usMinor);
  }
  if (execLine) {
    uint32_t response = responseOf(r);
    // The range check must come before the lookup, as the response is whatever the trace holds.
    // Without a name nothing is printed, and the time moves 12 columns to the left.
    if (response < Texts::kConditions && !texts().condition[response].empty())
      putText(out_, texts().condition[response]);
  }
  ExitMatch m = popExit(p, r.usMinor, time);
  switch (m.kind) {
    case ExitMatch::kStackReset: out_->put("       Stack reset"); break;
    case ExitMatch::kMatched: out_->hundredths(m.elapsed, 9); break;
    case ExitMatch::kMismatch:
      out_->printf("Stack mismatch, Stack number=%d, Input=%d", m.storedCode, r.usMinor);
      break;
  }
  // Set here and not in record(), because the fill depends on the kind of code.
  fill_ = componentLine ? kFillAfterComponentExit : 1;
}

void TimingListing::closing() {
  // The first newline ends the last record's line, which is still open.
  out_->put("\n\n");
  out_->put(kTimingClosing);
  out_->put('\n');
}

// ---- klvtrsin ----

void TransactionListing::heading() {
  out_->put(
      "\n\n"
      "      Kelvor for ORVO for VEXA Version 2\n\n"
      "                          3318-250\n"
      "                         Version 1.2\n\n"
      "               High level transaction trace\n\n"
      "            All elapsed times in hundredths of a second\n\n"
      "    Time      PID  Type     Description            Tran      Total\n"
      "                                                     id       time\n\n");
}

void TransactionListing::record(const TraceRecord& r) {
  ProcessNesting* p = processes_.lookup(r.pid);
  columns(r);
  switch (r.type) {
    case frame::kCallEntry:
      // The time goes in as recorded; unlike the timing listing, this one puts nothing in place of
      // zero.
      pushEntry(p, r.usMinor, eventTime(r));
      if (r.usMinor == frame::fn::kTaskStartEnd) {
        out_->put("Entry Task Initiation  <<<<<<<<  ");
        putUpTo(reinterpret_cast<const char*>(r.value), 4);
        std::memcpy(p->tranid, r.value, 4);
        out_->put('\n');
      } else {
        out_->printf("Entry default   %6d \n", r.usMinor);
      }
      break;
    case frame::kCallExit: {
      if (r.usMinor == frame::fn::kTaskStartEnd) {
        out_->put("Exit Task Termination  >>>>>>>>  ");
        // The latest id of the process, from a start or a resource record, which need not be that
        // of the entry popped below.
        putUpTo(p->tranid, 4);
      } else {
        out_->printf("Exit default   %6d ", r.usMinor);
      }
      ExitMatch m = popExit(p, r.usMinor, eventTime(r));
      switch (m.kind) {
        case ExitMatch::kStackReset: out_->put("     Stack reset\n"); break;
        case ExitMatch::kMatched:
          out_->blanks(4);
          out_->hundredths(m.elapsed, 8);
          out_->put('\n');
          break;
        case ExitMatch::kMismatch:
          out_->printf("Stack mismatch, Stack number=%d, Input=%d\n", m.storedCode, r.usMinor);
          break;
      }
      break;
    }
    case frame::kCallResource:
      resource(r, p, 23);
      out_->put('\n');
      break;
    default: out_->printf("Input not Entry, Exit09 or Exit, value=%d\n", r.type); break;
  }
}

void TransactionListing::closing() {
  out_->put('\n');
  out_->put(kTransactionClosing);
  out_->put('\n');
}

// ---- the programs ----

size_t feedRecords(Listing* listing, const uint8_t* data, size_t len) {
  size_t used = 0;
  for (; used + sizeof(TraceRecord) <= len; used += sizeof(TraceRecord)) {
    TraceRecord r;
    // Copied out because data need not be aligned for a TraceRecord.
    std::memcpy(&r, data + used, sizeof r);
    listing->record(r);
  }
  return used;
}

int runListing(const char* inputName, bool timing) {
  // Both files are the system's own: a link or a special file under their names is not
  // opened (a device as input would never end).
  FILE* in = area::openOwnStream(inputName, "r");
  if (in == nullptr) {
    std::printf("Unable to open input file \"%s\"\n", inputName);
    return 1;
  }
  FILE* out = area::openOwnStream(area::kTraceListingFile, "a");
  if (out == nullptr) {
    std::printf("Unable to open output file \"%s\"\n", area::kTraceListingFile);
    std::fclose(in);
    return 1;
  }
  {
    // The inner block makes sure that the Output is gone before its stream is closed below.
    Output text(out);
    std::unique_ptr<Listing> listing;
    if (timing)
      listing = std::make_unique<TimingListing>(&text);
    else
      listing = std::make_unique<TransactionListing>(&text);
    listing->heading();
    // Whole records only: a run that ended mid-write leaves a partial one, which is ignored.
    struct stat st;
    // An empty input, a failed fstat and a failed mmap all leave MAP_FAILED here and go to the
    // read loop; an empty input then just yields no records.
    void* map = MAP_FAILED;
    if (fstat(fileno(in), &st) == 0 && st.st_size > 0)
      map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fileno(in), 0);
    if (map != MAP_FAILED) {
      madvise(map, static_cast<size_t>(st.st_size), MADV_SEQUENTIAL);
      feedRecords(listing.get(), static_cast<const uint8_t*>(map), static_cast<size_t>(st.st_size));
      munmap(map, static_cast<size_t>(st.st_size));
    } else {
      std::vector<uint8_t> chunk(1 << 20);
      size_t held = 0;
      for (;;) {
        size_t got = std::fread(chunk.data() + held, 1, chunk.size() - held, in);
        if (got == 0) break;
        held += got;
        size_t used = feedRecords(listing.get(), chunk.data(), held);
        // The start of a cut record moves to the front and the next read continues behind it. What
        // is held stays shorter than a record, so fread has room and 0 means the end of input,
        // where the rest is dropped.
        std::memmove(chunk.data(), chunk.data() + used, held - used);
        held -= used;
      }
    }
    listing->closing();
  }
  std::fclose(in);
  std::fclose(out);
  return 0;
}

}  // namespace formatters
