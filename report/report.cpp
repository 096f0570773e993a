// The rules every table of the report shares: the damaged-list notice and the printable key.
#include "report/report.h"

#include "area/texts.h"

namespace report {

void logDamagedList(Run& run, const area::ListDef& list, area::Ref damaged) {
  area::appendErrorLogf(run.area,
                        "%s List at offset %u damaged: next reference %08X leaves the "
                        "statistics area; the table ends there",
                        kModule, static_cast<unsigned>(list.head), static_cast<unsigned>(damaged));
}

void setKey(Run& run, const uint8_t* key, uint8_t highest) {
  area::printableKey(key, run.key, highest);
}

}  // namespace report
