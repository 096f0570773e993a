// Merging expositions family by family: each is cut at its metadata lines into blocks (a
// family's metadata and the run of samples after it), and the blocks are written out grouped
// by family, the samples copied whole.
#include "metrics/fleet.h"

#include <cstring>
#include <unordered_map>

namespace metrics {
namespace {

struct Block {
  std::string_view meta, samples;
};

// The family a metadata line ("# TYPE NAME ...", "# HELP NAME ...", "# UNIT NAME ...") names.
std::string_view familyOf(std::string_view line) {
  std::string_view rest = line.size() > 7 ? line.substr(7) : std::string_view();
  return rest.substr(0, rest.find(' '));
}

}  // namespace

std::string mergeExpositions(const std::vector<std::string_view>& parts, Format format) {
  std::vector<std::vector<Block>> families;  // by first appearance
  std::unordered_map<std::string_view, size_t> byName;
  size_t size = 0;
  for (std::string_view text : parts) {
    size += text.size();
    Block* current = nullptr;
    std::string_view currentName;
    for (size_t at = 0; at < text.size();) {
      if (text[at] != '#') {
        // A run of samples, up to the next metadata line.
        const char* next =
            static_cast<const char*>(memmem(text.data() + at, text.size() - at, "\n#", 2));
        size_t end = next == nullptr ? text.size() : static_cast<size_t>(next - text.data()) + 1;
        if (current == nullptr) {  // samples before any metadata: a family without a name
          auto [it, added] = byName.emplace(std::string_view(), families.size());
          if (added) families.emplace_back();
          families[it->second].push_back({{}, {}});
          current = &families[it->second].back();
        }
        current->samples = current->samples.empty()
                               ? text.substr(at, end - at)
                               : std::string_view(current->samples.data(),
                                                  static_cast<size_t>(text.data() + end -
                                                                      current->samples.data()));
        at = end;
        continue;
      }
      size_t eol = text.find('\n', at);
      size_t end = eol == std::string_view::npos ? text.size() : eol + 1;
      std::string_view line = text.substr(at, end - at);
      if (line.substr(0, 5) == "# EOF") {
        at = end;
        continue;
      }
      std::string_view name = familyOf(line.substr(0, line.find('\n')));
      if (current == nullptr || name != currentName || !current->samples.empty()) {
        auto [it, added] = byName.emplace(name, families.size());
        if (added) families.emplace_back();
        families[it->second].push_back({text.substr(at, 0), {}});
        current = &families[it->second].back();
        currentName = name;
      }
      current->meta = std::string_view(
          current->meta.data(), static_cast<size_t>(text.data() + end - current->meta.data()));
      at = end;
    }
  }
  std::string out;
  out.reserve(size + 8);
  for (const std::vector<Block>& blocks : families) {
    out.append(blocks.front().meta);
    for (const Block& b : blocks) out.append(b.samples);
  }
  finish(format, &out);
  return out;
}

}  // namespace metrics
