#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/QORExport.h"

class QORCommand;

// The device catalogue as a dialog built it: the drivers and event types in the order the
// dialog asked the VR device service for them, each event line joined with the selector (a
// manipulator) the dialog attached to it, in the order the selectors were made. Front ends
// read a dialog's catalogue here, by what it is, and never by where or how its lines are drawn.
//
// A reading begins when the catalogue's driver list is asked for while a dialog is the newest
// live one and has no catalogue yet: that dialog is the one being built. Each driver's line
// comes with the asking for its events, the event lines follow it, and the next selector made
// joins the first event line without one. The reading ends once every driver listed has had
// its events asked for and every event line has its selector, when the next dialog begins a
// reading, or with the dialog. A dialog builds its catalogue once: asking again later changes
// nothing. The record of a dialog goes when the dialog ends.
//
// Dialog thread only, like the calls it records. What Of returns is immutable and may be
// handed to any thread.
class QOR_FRAMEWORK_API QORCatalogueRecord {
 public:
  using Handle = std::uint64_t;  // a manipulator's handle (QORManipulator::Handle)

  struct Line {
    int driverId = 0;
    bool event = false;  // an event type's line, which a person can activate
    std::string text;    // the driver's or the event type's name, as the service gives it
    Handle handle = 0;   // the selector of an event line, 0 until one was made
    bool operator==(const Line&) const = default;
  };
  using Lines = std::vector<Line>;

  // The lines dialog's catalogue has now, null when it built none. Unchanged lines are the
  // same object from one call to the next.
  static std::shared_ptr<const Lines> Of(const QORCommand* dialog);

  // What the framework reports as the dialog asks and attaches.
  // lines: how many lines the catalogue will have once every driver's events are asked for,
  // where the caller knows (its room is taken at once), or 0.
  static void DriversAsked(const std::vector<int>& driverIds, std::size_t lines = 0);
  static void EventsAsked(int driverId, const std::string& driverName, const std::vector<std::string>& events);
  static void SelectorMade(Handle handle);
};
