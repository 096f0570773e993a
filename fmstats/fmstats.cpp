// klvbtrst and klvbtren: ask the record manager for the statistics of every local file.
#include "fmstats/fmstats.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "area/area.h"
#include "frame/fields.h"
#include "recmgr/recmgr.h"
#include "vexa/doscalls.h"

namespace fmstats {
namespace {

constexpr uint16_t kDataBufferSize = 272;

struct Program {
  const char* name;     // "KLVBTRST" or "KLVBTREN"
  const char* command;  // "klvbtrst" or "klvbtren"
  bool atStart;
  Request request;
};

// Raises the priority, then attaches both segments. False when they cannot be had: logged,
// and said on standard error too, since nothing of the run is measured then.
bool commonStart(const Program& p, area::Area* a) {
  if (dos::setPrty(2, 4, 31, 0) != dos::kNoError)
    area::appendErrorLogRaw((std::string(p.name) + " Priority bump not allowed").c_str());
  if (int rc = area::attach(a); rc != dos::kNoError) {
    area::appendErrorLogRaw((std::string(p.name) + " Shared memory not allocated").c_str());
    if (rc == dos::kErrorAccessDenied)
      std::fprintf(stderr,
                   "%s: the statistics area cannot be reached (rc=%d): it belongs to "
                   "another user\n",
                   p.command, rc);
    else
      std::fprintf(stderr,
                   "%s: no statistics area (rc=%d): the server is not running in this "
                   "namespace\n",
                   p.command, rc);
    return false;
  }
  return true;
}

std::string locationText(const area::FileDefRecord* r) {
  return frame::fieldText(r->achLocation, sizeof r->achLocation);
}

// A file defined without a location: the start-up program stores ".\" alone then (or, in an
// area filled otherwise, nothing at all). There is nothing to open.
bool hasNoLocation(const std::string& location) {
  return location.empty() || location == area::kRelativeLocationPrefix;
}

bool isLocal(const area::Area& a, const area::FileDefRecord* r) {
  return area::isLocalSysid(r->achSysid, a.header()->achSysid);
}

uint16_t higher(uint16_t a, int16_t status) {
  auto s = static_cast<uint16_t>(status);
  return s > a ? s : a;
}

// Open, statistics, store, close for one record. Raises *openStat by the open and statistics
// statuses and *close by the close status.
void fileWork(const Program& p, const area::Area& a, area::FileDefRecord* r, uint16_t* openStat,
              uint16_t* close) {
  uint8_t position[recmgr::kPositionBlockSize] = {};
  uint8_t data[kDataBufferSize] = {};
  uint8_t scratch[68] = {};
  uint16_t len = kDataBufferSize;
  std::string where = locationText(r);
  if (hasNoLocation(where)) {
    area::appendErrorLogf(a, "%s File %s has no location, not opened", p.name,
                          frame::fieldText(reinterpret_cast<const char*>(r->link.key), 8).c_str());
    return;
  }
  int16_t st = p.request(recmgr::kOpen, position, data, &len, r->achLocation, 0, -1);
  *openStat = higher(*openStat, st);
  if (st != recmgr::kOk) {
    area::appendErrorLogf(a, "%s Error opening %s Rc=%d", p.name, where.c_str(), st + 1000);
    return;
  }
  len = kDataBufferSize;
  st = p.request(recmgr::kStat, position, data, &len, scratch, 0, -1);
  *openStat = higher(*openStat, st);
  if (st != recmgr::kOk) {
    if (p.atStart)
      area::appendErrorLogf(a, "%s Error getting statistics %s Rc=%d", p.name, where.c_str(),
                            st + 1000);
    else
      area::appendErrorLogf(a, "%s Error during statistics Rc=%d", p.name, st + 1000);
    return;  // the file stays open until the program ends
  }
  recmgr::StatResult s;
  std::memcpy(&s, data, sizeof s);
  if (p.atStart) {
    r->cRecordsStart = s.records;
    r->sUnusedPagesStart = static_cast<int16_t>(s.unusedPages);
  } else {
    r->cRecordsEnd = s.records;
    r->sUnusedPagesEnd = static_cast<int16_t>(s.unusedPages);
  }
  r->sFileFlags = static_cast<int16_t>(s.fileFlags);
  r->sRecordLength = static_cast<int16_t>(s.recordLength);
  r->sPageSize = static_cast<int16_t>(s.pageSize);
  st = p.request(recmgr::kClose, position, data, &len, r->achLocation, 0, -1);
  *close = higher(*close, st);
  if (st != recmgr::kOk)
    area::appendErrorLogf(a, "%s Error closing file %s Rc=%d", p.name, where.c_str(), st + 1000);
}

}  // namespace

int runStart(Request request) {
  const Program p{"KLVBTRST", "klvbtrst", true, request != nullptr ? request : recmgr::btrcall};
  area::Area a;
  if (!commonStart(p, &a)) return kNoArea;
  uint8_t version[kDataBufferSize] = {};
  uint8_t scratch[68] = {};
  uint16_t len = 5;
  uint8_t position[recmgr::kPositionBlockSize] = {};
  p.request(recmgr::kVersion, position, version, &len, scratch, 0, -1);
  area::StatsHeader* h = a.header();
  std::memcpy(&h->sFmVersionMajor, version, 2);
  std::memcpy(&h->sFmVersionMinor, version + 2, 2);
  h->fmVersionFifth = version[4];

  uint16_t openStat = 0, close = 0;
  area::forEachRecord(a, area::kFileDefList, [&](uint8_t* rec) {
    auto* r = reinterpret_cast<area::FileDefRecord*>(rec);
    if (isLocal(a, r)) fileWork(p, a, r, &openStat, &close);
    return true;
  });
  area::detach(&a);
  return openStat > close ? openStat : close;
}

int runEnd(uint16_t skip, uint16_t last, Request request) {
  const Program p{"KLVBTREN", "klvbtren", false, request != nullptr ? request : recmgr::btrcall};
  area::Area a;
  if (!commonStart(p, &a)) return kNoArea;
  uint16_t openStat = 0, close = 0;
  uint32_t index = 0, j = 0;
  area::forEachRecord(a, area::kFileDefList, [&](uint8_t* rec) {
    if (index++ < skip) return true;
    if (j > last) return false;
    ++j;
    auto* r = reinterpret_cast<area::FileDefRecord*>(rec);
    if (isLocal(a, r)) fileWork(p, a, r, &openStat, &close);
    return true;
  });
  area::detach(&a);
  return close;
}

}  // namespace fmstats
