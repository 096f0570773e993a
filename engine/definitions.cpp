// Resource definitions: the TOML definitions file, its checks, and the ORXCTFTB records.
//
// Each resource kind is one entry of kKinds: its section of the definitions file, its record
// type, its key, how one of its tables is read and checked, and how it is written to its record
// and read back. What is the same for every kind (the sections known, includes, names defined
// twice, the records' order) is written once, over kKinds.
#include "engine/definitions.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "frame/fields.h"
#include "recmgr/recmgr.h"

namespace host {
namespace {

namespace ct = frame::orxctftb;

// A mistake of one definitions file, at its line.
struct Mistake {
  int line;
  std::string what;
};

// A file's layout, for files that share a location.
struct Layout {
  std::string file;
  uint16_t recordLength, keyOffset, keyLength;
};

// What the reading of one definitions file has found so far: its mistakes, the keys it
// defines by section (so that every check is a look-up, and a definitions file of any size is
// read in linear time), the locations of its local files and what its includes define.
struct Checker {
  std::string path;
  std::vector<Mistake> mistakes;
  std::unordered_map<std::string_view, std::unordered_set<std::string>> keys;  // by section
  std::unordered_map<std::string, Layout> locations;
  Definitions included;
  // False when an include had mistakes: what it defines is not known, so a name it may define
  // counts as defined (its one mistake is not reported again as every name it hides).
  bool includesComplete = true;

  bool defines(std::string_view section, const std::string& key) const {
    auto it = keys.find(section);
    return it != keys.end() && it->second.count(key) != 0;
  }
  // Defined in this file or in one it includes.
  bool hasProgram(const std::string& name) const {
    return defines("program", name) || included.program(name) != nullptr || !includesComplete;
  }
  bool hasTransaction(const std::string& id) const {
    return defines("transaction", id) || included.transaction(id) != nullptr || !includesComplete;
  }
  void fail(const toml::node& at, std::string what) {
    mistakes.push_back({static_cast<int>(at.source().begin.line), std::move(what)});
  }
};

// Names are printable, without blanks or slashes (some become parts of file names).
bool printableName(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < 0x7F && c != '/'; });
}

// Reads the settings of one table, each checked against its kind and width. Every mistake goes
// to the checker with what the table is in front ("file CUSTOMER: ..."); a setting with a
// mistake leaves its value as it was.
class Fields {
 public:
  Fields(Checker* c, const toml::table& t, std::string what)
      : c_(c), t_(t), what_(std::move(what)), start_(c->mistakes.size()) {}
  // A table among this one's settings (`key = { ... }`), named after it.
  Fields(const Fields& outer, const toml::table& t, const char* key)
      : Fields(outer.c_, t, outer.what_ + " " + key) {}

  // The table's name, which must be given: the mistakes after it name the table by it.
  void identity(const char* key, std::string* out, size_t width) {
    read(key, out, width, true, true);
    if (!out->empty()) what_ += " " + *out;
  }
  void name(const char* key, std::string* out, size_t width, bool required = false) {
    read(key, out, width, required, true);
  }
  void text(const char* key, std::string* out, size_t width) {
    read(key, out, width, false, false);
  }
  template <class Int>
  void number(const char* key, Int* out, long min, long max) {
    const toml::node* n = node(key);
    if (n == nullptr) return;
    // An integer only: true, 40.0 or "40" are not numbers of records or bytes.
    const toml::value<int64_t>* v = n->as_integer();
    if (v == nullptr || v->get() < min || v->get() > max)
      return fail(*n, "\"" + std::string(key) + "\" must be a whole number from " +
                          std::to_string(min) + " to " + std::to_string(max));
    *out = static_cast<Int>(v->get());
  }
  const toml::node* node(const char* key) {
    used_.insert(key);
    return t_.get(key);
  }
  // Every key of the table must be one of those read.
  void noOthers() {
    for (const auto& [k, v] : t_)
      if (!used_.count(std::string(k.str())))
        fail(v, "unknown setting \"" + std::string(k.str()) + "\"");
  }
  void fail(const toml::node& at, const std::string& what) { c_->fail(at, what_ + ": " + what); }
  void failTable(const std::string& what) { fail(t_, what); }
  // No mistake in the table so far.
  bool sound() const { return c_->mistakes.size() == start_; }
  const toml::table& table() const { return t_; }
  Checker& checker() { return *c_; }

 private:
  void read(const char* key, std::string* out, size_t width, bool required, bool name) {
    const toml::node* n = node(key);
    if (n == nullptr) {
      if (required) failTable("\"" + std::string(key) + "\" is missing");
      return;
    }
    auto v = n->value<std::string>();
    if (!v) return fail(*n, "\"" + std::string(key) + "\" must be a string");
    if (v->size() > width)
      return fail(*n, "\"" + std::string(key) + "\" is longer than " + std::to_string(width) +
                          " characters");
    if (name && (v->empty() || !printableName(*v)))
      return fail(*n, "\"" + std::string(key) + "\" must be a name without blanks or slashes");
    *out = *v;
  }

  Checker* c_;
  const toml::table& t_;
  std::string what_;
  size_t start_;
  std::set<std::string> used_;
};

// A text into a blank-padded field (cut at its width).
template <size_t N>
void put(char (&field)[N], const std::string& s) {
  std::memset(field, ' ', N);
  std::memcpy(field, s.data(), std::min(s.size(), N));
}
// The first character of a text into a one-character field (a blank when it is empty).
char letter(const std::string& s) { return s.empty() ? ' ' : s[0]; }
// The text of a field: up to a NUL, without trailing blanks.
template <size_t N>
std::string text(const char (&field)[N]) {
  return frame::fieldText(field, N);
}
std::string text(char c) { return frame::fieldText(&c, 1); }

// ---- "file": a local file (in the region, with its layout) or a remote one (with a sysid).

// A sound local file's checks as a whole.
void checkLocalFile(Fields& f, const FileDef& fd) {
  if (fd.location.empty()) f.failTable("a local file needs a location");
  if (fd.recordLength == 0 || fd.keyLength == 0)
    f.failTable("a local file needs record_length and key");
  else if (fd.keyOffset + fd.keyLength > fd.recordLength)
    f.failTable("the key lies outside the " + std::to_string(fd.recordLength) + "-byte record");
  if (fd.location.empty()) return;
  std::string why;
  if (!regionLocation(fd.location, &why))
    return f.fail(*f.table().get("location"), "location \"" + fd.location + "\" " + why);
  // Files may share a location (one data file under two names) only with one layout.
  Layout layout{fd.name, fd.recordLength, fd.keyOffset, fd.keyLength};
  auto [it, fresh] = f.checker().locations.emplace(fd.location, layout);
  const Layout& other = it->second;
  if (!fresh && (other.recordLength != fd.recordLength || other.keyOffset != fd.keyOffset ||
                 other.keyLength != fd.keyLength))
    f.failTable("location " + fd.location + " is the location of file " + other.file +
                ", which has another record layout");
}

void parseFile(Fields& f, FileDef* fd) {
  using R = ct::FileRecord;
  f.identity("name", &fd->name, ct::kNameLength);
  f.name("group", &fd->group, ct::kGroupLength);
  f.text("location", &fd->location, sizeof R::location);
  f.text("sysid", &fd->sysid, sizeof R::sysid);
  f.text("attributes", &fd->attributes, 3);  // attribute1 to attribute3
  f.number("record_length", &fd->recordLength, 1, recmgr::kMaxRecordLength);
  if (const toml::node* key = f.node("key")) {
    if (const toml::table* kt = key->as_table()) {
      Fields k(f, *kt, "key");
      k.number("offset", &fd->keyOffset, 0, recmgr::kMaxRecordLength);
      k.number("length", &fd->keyLength, 1, recmgr::kMaxKeyLength);
      k.noOthers();
    } else {
      f.fail(*key, "\"key\" must be { offset = N, length = N }");
    }
  }
  f.noOthers();
  if (!f.sound()) return;
  if (fd->name == ct::kFileName) f.failTable("the name of the server's definition file");
  if (fd->sysid.empty()) checkLocalFile(f, *fd);
}

void encodeFile(const FileDef& f, ct::FileRecord* r) {
  std::string attributes = f.attributes + "   ";
  r->attribute1 = attributes[0];
  r->attribute2 = attributes[1];
  r->attribute3 = attributes[2];
  put(r->location, f.location);
  put(r->sysid, f.sysid);
  r->recordLength = f.recordLength;
  r->keyOffset = f.keyOffset;
  r->keyLength = f.keyLength;
}

void decodeFile(const ct::FileRecord& r, FileDef* f) {
  f->attributes = {r.attribute1, r.attribute2, r.attribute3};
  f->attributes.erase(f->attributes.find_last_not_of(' ') + 1);
  f->location = text(r.location);
  f->sysid = text(r.sysid);
  f->recordLength = r.recordLength;
  f->keyOffset = r.keyOffset;
  f->keyLength = r.keyLength;
}

// ---- "program": a program, loaded from its library in the server's program directories.

void parseProgram(Fields& f, ProgramDef* p) {
  using R = ct::ProgramRecord;
  f.identity("name", &p->name, ct::kNameLength);
  f.name("group", &p->group, ct::kGroupLength);
  f.text("sysid", &p->sysid, sizeof R::sysid);
  f.text("library", &p->library, sizeof R::library);
  f.text("load_class", &p->loadClass, sizeof R::loadClass);
  f.text("kind", &p->kind, sizeof R::kind);
  f.text("value", &p->value8, sizeof R::value8);
  f.text("short_value", &p->value4, sizeof R::value4);
  f.noOthers();
  // A library is a file name in the server's program directories, never a path.
  if (f.sound() &&
      (p->library.find('/') != std::string::npos || p->library == "." || p->library == ".."))
    f.failTable("\"library\" must be a file name, not a path");
}

void encodeProgram(const ProgramDef& p, ct::ProgramRecord* r) {
  r->kind = letter(p.kind);
  r->loadClass = letter(p.loadClass);
  put(r->sysid, p.sysid);
  put(r->value8, p.value8);
  put(r->value4, p.value4);
  put(r->library, libraryName(p));
}

void decodeProgram(const ct::ProgramRecord& r, ProgramDef* p) {
  p->kind = text(r.kind);
  p->loadClass = text(r.loadClass);
  p->sysid = text(r.sysid);
  p->value8 = text(r.value8);
  p->value4 = text(r.value4);
  p->library = text(r.library);
}

// ---- "transaction": a transaction id and the program it runs.

void parseTransaction(Fields& f, TransactionDef* x) {
  using R = ct::TransactionRecord;
  f.identity("id", &x->id, ct::kIdLength);
  f.name("program", &x->program, sizeof R::program, true);
  f.name("group", &x->group, ct::kGroupLength);
  f.text("sysid", &x->sysid, sizeof R::sysid);
  f.number("priority", &x->priority, 0, 255);
  f.number("task_class", &x->taskClass, 1, 10);
  f.noOthers();
  if (!x->program.empty() && !f.checker().hasProgram(x->program))
    f.failTable("program " + x->program + " is not defined");
}

void encodeTransaction(const TransactionDef& t, ct::TransactionRecord* r) {
  put(r->program, t.program);
  put(r->sysid, t.sysid);
  r->priority = t.priority;
  r->taskClass = t.taskClass;
}

void decodeTransaction(const ct::TransactionRecord& r, TransactionDef* t) {
  t->program = text(r.program);
  t->sysid = text(r.sysid);
  t->priority = r.priority;
  t->taskClass = r.taskClass;
}

// ---- "tdqueue": a transient-data queue, which may start a transaction at its trigger level.

void parseTdQueue(Fields& f, TdQueueDef* q) {
  using R = ct::TdQueueRecord;
  f.identity("name", &q->name, ct::kIdLength);
  f.name("group", &q->group, ct::kGroupLength);
  f.name("transaction", &q->transaction, sizeof R::transaction);
  f.number("trigger_level", &q->triggerLevel, 0, 32767);
  f.noOthers();
  if (!q->transaction.empty() && !f.checker().hasTransaction(q->transaction))
    f.fail(*f.table().get("transaction"), "transaction " + q->transaction + " is not defined");
}

void encodeTdQueue(const TdQueueDef& q, ct::TdQueueRecord* r) {
  r->triggerLevel = q.triggerLevel;
  put(r->transaction, q.transaction);
}

void decodeTdQueue(const ct::TdQueueRecord& r, TdQueueDef* q) {
  q->triggerLevel = r.triggerLevel;
  q->transaction = text(r.transaction);
}

// ---- "system": the system values; the last definition is the one the server uses.

constexpr size_t kClassLimits = std::extent_v<decltype(ct::SystemRecord::classLimits)>;
constexpr size_t kListLength = std::extent_v<decltype(ct::SystemRecord::startup)>;
static_assert(std::tuple_size_v<decltype(SystemDef::classLimits)> == kClassLimits);

void readClassLimits(Fields& f, SystemDef* s) {
  const toml::node* n = f.node("class_limits");
  if (n == nullptr) return;
  const toml::array* a = n->as_array();
  if (a == nullptr || a->size() > kClassLimits)
    return f.fail(*n, "\"class_limits\" must be a list of at most " + std::to_string(kClassLimits) +
                          " numbers");
  for (size_t i = 0; i < a->size(); ++i) {
    const toml::value<int64_t>* v = (*a)[i].as_integer();
    if (v == nullptr || v->get() < 0 || v->get() > 999)
      f.fail((*a)[i], "class limits must be whole numbers from 0 to 999");
    else
      s->classLimits[i] = static_cast<int16_t>(v->get());
  }
}

// The programs of the start-up or the shutdown list, each defined.
void readProgramList(Fields& f, const char* key, std::vector<std::string>* list) {
  const toml::node* n = f.node(key);
  if (n == nullptr) return;
  const toml::array* a = n->as_array();
  std::string what = "\"" + std::string(key) + "\" must be a list of at most " +
                     std::to_string(kListLength) + " program names";
  if (a == nullptr || a->size() > kListLength) return f.fail(*n, what);
  for (const toml::node& item : *a) {
    auto v = item.value<std::string>();
    if (!v || v->empty() || v->size() > ct::kNameLength || !printableName(*v))
      f.fail(item, what);
    else if (!f.checker().hasProgram(*v))
      f.fail(item, std::string(key) + " program " + *v + " is not defined");
    else
      list->push_back(*v);
  }
}

void parseSystem(Fields& f, SystemDef* s) {
  using R = ct::SystemRecord;
  f.name("name", &s->name, ct::kNameLength);
  f.name("group", &s->group, ct::kGroupLength);
  f.name("applid", &s->applid, sizeof R::applid, true);
  f.text("sysid", &s->sysid, sizeof R::localSysid);
  f.text("default_sysid", &s->defaultSysid, sizeof R::defaultSysid);
  f.text("file_manager", &s->fileManager, sizeof R::fileManager);
  f.number("max_tasks", &s->maxTasks, 1, 999);
  f.number("runaway", &s->runawaySeconds, 0, 32767);
  f.number("min_free", &s->minFree, 0, 999);
  f.number("process_priority", &s->processPriority, 0, 255);
  f.number("system_priority", &s->systemPriority, 0, 255);
  readClassLimits(f, s);
  readProgramList(f, "startup", &s->startup);
  readProgramList(f, "shutdown", &s->shutdown);
  f.noOthers();
}

void encodeSystem(const SystemDef& s, ct::SystemRecord* r) {
  put(r->localSysid, s.sysid);
  r->maxTasks = s.maxTasks;
  r->minFree = s.minFree;
  r->processPriority = s.processPriority;
  r->systemPriority = s.systemPriority;
  std::copy(s.classLimits.begin(), s.classLimits.end(), r->classLimits);
  put(r->defaultSysid, s.defaultSysid);
  put(r->applid, s.applid);
  put(r->fileManager, s.fileManager);
  for (size_t i = 0; i < std::min(s.startup.size(), kListLength); ++i)
    put(r->startup[i], s.startup[i]);
  for (size_t i = 0; i < std::min(s.shutdown.size(), kListLength); ++i)
    put(r->shutdown[i], s.shutdown[i]);
  r->runaway = static_cast<int16_t>(s.runawaySeconds == 0 ? -1 : s.runawaySeconds);
}

void decodeSystem(const ct::SystemRecord& r, SystemDef* s) {
  s->sysid = text(r.localSysid);
  s->maxTasks = r.maxTasks;
  s->minFree = r.minFree;
  s->processPriority = r.processPriority;
  s->systemPriority = r.systemPriority;
  std::copy(std::begin(r.classLimits), std::end(r.classLimits), s->classLimits.begin());
  s->defaultSysid = text(r.defaultSysid);
  s->applid = text(r.applid);
  s->fileManager = text(r.fileManager);
  s->runawaySeconds = r.runaway == 0 ? kDefaultRunawaySeconds : r.runaway < 0 ? 0 : r.runaway;
  for (size_t i = 0; i < kListLength; ++i) {
    if (std::string p = text(r.startup[i]); !p.empty()) s->startup.push_back(p);
    if (std::string p = text(r.shutdown[i]); !p.empty()) s->shutdown.push_back(p);
  }
}

// ---- The kinds.

// A resource kind: its tables in the definitions file, its records in ORXCTFTB, its list in
// Definitions. Two definitions of one key are one resource defined twice; the name and the
// group are the record's key, written and read for every kind alike. A new kind is a list in
// Definitions, a record in frame/orxctftb.h, its parse, encode and decode, and its entry in
// kKinds.
template <class Def, class Record>
struct Kind {
  const char* section;    // [[section]] in the definitions file
  bool oneTable = false;  // [section] too, a list of one
  char type;              // the record type letter
  std::vector<Def> Definitions::*list;
  std::string Def::*name;
  std::string (*key)(const Def&);
  // Reads one table, each mistake through the fields; a reference is checked against the
  // kinds before this one.
  void (*parse)(Fields&, Def*);
  void (*encode)(const Def&, Record*);  // the fields after the key (the record comes zeroed)
  void (*decode)(const Record&, Def*);
};

// Every kind, each after the kinds it refers to (a transaction names its program, a queue its
// transaction, the system its start-up and shutdown programs).
constexpr std::tuple kKinds{
    Kind<FileDef, ct::FileRecord>{
        .section = "file",
        .type = ct::kTypeFile,
        .list = &Definitions::files,
        .name = &FileDef::name,
        .key = [](const FileDef& f) { return f.name; },
        .parse = parseFile,
        .encode = encodeFile,
        .decode = decodeFile,
    },
    Kind<ProgramDef, ct::ProgramRecord>{
        .section = "program",
        .type = ct::kTypeProgram,
        .list = &Definitions::programs,
        .name = &ProgramDef::name,
        .key = [](const ProgramDef& p) { return p.name; },
        .parse = parseProgram,
        .encode = encodeProgram,
        .decode = decodeProgram,
    },
    Kind<TransactionDef, ct::TransactionRecord>{
        .section = "transaction",
        .type = ct::kTypeTransaction,
        .list = &Definitions::transactions,
        .name = &TransactionDef::id,
        .key = [](const TransactionDef& t) { return t.id; },
        .parse = parseTransaction,
        .encode = encodeTransaction,
        .decode = decodeTransaction,
    },
    Kind<TdQueueDef, ct::TdQueueRecord>{
        .section = "tdqueue",
        .type = ct::kTypeTdQueue,
        .list = &Definitions::tdQueues,
        .name = &TdQueueDef::name,
        .key = [](const TdQueueDef& q) { return q.name; },
        .parse = parseTdQueue,
        .encode = encodeTdQueue,
        .decode = decodeTdQueue,
    },
    Kind<SystemDef, ct::SystemRecord>{
        .section = "system",
        .oneTable = true,
        .type = ct::kTypeSystem,
        .list = &Definitions::systems,
        .name = &SystemDef::name,
        .key = [](const SystemDef& s) { return s.name + "/" + s.group; },
        .parse = parseSystem,
        .encode = encodeSystem,
        .decode = decodeSystem,
    },
};

// Calls each(kind) for every kind, in kKinds' order.
template <class Each>
void forEachKind(Each each) {
  std::apply([&](const auto&... kind) { (each(kind), ...); }, kKinds);
}

// Reads one table of a kind into d: a definition with a mistake is left out, but its name
// counts as defined (a reference to it is not a second mistake).
template <class Def, class Record>
void parseTable(const Kind<Def, Record>& kind, Checker* c, const toml::table& t, Definitions* d) {
  Def def;
  Fields f(c, t, kind.section);
  kind.parse(f, &def);
  if ((def.*kind.name).empty()) return;
  if (!c->keys[kind.section].insert(kind.key(def)).second)
    return c->fail(t, std::string(kind.section) + " " + def.*kind.name + " is defined twice");
  if (f.sound()) (d->*kind.list).push_back(std::move(def));
}

template <class Def, class Record>
void parseSection(const Kind<Def, Record>& kind, Checker* c, const toml::table& root,
                  Definitions* d) {
  const toml::node* n = root.get(kind.section);
  if (n == nullptr) return;
  const std::string section = kind.section;
  if (const toml::table* t = n->as_table(); t != nullptr && kind.oneTable)
    return parseTable(kind, c, *t, d);
  const toml::array* arr = n->as_array();
  if (arr == nullptr)
    return c->fail(*n, "\"" + section + "\" must be a list of tables ([[" + section + "]])");
  for (const toml::node& item : *arr) {
    if (const toml::table* t = item.as_table())
      parseTable(kind, c, *t, d);
    else
      c->fail(item, "each \"" + section + "\" must be a table");
  }
}

template <class Def, class Record>
DefinitionRecord encodeOne(const Kind<Def, Record>& kind, const Def& def) {
  Record r{};
  r.key.type = kind.type;
  put(r.key.name, def.*kind.name);
  put(r.key.group, def.group);
  kind.encode(def, &r);
  return std::bit_cast<DefinitionRecord>(r);
}

template <class Def, class Record>
void decodeOne(const Kind<Def, Record>& kind, const DefinitionRecord& bytes, Definitions* d) {
  const auto r = std::bit_cast<Record>(bytes);
  Def def;
  def.*kind.name = text(r.key.name);
  def.group = text(r.key.group);
  kind.decode(r, &def);
  (d->*kind.list).push_back(std::move(def));
}

}  // namespace

namespace {

// The entry of `list` under `key`, through an index made when the list last changed size. The
// first of several entries with one key wins, as a walk would find it.
template <class T, class KeyOf>
const T* lookUp(const std::vector<T>& list, Definitions::Index* index, const std::string& key,
                KeyOf keyOf) {
  if (index->size != list.size()) {
    index->at.clear();
    for (size_t i = 0; i < list.size(); ++i) index->at.emplace(keyOf(list[i]), i);
    index->size = list.size();
  }
  auto it = index->at.find(key);
  return it != index->at.end() ? &list[it->second] : nullptr;
}

}  // namespace

const SystemDef& Definitions::system() const {
  static const SystemDef kDefaults;
  return systems.empty() ? kDefaults : systems.back();
}

const ProgramDef* Definitions::program(const std::string& name) const {
  return lookUp(programs, &programIndex_, name, [](const ProgramDef& p) { return p.name; });
}
const TransactionDef* Definitions::transaction(const std::string& id) const {
  return lookUp(transactions, &transactionIndex_, id, [](const TransactionDef& t) { return t.id; });
}
const FileDef* Definitions::file(const std::string& name) const {
  return lookUp(files, &fileIndex_, name, [](const FileDef& f) { return f.name; });
}
const TdQueueDef* Definitions::tdQueue(const std::string& name) const {
  return lookUp(tdQueues, &tdQueueIndex_, name, [](const TdQueueDef& q) { return q.name; });
}

namespace {

// Reads a whole definitions file, which must be a readable regular file (a directory, a FIFO
// or a device is refused without waiting on it).
bool readText(const std::string& path, std::string* text, std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    *error = path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    *error = path + ": " + (S_ISDIR(st.st_mode) ? "a directory" : "not a regular file") +
             ", not a definitions file";
    return false;
  }
  text->clear();
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text->append(buf, static_cast<size_t>(n));
  int err = errno;
  ::close(fd);
  if (n < 0) {
    *error = path + ": " + std::strerror(err);
    return false;
  }
  return true;
}

}  // namespace

std::string locationPath(const std::string& location) {
  std::string path = location;
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

bool regionLocation(const std::string& written, std::string* why) {
  const std::string location = locationPath(written);
  if (location.empty()) {
    *why = "is empty";
    return false;
  }
  if (location[0] == '/') {
    *why = "must be a path inside the region, not an absolute one";
    return false;
  }
  if (location.back() == '/') {
    *why = "must name a file, not a directory";
    return false;
  }
  // The server's own files in the region: the definitions, the queue and START files, the
  // console and message logs, the dumps, the programs, the running server's socket, lock and
  // log, and the statistics files.
  static const std::set<std::string> kOwn = {ct::kFileName, "TSQUEUES",    "TDQUEUES", "ICSTARTS",
                                             "console.log", "ORVOMSG.LOG", "dumps",    "programs",
                                             "orvo.sock",   "orvo.lock",   "orvo.log"};
  std::stringstream parts(location);
  std::string part;
  for (bool first = true; std::getline(parts, part, '/'); first = false) {
    if (part.empty() || part[0] == '.') {
      *why =
          "must be a path of file names inside the region (no empty, \".\" or \"..\" parts, "
          "nor names that begin with a dot)";
      return false;
    }
    if ((first && (kOwn.count(part) != 0 || part.rfind("klvstats.", 0) == 0 ||
                   part.rfind(std::string(ct::kFileName) + ".", 0) == 0)) ||
        part.find("-lock") != std::string::npos || part.find("-journal") != std::string::npos) {
      *why = "names one of the server's own files";
      return false;
    }
  }
  return true;
}

namespace {

// How deep definitions files may include one another.
constexpr size_t kMaxIncludeDepth = 8;

// The definitions of `into` that `own` does not define by the same key, then those of `own`:
// a file's own definitions take the place of the ones it includes.
template <class T, class Key>
void mergeOwn(std::vector<T>* into, const std::vector<T>& own, Key key) {
  std::unordered_set<std::string> replaced;
  for (const T& o : own) replaced.insert(key(o));
  std::vector<T> merged;
  for (const T& x : *into)
    if (replaced.count(key(x)) == 0) merged.push_back(x);
  merged.insert(merged.end(), own.begin(), own.end());
  *into = std::move(merged);
}

// Adds the definitions of `more` whose keys `into` has not; returns the first key both
// define, or "".
template <class T, class Key>
std::string addNew(std::vector<T>* into, const std::vector<T>& more, Key key) {
  std::unordered_set<std::string> have;
  for (const T& x : *into) have.insert(key(x));
  std::string shared;
  for (const T& m : more) {
    if (have.insert(key(m)).second)
      into->push_back(m);
    else if (shared.empty())
      shared = key(m);
  }
  return shared;
}

bool loadFile(const std::string& path, std::vector<std::string>* chain, Definitions* out,
              std::vector<std::string>* report);

// The file an include names (relative to the including file) and its full name; false with a
// mistake of the including file when it cannot be included.
bool includeTarget(Checker* c, const toml::node& n, const std::vector<std::string>& chain,
                   std::string* path, std::string* full) {
  auto name = n.value<std::string>();
  if (!name || name->empty()) {
    c->fail(n, "\"include\" must be a file name or a list of file names");
    return false;
  }
  std::filesystem::path target = *name;
  if (target.is_relative()) target = std::filesystem::path(c->path).parent_path() / target;
  *path = target.string();
  std::error_code ec;
  *full = std::filesystem::weakly_canonical(target, ec).string();
  if (ec) *full = *path;
  struct stat st;
  if (std::find(chain.begin(), chain.end(), *full) != chain.end())
    c->fail(n, "\"" + *name + "\" includes itself");
  else if (chain.size() >= kMaxIncludeDepth)
    c->fail(n, "includes nest deeper than " + std::to_string(kMaxIncludeDepth) + " files");
  else if (::stat(full->c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
           access(full->c_str(), R_OK) != 0)
    c->fail(n, "\"" + *name + "\" cannot be read");
  else
    return true;
  return false;
}

// Reads the files the definitions file includes, each as a whole, into c->included; what two
// of them both define is a mistake. An included file's mistakes go to the report; an include
// that cannot be read, or has mistakes, leaves c->includesComplete false.
void readIncludes(Checker* c, const toml::table& root, std::vector<std::string>* chain,
                  std::vector<std::string>* report) {
  const toml::node* inc = root.get("include");
  if (inc == nullptr) return;
  std::vector<const toml::node*> names;
  if (inc->is_string()) {
    names.push_back(inc);
  } else if (const toml::array* arr = inc->as_array()) {
    for (const toml::node& n : *arr) names.push_back(&n);
  } else {
    c->fail(*inc, "\"include\" must be a file name or a list of file names");
  }
  for (const toml::node* n : names) {
    std::string path, full;
    Definitions one;
    bool ok = includeTarget(c, *n, *chain, &path, &full);
    if (ok) {
      chain->push_back(full);
      ok = loadFile(path, chain, &one, report);
      chain->pop_back();
    }
    if (!ok) c->includesComplete = false;
    std::string shared;
    forEachKind([&](const auto& kind) {
      std::string s = addNew(&(c->included.*kind.list), one.*kind.list, kind.key);
      if (shared.empty()) shared = s;
    });
    if (!shared.empty())
      c->fail(*n, "\"" + *n->value<std::string>() + "\" defines " + shared +
                      ", which an earlier include defines too");
  }
}

// Parses a definitions file's text; false with the mistake in the report.
bool parseText(const std::string& path, toml::table* root, std::vector<std::string>* report) {
  std::string text, error;
  if (!readText(path, &text, &error)) {
    report->push_back(error);
    return false;
  }
  try {
    *root = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    report->push_back(path + ":" + std::to_string(e.source().begin.line) + ": " +
                      std::string(e.description()));
    return false;
  }
  return true;
}

// Reads one definitions file with the files it includes into *out; every mistake goes to the
// report, those of the included files first, then the file's own in the order of their lines.
// `chain` holds the files being read, outermost first, to refuse a file that includes itself.
bool loadFile(const std::string& path, std::vector<std::string>* chain, Definitions* out,
              std::vector<std::string>* report) {
  toml::table root;
  if (!parseText(path, &root, report)) return false;
  Checker c;
  c.path = path;
  for (const auto& [k, v] : root) {
    bool known = k.str() == "include";
    forEachKind([&](const auto& kind) { known = known || k.str() == kind.section; });
    if (!known) c.fail(v, "unknown section \"" + std::string(k.str()) + "\"");
  }
  size_t before = report->size();
  readIncludes(&c, root, chain, report);
  Definitions own;
  forEachKind([&](const auto& kind) { parseSection(kind, &c, root, &own); });
  std::stable_sort(c.mistakes.begin(), c.mistakes.end(),
                   [](const Mistake& a, const Mistake& b) { return a.line < b.line; });
  for (const Mistake& m : c.mistakes)
    report->push_back(path + ":" + std::to_string(m.line) + ": " + m.what);
  if (report->size() != before) return false;
  // The file's own definitions take the place of included ones of the same key; the last
  // system definition is the one the server uses, so the file's own come last.
  *out = std::move(c.included);
  forEachKind([&](const auto& kind) { mergeOwn(&(out->*kind.list), own.*kind.list, kind.key); });
  return true;
}

}  // namespace

bool loadDefinitions(const std::string& path, Definitions* out, std::string* error) {
  std::error_code ec;
  std::string full = std::filesystem::weakly_canonical(path, ec).string();
  std::vector<std::string> chain{ec ? path : full};
  std::vector<std::string> report;
  Definitions d;
  if (!loadFile(path, &chain, &d, &report)) {
    error->clear();
    for (const std::string& line : report) *error += (error->empty() ? "" : "\n") + line;
    return false;
  }
  *out = std::move(d);
  return true;
}

std::vector<DefinitionRecord> encodeDefinitions(const Definitions& d) {
  std::vector<DefinitionRecord> out;
  forEachKind([&](const auto& kind) {
    for (const auto& def : d.*kind.list) out.push_back(encodeOne(kind, def));
  });
  std::sort(out.begin(), out.end(), [](const DefinitionRecord& a, const DefinitionRecord& b) {
    return std::memcmp(a.data(), b.data(), ct::kKeyLength) < 0;
  });
  return out;
}

bool decodeDefinition(const DefinitionRecord& r, Definitions* d) {
  bool known = false;
  forEachKind([&](const auto& kind) {
    if (r[0] != static_cast<uint8_t>(kind.type)) return;
    decodeOne(kind, r, d);
    known = true;
  });
  return known;
}

namespace {

struct OpenFile {
  uint8_t pos[recmgr::kPositionBlockSize] = {};
  std::string location;
  int16_t openStatus(const std::string& path) {
    location = path;
    return recmgr::btrcall(recmgr::kOpen, pos, nullptr, nullptr, location.data(),
                           static_cast<uint16_t>(location.size()), -1);
  }
  bool open(const std::string& path) { return openStatus(path) == recmgr::kOk; }
  void close() {
    recmgr::btrcall(recmgr::kClose, pos, nullptr, nullptr, location.data(),
                    static_cast<uint16_t>(location.size()), -1);
  }
};

int16_t createFile(const std::string& path, uint16_t recordLength, uint16_t keyOffset,
                   uint16_t keyLength) {
  recmgr::CreateSpec spec{recordLength, keyOffset, keyLength, 0};
  uint16_t len = sizeof spec;
  std::string location = path;
  return recmgr::btrcall(recmgr::kCreate, nullptr, &spec, &len, location.data(),
                         static_cast<uint16_t>(location.size()), -1);
}

void removeFile(const std::string& path) {
  std::remove(path.c_str());
  std::remove((path + "-lock").c_str());
  std::remove((path + "-journal").c_str());
}

// Holds the region's define lock: defines of one region run one after the other.
class DefineLock {
 public:
  explicit DefineLock(const std::string& region) {
    fd_ =
        ::open((region + "/.define-lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~DefineLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  DefineLock(const DefineLock&) = delete;
  DefineLock& operator=(const DefineLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Holds the region's server lock when no server holds it.
class ServerLock {
 public:
  explicit ServerLock(const std::string& region) {
    fd_ = ::open((region + "/" + kServerLockName).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      running_ = errno == EWOULDBLOCK;
      char text[32] = {};
      if (pread(fd_, text, sizeof text - 1, 0) > 0) pid_ = std::atoi(text);
    }
  }
  ~ServerLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  ServerLock(const ServerLock&) = delete;
  ServerLock& operator=(const ServerLock&) = delete;
  bool running() const { return running_; }
  int pid() const { return pid_; }

 private:
  int fd_ = -1;
  bool running_ = false;
  int pid_ = 0;
};

// What a define has made so far, undone when it fails.
struct Made {
  std::vector<std::string> files, directories;
  void undo() {
    for (const std::string& f : files) removeFile(f);
    for (auto it = directories.rbegin(); it != directories.rend(); ++it) ::rmdir(it->c_str());
  }
};

// Makes the directories of a location under the region, each a real directory (not a link).
bool makeDirectories(const std::string& region, const std::string& location, Made* made,
                     std::string* why) {
  std::string at = region;
  for (size_t from = 0, slash; (slash = location.find('/', from)) != std::string::npos;
       from = slash + 1) {
    at += "/" + location.substr(from, slash - from);
    struct stat st;
    if (lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        *why = at + " is not a directory";
        return false;
      }
      continue;
    }
    if (::mkdir(at.c_str(), 0755) != 0) {
      *why = at + ": " + std::strerror(errno);
      return false;
    }
    made->directories.push_back(at);
  }
  return true;
}

// Checks a data file that exists already against its definition.
bool checkExisting(const FileDef& fd, const std::string& path, std::string* why) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = path + " exists and is not a regular file";
    return false;
  }
  OpenFile f;
  if (!f.open(path)) {
    *why = path + " exists and is not a record-manager file (or is damaged)";
    return false;
  }
  recmgr::StatResult r{};
  uint16_t len = sizeof r;
  bool ok = recmgr::btrcall(recmgr::kStat, f.pos, &r, &len, nullptr, 0, -1) == recmgr::kOk;
  f.close();
  if (!ok) {
    *why = path + ": its statistics cannot be read";
    return false;
  }
  uint16_t keyOffset = static_cast<uint16_t>(r.keyPosition - 1);
  if (r.recordLength != fd.recordLength || keyOffset != fd.keyOffset ||
      r.keyLength != fd.keyLength) {
    *why = path + " holds " + std::to_string(r.recordLength) + "-byte records keyed at " +
           std::to_string(keyOffset) + ":" + std::to_string(r.keyLength) + ", not the " +
           std::to_string(fd.recordLength) + "-byte records keyed at " +
           std::to_string(fd.keyOffset) + ":" + std::to_string(fd.keyLength) +
           " defined; the existing file is kept as it is: convert or remove it first";
    return false;
  }
  return true;
}

// Data files that exist already must be what their definitions say, before anything is
// written. False with *error set.
bool checkDataFiles(const std::string& region, const Definitions& d, std::string* error) {
  std::string why;
  for (const FileDef& fd : d.files) {
    if (!fd.sysid.empty()) continue;
    if (!regionLocation(fd.location, &why)) {
      *error = "file " + fd.name + ": location \"" + fd.location + "\" " + why;
      return false;
    }
    std::string path = region + "/" + locationPath(fd.location);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !checkExisting(fd, path, &why)) {
      *error = "file " + fd.name + ": " + why;
      return false;
    }
  }
  return true;
}

// Writes the records of the definitions into a new record-manager file at `temp`, in one
// transaction. False with *error set (naming `final`, the file it stands for) and no file left.
bool writeRecords(const std::string& temp, const std::string& final, const Definitions& d,
                  std::string* error) {
  removeFile(temp);
  int16_t st = createFile(temp, ct::kRecordLength, 0, ct::kKeyLength);
  if (st != recmgr::kOk) {
    *error = temp + ": " + recmgr::statusText(st);
    return false;
  }
  OpenFile f;
  if (!f.open(temp)) {
    removeFile(temp);
    *error = temp + ": cannot be opened";
    return false;
  }
  recmgr::btrcall(recmgr::kBeginTransaction, nullptr, nullptr, nullptr, nullptr, 0, -1);
  for (DefinitionRecord r : encodeDefinitions(d)) {
    uint16_t len = ct::kRecordLength;
    st = recmgr::btrcall(recmgr::kInsert, f.pos, r.data(), &len, nullptr, 0, -1);
    if (st != recmgr::kOk) break;
  }
  if (st == recmgr::kOk)
    st = recmgr::btrcall(recmgr::kEndTransaction, nullptr, nullptr, nullptr, nullptr, 0, -1);
  else
    recmgr::btrcall(recmgr::kAbortTransaction, nullptr, nullptr, nullptr, nullptr, 0, -1);
  f.close();
  if (st != recmgr::kOk) {
    removeFile(temp);
    *error = final + ": " + recmgr::statusText(st);
    return false;
  }
  return true;
}

// Creates the missing local data files with their layouts, and their directories; what it
// makes goes into *made. False with *error set.
bool createDataFiles(const std::string& region, const Definitions& d, Made* made,
                     std::string* error) {
  std::string why;
  for (const FileDef& fd : d.files) {
    if (!fd.sysid.empty()) continue;
    std::string path = region + "/" + locationPath(fd.location);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) continue;
    if (!makeDirectories(region, locationPath(fd.location), made, &why)) {
      *error = "file " + fd.name + ": " + why;
      return false;
    }
    int16_t status = createFile(path, fd.recordLength, fd.keyOffset, fd.keyLength);
    if (status != recmgr::kOk) {
      *error = "file " + fd.name + ": " + path + ": " + recmgr::statusText(status);
      return false;
    }
    made->files.push_back(path);
  }
  return true;
}

}  // namespace

bool writeDefinitionFile(const std::string& region, const Definitions& d, std::string* error) {
  struct stat st;
  if (stat(region.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = region + ": not a region directory";
    return false;
  }
  DefineLock lock(region);
  if (!lock.held()) {
    *error = region + ": the define lock cannot be taken: " + std::strerror(errno);
    return false;
  }
  // A running server keeps the definitions it started with, and workers it starts later would
  // load the new ones: a region is defined only while no server runs for it (and none starts
  // meanwhile, since the server's lock is held).
  ServerLock server(region);
  if (server.running()) {
    *error = "the server of " + region + " is running (pid " + std::to_string(server.pid()) +
             "): stop it before defining the region";
    return false;
  }
  std::string final = region + "/" + ct::kFileName;
  std::string temp = final + ".new";
  if (!checkDataFiles(region, d, error) || !writeRecords(temp, final, d, error)) return false;
  Made made;
  made.files.push_back(temp);
  if (!createDataFiles(region, d, &made, error)) {
    made.undo();
    return false;
  }
  // One rename puts the complete new file in place of the old one.
  std::remove((final + "-lock").c_str());
  if (std::rename(temp.c_str(), final.c_str()) != 0) {
    made.undo();
    *error = final + ": cannot be replaced: " + std::strerror(errno);
    return false;
  }
  std::remove((temp + "-lock").c_str());
  if (int dir = ::open(region.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    fsync(dir);
    ::close(dir);
  }
  return true;
}

bool readDefinitionFile(const std::string& region, Definitions* d, std::string* error) {
  OpenFile f;
  std::string path = region + "/" + ct::kFileName;
  if (int16_t st = f.openStatus(path); st != recmgr::kOk) {
    *error = path + (st == recmgr::kFileNotFound ? ": cannot be opened (run \"orvo define\" first)"
                                                 : std::string(": ") + recmgr::statusText(st));
    return false;
  }
  Definitions out;
  DefinitionRecord r;
  for (uint16_t op = recmgr::kGetFirst;; op = recmgr::kGetNext) {
    uint16_t len = ct::kRecordLength;
    uint8_t key[ct::kKeyLength];
    if (recmgr::btrcall(op, f.pos, r.data(), &len, key, 0, -1) != recmgr::kOk) break;
    decodeDefinition(r, &out);
  }
  f.close();
  // The definition file is a file of the region itself, which programs may read and browse
  // (the start-up program reads every definition from it) but not change. No definition can
  // take its name (one in a file written before that was refused gives way).
  std::erase_if(out.files, [](const FileDef& f) { return f.name == ct::kFileName; });
  FileDef self;
  self.name = ct::kFileName;
  self.location = ct::kFileName;
  self.recordLength = ct::kRecordLength;
  self.keyLength = ct::kKeyLength;
  self.readOnly = true;
  out.files.push_back(self);
  *d = std::move(out);
  return true;
}

std::string definitionCounts(const Definitions& d) {
  std::vector<std::string> parts;
  forEachKind([&](const auto& kind) {
    parts.push_back(std::to_string((d.*kind.list).size()) + " " + kind.section);
  });
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i)
    text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  return text;
}

bool defineRegion(const std::string& region, const std::string& file, std::string* error,
                  Definitions* out) {
  Definitions d;
  if (!loadDefinitions(file, &d, error) || !writeDefinitionFile(region, d, error)) return false;
  if (out != nullptr) *out = std::move(d);
  return true;
}

}  // namespace host
