// ORXSR16: the server's system-information module. Ordinal 1 answers INQUIRE SYSTEM for
// programs that call it directly: the release of the server in the result buffer.
#include <cstdint>
#include <cstring>

#include "frame/command_block.h"
#include "frame/protocol.h"

namespace {

// "V" then the major release (one character) and the minor release (two characters), blank
// padded to the 24 bytes asked for.
constexpr char kRelease[] = "V130";

}  // namespace

// Seven references: the request count (1), the command block, the result length (24), the
// parameter block, two unused words, the result buffer. Returns 0, or 16 (INVREQ) when the
// block does not ask for INQUIRE SYSTEM or a reference is missing.
extern "C" __attribute__((visibility("default"))) int16_t ORXSR16(
    const uint32_t* count, frame::CommandBlock* block, const uint32_t* length,
    const uint8_t* parameters, const void*, const void*, char* result) {
  constexpr uint16_t kInquireSystem = 83;
  if (count == nullptr || block == nullptr || length == nullptr || parameters == nullptr ||
      result == nullptr || block->usCommand != kInquireSystem) {
    if (block != nullptr) block->ulResponse = frame::response::kInvreq;
    return 16;
  }
  uint32_t n = *length < 256 ? *length : 256;
  std::memset(result, ' ', n);
  std::memcpy(result, kRelease, n < 4 ? n : 4);
  block->ulResponse = frame::response::kOk;
  block->usActionRequest = 0;
  return 0;
}
