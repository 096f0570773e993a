// ACCTFMT: the shared routine that formats a balance for the other programs. It is LINKed to
// with a FormatArea as commarea and RETURNs with achText filled ("-1234.56", right-aligned).
#include <cstdio>
#include <cstring>

#include "samples/programs/bank.h"

int programMain(int, char**, char**) {
  bank::FormatArea* area = nullptr;
  frame::command(frame::fn::kAddress, "    C           ", 1, &area);
  if (area == nullptr || frame::commandBlock()->usCommareaLength < sizeof(bank::FormatArea))
    bank::abend("AFMT");
  long c = bank::cents(area->achBalance);
  char text[32];
  std::snprintf(text, sizeof text, "%16.2f", static_cast<double>(c) / 100.0);
  std::memcpy(area->achText, text + std::strlen(text) - sizeof area->achText, sizeof area->achText);
  bank::returnToServer();
  return 0;
}
