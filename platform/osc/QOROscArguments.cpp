/*
 * Fills an event from one message in a single Walk: the visitor appends each number or boolean by
 * its type tag and takes the first string outside arrays as the key.
 */
#include "osc/QOROscArguments.h"

#include <algorithm>
#include <limits>

#include "vr/QORVRDeviceEvent.h"

bool QOROscArguments::ReadValues(const char* at, std::size_t left, std::string_view tags, QORVRDeviceEvent& event,
                                 std::optional<std::string_view>& key, bool& keyIsFirst) {
  int index = 0;
  return Walk(at, left, tags, [&](const Argument& argument) {
    switch (argument.tag) {
      case 'f': event.Doubles().push_back(Float(argument)); break;
      case 'd': event.Doubles().push_back(Double(argument)); break;
      case 'i': event.Integers().push_back(Int32(argument)); break;
      case 'h':
        event.Integers().push_back(static_cast<int>(std::clamp<std::int64_t>(
            Int64(argument), std::numeric_limits<int>::min(), std::numeric_limits<int>::max())));
        break;
      case 'T': event.Booleans().push_back(1); break;
      case 'F': event.Booleans().push_back(0); break;
      case 's': case 'S':
        if (!key && argument.depth == 0) {
          // The view points into the packet and lasts no longer than its bytes.
          key = std::string_view(argument.bytes, argument.size);
          keyIsFirst = index == 0;
        }
        break;
      default: break;  // blobs, time tags, characters, colours, MIDI, nil, impulse: not values
    }
    // Brackets count too: with the tags "[]s" the string has index 2, so it is the key but not the
    // first argument.
    ++index;
  });
}
