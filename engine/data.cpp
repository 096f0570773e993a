// The task engine's data commands: file control on the record manager, temporary-storage and
// transient-data queues, and interval control (START, RETRIEVE, CANCEL).
//
// Queues and waiting STARTs are record-manager files of the region, so every command here
// performs file-manager operations, reported to the exits like those of file control. A
// task's writes form one unit of work: begun at its first write, committed at SYNCPOINT and at
// the task's end, rolled back when it abends.
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/task.h"

namespace host {

size_t roomGiven(const int16_t* lengthVariable, size_t room) {
  if (lengthVariable == nullptr) return room;
  int16_t given;
  std::memcpy(&given, lengthVariable, 2);
  return given > 0 ? static_cast<size_t>(given) : 0;
}

uint32_t copyInto(void* into, int16_t* lengthVariable, size_t room, const void* data, size_t n) {
  size_t taken = std::min(n, roomGiven(lengthVariable, room));
  if (taken > 0) std::memcpy(into, data, taken);
  if (lengthVariable != nullptr) {
    auto length = static_cast<int16_t>(taken);  // at most the given value: it fits
    std::memcpy(lengthVariable, &length, 2);
  }
  return taken < n ? response::kLengerr : response::kOk;
}

uint32_t setLength(int16_t* lengthVariable, size_t* n) {
  constexpr size_t kMaxLength = INT16_MAX;
  bool cut = *n > kMaxLength;
  if (cut) *n = kMaxLength;
  if (lengthVariable != nullptr) {
    auto length = static_cast<int16_t>(*n);
    std::memcpy(lengthVariable, &length, 2);
  }
  return cut ? response::kLengerr : response::kOk;
}

namespace {

// Queue files: key = name ch[8] + item number (32-bit, big-endian); then the data's length and
// the data.
constexpr char kTsQueues[] = "TSQUEUES";
constexpr char kTdQueues[] = "TDQUEUES";
constexpr char kStarts[] = "ICSTARTS";
constexpr uint16_t kQueueRecord = 4096;
constexpr size_t kQueueKey = 12;
constexpr size_t kQueueLength = 12;
constexpr size_t kQueueData = 14;
constexpr size_t kQueueMaxData = kQueueRecord - kQueueData;

// STARTs: key = a 64-bit sequence (time in microseconds and the process id), big-endian; then
// transaction id, start code, queue, data length, origin and data; the record ends with the
// claim of the process that runs it (process id and start time; 0 while it waits).
constexpr size_t kStartKey = 8;
constexpr size_t kStartTranid = 8;
constexpr size_t kStartCode = 12;
constexpr size_t kStartQueue = 13;
constexpr size_t kStartLength = 17;
constexpr size_t kStartOrigin = 19;  // the terminal session whose task made it (0: none)
constexpr size_t kStartData = 23;
constexpr size_t kStartClaimPid = kQueueRecord - 12;
constexpr size_t kStartClaimBorn = kQueueRecord - 8;
constexpr size_t kStartMaxData = kStartClaimPid - kStartData;
// ICDONE: the keys of the STARTs whose tasks committed their first unit of work, written in
// that unit, until the START's record is gone.
constexpr char kStartsDone[] = "ICDONE";
constexpr uint16_t kDoneRecord = kStartKey;

void putBig(uint8_t* at, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) at[i] = static_cast<uint8_t>(v);
}

uint32_t responseOf(int16_t st) {
  switch (st) {
    case recmgr::kOk: return response::kOk;
    case recmgr::kKeyNotFound: return response::kNotfnd;
    case recmgr::kEndOfFile: return response::kEndfile;
    case recmgr::kDuplicateKey: return response::kDuprec;
    case recmgr::kDataBufferLength: return response::kLengerr;
    case recmgr::kFileNotFound:
    case recmgr::kFileNotOpen: return response::kNotopen;
    case recmgr::kInvalidPositioning: return response::kInvreq;
    default: return response::kIoerr;
  }
}

}  // namespace

OpenFile* Region::State::openFile(const std::string& key, const std::string& location,
                                  uint32_t* response) {
  auto it = files.find(key);
  if (it != files.end()) return it->second.get();
  auto f = std::make_unique<OpenFile>();
  f->location = location;
  // ICDONE is the server's own bookkeeping: the exits never see it.
  bool reported = key != kStartsDone;
  if (reported) call(frame::kCallEntry, fn::kFileManagerBase + recmgr::kOpen);
  int16_t st = recmgr::btrcall(recmgr::kOpen, f->pos, nullptr, nullptr, f->location.data(),
                               static_cast<uint16_t>(f->location.size()), -1);
  if (st == recmgr::kFileNotFound &&
      (key == kTsQueues || key == kTdQueues || key == kStarts || key == kStartsDone)) {
    recmgr::CreateSpec spec{kQueueRecord, 0,
                            static_cast<uint16_t>(key == kStarts ? kStartKey : kQueueKey), 0};
    if (key == kStartsDone) spec = {kDoneRecord, 0, kStartKey, 0};
    uint16_t len = sizeof spec;
    recmgr::btrcall(recmgr::kCreate, nullptr, &spec, &len, f->location.data(),
                    static_cast<uint16_t>(f->location.size()), -1);
    st = recmgr::btrcall(recmgr::kOpen, f->pos, nullptr, nullptr, f->location.data(),
                         static_cast<uint16_t>(f->location.size()), -1);
  }
  if (reported) call(frame::kCallExit, fn::kFileManagerBase + recmgr::kOpen);
  if (st != recmgr::kOk) {
    *response = st == recmgr::kFileNotFound ? response::kNotopen : response::kIoerr;
    return nullptr;
  }
  recmgr::StatResult stat;
  uint16_t len = sizeof stat;
  recmgr::btrcall(recmgr::kStat, f->pos, &stat, &len, nullptr, 0, -1);
  f->recordLength = stat.recordLength;
  f->keyOffset = static_cast<uint16_t>(stat.keyPosition - 1);
  f->keyLength = stat.keyLength;
  OpenFile* raw = f.get();
  files[key] = std::move(f);
  return raw;
}

void Region::State::beginFileTransaction() {
  if (task == nullptr || task->inFileTransaction) return;
  fileManager(recmgr::kBeginTransaction, nullptr, nullptr, nullptr, nullptr);
  task->inFileTransaction = true;
}

bool Region::State::endFileTransaction(bool commit) {
  if (task == nullptr || !task->inFileTransaction) return true;
  // The START this task runs is used up with its first unit of work: the unit says so in
  // ICDONE, so that a process that finds the START claimed by a dead one knows not to run it
  // again.
  const bool wanted = commit;
  bool marking = commit && !task->request.startKey.empty() && !task->startUsed;
  if (marking && !markStartDone(task->request.startKey)) {
    writeOperator("ORVO task " + fieldText(task->cb.achTranid, 4) +
                  " could not note its START as done in " + kStartsDone);
    commit = false;
  }
  if (observer != nullptr && commit) observer->committing();
  int16_t st = fileManager(commit ? recmgr::kEndTransaction : recmgr::kAbortTransaction, nullptr,
                           nullptr, nullptr, nullptr);
  task->inFileTransaction = false;
  const recmgr::CommitFailure& failure = recmgr::lastCommitFailure();
  std::string tranid = fieldText(task->cb.achTranid, 4);
  bool failed = commit && st != recmgr::kOk;
  if (failed) {
    // Nothing of the unit was committed: what it wrote is gone, its STARTs with it.
    writeOperator(
        "ORVO task " + tranid + " could not commit its unit of work: " + failure.location + ": " +
        recmgr::statusText(st) + " (status " + std::to_string(st) + "); the unit is rolled back");
    commit = false;
  } else if (commit && failure.stands) {
    writeOperator("ORVO task " + tranid + " committed its unit of work, but " + failure.location +
                  " could not take it yet: " + recmgr::statusText(failure.status) + " (status " +
                  std::to_string(failure.status) +
                  "); the unit stands in its journal copies and the file takes it when it is "
                  "next opened or written");
  }
  // The STARTs and CANCELs of the unit of work take effect with it.
  if (commit) {
    task->result.startsQueued += task->startsPending;
    task->result.startsCancelled.insert(task->result.startsCancelled.end(),
                                        task->cancelsPending.begin(), task->cancelsPending.end());
  }
  task->startsPending = 0;
  task->cancelsPending.clear();
  if (marking && commit) {
    task->startUsed = true;
    finishStart(task->request.startKey);
  }
  return !wanted || commit;
}

// ---- file control ----

namespace {

// One file command: the file, the command block, the key from RIDFLD (a4) and room for a
// record.
struct FileRequest {
  Region::State& s;
  frame::CommandBlock* cb;
  std::string name;
  OpenFile* f;
  bool gteq;
  std::vector<uint8_t> record;
  std::vector<uint8_t> key;
  uint8_t* ridfld;
  uint16_t len;

  Task& task() { return *s.task; }

  // Hands a record to the program: INTO a1 (or SET: a1 gets a pointer to task storage), its
  // length in the length variable a2, its key into RIDFLD.
  void deliver(const uint8_t* rec, const uint8_t* k) {
    int16_t* lengthVar = opt::has(cb->achOptions, opt::kDataLengthVariable)
                             ? static_cast<int16_t*>(cb->args[1])
                             : nullptr;
    size_t n = f->recordLength;
    if (opt::has(cb->achOptions, opt::kSet)) {
      if (cb->args[0] != nullptr) *static_cast<void**>(cb->args[0]) = task().keep(rec, n);
      cb->ulResponse = setLength(lengthVar, &n);
    } else if (cb->args[0] != nullptr) {
      cb->ulResponse = copyInto(cb->args[0], lengthVar, f->recordLength, rec, n);
    }
    if (ridfld != nullptr) std::memcpy(ridfld, k, f->keyLength);
  }
};

void read(FileRequest& r) {
  int16_t st = r.s.fileManager(r.gteq ? recmgr::kGetGreaterOrEqual : recmgr::kGetEqual, r.f->pos,
                               r.record.data(), &r.len, r.key.data());
  r.cb->ulResponse = responseOf(st);
  if (st == recmgr::kEndOfFile) r.cb->ulResponse = response::kNotfnd;
  if (st == recmgr::kOk) r.deliver(r.record.data(), r.key.data());
}

// WRITE and REWRITE: the record from a1, usDataLength bytes, exactly the file's length. WRITE
// takes the key from RIDFLD when one is given.
void putRecord(FileRequest& r, bool insert) {
  if (r.cb->args[0] == nullptr || r.cb->usDataLength != r.f->recordLength) {
    r.cb->ulResponse = response::kLengerr;
    return;
  }
  std::memcpy(r.record.data(), r.cb->args[0], r.f->recordLength);
  if (insert && r.ridfld != nullptr)
    std::memcpy(r.record.data() + r.f->keyOffset, r.key.data(), r.f->keyLength);
  int16_t st = r.s.fileManager(insert ? recmgr::kInsert : recmgr::kUpdate, r.f->pos,
                               r.record.data(), &r.len, nullptr);
  r.cb->ulResponse = responseOf(st);
}

void write(FileRequest& r) { putRecord(r, true); }
void rewrite(FileRequest& r) { putRecord(r, false); }

void deleteRecord(FileRequest& r) {
  int16_t st = r.s.fileManager(recmgr::kGetEqual, r.f->pos, r.record.data(), &r.len, r.key.data());
  if (st == recmgr::kOk) st = r.s.fileManager(recmgr::kDelete, r.f->pos, nullptr, nullptr, nullptr);
  r.cb->ulResponse = responseOf(st);
}

void unlock(FileRequest& r) {
  r.s.fileManager(recmgr::kUnlock, r.f->pos, nullptr, nullptr, nullptr);
}

// Positions a browse before the first record at or after the key (at the key without GTEQ).
void positionBrowse(FileRequest& r, Browse& b) {
  if (b.file == nullptr) {
    b.file = r.f;
    recmgr::btrcall(recmgr::kOpen, b.pos, nullptr, nullptr, r.f->location.data(),
                    static_cast<uint16_t>(r.f->location.size()), -1);
  }
  std::vector<uint8_t> found = r.key;
  int16_t st =
      r.s.fileManager((r.gteq ? recmgr::kGetGreaterOrEqual : recmgr::kGetEqual) + recmgr::kKeyOnly,
                      b.pos, nullptr, nullptr, found.data());
  r.cb->ulResponse = st == recmgr::kOk ? response::kOk : response::kNotfnd;
  b.key = found;
  b.deliverCurrent = st == recmgr::kOk;
}

void startbr(FileRequest& r) { positionBrowse(r, r.task().browses[r.name]); }

void resetbr(FileRequest& r) {
  auto it = r.task().browses.find(r.name);
  if (it == r.task().browses.end()) {
    r.cb->ulResponse = response::kInvreq;
    return;
  }
  positionBrowse(r, it->second);
}

// READNEXT and READPREV: the record at the position first when the browse was just positioned.
void browseRead(FileRequest& r, uint16_t step) {
  auto it = r.task().browses.find(r.name);
  if (it == r.task().browses.end()) {
    r.cb->ulResponse = response::kInvreq;
    return;
  }
  Browse& b = it->second;
  std::vector<uint8_t> k = b.key;
  int16_t st;
  if (b.deliverCurrent) {
    st = r.s.fileManager(recmgr::kGetEqual, b.pos, r.record.data(), &r.len, k.data());
    b.deliverCurrent = false;
  } else {
    st = r.s.fileManager(step, b.pos, r.record.data(), &r.len, k.data());
  }
  r.cb->ulResponse = responseOf(st);
  if (st == recmgr::kOk) {
    b.key = k;
    r.deliver(r.record.data(), k.data());
  }
}

void readnext(FileRequest& r) { browseRead(r, recmgr::kGetNext); }
void readprev(FileRequest& r) { browseRead(r, recmgr::kGetPrevious); }

void endbr(FileRequest& r) {
  auto it = r.task().browses.find(r.name);
  if (it == r.task().browses.end()) {
    r.cb->ulResponse = response::kInvreq;
    return;
  }
  recmgr::btrcall(recmgr::kClose, it->second.pos, nullptr, nullptr,
                  it->second.file->location.data(), 0, -1);
  r.task().browses.erase(it);
}

struct FileCommand {
  uint16_t code;
  void (*run)(FileRequest& r);
  bool writes;  // changes the file: part of the task's unit of work
};

// clang-format off
constexpr FileCommand kFileCommands[] = {
    {fn::kRead, read, false},
    {fn::kWrite, write, true},
    {fn::kRewrite, rewrite, true},
    {fn::kDelete, deleteRecord, true},
    {fn::kUnlock, unlock, false},
    {fn::kStartbr, startbr, false},
    {fn::kReadnext, readnext, false},
    {fn::kReadprev, readprev, false},
    {fn::kResetbr, resetbr, false},
    {fn::kEndbr, endbr, false},
};
// clang-format on

}  // namespace

bool Region::State::fileControl(frame::CommandBlock* cb, uint16_t code) {
  const FileCommand* command = rowOf(kFileCommands, code);
  if (command == nullptr) return false;
  std::string name = fieldText(cb->achResource, 8);
  resource(code, cb->achResource, 8);
  const FileDef* def = defs.file(name);
  if (def == nullptr) {
    cb->ulResponse = response::kFilenotfound;
    return true;
  }
  if (!def->sysid.empty() && def->sysid != defs.system().sysid) {
    cb->ulResponse = response::kSysiderr;  // the file belongs to another system
    return true;
  }
  // A location outside the region or on the server's own files is never opened, also from an
  // ORXCTFTB written before such locations were refused. The server's own definition file is
  // a file programs may only read.
  std::string why;
  if (def->readOnly) {
    if (command->writes) {
      cb->ulResponse = response::kInvreq;
      return true;
    }
  } else if (!regionLocation(def->location, &why)) {
    cb->ulResponse = response::kNotopen;
    return true;
  }
  OpenFile* f = openFile(name, dir + "/" + def->location, &cb->ulResponse);
  if (f == nullptr) return true;
  FileRequest r{
      *this, cb, name, f, opt::has(cb->achOptions, opt::kGteq),
      std::vector<uint8_t>(f->recordLength), std::vector<uint8_t>(f->keyLength, 0),
      // Only a command that names RIDFLD has a key area: another argument slot
      // may hold anything.
      opt::has(cb->achOptions, opt::kRidfld) ? static_cast<uint8_t*>(cb->args[3]) : nullptr,
      f->recordLength};
  if (r.ridfld != nullptr) std::memcpy(r.key.data(), r.ridfld, f->keyLength);
  if (command->writes) beginFileTransaction();
  command->run(r);
  return true;
}

// READQ and RETRIEVE hand their data over by SET (a1 gets a pointer to task storage) or INTO
// (a1 is the program's area, bounded by the length variable a2, else taken to be as long as
// the data); a2 then holds the length the program got.
void Region::State::handOver(frame::CommandBlock* cb, const uint8_t* data, size_t n) {
  int16_t* lengthVar = opt::has(cb->achOptions, opt::kDataLengthVariable)
                           ? static_cast<int16_t*>(cb->args[1])
                           : nullptr;
  if (opt::has(cb->achOptions, opt::kSet)) {
    uint32_t rc = setLength(lengthVar, &n);
    if (cb->args[0] != nullptr) *static_cast<void**>(cb->args[0]) = task->keep(data, n);
    cb->ulResponse = rc;
  } else if (cb->args[0] != nullptr) {
    cb->ulResponse = copyInto(cb->args[0], lengthVar, n, data, n);
  }
}

// ---- queues ----

namespace {

uint32_t itemNumber(const uint8_t* key) {
  return (uint32_t{key[8]} << 24) | (uint32_t{key[9]} << 16) | (uint32_t{key[10]} << 8) | key[11];
}

// One queue command: the queue's name and key prefix, its file and room for an item.
struct QueueRequest {
  Region::State& s;
  frame::CommandBlock* cb;
  bool transient;
  std::string name;
  OpenFile* f;
  uint8_t key[kQueueKey];
  uint8_t record[kQueueRecord] = {};
  uint16_t len = kQueueRecord;

  // The queue's items: the number of the last one (0 when empty) and the first one. Queue
  // items are read with the locking gets, inside the task's unit of work: another process
  // cannot take the same item or the same item number meanwhile.
  uint32_t lastItem() {
    uint8_t probe[kQueueKey], last[kQueueRecord];
    std::memcpy(probe, key, 8);
    putBig(probe + 8, 0xFFFFFFFFu, 4);
    uint16_t n = kQueueRecord;
    int16_t st = s.fileManager(recmgr::kGetLess + recmgr::kLock, f->pos, last, &n, probe);
    if (st != recmgr::kOk || std::memcmp(probe, key, 8) != 0) return 0;
    return itemNumber(probe);
  }
  bool firstItem(uint8_t* rec) {
    uint8_t probe[kQueueKey];
    std::memcpy(probe, key, 8);
    putBig(probe + 8, 0, 4);
    uint16_t n = kQueueRecord;
    int16_t st = s.fileManager(recmgr::kGetGreaterOrEqual + recmgr::kLock, f->pos, rec, &n, probe);
    return st == recmgr::kOk && std::memcmp(probe, key, 8) == 0;
  }
  void deliver(const uint8_t* rec) {
    uint16_t n;
    std::memcpy(&n, rec + kQueueLength, 2);
    // A damaged item cannot claim more than its record holds.
    s.handOver(cb, rec + kQueueData, std::min<size_t>(n, kQueueMaxData));
  }
};

void writeq(QueueRequest& r) {
  frame::CommandBlock* cb = r.cb;
  if (cb->args[0] == nullptr || cb->usDataLength > kQueueMaxData) {
    cb->ulResponse = response::kLengerr;
    return;
  }
  r.s.beginFileTransaction();
  std::memcpy(r.record, r.key, 8);
  uint32_t item = r.lastItem() + 1;
  putBig(r.record + 8, item, 4);
  std::memcpy(r.record + kQueueLength, &cb->usDataLength, 2);
  std::memcpy(r.record + kQueueData, cb->args[0], cb->usDataLength);
  cb->ulResponse =
      responseOf(r.s.fileManager(recmgr::kInsert, r.f->pos, r.record, &r.len, nullptr));
  // A transient-data queue that reaches its trigger level starts its transaction; the writes
  // of the task its trigger started do not trigger it again (a task that puts an item back
  // would otherwise start itself for ever).
  const TdQueueDef* q = r.transient ? r.s.defs.tdQueue(r.name) : nullptr;
  const TaskRequest& started = r.s.task->request;
  if (started.code == StartCode::kTrigger && started.queue == r.name) return;
  if (q == nullptr || cb->ulResponse != response::kOk || q->triggerLevel <= 0 ||
      q->transaction.empty())
    return;
  uint32_t items = 0;
  uint8_t first[kQueueRecord];
  if (r.firstItem(first)) items = item - itemNumber(first) + 1;
  if (items == static_cast<uint32_t>(q->triggerLevel))
    r.s.queueStart(q->transaction, StartCode::kTrigger, "", r.name);
}

// Transient data takes the oldest item; temporary storage reads on from the item this task
// read last.
void readq(QueueRequest& r) {
  if (r.transient) {
    r.s.beginFileTransaction();
    if (!r.firstItem(r.record)) {
      r.cb->ulResponse = response::kQzero;
      return;
    }
    r.s.fileManager(recmgr::kDelete, r.f->pos, nullptr, nullptr, nullptr);
    r.deliver(r.record);
    return;
  }
  uint32_t item = ++r.s.task->tsItems[r.name];
  std::memcpy(r.record, r.key, 8);
  putBig(r.record + 8, item, 4);
  uint8_t probe[kQueueKey];
  std::memcpy(probe, r.record, kQueueKey);
  int16_t st = r.s.fileManager(recmgr::kGetEqual, r.f->pos, r.record, &r.len, probe);
  if (st != recmgr::kOk) {
    r.cb->ulResponse = r.lastItem() == 0 ? response::kQiderr : response::kItemerr;
    return;
  }
  r.deliver(r.record);
}

void deleteq(QueueRequest& r) {
  bool any = false;
  r.s.beginFileTransaction();
  while (r.firstItem(r.record)) {
    r.s.fileManager(recmgr::kDelete, r.f->pos, nullptr, nullptr, nullptr);
    any = true;
  }
  if (!any) r.cb->ulResponse = response::kQiderr;
}

struct QueueCommand {
  uint16_t code;
  void (*run)(QueueRequest& r);
};

constexpr QueueCommand kQueueCommands[] = {
    {fn::kWriteqTsTd, writeq},
    {fn::kReadqTsTd, readq},
    {fn::kDeleteqTsTd, deleteq},
};

}  // namespace

bool Region::State::queueCommand(frame::CommandBlock* cb, uint16_t code) {
  const QueueCommand* command = rowOf(kQueueCommands, code);
  if (command == nullptr) return false;
  bool transient = opt::has(cb->achOptions, opt::kTransientData);
  std::string name = fieldText(cb->achResource, transient ? 4 : 8);
  if (transient) cb->achLastCommand[0] = frame::kLastCommandTransientData;
  resource(code, name.c_str(), 8);
  if (transient && defs.tdQueue(name) == nullptr) {
    cb->ulResponse = response::kQiderr;
    return true;
  }
  const char* fileKey = transient ? kTdQueues : kTsQueues;
  OpenFile* f = openFile(fileKey, dir + "/" + fileKey, &cb->ulResponse);
  if (f == nullptr) return true;
  QueueRequest r{*this, cb, transient, name, f, {}};
  padCopy(r.key, name.c_str(), 8);
  command->run(r);
  return true;
}

// ---- interval control ----

uint32_t Region::State::queueStart(const std::string& tranid, StartCode code,
                                   const std::string& data, const std::string& queue) {
  uint32_t resp = 0;
  OpenFile* f = openFile(kStarts, dir + "/" + kStarts, &resp);
  if (f == nullptr) return resp;
  if (data.size() > kStartMaxData) return response::kLengerr;
  uint8_t record[kQueueRecord] = {};
  timeval tv;
  gettimeofday(&tv, nullptr);
  static uint16_t serial = 0;
  uint64_t seq = (static_cast<uint64_t>(tv.tv_sec) * 1000000 + static_cast<uint64_t>(tv.tv_usec))
                     << 16 |
                 ((static_cast<uint64_t>(getpid()) * 31 + serial++) & 0xFFFF);
  putBig(record, seq, 8);
  padCopy(record + kStartTranid, tranid.c_str(), 4);
  record[kStartCode] = static_cast<uint8_t>(code);
  padCopy(record + kStartQueue, queue.c_str(), 4);
  auto n = static_cast<uint16_t>(data.size());
  std::memcpy(record + kStartLength, &n, 2);
  uint32_t origin = task != nullptr ? task->request.origin : 0;
  std::memcpy(record + kStartOrigin, &origin, 4);
  std::memcpy(record + kStartData, data.data(), data.size());
  uint16_t len = kQueueRecord;
  beginFileTransaction();
  uint32_t inserted = responseOf(fileManager(recmgr::kInsert, f->pos, record, &len, nullptr));
  if (inserted == response::kOk && task != nullptr) ++task->startsPending;
  return inserted;
}

namespace {

// A process as a START's claimant: its id and its start time (clock ticks after boot), so that
// a later process with the same id is never taken for it.
struct Claimant {
  uint32_t pid = 0;
  uint64_t born = 0;
};

// The start time of a live process; 0 when there is none with that id (or it has ended and
// waits to be reaped).
uint64_t bornOf(uint32_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  // After the command's closing parenthesis: the state, then 18 fields up to the start time.
  const char* at = std::strrchr(buf, ')');
  if (at == nullptr || at[1] != ' ' || at[2] == 'Z' || at[2] == 'X') return 0;
  at += 2;
  for (int field = 3; field < 22 && at != nullptr; ++field) {
    at = std::strchr(at, ' ');
    if (at != nullptr) ++at;
  }
  return at != nullptr ? std::strtoull(at, nullptr, 10) : 0;
}

Claimant self() {
  static Claimant me;
  auto pid = static_cast<uint32_t>(getpid());
  if (me.pid != pid) me = {pid, bornOf(pid)};  // again in a forked child
  return me;
}

Claimant claimantOf(const uint8_t* record) {
  Claimant c;
  std::memcpy(&c.pid, record + kStartClaimPid, 4);
  std::memcpy(&c.born, record + kStartClaimBorn, 8);
  return c;
}

bool alive(const Claimant& c) { return c.pid != 0 && bornOf(c.pid) == c.born; }

// A request of the server's own bookkeeping of STARTs: the exits do not see it.
int16_t raw(uint16_t operation, void* pos = nullptr, void* data = nullptr, uint16_t* len = nullptr,
            void* key = nullptr) {
  return recmgr::btrcall(operation, pos, data, len, key, 0, -1);
}

// Removes the record with this key, when there is one, outside any unit of work.
void removeRecord(OpenFile* f, const std::string& key) {
  std::vector<uint8_t> record(f->recordLength);
  std::string k = key;
  uint16_t len = f->recordLength;
  if (raw(recmgr::kGetEqual, f->pos, record.data(), &len, k.data()) == recmgr::kOk)
    raw(recmgr::kDelete, f->pos);
}

}  // namespace

// A START is claimed, not removed, when a process takes it: its record goes once its task has
// used it (finishStart). A claim whose process has died is taken over, unless ICDONE shows
// that its task committed, in which case the START is finished instead.
bool Region::State::takeStart(TaskRequest* out) {
  uint32_t resp = 0;
  OpenFile* f = openFile(kStarts, dir + "/" + kStarts, &resp);
  OpenFile* done = openFile(kStartsDone, dir + "/" + kStartsDone, &resp);
  if (f == nullptr || done == nullptr) return false;
  uint8_t record[kQueueRecord];
  uint8_t key[kStartKey] = {};
  uint16_t len = kQueueRecord;
  // Claimed under the file's lock: no two server processes run the same START.
  raw(recmgr::kBeginTransaction);
  bool found = false;
  std::vector<std::string> tidy;  // STARTs found used up: their notes go
  for (int16_t got = raw(recmgr::kGetGreaterOrEqual + recmgr::kLock, f->pos, record, &len, key);
       got == recmgr::kOk; got = raw(recmgr::kGetNext + recmgr::kLock, f->pos, record, &len, key)) {
    Claimant claimant = claimantOf(record);
    if (claimant.pid != 0 && alive(claimant)) continue;  // its task runs
    // Looked for with a locking read: under ICDONE's writer lock, a unit its process left
    // half-committed is settled first, so a note committed in it is seen.
    uint8_t mark[kDoneRecord];
    uint16_t markLen = sizeof mark;
    if (claimant.pid != 0 &&
        raw(recmgr::kGetEqual + recmgr::kLock, done->pos, mark, &markLen, key) == recmgr::kOk) {
      raw(recmgr::kDelete, f->pos);  // its task committed, then its process died
      tidy.emplace_back(reinterpret_cast<char*>(key), kStartKey);
      continue;
    }
    Claimant me = self();
    std::memcpy(record + kStartClaimPid, &me.pid, 4);
    std::memcpy(record + kStartClaimBorn, &me.born, 8);
    found = raw(recmgr::kUpdate, f->pos, record, &len) == recmgr::kOk;
    if (found) break;
  }
  int16_t st = raw(recmgr::kEndTransaction);
  // The notes of STARTs removed go after, each on its own: ICDONE never shares a unit of work
  // with ICSTARTS (a note left by a death in between says only what is true).
  for (const std::string& k : tidy) removeRecord(done, k);
  if (st != recmgr::kOk) {
    writeOperator(
        "ORVO a waiting START could not be taken: " + recmgr::lastCommitFailure().location + ": " +
        recmgr::statusText(st) + " (status " + std::to_string(st) + ")");
    return false;
  }
  if (!found) return false;
  out->tranid = fieldText(reinterpret_cast<char*>(record + kStartTranid), 4);
  out->code = static_cast<StartCode>(record[kStartCode]);
  out->queue = fieldText(reinterpret_cast<char*>(record + kStartQueue), 4);
  uint16_t n;
  std::memcpy(&n, record + kStartLength, 2);
  std::memcpy(&out->origin, record + kStartOrigin, 4);
  out->input.data.assign(reinterpret_cast<char*>(record + kStartData),
                         std::min<size_t>(n, kStartMaxData));
  out->startKey.assign(reinterpret_cast<char*>(key), kStartKey);
  return true;
}

// In the running task's unit of work.
bool Region::State::markStartDone(const std::string& startKey) {
  uint32_t resp = 0;
  OpenFile* done = openFile(kStartsDone, dir + "/" + kStartsDone, &resp);
  if (done == nullptr) return false;
  uint8_t mark[kDoneRecord];
  std::memcpy(mark, startKey.data(), kStartKey);
  uint16_t len = sizeof mark;
  return raw(recmgr::kInsert, done->pos, mark, &len) == recmgr::kOk;
}

// Each write on its own, after the task: a process that dies in between leaves what a later
// takeStart (or nothing) has to tidy.
void Region::State::finishStart(const std::string& startKey) {
  uint32_t resp = 0;
  OpenFile* f = openFile(kStarts, dir + "/" + kStarts, &resp);
  OpenFile* done = openFile(kStartsDone, dir + "/" + kStartsDone, &resp);
  if (f == nullptr || done == nullptr) return;
  removeRecord(f, startKey);
  removeRecord(done, startKey);
}

namespace {

void start(Region::State& s, frame::CommandBlock* cb) {
  std::string tranid = fieldText(cb->achResource, 4);
  s.resource(fn::kStart, cb->achResource, 4);
  if (s.defs.transaction(tranid) == nullptr) {
    cb->ulResponse = response::kTransiderr;
    return;
  }
  std::string data;
  if (opt::has(cb->achOptions, opt::kFrom) && cb->args[0] != nullptr)
    data.assign(static_cast<const char*>(cb->args[0]), cb->usDataLength);
  cb->ulResponse =
      s.queueStart(tranid, data.empty() ? StartCode::kStart : StartCode::kStartData, data, "");
}

// The data this task was started with.
void retrieve(Region::State& s, frame::CommandBlock* cb) {
  s.resource(fn::kRetrieve, cb->achTranid, 4);
  const TaskRequest& request = s.task->request;
  if (request.code != StartCode::kStartData) {
    cb->ulResponse = response::kEnddata;
    return;
  }
  const std::string& d = request.input.data;
  s.handOver(cb, reinterpret_cast<const uint8_t*>(d.data()), d.size());
}

// The waiting STARTs of a transaction.
void cancel(Region::State& s, frame::CommandBlock* cb) {
  std::string tranid = fieldText(cb->achResource, 4);
  s.resource(fn::kCancel, cb->achResource, 4);
  uint32_t resp = 0;
  OpenFile* f = s.openFile(kStarts, s.dir + "/" + kStarts, &resp);
  if (f == nullptr) {
    cb->ulResponse = resp;
    return;
  }
  bool any = false;
  uint8_t record[kQueueRecord], key[kStartKey] = {};
  uint16_t len = kQueueRecord;
  s.beginFileTransaction();
  for (int16_t st =
           s.fileManager(recmgr::kGetGreaterOrEqual + recmgr::kLock, f->pos, record, &len, key);
       st == recmgr::kOk;
       st = s.fileManager(recmgr::kGetNext + recmgr::kLock, f->pos, record, &len, key)) {
    if (fieldText(reinterpret_cast<char*>(record + kStartTranid), 4) != tranid) continue;
    if (claimantOf(record).pid != 0) continue;  // no longer waiting: its task runs
    if (s.fileManager(recmgr::kDelete, f->pos, nullptr, nullptr, nullptr) != recmgr::kOk) continue;
    uint32_t origin;
    std::memcpy(&origin, record + kStartOrigin, 4);
    s.task->cancelsPending.push_back(origin);
    any = true;
  }
  if (!any) cb->ulResponse = response::kNotfnd;
}

constexpr CommandRow kIntervalCommands[] = {
    {fn::kStart, start},
    {fn::kRetrieve, retrieve},
    {fn::kCancel, cancel},
};

}  // namespace

bool Region::State::intervalCommand(frame::CommandBlock* cb, uint16_t code) {
  const CommandRow* command = rowOf(kIntervalCommands, code);
  if (command == nullptr) return false;
  command->run(*this, cb);
  return true;
}

}  // namespace host
