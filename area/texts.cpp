// Time texts, printable keys and the remote flag.
#include "area/texts.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace area {

void timeText(uint32_t seconds, char out[kTimeTextSize]) {
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  time_t t = static_cast<time_t>(seconds);
  tm local{};
  localtime_r(&t, &local);
  char text[64];  // room for any field values; every real time gives exactly 25 characters
  std::snprintf(text, sizeof text, "%.3s %.3s %2d %02d:%02d:%02d %04d\n",
                kDays + 3 * (local.tm_wday % 7), kMonths + 3 * (local.tm_mon % 12), local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec, (local.tm_year + 1900) % 10000);
  std::memcpy(out, text, kTimeTextSize - 1);
  out[kTimeTextSize - 1] = '\0';
}

void printableKey(const uint8_t* key, char out[kKeyLen], uint8_t highest) {
  for (size_t i = 0; i < kKeyLen; ++i)
    out[i] = (key[i] < 0x20 || key[i] > highest) ? '.' : static_cast<char>(key[i]);
}

bool isRemote(const Area& a, const char* sysid) {
  static constexpr char kNone[4] = {};  // a definition made without one (the report's own)
  return std::memcmp(sysid, a.header()->achSysid, 4) != 0 && std::memcmp(sysid, "    ", 4) != 0 &&
         std::memcmp(sysid, kNone, 4) != 0;
}

}  // namespace area
