// KLVRCDSP, transactions per minute over the last hour: a bar chart of the transaction starts
// of the last 60 minutes, the latest minute at the left, 20 rows high, with a scale that makes
// the busiest minute fit.
#include <cstdio>
#include <cstring>

#include "displays/frame/display.h"
#include "frame/protocol.h"

namespace {

using namespace displays;

constexpr char kTranid[] = "KLVR";
constexpr char kTitle[] = "Transactions/min over last hour";
static_assert(fits(kTitle, klvkc::KLVRCM::TITLE));
constexpr char kLost[] = "KLVRCDSP Addressability lost to Kelvor storage";
constexpr char kOptAssign[] = "                ";
constexpr char kMinutes[] = " Minutes";
constexpr char kAxis[] = "      0       10        20        30        40        50        60   ago";

constexpr int kColumns = 60;
constexpr int kRows = 20;
constexpr int kMaxCount = 120;
// The chart's rows are the map's lines 0 to 19, the axis its line 20.
constexpr klvkc::RepeatedField kLines = klvkc::KLVRCM::LINE;
static_assert(kRows + 1 == kLines.count);
constexpr uint8_t kBlockBar = 0xDB;   // full block
constexpr uint8_t kBlockHalf = 0xDC;  // lower half block

struct ChartChars {
  char bar, half;
};

// ASSIGN item 45: an empty text means a terminal without block graphics, which draws with the
// area's separator characters.
ChartChars chartChars(const area::StatsHeader* h) {
  frame::CommandBlock* b = frame::commandBlock();
  char text[9] = "        ";
  b->chAddressMode = '2';
  b->usAssignItem = frame::assign::kBlockGraphics;
  frame::command(frame::fn::kAssign, kOptAssign, 1, text);
  if (text[0] == '\0') return {h->chTimeSep, h->chDecimal};
  return {static_cast<char>(kBlockBar), static_cast<char>(kBlockHalf)};
}

// The label of chart row k (0 is the bottom), 6 characters.
void label(char out[7], int k, int scale) {
  if (k == 0)
    std::memcpy(out, "    0 ", 7);
  else if (k % 5 == 4)
    std::snprintf(out, 7, "%5d ", (k + 1) * scale);
  else
    std::memcpy(out, "      ", 7);
}

void drawChart(Screen* screen, const area::StatsHeader* h, ChartChars chars) {
  int counts[kColumns];
  int max = 1;
  for (int i = 0; i < kColumns; ++i) {
    auto slot = static_cast<uint16_t>(h->sLastMinute - i + 120) % kColumns;
    int c = h->asMinute[slot];
    if (c > kMaxCount) c = kMaxCount;
    counts[i] = c;
    if (c > max) max = c;
  }
  const int scale = (max + 19) / 20;

  char chart[kRows][kColumns + 1];  // row 0 is the bottom
  for (auto& row : chart) {
    std::memset(row, ' ', kColumns);
    row[kColumns] = '\0';
  }
  for (int i = 0; i < kColumns; ++i) {
    if (counts[i] <= 0) continue;
    int row = 0;
    for (int left = counts[i]; left >= scale && row < kRows; left -= scale)
      chart[row++][i] = chars.bar;
    if (scale > 1 && (counts[i] % scale) * 10 / scale >= 5 && row < kRows)
      chart[row][i] = chars.half;
  }
  for (int i = 0; i < kColumns; ++i)
    if (chart[0][i] == ' ') chart[0][i] = counts[i] > 0 ? chars.half : '_';

  for (int line = 0; line < kRows; ++line) {
    int k = kRows - 1 - line;
    char text[96];
    label(text, k, scale);
    std::strcat(text, chart[k]);
    if (line == kRows - 1) std::strcat(text, kMinutes);
    screen->put(kLines[line].offset, text);
  }
  screen->put(kLines[kRows].offset, kAxis);
}

}  // namespace

int programMain(int, char**, char**) {
  Screen screen(kMapKLVRCM);
  if (!enteredByXctl()) {
    handleEndKeys();
    receiveDiscard();
  }
  screen.title(kTitle);
  Segments segments;
  if (attachSegments(&segments, &screen, kLost, nullptr)) {
    const area::Area& a = segments.area;
    ChartChars chars = chartChars(a.header());
    writeApplid(&screen, a);
    writeHeader(&screen, a);
    drawChart(&screen, a.header(), chars);
  }
  releaseSegments(&segments);
  sendMap(screen);
  return finish(returnTransid(kTranid));
}
