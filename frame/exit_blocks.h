// The blocks the host server passes to its exits: the collector's hook block and resource
// block, the abend block of exit 17, and the exits' entry points (the call types of the hook
// are in frame/protocol.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/command_block.h"
#include "frame/protocol.h"

namespace frame {

// Hook block: bytes 0-3 the 4-byte value (the transaction id on task start and end), then the
// command-block and resource-block pointers (null where absent).
struct HookBlock {
  uint8_t value[4];                           // 0
  uint8_t reserved4[4];                       // 4
  CommandBlock* commandBlock;                 // 8
  const struct ResourceBlock* resourceBlock;  // 16
};
static_assert(offsetof(HookBlock, commandBlock) == 8);
static_assert(offsetof(HookBlock, resourceBlock) == 16);

#pragma pack(push, 1)
// clang-format off
// Resource block: the transaction a resource is used for, and the resource's name.
struct ResourceBlock {
  uint8_t reserved0[22];        // 0
  char achTranid[4];            // 22 (0x16)
  uint8_t reserved26[10];       // 26
  char achName[8];              // 36 (0x24)
};
// clang-format on
#pragma pack(pop)
static_assert(offsetof(ResourceBlock, achTranid) == 22);
static_assert(offsetof(ResourceBlock, achName) == 36);

#pragma pack(push, 1)
// clang-format off
// Abend block: what exit 17 is told of an abend. The other bytes are not used.
struct AbendBlock {
  uint8_t reserved0[4];         // 0
  char achTranid[4];            // 4
  char achProgram[8];           // 8
  char achAbendCode[4];         // 16
  uint8_t reserved20[12];       // 20
};
// clang-format on
#pragma pack(pop)
static_assert(sizeof(AbendBlock) == 32);
static_assert(offsetof(AbendBlock, achTranid) == 4);
static_assert(offsetof(AbendBlock, achProgram) == 8);
static_assert(offsetof(AbendBlock, achAbendCode) == 16);

}  // namespace frame

// Exit entries, as the host looks them up by name.
extern "C" {
using OrxdksinEntry = void (*)(int16_t type, int16_t usMinor, const void* hookBlock);
using OrxExp17Entry = int16_t (*)(const frame::AbendBlock* abendBlock);
}
