// The per-process record cache: one record per list and key, whatever the table's collisions.
#include "collector/record_cache.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace collector {
namespace {

void keyOf(int n, uint8_t key[area::kKeyLen]) {
  char text[24];  // a 12-byte key: the numbers have 4 digits
  std::snprintf(text, sizeof text, "FILE%04dT001", n);
  std::memcpy(key, text, area::kKeyLen);
}

TEST(RecordCache, FindsWhatItRememberedPerListAndKey) {
  auto cache = std::make_unique<RecordCache>();
  uint8_t key[area::kKeyLen];
  keyOf(1, key);
  EXPECT_EQ(cache->find(area::kFileUseList, key), 0u);
  cache->remember(area::kFileUseList, key, 0x00010100);
  cache->remember(area::kTsQueueList, key, 0x00010200);  // the same key in another list
  EXPECT_EQ(cache->find(area::kFileUseList, key), 0x00010100u);
  EXPECT_EQ(cache->find(area::kTsQueueList, key), 0x00010200u);
  EXPECT_EQ(cache->find(area::kTdQueueList, key), 0u);
  key[11] = '2';  // a key differing in its last byte is another key
  EXPECT_EQ(cache->find(area::kFileUseList, key), 0u);

  // As many keys as both segments can hold records: every one is found, none mixed up.
  constexpr int kKeys = 4000;
  for (int n = 0; n < kKeys; ++n) {
    keyOf(n, key);
    cache->remember(area::kIntervalList, key, static_cast<area::Ref>(0x00020000 + n));
  }
  for (int n = 0; n < kKeys; ++n) {
    keyOf(n, key);
    EXPECT_EQ(cache->find(area::kIntervalList, key), static_cast<area::Ref>(0x00020000 + n)) << n;
  }
  cache->clear();
  keyOf(7, key);
  EXPECT_EQ(cache->find(area::kIntervalList, key), 0u);
}

}  // namespace
}  // namespace collector
