// The record manager's get equal and insert on a 100,000-record file through the request
// entry, beside LMDB's own mdb_get and mdb_put on the same data with the same environment
// flags (a reused read transaction per get, a committed write transaction per put).
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "recmgr/recmgr.h"

namespace {

// Loads the same even-numbered keys into a record manager file and a raw LMDB environment, then
// times gets and inserts against each. Both stores live in one Files object, built on first use
// and shared by the four paired benchmarks; the gets are registered first, so in a full run they
// see the stores before the inserts add odd keys. The unit-of-work benchmark stands apart, with
// new files of its own on each call.
constexpr int kRecords = 100000;
constexpr uint16_t kRecordLength = 64;
constexpr uint16_t kKeyLength = 8;

// Fills all 64 bytes: the key in bytes 0 to 7, the payload text in 16 to 36, blanks elsewhere.
// Zero padding makes byte order agree with number order; i must stay below 100,000,000 or its last
// digits are cut off.
void makeRecord(char* r, uint32_t i) {
  std::memset(r, ' ', kRecordLength);
  char key[9];
  std::snprintf(key, sizeof key, "%08u", i);
  std::memcpy(r, key, kKeyLength);
  std::memcpy(r + 16, "payload of the record", 21);
}

struct Files {
  Files() {
    char tmpl[] = "/tmp/kelvor-rmbench-XXXXXX";
    dir = mkdtemp(tmpl);
    stand = dir + "/stand.dat";
    recmgr::CreateSpec spec{kRecordLength, 0, kKeyLength, 0};
    uint16_t len = sizeof spec;
    recmgr::btrcall(recmgr::kCreate, nullptr, &spec, &len, stand.data(), 0, -1);
    recmgr::btrcall(recmgr::kOpen, pos, nullptr, nullptr, stand.data(), 0, -1);
    recmgr::btrcall(recmgr::kBeginTransaction, nullptr, nullptr, nullptr, nullptr, 0, -1);
    char r[kRecordLength];
    for (uint32_t i = 0; i < kRecords; ++i) {
      makeRecord(r, i * 2);
      len = kRecordLength;
      if (recmgr::btrcall(recmgr::kInsert, pos, r, &len, nullptr, 0, -1) != recmgr::kOk)
        std::abort();
    }
    if (recmgr::btrcall(recmgr::kEndTransaction, nullptr, nullptr, nullptr, nullptr, 0, -1) != 0)
      std::abort();

    // The raw environment gets the stand-in's map size.
    recmgr::StatResult st;
    len = sizeof st;
    recmgr::btrcall(recmgr::kStat, pos, &st, &len, nullptr, 0, -1);
    std::string raw = dir + "/raw.dat";
    mdb_env_create(&env);
    mdb_env_set_maxdbs(env, 2);
    mdb_env_set_mapsize(env, size_t{st.mapPages} * st.pageSize);
    mdb_env_open(env, raw.c_str(), MDB_NOSUBDIR | MDB_NOSYNC | MDB_NOTLS, 0644);
    MDB_txn* txn;
    mdb_txn_begin(env, nullptr, 0, &txn);
    // The handle outlives this transaction only because the transaction commits below; the reader
    // and the later puts use it without opening the database again.
    mdb_dbi_open(txn, "records", MDB_CREATE, &dbi);
    for (uint32_t i = 0; i < kRecords; ++i) {
      makeRecord(r, i * 2);
      MDB_val k{kKeyLength, r}, v{kRecordLength, r};
      if (mdb_put(txn, dbi, &k, &v, 0) != MDB_SUCCESS) std::abort();
    }
    if (mdb_txn_commit(txn) != MDB_SUCCESS) std::abort();
    mdb_txn_begin(env, nullptr, MDB_RDONLY, &reader);
    // Reset drops the snapshot but keeps the reader for mdb_txn_renew, so between gets it holds no
    // old pages back from reuse by the puts.
    mdb_txn_reset(reader);
  }
  ~Files() {
    recmgr::btrcall(recmgr::kClose, pos, nullptr, nullptr, stand.data(), 0, -1);
    // LMDB wants every transaction ended before its environment is closed, the reset reader
    // included.
    mdb_txn_abort(reader);
    mdb_env_close(env);
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  std::string dir, stand;
  uint8_t pos[recmgr::kPositionBlockSize] = {};
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  MDB_txn* reader = nullptr;
};

Files& files() {
  static Files f;
  return f;
}

void BM_GetEqualThroughRequestEntry(benchmark::State& state) {
  Files& f = files();
  char r[kRecordLength], key[9];
  uint32_t i = 0;
  for (auto _ : state) {
    // 7919 shares no factor with 100,000, so the keys scatter over the file and each is reached
    // once before the first repeat: i = 1 gives 00015838, i = 13 wraps round to 00005894. Overflow
    // of the 32-bit product does no harm, as the remainder stays below kRecords.
    std::snprintf(key, sizeof key, "%08u", (i++ * 7919u % kRecords) * 2);
    uint16_t len = kRecordLength;
    if (recmgr::btrcall(recmgr::kGetEqual, f.pos, r, &len, key, 0, -1) != recmgr::kOk) {
      state.SkipWithError("get failed");
      break;
    }
  }
}
BENCHMARK(BM_GetEqualThroughRequestEntry);

void BM_GetEqualRawLmdb(benchmark::State& state) {
  Files& f = files();
  char r[kRecordLength], key[9];
  uint32_t i = 0;
  for (auto _ : state) {
    std::snprintf(key, sizeof key, "%08u", (i++ * 7919u % kRecords) * 2);
    mdb_txn_renew(f.reader);
    MDB_val k{kKeyLength, key}, v;
    int rc = mdb_get(f.reader, f.dbi, &k, &v);
    // mv_data points into the memory map and is valid only while the transaction is live, so the
    // copy must come before the reset.
    if (rc == MDB_SUCCESS) std::memcpy(r, v.mv_data, v.mv_size);
    mdb_txn_reset(f.reader);
    if (rc != MDB_SUCCESS) {
      state.SkipWithError(mdb_strerror(rc));
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GetEqualRawLmdb);

void BM_InsertThroughRequestEntry(benchmark::State& state) {
  Files& f = files();
  char r[kRecordLength];
  static uint32_t next = 1;  // odd keys are free
  for (auto _ : state) {
    makeRecord(r, next);
    next += 2;
    uint16_t len = kRecordLength;
    if (recmgr::btrcall(recmgr::kInsert, f.pos, r, &len, nullptr, 0, -1) != recmgr::kOk)
      state.SkipWithError("insert failed");
  }
}
BENCHMARK(BM_InsertThroughRequestEntry)->Iterations(20000);

void BM_PutRawLmdb(benchmark::State& state) {
  Files& f = files();
  char r[kRecordLength];
  // Static, so that a repeated call goes on with new keys instead of meeting those it has already
  // put.
  static uint32_t next = 1;
  for (auto _ : state) {
    makeRecord(r, next);
    next += 2;
    MDB_txn* txn;
    int rc = mdb_txn_begin(f.env, nullptr, 0, &txn);
    if (rc != MDB_SUCCESS) {
      state.SkipWithError((std::string("begin: ") + mdb_strerror(rc)).c_str());
      break;
    }
    MDB_val k{kKeyLength, r}, v{kRecordLength, r};
    // With MDB_NOOVERWRITE a key already present gives MDB_KEYEXIST and ends the run, so no update
    // is timed as an insert.
    rc = mdb_put(txn, f.dbi, &k, &v, MDB_NOOVERWRITE);
    // Commit frees the transaction even when it fails, so the abort is only for a failed put.
    if (rc == MDB_SUCCESS)
      rc = mdb_txn_commit(txn);
    else
      mdb_txn_abort(txn);
    if (rc != MDB_SUCCESS) {
      state.SkipWithError(mdb_strerror(rc));
      break;
    }
  }
}
BENCHMARK(BM_PutRawLmdb)->Iterations(20000);

// A unit of work of one insert in each of one or two small files, committed (flushed) at its
// end: the two-file unit pays for its journal copies.
void BM_UnitOfWork(benchmark::State& state) {
  char tmpl[] = "/tmp/kelvor-rmbench-uow-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  int files = static_cast<int>(state.range(0));
  // Room for two files, so the benchmark's argument must not exceed 2.
  uint8_t pos[2][recmgr::kPositionBlockSize] = {};
  for (int i = 0; i < files; ++i) {
    std::string path = dir + "/f" + std::to_string(i) + ".dat";
    recmgr::CreateSpec spec{kRecordLength, 0, kKeyLength, 0};
    uint16_t len = sizeof spec;
    recmgr::btrcall(recmgr::kCreate, nullptr, &spec, &len, path.data(), 0, -1);
    recmgr::btrcall(recmgr::kOpen, pos[i], nullptr, nullptr, path.data(), 0, -1);
  }
  char r[kRecordLength];
  // Can start at 0 on each call because the files are new; 500 iterations insert keys 0 to 499.
  uint32_t next = 0;
  for (auto _ : state) {
    recmgr::btrcall(recmgr::kBeginTransaction, nullptr, nullptr, nullptr, nullptr, 0, -1);
    makeRecord(r, next++);
    for (int i = 0; i < files; ++i) {
      uint16_t len = kRecordLength;
      recmgr::btrcall(recmgr::kInsert, pos[i], r, &len, nullptr, 0, -1);
    }
    if (recmgr::btrcall(recmgr::kEndTransaction, nullptr, nullptr, nullptr, nullptr, 0, -1) != 0)
      state.SkipWithError("commit failed");
  }
  for (int i = 0; i < files; ++i) {
    std::string path = dir + "/f" + std::to_string(i) + ".dat";
    recmgr::btrcall(recmgr::kClose, pos[i], nullptr, nullptr, path.data(), 0, -1);
  }
  std::string rm = "rm -rf '" + dir + "'";
  if (std::system(rm.c_str()) != 0) state.SkipWithError("cleanup failed");
}
BENCHMARK(BM_UnitOfWork)->Arg(1)->Arg(2)->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
