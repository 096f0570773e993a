// The dashboard in a real browser: headless Chromium, driven through its DevTools protocol on a
// pipe, opens the page of a running server under a workload; the page's table holds the area's
// figures, its charts grow with each refresh, a screenshot shows the page, and the page says
// the server is not running once it stops, and recovers when it starts again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "area/area.h"
#include "area/area_testing.h"
#include "engine/definitions.h"
#include "metrics/area_view.h"
#include "metrics/dashboard.h"
#include "metrics/exporter.h"
#include "metrics/metrics_testing.h"
#include "recmgr/recmgr.h"
#include "server/client.h"

// Tests the dashboard from the outside, by what its page shows in Chromium. Browser sends a
// command and waits for its answer; observe() runs one script in the page and parses its lines
// into a Page, and observeUntil() repeats that until a condition holds. The first test serves
// made-up figures through PlainServer; the second runs a real server, a load and an exporter, and
// compares the table with what areaFigures() reads straight from the area. look() decodes the
// screenshot. A page must be opened and navigated before it is observed, and both tests skip when
// Chromium or the built files are absent.
extern char** environ;

namespace metrics {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::readFile;

const std::string kOrvo = KELVOR_BIN_DIR "/orvo";
const char kChromium[] = "/usr/bin/chromium";

using Region = testing::ServerRegion;

// The text of the JSON string value after "key": in `json`, unescaped; empty when absent.
std::string jsonString(const std::string& json, const std::string& key) {
  // A text search, not a parser: it takes the first match at whatever depth, and needs the value
  // to be a string with no space after the colon. A number or a boolean counts as absent.
  size_t at = json.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "";
  std::string out;
  // The 4 covers the key's two quotes, the colon and the value's opening quote. The scan ends at
  // the first quote that is not escaped.
  for (size_t i = at + key.size() + 4; i < json.size() && json[i] != '"'; ++i) {
    if (json[i] != '\\' || i + 1 >= json.size()) {
      out += json[i];
      continue;
    }
    char c = json[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c == 't') {
      out += '\t';
    } else if (c == 'u' && i + 4 < json.size()) {
      // Four hex digits become UTF-8: 00e9 gives the bytes C3 A9, and 2013, the dash of an empty
      // table cell, gives E2 80 93. Adding 4 leaves i on the last digit, and the loop steps past
      // it.
      unsigned code = std::stoul(json.substr(i + 1, 4), nullptr, 16);
      i += 4;
      if (code < 0x80) {
        out += static_cast<char>(code);
      } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
      } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
      }
    } else {
      out += c;  // \" \\ \/
    }
  }
  return out;
}

// Escapes quotes and backslashes, so a\n written in a script as two characters reaches the page's
// JavaScript still as an escape. For example, say "x" becomes "say \"x\"".
std::string jsonQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Headless Chromium with one page, driven by DevTools commands over --remote-debugging-pipe
// (JSON messages ended by NUL: it reads descriptor 3 and writes descriptor 4).
class Browser {
 public:
  explicit Browser(const std::string& dir) {
    int toBrowser[2], fromBrowser[2];
    // On failure both descriptors stay -1, so the first command cannot be written and open()
    // returns false. O_CLOEXEC keeps these ends from leaking into the programs the test starts.
    if (pipe2(toBrowser, O_CLOEXEC) != 0 || pipe2(fromBrowser, O_CLOEXEC) != 0) return;
    // Above the descriptors the child is given, so that no dup2 is onto itself.
    int in = fcntl(toBrowser[0], F_DUPFD_CLOEXEC, 10),
        out = fcntl(fromBrowser[1], F_DUPFD_CLOEXEC, 10);
    child_ = std::make_unique<Child>(
        std::vector<std::string>{kChromium, "--headless=new", "--no-sandbox", "--disable-gpu",
                                 "--hide-scrollbars", "--no-first-run",
                                 "--user-data-dir=" + dir + "/profile", "--remote-debugging-pipe",
                                 "about:blank"},
        dir + "/chromium.log", std::vector<std::pair<int, int>>{{3, in}, {4, out}});
    ::close(toBrowser[0]);
    ::close(fromBrowser[1]);
    ::close(in);
    ::close(out);
    // The child's ends are closed in this process by now; were they kept, read() in call() would
    // not see the end of the stream when the browser exits.
    write_ = toBrowser[1];
    read_ = fromBrowser[0];
  }
  ~Browser() {
    if (write_ >= 0) {
      // Sent without waiting for the answer, since the browser's exit is the sign awaited. The
      // pipe is closed after that wait, to let the browser shut down in order.
      send("Browser.close", "{}", "");
      if (child_) child_->wait(5s);
      ::close(write_);
    }
    if (read_ >= 0) ::close(read_);
  }

  // Opens a page of width x height and attaches to it; false when the browser does not answer.
  bool open(int width, int height) {
    std::string target =
        jsonString(call("Target.createTarget", "{\"url\":\"about:blank\"}"), "targetId");
    if (target.empty()) return false;
    // With flatten, the page's commands share the one pipe with the browser's own and are told
    // apart by the sessionId that send() adds.
    session_ = jsonString(
        call("Target.attachToTarget", "{\"targetId\":" + jsonQuote(target) + ",\"flatten\":true}"),
        "sessionId");
    if (session_.empty()) return false;
    // A scale factor of 1 makes one CSS pixel one pixel of the PNG, which the width check on the
    // screenshot relies on.
    call("Emulation.setDeviceMetricsOverride",
         "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
             ",\"deviceScaleFactor\":1,\"mobile\":false}",
         session_);
    return true;
  }
  // Returns when the command is answered, which says nothing about the page's scripts having run;
  // callers wait with observeUntil().
  void navigate(const std::string& url) {
    call("Page.navigate", "{\"url\":" + jsonQuote(url) + "}", session_);
  }
  // The string an expression of the page gives.
  std::string evaluate(const std::string& expression) {
    // A result that is not a string comes back empty. Hence expressions run for their effect end
    // in '' and numbers are wrapped in String().
    return jsonString(
        call("Runtime.evaluate",
             "{\"expression\":" + jsonQuote(expression) + ",\"returnByValue\":true}", session_),
        "value");
  }
  // The whole page at `width` as PNG bytes.
  std::string screenshot(int width) {
    // The viewport is stretched to the body's height, rounded up so that a partial last row is
    // kept, because the capture covers the viewport. The new size stays in force afterwards.
    int height = std::atoi(
        evaluate("String(Math.ceil(document.body.getBoundingClientRect().height))").c_str());
    call("Emulation.setDeviceMetricsOverride",
         "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
             ",\"deviceScaleFactor\":1,\"mobile\":false}",
         session_);
    std::string b64 =
        jsonString(call("Page.captureScreenshot", "{\"format\":\"png\"}", session_), "data");
    std::string out;
    int bits = 0, value = 0;
    for (char c : b64) {
      const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      const char* p = std::strchr(digits, c);
      if (c == '=' || p == nullptr) continue;
      // Base64: each character brings six bits, and a byte is taken as soon as eight are there.
      // For "TQ==", T is 19 and Q is 16: 19 * 64 + 16 = 1232 with 12 bits held, and 1232 >> 4 =
      // 77, the letter M. The mask drops the bits of earlier bytes, and the padding is skipped.
      value = (value << 6) | static_cast<int>(p - digits);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out += static_cast<char>((value >> bits) & 0xFF);
      }
    }
    return out;
  }

 private:
  // Returns the command's id, or -1 when the pipe does not take it. `params` is inserted as it is,
  // so it must already be JSON. An empty session addresses the browser rather than the page.
  int send(const std::string& method, const std::string& params, const std::string& session) {
    int id = ++lastId_;
    std::string msg = "{\"id\":" + std::to_string(id) + ",\"method\":" + jsonQuote(method) +
                      ",\"params\":" + params;
    if (!session.empty()) msg += ",\"sessionId\":" + jsonQuote(session);
    msg += "}";
    // Appended as a character: as the string literal "\0" it would add nothing, and the browser
    // would wait for the end of the message.
    msg += '\0';
    // A pipe may take part of a long message, so the rest is written in further rounds.
    for (size_t done = 0; done < msg.size();) {
      ssize_t n = ::write(write_, msg.data() + done, msg.size() - done);
      if (n <= 0) return -1;
      done += static_cast<size_t>(n);
    }
    return id;
  }
  // The answer to the command (events in between left aside); empty after 20 s.
  std::string call(const std::string& method, const std::string& params,
                   const std::string& session = "") {
    int id = send(method, params, session);
    if (id < 0) return "";
    // The closing comma keeps id 1 from matching the answer to id 12. Ids are not reused, so a
    // late answer to a command given up on is not taken for a newer one.
    std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      // Whole messages already buffered are looked at before waiting for more. What does not match
      // is dropped; what follows the answer stays in buffer_ for the next call.
      for (size_t nul; (nul = buffer_.find('\0')) != std::string::npos;) {
        std::string message = buffer_.substr(0, nul);
        buffer_.erase(0, nul + 1);
        if (message.rfind(prefix, 0) == 0) return message;
      }
      // Waits in slices of 200 ms so that the deadline is checked even when the browser is silent.
      // A long answer, such as a screenshot, is gathered over several reads.
      pollfd p{read_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(read_, buf, sizeof buf);
      if (n <= 0) return "";
      buffer_.append(buf, static_cast<size_t>(n));
    }
    return "";
  }

  std::unique_ptr<Child> child_;
  int write_ = -1, read_ = -1;
  int lastId_ = 0;
  std::string session_;
  std::string buffer_;
};

// What the page shows, read from its DOM: "key value" lines.
const char kObserve[] = R"JS((() => {
  const out = [];
  const b = document.body;
  out.push("state " + b.dataset.state, "polls " + b.dataset.polls);
  out.push("down " + (document.getElementById("down").hidden ? "hidden" : "shown") + " " +
           document.getElementById("down-title").textContent);
  for (const c of document.querySelectorAll(".chart"))
    out.push("chart " + c.id + " " + c.dataset.points + " " + c.dataset.series + " " +
             (c.dataset.last || "") + " " + c.querySelectorAll("canvas").length);
  for (const tr of document.querySelectorAll("#transactions tbody tr[data-id]"))
    out.push("tran " + [...tr.cells].map((td) => td.dataset.k + "=" + td.textContent).join(" "));
  out.push("order " + [...document.querySelectorAll("#transactions tbody tr[data-id]")]
                          .map((tr) => tr.dataset.id).join(","));
  out.push("processes " + document.querySelectorAll("#processes tbody tr[data-pid]").length);
  for (const tr of document.querySelectorAll("#files tbody tr[data-name]"))
    out.push("file " + tr.dataset.name + " " + tr.cells[1].textContent);
  out.push("waitpanel " + (document.getElementById("wait-panel").hidden ? "hidden" : "shown"));
  out.push("timing " + document.getElementById("k-trace-timing").textContent);
  out.push("area " + document.getElementById("k-area").textContent);
  return out.join("\n");
})())JS";

// One observation, parsed. `text` keeps the raw lines for failure messages, and is the sole place
// where the "file" lines can be found. Before the page can answer, everything is empty, polls() is
// -1 and state() is "", so a condition on them simply does not hold yet.
struct Page {
  std::map<std::string, std::string> lines;                         // the first word -> the rest
  std::map<std::string, std::map<std::string, std::string>> trans;  // id -> column -> text
  std::map<std::string, std::vector<std::string>> charts;  // id -> points, series, last, canvases
  std::string text;

  int polls() const { return lines.count("polls") ? std::atoi(lines.at("polls").c_str()) : -1; }
  std::string state() const { return lines.count("state") ? lines.at("state") : ""; }
};

Page observe(Browser& b) {
  Page p;
  // If the script fails, for instance because an element does not exist yet, the text is empty and
  // so is the Page.
  p.text = b.evaluate(kObserve);
  std::istringstream in(p.text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first, rest;
    words >> first;
    std::getline(words >> std::ws, rest);
    if (first == "tran") {
      std::istringstream cells(rest);
      std::map<std::string, std::string> row;
      for (std::string cell; cells >> cell;) {
        size_t eq = cell.find('=');
        std::string value = cell.substr(eq + 1);
        // So that a cell showing 1,234 compares equal to std::to_string(1234).
        std::erase(value, ',');  // thousands
        row[cell.substr(0, eq)] = value;
      }
      p.trans[row["id"]] = row;
    } else if (first == "chart") {
      std::istringstream parts(rest);
      std::string id;
      parts >> id;
      // A chart without last values leaves two spaces in a row, which >> skips: the list is then
      // one shorter and index 2 holds the canvas count. Check the size before trusting an index.
      for (std::string part; parts >> part;) p.charts[id].push_back(part);
    } else if (first != "file") {
      p.lines[first] = rest;
    }
  }
  return p;
}

// Observes until cond holds, up to `limit`; the last observation.
template <class Cond>
Page observeUntil(Browser& b, Cond cond, std::chrono::milliseconds limit = 30s) {
  // The condition is tried at least once, whatever the limit. Running out of time is not reported,
  // so callers assert on the returned Page.
  auto end = std::chrono::steady_clock::now() + limit;
  Page p = observe(b);
  while (!cond(p) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
    p = observe(b);
  }
  return p;
}

// The figures of a transaction as the area holds them.
struct TranFigures {
  bool found = false;
  uint32_t runs = 0, abends = 0, msMin = 0, msMax = 0, syncpoints = 0;
};
// Reads the area by itself, past the dashboard's code, so that the table is compared with an
// independent source. The figures are copied out before the view goes; `found` stays false without
// an area or a record.
TranFigures areaFigures(const char* tranid) {
  TranFigures f;
  AreaView view;
  if (!view.open()) return f;
  uint8_t key[area::kKeyLen];
  area::makeTranKey(key, tranid);
  if (auto* t = view.area().as<area::TranRecord>(area::find(view.area(), area::kTranList, key))) {
    f = {true, t->cRuns, t->cAbends, t->msMin, t->msMax, t->cSyncpoints};
  }
  return f;
}
// Gives 0 as well when the area cannot be opened.
size_t areaProcesses() {
  AreaView view;
  size_t n = 0;
  if (view.open())
    area::forEachRecord(view.area(), area::kProcessList, [&](uint8_t*) {
      ++n;
      return true;
    });
  return n;
}

// The PNG's pixels: whether most differ from blank. Decodes 8-bit RGB or RGBA, non-interlaced.
struct PngLook {
  bool decoded = false;
  uint32_t width = 0, height = 0;
  size_t colours = 0;       // distinct colours (up to 4096 counted)
  double notCommonest = 0;  // share of pixels of another colour than the commonest
};
PngLook look(const std::string& png) {
  PngLook out;
  if (png.size() < 8 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return out;
  // PNG numbers are big-endian: 00 00 05 00 is 1280. Each byte is made unsigned first, since a
  // negative char would spread its sign over the higher bits.
  auto be32 = [&](size_t at) {
    return (uint32_t{static_cast<uint8_t>(png[at])} << 24) |
           (uint32_t{static_cast<uint8_t>(png[at + 1])} << 16) |
           (uint32_t{static_cast<uint8_t>(png[at + 2])} << 8) | static_cast<uint8_t>(png[at + 3]);
  };
  std::string idat;
  int channels = 0;
  // A chunk is a length, a type, the data and a CRC, 4 bytes each beside the data. The first
  // starts after the 8-byte signature; an IHDR of 13 bytes puts the next at 8 + 12 + 13 = 33. The
  // CRC is not checked.
  for (size_t at = 8; at + 8 <= png.size();) {
    uint32_t len = be32(at);
    std::string type = png.substr(at + 4, 4);
    // A chunk reaching past the end ends the decoding before its data is touched, with `decoded`
    // still false.
    if (at + 12 + len > png.size()) return out;
    if (type == "IHDR") {
      out.width = be32(at + 8);
      out.height = be32(at + 12);
      int depth = png[at + 16], colour = png[at + 17], interlace = png[at + 20];
      if (depth != 8 || interlace != 0 || (colour != 2 && colour != 6)) return out;
      channels = colour == 2 ? 3 : 4;
    } else if (type == "IDAT") {
      // The image is one zlib stream that may be split over several IDAT chunks, so they are
      // joined before inflating.
      idat += png.substr(at + 8, len);
    }
    at += 12 + len;
  }
  size_t stride = size_t{out.width} * channels;
  // Each line is preceded by one byte naming its filter: an RGB line of 1280 pixels takes 3840 + 1
  // bytes.
  std::vector<uint8_t> raw((stride + 1) * out.height);
  uLongf rawLen = raw.size();
  // No IHDR leaves channels at 0. The inflated size must be exactly that of the announced
  // dimensions, as the loops below index by them.
  if (channels == 0 ||
      uncompress(raw.data(), &rawLen, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) !=
          Z_OK ||
      rawLen != raw.size())
    return out;
  std::vector<uint8_t> pixels(stride * out.height), prior(stride, 0);
  for (uint32_t y = 0; y < out.height; ++y) {
    const uint8_t* line = &raw[y * (stride + 1)];
    uint8_t* cur = &pixels[y * stride];
    for (size_t x = 0; x < stride; ++x) {
      // The neighbours a filter predicts from: left, above and above left, each 0 outside the
      // image. They are bytes already restored, so lines go from top to bottom and bytes from left
      // to right.
      int a = x >= size_t(channels) ? cur[x - channels] : 0, b = prior[x],
          c = x >= size_t(channels) ? prior[x - channels] : 0;
      int pred = 0;
      switch (line[0]) {
        case 1: pred = a; break;
        case 2: pred = b; break;
        case 3: pred = (a + b) / 2; break;
        case 4: {
          // The Paeth filter takes the neighbour nearest to a + b - c, ties going to a, then b.
          // With a = 10, b = 20 and c = 12, p is 18, the distances are 8, 2 and 6, and b is
          // chosen.
          int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
      }
      // The sum wraps at 256, as the filter defines: 250 + 10 gives 4.
      cur[x] = static_cast<uint8_t>(line[1 + x] + pred);
    }
    std::copy(cur, cur + stride, prior.begin());
  }
  std::map<uint32_t, size_t> counts;
  for (size_t i = 0; i + channels <= pixels.size(); i += channels) {
    uint32_t rgb = (uint32_t{pixels[i]} << 16) | (uint32_t{pixels[i + 1]} << 8) | pixels[i + 2];
    // Once 4096 colours are known, new ones are left out, which bounds the map, while known ones
    // go on counting. Alpha plays no part.
    if (counts.size() < 4096 || counts.count(rgb)) ++counts[rgb];
  }
  size_t commonest = 0, total = size_t{out.width} * out.height;
  for (auto& [rgb, n] : counts) commonest = std::max(commonest, n);
  out.decoded = true;
  out.colours = counts.size();
  // The total includes pixels whose colour was not counted. If 750 of 1000 pixels share the
  // commonest colour, the share is 0.25.
  out.notCommonest = total > 0 ? 1.0 - static_cast<double>(commonest) / total : 0;
  return out;
}

// Serves Dashboard::get on a port of the loopback from a thread of its own, one request at a
// time, until destroyed: the dashboard as another HTTP layer would serve it.
class PlainServer {
 public:
  // The address leaves the port at 0, so the system picks a free one and getsockname() tells
  // which. On failure port() stays 0 and no thread starts. The dashboard is held by reference and
  // must outlive the server.
  explicit PlainServer(const Dashboard& d) : dashboard_(d) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~PlainServer() {
    // run() sees the flag within one poll of 100 ms when idle. The join comes before the close, so
    // the thread does not use a closed descriptor.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval limit{5, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string request;
      char buf[4096];
      for (ssize_t n;
           request.find("\r\n\r\n") == std::string::npos && (n = recv(c, buf, sizeof buf, 0)) > 0;)
        request.append(buf, static_cast<size_t>(n));
      std::string path = request.substr(4, request.find(' ', 4) - 4);  // "GET PATH HTTP/1.1"
      // Dashboard::get compares whole paths, so /dashboard?interval=500 has to become /dashboard.
      path = path.substr(0, path.find('?'));
      std::optional<HttpResponse> r = dashboard_.get(path);
      if (!r) r = HttpResponse{404, "text/plain", "not found\n"};
      std::string out = "HTTP/1.1 " + std::to_string(r->status) +
                        " X\r\nContent-Type: " + r->contentType +
                        "\r\nContent-Length: " + std::to_string(r->body.size()) +
                        "\r\nConnection: close\r\n\r\n" + r->body;
      // MSG_NOSIGNAL: a browser that has already hung up would otherwise end the test program with
      // SIGPIPE. The connection serves one request, as its header announces.
      send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  const Dashboard& dashboard_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Percentiles for the transaction ABCD only.
class FakeHistograms : public HistogramSource {
 public:
  void percentiles(const uint8_t tranid[4], Percentiles* response,
                   Percentiles* queueWait) const override {
    // Other transactions keep their outputs untouched, which the page shows as a dash.
    if (std::memcmp(tranid, "ABCD", 4) != 0) return;
    *response = {true, 10, 1.5, 20, 250};
    *queueWait = {true, 10, 0.5, 4, 9};
  }
};

// Why the page cannot be tried here, or empty.
std::string cannotTry() {
  if (access(kChromium, X_OK) != 0)
    return std::string("no ") + kChromium + " (Debian's chromium package): the page is not tried";
  // One of the built files stands for the whole build.
  if (access(KELVOR_DASHBOARD_DIR "/uPlot.iife.min.js", R_OK) != 0)
    return "the dashboard was not built (node and npm missing)";
  return "";
}

TEST(DashboardBrowserTest, WithHistogramsThePageShowsPercentilesAndQueueWait) {
  if (std::string why = cannotTry(); !why.empty()) GTEST_SKIP() << why;
  testing_support::ScopedNamespace ns{"histograms"};
  testing::FakeRegion region;
  region.running(true);
  testing_support::TestArea made{1};
  uint8_t key[area::kKeyLen];
  for (const char* id : {"ABCD", "EFGH"}) {
    area::makeTranKey(key, id);
    made.a.as<area::TranRecord>(area::find_or_insert(made.a, area::kTranList, key))->cRuns = 4;
  }
  // Since an opener is given, get() takes these percentiles whatever the area holds, and asks for
  // a new object at each summary.
  Dashboard dashboard(region.path(), KELVOR_DASHBOARD_DIR,
                      [] { return std::make_unique<FakeHistograms>(); });
  PlainServer server(dashboard);
  ASSERT_GT(server.port(), 0);
  testing_support::ScratchDir dir;
  // Declared last so that it goes first: the browser closes while its server and its profile
  // directory still exist.
  Browser browser(dir.path());
  ASSERT_TRUE(browser.open(1280, 900)) << readFile(dir.file("chromium.log"));
  browser.navigate("http://127.0.0.1:" + std::to_string(server.port()) + "/dashboard?interval=500");
  Page ready = observeUntil(browser, [](const Page& p) { return p.trans.count("ABCD") > 0; });
  ASSERT_EQ(ready.trans.count("ABCD"), 1u) << ready.text;
  EXPECT_EQ(ready.trans["ABCD"]["p50"], "1.5") << ready.text;
  EXPECT_EQ(ready.trans["ABCD"]["p95"], "20");
  EXPECT_EQ(ready.trans["ABCD"]["p99"], "250");
  EXPECT_EQ(ready.trans["ABCD"]["wait95"], "4");
  EXPECT_EQ(ready.trans["EFGH"]["p95"], "–") << "no histogram of its own";

  // The charts of one transaction: its percentiles, and its queue wait.
  browser.evaluate(
      "(() => { const s = document.getElementById('latency-tran'); s.value = 'ABCD';"
      " s.dispatchEvent(new Event('change')); return ''; })()");
  // Setting the value from a script fires no change event, hence the one dispatched above. Two
  // more polls then give the wait chart the two points asked for at the end.
  Page shown = observeUntil(browser, [&](const Page& p) {
    return p.polls() >= ready.polls() + 2 && p.charts.count("chart-wait") &&
           p.charts.at("chart-wait").size() >= 3;
  });
  EXPECT_EQ(shown.lines["waitpanel"], "shown") << shown.text;
  ASSERT_GE(shown.charts["chart-latency"].size(), 3u) << shown.text;
  EXPECT_EQ(shown.charts["chart-latency"][1], "mean|p50|p95|p99") << shown.text;
  // The mean stands first and is not checked here; the text is compared from the first bar on.
  EXPECT_EQ(shown.charts["chart-latency"][2].substr(shown.charts["chart-latency"][2].find('|')),
            "|1.500|20.000|250.000")
      << shown.text;
  ASSERT_GE(shown.charts["chart-wait"].size(), 3u) << shown.text;
  EXPECT_EQ(shown.charts["chart-wait"][1], "p50|p95|p99");
  EXPECT_EQ(shown.charts["chart-wait"][2], "0.500|4.000|9.000");
  EXPECT_GE(std::atoi(shown.charts["chart-wait"][0].c_str()), 2);
}

TEST(DashboardBrowserTest, ShowsTheRegionLiveAndSaysWhenTheServerStops) {
  if (std::string why = cannotTry(); !why.empty()) GTEST_SKIP() << why;
  // dashboardFiles() looks at this variable first, so it is set before the exporter starts.
  setenv("ORVO_DASHBOARD", KELVOR_DASHBOARD_DIR, 1);
  testing_support::ScopedNamespace ns{"browser"};
  Region region;
  ASSERT_TRUE(region.ok());
  ASSERT_TRUE(region.start());
  // One of Kelvor's own transactions, counted by hand into the live area.
  {
    area::Area a;
    ASSERT_EQ(area::attach(&a), 0);
    uint8_t key[area::kKeyLen];
    area::makeTranKey(key, "KLVZ");
    area::add(&a.as<area::TranRecord>(area::find_or_insert(a, area::kTranList, key))->cRuns, 2);
    area::detach(&a);
  }
  std::string error;
  const std::string name = region.path().substr(region.path().find_last_of('/') + 1);
  // Port 0 lets the system choose; the browser is pointed at e->port().
  std::unique_ptr<Exporter> e =
      Exporter::start({RegionSource{name, region.path(), ""}}, {"127.0.0.1:0"}, &error);
  ASSERT_NE(e, nullptr) << error;

  // About 8 s of load from four terminals.
  Child load({kOrvo, "load", region.path(), "--mix", "NULL=3,READ=1", "--duration", "8",
              "--terminals", "4", "--quiet"},
             region.file("load.out"));
  ASSERT_TRUE(load.started());

  Browser browser(region.path());
  ASSERT_TRUE(browser.open(1280, 900)) << readFile(region.file("chromium.log"));
  browser.navigate("http://127.0.0.1:" + std::to_string(e->port()) + "/dashboard?interval=1000");

  // Two refreshes under load: the rate chart has its series, and it grows.
  Page first = observeUntil(browser, [](const Page& p) {
    return p.state() == "running" && p.polls() >= 3 && p.trans.count("NULL") &&
           p.trans.count("READ");
  });
  ASSERT_EQ(first.state(), "running") << first.text;
  ASSERT_GE(first.polls(), 3) << first.text;
  // Counted from the polls already seen rather than from a fixed number, as the first wait may
  // have ended later than its third poll.
  Page second =
      observeUntil(browser, [&](const Page& p) { return p.polls() >= first.polls() + 2; });
  ASSERT_GE(second.polls(), first.polls() + 2) << second.text;
  for (const Page* p : {&first, &second}) {
    ASSERT_EQ(p->charts.count("chart-rate"), 1u) << p->text;
    const std::vector<std::string>& rate = p->charts.at("chart-rate");
    ASSERT_GE(rate.size(), 4u) << p->text;
    EXPECT_NE(rate[1].find("NULL"), std::string::npos) << p->text;
    EXPECT_NE(rate[1].find("READ"), std::string::npos) << p->text;
    EXPECT_NE(rate[1].find("all"), std::string::npos) << p->text;
    EXPECT_EQ(rate[1].find("KLVZ"), std::string::npos) << "Kelvor's own hidden: " << p->text;
    // The canvases are the last item. More than one would mean that a refresh adds a chart instead
    // of updating it.
    EXPECT_EQ(rate.back(), "1") << "one canvas: " << p->text;
  }
  int pointsFirst = std::atoi(first.charts["chart-rate"][0].c_str()),
      pointsSecond = std::atoi(second.charts["chart-rate"][0].c_str());
  EXPECT_GE(pointsFirst, 2) << first.text;
  EXPECT_GE(pointsSecond, pointsFirst + 2) << second.text;
  // The last point of "all" (the last series): tasks per second while the load runs.
  std::string last = second.charts["chart-rate"][2];
  // The last values are joined by bars in the order of the series, so the text after the last bar
  // belongs to "all": 1.0|0.5|1.5 gives 1.5.
  EXPECT_GT(std::strtod(last.substr(last.rfind('|') + 1).c_str(), nullptr), 0) << second.text;
  EXPECT_GE(std::atoi(second.charts["chart-latency"][0].c_str()), pointsFirst) << second.text;

  // The screenshot under load shows a page, not a blank: saved beside the build for the
  // README.
  std::string png = browser.screenshot(1280);
  // Written before the checks, so that a picture that fails them can still be looked at.
  std::ofstream(KELVOR_SCREENSHOT, std::ios::binary) << png;
  PngLook seen = look(png);
  ASSERT_TRUE(seen.decoded) << png.size() << " bytes";
  EXPECT_EQ(seen.width, 1280u);
  // The height is that of the page's body, not the 900 of the viewport, so just a lower bound is
  // asked for.
  EXPECT_GE(seen.height, 800u);
  EXPECT_GT(seen.colours, 100u);
  EXPECT_GT(seen.notCommonest, 0.2) << "mostly one colour";

  // Once the load is over and two more refreshes came, the table holds the area's figures.
  ASSERT_TRUE(load.wait(60s)) << readFile(region.file("load.out"));
  // The load is over at this point. The next refresh may already have been on its way with older
  // figures, so a second one is awaited.
  Page after = observe(browser);
  Page settled =
      observeUntil(browser, [&](const Page& p) { return p.polls() >= after.polls() + 2; });
  for (const char* id : {"NULL", "READ"}) {
    TranFigures f = areaFigures(id);
    ASSERT_TRUE(f.found) << id;
    EXPECT_GT(f.runs, 0u) << id;
    ASSERT_EQ(settled.trans.count(id), 1u) << settled.text;
    const std::map<std::string, std::string>& row = settled.trans.at(id);
    EXPECT_EQ(row.at("runs"), std::to_string(f.runs)) << id << "\n" << settled.text;
    EXPECT_EQ(row.at("abends"), std::to_string(f.abends)) << id;
    EXPECT_EQ(row.at("min"), std::to_string(f.msMin)) << id;
    EXPECT_EQ(row.at("max"), std::to_string(f.msMax)) << id;
    EXPECT_EQ(row.at("syncpoints"), std::to_string(f.syncpoints)) << id;
  }
  EXPECT_EQ(settled.trans.count("KLVZ"), 0u) << settled.text;
  EXPECT_EQ(settled.lines["processes"], std::to_string(areaProcesses())) << settled.text;
  // Searched in the raw text, as observe() does not parse file lines. The space after the name
  // rules out a longer name.
  EXPECT_NE(settled.text.find("file CUSTOMER "), std::string::npos) << settled.text;

  // Sorted by runs, the most first; a click on the heading turns the order round.
  auto runsOf = [&](const Page& p, const std::string& id) {
    return std::stoul(p.trans.at(id).at("runs"));
  };
  // The load's mix asks for three NULL to one READ, which is what makes the expected order
  // predictable.
  EXPECT_GT(runsOf(settled, "NULL"), runsOf(settled, "READ"));
  EXPECT_EQ(settled.lines["order"], "NULL,READ,PLTI") << settled.text;
  // The comma expression ends in '' to give evaluate() a string. The order is read straight after
  // the click, so the table must sort without waiting for a refresh.
  browser.evaluate("document.querySelector('#transactions th[data-k=runs]').click(), ''");
  EXPECT_EQ(observe(browser).lines["order"], "PLTI,READ,NULL");
  browser.evaluate("document.querySelector('#transactions th[data-k=id]').click(), ''");
  EXPECT_EQ(observe(browser).lines["order"], "NULL,PLTI,READ");

  // The switch shows Kelvor's own transactions.
  browser.evaluate("document.getElementById('show-kelvor').click(), ''");
  // The 2 runs are those added by hand at the start, which shows that the row was hidden and not
  // missing.
  Page withKelvor = observe(browser);
  ASSERT_EQ(withKelvor.trans.count("KLVZ"), 1u) << withKelvor.text;
  EXPECT_EQ(withKelvor.trans["KLVZ"]["runs"], "2");
  browser.evaluate("document.getElementById('show-kelvor').click(), ''");

  // The server stops: the page says so within two refreshes, and recovers when it starts.
  region.stop();
  Page down = observeUntil(browser, [](const Page& p) { return p.state() == "down"; });
  EXPECT_EQ(down.state(), "down") << down.text;
  EXPECT_EQ(down.lines["down"], "shown Server not running") << down.text;
  ASSERT_TRUE(region.start());
  // The page is not reloaded and the exporter is the same one, so both have to find the restarted
  // server by themselves.
  Page back = observeUntil(browser, [](const Page& p) { return p.state() == "running"; });
  EXPECT_EQ(back.state(), "running") << back.text;
  // The title's text stays in the line even while the panel is hidden, so just the beginning is
  // compared.
  EXPECT_EQ(back.lines["down"].rfind("hidden", 0), 0u) << back.text;

  // And when the exporter itself is gone.
  e.reset();
  // With the exporter gone the requests themselves fail. The page tells this state from "down",
  // where the exporter answers that the server is not running, though the title is the same.
  Page gone = observeUntil(browser, [](const Page& p) { return p.state() == "unreachable"; });
  EXPECT_EQ(gone.state(), "unreachable") << gone.text;
  EXPECT_EQ(gone.lines["down"], "shown Server not running") << gone.text;
}

}  // namespace
}  // namespace metrics
