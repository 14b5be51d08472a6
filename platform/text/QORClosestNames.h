#pragma once
#include <string>
#include <string_view>
#include <vector>

// Which of the names a program knows a person most likely meant when the one they typed is not
// among them: for "did you mean" in error lines (a map's keys, a watched line, a script's
// activate). Case is ignored in the comparison, never in what is returned.
class QORClosestNames {
 public:
  // Up to most of the candidates, closest first (edit distance; a candidate that contains the
  // wanted text, or is contained in it, comes before the rest), ties in the candidates' order.
  static std::vector<std::string> Find(std::string_view wanted, const std::vector<std::string>& candidates,
                                       size_t most = 3);
  // Case-insensitive edit distance (insertions, deletions, substitutions).
  static size_t Distance(std::string_view a, std::string_view b);
};
