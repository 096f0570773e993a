// The server's messages: every one read back as it was written, and no frame read as a message
// it is not.
#include "engine/messages.h"

#include <gtest/gtest.h>

namespace host::msg {
namespace {

// Every field away from its default, so that a field left out of a list shows.
TerminalInput someInput() {
  TerminalInput t;
  t.aid = '5';
  t.cursor = 161;
  // The length is given because the constructor would otherwise stop at the zero byte and keep
  // only "line". The zero shows that strings travel by their count, not up to a terminator.
  t.data = std::string("line\0with a zero", 16);
  t.mapName = "KLV";
  t.mapset = "KLVKC";
  t.mapInput = {0, 1, 2, 255};
  t.graphics = true;
  return t;
}

ScreenOutput someScreen() { return {std::string("sent\0text", 9), "KLVK", "KLVKC", true}; }

TaskRequest someRequest() {
  TaskRequest r;
  r.tranid = "KLVK";
  // Not kUser, which Get puts in place of a code out of range: that fallback would otherwise pass
  // unnoticed.
  r.code = StartCode::kStartData;
  r.input = someInput();
  r.queue = "TDQ1";
  r.commarea = {9, 8, 7};
  r.program = "ORXPLTPI";
  // Four different bytes with the top bit set, so a value narrowed or reordered on one side would
  // show.
  r.origin = 0xDEADBEEF;
  return r;
}

TaskResult someResult() {
  TaskResult r;
  r.ran = true;
  r.abended = true;
  r.abendCode = "ORCF";
  r.nextTranid = "KLVM";
  r.nextCommarea = {1, 0, 1};
  r.screen = someScreen();
  r.signal = 11;
  // A negative value, which Put sends through an unsigned cast and Get has to turn back into -1.
  r.exitCode = -1;
  r.startsQueued = 3;
  r.startsCancelled = {4, 5};
  return r;
}

// The overloads for the engine's values compare field by field, and the one for whole messages
// builds on them. A difference shows in the tests only through a term here.
bool same(const TerminalInput& a, const TerminalInput& b) {
  return a.aid == b.aid && a.cursor == b.cursor && a.data == b.data && a.mapName == b.mapName &&
         a.mapset == b.mapset && a.mapInput == b.mapInput && a.graphics == b.graphics;
}
bool same(const ScreenOutput& a, const ScreenOutput& b) {
  return a.text == b.text && a.mapName == b.mapName && a.mapset == b.mapset && a.erase == b.erase;
}
bool same(const TaskRequest& a, const TaskRequest& b) {
  return a.tranid == b.tranid && a.code == b.code && same(a.input, b.input) && a.queue == b.queue &&
         a.commarea == b.commarea && a.program == b.program && a.origin == b.origin;
}
bool same(const TaskResult& a, const TaskResult& b) {
  return a.ran == b.ran && a.abended == b.abended && a.abendCode == b.abendCode &&
         a.nextTranid == b.nextTranid && a.nextCommarea == b.nextCommarea &&
         same(a.screen, b.screen) && a.signal == b.signal && a.exitCode == b.exitCode &&
         a.startsQueued == b.startsQueued && a.startsCancelled == b.startsCancelled;
}
bool same(const Message& a, const Message& b) {
  // Once the indexes agree, std::get on b with the type found in a cannot throw.
  if (a.index() != b.index()) return false;
  if (auto* x = std::get_if<Input>(&a)) {
    auto& y = std::get<Input>(b);
    return same(x->terminal, y.terminal) && x->waitStarted == y.waitStarted;
  }
  if (auto* x = std::get_if<Stop>(&a)) return x->timeoutSeconds == std::get<Stop>(b).timeoutSeconds;
  if (auto* x = std::get_if<Output>(&a)) return same(x->screen, std::get<Output>(b).screen);
  if (auto* x = std::get_if<TaskEnded>(&a)) {
    auto& y = std::get<TaskEnded>(b);
    return x->outcome == y.outcome && x->abendCode == y.abendCode && x->message == y.message &&
           x->termid == y.termid && x->nextTranid == y.nextTranid;
  }
  if (auto* x = std::get_if<StatusText>(&a)) return x->text == std::get<StatusText>(b).text;
  if (auto* x = std::get_if<Stopped>(&a)) {
    auto& y = std::get<Stopped>(b);
    return x->clean == y.clean && x->text == y.text;
  }
  if (auto* x = std::get_if<Refused>(&a)) return x->text == std::get<Refused>(b).text;
  if (auto* x = std::get_if<Run>(&a)) {
    auto& y = std::get<Run>(b);
    return x->job == y.job && x->id == y.id && same(x->request, y.request);
  }
  if (auto* x = std::get_if<TerminalOpened>(&a)) {
    auto& y = std::get<TerminalOpened>(b);
    return x->slot == y.slot && x->generation == y.generation;
  }
  if (auto* x = std::get_if<TerminalClosed>(&a)) {
    auto& y = std::get<TerminalClosed>(b);
    return x->slot == y.slot && x->generation == y.generation;
  }
  if (auto* x = std::get_if<Ready>(&a)) return x->pid == std::get<Ready>(b).pid;
  if (auto* x = std::get_if<Notice>(&a)) {
    auto& y = std::get<Notice>(b);
    return x->kind == y.kind && x->text == y.text;
  }
  if (auto* x = std::get_if<TaskDone>(&a)) {
    auto& y = std::get<TaskDone>(b);
    return x->task == y.task && x->job == y.job && x->jobId == y.jobId && x->found == y.found &&
           x->tranid == y.tranid && x->origin == y.origin && x->terminal == y.terminal &&
           x->generation == y.generation && x->waitStarted == y.waitStarted &&
           x->terminalGone == y.terminalGone && x->startsQueued == y.startsQueued &&
           x->startsCancelled == y.startsCancelled;
  }
  if (auto* x = std::get_if<TerminalGone>(&a)) {
    auto& y = std::get<TerminalGone>(b);
    return x->slot == y.slot && x->generation == y.generation;
  }
  // A message type with fields needs its own branch above, since whatever gets here counts as
  // equal.
  return true;  // the messages without fields
}

// One sample of each alternative, in the order of Message. The braces fill members in declaration
// order, so moving a member in a struct means moving its value here.
std::vector<Message> everyMessage() {
  return {Input{someInput(), true},
          StatusAsk{},
          Stop{7},
          Output{someScreen()},
          InputWanted{},
          TaskEnded{wire::kOutcomeUnknown, "OWKR", "why", "T00A", "KLVM"},
          StartedEnded{},
          StatusText{"server    pid 1\n"},
          Stopped{false, "stopped; running tasks were ended"},
          Refused{"malformed input"},
          Run{wire::kJobList, 12, someRequest()},
          TerminalOpened{3, 9},
          TerminalClosed{4, 10},
          Quit{},
          Ready{4242},
          Doorbell{},
          Notice{wire::kProgramLoaded, "TSTNULL"},
          TaskDone{7, wire::kJobStart, 12, false, "TSTS", 78, 5, 11, true, true, 2, {4, 5}},
          TerminalGone{6, 13}};
}

// Takes the one frame out of a copy of the bytes. The buffer must end up empty, which shows that
// the frame's length covers all that encode wrote. These are EXPECTs because gtest's fatal ASSERTs
// work only in functions returning void.
wire::Frame frameOf(const std::string& bytes) {
  std::string buf = bytes;
  wire::Frame f;
  bool bad = false;
  EXPECT_TRUE(wire::takeFrame(&buf, &f, &bad));
  EXPECT_TRUE(buf.empty());
  return f;
}

TEST(Messages, EveryMessageReadsBackAsItWasWritten) {
  std::vector<Message> all = everyMessage();
  ASSERT_EQ(all.size(), std::variant_size_v<Message>) << "a message without a case here";
  for (const Message& m : all) {
    std::string bytes = encode(m);
    Message back;
    ASSERT_TRUE(decode(frameOf(bytes), &back)) << "message " << m.index();
    EXPECT_TRUE(same(m, back)) << "message " << m.index();
    // Cut anywhere or lengthened, the frame is no longer that message.
    wire::Frame f = frameOf(bytes);
    // Every shorter length is tried, from the empty payload up: TerminalOpened{3, 9} has 8 bytes,
    // so cuts at 0 to 7 must all fail. A message without fields has nothing to cut.
    for (size_t cut = 0; cut < f.payload.size(); ++cut) {
      wire::Frame shorter{f.type, f.payload.substr(0, cut)};
      EXPECT_FALSE(decode(shorter, &back)) << "message " << m.index() << " cut at " << cut;
    }
    // Here every field reads well, and it is the atEnd() test in decodeAs that refuses the extra
    // byte.
    wire::Frame longer{f.type, f.payload + 'x'};
    EXPECT_FALSE(decode(longer, &back)) << "message " << m.index();
  }
  Message back;
  // No alternative has this type, so decodeAs runs past the last one and returns false.
  EXPECT_FALSE(decode(wire::Frame{static_cast<wire::Type>(99), ""}, &back));
}

TEST(Messages, AResultAloneReadsBackAndAStartCodeOutOfRangeIsUser) {
  TaskResult r;
  ASSERT_TRUE(decodeResult(encodeResult(someResult()), &r));
  EXPECT_TRUE(same(r, someResult()));
  // Without the first byte the later fields are read one byte off: the length of "ORCF" comes out
  // as the bytes 00 00 00 4F, which is 0x4F000000 and far more than what is left.
  EXPECT_FALSE(decodeResult(encodeResult(someResult()).substr(1), &r));
  EXPECT_FALSE(decodeResult("", &r));

  msg::Run run{wire::kJobTask, 1, someRequest()};
  wire::Frame f = frameOf(encode(run));
  // The job, the job's id, then the tranid's length and bytes.
  size_t codeAt = 1 + 8 + 4 + run.request.tranid.size();
  // With "KLVK" as the tranid, codeAt is 1 + 8 + 4 + 4 = 17. Checking the old value first makes
  // sure that the byte about to be changed is the start code.
  ASSERT_EQ(f.payload[codeAt], static_cast<char>(StartCode::kStartData));
  f.payload[codeAt] = 99;
  Message back;
  // Decoding still succeeds: an unknown start code is replaced, while an unknown message type is
  // refused.
  ASSERT_TRUE(decode(f, &back));
  EXPECT_EQ(std::get<msg::Run>(back).request.code, StartCode::kUser);
}

}  // namespace
}  // namespace host::msg
