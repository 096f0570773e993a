// The command block: how a transaction program and the host server talk.
//
// Every documented non-pointer field sits at its documented offset; the five argument slots and
// the host entry, far pointers on the original platform, are native pointers in slots after the
// last documented field (0x105). Shared by the program frame, the collector and the host.
#pragma once

#include <cstddef>
#include <cstdint>

namespace frame {

struct CommandBlock;
using HostEntry = int16_t (*)(CommandBlock* block);

#pragma pack(push, 1)
// clang-format off
struct CommandBlock {
  uint8_t reserved00[4];        // 0x00: argument 1 on the original platform (see args)
  uint16_t usDataLength;        // 0x04: data length
  uint8_t reserved06[8];        // 0x06: arguments 2 and 3 (see args)
  uint16_t usCommand;           // 0x0E: command code; the host may leave 99 or 101
  uint8_t reserved10[4];        // 0x10: argument 4 (see args)
  uint16_t usAssignItem;        // 0x14: ASSIGN item; 0 at start-up
  uint8_t reserved16[4];        // 0x16: argument 5 (see args)
  uint16_t usLinkResult;        // 0x1A: written by the frame (LINK runner result, 113 code)
  union {
    char achResource[8];        // 0x1C: resource name, blank padded (4 for transaction, queue,
                                //       dump code); GETMAIN initial byte
    struct {
      char achResourceShort[4];
      char achAbendCode[4];     // 0x20: abend code
    };
  };
  uint8_t reserved24[0x50 - 0x24];
  char achOptions[16];          // 0x50: option string
  uint8_t reserved60[0x72 - 0x60];
  char achNextTranid[4];        // 0x72: next transaction id (RETURN TRANSID)
  uint8_t achTaskValue1[4];     // 0x76: task values
  uint8_t achTaskValue2[4];     // 0x7A
  char achTranid[4];            // 0x7E: transaction id
  uint8_t achTaskNumber[4];     // 0x82: task number, packed decimal
  uint8_t reserved86[4];        // 0x86
  uint16_t usCursor;            // 0x8A: cursor position
  uint16_t usCommareaLength;    // 0x8C: commarea length
  char chAid;                   // 0x8E: attention identifier
  uint8_t reserved8F[0xA8 - 0x8F];
  char achMapset[8];            // 0xA8: map set name
  uint8_t reservedB0[8];        // 0xB0
  uint16_t usActionRequest;     // 0xB8: action request
  uint8_t reservedBA[4];        // 0xBA
  uint32_t ulLength;            // 0xBE: text or dump length, CHANGE TASK value
  uint8_t reservedC2[0xCE - 0xC2];
  uint8_t achLastCommand[2];    // 0xCE: last command's code (first byte 0x08: transient data);
                                //       0x0E 0x04 on entry by XCTL
  uint8_t reservedD0[0xF7 - 0xD0];
  uint32_t ulResponse;          // 0xF7: response code, 0 = normal
  uint8_t reservedFB[0x100 - 0xFB];
  char chStartup;               // 0x100: "Y" at program start-up
  uint32_t ulStartupValue;      // 0x101: 0 at program start-up
  char chAddressMode;           // 0x105: "2" before ADDRESS and ASSIGN
  uint8_t reserved106[2];       // 0x106: up to the pointer slots
  void* args[5];                // 0x108: arguments 1 to 5
  HostEntry hostEntry;          // host entry
};
// clang-format on
#pragma pack(pop)

static_assert(offsetof(CommandBlock, usDataLength) == 0x04);
static_assert(offsetof(CommandBlock, usCommand) == 0x0E);
static_assert(offsetof(CommandBlock, usAssignItem) == 0x14);
static_assert(offsetof(CommandBlock, usLinkResult) == 0x1A);
static_assert(offsetof(CommandBlock, achResource) == 0x1C);
static_assert(offsetof(CommandBlock, achAbendCode) == 0x20);
static_assert(offsetof(CommandBlock, achOptions) == 0x50);
static_assert(offsetof(CommandBlock, achNextTranid) == 0x72);
static_assert(offsetof(CommandBlock, achTaskValue1) == 0x76);
static_assert(offsetof(CommandBlock, achTaskValue2) == 0x7A);
static_assert(offsetof(CommandBlock, achTranid) == 0x7E);
static_assert(offsetof(CommandBlock, achTaskNumber) == 0x82);
static_assert(offsetof(CommandBlock, usCursor) == 0x8A);
static_assert(offsetof(CommandBlock, usCommareaLength) == 0x8C);
static_assert(offsetof(CommandBlock, chAid) == 0x8E);
static_assert(offsetof(CommandBlock, achMapset) == 0xA8);
static_assert(offsetof(CommandBlock, usActionRequest) == 0xB8);
static_assert(offsetof(CommandBlock, ulLength) == 0xBE);
static_assert(offsetof(CommandBlock, achLastCommand) == 0xCE);
static_assert(offsetof(CommandBlock, ulResponse) == 0xF7);
static_assert(offsetof(CommandBlock, chStartup) == 0x100);
static_assert(offsetof(CommandBlock, ulStartupValue) == 0x101);
static_assert(offsetof(CommandBlock, chAddressMode) == 0x105);
static_assert(offsetof(CommandBlock, args) == 0x108);

// The first byte of achLastCommand that marks a transient-data queue command.
inline constexpr uint8_t kLastCommandTransientData = 0x08;
// achLastCommand as the host leaves it for a program entered by XCTL.
inline constexpr uint8_t kLastCommandByXctl[2] = {0x0E, 0x04};

}  // namespace frame
