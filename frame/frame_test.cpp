// The program frame against a host played by the test: entry, exits from any depth, copies,
// argument slots, conditions and the in-line LINK runner.
#include "frame/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using frame::CommandBlock;

// The host: records every command and lets a test decide how it answers.
struct FakeHost {
  std::vector<uint16_t> commands;
  std::vector<std::string> options;
  std::function<void(CommandBlock*)> answer;

  static int16_t entry(CommandBlock* b);
};
FakeHost* gHost = nullptr;

int16_t FakeHost::entry(CommandBlock* b) {
  gHost->commands.push_back(b->usCommand);
  gHost->options.emplace_back(b->achOptions, 16);
  b->ulResponse = 0;
  if (gHost->answer) gHost->answer(b);
  return static_cast<int16_t>(b->ulResponse);
}

// The program's main routine runs whatever the test put here.
std::function<int()> gProgram;

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gHost = &host;
    block.hostEntry = &FakeHost::entry;
    std::memcpy(block.achTranid, "KLVT", 4);
  }
  int16_t run(std::function<int()> program) {
    gProgram = std::move(program);
    return _ORXCSTRT(&block, commareaBytes);
  }

  FakeHost host;
  CommandBlock block{};
  char commareaBytes[8] = "CA";
};

// Nested calls that end the program from the innermost one.
int deep(int depth);
int (*volatile gDeeper)(int) = deep;
int deep(int depth) {
  if (depth > 0) return gDeeper(depth - 1) + 1;
  frame::endProgram();
}

TEST_F(FrameTest, EntryStartsUpAndEndProgramReturnsMinusOneFromAnyDepth) {
  EXPECT_EQ(run([&] { return 7; }), 7);
  EXPECT_EQ(host.commands, std::vector<uint16_t>{frame::fn::kInitCProgCall});
  EXPECT_EQ(block.chStartup, 'Y');
  EXPECT_EQ(block.args[2], commareaBytes);                // a3 = the commarea
  EXPECT_EQ(*static_cast<uint32_t*>(block.args[0]), 0u);  // the zero word elsewhere

  EXPECT_EQ(run([&] {
              deep(20);
              return 0;
            }),
            -1);
  EXPECT_EQ(run([&] { return frame::commarea() == commareaBytes ? 3 : 4; }), 3);
}

// Reading a field back: it ends at its width or a NUL, trailing blanks dropped, inner ones kept.
TEST(FrameCopies, FieldTextOfFixedWidthFields) {
  struct Case {
    const char* field;
    size_t width;
    const char* text;
  };
  const Case cases[] = {
      {"KLV1    ", 8, "KLV1"},   {"A B     ", 8, "A B"}, {"ABCDEFGH", 8, "ABCDEFGH"},
      {"ABCDEFGHIJ", 4, "ABCD"}, {"AB\0CD   ", 8, "AB"}, {"        ", 8, ""},
      {"AB  \0XYZ", 8, "AB"},
  };
  for (const Case& c : cases) EXPECT_EQ(frame::fieldText(c.field, c.width), c.text) << c.field;
  char field[8];
  frame::padCopy(field, "T1", 8);
  EXPECT_EQ(frame::fieldText(field, 8), "T1");
}

TEST(FrameCopies, PaddedCopyShortLongAndEmpty) {
  char field[8];
  frame::paddedCopy(field, "KLV1", 8);
  EXPECT_EQ(std::string(field, 8), "KLV1    ");
  char four[6] = "-----";
  frame::paddedCopy(four, "ABCDEFGHIJ", 4);
  EXPECT_EQ(std::string(four, 5), "ABCD-");
  frame::paddedCopy(four, "XY", 0);
  frame::paddedCopy(four, "XY", -3);
  EXPECT_EQ(std::string(four, 5), "ABCD-");
  char bytes[4] = {1, 2, 3, 4};
  frame::copyBytes(bytes, "\0\0", 2);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[2], 3);
}

TEST_F(FrameTest, IssueCommandStoresOnlyTheSlotsItUses) {
  int a = 1, b = 2, c = 3, d = 4, e = 5;
  run([&] {
    CommandBlock* cb = frame::commandBlock();
    for (void*& slot : cb->args) slot = &e;
    cb->usCommand = 82;
    frame::issueCommand(cb, 2, &a, &b, &c, &d, &d);
    EXPECT_EQ(cb->args[0], &a);
    EXPECT_EQ(cb->args[1], &b);
    EXPECT_EQ(cb->args[2], &e);
    EXPECT_EQ(cb->args[3], &e);
    EXPECT_EQ(cb->args[4], &e);
    frame::issueCommand(cb, 9, &a, &b, &c, &d, &a);
    EXPECT_EQ(cb->args[4], &a);
    return 0;
  });
}

TEST_F(FrameTest, ConditionAbendsTransfersOrContinues) {
  // Request 1 abends; the host raises 5 on the ABEND: handled once more, and as it is neither 1
  // nor 2 the program goes on after its command.
  host.answer = [](CommandBlock* b) {
    if (b->usCommand == 82)
      b->usActionRequest = 1;
    else if (b->usCommand == frame::fn::kAbend)
      b->usActionRequest = 5;
  };
  bool continued = false;
  EXPECT_EQ(run([&] {
              CommandBlock* cb = frame::commandBlock();
              cb->usCommand = 82;
              frame::issueCommand(cb, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
              if (cb->usActionRequest != 0) frame::handleCondition();
              continued = true;
              EXPECT_EQ(cb->usCommand, 5);
              return 0;
            }),
            0);
  EXPECT_TRUE(continued);
  EXPECT_EQ(host.options[2], "      X         ");

  // Request 1 with a clean ABEND ends the program.
  host.answer = [](CommandBlock* b) {
    if (b->usCommand == 82) b->usActionRequest = 1;
  };
  EXPECT_EQ(run([&] {
              CommandBlock* cb = frame::commandBlock();
              cb->usCommand = 82;
              frame::issueCommand(cb, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
              if (cb->usActionRequest != 0) frame::handleCondition();
              return 0;
            }),
            -1);

  // Request 2 transfers with XCTL, the block itself as argument 1 and no commarea.
  host.commands.clear();
  host.answer = [](CommandBlock* b) {
    if (b->usCommand == 82) {
      b->usActionRequest = 2;
      b->usCommareaLength = 9;
    }
  };
  EXPECT_EQ(run([&] {
              CommandBlock* cb = frame::commandBlock();
              cb->usCommand = 82;
              frame::issueCommand(cb, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
              if (cb->usActionRequest != 0) frame::handleCondition();
              return 0;
            }),
            -1);
  EXPECT_EQ(host.commands.back(), frame::fn::kXctl);
  EXPECT_EQ(block.args[0], &block);
  EXPECT_EQ(block.usCommareaLength, 0);
}

// The programs a LINK runs: each records its commarea.
std::vector<std::string> gLinkedRuns;
int16_t linkedProgramA(CommandBlock*, void* commarea) {
  gLinkedRuns.push_back(std::string("A:") + static_cast<char*>(commarea));
  return 0;
}
int16_t linkedProgramB(CommandBlock*, void* commarea) {
  gLinkedRuns.push_back(std::string("B:") + static_cast<char*>(commarea));
  return 0;
}

TEST_F(FrameTest, LinkRunnerLoadsTheNextProgramWhenTheHostLeavesXctl) {
  static char nextCommarea[] = "second";
  int pops = 0, loads = 0;
  host.answer = [&](CommandBlock* b) {
    if (b->usCommand == frame::fn::kLoadProgram) {
      auto* entry = static_cast<frame::ProgramEntry*>(b->args[0]);
      *entry = loads++ == 0 ? linkedProgramA : linkedProgramB;
      b->args[0] = b->args[1];  // argument 1 back to the commarea the program runs with
    } else if (b->usCommand == frame::fn::kPopPTab) {
      // The first linked program ended with an XCTL: the host leaves 101 and the next commarea.
      if (pops++ == 0) {
        b->usCommand = frame::fn::kXctl;
        b->args[0] = nextCommarea;
      }
      b->ulResponse = 0;
    }
  };
  gLinkedRuns.clear();
  static char first[] = "first";
  uint16_t last = 0;
  EXPECT_EQ(run([&] {
              last = frame::runLinkedProgram(first);
              return 0;
            }),
            0);
  EXPECT_EQ(gLinkedRuns, (std::vector<std::string>{"A:first", "B:second"}));
  EXPECT_EQ(last, frame::fn::kPopPTab);
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(block.usAssignItem, frame::fn::kPopPTab);

  // A load that fails ends the runner with its response, no program called.
  host.answer = [](CommandBlock* b) {
    if (b->usCommand == frame::fn::kLoadProgram) b->ulResponse = 27;  // PGMIDERR
  };
  gLinkedRuns.clear();
  run([&] {
    frame::runLinkedProgram(first);
    return 0;
  });
  EXPECT_TRUE(gLinkedRuns.empty());
  EXPECT_EQ(block.usLinkResult, 27);
}

}  // namespace

int programMain(int, char**, char**) { return gProgram(); }
