#pragma once
#include <optional>

#include "vis/QORGraphicAttributeSet.h"

// The two attribute sets a text line is drawn with, either possibly absent. Immutable once
// made and shared: a catalogue's labels mostly carry the same ones, and a picture of a text
// holds the text's own copy rather than one of its own.
struct QORTextAttributes {
  std::optional<QORGraphicAttributeSet> first;
  std::optional<QORGraphicAttributeSet> second;
};
