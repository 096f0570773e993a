// The name nearest to a mistyped one, for a command's "did you mean" message.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace host {

// The candidate `word` is the start of, when it is the start of exactly one; else the one the
// fewest single-character edits (insert, delete, replace) away, the first of equals. Empty
// when there are no candidates.
inline std::string nearestName(const std::string& word, const std::vector<std::string>& names) {
  const std::string* prefixOf = nullptr;
  int prefixes = 0;
  for (const std::string& n : names)
    if (!word.empty() && n.compare(0, word.size(), word) == 0) {
      prefixOf = &n;
      ++prefixes;
    }
  if (prefixes == 1) return *prefixOf;
  std::string best;
  size_t bestDistance = SIZE_MAX;
  for (const std::string& n : names) {
    std::vector<size_t> row(n.size() + 1);
    for (size_t j = 0; j <= n.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= word.size(); ++i) {
      size_t diagonal = row[0];
      row[0] = i;
      for (size_t j = 1; j <= n.size(); ++j) {
        size_t above = row[j];
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (word[i - 1] != n[j - 1])});
        diagonal = above;
      }
    }
    if (row[n.size()] < bestDistance) {
      bestDistance = row[n.size()];
      best = n;
    }
  }
  return best;
}

}  // namespace host
