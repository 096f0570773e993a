// The task engine's data commands: file control on the record manager, temporary-storage and
// transient-data queues, and interval control (START, RETRIEVE, CANCEL).
//
// Queues and waiting STARTs are record-manager files of the region, so every command here
// performs file-manager operations, reported to the exits like those of file control. A
// task's writes form one unit of work: begun at its first write, committed at SYNCPOINT and at
// the task's end, rolled back when it abends.
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "host/task.h"

namespace host {
namespace {

// Queue files: key = name ch[8] + item number (32-bit, big-endian); then the data's length and
// the data.
constexpr char kTsQueues[] = "TSQUEUES";
// Each of these names serves both as the key in the table of open files and as the file name in
// the region's directory. openFile creates just these files when they do not exist.
constexpr char kTdQueues[] = "TDQUEUES";
constexpr char kStarts[] = "ICSTARTS";
constexpr uint16_t kQueueRecord = 4096;
// A queue record holds the name in bytes 0 to 7, the item number in 8 to 11, the length in 12 and
// 13 and the data from 14, which leaves 4082 bytes for data.
constexpr size_t kQueueKey = 12;
constexpr size_t kQueueLength = 12;
constexpr size_t kQueueData = 14;
constexpr size_t kQueueMaxData = kQueueRecord - kQueueData;

// STARTs: key = a 64-bit sequence (time in microseconds and the process id), big-endian; then
// transaction id, start code, queue, data length and data.
constexpr size_t kStartKey = 8;
// Bytes 8 to 11 hold the transaction, 12 the start code, 13 to 16 the queue, 17 and 18 the length.
// Data begins at 19, so at most 4077 bytes fit.
constexpr size_t kStartTranid = 8;
constexpr size_t kStartCode = 12;
constexpr size_t kStartQueue = 13;
constexpr size_t kStartLength = 17;
constexpr size_t kStartData = 19;
constexpr size_t kStartMaxData = kQueueRecord - kStartData;

// Writes the low bytes of v with the most significant first, so that comparing keys byte by byte
// orders them by number. The value 258 in four bytes becomes 0, 0, 1, 2.
void putBig(uint8_t* at, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) at[i] = static_cast<uint8_t>(v);
}

// Statuses not listed become kIoError. Some callers refine the result: READ turns the end of the
// file into a record not found.
uint32_t responseOf(int16_t st) {
  switch (st) {
    case recmgr::kOk: return response::kNormal;
    case recmgr::kKeyNotFound: return response::kNotFound;
    case recmgr::kEndOfFile: return response::kEndFile;
    case recmgr::kDuplicateKey: return response::kDuplicateRecord;
    case recmgr::kDataBufferLength: return response::kLengthError;
    case recmgr::kFileNotFound:
    case recmgr::kFileNotOpen: return response::kNotOpen;
    case recmgr::kInvalidPositioning: return response::kInvalidRequest;
    default: return response::kIoError;
  }
}

// The file commands that change the file (WRITE, REWRITE, DELETE).
bool writes(uint16_t code) { return code == 41 || code == 42 || code == 43; }

}  // namespace

// Returns the already open file for key, or opens it and remembers it. The table owns the object,
// so callers must not delete the pointer. *response is written only on failure, when null is
// returned; location matters only at the first open.
OpenFile* Region::State::openFile(const std::string& key, const std::string& location,
                                  uint32_t* response) {
  auto it = files.find(key);
  if (it != files.end()) return it->second.get();
  auto f = std::make_unique<OpenFile>();
  f->location = location;
  call(frame::kCallEntry, 512 + recmgr::kOpen);
  int16_t st = recmgr::btrcall(recmgr::kOpen, f->pos, nullptr, nullptr, f->location.data(),
                               static_cast<uint16_t>(f->location.size()), -1);
  // Only the region's own queue and START files are created on demand; a missing file of a file
  // definition stays an error.
  if (st == recmgr::kFileNotFound && (key == kTsQueues || key == kTdQueues || key == kStarts)) {
    recmgr::CreateSpec spec{kQueueRecord, 0,
                            static_cast<uint16_t>(key == kStarts ? kStartKey : kQueueKey), 0};
    uint16_t len = sizeof spec;
    recmgr::btrcall(recmgr::kCreate, nullptr, &spec, &len, f->location.data(),
                    static_cast<uint16_t>(f->location.size()), -1);
    // The result of the create is not looked at: if it failed, this second open fails too and
    // supplies the status tested below.
    st = recmgr::btrcall(recmgr::kOpen, f->pos, nullptr, nullptr, f->location.data(),
                         static_cast<uint16_t>(f->location.size()), -1);
  }
  // Comes before the status is tested, so a failed open also gets the exit call that matches its
  // entry call.
  call(frame::kCallExit, 512 + recmgr::kOpen);
  if (st != recmgr::kOk) {
    *response = st == recmgr::kFileNotFound ? response::kNotOpen : response::kIoError;
    return nullptr;
  }
  recmgr::StatResult stat;
  uint16_t len = sizeof stat;
  // Record length and key position are taken from the file itself, and fileControl sizes its
  // buffers by them.
  recmgr::btrcall(recmgr::kStat, f->pos, &stat, &len, nullptr, 0, -1);
  f->recordLength = stat.recordLength;
  // The manager counts key positions from 1, the code from 0: position 1 becomes offset 0.
  f->keyOffset = static_cast<uint16_t>(stat.keyPosition - 1);
  f->keyLength = stat.keyLength;
  // Taken before the move, which leaves f empty.
  OpenFile* raw = f.get();
  files[key] = std::move(f);
  return raw;
}

void Region::State::beginFileTransaction() {
  // Repeated calls are harmless: three writes in a row begin one transaction. Without a task
  // nothing is begun.
  if (task == nullptr || task->inFileTransaction) return;
  fileManager(recmgr::kBeginTransaction, nullptr, nullptr, nullptr, nullptr);
  task->inFileTransaction = true;
}

void Region::State::endFileTransaction(bool commit) {
  // Without an open transaction there is nothing to end, so callers need not check first.
  if (task == nullptr || !task->inFileTransaction) return;
  fileManager(commit ? recmgr::kEndTransaction : recmgr::kAbortTransaction, nullptr, nullptr,
              nullptr, nullptr);
  // Cleared on commit and rollback alike, so that the next write begins a new transaction.
  task->inFileTransaction = false;
}

// ---- file control ----

void Region::State::fileControl(frame::CommandBlock* cb, uint16_t code) {
  Task& t = *task;
  std::string name = fieldText(cb->achResource, 8);
  // Called before the definition is looked up, so it also happens for a name that turns out to be
  // undefined.
  resource(code, cb->achResource, 8);
  const FileDef* def = defs.file(name);
  if (def == nullptr) {
    cb->ulResponse = response::kFileNotFound;
    return;
  }
  // An empty sysid means a local file. Any other must equal that of the last system definition,
  // and with no systems defined it is refused.
  if (!def->sysid.empty() && (defs.systems.empty() || def->sysid != defs.systems.back().sysid)) {
    cb->ulResponse = 53;  // SYSIDERR: the file belongs to another system
    return;
  }
  // Refused before the file is opened or a transaction begun, so a write to a read-only file
  // leaves no trace in the unit of work.
  if (def->readOnly && writes(code)) {
    cb->ulResponse = response::kInvalidRequest;
    return;
  }
  // A location starting with a slash is used as it stands; any other is taken relative to the
  // region's directory.
  std::string location = def->location[0] == '/' ? def->location : dir + "/" + def->location;
  OpenFile* f = openFile(name, location, &cb->ulResponse);
  if (f == nullptr) return;
  const char* opt = cb->achOptions;
  bool gteq = opt[11] == 'G';
  std::vector<uint8_t> record(f->recordLength);
  std::vector<uint8_t> key(f->keyLength, 0);
  auto ridfld = static_cast<uint8_t*>(cb->args[3]);
  // The full key length is read from RIDFLD, and deliver writes as much back, so the program's
  // field must be at least that long. Without RIDFLD the key stays all zeros.
  if (ridfld != nullptr) std::memcpy(key.data(), ridfld, f->keyLength);
  uint16_t len = f->recordLength;
  // Hands a record to the program: INTO a1 with the length variable a2, key into RIDFLD.
  auto deliver = [&](const uint8_t* rec, const uint8_t* k) {
    auto* into = static_cast<uint8_t*>(cb->args[0]);
    auto* lengthVar = static_cast<int16_t*>(cb->args[1]);
    // With 100-byte records and a length variable of 60, the program gets 60 bytes, the variable
    // becomes 100 and the response is kLengthError. A negative or larger value, or no variable,
    // means the whole record.
    uint16_t room = f->recordLength;
    if (lengthVar != nullptr) {
      int16_t given;
      std::memcpy(&given, lengthVar, 2);
      if (given >= 0 && given < f->recordLength) room = static_cast<uint16_t>(given);
      int16_t actual = static_cast<int16_t>(f->recordLength);
      std::memcpy(lengthVar, &actual, 2);
    }
    if (into != nullptr) std::memcpy(into, rec, room);
    if (ridfld != nullptr) std::memcpy(ridfld, k, f->keyLength);
    if (room < f->recordLength) cb->ulResponse = response::kLengthError;
  };
  // Begun before the first operation, so that the get and the delete of one DELETE fall into the
  // same unit of work.
  if (writes(code)) beginFileTransaction();

  switch (code) {
    case 40: {  // READ
      int16_t st = fileManager(gteq ? recmgr::kGetGreaterOrEqual : recmgr::kGetEqual, f->pos,
                               record.data(), &len, key.data());
      cb->ulResponse = responseOf(st);
      // A search for an equal or greater key runs off the end when no such key exists; for a READ
      // that means the record was not found.
      if (st == recmgr::kEndOfFile) cb->ulResponse = response::kNotFound;
      if (st == recmgr::kOk) deliver(record.data(), key.data());
      return;
    }
    case 41:
    case 42: {  // WRITE, REWRITE
      // Records have a fixed length, so a shorter or longer one is refused rather than padded or
      // cut.
      if (cb->args[0] == nullptr || cb->usDataLength != f->recordLength) {
        cb->ulResponse = response::kLengthError;
        return;
      }
      std::memcpy(record.data(), cb->args[0], f->recordLength);
      // On WRITE the key from RIDFLD replaces whatever the program's record holds at the key's
      // place. REWRITE leaves the record as given.
      if (code == 41 && ridfld != nullptr)
        std::memcpy(record.data() + f->keyOffset, key.data(), f->keyLength);
      // No key is passed: REWRITE applies to the record at which f->pos stands, so a READ of that
      // record must come first.
      int16_t st = fileManager(code == 41 ? recmgr::kInsert : recmgr::kUpdate, f->pos,
                               record.data(), &len, nullptr);
      cb->ulResponse = responseOf(st);
      return;
    }
    case 43: {  // DELETE
      int16_t st = fileManager(recmgr::kGetEqual, f->pos, record.data(), &len, key.data());
      // The delete takes no key and removes the record the get has just positioned on, which is
      // why it runs only if that get succeeded.
      if (st == recmgr::kOk) st = fileManager(recmgr::kDelete, f->pos, nullptr, nullptr, nullptr);
      cb->ulResponse = responseOf(st);
      return;
    }
    case 44:  // UNLOCK
      fileManager(recmgr::kUnlock, f->pos, nullptr, nullptr, nullptr);
      return;
    case 45:
    case 48: {  // STARTBR, RESETBR: position before the first record at or after the key
      if (code == 48 && t.browses.count(name) == 0) {
        cb->ulResponse = response::kInvalidRequest;
        return;
      }
      Browse& b = t.browses[name];
      // Each browse has a position block of its own, so READ and REWRITE through f->pos do not
      // move it. The block is opened once and reused by RESETBR.
      if (b.file == nullptr) {
        b.file = f;
        recmgr::btrcall(recmgr::kOpen, b.pos, nullptr, nullptr, f->location.data(),
                        static_cast<uint16_t>(f->location.size()), -1);
      }
      // The search overwrites this copy with the key it finds. With keys 10, 20 and 30, a
      // greater-or-equal search for 15 leaves 20 here.
      std::vector<uint8_t> found = key;
      int16_t st = fileManager((gteq ? recmgr::kGetGreaterOrEqual : recmgr::kGetEqual) +
                                   recmgr::kKeyOnly,
                               b.pos, nullptr, nullptr, found.data());
      cb->ulResponse = st == recmgr::kOk ? 0 : response::kNotFound;
      b.key = found;
      // The record found has not been handed over yet, so the next read must return it instead of
      // moving past it.
      b.deliverCurrent = st == recmgr::kOk;
      return;
    }
    case 46:
    case 47: {  // READNEXT, READPREV
      auto it = t.browses.find(name);
      if (it == t.browses.end()) {
        cb->ulResponse = response::kInvalidRequest;
        return;
      }
      Browse& b = it->second;
      // A copy, so that a failed read leaves the browse's key at the last good one.
      std::vector<uint8_t> k = b.key;
      int16_t st;
      // The first read after positioning fetches the found record itself, for READNEXT and
      // READPREV alike. If STARTBR found 20, the first READNEXT returns 20 and the second one 30.
      if (b.deliverCurrent) {
        st = fileManager(recmgr::kGetEqual, b.pos, record.data(), &len, k.data());
        b.deliverCurrent = false;
      } else {
        st = fileManager(code == 46 ? recmgr::kGetNext : recmgr::kGetPrevious, b.pos,
                         record.data(), &len, k.data());
      }
      cb->ulResponse = responseOf(st);
      if (st == recmgr::kOk) {
        b.key = k;
        deliver(record.data(), k.data());
      }
      return;
    }
    case 49: {  // ENDBR
      auto it = t.browses.find(name);
      if (it == t.browses.end()) {
        cb->ulResponse = response::kInvalidRequest;
        return;
      }
      // Only the browse's own position block is closed; the file stays open in the table for later
      // commands.
      recmgr::btrcall(recmgr::kClose, it->second.pos, nullptr, nullptr,
                      it->second.file->location.data(), 0, -1);
      t.browses.erase(it);
      return;
    }
    default:
      cb->ulResponse = response::kInvalidRequest;
  }
}

// Hands data to the program as READQ and RETRIEVE do: SET (a1 gets a pointer to task
// storage) or INTO (a1 receives at most what the length variable a2 allows, LENGERR when
// that is short); a2 then holds the data's length.
void Region::State::handOver(frame::CommandBlock* cb, const uint8_t* data, uint16_t n) {
  auto* lengthVar = static_cast<int16_t*>(cb->args[1]);
  if (cb->achOptions[0] == 'S' && cb->args[0] != nullptr) {
    *static_cast<void**>(cb->args[0]) = task->keep(data, n);
  } else if (cb->args[0] != nullptr) {
    // With 100 bytes of data and a length variable of 40, the program gets 40 bytes, kLengthError
    // and 100 in the variable. Without a length variable all of the data is copied.
    int16_t room = static_cast<int16_t>(n);
    if (lengthVar != nullptr) std::memcpy(&room, lengthVar, 2);
    // A negative length means no room here, unlike in fileControl, where it means the whole
    // record.
    if (room < 0) room = 0;
    if (room < n) cb->ulResponse = response::kLengthError;
    std::memcpy(cb->args[0], data, room < n ? static_cast<size_t>(room) : n);
  }
  // Done for SET as well: the program learns there how many bytes the pointer leads to.
  if (lengthVar != nullptr) {
    auto actual = static_cast<int16_t>(n);
    std::memcpy(lengthVar, &actual, 2);
  }
}

// ---- queues ----

void Region::State::queueCommand(frame::CommandBlock* cb, uint16_t code) {
  Task& t = *task;
  const char* opt = cb->achOptions;
  bool transient = opt[6] == '1';
  size_t width = transient ? 4 : 8;
  std::string name = fieldText(cb->achResource, width);
  if (transient) cb->achLastCommand[0] = frame::kLastCommandTransientData;
  resource(code, name.c_str(), 8);
  // Transient-data queues must be defined. Temporary-storage queues need no definition and exist
  // as soon as an item is written.
  if (transient && defs.tdQueue(name) == nullptr) {
    cb->ulResponse = response::kQueueIdError;
    return;
  }
  const char* fileKey = transient ? kTdQueues : kTsQueues;
  OpenFile* f = openFile(fileKey, dir + "/" + fileKey, &cb->ulResponse);
  if (f == nullptr) return;
  uint8_t record[kQueueRecord] = {};
  uint8_t key[kQueueKey];
  // Blank padding gives names a fixed width, so the items of AB and ABC stay apart. Only the name
  // part is filled in; each search adds its own item number.
  std::memset(key, ' ', 8);
  std::memcpy(key, name.data(), name.size());
  uint16_t len = kQueueRecord;

  // The queue's items: the number of the last one (0 when empty) and how many there are.
  // Queue items are read with the locking gets, inside the task's unit of work: another
  // process cannot take the same item or the same item number meanwhile.
  auto lastItem = [&]() -> uint32_t {
    uint8_t probe[kQueueKey], last[kQueueRecord];
    std::memcpy(probe, key, 8);
    // Searching below the highest possible number lands on the queue's last item. With items 1 to
    // 3 it finds 3; for an empty queue it lands on another queue's item or on nothing, and the
    // name comparison yields 0.
    putBig(probe + 8, 0xFFFFFFFFu, 4);
    uint16_t n = kQueueRecord;
    int16_t st = fileManager(recmgr::kGetLess + recmgr::kLock, f->pos, last, &n, probe);
    if (st != recmgr::kOk || std::memcmp(probe, key, 8) != 0) return 0;
    return (uint32_t{probe[8]} << 24) | (uint32_t{probe[9]} << 16) | (probe[10] << 8) | probe[11];
  };
  auto firstItem = [&](uint8_t* rec) -> bool {
    uint8_t probe[kQueueKey];
    std::memcpy(probe, key, 8);
    // Items are numbered from 1, so a search from 0 upwards lands on the queue's lowest one. It
    // also leaves the file positioned there, which the deletes after it rely on.
    putBig(probe + 8, 0, 4);
    uint16_t n = kQueueRecord;
    int16_t st = fileManager(recmgr::kGetGreaterOrEqual + recmgr::kLock, f->pos, rec, &n, probe);
    return st == recmgr::kOk && std::memcmp(probe, key, 8) == 0;
  };
  auto deliver = [&](const uint8_t* rec) {
    uint16_t n;
    std::memcpy(&n, rec + kQueueLength, 2);
    handOver(cb, rec + kQueueData, n);
  };

  switch (code) {
    case 120: {  // WRITEQ
      if (cb->args[0] == nullptr || cb->usDataLength > kQueueMaxData) {
        cb->ulResponse = response::kLengthError;
        return;
      }
      // Must precede lastItem, so that the lock it takes belongs to the unit of work that also
      // inserts the new number.
      beginFileTransaction();
      std::memcpy(record, key, 8);
      // An empty queue gives 0, so its first item gets number 1.
      uint32_t item = lastItem() + 1;
      putBig(record + 8, item, 4);
      std::memcpy(record + kQueueLength, &cb->usDataLength, 2);
      std::memcpy(record + kQueueData, cb->args[0], cb->usDataLength);
      cb->ulResponse = responseOf(fileManager(recmgr::kInsert, f->pos, record, &len, nullptr));
      // A transient-data queue that reaches its trigger level starts its transaction.
      if (const TdQueueDef* q = transient ? defs.tdQueue(name) : nullptr;
          q != nullptr && cb->ulResponse == 0 && q->triggerLevel > 0 && !q->transaction.empty()) {
        uint32_t items = 0;
        uint8_t rec[kQueueRecord];
        if (firstItem(rec)) {
          uint32_t first = (uint32_t{rec[8]} << 24) | (uint32_t{rec[9]} << 16) | (rec[10] << 8) | rec[11];
          // Reading removes items from the front, so the difference gives the depth: with first
          // item 5 and new item 7 the queue holds 3.
          items = item - first + 1;
        }
        // Tested for equality, so the transaction starts when the depth arrives at the level. With
        // a level of 3 the third item starts it and the fourth does not. The START joins the same
        // unit of work as the write.
        if (items == static_cast<uint32_t>(q->triggerLevel))
          queueStart(q->transaction, StartCode::kTrigger, "", name);
      }
      return;
    }
    case 121: {  // READQ: transient data takes the oldest item; temporary storage reads on
      if (transient) {
        // Reading removes the item, so it counts as a write: if the task abends, the rollback puts
        // the item back.
        beginFileTransaction();
        if (!firstItem(record)) {
          cb->ulResponse = response::kQueueZero;
          return;
        }
        // Deletes the item firstItem has positioned on. Its contents are already in record, so
        // they can be delivered afterwards.
        fileManager(recmgr::kDelete, f->pos, nullptr, nullptr, nullptr);
        deliver(record);
        return;
      }
      // The task keeps one read position for each queue name, raised before use so that the first
      // READQ asks for item 1.
      uint32_t item = ++t.tsItems[name];
      std::memcpy(record, key, 8);
      putBig(record + 8, item, 4);
      uint8_t probe[kQueueKey];
      std::memcpy(probe, record, kQueueKey);
      int16_t st = fileManager(recmgr::kGetEqual, f->pos, record, &len, probe);
      if (st != recmgr::kOk) {
        // Tells a queue without items from a read past its end: with two items stored, the third
        // READQ gives kItemError.
        cb->ulResponse = lastItem() == 0 ? response::kQueueIdError : response::kItemError;
        return;
      }
      deliver(record);
      return;
    }
    case 122: {  // DELETEQ
      bool any = false;
      beginFileTransaction();
      // Each round searches from the front again, because the item found before is gone. The loop
      // ends when no item with this name is left.
      while (firstItem(record)) {
        fileManager(recmgr::kDelete, f->pos, nullptr, nullptr, nullptr);
        any = true;
      }
      if (!any) cb->ulResponse = response::kQueueIdError;
      return;
    }
    default:
      cb->ulResponse = response::kInvalidRequest;
  }
}

// ---- interval control ----

uint32_t Region::State::queueStart(const std::string& tranid, StartCode code,
                                   const std::string& data, const std::string& queue) {
  // The response is returned, not put into a command block, because WRITEQ's trigger also calls
  // this and keeps its own response.
  uint32_t resp = 0;
  OpenFile* f = openFile(kStarts, dir + "/" + kStarts, &resp);
  if (f == nullptr) return resp;
  // Checked before anything is written; 4077 bytes are the most a record can take.
  if (data.size() > kStartMaxData) return response::kLengthError;
  uint8_t record[kQueueRecord] = {};
  timeval tv;
  gettimeofday(&tv, nullptr);
  static uint16_t serial = 0;
  // The low 16 bits tell apart STARTs made in the same microsecond. Process 1000 uses 31000 for
  // its first and 31001 for its second.
  uint64_t seq = (static_cast<uint64_t>(tv.tv_sec) * 1000000 + static_cast<uint64_t>(tv.tv_usec)) << 16 |
                 ((static_cast<uint64_t>(getpid()) * 31 + serial++) & 0xFFFF);
  putBig(record, seq, 8);
  std::memset(record + kStartTranid, ' ', 4);
  std::memcpy(record + kStartTranid, tranid.data(), std::min<size_t>(tranid.size(), 4));
  record[kStartCode] = static_cast<uint8_t>(code);
  std::memset(record + kStartQueue, ' ', 4);
  std::memcpy(record + kStartQueue, queue.data(), std::min<size_t>(queue.size(), 4));
  auto n = static_cast<uint16_t>(data.size());
  // The length is stored separately because the rest of the fixed-size record is filled with
  // zeros.
  std::memcpy(record + kStartLength, &n, 2);
  std::memcpy(record + kStartData, data.data(), data.size());
  uint16_t len = kQueueRecord;
  // Within a task the START belongs to its unit of work, so an abend before the commit also
  // withdraws the START.
  beginFileTransaction();
  return responseOf(fileManager(recmgr::kInsert, f->pos, record, &len, nullptr));
}

// Removes the waiting START with the lowest key and fills *out with it; false, with *out
// untouched, when there is none or a step fails.
bool Region::State::takeStart(TaskRequest* out) {
  uint32_t resp = 0;
  OpenFile* f = openFile(kStarts, dir + "/" + kStarts, &resp);
  if (f == nullptr) return false;
  uint8_t record[kQueueRecord];
  // An all-zero key makes the greater-or-equal search begin at the front of the file.
  uint8_t key[kStartKey] = {};
  uint16_t len = kQueueRecord;
  // Taken under the file's lock: no two server processes run the same START.
  recmgr::btrcall(recmgr::kBeginTransaction, nullptr, nullptr, nullptr, nullptr, 0, -1);
  // The delete is tried only after a successful get and acts on the record just read.
  bool found = recmgr::btrcall(recmgr::kGetGreaterOrEqual + recmgr::kLock, f->pos, record, &len,
                               key, 0, -1) == recmgr::kOk &&
               recmgr::btrcall(recmgr::kDelete, f->pos, nullptr, nullptr, nullptr, 0, -1) ==
                   recmgr::kOk;
  // If the get or the delete failed, the transaction is rolled back, so the START is never taken
  // halfway.
  recmgr::btrcall(found ? recmgr::kEndTransaction : recmgr::kAbortTransaction, nullptr, nullptr,
                  nullptr, nullptr, 0, -1);
  if (!found) return false;
  out->tranid = fieldText(reinterpret_cast<char*>(record + kStartTranid), 4);
  out->code = static_cast<StartCode>(record[kStartCode]);
  out->queue = fieldText(reinterpret_cast<char*>(record + kStartQueue), 4);
  uint16_t n;
  std::memcpy(&n, record + kStartLength, 2);
  // The stored length decides how much is taken, so null bytes within the data survive.
  out->data.assign(reinterpret_cast<char*>(record + kStartData), n);
  return true;
}

void Region::State::intervalCommand(frame::CommandBlock* cb, uint16_t code) {
  Task& t = *task;
  const char* opt = cb->achOptions;
  switch (code) {
    case 123: {  // START
      std::string tranid = fieldText(cb->achResource, 4);
      resource(code, cb->achResource, 4);
      // Checked when the START is made, so the program hears of an unknown transaction at once and
      // nothing is queued.
      if (defs.transaction(tranid) == nullptr) {
        cb->ulResponse = response::kTransIdError;
        return;
      }
      std::string data;
      if (opt[0] == 'F' && cb->args[0] != nullptr)
        data.assign(static_cast<const char*>(cb->args[0]), cb->usDataLength);
      // FROM with a length of 0 counts as no data: the task starts with kStart, and its RETRIEVE
      // answers kEndData.
      cb->ulResponse = queueStart(tranid, data.empty() ? StartCode::kStart : StartCode::kStartData,
                                  data, "");
      return;
    }
    case 124: {  // RETRIEVE: the data this task was started with
      resource(code, cb->achTranid, 4);
      // Only a task started with data has something to retrieve; terminal and trigger starts end
      // here too.
      if (t.request.code != StartCode::kStartData) {
        cb->ulResponse = response::kEndData;
        return;
      }
      const std::string& d = t.request.data;
      handOver(cb, reinterpret_cast<const uint8_t*>(d.data()), static_cast<uint16_t>(d.size()));
      return;
    }
    case 125: {  // CANCEL: the waiting STARTs of a transaction
      std::string tranid = fieldText(cb->achResource, 4);
      resource(code, cb->achResource, 4);
      uint32_t resp = 0;
      OpenFile* f = openFile(kStarts, dir + "/" + kStarts, &resp);
      if (f == nullptr) {
        cb->ulResponse = resp;
        return;
      }
      bool any = false;
      // Zeros again, so that the scan covers the file from its first START.
      uint8_t record[kQueueRecord], key[kStartKey] = {};
      uint16_t len = kQueueRecord;
      // All deletes of one CANCEL join the task's unit of work, so a rollback brings the cancelled
      // STARTs back.
      beginFileTransaction();
      for (int16_t st = fileManager(recmgr::kGetGreaterOrEqual + recmgr::kLock, f->pos, record,
                                    &len, key);
           st == 0; st = fileManager(recmgr::kGetNext + recmgr::kLock, f->pos, record, &len, key)) {
        // The key holds no transaction id, so every waiting START has to be read and compared;
        // those of other transactions are passed over.
        if (fieldText(reinterpret_cast<char*>(record + kStartTranid), 4) != tranid) continue;
        fileManager(recmgr::kDelete, f->pos, nullptr, nullptr, nullptr);
        any = true;
      }
      // Tells the program that no waiting START matched; one match is enough for a normal
      // response.
      if (!any) cb->ulResponse = response::kNotFound;
      return;
    }
    default:
      cb->ulResponse = response::kInvalidRequest;
  }
}

}  // namespace host
