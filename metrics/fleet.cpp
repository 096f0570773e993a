// Merging the expositions of several regions, line by line: a metadata line opens or goes on
// with its family's block, a sample line goes into the current block with its region label.
#include "metrics/fleet.h"

#include <cstdint>
#include <cstring>
#include <unordered_map>

namespace metrics {
namespace {

struct Block {
  std::string meta, samples;
};

// `region="VALUE",` (or without the comma) with the value escaped as label values are.
std::string regionLabel(std::string_view value) {
  std::string out = "region=\"";
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '"')
      out += "\\\"";
    else
      out += c;
  }
  return out + "\"";
}

// The family a metadata line ("# TYPE NAME ...", "# HELP NAME ...", "# UNIT NAME ...") names.
std::string_view familyOf(std::string_view line) {
  std::string_view rest = line.substr(7);  // after "# TYPE "
  return rest.substr(0, rest.find(' '));
}

}  // namespace

std::string mergeRegions(const std::vector<RegionExposition>& parts, Format format) {
  std::vector<Block> blocks;
  std::unordered_map<std::string_view, size_t> byFamily;
  size_t size = 0;
  for (const RegionExposition& part : parts) {
    std::string label = regionLabel(part.region);
    std::string withComma = label + ",";
    size_t block = SIZE_MAX, lines = 0;
    bool metaOfHere = false;  // the current block's metadata came from this part
    std::string_view text = part.text;
    size += text.size();
    for (size_t at = 0; at < text.size();) {
      size_t eol = text.find('\n', at);
      if (eol == std::string_view::npos) eol = text.size();
      std::string_view line = text.substr(at, eol - at);
      at = eol + 1;
      ++lines;
      if (line.empty() || line == "# EOF") continue;
      if (line[0] == '#') {
        if (line.size() <= 7) continue;
        std::string_view family = familyOf(line);
        auto [it, added] = byFamily.emplace(family, blocks.size());
        if (added) blocks.emplace_back();
        if (it->second != block) metaOfHere = added;
        block = it->second;
        if (metaOfHere) blocks[block].meta.append(line).append("\n");
        continue;
      }
      if (block == SIZE_MAX) {  // a sample before any metadata: a family without a name
        auto [it, added] = byFamily.emplace(std::string_view(), blocks.size());
        if (added) blocks.emplace_back();
        block = it->second;
      }
      std::string& out = blocks[block].samples;
      size_t cut = line.find_first_of("{ ");
      if (cut == std::string_view::npos) cut = line.size();
      out.append(line.substr(0, cut));
      if (cut < line.size() && line[cut] == '{') {
        out += '{';
        out.append(line[cut + 1] == '}' ? label : withComma);
        out.append(line.substr(cut + 1));
      } else {
        out += '{';
        out.append(label).append("}");
        out.append(line.substr(cut));
      }
      out += '\n';
    }
    size += lines * label.size();
  }
  std::string out;
  out.reserve(size + 16);
  for (const Block& b : blocks) out.append(b.meta).append(b.samples);
  finish(format, &out);
  return out;
}

}  // namespace metrics
