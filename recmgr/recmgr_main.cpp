// recmgr: create record-manager files, load records from text, list them, show statistics.
//
//   recmgr create PATH RECORD-LENGTH KEY-OFFSET:KEY-LENGTH
//   recmgr load PATH TEXT-FILE     one record per line; \xHH for any byte, \\ for a backslash;
//                                  short lines are padded with blanks
//   recmgr list PATH
//   recmgr stat PATH
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "area/nearest.h"
#include "recmgr/recmgr.h"

namespace {

// The block and the location travel together because the record manager wants the same position
// block from the open to the close. The location is a std::string of its own because btrcall takes
// a non-const key pointer, which a const char* argument could not supply.
struct Opened {
  uint8_t pos[recmgr::kPositionBlockSize] = {};
  std::string location;
};

// Gives exit status 1, for requests the record manager refused; usage errors and unusable text
// input exit with 2.
int fail(const char* what, int16_t status) {
  std::fprintf(stderr, "recmgr: %s: %s (status %d)\n", what, recmgr::statusText(status), status);
  return 1;
}

// Takes the whole string or nothing: "12x", "-1" and "" are all refused, and *out is written only
// on success.
bool parseNumber(const char* text, long max, long* out) {
  char* end;
  // strtol sets errno on overflow but does not clear it, so an old value would refuse a good
  // number.
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno != 0 || v < 0 || v > max) return false;
  *out = v;
  return true;
}

int16_t openFile(Opened* f, const char* path) {
  f->location = path;
  // The explicit key length matters: 0 would mean a location field of kMaxLocation bytes.
  return recmgr::btrcall(recmgr::kOpen, f->pos, nullptr, nullptr, f->location.data(),
                         static_cast<uint16_t>(f->location.size()), -1);
}

void closeFile(Opened* f) {
  recmgr::btrcall(recmgr::kClose, f->pos, nullptr, nullptr, f->location.data(),
                  static_cast<uint16_t>(f->location.size()), -1);
}

// The status itself is dropped, so callers report any failure here as kIoError.
bool statOf(Opened* f, recmgr::StatResult* r) {
  uint16_t len = sizeof *r;
  return recmgr::btrcall(recmgr::kStat, f->pos, r, &len, nullptr, 0, -1) == recmgr::kOk;
}

int create(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: recmgr create PATH RECORD-LENGTH KEY-OFFSET:KEY-LENGTH\n");
    return 2;
  }
  long length, offset, keyLength;
  // parseNumber lets 0 through, so it is refused here.
  if (!parseNumber(argv[3], recmgr::kMaxRecordLength, &length) || length == 0) {
    std::fprintf(stderr, "recmgr: record length \"%s\": a number from 1 to %d\n", argv[3],
                 recmgr::kMaxRecordLength);
    return 2;
  }
  std::string key = argv[4];
  size_t colon = key.find(':');
  // The colon test must come first: with npos, colon + 1 wraps to 0 and the whole text would be
  // parsed as the length. For 8-byte records "4:4" fits, while "6:4" ends at 10 and is refused.
  // The sum is taken in long, so it cannot wrap.
  if (colon == std::string::npos || !parseNumber(key.substr(0, colon).c_str(), 65535, &offset) ||
      !parseNumber(key.substr(colon + 1).c_str(), recmgr::kMaxKeyLength, &keyLength) ||
      keyLength == 0 || offset + keyLength > length) {
    std::fprintf(stderr,
                 "recmgr: key \"%s\": OFFSET:LENGTH within the %ld-byte record, length 1 to %d\n",
                 argv[4], length, recmgr::kMaxKeyLength);
    return 2;
  }
  // The limits checked above all fit 16 bits, so these casts lose nothing.
  recmgr::CreateSpec spec{static_cast<uint16_t>(length), static_cast<uint16_t>(offset),
                          static_cast<uint16_t>(keyLength), 0};
  uint16_t len = sizeof spec;
  std::string location = argv[2];
  int16_t st = recmgr::btrcall(recmgr::kCreate, nullptr, &spec, &len, location.data(),
                               static_cast<uint16_t>(location.size()), -1);
  return st == recmgr::kOk ? 0 : fail(argv[2], st);
}

// One text line as a record: escapes decoded, blank-padded. False with a reason when it does
// not fit.
bool decodeLine(const std::string& line, size_t length, std::string* record, std::string* why) {
  record->clear();
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // The doubled backslash is tried before \x, so \\x41 becomes a backslash followed by the text
    // x41, not a backslash and an A.
    if (c == '\\' && i + 1 < line.size() && line[i + 1] == '\\') {
      record->push_back('\\');
      ++i;
    } else if (c == '\\' && i + 3 < line.size() && line[i + 1] == 'x' &&
               std::isxdigit(static_cast<unsigned char>(line[i + 2])) &&
               std::isxdigit(static_cast<unsigned char>(line[i + 3]))) {
      // Both digits were checked, so stoi cannot throw and the value is at most 255. An escape cut
      // off by the end of the line, such as \x4, falls to the error branch instead.
      record->push_back(static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else if (c == '\\') {
      *why = "a backslash starts \\\\ or \\xHH";
      return false;
    } else {
      record->push_back(c);
    }
  }
  // The decoded size counts, not the typed one: C001Alpha\x01 is 13 characters but 10 bytes, so it
  // fits a 12-byte record and gets two blanks. The check also keeps the unsigned subtraction in
  // the padding from wrapping.
  if (record->size() > length) {
    *why = "record of " + std::to_string(record->size()) + " bytes, the file's records have " +
           std::to_string(length);
    return false;
  }
  record->append(length - record->size(), ' ');
  return true;
}

// Reads one line of any length, without its newline; false at the end of the input. A NUL
// byte in the line sets *nul.
bool readLine(FILE* in, std::string* line, bool* nul) {
  line->clear();
  *nul = false;
  // An int, so that a 0xFF byte stays distinct from EOF.
  int c;
  while ((c = std::getc(in)) != EOF && c != '\n') {
    if (c == '\0') *nul = true;
    line->push_back(static_cast<char>(c));
  }
  // A last line without a newline still counts. An empty line counts too, and load turns it into a
  // record of blanks.
  return c != EOF || !line->empty();
}

// Opens a text input that must be a regular file (or a pipe, as from a shell's <(...)).
FILE* openInput(const char* path, std::string* why) {
  FILE* in = std::fopen(path, "r");
  if (in == nullptr) {
    *why = std::strerror(errno);
    return nullptr;
  }
  // On Linux fopen can open a directory for reading and only the reads fail, so the type is
  // checked here.
  struct stat st;
  if (fstat(fileno(in), &st) != 0 || S_ISDIR(st.st_mode)) {
    std::fclose(in);
    *why = "a directory, not a text file";
    return nullptr;
  }
  return in;
}

int load(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: recmgr load PATH TEXT-FILE\n");
    return 2;
  }
  std::string why;
  // The text is opened first, so an unreadable input ends the command before the record file is
  // touched.
  FILE* in = openInput(argv[3], &why);
  if (in == nullptr) {
    std::fprintf(stderr, "recmgr: cannot read %s: %s\n", argv[3], why.c_str());
    return 2;
  }
  Opened f;
  int16_t st = openFile(&f, argv[2]);
  if (st != recmgr::kOk) {
    std::fclose(in);
    return fail(argv[2], st);
  }
  recmgr::StatResult s;
  if (!statOf(&f, &s)) {
    std::fclose(in);
    closeFile(&f);
    return fail(argv[2], recmgr::kIoError);
  }
  // All lines or none: the load is one transaction.
  recmgr::btrcall(recmgr::kBeginTransaction, nullptr, nullptr, nullptr, nullptr, 0, -1);
  std::string line;
  bool nul;
  int lineNo = 0, loaded = 0;
  int rc = 0;
  while (readLine(in, &line, &nul)) {
    ++lineNo;
    std::string record;
    if (nul) why = "a NUL byte in the line (write it as \\x00)";
    if (nul || !decodeLine(line, s.recordLength, &record, &why)) {
      std::fprintf(stderr, "recmgr: %s line %d: %s\n", argv[3], lineNo, why.c_str());
      rc = 2;
      break;
    }
    // Set again for each record, because btrcall may write the length back.
    uint16_t len = s.recordLength;
    uint8_t key[recmgr::kMaxKeyLength];
    st = recmgr::btrcall(recmgr::kInsert, f.pos, record.data(), &len, key, 0, -1);
    if (st != recmgr::kOk) {
      std::fprintf(stderr, "recmgr: %s line %d: %s (status %d)\n", argv[3], lineNo,
                   recmgr::statusText(st), st);
      rc = 1;
      break;
    }
    ++loaded;
  }
  // readLine returns false on a read error as well as at the end of the input; without this test a
  // partly read text would be committed.
  if (rc == 0 && std::ferror(in)) {
    std::fprintf(stderr, "recmgr: %s: read error\n", argv[3]);
    rc = 2;
  }
  std::fclose(in);
  if (rc != 0) {
    recmgr::btrcall(recmgr::kAbortTransaction, nullptr, nullptr, nullptr, nullptr, 0, -1);
    closeFile(&f);
    std::fprintf(stderr, "recmgr: nothing loaded\n");
    return rc;
  }
  // The count is printed only once this has succeeded, since until then no insert is final.
  st = recmgr::btrcall(recmgr::kEndTransaction, nullptr, nullptr, nullptr, nullptr, 0, -1);
  closeFile(&f);
  if (st != recmgr::kOk) return fail(argv[2], st);
  std::printf("%d records loaded into %s\n", loaded, argv[2]);
  return 0;
}

int list(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: recmgr list PATH\n");
    return 2;
  }
  Opened f;
  int16_t st = openFile(&f, argv[2]);
  if (st != recmgr::kOk) return fail(argv[2], st);
  recmgr::StatResult s;
  if (!statOf(&f, &s)) {
    closeFile(&f);
    return fail(argv[2], recmgr::kIoError);
  }
  std::vector<uint8_t> record(s.recordLength);
  uint8_t key[recmgr::kMaxKeyLength];
  uint32_t listed = 0;
  // The step runs only after a record was printed, so the failing get is not counted: with two
  // records, the third get ends the loop and listed is 2.
  for (uint16_t op = recmgr::kGetFirst;; op = recmgr::kGetNext, ++listed) {
    uint16_t len = s.recordLength;
    st = recmgr::btrcall(op, f.pos, record.data(), &len, key, 0, -1);
    if (st != recmgr::kOk) break;
    std::string text;
    for (uint8_t b : record) {
      char hex[8];
      // Writes what decodeLine reads: backslashes are doubled and bytes outside printable ASCII
      // become \xHH. Trailing blanks can be trimmed below because load pads them back.
      if (b == '\\') {
        text += "\\\\";
      } else if (b >= 0x20 && b < 0x7F) {
        text += static_cast<char>(b);
      } else {
        std::snprintf(hex, sizeof hex, "\\x%02X", b);
        text += hex;
      }
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    std::printf("%s\n", text.c_str());
  }
  // st still holds the status that ended the walk, as closeFile discards its own.
  closeFile(&f);
  if (st != recmgr::kEndOfFile) return fail(argv[2], st);
  // A damaged tree can end a walk early: the count the file keeps tells.
  if (listed != s.records) {
    // The records found are already on stdout, so exit status 1 is what tells a script that the
    // listing is incomplete.
    std::fprintf(stderr, "recmgr: %s: damaged: %u of its %u records could be listed\n", argv[2],
                 listed, s.records);
    return 1;
  }
  return 0;
}

int stat(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: recmgr stat PATH\n");
    return 2;
  }
  Opened f;
  int16_t st = openFile(&f, argv[2]);
  if (st != recmgr::kOk) return fail(argv[2], st);
  recmgr::StatResult s;
  bool ok = statOf(&f, &s);
  closeFile(&f);
  if (!ok) return fail(argv[2], recmgr::kIoError);
  // keyPosition is the offset plus 1, so 5 prints as offset 4. Unused pages are computed from the
  // 32-bit figures because unusedPages stops at 32767.
  std::printf(
      "record length  %u\nkey            offset %u, length %u\nrecords        %u\n"
      "page size      %u\npages          %u in the map, %u used, %u unused\n"
      "file flags     0x%04X\n",
      s.recordLength, s.keyPosition - 1u, s.keyLength, s.records, s.pageSize, s.mapPages,
      s.usedPages, s.mapPages - s.usedPages, s.fileFlags);
  return 0;
}

constexpr char kUsage[] =
    "usage: recmgr create PATH RECORD-LENGTH KEY-OFFSET:KEY-LENGTH\n"
    "       recmgr load PATH TEXT-FILE     one record per line, \\xHH for any byte\n"
    "       recmgr list PATH\n"
    "       recmgr stat PATH\n"
    "The record manager's keyed files: create one, load records into it (all or none), list\n"
    "them, or show its figures.\n";

}  // namespace

int main(int argc, char** argv) {
  // --help is honoured in any position and before any command runs, so "create --help" creates
  // nothing; -h counts only as the first argument.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || (i == 1 && std::strcmp(argv[i], "-h") == 0)) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  if (argc >= 2) {
    std::string cmd = argv[1];
    if (cmd == "create") return create(argc, argv);
    if (cmd == "load") return load(argc, argv);
    if (cmd == "list") return list(argc, argv);
    if (cmd == "stat") return stat(argc, argv);
    // Falls through to the usage text and exit status 2, as a call without a command does.
    std::fprintf(stderr, "recmgr: there is no command \"%s\"; the nearest is \"%s\"\n", cmd.c_str(),
                 host::nearestName(cmd, {"create", "load", "list", "stat"}).c_str());
  }
  std::fputs(kUsage, stderr);
  return 2;
}
