// Time texts, printable keys and the remote flag.
#include "area/texts.h"

#include <cstdint>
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
  // Most keys are printable already: tell at once, 8 and 4 bytes at a time, whether any byte
  // is below the blank (a byte b < 0x20 makes b - 0x20 borrow into its top bit).
  uint64_t head;
  uint32_t tail;
  std::memcpy(&head, key, 8);
  std::memcpy(&tail, key + 8, 4);
  constexpr uint64_t kBlanks = 0x2020202020202020ull, kTops = 0x8080808080808080ull;
  bool below = ((head - kBlanks) & ~head & kTops) != 0 ||
               ((tail - uint32_t{0x20202020}) & ~tail & uint32_t{0x80808080}) != 0;
  if (!below && highest == 0xFF) {
    std::memcpy(out, key, kKeyLen);
    return;
  }
  for (size_t i = 0; i < kKeyLen; ++i)
    out[i] = (key[i] < 0x20 || key[i] > highest) ? '.' : static_cast<char>(key[i]);
}

bool isRemote(const Area& a, const char* sysid) {
  static constexpr char kNone[4] = {};  // a definition made without one (the report's own)
  return std::memcmp(sysid, a.header()->achSysid, 4) != 0 && std::memcmp(sysid, "    ", 4) != 0 &&
         std::memcmp(sysid, kNone, 4) != 0;
}

}  // namespace area
