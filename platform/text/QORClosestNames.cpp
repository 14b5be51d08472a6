/*
 * Ranks candidate names by their likeness to a wanted one. Find lowers and shortens both sides,
 * scores each candidate by containment and by Distance, sorts the scores with their indexes rather
 * than the strings, and copies the original spellings out through those indexes. No state is kept
 * between calls.
 */
#include "text/QORClosestNames.h"

#include <algorithm>
#include <cctype>
#include <numeric>

namespace {
// The inner cast is needed because std::tolower is undefined for negative values other than EOF.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string Lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Lower(c);
  return out;
}
}  // namespace

// Keeps a single row of the edit table: before pass i, row[j] is the cost of turning the first i -
// 1 bytes of a into the first j of b. "cat" against "Cart" gives 1, one insertion.
size_t QORClosestNames::Distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), size_t{0});
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (Lower(a[i - 1]) == Lower(b[j - 1]) ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::vector<std::string> QORClosestNames::Find(std::string_view wanted, const std::vector<std::string>& candidates,
                                               size_t most) {
  // Names longer than any a person types are not worth the quadratic comparison.
  constexpr size_t Longest = 512;
  const std::string lowWanted = Lowered(wanted.substr(0, Longest));
  struct Scored {
    bool contains;
    size_t distance;
    size_t order;
  };
  std::vector<Scored> scored;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const std::string low = Lowered(std::string_view(candidates[i]).substr(0, Longest));
    const bool contains = !lowWanted.empty() && (low.find(lowWanted) != std::string::npos ||
                                                 lowWanted.find(low) != std::string::npos);
    scored.push_back({contains, Distance(lowWanted, low), i});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& x, const Scored& y) {
    if (x.contains != y.contains) return x.contains;
    return x.distance < y.distance;
  });
  std::vector<std::string> out;
  for (const auto& s : scored) {
    if (out.size() >= most) break;
    // Repeats are dropped by exact spelling, so "Map" and "map" can both be returned.
    if (std::find(out.begin(), out.end(), candidates[s.order]) == out.end()) out.push_back(candidates[s.order]);
  }
  return out;
}
