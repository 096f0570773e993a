// TSTPGM, a transaction program of the running server's tests: starts a program by the name
// the system uses for it (its input, "klvbtren.exe" say) through the kernel layer, waits for it,
// and sends back how that went; with "idle", puts its process in the idle priority class.
#include <cstdio>
#include <cstring>
#include <string>

#include "frame/frame.h"
#include "vexa/doscalls.h"

int programMain(int, char**, char**) {
  char* data = nullptr;
  int16_t n = 0;
  frame::command(54, "S L            R", 3, &data, nullptr, &n);
  std::string line(data != nullptr ? data : "", static_cast<size_t>(n));
  std::string name = line.size() > 5 ? line.substr(5) : "";
  static char text[160];
  if (name == "idle") {
    // The process goes to the idle class, through the kernel layer the whole process shares.
    int rc = dos::setPrty(0, 1, 0, 0);
    std::snprintf(text, sizeof text, "TSTPGM idle rc %d", rc);
    frame::commandBlock()->usDataLength = static_cast<uint16_t>(std::strlen(text));
    frame::command(53, " F   EL        R", 2, nullptr, text);
    frame::command(110, "               R");
    return 0;
  }
  std::string args = name + '\0' + '\0' + '\0';
  char failed[100] = {};
  dos::ResultCodes codes{};
  int rc = dos::execPgm(failed, sizeof failed, dos::kExecSync, args.c_str(), nullptr, &codes,
                        name.c_str());
  std::snprintf(text, sizeof text, "TSTPGM %s rc %d terminate %d", name.c_str(), rc,
                codes.codeTerminate);
  frame::commandBlock()->usDataLength = static_cast<uint16_t>(std::strlen(text));
  frame::command(53, " F   EL        R", 2, nullptr, text);
  frame::command(110, "               R");
  return 0;
}
