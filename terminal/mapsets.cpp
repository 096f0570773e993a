// The mapsets a terminal can show: the built-in one and those of the regions' applications.
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "terminal/mapset.h"

namespace host::terminal {
namespace {

// Answers a request for a mapset by name: the built-in one is compared first, then the name is
// checked, and under one lock a process-wide table either answers or takes the result of
// searching, reading and parsing the file. Failures are stored as null too, so a file added or
// corrected after a failed lookup is not seen until the process restarts. Entries are never
// removed, so a returned pointer stays valid while the table lives.
bool plainName(const std::string& name) {
  if (name.empty() || name.size() > kNameWidth) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '#' && c != '@' && c != '$')
      return false;
  return true;
}

// The map-definition file of a mapset, or "" when no directory holds one.
std::string mapsetFile(const std::string& name) {
  std::vector<std::string> dirs;
  if (const char* env = std::getenv("ORVO_PROGRAMS")) {
    std::stringstream all(env);
    for (std::string d; std::getline(all, d, ':');)
      if (!d.empty()) dirs.push_back(d);
  }
  dirs.push_back("programs");
  // The first regular file ends the search, even if it later fails to parse; the directories
  // behind it are then not tried.
  for (const std::string& d : dirs) {
    std::string path = d + "/" + name + ".toml";
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  }
  return {};
}

}  // namespace

const Mapset* findMapset(const std::string& name) {
  const Mapset& builtin = builtinMapset();
  if (name == builtin.name) return &builtin;
  // The name becomes part of a file path, so this comes before any file access: "../x" fails at
  // its first '.'.
  if (!plainName(name)) return nullptr;
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<Mapset>> read;  // null: none, or a bad file
  std::lock_guard<std::mutex> hold(lock);
  auto it = read.find(name);
  if (it != read.end()) return it->second.get();
  std::unique_ptr<Mapset> set;
  std::string path = mapsetFile(name);
  if (!path.empty()) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    set = std::make_unique<Mapset>();
    std::string error;
    if (!parseMapset(text.str(), path, set.get(), &error)) {
      std::fprintf(stderr, "orvo: mapset %s: %s\n", name.c_str(), error.c_str());
      set.reset();
    } else if (set->name != name) {
      std::fprintf(stderr, "orvo: %s defines mapset %s, not %s\n", path.c_str(), set->name.c_str(),
                   name.c_str());
      set.reset();
    }
  }
  return (read[name] = std::move(set)).get();
}

}  // namespace host::terminal
