// Resource definitions: the TOML definitions file, its checks, and the ORXCTFTB records.
#include "engine/definitions.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "recmgr/recmgr.h"

namespace host {
namespace {

namespace ct = orxctftb;

// A file's layout, for files that share a location.
struct Layout {
  std::string file;
  uint16_t recordLength, keyOffset, keyLength;
};

// Collects the first error with its line, and the names seen so far (so that every check is a
// look-up, and a definitions file of any size is read in linear time).
struct Checker {
  std::string path;
  std::string error;
  std::unordered_set<std::string> systems, files, programs, transactions, tdQueues;
  std::unordered_map<std::string, Layout> locations;
  const Definitions* included = nullptr;  // what the file's includes define
  bool failed() const { return !error.empty(); }
  // Defined in this file or in one it includes.
  bool hasProgram(const std::string& name) const {
    return programs.count(name) != 0 || (included != nullptr && included->program(name));
  }
  bool hasTransaction(const std::string& id) const {
    return transactions.count(id) != 0 || (included != nullptr && included->transaction(id));
  }
  void fail(const toml::node* at, const std::string& what) {
    if (failed()) return;
    int line = at != nullptr ? static_cast<int>(at->source().begin.line) : 0;
    error = path + ":" + std::to_string(line) + ": " + what;
  }
};

// Names are printable, without blanks or slashes (some become parts of file names).
bool printableName(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < 0x7F && c != '/'; });
}

// Reads the fields of one table, each checked against its kind and width.
class Fields {
 public:
  Fields(Checker* c, const toml::table& t, std::string what)
      : c_(c), t_(t), what_(std::move(what)) {}

  void text(const char* key, std::string* out, size_t maxLen, bool required, bool name) {
    used_.insert(key);
    const toml::node* n = t_.get(key);
    if (n == nullptr) {
      if (required) c_->fail(&t_, what_ + ": \"" + key + "\" is missing");
      return;
    }
    auto v = n->value<std::string>();
    if (!v) return c_->fail(n, what_ + ": \"" + key + "\" must be a string");
    if (v->size() > maxLen)
      return c_->fail(
          n, what_ + ": \"" + key + "\" is longer than " + std::to_string(maxLen) + " characters");
    if (name && (v->empty() || !printableName(*v)))
      return c_->fail(n, what_ + ": \"" + key + "\" must be a name without blanks or slashes");
    *out = *v;
  }
  template <class Int>
  void number(const char* key, Int* out, long min, long max) {
    used_.insert(key);
    const toml::node* n = t_.get(key);
    if (n == nullptr) return;
    // An integer only: true, 40.0 or "40" are not numbers of records or bytes.
    const toml::value<int64_t>* v = n->as_integer();
    if (v == nullptr || v->get() < min || v->get() > max)
      return c_->fail(n, what_ + ": \"" + key + "\" must be a whole number from " +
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
        c_->fail(&v, what_ + ": unknown setting \"" + std::string(k.str()) + "\"");
  }
  const toml::table& table() const { return t_; }

 private:
  Checker* c_;
  const toml::table& t_;
  std::string what_;
  std::set<std::string> used_;
};

template <class Each>
void forEachTable(Checker* c, const toml::table& root, const char* key, Each each) {
  const toml::node* n = root.get(key);
  if (n == nullptr) return;
  const toml::array* arr = n->as_array();
  if (arr == nullptr)
    return c->fail(n, std::string("\"") + key + "\" must be a list of tables ([[" + key + "]])");
  for (const toml::node& item : *arr) {
    const toml::table* t = item.as_table();
    if (t == nullptr) return c->fail(&item, std::string("each \"") + key + "\" must be a table");
    each(*t);
    if (c->failed()) return;
  }
}

void parseSystem(Checker* c, const toml::table& t, Definitions* d) {
  SystemDef s;
  Fields f(c, t, "system");
  f.text("name", &s.name, 8, false, true);
  f.text("group", &s.group, 8, false, true);
  f.text("applid", &s.applid, 8, true, true);
  f.text("sysid", &s.sysid, 4, false, false);
  f.text("default_sysid", &s.defaultSysid, 4, false, false);
  f.text("file_manager", &s.fileManager, 40, false, false);
  f.number("max_tasks", &s.maxTasks, 1, 999);
  f.number("runaway", &s.runawaySeconds, 0, 32767);
  f.number("min_free", &s.minFree, 0, 999);
  f.number("process_priority", &s.processPriority, 0, 255);
  f.number("system_priority", &s.systemPriority, 0, 255);
  if (const toml::node* n = f.node("class_limits")) {
    const toml::array* a = n->as_array();
    if (a == nullptr || a->size() > 10)
      return c->fail(n, "system: \"class_limits\" must be a list of at most 10 numbers");
    for (size_t i = 0; i < a->size(); ++i) {
      const toml::value<int64_t>* v = (*a)[i].as_integer();
      if (v == nullptr || v->get() < 0 || v->get() > 999)
        return c->fail(&(*a)[i], "system: class limits must be whole numbers from 0 to 999");
      s.classLimits[i] = static_cast<int16_t>(v->get());
    }
  }
  for (auto [key, list] : {std::pair{"startup", &s.startup}, std::pair{"shutdown", &s.shutdown}}) {
    const toml::node* n = f.node(key);
    if (n == nullptr) continue;
    const toml::array* a = n->as_array();
    std::string what = std::string("system: \"") + key + "\" must be a list of at most " +
                       std::to_string(ct::kSysListLength) + " program names";
    if (a == nullptr || a->size() > ct::kSysListLength) return c->fail(n, what);
    for (const toml::node& item : *a) {
      auto v = item.value<std::string>();
      if (!v || v->empty() || v->size() > 8 || !printableName(*v)) return c->fail(&item, what);
      list->push_back(*v);
    }
  }
  f.noOthers();
  if (c->failed()) return;
  if (!c->systems.insert(s.name + "/" + s.group).second)
    return c->fail(&t, "system " + s.name + " is defined twice");
  d->systems.push_back(s);
}

void parseFile(Checker* c, const toml::table& t, Definitions* d) {
  FileDef fd;
  Fields f(c, t, "file");
  f.text("name", &fd.name, 8, true, true);
  Fields g(c, t, "file " + fd.name);
  g.text("name", &fd.name, 8, true, true);
  g.text("group", &fd.group, 8, false, true);
  g.text("location", &fd.location, ct::kFileLocationLength, false, false);
  g.text("sysid", &fd.sysid, 4, false, false);
  g.text("attributes", &fd.attributes, 3, false, false);
  g.number("record_length", &fd.recordLength, 1, recmgr::kMaxRecordLength);
  if (const toml::node* key = g.node("key")) {
    const toml::table* kt = key->as_table();
    if (kt == nullptr)
      return c->fail(key, "file " + fd.name + ": \"key\" must be { offset = N, length = N }");
    Fields k(c, *kt, "file " + fd.name + " key");
    k.number("offset", &fd.keyOffset, 0, recmgr::kMaxRecordLength);
    k.number("length", &fd.keyLength, 1, recmgr::kMaxKeyLength);
    k.noOthers();
  }
  g.noOthers();
  if (c->failed()) return;
  bool local = fd.sysid.empty();
  if (local && fd.location.empty())
    return c->fail(&t, "file " + fd.name + ": a local file needs a location");
  if (local && (fd.recordLength == 0 || fd.keyLength == 0))
    return c->fail(&t, "file " + fd.name + ": a local file needs record_length and key");
  if (fd.keyOffset + fd.keyLength > fd.recordLength && local)
    return c->fail(&t, "file " + fd.name + ": the key lies outside the " +
                           std::to_string(fd.recordLength) + "-byte record");
  if (local) {
    std::string why;
    if (!regionLocation(fd.location, &why))
      return c->fail(t.get("location"),
                     "file " + fd.name + ": location \"" + fd.location + "\" " + why);
    // Files may share a location (one data file under two names) only with one layout.
    Layout layout{fd.name, fd.recordLength, fd.keyOffset, fd.keyLength};
    auto [it, fresh] = c->locations.emplace(fd.location, layout);
    const Layout& other = it->second;
    if (!fresh && (other.recordLength != fd.recordLength || other.keyOffset != fd.keyOffset ||
                   other.keyLength != fd.keyLength))
      return c->fail(&t, "file " + fd.name + ": location " + fd.location +
                             " is the location of file " + other.file +
                             ", which has another record layout");
  }
  if (fd.name == ct::kFileName)
    return c->fail(&t, "file " + fd.name + ": the name of the server's definition file");
  if (!c->files.insert(fd.name).second) return c->fail(&t, "file " + fd.name + " is defined twice");
  d->files.push_back(fd);
}

void parseProgram(Checker* c, const toml::table& t, Definitions* d) {
  ProgramDef p;
  Fields f(c, t, "program");
  f.text("name", &p.name, 8, true, true);
  Fields g(c, t, "program " + p.name);
  g.text("name", &p.name, 8, true, true);
  g.text("group", &p.group, 8, false, true);
  g.text("sysid", &p.sysid, 4, false, false);
  g.text("library", &p.library, ct::kProgLibraryLength, false, false);
  g.text("load_class", &p.loadClass, 1, false, false);
  g.text("kind", &p.kind, 1, false, false);
  g.text("value", &p.value8, 8, false, false);
  g.text("short_value", &p.value4, 4, false, false);
  g.noOthers();
  if (c->failed()) return;
  // A library is a file name in the server's program directories, never a path.
  if (p.library.find('/') != std::string::npos || p.library == "." || p.library == "..")
    return c->fail(&t, "program " + p.name + ": \"library\" must be a file name, not a path");
  if (!c->programs.insert(p.name).second)
    return c->fail(&t, "program " + p.name + " is defined twice");
  d->programs.push_back(p);
}

void parseTransaction(Checker* c, const toml::table& t, Definitions* d) {
  TransactionDef x;
  Fields f(c, t, "transaction");
  f.text("id", &x.id, 4, true, true);
  Fields g(c, t, "transaction " + x.id);
  g.text("id", &x.id, 4, true, true);
  g.text("program", &x.program, 8, true, true);
  g.text("group", &x.group, 8, false, true);
  g.text("sysid", &x.sysid, 4, false, false);
  g.number("priority", &x.priority, 0, 255);
  g.number("task_class", &x.taskClass, 1, 10);
  g.noOthers();
  if (c->failed()) return;
  if (x.id.empty() || x.id[0] == ' ')
    return c->fail(&t, "transaction: \"id\" must not begin with a blank");
  if (!c->transactions.insert(x.id).second)
    return c->fail(&t, "transaction " + x.id + " is defined twice");
  d->transactions.push_back(x);
}

void parseTdQueue(Checker* c, const toml::table& t, Definitions* d) {
  TdQueueDef q;
  Fields f(c, t, "tdqueue");
  f.text("name", &q.name, 4, true, true);
  Fields g(c, t, "tdqueue " + q.name);
  g.text("name", &q.name, 4, true, true);
  g.text("group", &q.group, 8, false, true);
  g.text("transaction", &q.transaction, 4, false, true);
  g.number("trigger_level", &q.triggerLevel, 0, 32767);
  g.noOthers();
  if (c->failed()) return;
  // Transactions are read before queues: the set is complete here.
  if (!q.transaction.empty() && !c->hasTransaction(q.transaction))
    return c->fail(t.get("transaction"),
                   "tdqueue " + q.name + ": transaction " + q.transaction + " is not defined");
  if (!c->tdQueues.insert(q.name).second)
    return c->fail(&t, "tdqueue " + q.name + " is defined twice");
  d->tdQueues.push_back(q);
}

void put(DefinitionRecord& r, size_t at, const std::string& s, size_t width) {
  std::memset(r.data() + at, ' ', width);
  std::memcpy(r.data() + at, s.data(), std::min(s.size(), width));
}
void put16(DefinitionRecord& r, size_t at, int v) {
  auto x = static_cast<uint16_t>(v);
  std::memcpy(r.data() + at, &x, 2);
}
std::string get(const DefinitionRecord& r, size_t at, size_t width) {
  std::string s(reinterpret_cast<const char*>(r.data() + at), width);
  size_t end = s.find_last_not_of(' ');
  s.erase(end == std::string::npos ? 0 : end + 1);
  size_t nul = s.find('\0');
  if (nul != std::string::npos) s.erase(nul);
  return s;
}
int16_t get16(const DefinitionRecord& r, size_t at) {
  int16_t v;
  std::memcpy(&v, r.data() + at, 2);
  return v;
}

DefinitionRecord blankRecord(char type, const std::string& name, const std::string& group) {
  DefinitionRecord r{};
  r[ct::kType] = static_cast<uint8_t>(type);
  put(r, ct::kName, name, ct::kNameField);
  put(r, ct::kGroup, group, 8);
  return r;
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

// Adds `more` to `into`; returns the first key both define (nothing is added then), or "".
template <class T, class Key>
std::string addNew(std::vector<T>* into, const std::vector<T>& more, Key key) {
  std::unordered_set<std::string> have;
  for (const T& x : *into) have.insert(key(x));
  for (const T& m : more)
    if (have.count(key(m)) != 0) return key(m);
  into->insert(into->end(), more.begin(), more.end());
  return {};
}

std::string systemKey(const SystemDef& s) { return s.name + "/" + s.group; }
std::string fileKey(const FileDef& f) { return f.name; }
std::string programKey(const ProgramDef& p) { return p.name; }
std::string transactionKey(const TransactionDef& t) { return t.id; }
std::string tdQueueKey(const TdQueueDef& q) { return q.name; }

// Reads one definitions file with the files it includes. `chain` holds the files being read,
// outermost first, to refuse a file that includes itself.
bool loadFile(const std::string& path, std::vector<std::string>* chain, Definitions* out,
              std::string* error) {
  Checker c;
  c.path = path;
  std::string text;
  if (!readText(path, &text, error)) return false;
  toml::table root;
  try {
    root = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    *error =
        path + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
    return false;
  }
  for (const auto& [k, v] : root) {
    std::string key(k.str());
    if (key != "include" && key != "system" && key != "file" && key != "program" &&
        key != "transaction" && key != "tdqueue")
      c.fail(&v, "unknown section \"" + key + "\"");
  }

  // The included files first, each read as a whole; what two of them both define is a mistake.
  Definitions included;
  if (const toml::node* inc = root.get("include"); inc != nullptr && !c.failed()) {
    const char* what = "\"include\" must be a file name or a list of file names";
    std::vector<const toml::node*> names;
    if (inc->is_string()) {
      names.push_back(inc);
    } else if (const toml::array* arr = inc->as_array()) {
      for (const toml::node& n : *arr) names.push_back(&n);
    } else {
      c.fail(inc, what);
    }
    for (const toml::node* n : names) {
      auto name = n->value<std::string>();
      if (!name || name->empty()) {
        c.fail(n, what);
        break;
      }
      std::filesystem::path target = *name;
      if (target.is_relative()) target = std::filesystem::path(path).parent_path() / target;
      std::error_code ec;
      std::string full = std::filesystem::weakly_canonical(target, ec).string();
      if (ec) full = target.string();
      struct stat st;
      if (std::find(chain->begin(), chain->end(), full) != chain->end()) {
        c.fail(n, "\"" + *name + "\" includes itself");
      } else if (chain->size() >= kMaxIncludeDepth) {
        c.fail(n, "includes nest deeper than " + std::to_string(kMaxIncludeDepth) + " files");
      } else if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
                 access(full.c_str(), R_OK) != 0) {
        c.fail(n, "\"" + *name + "\" cannot be read");
      }
      if (c.failed()) break;
      Definitions one;
      chain->push_back(full);
      bool ok = loadFile(target.string(), chain, &one, error);
      chain->pop_back();
      if (!ok) return false;
      std::string shared = addNew(&included.systems, one.systems, systemKey);
      if (shared.empty()) shared = addNew(&included.files, one.files, fileKey);
      if (shared.empty()) shared = addNew(&included.programs, one.programs, programKey);
      if (shared.empty()) shared = addNew(&included.transactions, one.transactions, transactionKey);
      if (shared.empty()) shared = addNew(&included.tdQueues, one.tdQueues, tdQueueKey);
      if (!shared.empty()) {
        c.fail(n, "\"" + *name + "\" defines " + shared + ", which an earlier include defines too");
        break;
      }
    }
  }
  c.included = &included;

  Definitions d;
  if (const toml::node* s = root.get("system")) {
    if (const toml::table* t = s->as_table())
      parseSystem(&c, *t, &d);
    else
      forEachTable(&c, root, "system", [&](const toml::table& t) { parseSystem(&c, t, &d); });
  }
  forEachTable(&c, root, "file", [&](const toml::table& t) { parseFile(&c, t, &d); });
  forEachTable(&c, root, "program", [&](const toml::table& t) { parseProgram(&c, t, &d); });
  forEachTable(&c, root, "transaction", [&](const toml::table& t) { parseTransaction(&c, t, &d); });
  forEachTable(&c, root, "tdqueue", [&](const toml::table& t) { parseTdQueue(&c, t, &d); });
  if (!c.failed()) {
    const toml::node* txs = root.get("transaction");
    for (size_t i = 0; i < d.transactions.size(); ++i)
      if (!c.hasProgram(d.transactions[i].program))
        c.fail(txs != nullptr && txs->as_array() ? &(*txs->as_array())[i] : nullptr,
               "transaction " + d.transactions[i].id + ": program " + d.transactions[i].program +
                   " is not defined");
  }
  if (!c.failed() && !d.systems.empty()) {
    const toml::node* sys = root.get("system");
    const toml::table* t = sys != nullptr ? sys->as_table() : nullptr;
    for (const char* key : {"startup", "shutdown"}) {
      const auto& list =
          std::string(key) == "startup" ? d.systems.back().startup : d.systems.back().shutdown;
      for (size_t i = 0; i < list.size() && !c.failed(); ++i)
        if (!c.hasProgram(list[i]))
          c.fail(t != nullptr && t->get(key) ? &(*t->get(key)->as_array())[i] : sys,
                 std::string("system: ") + key + " program " + list[i] + " is not defined");
    }
  }
  if (c.failed()) {
    *error = c.error;
    return false;
  }

  // The file's own definitions take the place of included ones of the same name; the last
  // system definition is the one the server uses, so the file's own come last.
  *out = std::move(included);
  mergeOwn(&out->systems, d.systems, systemKey);
  mergeOwn(&out->files, d.files, fileKey);
  mergeOwn(&out->programs, d.programs, programKey);
  mergeOwn(&out->transactions, d.transactions, transactionKey);
  mergeOwn(&out->tdQueues, d.tdQueues, tdQueueKey);
  return true;
}

}  // namespace

bool loadDefinitions(const std::string& path, Definitions* out, std::string* error) {
  std::error_code ec;
  std::string full = std::filesystem::weakly_canonical(path, ec).string();
  std::vector<std::string> chain{ec ? path : full};
  Definitions d;
  if (!loadFile(path, &chain, &d, error)) return false;
  *out = std::move(d);
  return true;
}

std::vector<DefinitionRecord> encodeDefinitions(const Definitions& d) {
  std::vector<DefinitionRecord> out;
  for (const SystemDef& s : d.systems) {
    DefinitionRecord r = blankRecord(ct::kTypeSystem, s.name, s.group);
    put(r, ct::kSysLocalSysid, s.sysid, 4);
    put16(r, ct::kSysMaxTasks, s.maxTasks);
    put16(r, ct::kSysMinFree, s.minFree);
    put16(r, ct::kSysProcessPriority, s.processPriority);
    put16(r, ct::kSysSystemPriority, s.systemPriority);
    for (int i = 0; i < 10; ++i) put16(r, ct::kSysClassLimits + 2 * i, s.classLimits[i]);
    put(r, ct::kSysDefaultSysid, s.defaultSysid, 4);
    put(r, ct::kSysApplid, s.applid, 8);
    put(r, ct::kSysFileManager, s.fileManager, 40);
    for (size_t i = 0; i < s.startup.size(); ++i)
      put(r, ct::kSysStartupList + 8 * i, s.startup[i], 8);
    for (size_t i = 0; i < s.shutdown.size(); ++i)
      put(r, ct::kSysShutdownList + 8 * i, s.shutdown[i], 8);
    put16(r, ct::kSysRunaway, static_cast<int16_t>(s.runawaySeconds == 0 ? -1 : s.runawaySeconds));
    out.push_back(r);
  }
  for (const FileDef& f : d.files) {
    DefinitionRecord r = blankRecord(ct::kTypeFile, f.name, f.group);
    std::string attrs = f.attributes + "   ";
    r[ct::kFileAttr1] = static_cast<uint8_t>(attrs[0]);
    r[ct::kFileAttr2] = static_cast<uint8_t>(attrs[1]);
    r[ct::kFileAttr3] = static_cast<uint8_t>(attrs[2]);
    put(r, ct::kFileLocation, f.location, ct::kFileLocationLength);
    put(r, ct::kFileSysid, f.sysid, 4);
    put16(r, ct::kFileRecordLength, f.recordLength);
    put16(r, ct::kFileKeyOffset, f.keyOffset);
    put16(r, ct::kFileKeyLength, f.keyLength);
    out.push_back(r);
  }
  for (const ProgramDef& p : d.programs) {
    DefinitionRecord r = blankRecord(ct::kTypeProgram, p.name, p.group);
    r[ct::kProgKind] = static_cast<uint8_t>(p.kind.empty() ? ' ' : p.kind[0]);
    r[ct::kProgLoadClass] = static_cast<uint8_t>(p.loadClass.empty() ? ' ' : p.loadClass[0]);
    put(r, ct::kProgSysid, p.sysid, 4);
    put(r, ct::kProgValue8, p.value8, 8);
    put(r, ct::kProgValue4, p.value4, 4);
    put(r, ct::kProgLibrary, p.library.empty() ? p.name + ".so" : p.library,
        ct::kProgLibraryLength);
    out.push_back(r);
  }
  for (const TransactionDef& t : d.transactions) {
    DefinitionRecord r = blankRecord(ct::kTypeTransaction, t.id, t.group);
    put(r, ct::kTranProgram, t.program, 8);
    put(r, ct::kTranSysid, t.sysid, 4);
    put16(r, ct::kTranPriority, t.priority);
    put16(r, ct::kTranTaskClass, t.taskClass);
    out.push_back(r);
  }
  for (const TdQueueDef& q : d.tdQueues) {
    DefinitionRecord r = blankRecord(ct::kTypeTdQueue, q.name, q.group);
    put16(r, ct::kTdTriggerLevel, q.triggerLevel);
    put(r, ct::kTdTransaction, q.transaction, 4);
    out.push_back(r);
  }
  std::sort(out.begin(), out.end(), [](const DefinitionRecord& a, const DefinitionRecord& b) {
    return std::memcmp(a.data(), b.data(), ct::kKeyLength) < 0;
  });
  return out;
}

bool decodeDefinition(const DefinitionRecord& r, Definitions* d) {
  std::string name = get(r, ct::kName, ct::kNameField), group = get(r, ct::kGroup, 8);
  switch (r[ct::kType]) {
    case ct::kTypeSystem: {
      SystemDef s;
      s.name = name;
      s.group = group;
      s.sysid = get(r, ct::kSysLocalSysid, 4);
      s.maxTasks = get16(r, ct::kSysMaxTasks);
      s.minFree = get16(r, ct::kSysMinFree);
      s.processPriority = get16(r, ct::kSysProcessPriority);
      s.systemPriority = get16(r, ct::kSysSystemPriority);
      for (int i = 0; i < 10; ++i) s.classLimits[i] = get16(r, ct::kSysClassLimits + 2 * i);
      s.defaultSysid = get(r, ct::kSysDefaultSysid, 4);
      s.applid = get(r, ct::kSysApplid, 8);
      s.fileManager = get(r, ct::kSysFileManager, 40);
      int16_t runaway = get16(r, ct::kSysRunaway);
      s.runawaySeconds = runaway == 0 ? kDefaultRunawaySeconds : runaway < 0 ? 0 : runaway;
      for (size_t i = 0; i < ct::kSysListLength; ++i) {
        std::string p = get(r, ct::kSysStartupList + 8 * i, 8),
                    q = get(r, ct::kSysShutdownList + 8 * i, 8);
        if (!p.empty()) s.startup.push_back(p);
        if (!q.empty()) s.shutdown.push_back(q);
      }
      d->systems.push_back(s);
      return true;
    }
    case ct::kTypeFile: {
      FileDef f;
      f.name = name;
      f.group = group;
      f.attributes = {static_cast<char>(r[ct::kFileAttr1]), static_cast<char>(r[ct::kFileAttr2]),
                      static_cast<char>(r[ct::kFileAttr3])};
      f.attributes.erase(f.attributes.find_last_not_of(' ') + 1);
      f.location = get(r, ct::kFileLocation, ct::kFileLocationLength);
      f.sysid = get(r, ct::kFileSysid, 4);
      f.recordLength = static_cast<uint16_t>(get16(r, ct::kFileRecordLength));
      f.keyOffset = static_cast<uint16_t>(get16(r, ct::kFileKeyOffset));
      f.keyLength = static_cast<uint16_t>(get16(r, ct::kFileKeyLength));
      d->files.push_back(f);
      return true;
    }
    case ct::kTypeProgram: {
      ProgramDef p;
      p.name = name;
      p.group = group;
      p.kind = get(r, ct::kProgKind, 1);
      p.loadClass = get(r, ct::kProgLoadClass, 1);
      p.sysid = get(r, ct::kProgSysid, 4);
      p.value8 = get(r, ct::kProgValue8, 8);
      p.value4 = get(r, ct::kProgValue4, 4);
      p.library = get(r, ct::kProgLibrary, ct::kProgLibraryLength);
      d->programs.push_back(p);
      return true;
    }
    case ct::kTypeTransaction: {
      TransactionDef t;
      t.id = get(r, ct::kName, 4);
      t.group = group;
      t.program = get(r, ct::kTranProgram, 8);
      t.sysid = get(r, ct::kTranSysid, 4);
      t.priority = get16(r, ct::kTranPriority);
      t.taskClass = get16(r, ct::kTranTaskClass);
      d->transactions.push_back(t);
      return true;
    }
    case ct::kTypeTdQueue: {
      TdQueueDef q;
      q.name = name;
      q.group = group;
      q.triggerLevel = get16(r, ct::kTdTriggerLevel);
      q.transaction = get(r, ct::kTdTransaction, 4);
      d->tdQueues.push_back(q);
      return true;
    }
    default: return false;
  }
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
  // Data files that exist already must be what their definitions say, before anything is written.
  std::string why;
  for (const FileDef& fd : d.files) {
    if (!fd.sysid.empty()) continue;
    if (!regionLocation(fd.location, &why)) {
      *error = "file " + fd.name + ": location \"" + fd.location + "\" " + why;
      return false;
    }
    std::string path = region + "/" + locationPath(fd.location);
    if (lstat(path.c_str(), &st) == 0 && !checkExisting(fd, path, &why)) {
      *error = "file " + fd.name + ": " + why;
      return false;
    }
  }
  removeFile(temp);
  int16_t st16 = createFile(temp, ct::kRecordLength, 0, ct::kKeyLength);
  if (st16 != recmgr::kOk) {
    *error = temp + ": " + recmgr::statusText(st16);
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
    st16 = recmgr::btrcall(recmgr::kInsert, f.pos, r.data(), &len, nullptr, 0, -1);
    if (st16 != recmgr::kOk) break;
  }
  if (st16 == recmgr::kOk)
    st16 = recmgr::btrcall(recmgr::kEndTransaction, nullptr, nullptr, nullptr, nullptr, 0, -1);
  else
    recmgr::btrcall(recmgr::kAbortTransaction, nullptr, nullptr, nullptr, nullptr, 0, -1);
  f.close();
  if (st16 != recmgr::kOk) {
    removeFile(temp);
    *error = final + ": " + recmgr::statusText(st16);
    return false;
  }
  // Missing local data files are created with their layouts.
  Made made;
  made.files.push_back(temp);
  for (const FileDef& fd : d.files) {
    if (!fd.sysid.empty()) continue;
    std::string path = region + "/" + locationPath(fd.location);
    if (lstat(path.c_str(), &st) == 0) continue;
    if (!makeDirectories(region, locationPath(fd.location), &made, &why)) {
      made.undo();
      *error = "file " + fd.name + ": " + why;
      return false;
    }
    st16 = createFile(path, fd.recordLength, fd.keyOffset, fd.keyLength);
    if (st16 != recmgr::kOk) {
      made.undo();
      *error = "file " + fd.name + ": " + path + ": " + recmgr::statusText(st16);
      return false;
    }
    made.files.push_back(path);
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

bool defineRegion(const std::string& region, const std::string& file, std::string* error,
                  Definitions* out) {
  Definitions d;
  if (!loadDefinitions(file, &d, error) || !writeDefinitionFile(region, d, error)) return false;
  if (out != nullptr) *out = std::move(d);
  return true;
}

}  // namespace host
