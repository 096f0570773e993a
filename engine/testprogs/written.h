// What TSTWRIT left in a region's WRITTEN file (40-byte records, a 12-character key), as the
// tests that run it read it.
#pragma once

#include <cstdio>
#include <string>

#include "recmgr/recmgr.h"

namespace host::testprogs {

// The region's WRITTEN file, open while the object lives.
class WrittenFile {
 public:
  explicit WrittenFile(const std::string& region) : file_(region + "/data/written.dat") {
    open_ = recmgr::btrcall(recmgr::kOpen, pos_, nullptr, nullptr, file_.data(),
                            static_cast<uint16_t>(file_.size()), -1) == recmgr::kOk;
  }
  ~WrittenFile() {
    if (open_) recmgr::btrcall(recmgr::kClose, pos_, nullptr, nullptr, file_.data(), 0, -1);
  }
  WrittenFile(const WrittenFile&) = delete;
  WrittenFile& operator=(const WrittenFile&) = delete;

  // Whether the record with this key is there.
  bool has(const std::string& key) {
    char k[13], record[40];
    std::snprintf(k, sizeof k, "%-12s", key.c_str());
    uint16_t len = sizeof record;
    return open_ && recmgr::btrcall(recmgr::kGetEqual, pos_, record, &len, k, 0, -1) == recmgr::kOk;
  }

 private:
  std::string file_;
  uint8_t pos_[recmgr::kPositionBlockSize] = {};
  bool open_ = false;
};

inline bool recordWritten(const std::string& region, const std::string& key) {
  return WrittenFile(region).has(key);
}

}  // namespace host::testprogs
