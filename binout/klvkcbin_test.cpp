// KLVKCBIN LINKed to by a user program under the task engine: each request's records decoded
// from the commarea and checked against the statistics area, the fitting of records into the
// commarea, and the abends with their console lines.
#include "binout/klvkcbin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "area/area.h"
#include "area/area_testing.h"
#include "engine/engine.h"
#include "frame/testing_host.h"
#include "vexa/doscalls.h"
#include "vexa/testing.h"

namespace {

using host::Region;
using host::StartCode;
using host::TaskRequest;
using host::TaskResult;

// One reply of KLVKCBIN as the user program got it.
struct Reply {
  TaskResult result;
  // The commarea decoded from the screen text; empty when the task abended before the user program
  // could send it.
  std::vector<uint8_t> bytes;
  // A copy of the first 48 bytes; stays all zero when the reply is shorter than a header.
  klvkcbin::Header header{};

  // Copies record n out of the bytes, since a byte vector promises no alignment for T. Nothing
  // checks n, so compare usRecords first. Record 2 starts at 48 + 136 x 2 = 320.
  template <class T>
  T record(int n) const {
    T r;
    std::memcpy(&r, bytes.data() + klvkcbin::kHeaderSize + klvkcbin::kRecordSize * n, sizeof r);
    return r;
  }
};

// Runs TKCB in the calling process and turns its screen text back into bytes. A task that abends
// gives a Reply with no bytes and a zero header, so look at result before relying on the rest.
Reply call(Region& region, char request, int length) {
  TaskRequest req;
  req.tranid = "TKCB";
  req.code = StartCode::kTerminalData;
  // The input is the request character, a blank and the commarea length, such as "P 4000".
  req.input.data = std::string(1, request) + " " + std::to_string(length);
  Reply r;
  r.result = region.run(req);
  const std::string& hex = r.result.screen.text;  // the program sends the commarea in hexadecimal
  // Two digits make one byte, so "0A" gives 10; an empty text gives no bytes.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    r.bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  if (r.bytes.size() >= sizeof r.header) std::memcpy(&r.header, r.bytes.data(), sizeof r.header);
  return r;
}

// The records of a list in list order.
template <class T>
std::vector<const T*> listRecords(const area::Area& a, const area::ListDef& list) {
  std::vector<const T*> out;
  area::forEachRecord(a, list, [&](uint8_t* rec) {
    // These pointers lead into the area itself, not to copies: they show later changes and hold
    // only while the area is attached.
    out.push_back(reinterpret_cast<const T*>(rec));
    return true;
  });
  return out;
}

// Gives each test a region with its statistics area. A test passes its body to inRegion, which
// writes the definitions to the scratch directory, then opens the region, attaches the area and
// runs the body inside runChild.
class BinaryOutputTest : public ::testing::Test {
 protected:
  void inRegion(const std::function<void(Region&, const area::Area&)>& body) {
    host::Definitions d;
    std::string error;
    ASSERT_TRUE(host::loadDefinitions(KELVOR_SOURCE_DIR "/binout/testregion.toml", &d, &error))
        << error;
    ASSERT_TRUE(host::writeDefinitionFile(dir.path(), d, &error)) << error;
    // Set before runChild so that the program path is in place when the region opens; the test
    // programs' directory comes ahead of Kelvor's.
    setenv("ORVO_PROGRAMS", BINOUT_TEST_PROGRAMS ":" KELVOR_LIB_DIR, 1);
    int rc = testing_support::runChild([&] {
      Region region;
      std::string openError;
      if (!region.open(dir.path(), &openError)) {
        ADD_FAILURE() << openError;
        return 1;
      }
      area::Area a;
      if (area::attach(&a) != 0) {
        ADD_FAILURE() << "no statistics area";
        return 1;
      }
      // Eight characters, blank-padded and without a terminator. expectHeader looks for this same
      // text, which shows that KLVKCBIN took the id from the area.
      std::memcpy(a.header()->achApplid, "BINAPPL ", 8);
      body(region, a);
      area::detach(&a);
      // An ASSERT in the body leaves only the body, so the detach above still runs. The failure is
      // passed on as return code 1, which the check on rc turns into a failure of the test itself.
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(rc, 0);
  }

  // Runs transactions for the lists to hold several records: KLVN twice in processes of their
  // own and once here.
  static void someWork(Region& region) {
    TaskRequest req;
    req.tranid = "KLVN";
    region.runIsolated(req);
    region.runIsolated(req);
    region.run(req);
  }

  testing_support::ScopedNamespace ns{"bin"};
  testing_support::ScratchDir dir;
};

// Checks what holds for a good reply to any of the requests. It indexes the bytes directly, so the
// reply must hold at least the 48-byte header.
void expectHeader(const Reply& r, const area::Area& a, char request, char status, int records) {
  const klvkcbin::Header& h = r.header;
  EXPECT_FALSE(r.result.abended) << r.result.abendCode;
  EXPECT_EQ(std::string(h.achApplid, 8), "BINAPPL ");
  // The two task values differ so that a swap shows: KLVKCBIN copies achTaskValue2 to hostValue7A
  // and achTaskValue1 to hostValue76.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.hostValue7A), 4), "V7A.");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.hostValue76), 4), "V76.");
  EXPECT_EQ(h.chRequest, request);
  EXPECT_EQ(h.chStatus, status);
  EXPECT_EQ(h.usRecords, records);
  EXPECT_EQ(h.usBytesUsed, klvkcbin::commareaLength(static_cast<uint16_t>(records)));
  EXPECT_EQ(h.sMaxActive, a.header()->sMaxActive);
  // Exact equality works because KLVKCBIN stores the current time in the area's timeNow before it
  // subtracts timeStarted.
  EXPECT_EQ(h.secondsRunning, a.header()->timeNow - a.header()->timeStarted);
  EXPECT_GE(a.header()->timeNow, a.header()->timeStarted);
  for (int i = 32; i < 48; ++i) EXPECT_EQ(r.bytes[i], 0) << i;
  // Everything after the records is cleared (the program filled it with 0xAA).
  for (size_t i = h.usBytesUsed; i < r.bytes.size(); ++i) EXPECT_EQ(r.bytes[i], 0) << i;
}

TEST_F(BinaryOutputTest, TransactionRecordsFitOrAreLeftOut) {
  inRegion([](Region& region, const area::Area& a) {
    someWork(region);
    // Two ids that the definitions cannot hold: a control character and a byte above 0x7F.
    const uint8_t odd[] = {0x05, 'Q', 0x85, ' '};
    uint8_t key[area::kKeyLen];
    area::makeKey(key, reinterpret_cast<const char*>(odd), 4, "        ");
    auto* oddTran = a.as<area::TranRecord>(area::find_or_insert(a, area::kTranList, key));
    ASSERT_NE(oddTran, nullptr);
    // A run count above zero is needed, as transactionRecords passes over records with cRuns 0.
    oddTran->cRuns = 3;
    oddTran->msTotal = 30;
    oddTran->dSumSquares = 300.5;
    std::memcpy(oddTran->reserved60, "\x01\x02\x03\x04", 4);
    area::makeKey(key, "NRUN", 4, "        ");  // a defined transaction that never ran
    ASSERT_NE(area::find_or_insert(a, area::kTranList, key), 0u);

    // 4000 bytes have room for 29 records (48 + 136 x 29 = 3992), so nothing is left out.
    Reply all = call(region, 'P', 4000);
    std::vector<const area::TranRecord*> ran;
    for (auto* t : listRecords<area::TranRecord>(a, area::kTranList))
      if (t->cRuns != 0) ran.push_back(t);
    ASSERT_EQ(ran.size(), 3u);  // the odd id, KLVN, TKCB
    expectHeader(all, a, 'P', 'Y', 3);
    // The list's head is itself a TranRecord and carries the total; the list walk does not deliver
    // it as a transaction.
    EXPECT_EQ(all.header.cRuns, a.fixedAs<area::TranRecord>(area::kTranList.head)->cRuns);
    for (int n = 0; n < 3; ++n) {
      auto r = all.record<klvkcbin::TransactionStats>(n);
      const area::TranRecord* t = ran[n];
      // TKCB's own times can still change after KLVKCBIN has copied them, so they are compared for
      // the other ids only. Its run count is already raised while it runs.
      bool self = std::memcmp(t->link.key, "TKCB", 4) == 0;  // still running while read
      EXPECT_EQ(r.cRuns, t->cRuns) << n;
      if (!self) {
        EXPECT_EQ(r.msTotal, t->msTotal) << n;
        EXPECT_EQ(r.msMin, t->msMin) << n;
        EXPECT_EQ(r.msMax, t->msMax) << n;
        EXPECT_EQ(r.dSumSquares, t->dSumSquares) << n;
      }
      EXPECT_EQ(r.cAbends, t->cAbends) << n;
      EXPECT_EQ(r.cSyncpoints, t->cSyncpoints) << n;
      EXPECT_EQ(r.msSyncpoint, t->msSyncpoint) << n;
      EXPECT_EQ(r.cSyncFmOps, t->cSyncFmOps) << n;
    }
    auto first = all.record<klvkcbin::TransactionStats>(0);
    // 0x05 is below a blank and becomes "."; 0x85 passes unchanged because the key bytes are
    // compared as unsigned. The low first byte also sorts this id ahead of KLVN.
    EXPECT_EQ(std::string(first.achTranid, 4), ".Q\x85 ");
    EXPECT_EQ(first.cRuns, 3u);
    EXPECT_EQ(first.dSumSquares, 300.5);
    // The bytes 01 02 03 04 of reserved60, read as a little-endian number.
    EXPECT_EQ(first.reserved44, 0x04030201u);
    EXPECT_EQ(std::string(all.record<klvkcbin::TransactionStats>(1).achTranid, 4), "KLVN");
    EXPECT_EQ(all.record<klvkcbin::TransactionStats>(1).cRuns, 3u);

    // Room for k records takes k; one byte more than the header takes none.
    struct Case {
      int length, records;
      char status;
    };
    // One record needs 184 bytes, two need 320 and three 456. So 49 takes none, 184 takes one, 455
    // is a single byte short of the third, and 456 takes all three.
    for (Case k : {Case{49, 0, 'N'}, Case{klvkcbin::commareaLength(1), 1, 'N'},
                   Case{klvkcbin::commareaLength(2) + 135, 2, 'N'},
                   Case{klvkcbin::commareaLength(3), 3, 'Y'}}) {
      Reply r = call(region, 'P', k.length);
      ASSERT_EQ(r.bytes.size(), static_cast<size_t>(k.length));
      expectHeader(r, a, 'P', k.status, k.records);
      // Only the first two records are compared: the third is TKCB, whose figures change with
      // every call.
      for (int n = 0; n < k.records && n < 2; ++n)
        EXPECT_EQ(std::memcmp(r.bytes.data() + 48 + 136 * n, all.bytes.data() + 48 + 136 * n, 136),
                  0)
            << k.length << " record " << n;
    }
  });
}

TEST_F(BinaryOutputTest, ProcessRecordsShowEachProcess) {
  inRegion([](Region& region, const area::Area& a) {
    someWork(region);
    auto processes = listRecords<area::ProcessRecord>(a, area::kProcessList);
    ASSERT_GE(processes.size(), 3u);  // this one and the two that ran KLVN
    // An ended process whose highest task number is 0123456.
    auto pidOf = [](const area::ProcessRecord* p) {
      uint16_t pid;
      std::memcpy(&pid, p->link.key, 2);
      return pid;
    };
    area::ProcessRecord* ended = nullptr;
    // Picks the first process other than this one. It has ended, so a value planted in its record
    // is not overwritten by further work.
    for (auto* p : processes)
      if (ended == nullptr && pidOf(p) != dos::processId())
        ended = const_cast<area::ProcessRecord*>(p);
    ASSERT_NE(ended, nullptr);
    // The digits are 0 1 2 3 4 5 6 and the last nibble, C, is the sign. fromPacked drops the sign
    // and gives 123456.
    const uint8_t packed[4] = {0x01, 0x23, 0x45, 0x6C};
    std::memcpy(ended->achTaskHigh, packed, 4);

    Reply r = call(region, 'X', klvkcbin::commareaLength(20));
    // Gathered again so that the reply is compared with the list as it stands after the call. The
    // pointer in ended still matches, since records keep their place in the area.
    processes = listRecords<area::ProcessRecord>(a, area::kProcessList);
    expectHeader(r, a, 'X', 'Y', static_cast<int>(processes.size()));
    for (size_t n = 0; n < processes.size(); ++n) {
      auto x = r.record<klvkcbin::ProcessStats>(static_cast<int>(n));
      const area::ProcessRecord* p = processes[n];
      EXPECT_EQ(std::memcmp(x.key, p->link.key, 12), 0) << n;
      EXPECT_EQ(x.cTrans, p->cTrans) << n;
      EXPECT_EQ(x.usPriority, p->usPriority) << n;
      bool self = pidOf(p) == dos::processId();
      if (self) {
        // Read while TKCB had LINKed to KLVKCBIN.
        EXPECT_EQ(std::string(x.achTranid, 4), "TKCB");
        // An ASSERT, as the next checks read stack entries 0 and 1: the user program, then
        // KLVKCBIN on top of it.
        ASSERT_EQ(x.sProgDepth, 2);
        EXPECT_EQ(std::string(x.achProg[0], 8), "TSTKCBIN");
        EXPECT_EQ(std::string(x.achProg[1], 8), "KLVKCBIN");
        // Busy time can go on growing after the copy was taken, so the record may only lag behind
        // the area.
        EXPECT_LE(x.msBusy, p->msBusy);
      } else {
        EXPECT_EQ(x.msTrans, p->msTrans) << n;
        EXPECT_EQ(x.msBusy, p->msBusy) << n;
        EXPECT_EQ(x.sProgDepth, p->sProgDepth) << n;
        EXPECT_EQ(std::memcmp(x.achTranid, p->achTranid, 4), 0) << n;
      }
      // Stack entries beyond the depth are zero.
      for (int j = std::max<int>(x.sProgDepth, 0); j < 9; ++j)
        EXPECT_EQ(std::string(x.achProg[j], 8), std::string(8, '\0')) << n;
      if (p == ended) {
        EXPECT_EQ(x.taskHigh, 123456u);
      }
    }
  });
}

TEST_F(BinaryOutputTest, ClockRecordsOnlyOnceClocksWereUsed) {
  inRegion([](Region& region, const area::Area& a) {
    someWork(region);
    // KLVN and TKCB have run but started no clock. No record is due, so none is left out and the
    // status stays 'Y'.
    Reply none = call(region, 'E', klvkcbin::commareaLength(5));
    expectHeader(none, a, 'E', 'Y', 0);

    TaskRequest sample;
    sample.tranid = "KLVA";
    // KLVA is expected to end in an abend; its clock figures remain in the area and are reported
    // all the same.
    EXPECT_TRUE(region.run(sample).abended);
    Reply r = call(region, 'E', klvkcbin::commareaLength(5));
    expectHeader(r, a, 'E', 'Y', 1);
    auto c = r.record<klvkcbin::ClockStats>(0);
    uint8_t key[area::kKeyLen];
    area::makeKey(key, "KLVA", 4, "        ");
    auto* t = a.as<area::TranRecord>(area::find(a, area::kTranList, key));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(c.achTranid, 4), "KLVA");
    EXPECT_EQ(c.cRuns, 1u);
    // 16 bytes cover the four 32-bit counters, one for each clock.
    EXPECT_EQ(std::memcmp(c.cClockStarts, t->cClockStarts, 16), 0);
    EXPECT_EQ(std::memcmp(c.cClockStops, t->cClockStops, 16), 0);
    EXPECT_EQ(std::memcmp(c.msClockTotal, t->msClockTotal, 16), 0);
    // Index 2 is clock 3, started twice; index 1 is clock 2, stopped once.
    EXPECT_EQ(c.cClockStarts[2], 2u);
    EXPECT_EQ(c.cClockStops[1], 1u);
  });
}

TEST_F(BinaryOutputTest, ShortCommareaAndUnknownRequestAbend) {
  inRegion([](Region& region, const area::Area&) {
    struct Case {
      char request;
      int length;
      const char* code;
      const char* line;
    };
    // 48 is the longest length refused, as a bare header leaves no room for data. A length of 1
    // does not even reach the request at byte 30, so length is tested before the request is read.
    // 'p' shows that case matters.
    const Case cases[] = {
        {'P', 48, "KLVL",
         "Commarea passed to Kelvor binary statistics output too short for header"},
        {'X', 1, "KLVL", "Commarea passed to Kelvor binary statistics output too short for header"},
        {'Z', 200, "KLVQ", "Invalid request parameter passed to Kelvor binary output "},
        {'p', 200, "KLVQ", "Invalid request parameter passed to Kelvor binary output "},
    };
    for (const Case& k : cases) {
      Reply r = call(region, k.request, k.length);
      EXPECT_TRUE(r.result.abended) << k.length;
      EXPECT_EQ(r.result.abendCode, k.code);
      EXPECT_EQ(r.result.screen.text, "");  // the user program was ended with the task
      const auto& console = region.console();
      // The console keeps growing over the cases, so only its last two lines are checked:
      // KLVKCBIN's message, then the engine's.
      ASSERT_GE(console.size(), 2u);
      EXPECT_EQ(console[console.size() - 2], k.line);
      EXPECT_EQ(console.back(),
                std::string("ORVO task TKCB abended with code ") + k.code + " in program KLVKCBIN");
    }
  });
}

// Without the statistics area, played by a host of the test: the console lines, the abend,
// and when the ABEND fails, the run goes on as far as it can and returns.
TEST(BinaryOutput, MissingSegmentsAbend) {
  testing_support::ScopedNamespace ns{"binx"};
  uint8_t commarea[200] = {};
  commarea[30] = 'P';
  const char* const secondary = "Addressability lost to Kelvor secondary shared storage lost";
  const char* const primary = "Addressability lost to Kelvor shared storage lost";

  // This host lets the ABEND succeed, so the run ends at the first missing segment and the primary
  // one is never asked for.
  testing_support::TestHost ends;
  EXPECT_EQ(ends.run("KLVKCBIN", commarea, sizeof commarea), -1);
  EXPECT_EQ(ends.console, std::vector<std::string>{secondary});
  EXPECT_EQ(ends.abendCode, "KLVS");
  EXPECT_EQ(ends.commands.back(), frame::fn::kAbend);
  EXPECT_EQ(ends.options.back(), "      A         ");

  testing_support::TestHost goesOn;
  // Only ABEND is refused. abendWith then returns, the primary segment is found missing too, the
  // commarea is skipped because base is null, and the run ends with RETURN.
  goesOn.answer = [](frame::CommandBlock* b) {
    if (b->usCommand == frame::fn::kAbend) b->ulResponse = frame::response::kInvreq;
  };
  EXPECT_EQ(goesOn.run("KLVKCBIN", commarea, sizeof commarea), -1);
  EXPECT_EQ(goesOn.console, (std::vector<std::string>{secondary, primary}));
  EXPECT_EQ(goesOn.commands.back(), frame::fn::kReturn);
  EXPECT_EQ(commarea[31], 0);  // nothing written

  // STATSAREA2 alone.
  uint16_t sel2;
  // With the secondary segment present the first lookup succeeds, so only the primary message
  // appears.
  ASSERT_EQ(dos::allocShrSeg(area::kStatsArea2Name, 0, &sel2), 0);
  testing_support::TestHost second;
  EXPECT_EQ(second.run("KLVKCBIN", commarea, sizeof commarea), -1);
  EXPECT_EQ(second.console, std::vector<std::string>{primary});
  EXPECT_EQ(second.abendCode, "KLVS");
  dos::freeSeg(sel2);
}

// An unknown request finds the header written before the abend.
TEST(BinaryOutput, UnknownRequestLeavesTheHeader) {
  testing_support::ScopedNamespace ns{"binq"};
  testing_support::TestArea area(1000);
  std::memcpy(area.a.header()->achApplid, "QAPPL   ", 8);
  uint8_t commarea[200];
  // The filler makes the clearing visible: a byte KLVKCBIN failed to reset would still read 0xAA.
  std::memset(commarea, 0xAA, sizeof commarea);
  commarea[30] = 'Q';
  // The commarea belongs to the test here, so it can be read after the abend; under the engine the
  // user program ends before sending it.
  testing_support::TestHost host;
  EXPECT_EQ(host.run("KLVKCBIN", commarea, sizeof commarea), -1);
  EXPECT_EQ(host.abendCode, "KLVQ");
  klvkcbin::Header h;
  std::memcpy(&h, commarea, sizeof h);
  EXPECT_EQ(std::string(h.achApplid, 8), "QAPPL   ");
  // fill saves the request before it clears the commarea and then puts it back.
  EXPECT_EQ(h.chRequest, 'Q');
  // Status, count and length get their values for an empty output before the request is examined,
  // so an unknown one still shows 'Y', 0 and 48.
  EXPECT_EQ(h.chStatus, 'Y');
  EXPECT_EQ(h.usRecords, 0);
  EXPECT_EQ(h.usBytesUsed, 48);
  for (size_t i = 48; i < sizeof commarea; ++i) EXPECT_EQ(commarea[i], 0) << i;
}

}  // namespace
