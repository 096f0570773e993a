// A region's resource definitions: read from a readable definitions file (TOML), kept in
// ORXCTFTB, and read back from it by the server.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "frame/orxctftb.h"

namespace host {

// The definition file's format (frame/orxctftb.h), which the start-up program reads too.
namespace orxctftb = frame::orxctftb;

// The runaway limit of a system that names none.
inline constexpr int16_t kDefaultRunawaySeconds = 300;

struct SystemDef {
  std::string name = "SYSTEM", group;
  std::string applid, sysid, defaultSysid, fileManager;
  int16_t maxTasks = 10, minFree = 0, processPriority = 0, systemPriority = 0;
  std::array<int16_t, 10> classLimits{};
  // The programs the server runs when it is up and when it stops, each as a task.
  std::vector<std::string> startup, shutdown;
  // A task that runs longer than this (seconds, not counting its waits for its terminal) is
  // ended with abend ORUN; 0: no limit.
  int16_t runawaySeconds = kDefaultRunawaySeconds;
};

struct FileDef {
  std::string name, group, location, sysid;
  std::string attributes;  // up to 3 characters
  uint16_t recordLength = 0, keyOffset = 0, keyLength = 0;
  bool readOnly = false;  // the server's own definition file: programs only read it
};

struct ProgramDef {
  std::string name, group, sysid, library, kind, value8, value4;
  std::string loadClass;  // 1 character; "P" counts only the first load
};

// The library a program is loaded from: its own, else NAME.so.
inline std::string libraryName(const ProgramDef& p) {
  return p.library.empty() ? p.name + ".so" : p.library;
}

struct TransactionDef {
  std::string id, program, group, sysid;
  int16_t priority = 1, taskClass = 1;
};

struct TdQueueDef {
  std::string name, group, transaction;
  int16_t triggerLevel = 0;
};

struct Definitions {
  std::vector<SystemDef> systems;
  std::vector<FileDef> files;
  std::vector<ProgramDef> programs;
  std::vector<TransactionDef> transactions;
  std::vector<TdQueueDef> tdQueues;

  // Look-ups by name, each a hash look-up (the index of a list is made again when the list
  // has changed size since).
  const ProgramDef* program(const std::string& name) const;
  const TransactionDef* transaction(const std::string& id) const;
  const FileDef* file(const std::string& name) const;
  const TdQueueDef* tdQueue(const std::string& name) const;
  // The system in use: the last one given, or the defaults when none is.
  const SystemDef& system() const;

  struct Index {
    size_t size = ~size_t{0};
    std::unordered_map<std::string, size_t> at;
  };

 private:
  mutable Index programIndex_, transactionIndex_, fileIndex_, tdQueueIndex_;
};

using DefinitionRecord = std::array<uint8_t, orxctftb::kRecordLength>;

// Checks a local file's location: a relative path of file names inside the region (no empty,
// "." or ".." parts, no part beginning with a dot, not ending in "/") that names none of the
// server's own files (ORXCTFTB, the queue and START files, the logs, dumps, programs,
// klvstats.*, the record manager's -lock and -journal companions). Backslashes separate
// directories as slashes do (the record manager reads them so). False with *why set.
bool regionLocation(const std::string& location, std::string* why);

// The location as a path of this platform: every backslash a slash.
std::string locationPath(const std::string& location);

// Reads a definitions file (a regular file). `include = ["FILE", ...]` (names relative to the
// including file) reads other definitions files first: their definitions count as if written
// in the including file, except that the including file's own definition of a name replaces an
// included one, and a name that two included files both define is a mistake. Each file must be
// complete with its includes (the programs of its transactions, the transactions of its
// queues). Every mistake is found: on failure returns false and sets *error to all of them, one
// a line, each "FILE:LINE: what is wrong" (an included file's before the including file's, and
// each file's in the order of their lines); a file that cannot be read or parsed has one.
bool loadDefinitions(const std::string& path, Definitions* out, std::string* error);

// The ORXCTFTB records of the definitions, in key order.
std::vector<DefinitionRecord> encodeDefinitions(const Definitions& d);

// Adds one ORXCTFTB record to the definitions; false for a record of an unknown type.
bool decodeDefinition(const DefinitionRecord& r, Definitions* d);

// Builds REGION/ORXCTFTB from the definitions (replacing an older one only once the new one is
// complete) and creates each missing local data file. Refused while a server runs for the
// region. Returns false with *error set; nothing is changed then.
bool writeDefinitionFile(const std::string& region, const Definitions& d, std::string* error);

// The lock a region's running server holds (REGION/orvo.lock, holding its process id and, on
// the next line, its namespace).
inline constexpr char kServerLockName[] = "orvo.lock";

// How many definitions of each kind, as "4 file, 20 program, 22 transaction, 3 tdqueue and 1
// system" (the kinds by their sections' names).
std::string definitionCounts(const Definitions& d);

// Defines a region from a definitions file: loadDefinitions, then writeDefinitionFile. Fills
// *out when it is given. Returns false with *error set; nothing is changed then.
bool defineRegion(const std::string& region, const std::string& file, std::string* error,
                  Definitions* out = nullptr);

// Reads REGION/ORXCTFTB. False with *error set when it cannot be read.
bool readDefinitionFile(const std::string& region, Definitions* d, std::string* error);

}  // namespace host
