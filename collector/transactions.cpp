// Transaction accounting: task start and end, response times, transactions per minute,
// terminal and conversation commands, syncpoints and the application-clock check.
#include <cstring>

#include "collector/collector.h"
#include "vexa/dos_clock.h"

namespace collector {
namespace {

using area::ProcessRecord;
using area::StatsHeader;
using area::TranRecord;

TranRecord* tranOfProcess(const ProcessState& st, const ProcessRecord* p) {
  return st.area.as<TranRecord>(p->pTran);
}

// Transactions per minute: minutes without a start between the previous start and this one
// read 0; a gap of an hour or more clears every minute.
void countMinute(StatsHeader* h, int hour, int minute) {
  if (h->sLastMinute == -1) {
    h->sLastMinute = static_cast<int16_t>(minute);
    h->sLastHour = static_cast<int16_t>(hour);
    h->asMinute[minute] = 1;
    return;
  }
  if (minute == h->sLastMinute && hour == h->sLastHour) {
    area::add16(&h->asMinute[minute], 1);
    area::add16(&h->asHour[hour], 1);
    return;
  }
  int gap = ((hour - h->sLastHour + 24) % 24) * 60 + minute - h->sLastMinute - 1;
  if (gap > 60) gap = 60;  // an hour or more: every minute is cleared once
  for (; gap > 0; --gap) h->asMinute[(h->sLastMinute + gap + 60) % 60] = 0;
  h->sLastMinute = static_cast<int16_t>(minute);
  h->sLastHour = static_cast<int16_t>(hour);
  h->asMinute[minute] = 1;
}

// The task's row and its start, `now` on the microsecond clock, and its queue wait when the
// server left its arrival (on the nanosecond clock).
void startHistograms(ProcessState& st, const char tranid[4], int64_t now) {
  const int64_t arrival = dos::takeTaskArrival();
  if (st.histograms == nullptr ||
      (__atomic_load_n(&st.histograms->header.fbHistograms, __ATOMIC_RELAXED) &
       area::kHistogramsOff))
    return;
  // The row is looked for only when the transaction id differs from the one this process ran
  // last: rows are never given back within a run, so the answer stands, the overflow row too.
  if (st.lastRow == nullptr || std::memcmp(st.lastTranid, tranid, 4) != 0) {
    st.lastRow = area::histogramRowOf(st.histograms, tranid);
    std::memcpy(st.lastTranid, tranid, 4);
  }
  area::HistogramRow* row = st.lastRow;
  st.taskRow = row;
  st.taskStartUs = now;
  if (arrival <= 0) return;
  const int64_t arrivalUs = arrival / 1000;
  const uint64_t us = now > arrivalUs ? static_cast<uint64_t>(now - arrivalUs) : 0;
  __atomic_fetch_add(&row->wait[area::bucketOf(us)], 1, __ATOMIC_RELAXED);
  __atomic_fetch_add(&row->usWaitSum, us, __ATOMIC_RELAXED);
}

// The task's response time up to `now` into its row: one add (the sum of the response times is
// the transaction record's).
void endHistograms(ProcessState& st, int64_t now) {
  area::HistogramRow* row = st.taskRow;
  if (row == nullptr) return;
  const uint64_t us = now > st.taskStartUs ? static_cast<uint64_t>(now - st.taskStartUs) : 0;
  __atomic_fetch_add(&row->response[area::bucketOf(us)], 1, __ATOMIC_RELAXED);
  st.taskRow = nullptr;
}

}  // namespace

void taskStart(ProcessState& st, const Call& c) {
  ProcessRecord* p = c.pidp;
  StatsHeader* h = st.area.header();
  std::memcpy(p->achTranid, c.hook->value, 4);

  int16_t active = static_cast<int16_t>(__atomic_add_fetch(&h->sActive, 1, __ATOMIC_RELAXED));
  int16_t maxActive = __atomic_load_n(&h->sMaxActive, __ATOMIC_RELAXED);
  while (maxActive < active &&
         !__atomic_compare_exchange_n(&h->sMaxActive, &maxActive, active, true, __ATOMIC_RELAXED,
                                      __ATOMIC_RELAXED)) {
  }

  Key key;
  area::makeTranKey(key, p->achTranid);
  area::Ref r = findOrInsert(st, area::kTranList, key);
  std::memset(p->msClock, 0, sizeof p->msClock);
  p->msTranStart = c.now;
  storePriority(st, p);
  if (r == 0) r = st.area.fixed(area::kTranList.tail);

  auto* tran = st.area.as<TranRecord>(r);
  area::add(&st.area.fixedAs<TranRecord>(area::kTranList.head)->cRuns, 1);
  area::add(&tran->cRuns, 1);
  p->pTran = r;
  area::add(&p->cTrans, 1);
  area::add(&st.area.fixedAs<ProcessRecord>(area::kProcessList.head)->cTrans, 1);

  countMinute(h, st.global.hour, st.global.minutes);
  stopFmCounting(p);
  startHistograms(st, p->achTranid, c.nowUs);
}

void taskEnd(ProcessState& st, const Call& c) {
  endHistograms(st, c.nowUs);
  ProcessRecord* p = c.pidp;
  StatsHeader* h = st.area.header();
  uint32_t elapsed = elapsedOf(c);
  area::add(&p->msTrans, elapsed);

  TranRecord* tran = tranOfProcess(st, p);
  if (tran == nullptr) {
    area::appendErrorLogf(st.area, "ORXDKSIN KCP null PID=%8d", st.pid);
    Key key;
    area::makeTranKey(key, p->achTranid);
    tran = st.area.as<TranRecord>(findOrInsert(st, area::kTranList, key));
  }
  if (tran != nullptr) {
    area::add(&tran->msTotal, elapsed);
    if (tran->cRuns == 1) tran->dSumSquares = 0.0;
    area::addDouble(&tran->dSumSquares,
                    static_cast<double>(elapsed) * static_cast<double>(elapsed));
    area::storeMin(&tran->msMin, elapsed);
    area::storeMax(&tran->msMax, elapsed);
    for (int clock = 1; clock <= 4; ++clock) {
      uint32_t started = p->msClock[clock - 1];
      if (started == 0) continue;
      area::appendErrorLogf(st.area,
                            "ORXDKSIN Clock number %d not stopped before end of transaction "
                            "%.4s, added",
                            clock, reinterpret_cast<const char*>(tran->link.key));
      area::add(&tran->msClockTotal[clock - 1], area::msBetween(started, c.now));
      p->msClock[clock - 1] = 0;
    }
  }
  p->sLevel = 1;  // the level pop that follows leaves 0
  p->sProgDepth = 0;
  std::memset(p->achProg[0], ' ', 8);
  std::memset(p->achTranid, ' ', 4);
  area::add16(&h->sActive, -1);
}

void communicationEntry(ProcessState& st, const Call& c, area::CommSlot slot) {
  TranRecord* tran = tranOfProcess(st, c.pidp);
  if (tran == nullptr) return;
  StatsHeader* h = st.area.header();
  if (__atomic_load_n(&tran->pComm, __ATOMIC_ACQUIRE) == 0) {
    // One block per transaction id, even when two processes get here at once.
    area::lock(&h->semAlloc);
    if (tran->pComm == 0) {
      area::Ref block = area::allocate(st.area, sizeof(area::CommBlock));
      __atomic_store_n(&tran->pComm, block, __ATOMIC_RELEASE);
    }
    area::unlock(&h->semAlloc);
  }
  auto* block = st.area.as<area::CommBlock>(tran->pComm);
  if (block == nullptr) return;  // the area is full: not counted
  area::setBits(&h->fbFlags,
                slot <= area::kCommSend ? area::kFlagTerminalSeen : area::kFlagConversationSeen);
  area::add(&block->count[slot], 1);
}

void communicationExit(ProcessState& st, const Call& c, area::CommSlot slot) {
  TranRecord* tran = tranOfProcess(st, c.pidp);
  if (tran == nullptr) return;
  auto* block = st.area.as<area::CommBlock>(tran->pComm);
  if (block == nullptr) return;
  area::add(&block->ms[slot], elapsedOf(c));
}

void syncpointEntry(ProcessState& st, const Call& c) {
  ProcessRecord* p = c.pidp;
  TranRecord* tran = tranOfProcess(st, p);
  if (tran == nullptr) return;
  auto* head = st.area.fixedAs<TranRecord>(area::kTranList.head);
  area::add(&tran->cSyncpoints, 1);
  area::add(&head->cSyncpoints, 1);
  p->pFmTotal = st.area.refOf(&head->cSyncFmOps);
  p->pFmCount = st.area.refOf(&tran->cSyncFmOps);
}

void syncpointExit(ProcessState& st, const Call& c) {
  ProcessRecord* p = c.pidp;
  TranRecord* tran = tranOfProcess(st, p);
  if (tran == nullptr) return;
  uint16_t pending = p->sLevel >= 1 ? p->minorcode[p->sLevel - 1] : 0;
  if (pending == fn::kSyncpoint) {
    area::add(&tran->msSyncpoint, c.now - p->msEntry[p->sLevel - 1]);
  } else {
    area::appendErrorLogf(st.area, "ORXDKSIN No match in syncpoint usMinor=%d pidp->minorcode=%d",
                          c.usMinor, pending);
  }
  stopFmCounting(p);
}

}  // namespace collector
