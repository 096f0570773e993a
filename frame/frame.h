// The program frame: the entry and command routines every transaction program carries.
//
// A transaction program is a shared library exporting one entry, _ORXCSTRT. The host calls it
// for each run with the command block and the commarea; the frame starts the program up with
// the host, runs the program's own main routine (programMain: C++ reserves the name main for
// the process's entry) and returns its result, or -1 when the program ends through
// endProgram. Program code issues every host command in the same shape: fields and option
// string into the block, issueCommand, then handleCondition when the action request is set.
//
// The frame is a static library linked into each program, so that every program keeps its own
// program-wide variables (command block, commarea, zero word, exit point).
#pragma once

#include <cstdint>

#include "frame/command_block.h"
#include "frame/fields.h"
#include "frame/protocol.h"

namespace frame {

// What the host leaves in argument slot 1 after a program load when there is no program to
// call in line (the linked program runs elsewhere).
inline void* const kNoLinkedProgram = reinterpret_cast<void*>(~uintptr_t{0});

// The entry a program load hands back: the linked program's _ORXCSTRT.
using ProgramEntry = int16_t (*)(CommandBlock* block, void* commarea);

// Program-wide variables of this program (one copy per process that loaded it).
CommandBlock* commandBlock();
void* commarea();
void* zeroWord();

// Issues a command: stores n argument slots (0 none; 1..4 the first n; any other n all five)
// and calls the host entry with the block; returns what the entry returns. Slots beyond n are
// left as they were.
int16_t issueCommand(CommandBlock* block, int16_t n, void* a1, void* a2, void* a3, void* a4,
                     void* a5);

// Acts on the action request the host raised: 1 abends the task, 2 transfers to the program
// the host named; any other value returns with that value left in the command code field.
void handleCondition();

// Runs the programs a LINK starts, in line, with the host's load (114) and pop (113) protocol;
// returns the final command code.
uint16_t runLinkedProgram(void* commarea);

// Startup command of every run (197).
void programInit();

// Ends the program at once: _ORXCSTRT returns -1 to the host. Does not return. Program code
// must not hold objects with destructors across host commands, since the frames between are
// abandoned.
[[noreturn]] void endProgram();

// padCopy with the program's 16-bit count: a count of 0 or less does nothing.
void paddedCopy(void* dest, const void* src, int16_t count);

// A plain copy of count bytes.
void copyBytes(void* dest, const void* src, uint16_t count);

// Issues one command in the shape every program uses: the option string and the command code
// into the block, then issueCommand with n argument slots (unused ones get the zero word);
// a raised action request goes to handleCondition. Returns the command's response code.
uint32_t command(uint16_t code, const char* options, int16_t n = 0, void* a1 = nullptr,
                 void* a2 = nullptr, void* a3 = nullptr, void* a4 = nullptr, void* a5 = nullptr);

// Fills the option string of the block from a 16-character text.
inline void setOptions(CommandBlock* block, const char* options) {
  paddedCopy(block->achOptions, options, opt::kLength);
}

}  // namespace frame

// The program's own main routine, defined by every transaction program.
int programMain(int argc, char** argv, char** envp);

// The program entry the host calls.
extern "C" int16_t _ORXCSTRT(frame::CommandBlock* block, void* commarea);
