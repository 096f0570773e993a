// The record manager's request entry on LMDB.
//
// Each open location is one LMDB environment (MDB_NOSUBDIR) with two databases: "records",
// keyed by the record's key bytes, and "meta", holding the file's layout and what it took of
// units of work over several files. Environments are shared by every position block of the
// process that opens the same location (LMDB allows one environment per file and process).
// Writes outside a transaction commit at once without a disk flush (LMDB keeps the file
// consistent; the flush comes at the end of a transaction and at close); within a transaction
// each file gets one write transaction, committed and flushed at its end. A transaction that
// wrote several files is journalled (journal.h) before its files commit, so it stands whole or
// not at all whenever the process dies.
#include "recmgr/recmgr.h"

#include <fcntl.h>
#include <lmdb.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frame/fields.h"
#include "recmgr/journal.h"
#include "recmgr/verify.h"

namespace recmgr {
namespace {

constexpr uint32_t kMagic = 0x314D524B;  // "KRM1"
// The map is address space, not disk: a file takes only the pages it uses. A generous map lets
// a transaction grow a file without remapping, which LMDB cannot do inside a transaction.
constexpr size_t kInitialMapSize = size_t{1} << 30;
constexpr char kMetaKey[] = "layout";
// u64: the number of the last journalled unit the file took; a new unit is numbered above it.
constexpr char kAppliedKey[] = "applied";
// "unit" and a u64 n: the identity (u64, journal::identity) of the journalled unit numbered n
// that the file took, kept until every file of the unit has it.
constexpr char kUnitKeyTag[4] = {'u', 'n', 'i', 't'};
// u64: the file's applied number when it kept its first record of a unit (a file written before
// records were kept has none, and only its applied number tells what it took up to there).
constexpr char kRecordsAfterKey[] = "records-after";
// An LMDB data file begins with a meta page: a 16-byte page header, then the magic and the
// data version.
constexpr size_t kLmdbMagicOffset = 16;
constexpr uint32_t kLmdbMagic = 0xBEEFC0DE;
constexpr uint32_t kLmdbDataVersion = 1;

// What the caller's position block holds.
struct Position {
  uint32_t magic;
  uint32_t fileIndex;
  uint32_t generation;
  uint16_t positioned;
  uint16_t keyLength;
  uint8_t key[kMaxKeyLength];
  uint8_t reserved[kPositionBlockSize - 16 - kMaxKeyLength];
};
static_assert(sizeof(Position) == kPositionBlockSize);

struct File {
  std::string path;
  MDB_env* env = nullptr;
  MDB_dbi records = 0;
  MDB_dbi meta = 0;
  CreateSpec spec{};
  int opens = 0;
  uint32_t generation = 0;
  MDB_txn* readTxn = nullptr;   // kept reset between requests
  MDB_txn* writeTxn = nullptr;  // the file's part of a running transaction
  bool wrote = false;           // the running transaction changed the file

  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Ends what runs on the file (a running transaction rolls back) and closes its environment.
  ~File() {
    if (env == nullptr) return;
    if (writeTxn != nullptr) mdb_txn_abort(writeTxn);
    if (readTxn != nullptr) mdb_txn_abort(readTxn);
    mdb_env_close(env);
  }
};

std::vector<std::unique_ptr<File>> gFiles;
uint32_t gGeneration = 0;
bool gInTransaction = false;
// The writes of the running transaction, in order (file = index into gFiles), for the journal.
std::vector<journal::Write> gWrites;
// Units whose copy the running transaction found beside a file that took them, and may replace
// with its own copy: finished when the transaction has ended (finishUnit).
std::vector<journal::Unit> gFound;
// What the last end of a transaction could not commit.
CommitFailure gCommitFailure;

// Keeps the first failure of an end of transaction; returns the status kept.
int16_t commitFailed(const std::string& location, int16_t status) {
  if (gCommitFailure.status == kOk) gCommitFailure = {location, status};
  return gCommitFailure.status;
}

// A forked child must not touch its parent's environments: it starts with none.
void forgetAfterFork() {
  for (auto& f : gFiles)
    static_cast<void>(f.release());  // left open: closing would hurt the parent
  gFiles.clear();
  gInTransaction = false;
  gWrites.clear();
  gFound.clear();
}
[[maybe_unused]] const int kForkHook = pthread_atfork(nullptr, nullptr, forgetAfterFork);

// A process that ends with files open (a program calling exit(), say) closes them on its way
// out: a transaction still running is rolled back, what was written outside one is flushed.
struct CloseAtExit {
  ~CloseAtExit() {
    for (auto& f : gFiles)
      if (f) mdb_env_sync(f->env, 1);
    gFiles.clear();
  }
} gCloseAtExit;

int16_t statusOf(int rc) {
  switch (rc) {
    case MDB_SUCCESS: return kOk;
    case MDB_NOTFOUND: return kKeyNotFound;
    case MDB_KEYEXIST: return kDuplicateKey;
    case MDB_INVALID:
    case MDB_CORRUPTED:
    case MDB_PAGE_NOTFOUND:
    case MDB_VERSION_MISMATCH:
    case MDB_INCOMPATIBLE:
    case MDB_BAD_DBI: return kNotRecordManagerFile;
    case MDB_READERS_FULL:
    case EBUSY:
    case EAGAIN: return kFileInUse;
    case ENOENT: return kFileNotFound;
    default: return kIoError;
  }
}

// The location in a key buffer: up to the NUL or the field's end, trailing blanks dropped.
// Locations also come in the system's notation, .\DATA\F1: a backslash separates
// directories as a slash does.
std::string locationOf(const void* key, uint16_t keyLength) {
  std::string location = frame::fieldText(key, keyLength != 0 ? keyLength : kMaxLocation);
  std::replace(location.begin(), location.end(), '\\', '/');
  return location;
}

// True when the file at path starts with an LMDB meta page.
bool looksLikeLmdb(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  uint32_t head[2] = {};
  bool ok = pread(fd, head, sizeof head, kLmdbMagicOffset) == sizeof head &&
            head[0] == kLmdbMagic && head[1] == kLmdbDataVersion;
  ::close(fd);
  return ok;
}

// True when the file holds every page its meta page counts: LMDB maps the file and would die
// of SIGBUS reading a page past a truncated end.
bool holdsItsPages(MDB_env* env, const std::string& path) {
  MDB_envinfo info;
  MDB_stat ms;
  struct stat st;
  if (mdb_env_info(env, &info) != MDB_SUCCESS || mdb_env_stat(env, &ms) != MDB_SUCCESS ||
      ::stat(path.c_str(), &st) != 0)
    return false;
  return (static_cast<uint64_t>(info.me_last_pgno) + 1) * ms.ms_psize <=
         static_cast<uint64_t>(st.st_size);
}

// Opens the environment of an existing file (with its layout), or creates one.
int16_t openEnvironment(const std::string& path, bool create, const CreateSpec* spec,
                        std::unique_ptr<File>* out) {
  struct stat st;
  bool exists = stat(path.c_str(), &st) == 0;
  if (!create && !exists) return kFileNotFound;
  if (create && exists) return kFileExists;
  if (exists && !S_ISREG(st.st_mode)) return kNotRecordManagerFile;
  // Anything that does not begin as an LMDB file is refused before LMDB opens it, so that
  // nothing is created beside it (the -lock file) and nothing is written into it.
  if (exists && !looksLikeLmdb(path)) return kNotRecordManagerFile;

  auto f = std::make_unique<File>();
  f->path = path;
  int rc = mdb_env_create(&f->env);
  if (rc != MDB_SUCCESS) return statusOf(rc);
  mdb_env_set_maxdbs(f->env, 2);
  size_t mapSize = kInitialMapSize;
  if (exists && static_cast<size_t>(st.st_size) > mapSize / 2)
    mapSize = static_cast<size_t>(st.st_size) * 2;
  mdb_env_set_mapsize(f->env, mapSize);
  rc = mdb_env_open(f->env, path.c_str(), MDB_NOSUBDIR | MDB_NOSYNC | MDB_NOTLS, 0644);
  if (rc != MDB_SUCCESS) {
    f.reset();  // closed before what the open made goes
    if (create) {
      std::remove(path.c_str());
      std::remove((path + "-lock").c_str());
    }
    if (rc == ENOENT) return kFileNotFound;
    return rc == EACCES ? static_cast<int16_t>(kIoError) : statusOf(rc);
  }
  if (exists && !holdsItsPages(f->env, path)) return kNotRecordManagerFile;
  if (exists) {
    // The trees are checked with reads before anything walks them through the map, on the
    // snapshot a read transaction holds (a later one when writers moved on meanwhile).
    verify::Result result = verify::Result::kMovedOn;
    for (int attempt = 0; attempt < 16 && result == verify::Result::kMovedOn; ++attempt) {
      MDB_txn* snapshot = nullptr;
      if (mdb_txn_begin(f->env, nullptr, MDB_RDONLY, &snapshot) != MDB_SUCCESS) break;
      result = verify::lmdbFile(path, mdb_txn_id(snapshot));
      mdb_txn_abort(snapshot);
    }
    if (result != verify::Result::kSound) return kNotRecordManagerFile;
  }

  MDB_txn* txn = nullptr;
  rc = mdb_txn_begin(f->env, nullptr, create ? 0 : MDB_RDONLY, &txn);
  MDB_dbi& meta = f->meta;
  if (rc == MDB_SUCCESS) rc = mdb_dbi_open(txn, "meta", create ? MDB_CREATE : 0, &meta);
  if (rc == MDB_SUCCESS) rc = mdb_dbi_open(txn, "records", create ? MDB_CREATE : 0, &f->records);
  MDB_val k{sizeof kMetaKey, const_cast<char*>(kMetaKey)};
  if (rc == MDB_SUCCESS && create) {
    MDB_val v{sizeof *spec, const_cast<CreateSpec*>(spec)};
    rc = mdb_put(txn, meta, &k, &v, 0);
    if (rc == MDB_SUCCESS) {
      rc = mdb_txn_commit(txn);
      txn = nullptr;
    }
    if (rc == MDB_SUCCESS) f->spec = *spec;
  } else if (rc == MDB_SUCCESS) {
    MDB_val v;
    rc = mdb_get(txn, meta, &k, &v);
    if (rc == MDB_SUCCESS && v.mv_size == sizeof(CreateSpec))
      std::memcpy(&f->spec, v.mv_data, sizeof f->spec);
    else
      rc = MDB_INVALID;  // an LMDB file, but not one of ours
  }
  // Database handles opened in a transaction survive only its commit.
  if (txn != nullptr) {
    if (rc == MDB_SUCCESS)
      rc = mdb_txn_commit(txn);
    else
      mdb_txn_abort(txn);
  }
  if (rc == MDB_NOTFOUND) rc = MDB_INVALID;
  if (rc != MDB_SUCCESS) return statusOf(rc);
  *out = std::move(f);
  return kOk;
}

File* fileOf(Position* pos) {
  if (pos->magic != kMagic || pos->fileIndex >= gFiles.size()) return nullptr;
  File* f = gFiles[pos->fileIndex].get();
  if (f == nullptr || f->generation != pos->generation) return nullptr;
  return f;
}

// A read transaction for one request: the file's write transaction when a transaction is
// running, else its reset read transaction renewed.
int beginRead(File* f, MDB_txn** txn) {
  if (f->writeTxn != nullptr) {
    *txn = f->writeTxn;
    return MDB_SUCCESS;
  }
  int rc;
  if (f->readTxn != nullptr) {
    rc = mdb_txn_renew(f->readTxn);
  } else {
    rc = mdb_txn_begin(f->env, nullptr, MDB_RDONLY, &f->readTxn);
  }
  if (rc == MDB_MAP_RESIZED) {
    // Another process grew the file: take the new size and try once more.
    if (f->readTxn != nullptr) {
      mdb_txn_abort(f->readTxn);
      f->readTxn = nullptr;
    }
    mdb_env_set_mapsize(f->env, 0);
    rc = mdb_txn_begin(f->env, nullptr, MDB_RDONLY, &f->readTxn);
  }
  *txn = f->readTxn;
  return rc;
}

void endRead(File* f, MDB_txn* txn) {
  if (txn == f->readTxn && txn != nullptr) mdb_txn_reset(txn);
}

// Begins a write transaction on the file (LMDB's writer lock), taking a size another process
// gave the file first.
int beginWrite(File* f, MDB_txn** txn) {
  int rc = mdb_txn_begin(f->env, nullptr, 0, txn);
  if (rc == MDB_MAP_RESIZED) {
    mdb_env_set_mapsize(f->env, 0);
    rc = mdb_txn_begin(f->env, nullptr, 0, txn);
  }
  return rc;
}

void settleJournal(const std::string& path);
int16_t beginSettled(File* f, MDB_txn** txn);

// Whether this process holds the writer lock of a file other than f (inside a unit of work).
bool holdsAnotherWriter(const File* f) {
  for (const auto& g : gFiles)
    if (g && g.get() != f && g->writeTxn != nullptr) return true;
  return false;
}

// At the first open of a file in the process, outside a unit of work that holds other files'
// writer locks: a unit of work left half-committed by a process that died is settled, so that
// readers see it whole. Settling takes the writer locks of the unit's files, so a process that
// holds another file's lock never settles this way (it would take them in an order other
// processes do not expect, and two such processes would wait for each other). Writes check
// again under the file's own lock (beginSettled).
void settlePending(File* f) {
  if (journal::copyExists(f->path) && !holdsAnotherWriter(f)) settleJournal(f->path);
}

// Runs one write: within the file's part of a transaction, or in a transaction of its own that
// commits at once. A full map is grown and the write tried again.
template <class Write>
int16_t runWrite(File* f, Write write) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    MDB_txn* txn = f->writeTxn;
    bool own = txn == nullptr;
    int rc = MDB_SUCCESS;
    if (own) {
      int16_t st = beginSettled(f, &txn);
      if (st != kOk) return st;
    }
    rc = write(txn);
    if (own) {
      if (rc == MDB_SUCCESS) {
        rc = mdb_txn_commit(txn);
      } else {
        mdb_txn_abort(txn);
      }
    }
    if (rc != MDB_MAP_FULL || !own) {
      if (rc == MDB_MAP_FULL) return kIoError;  // a transaction's writes cannot be replayed
      return statusOf(rc);
    }
    MDB_envinfo info;
    mdb_env_info(f->env, &info);
    if (f->readTxn != nullptr) {
      mdb_txn_abort(f->readTxn);
      f->readTxn = nullptr;
    }
    if (mdb_env_set_mapsize(f->env, info.me_mapsize * 2) != MDB_SUCCESS) return kIoError;
  }
  return kIoError;
}

// ---- units of work over several files ----
//
// A file takes a journalled unit in one write transaction that stores the unit's writes, the
// file's record of the unit (under the unit's number, holding its identity) and the unit's
// number as the file's applied number. Numbers tell units apart only within a file (a unit is
// numbered one above the highest its files applied, so each file takes units in rising
// numbers): a unit over other files, or over a file that never saw a dead unit's copy, may
// share a number with it. Whether a file took a unit is therefore asked of its record with the
// unit's identity. The records stay until every file of the unit has it, so that a settling of
// a copy left anywhere finds the unit standing; then each file's copy goes, and after it the
// record (retireUnit). No file shows the copy of a unit it took without the record, so a
// settling never applies a unit again to a file that took it.

MDB_val metaKey(const char* name) { return {std::strlen(name) + 1, const_cast<char*>(name)}; }

// The key of a file's record of the unit numbered n: "unit" and the number's 8 bytes.
struct UnitKey {
  explicit UnitKey(uint64_t n) {
    std::memcpy(bytes, kUnitKeyTag, sizeof kUnitKeyTag);
    std::memcpy(bytes + sizeof kUnitKeyTag, &n, sizeof n);
  }
  MDB_val val() { return {sizeof bytes, bytes}; }
  char bytes[sizeof kUnitKeyTag + sizeof(uint64_t)];
};

// Reads a u64 of the file's meta database; false when there is none.
bool getNumber(File* f, MDB_txn* txn, MDB_val key, uint64_t* n) {
  MDB_val v;
  if (mdb_get(txn, f->meta, &key, &v) != MDB_SUCCESS || v.mv_size != sizeof *n) return false;
  std::memcpy(n, v.mv_data, sizeof *n);
  return true;
}

int putNumber(File* f, MDB_txn* txn, MDB_val key, uint64_t n) {
  MDB_val v{sizeof n, &n};
  return mdb_put(txn, f->meta, &key, &v, 0);
}

uint64_t appliedIn(File* f, MDB_txn* txn) {
  uint64_t n = 0;
  getNumber(f, txn, metaKey(kAppliedKey), &n);
  return n;
}

// Stores in txn that the file takes the unit numbered n of this identity: its record, and n as
// the applied number (never lowered). The first record a file keeps also keeps the applied
// number the file had until then (see took).
int noteTaken(File* f, MDB_txn* txn, uint64_t n, uint64_t identity) {
  uint64_t applied = appliedIn(f, txn), after;
  int rc = MDB_SUCCESS;
  if (!getNumber(f, txn, metaKey(kRecordsAfterKey), &after))
    rc = putNumber(f, txn, metaKey(kRecordsAfterKey), applied);
  UnitKey key(n);
  if (rc == MDB_SUCCESS) rc = putNumber(f, txn, key.val(), identity);
  if (rc == MDB_SUCCESS && n > applied) rc = putNumber(f, txn, metaKey(kAppliedKey), n);
  return rc;
}

// Whether the file took the unit numbered n of this identity, by what txn shows: its record of
// the number names the unit. Without one, a unit numbered within the applied number the file
// had before it kept records was taken when that number reached n: a unit from before records
// were kept reads as it did then. A unit numbered above it was numbered while records were
// kept: the file lacks it, or took it and has retired it (its copy went first).
bool took(File* f, MDB_txn* txn, uint64_t n, uint64_t identity) {
  UnitKey key(n);
  uint64_t recorded, after;
  if (getNumber(f, txn, key.val(), &recorded)) return recorded == identity;
  if (!getNumber(f, txn, metaKey(kRecordsAfterKey), &after)) after = appliedIn(f, txn);
  return n <= after;
}

// Applies the unit's writes to its file `index` in txn and notes that the file took it.
int applyUnit(File* f, MDB_txn* txn, const journal::Unit& u, uint32_t index, uint64_t identity) {
  for (const journal::Write& w : u.writes) {
    if (w.file != index) continue;
    MDB_val k{w.key.size(), const_cast<char*>(w.key.data())};
    MDB_val v{w.value.size(), const_cast<char*>(w.value.data())};
    int rc = w.kind == journal::kPut ? mdb_put(txn, f->records, &k, &v, 0)
                                     : mdb_del(txn, f->records, &k, nullptr);
    if (rc == MDB_NOTFOUND) rc = MDB_SUCCESS;
    if (rc != MDB_SUCCESS) return rc;
  }
  return noteTaken(f, txn, u.number, identity);
}

// The process's open file at a location; null when it has none.
File* openedAt(const std::string& path) {
  for (auto& g : gFiles)
    if (g && g->path == path) return g.get();
  return nullptr;
}

// A file by its location: the process's open one, or one opened for the moment.
class HeldFile {
 public:
  explicit HeldFile(const std::string& path) : file_(openedAt(path)) {
    if (file_ == nullptr && openEnvironment(path, false, nullptr, &own_) == kOk) file_ = own_.get();
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  File* get() const { return file_; }

 private:
  File* file_ = nullptr;
  std::unique_ptr<File> own_;
};

// The files of a unit whose copy was found beside its file `self` (`here`, open already): each
// other one is held once, on first use, and `here` is never opened a second time (LMDB allows
// one environment per file and process).
class UnitFiles {
 public:
  UnitFiles(const journal::Unit& u, uint32_t self, File* here)
      : unit_(u), self_(self), here_(here), held_(u.files.size()) {}
  // The file `index` of the unit; null when it cannot be opened.
  File* at(uint32_t index) {
    if (index == self_) return here_;
    if (!held_[index]) held_[index] = std::make_unique<HeldFile>(unit_.files[index]);
    return held_[index]->get();
  }

 private:
  const journal::Unit& unit_;
  uint32_t self_;
  File* here_;
  std::vector<std::unique_ptr<HeldFile>> held_;
};

// Removes the copy beside the file when it is still the unit's, under the file's writer lock
// (a later unit writes its copy only under that lock); in txn, a write transaction on the file,
// or in one of its own. Nothing when the file is missing or its lock cannot be taken.
void removeCopyOf(File* f, uint64_t identity, MDB_txn* txn = nullptr) {
  bool own = txn == nullptr;
  if (f == nullptr || (own && (f->writeTxn != nullptr || beginWrite(f, &txn) != MDB_SUCCESS)))
    return;
  journal::Unit u;
  if (!journal::readCopy(f->path, &u) || journal::identity(u) == identity)
    journal::removeCopy(f->path);
  if (own) mdb_txn_abort(txn);
}

// Once every file of the unit numbered n has it: removes the file's copy of the unit and then
// its record, under its lock. The copy goes first, so that no file ever shows the copy of a
// unit it took without the record (a settling would take it for a file that lacks the unit).
// Committed without a flush: a record that a crash or a death leaves is still true, and the
// file's next commit flushes.
void retireUnit(File* f, uint64_t n, uint64_t identity) {
  MDB_txn* txn;
  if (f == nullptr || f->writeTxn != nullptr || beginWrite(f, &txn) != MDB_SUCCESS) return;
  removeCopyOf(f, identity, txn);
  UnitKey key(n);
  MDB_val k = key.val();
  uint64_t recorded;
  if (getNumber(f, txn, k, &recorded) && recorded == identity &&
      mdb_del(txn, f->meta, &k, nullptr) == MDB_SUCCESS)
    mdb_txn_commit(txn);
  else
    mdb_txn_abort(txn);
}

// Brings one more file of a unit that stands up to date, in a write transaction of its own.
// A file lacks such a unit only while the unit's copy lies beside it (the copy goes only after
// the file took the unit, retired or replaced by a later unit's), so the copy is looked for
// under the file's lock: without it the file took the unit, and may have retired its record
// since. True when the file has the unit.
bool applyTo(File* f, const journal::Unit& u, uint32_t index, uint64_t identity) {
  if (f == nullptr) return false;
  if (f->writeTxn != nullptr) return took(f, f->writeTxn, u.number, identity);
  MDB_txn* txn;
  if (beginWrite(f, &txn) != MDB_SUCCESS) return false;
  journal::Unit copy;
  bool lacks = journal::readCopy(f->path, &copy) && journal::identity(copy) == identity &&
               !took(f, txn, u.number, identity);
  int rc = lacks ? applyUnit(f, txn, u, index, identity) : MDB_SUCCESS;
  if (lacks && rc == MDB_SUCCESS) {
    rc = mdb_txn_commit(txn);
    if (rc == MDB_SUCCESS) rc = mdb_env_sync(f->env, 1);
  } else {
    mdb_txn_abort(txn);
  }
  return rc == MDB_SUCCESS;
}

// Whether a unit whose copy lies beside its file `self` stands by what the other places show:
// every copy of it is there, or another of its files took it. Reads only.
bool unitShownElsewhere(const journal::Unit& u, uint64_t identity, uint32_t self,
                        UnitFiles* files) {
  bool every = true;
  for (const std::string& other : u.files) {
    journal::Unit copy;
    if (!journal::readCopy(other, &copy) || journal::identity(copy) != identity) every = false;
  }
  if (every) return true;
  for (uint32_t i = 0; i < u.files.size(); ++i) {
    File* other = i == self ? nullptr : files->at(i);
    MDB_txn* read;
    if (other == nullptr || beginRead(other, &read) != MDB_SUCCESS) continue;
    bool taken = took(other, read, u.number, identity);
    endRead(other, read);
    if (taken) return true;
  }
  return false;
}

// Reads the copy beside f: true when it is a whole copy of a unit over f that f has not taken
// (by what txn shows), with the unit and f's index among its files.
bool pendingIn(File* f, MDB_txn* txn, journal::Unit* u, uint32_t* self) {
  if (!journal::readCopy(f->path, u)) return false;
  for (*self = 0; *self < u->files.size(); ++*self)
    if (u->files[*self] == f->path) return !took(f, txn, u->number, journal::identity(*u));
  return false;
}

// Settles the copy beside f of a unit f lacks, found under f's writer lock (txn) from within a
// unit of work that holds other files' locks. Its writer died (it held f's lock from its first
// write to f's commit). When it stands, f's part is applied and committed on its own, before
// anything of the running unit is written: f then shows that it took the unit, whatever
// becomes of the running unit (whose copy may replace this one); the unit's other files and
// copies are a later settling's. When it does not stand its copies go, which takes the other
// files' locks (its writer died writing them, so this is rare). Ends txn.
void settleUnderOwnLock(File* f, MDB_txn* txn, const journal::Unit& u, uint32_t self) {
  uint64_t identity = journal::identity(u);
  UnitFiles files(u, self, f);
  bool stands = unitShownElsewhere(u, identity, self, &files);
  if (!stands) journal::removeCopy(f->path);
  mdb_txn_abort(txn);
  if (stands) {
    applyTo(f, u, self, identity);
    return;
  }
  for (uint32_t i = 0; i < u.files.size(); ++i)
    if (i != self) removeCopyOf(files.at(i), identity);
}

// Settles the unit of work whose journal copy lies beside the file at path.
//
// The unit stands when one of its files took it or when every copy is there; otherwise its
// process died while writing the copies, before any file committed, and the copies go. The
// decision is made under the writer lock of the file whose copy was found, with the copy read
// under that lock: the unit's own process held the lock from its first write to that file's
// commit, so by now it has either committed the file or died; and while the copy lies there,
// the file's record of the unit (if it took it) does too. A unit that stands is applied to
// every file that has not taken it; once all have, each file's copy and record go.
void settleJournal(const std::string& path) {
  HeldFile here(path);
  File* f = here.get();
  if (f == nullptr || f->writeTxn != nullptr) return;
  MDB_txn* txn;
  if (beginWrite(f, &txn) != MDB_SUCCESS) return;
  journal::Unit u;
  bool found = journal::readCopy(path, &u);  // written whole and renamed: never a torn one
  uint32_t self = 0;
  while (self < u.files.size() && u.files[self] != path) ++self;
  if (!found || self == u.files.size()) {
    mdb_txn_abort(txn);
    return;
  }
  uint64_t identity = journal::identity(u);
  UnitFiles files(u, self, f);
  bool taken = took(f, txn, u.number, identity);
  if (!taken && !unitShownElsewhere(u, identity, self, &files)) {
    journal::removeCopy(path);
    mdb_txn_abort(txn);
    for (uint32_t i = 0; i < u.files.size(); ++i)
      if (i != self) removeCopyOf(files.at(i), identity);
    return;
  }
  int rc = taken ? MDB_SUCCESS : applyUnit(f, txn, u, self, identity);
  if (rc == MDB_SUCCESS) {
    rc = mdb_txn_commit(txn);
    if (rc == MDB_SUCCESS) rc = mdb_env_sync(f->env, 1);
  } else {
    mdb_txn_abort(txn);
  }
  bool all = rc == MDB_SUCCESS;
  for (uint32_t i = 0; i < u.files.size(); ++i)
    if (i != self && !applyTo(files.at(i), u, i, identity)) all = false;
  if (all)
    for (uint32_t i = 0; i < u.files.size(); ++i) retireUnit(files.at(i), u.number, identity);
}

// Keeps a unit whose copy the running transaction found beside a file that took it, once.
void noteFound(journal::Unit u) {
  uint64_t identity = journal::identity(u);
  for (const journal::Unit& found : gFound)
    if (journal::identity(found) == identity) return;
  gFound.push_back(std::move(u));
}

// Finishes a unit whose copy a transaction found beside a file that took it, and may have
// replaced with its own: with no copy of it left anywhere, every file has the unit (a copy goes
// only after its file took the unit) and the records go, in the files this process has open
// (opening others would cost more than the records). A copy still left is settled at the next
// open of, or write to, its file, or finished by the unit of work that replaces it. Takes the
// files' locks one at a time: called with none held.
void finishUnit(const journal::Unit& u) {
  uint64_t identity = journal::identity(u);
  for (const std::string& path : u.files) {
    journal::Unit copy;
    if (journal::readCopy(path, &copy) && journal::identity(copy) == identity) return;
  }
  for (const std::string& path : u.files) retireUnit(openedAt(path), u.number, identity);
}

// How many times beginSettled settles a copy and looks again before it gives up: each round
// after the first means that settling failed, or that another process died leaving a copy.
constexpr int kSettleRounds = 8;

// Begins a write transaction on the file (its writer lock) once no unit of work that the file
// lacks has its copy beside it. The copy is looked for under the lock, at the cost of one stat
// when there is none: a unit's process writes its copies while it holds the writer locks of
// all its files, so a look before waiting for the lock misses the copy of a process that dies
// while it is waited for. A unit found is settled before anything is written: in full when no
// other writer lock is held (settleJournal, which takes the unit's files' locks one at a time,
// so this lock is let go for it), else f's part under the lock (settleUnderOwnLock); then the
// lock is taken again and the look repeated. So a file is written only when every copy beside
// it is of a unit it has taken, and takes units in rising numbers (a new unit's number is one
// above the highest its files applied): its record under a number names the one unit of that
// number it took. Returns kOk with *txn begun, or the failure's status (kIoError when the copy
// could not be settled).
int16_t beginSettled(File* f, MDB_txn** txn) {
  bool nested = holdsAnotherWriter(f);
  for (int round = 0; round < kSettleRounds; ++round) {
    int rc = beginWrite(f, txn);
    if (rc != MDB_SUCCESS) return statusOf(rc);
    if (!journal::copyExists(f->path)) return kOk;
    journal::Unit u;
    uint32_t self = 0;
    bool pending = pendingIn(f, *txn, &u, &self);
    // A unit the file has taken needs nothing more of it, though with no other lock held its
    // other files are brought up to date once, as at an open. Its copy stays for now; a unit
    // of work may replace it with its own, so the unit is finished when the work has ended.
    if (!pending && (nested || round > 0)) {
      if (gInTransaction && self < u.files.size()) noteFound(std::move(u));
      return kOk;
    }
    if (nested) {
      settleUnderOwnLock(f, *txn, u, self);
    } else {
      mdb_txn_abort(*txn);
      settleJournal(f->path);
    }
  }
  *txn = nullptr;
  return kIoError;
}

// Commits a transaction that changed several files: numbers the unit, notes in each file that
// it takes the unit, writes the journal copies and only then commits the files one by one.
// Once the copies are written (and flushed) the unit stands: it is committed, and a file whose
// own commit fails takes it when its copy is replayed (lastCommitFailure says which, with
// stands set). Sets *number and *identity to the unit's when every file took it (the caller
// then retires it).
int16_t commitJournalled(const std::vector<File*>& parts, uint64_t* number, uint64_t* identity) {
  journal::Unit u;
  std::vector<uint32_t> slot(gFiles.size(), UINT32_MAX);
  for (File* f : parts) {
    u.number = std::max(u.number, appliedIn(f, f->writeTxn));
    for (size_t i = 0; i < gFiles.size(); ++i)
      if (gFiles[i].get() == f) slot[i] = static_cast<uint32_t>(u.files.size());
    u.files.push_back(f->path);
  }
  ++u.number;
  for (journal::Write& w : gWrites) {
    if (w.file >= slot.size() || slot[w.file] == UINT32_MAX) continue;
    w.file = slot[w.file];
    u.writes.push_back(std::move(w));
  }
  auto abortAll = [&] {
    for (File* f : parts) {
      mdb_txn_abort(f->writeTxn);
      f->writeTxn = nullptr;
    }
  };
  std::string bytes = journal::encode(u);
  uint64_t id = journal::identity(u);
  for (File* f : parts) {
    if (noteTaken(f, f->writeTxn, u.number, id) != MDB_SUCCESS) {
      abortAll();
      return kIoError;
    }
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!journal::writeCopy(parts[i]->path, bytes)) {
      for (size_t j = 0; j < i; ++j) journal::removeCopy(parts[j]->path);
      abortAll();
      return commitFailed(journal::copyPath(parts[i]->path), kIoError);
    }
  }
  journal::flushDirectories(u.files);
  bool complete = true;
  for (File* f : parts) {
    int rc = mdb_txn_commit(f->writeTxn);
    f->writeTxn = nullptr;
    if (rc == MDB_SUCCESS) rc = mdb_env_sync(f->env, 1);
    if (rc != MDB_SUCCESS) {
      commitFailed(f->path, statusOf(rc));
      complete = false;
    }
  }
  // The unit is committed either way; its copies stay until every file has taken it.
  if (complete) {
    *number = u.number;
    *identity = id;
  }
  gCommitFailure.stands = !complete;
  return kOk;
}

void setPosition(Position* pos, const MDB_val& key) {
  pos->positioned = 1;
  pos->keyLength = static_cast<uint16_t>(key.mv_size);
  std::memcpy(pos->key, key.mv_data, key.mv_size);
}

// Moves a cursor as a get operation asks; returns the LMDB code.
int seek(MDB_cursor* c, int base, Position* pos, MDB_val* key, MDB_val* data,
         const MDB_val& asked) {
  auto rangeFrom = [&](const MDB_val& from, bool* exact) {
    *key = from;
    int rc = mdb_cursor_get(c, key, data, MDB_SET_RANGE);
    *exact = rc == MDB_SUCCESS && key->mv_size == from.mv_size &&
             std::memcmp(key->mv_data, from.mv_data, from.mv_size) == 0;
    return rc;
  };
  bool exact = false;
  int rc;
  switch (base) {
    case kGetFirst: return mdb_cursor_get(c, key, data, MDB_FIRST);
    case kGetLast: return mdb_cursor_get(c, key, data, MDB_LAST);
    case kGetGreaterOrEqual: return rangeFrom(asked, &exact);
    case kGetGreater:
      rc = rangeFrom(asked, &exact);
      return (rc == MDB_SUCCESS && exact) ? mdb_cursor_get(c, key, data, MDB_NEXT) : rc;
    case kGetLessOrEqual:
    case kGetLess:
      rc = rangeFrom(asked, &exact);
      if (rc == MDB_SUCCESS && exact && base == kGetLessOrEqual) return rc;
      if (rc == MDB_NOTFOUND) return mdb_cursor_get(c, key, data, MDB_LAST);
      return rc == MDB_SUCCESS ? mdb_cursor_get(c, key, data, MDB_PREV) : rc;
    case kGetNext:
    case kStepNext:
    case kGetPrevious: {
      MDB_val from{pos->keyLength, pos->key};
      rc = rangeFrom(from, &exact);
      if (base == kGetPrevious) {
        if (rc == MDB_NOTFOUND) return mdb_cursor_get(c, key, data, MDB_LAST);
        return rc == MDB_SUCCESS ? mdb_cursor_get(c, key, data, MDB_PREV) : rc;
      }
      // The next record after the position (the record there may have been deleted since).
      return (rc == MDB_SUCCESS && exact) ? mdb_cursor_get(c, key, data, MDB_NEXT) : rc;
    }
    default: return MDB_INVALID;
  }
}

// True when a relative get left the position in its direction: a damaged tree can hand back
// a key at or behind it.
bool movedOn(int base, const Position& pos, const MDB_val& key) {
  int c = std::memcmp(key.mv_data, pos.key, std::min<size_t>(key.mv_size, pos.keyLength));
  if (c == 0) c = key.mv_size < pos.keyLength ? -1 : key.mv_size > pos.keyLength ? 1 : 0;
  return base == kGetPrevious ? c < 0 : c > 0;
}

int16_t getRecord(File* f, Position* pos, int base, bool keyOnly, void* data, uint16_t* dataLength,
                  void* keyBuf, uint16_t keyLength) {
  const CreateSpec& s = f->spec;
  bool relative = base == kGetNext || base == kGetPrevious || base == kStepNext;
  if (relative && !pos->positioned) return kInvalidPositioning;
  bool keyed = base == kGetEqual || base == kGetGreater || base == kGetGreaterOrEqual ||
               base == kGetLess || base == kGetLessOrEqual;
  if (keyed && (keyBuf == nullptr || (keyLength != 0 && keyLength < s.keyLength)))
    return kInvalidOperation;
  if (!keyOnly && (dataLength == nullptr || *dataLength < s.recordLength)) return kDataBufferLength;

  MDB_txn* txn;
  int rc = beginRead(f, &txn);
  if (rc != MDB_SUCCESS) return statusOf(rc);
  MDB_val asked{s.keyLength, keyBuf};
  MDB_val key, value;
  MDB_cursor* c = nullptr;
  if (base == kGetEqual) {
    // The common case needs no cursor.
    key = asked;
    rc = mdb_get(txn, f->records, &key, &value);
  } else {
    rc = mdb_cursor_open(txn, f->records, &c);
    if (rc == MDB_SUCCESS) rc = seek(c, base, pos, &key, &value, asked);
  }
  int16_t status = kOk;
  if (rc == MDB_NOTFOUND) {
    status = base == kGetEqual ? kKeyNotFound : kEndOfFile;
  } else if (rc != MDB_SUCCESS) {
    status = statusOf(rc);
  } else if (value.mv_size != s.recordLength || key.mv_size != s.keyLength ||
             (relative && !movedOn(base, *pos, key))) {
    status = kNotRecordManagerFile;  // damaged: a walk that does not move on would never end
  } else {
    if (!keyOnly) {
      std::memcpy(data, value.mv_data, value.mv_size);
      *dataLength = s.recordLength;
    }
    if (keyBuf != nullptr) std::memcpy(keyBuf, key.mv_data, key.mv_size);
    setPosition(pos, key);
  }
  if (c != nullptr) mdb_cursor_close(c);
  endRead(f, txn);
  return status;
}

constexpr int kOpenCheckAttempts = 20;

int16_t openFile(Position* pos, void* keyBuf, uint16_t keyLength) {
  std::string path = locationOf(keyBuf, keyLength);
  if (path.empty()) return kFileNotFound;
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr)
    return errno == ENOENT ? kFileNotFound : kIoError;
  size_t index = gFiles.size();
  for (size_t i = 0; i < gFiles.size(); ++i) {
    if (gFiles[i] && gFiles[i]->path == resolved) {
      index = i;
      break;
    }
  }
  if (index == gFiles.size()) {
    std::unique_ptr<File> f;
    int16_t st = openEnvironment(resolved, false, nullptr, &f);
    // The checks at open read the file beside its writers; one that meets a writer in the
    // middle of a commit can take a sound file for a damaged one. Damage stays and a commit
    // passes, so a refusal counts only when it holds for a while.
    for (int attempt = 0; st == kNotRecordManagerFile && attempt < kOpenCheckAttempts; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      st = openEnvironment(resolved, false, nullptr, &f);
    }
    if (st != kOk) return st;
    f->generation = ++gGeneration;
    for (index = 0; index < gFiles.size() && gFiles[index]; ++index) {
    }
    if (index == gFiles.size())
      gFiles.push_back(std::move(f));
    else
      gFiles[index] = std::move(f);
    settlePending(gFiles[index].get());
  }
  File* f = gFiles[index].get();
  ++f->opens;
  std::memset(pos, 0, sizeof *pos);
  pos->magic = kMagic;
  pos->fileIndex = static_cast<uint32_t>(index);
  pos->generation = f->generation;
  return kOk;
}

int16_t closeFile(Position* pos) {
  File* f = fileOf(pos);
  if (f == nullptr) return kFileNotOpen;
  if (f->writeTxn != nullptr && f->opens == 1) return kTransactionActive;
  pos->magic = 0;
  if (--f->opens > 0) return kOk;
  int rc = mdb_env_sync(f->env, 1);
  gFiles[pos->fileIndex].reset();
  return rc == MDB_SUCCESS ? kOk : kIoError;
}

int16_t createFile(void* data, const uint16_t* dataLength, void* keyBuf, uint16_t keyLength) {
  if (data == nullptr || dataLength == nullptr || *dataLength < sizeof(CreateSpec))
    return kDataBufferLength;
  CreateSpec spec;
  std::memcpy(&spec, data, sizeof spec);
  if (spec.recordLength == 0 || spec.recordLength > kMaxRecordLength || spec.keyLength == 0 ||
      spec.keyLength > kMaxKeyLength || spec.keyOffset + spec.keyLength > spec.recordLength)
    return kCreateError;
  std::string path = locationOf(keyBuf, keyLength);
  if (path.empty()) return kFileNotFound;
  struct stat at;
  if (::lstat(path.c_str(), &at) == 0) return kFileExists;
  // The file is made whole under a name of its own beside the location and then linked into
  // place, so that a process killed while it creates leaves no half-made file there (one no
  // open could take, for good). The link fails when the location was taken meanwhile: a
  // create never replaces a file.
  std::string building = path + ".creating-" + std::to_string(getpid());
  std::remove(building.c_str());
  std::remove((building + "-lock").c_str());
  {
    std::unique_ptr<File> f;
    int16_t st = openEnvironment(building, true, &spec, &f);
    if (st != kOk) return st == kFileExists ? static_cast<int16_t>(kCreateError) : st;
    mdb_env_sync(f->env, 1);
  }
  std::remove((building + "-lock").c_str());
  int linked = ::link(building.c_str(), path.c_str());
  int error = errno;
  std::remove(building.c_str());
  if (linked == 0) return kOk;
  if (error == EEXIST) return kFileExists;
  return error == ENOENT ? static_cast<int16_t>(kFileNotFound) : static_cast<int16_t>(kIoError);
}

int16_t stat(File* f, void* data, uint16_t* dataLength) {
  if (data == nullptr || dataLength == nullptr || *dataLength < sizeof(StatResult))
    return kDataBufferLength;
  MDB_txn* txn;
  int rc = beginRead(f, &txn);
  if (rc != MDB_SUCCESS) return statusOf(rc);
  MDB_stat ms;
  rc = mdb_stat(txn, f->records, &ms);
  endRead(f, txn);
  if (rc != MDB_SUCCESS) return statusOf(rc);
  MDB_envinfo info;
  mdb_env_info(f->env, &info);
  StatResult r{};
  r.recordLength = f->spec.recordLength;
  r.pageSize = static_cast<uint16_t>(ms.ms_psize);
  r.keyCount = 1;
  r.records = static_cast<uint32_t>(ms.ms_entries);
  r.fileFlags = f->spec.fileFlags;
  r.keyPosition = static_cast<uint16_t>(f->spec.keyOffset + 1);
  r.keyLength = f->spec.keyLength;
  r.mapPages = static_cast<uint32_t>(info.me_mapsize / ms.ms_psize);
  r.usedPages = static_cast<uint32_t>(info.me_last_pgno + 1);
  uint32_t unused = r.mapPages > r.usedPages ? r.mapPages - r.usedPages : 0;
  r.unusedPages = static_cast<uint16_t>(unused > 32767 ? 32767 : unused);
  std::memcpy(data, &r, sizeof r);
  *dataLength = sizeof r;
  return kOk;
}

int16_t endTransaction(bool commit) {
  if (!gInTransaction) return kNoTransaction;
  gInTransaction = false;
  gCommitFailure = {};
  std::vector<File*> parts;
  for (auto& f : gFiles)
    if (f && f->writeTxn != nullptr && f->wrote) parts.push_back(f.get());
  int16_t status = kOk;
  uint64_t unit = 0, identity = 0;
  if (commit && parts.size() > 1) status = commitJournalled(parts, &unit, &identity);
  gWrites.clear();
  for (auto& f : gFiles) {
    if (!f) continue;
    f->wrote = false;
    if (f->writeTxn == nullptr) continue;
    int rc = MDB_SUCCESS;
    if (commit) {
      rc = mdb_txn_commit(f->writeTxn);
      if (rc == MDB_SUCCESS) rc = mdb_env_sync(f->env, 1);
    } else {
      mdb_txn_abort(f->writeTxn);
    }
    f->writeTxn = nullptr;
    if (rc != MDB_SUCCESS) status = commitFailed(f->path, statusOf(rc));
  }
  // The copies and records go once the unit is in every file; after a failed commit they stay,
  // and the unit is completed when they are replayed.
  if (unit != 0 && status == kOk)
    for (File* f : parts) retireUnit(f, unit, identity);
  std::vector<journal::Unit> found = std::move(gFound);
  gFound.clear();
  for (const journal::Unit& u : found) finishUnit(u);
  return status;
}

// Keeps a write of the running transaction for the journal.
void noteWrite(File* f, const Position* pos, journal::Kind kind, const MDB_val& key,
               const MDB_val* value) {
  if (!gInTransaction) return;
  f->wrote = true;
  journal::Write w{
      pos->fileIndex, kind, std::string(static_cast<const char*>(key.mv_data), key.mv_size), {}};
  if (value != nullptr) w.value.assign(static_cast<const char*>(value->mv_data), value->mv_size);
  gWrites.push_back(std::move(w));
}

}  // namespace

int16_t btrcall(uint16_t operation, void* position, void* data, uint16_t* dataLength, void* key,
                uint16_t keyLength, int16_t keyNumber) {
  if (keyNumber != 0 && keyNumber != -1) return kInvalidOperation;
  auto* pos = static_cast<Position*>(position);
  switch (operation) {
    case kOpen:
      if (pos == nullptr || key == nullptr) return kInvalidOperation;
      return openFile(pos, key, keyLength);
    case kCreate:
      if (key == nullptr) return kInvalidOperation;
      return createFile(data, dataLength, key, keyLength);
    case kVersion: {
      if (data == nullptr || dataLength == nullptr || *dataLength < 5) return kDataBufferLength;
      auto* out = static_cast<uint8_t*>(data);
      uint16_t major = MDB_VERSION_MAJOR, minor = MDB_VERSION_MINOR;
      std::memcpy(out, &major, 2);
      std::memcpy(out + 2, &minor, 2);
      out[4] = static_cast<uint8_t>(MDB_VERSION_PATCH);
      *dataLength = 5;
      return kOk;
    }
    case kBeginTransaction:
      if (gInTransaction) return kTransactionActive;
      gInTransaction = true;
      return kOk;
    case kEndTransaction: return endTransaction(true);
    case kAbortTransaction: return endTransaction(false);
    default: break;
  }

  if (pos == nullptr) return kFileNotOpen;
  File* f = fileOf(pos);
  if (f == nullptr) return kFileNotOpen;
  // Within a transaction, writes and the locking gets run in the file's write transaction:
  // a locking get sees the latest data and holds the file until the transaction ends.
  bool locking = isLocking(operation);
  if (gInTransaction && f->writeTxn == nullptr &&
      (operation == kInsert || operation == kUpdate || operation == kDelete || locking)) {
    if (f->readTxn != nullptr) {
      mdb_txn_abort(f->readTxn);
      f->readTxn = nullptr;
    }
    MDB_txn* txn;
    int16_t st = beginSettled(f, &txn);
    if (st != kOk) return st;
    f->writeTxn = txn;
  }
  const CreateSpec& s = f->spec;
  switch (operation) {
    case kClose: return closeFile(pos);
    case kStat: return stat(f, data, dataLength);
    case kUnlock: return kOk;
    case kInsert:
    case kUpdate: {
      if (data == nullptr || dataLength == nullptr || *dataLength != s.recordLength)
        return kDataBufferLength;
      MDB_val k{s.keyLength, static_cast<uint8_t*>(data) + s.keyOffset};
      MDB_val v{s.recordLength, data};
      bool insert = operation == kInsert;
      int16_t st = runWrite(f, [&](MDB_txn* txn) {
        if (!insert) {
          MDB_val old;
          int rc = mdb_get(txn, f->records, &k, &old);
          if (rc != MDB_SUCCESS) return rc;
        }
        return mdb_put(txn, f->records, &k, &v, insert ? MDB_NOOVERWRITE : 0);
      });
      if (st == kOk) {
        noteWrite(f, pos, journal::kPut, k, &v);
        setPosition(pos, k);
        if (key != nullptr) std::memcpy(key, k.mv_data, k.mv_size);
      }
      return st;
    }
    case kDelete: {
      if (!pos->positioned) return kInvalidPositioning;
      MDB_val k{pos->keyLength, pos->key};
      int16_t st = runWrite(f, [&](MDB_txn* txn) { return mdb_del(txn, f->records, &k, nullptr); });
      if (st == kOk) noteWrite(f, pos, journal::kDelete, k, nullptr);
      return st;
    }
    default: break;
  }
  // The get operations, with their key-only and locking forms.
  uint16_t rest = operation % kLock;
  bool keyOnly = rest >= kKeyOnly;
  int base = rest % kKeyOnly;
  if (operation >= kOperationEnd || base < kGetEqual || (base > kGetLast && base != kStepNext))
    return kInvalidOperation;
  if (keyOnly && base == kStepNext) return kInvalidOperation;
  return getRecord(f, pos, base, keyOnly, data, dataLength, key, keyLength);
}

const CommitFailure& lastCommitFailure() { return gCommitFailure; }

const char* statusText(int16_t status) {
  switch (status) {
    case kOk: return "success";
    case kInvalidOperation: return "invalid operation";
    case kIoError: return "I/O error";
    case kFileNotOpen: return "file not open";
    case kKeyNotFound: return "key not found";
    case kDuplicateKey: return "duplicate key";
    case kInvalidPositioning: return "no current record";
    case kEndOfFile: return "end of file";
    case kFileNotFound: return "file not found";
    case kDataBufferLength: return "wrong data length";
    case kCreateError: return "record length or key does not fit";
    case kNotRecordManagerFile: return "not a record-manager file, or damaged";
    case kTransactionActive: return "transaction active";
    case kNoTransaction: return "no transaction";
    case kFileExists: return "file exists";
    case kFileInUse: return "file in use";
    default: return "unknown status";
  }
}

}  // namespace recmgr
