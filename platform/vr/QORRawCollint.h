#pragma once
#include <vector>

#include "base/QORExport.h"

// A list of ints indexed from 1 to Size.
class QOR_FRAMEWORK_API QORRawCollint {
 public:
  void Append(int value) { values_.push_back(value); }
  int Size() const { return static_cast<int>(values_.size()); }
  // The value at index (from 1), or 0 outside 1..Size.
  int operator[](int index) const {
    return index >= 1 && index <= Size() ? values_[static_cast<size_t>(index - 1)] : 0;
  }

 private:
  std::vector<int> values_;
};
