// Mapsets: reading and checking the map-definition file.
#include "terminal/mapset.h"

#include <toml++/toml.h>

#include <algorithm>
#include <set>

namespace host::terminal {
namespace {

// Strips trailing zero bytes as well as blanks, so a name cut from a fixed-width field compares
// equal to the bare one: "KLV     " becomes "KLV". A name of blanks alone becomes empty and
// matches no parsed map, since validName refuses empty names. The result views the caller's bytes.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  return s;
}

int lineOf(const toml::node* n) {
  return n != nullptr ? static_cast<int>(n->source().begin.line) : 0;
}

// The bounds shut out blanks, control characters and DEL, and also bytes from 0x80 up, whether
// char is signed (they are negative) or unsigned.
bool validName(const std::string& s) {
  return !s.empty() && s.size() <= kNameWidth &&
         std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

// Blanks count as printable here, and so does an empty string: callers that need at least one
// character test for that themselves.
bool printable(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= ' ' && c < 0x7F; });
}

// Collects the first fault, with the file's line and the map and field it concerns.
class Checker {
 public:
  explicit Checker(const std::string& source) : source_(source) {}
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  // Later faults are dropped, so readers may carry on with fallback values after one without
  // disturbing the message. The order of the checks therefore decides which fault the user sees.
  void fail(int line, const std::string& where, const std::string& what) {
    if (failed()) return;
    error_ =
        source_ + ":" + std::to_string(line) + ": " + (where.empty() ? "" : where + ": ") + what;
  }

 private:
  std::string source_;
  std::string error_;
};

// Reads one key of a table: an integer in a range, a text, or a flag; absent keys keep the
// default unless required.
class Entry {
 public:
  // where is the prefix of each message of this entry. The table is held by reference, so the
  // parsed root must outlive the Entry.
  Entry(Checker* c, const toml::table& t, std::string where)
      : c_(c), t_(t), where_(std::move(where)) {}

  // Both bounds are inclusive. Each failing path returns the fallback, so as long as the fallback
  // lies in the range too, the caller can narrow the result to the range's type.
  int64_t integer(const char* key, int64_t low, int64_t high, int64_t fallback, bool required) {
    const toml::node* n = t_.get(key);
    if (n == nullptr) {
      if (required) c_->fail(lineOf(&t_), where_, std::string("'") + key + "' is missing");
      return fallback;
    }
    auto v = n->value<int64_t>();
    // is_integer is tested too because value<int64_t>() alone would convert a whole float such as
    // 10.0.
    if (!n->is_integer() || !v) {
      c_->fail(lineOf(n), where_, std::string("'") + key + "' must be a number");
      return fallback;
    }
    if (*v < low || *v > high) {
      c_->fail(lineOf(n), where_,
               std::string("'") + key + "' must be from " + std::to_string(low) + " to " +
                   std::to_string(high));
      return fallback;
    }
    return *v;
  }

  // required concerns only a missing key: an empty text passes here, and the callers that mind
  // refuse it.
  std::string text(const char* key, const std::string& fallback, bool required) {
    const toml::node* n = t_.get(key);
    if (n == nullptr) {
      if (required) c_->fail(lineOf(&t_), where_, std::string("'") + key + "' is missing");
      return fallback;
    }
    if (!n->is_string()) {
      c_->fail(lineOf(n), where_, std::string("'") + key + "' must be a text");
      return fallback;
    }
    // The dereference relies on the is_string test above.
    return std::string(*n->value<std::string_view>());
  }

  bool flag(const char* key) {
    const toml::node* n = t_.get(key);
    if (n == nullptr) return false;
    if (!n->is_boolean()) {
      c_->fail(lineOf(n), where_, std::string("'") + key + "' must be true or false");
      return false;
    }
    return *n->value<bool>();
  }

  // Every key of the table is one the format knows.
  void onlyKeys(std::initializer_list<std::string_view> known) {
    // Without this a misspelt optional key would go unnoticed and its default would quietly apply.
    for (auto&& [k, v] : t_) {
      if (std::find(known.begin(), known.end(), k.str()) == known.end())
        c_->fail(lineOf(&v), where_, "unknown key '" + std::string(k.str()) + "'");
    }
  }

 private:
  Checker* c_;
  const toml::table& t_;
  std::string where_;
};

// Appends one Field per screen field, so a repeated entry becomes several. A map without a field
// list is no fault. Whatever needs the other fields or the map's length is left to checkMap.
void readFields(Checker* c, const toml::table& t, Map* map) {
  const toml::node* list = t.get("field");
  if (list == nullptr) return;
  const toml::array* fields = list->as_array();
  if (fields == nullptr) {
    c->fail(lineOf(list), "map " + map->name, "'field' must be a list of tables ([[map.field]])");
    return;
  }
  for (const toml::node& n : *fields) {
    const toml::table* ft = n.as_table();
    if (ft == nullptr) {
      c->fail(lineOf(&n), "map " + map->name, "a field must be a table");
      return;
    }
    // The field's name is not known yet, so this entry's messages name just the map; fe below adds
    // the field for the remaining keys.
    Entry e(c, *ft, "map " + map->name);
    e.onlyKeys({"name", "offset", "length", "row", "column", "kind", "bright", "pad", "autoskip",
                "repeat", "offset_step", "row_step"});
    std::string name = e.text("name", "", true);
    Entry fe(c, *ft, "map " + map->name + " field " + name);
    Field f;
    f.name = name;
    f.sourceLine = lineOf(ft);
    f.offset = static_cast<uint16_t>(fe.integer("offset", 0, 32767, 0, true));
    f.length = static_cast<uint16_t>(fe.integer("length", 1, kColumns, 1, true));
    // The limit of 999 is wider than the screen on purpose of the message: row 24 passes here and
    // checkMap then reports it as off the screen, with its place and length.
    f.row = static_cast<int>(fe.integer("row", 0, 999, 0, true));
    f.column = static_cast<int>(fe.integer("column", 0, 999, 0, true));
    std::string kind = fe.text("kind", "output", false);
    if (kind != "input" && kind != "output")
      c->fail(f.sourceLine, "map " + map->name + " field " + name,
              "'kind' must be input or output");
    f.input = kind == "input";
    f.bright = fe.flag("bright");
    f.autoskip = fe.flag("autoskip");
    if (f.autoskip && !f.input)
      c->fail(f.sourceLine, "map " + map->name + " field " + name,
              "'autoskip' is for input fields");
    std::string pad = fe.text("pad", " ", false);
    if (pad.size() != 1 || !printable(pad))
      c->fail(f.sourceLine, "map " + map->name + " field " + name, "'pad' must be one character");
    else
      f.pad = pad[0];
    int repeat = static_cast<int>(fe.integer("repeat", 1, kRows, 1, false));
    // The step between copies has no sensible default, so it is required once there is more than
    // one copy. A step of 0 passes here, but copies at one offset are then refused by checkMap as
    // overlapping.
    int offsetStep = static_cast<int>(fe.integer("offset_step", 0, 32767, 0, repeat > 1));
    int rowStep = static_cast<int>(fe.integer("row_step", 0, kRows, 1, false));
    // The highest number is repeat - 1, and its digits count towards the name: with repeat = 12 it
    // is "11", which leaves 6 characters for the name itself.
    if (repeat > 1 && name.size() + std::to_string(repeat - 1).size() > kNameWidth)
      c->fail(f.sourceLine, "map " + map->name + " field " + name,
              "a repeated field's name with its number must fit 8 characters");
    else if (!validName(name))
      c->fail(f.sourceLine, "map " + map->name + " field " + name,
              "a field name has 1 to 8 characters without blanks");
    if (repeat > 1)
      map->repeated.push_back({name, repeat, static_cast<uint16_t>(offsetStep), rowStep});
    for (int i = 0; i < repeat && !c->failed(); ++i) {
      // Each copy keeps the entry's source line, so a fault in any of them points at the one table
      // in the file.
      Field r = f;
      if (repeat > 1) r.name = name + std::to_string(i);
      r.offset = static_cast<uint16_t>(f.offset + offsetStep * i);
      r.row = f.row + rowStep * i;
      map->fields.push_back(r);
    }
  }
}

void readTexts(Checker* c, const toml::table& t, Map* map) {
  const toml::node* list = t.get("text");
  if (list == nullptr) return;
  const toml::array* texts = list->as_array();
  if (texts == nullptr) {
    c->fail(lineOf(list), "map " + map->name, "'text' must be a list of tables ([[map.text]])");
    return;
  }
  for (const toml::node& n : *texts) {
    const toml::table* tt = n.as_table();
    if (tt == nullptr) {
      c->fail(lineOf(&n), "map " + map->name, "a text must be a table");
      return;
    }
    StaticText s;
    s.sourceLine = lineOf(tt);
    // A text has no name, so its line number identifies it in messages.
    std::string where = "map " + map->name + " text on line " + std::to_string(s.sourceLine);
    Entry e(c, *tt, where);
    e.onlyKeys({"row", "column", "text", "bright"});
    s.row = static_cast<int>(e.integer("row", 0, 999, 0, true));
    s.column = static_cast<int>(e.integer("column", 0, 999, 0, true));
    s.text = e.text("text", "", true);
    s.bright = e.flag("bright");
    // A missing text also arrives here empty, but then "'text' is missing" is already recorded and
    // this message is dropped.
    if (s.text.empty()) c->fail(s.sourceLine, where, "the text is empty");
    if (!printable(s.text))
      c->fail(s.sourceLine, where, "the text has a character that is not printable");
    map->texts.push_back(std::move(s));
  }
}

// The checks that need the whole map: lengths, the screen, overlaps in buffer and on screen.
void checkMap(Checker* c, Map* map) {
  // Names are compared after repeats are expanded, so a field L1 clashes with a field L repeated
  // twice or more.
  std::set<std::string> names;
  for (const Field& f : map->fields) {
    std::string where = "map " + map->name + " field " + f.name;
    if (!names.insert(f.name).second) c->fail(f.sourceLine, where, "a second field of that name");
    // The sum is computed as int and cannot wrap at 16 bits. The end is exclusive: offset 90 with
    // length 10 just fits a map of 100.
    if (f.offset + f.length > map->length)
      c->fail(f.sourceLine, where,
              "offset " + std::to_string(f.offset) + " and length " + std::to_string(f.length) +
                  " end past the map length " + std::to_string(map->length));
    if (f.row >= kRows || f.column + f.length > kColumns)
      c->fail(f.sourceLine, where,
              "off the 24 x 80 screen (row " + std::to_string(f.row) + ", column " +
                  std::to_string(f.column) + ", length " + std::to_string(f.length) + ")");
  }
  for (const StaticText& s : map->texts) {
    if (s.row >= kRows || s.column + static_cast<int>(s.text.size()) > kColumns)
      c->fail(s.sourceLine, "map " + map->name + " text on line " + std::to_string(s.sourceLine),
              "off the 24 x 80 screen (row " + std::to_string(s.row) + ", column " +
                  std::to_string(s.column) + ", " + std::to_string(s.text.size()) + " characters)");
  }
  // claim below indexes the screen without a bounds test, so nothing that lies off the screen may
  // get past this point.
  if (c->failed()) return;

  // In the buffer: sorted by offset, each field ends before the next begins.
  std::vector<const Field*> byOffset;
  for (const Field& f : map->fields) byOffset.push_back(&f);
  // Once sorted, comparing neighbours is enough to find whether any two fields overlap. Equal
  // offsets are ordered by line, so the later entry is the one reported.
  std::sort(byOffset.begin(), byOffset.end(), [](const Field* a, const Field* b) {
    return a->offset != b->offset ? a->offset < b->offset : a->sourceLine < b->sourceLine;
  });
  for (size_t i = 1; i < byOffset.size(); ++i) {
    const Field* a = byOffset[i - 1];
    const Field* b = byOffset[i];
    if (a->offset + a->length > b->offset)
      c->fail(b->sourceLine, "map " + map->name + " field " + b->name,
              "overlaps field " + a->name + " in the buffer (offsets " + std::to_string(a->offset) +
                  " to " + std::to_string(a->offset + a->length - 1) + ")");
  }

  // On the screen: every position belongs to at most one field or text.
  std::vector<std::string> owner(kScreenSize);
  // Marks the positions of one field or text as taken, an empty string meaning free. Fields claim
  // before texts, so when a text and a field collide, the fault is the text's and names the field.
  auto claim = [&](int line, const std::string& what, int row, int column, int length) {
    for (int i = 0; i < length; ++i) {
      std::string& o = owner[row * kColumns + column + i];
      if (!o.empty()) {
        c->fail(line, "map " + map->name + " " + what,
                "overlaps " + o + " on the screen at row " + std::to_string(row) + ", column " +
                    std::to_string(column + i));
        return;
      }
      o = what;
    }
  };
  for (const Field& f : map->fields)
    claim(f.sourceLine, "field " + f.name, f.row, f.column, f.length);
  for (const StaticText& s : map->texts)
    claim(s.sourceLine, "text on line " + std::to_string(s.sourceLine), s.row, s.column,
          static_cast<int>(s.text.size()));

  // Done last, because byOffset points into this vector and its pointers would name other fields
  // after the sort.
  std::sort(map->fields.begin(), map->fields.end(),
            [](const Field& a, const Field& b) { return a.position() < b.position(); });
}

}  // namespace

// A repeated field is found by its numbered name, such as LINE3, and not by the bare LINE. The
// pointer goes into fields and lasts only while that vector is unchanged.
const Field* Map::field(std::string_view fieldName) const {
  for (const Field& f : fields)
    if (f.name == fieldName) return &f;
  return nullptr;
}

// The end is exclusive: a field at column 5 with length 10 covers columns 5 to 14. A plain range
// of positions suffices because checkMap keeps each field within one row.
const Field* Map::inputAt(int position) const {
  for (const Field& f : fields)
    if (f.input && position >= f.position() && position < f.position() + f.length) return &f;
  return nullptr;
}

const Map* Mapset::map(std::string_view mapName) const {
  mapName = trimmed(mapName);
  for (const Map& m : maps)
    if (m.name == mapName) return &m;
  return nullptr;
}

// Reads map by map: fields, then texts, then checkMap over the two together, with one Checker
// shared by all steps so that the first fault ends the work. *out is assigned only on success, so
// a failed call leaves it as it was.
bool parseMapset(std::string_view text, const std::string& source, Mapset* out,
                 std::string* error) {
  Checker c(source);
  toml::table root;
  // A syntax error is thrown before any table exists, so its message is put together here in the
  // Checker's format.
  try {
    root = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    *error =
        source + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
    return false;
  }
  Mapset set;
  Entry top(&c, root, "");
  top.onlyKeys({"name", "map"});
  set.name = top.text("name", "", true);
  // With no fault so far the name key is known to exist, so its line can be given.
  if (!c.failed() && !validName(set.name))
    c.fail(lineOf(root.get("name")), "", "the mapset name has 1 to 8 characters without blanks");
  const toml::array* maps = root["map"].as_array();
  if (maps == nullptr && !c.failed()) c.fail(1, "", "no maps ([[map]] tables)");
  std::set<std::string> mapNames;
  if (maps != nullptr) {
    for (const toml::node& n : *maps) {
      if (c.failed()) break;
      const toml::table* mt = n.as_table();
      if (mt == nullptr) {
        c.fail(lineOf(&n), "", "a map must be a table");
        break;
      }
      Map map;
      map.sourceLine = lineOf(mt);
      Entry e(&c, *mt, "map");
      e.onlyKeys({"name", "length", "field", "text"});
      map.name = e.text("name", "", true);
      if (!c.failed() && !validName(map.name))
        c.fail(map.sourceLine, "map " + map.name,
               "a map name has 1 to 8 characters without blanks");
      if (!c.failed() && !mapNames.insert(map.name).second)
        c.fail(map.sourceLine, "map " + map.name, "a second map of that name");
      // A second entry on the same table, now that the name can go into its messages.
      Entry me(&c, *mt, "map " + map.name);
      map.length = static_cast<uint16_t>(me.integer("length", 1, 32767, 1, true));
      readFields(&c, *mt, &map);
      readTexts(&c, *mt, &map);
      // checkMap counts on the ranges the readers enforce, so it runs only when they found no
      // fault.
      if (!c.failed()) checkMap(&c, &map);
      // A faulty map is added too, but the loop then stops and the whole set is discarded.
      set.maps.push_back(std::move(map));
    }
  }
  if (c.failed()) {
    *error = c.error();
    return false;
  }
  *out = std::move(set);
  return true;
}

}  // namespace host::terminal
