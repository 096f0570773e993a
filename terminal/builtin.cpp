// The mapset built into the server.
#include <cstdio>

#include "terminal/mapset.h"

namespace host::terminal {

const Mapset& builtinMapset() {
  // The text was checked when it was built in, so it parses; should it not, the set is empty
  // and every map command finds no map.
  static const Mapset set = [] {
    Mapset s;
    std::string error;
    if (!parseMapset(builtinMapsetText(), "KLVKC.toml", &s, &error))
      std::fprintf(stderr, "orvo: the built-in mapset: %s\n", error.c_str());
    return s;
  }();
  return set;
}

}  // namespace host::terminal
