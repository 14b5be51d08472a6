#include "osc/QORVmcMap.h"

#include <string>

namespace {

using Shape = QORDeviceMap::Shape;
// A name (or serial) first, then a pose: position x y z, rotation quaternion x y z w.
constexpr Shape Pose{7, 0, 0};
constexpr Shape None{0, 0, 0};

#define QOR_BONE(driver, bone) {driver, "Bone " #bone, "/VMC/Ext/Bone/Pos", #bone, Pose, false}
#define QOR_FINGER(side, finger)                     \
  QOR_BONE("Fingers", side##finger##Proximal),       \
      QOR_BONE("Fingers", side##finger##Intermediate), QOR_BONE("Fingers", side##finger##Distal)
#define QOR_BLEND(preset) {"Blend shapes", "Blend " #preset, "/VMC/Ext/Blend/Val", #preset, {1, 0, 0}, false}

// The protocol as published, version 2.7. Performers send the avatar (root, bones, blend
// shapes, camera, status, time), the tracked devices and the input they hear; marionettes send
// back settings and requests. Where a message grew over the versions (the root's scale and
// offset, the status's calibration and tracking fields), the row declares the longest form:
// shorter messages fill what they carry.
constexpr QORVmcMap::Row Rows[] = {
    // name "root", pose, then (2.1) scale x y z and offset x y z
    {"Root", "Root", "/VMC/Ext/Root/Pos", nullptr, {13, 0, 0}, false},

    QOR_BONE("Bones", Hips), QOR_BONE("Bones", Spine), QOR_BONE("Bones", Chest), QOR_BONE("Bones", UpperChest),
    QOR_BONE("Bones", Neck), QOR_BONE("Bones", Head), QOR_BONE("Bones", LeftShoulder),
    QOR_BONE("Bones", LeftUpperArm), QOR_BONE("Bones", LeftLowerArm), QOR_BONE("Bones", LeftHand),
    QOR_BONE("Bones", RightShoulder), QOR_BONE("Bones", RightUpperArm), QOR_BONE("Bones", RightLowerArm),
    QOR_BONE("Bones", RightHand), QOR_BONE("Bones", LeftUpperLeg), QOR_BONE("Bones", LeftLowerLeg),
    QOR_BONE("Bones", LeftFoot), QOR_BONE("Bones", LeftToes), QOR_BONE("Bones", RightUpperLeg),
    QOR_BONE("Bones", RightLowerLeg), QOR_BONE("Bones", RightFoot), QOR_BONE("Bones", RightToes),
    QOR_BONE("Bones", LeftEye), QOR_BONE("Bones", RightEye), QOR_BONE("Bones", Jaw),

    QOR_FINGER(Left, Thumb), QOR_FINGER(Left, Index), QOR_FINGER(Left, Middle), QOR_FINGER(Left, Ring),
    QOR_FINGER(Left, Little), QOR_FINGER(Right, Thumb), QOR_FINGER(Right, Index), QOR_FINGER(Right, Middle),
    QOR_FINGER(Right, Ring), QOR_FINGER(Right, Little),

    // name, value; the names are the model's own, so every new one becomes a type, and the
    // usual presets are there from the start.
    {"Blend shapes", "Blend", "/VMC/Ext/Blend/Val", nullptr, {1, 0, 0}, true},
    QOR_BLEND(Neutral), QOR_BLEND(A), QOR_BLEND(I), QOR_BLEND(U), QOR_BLEND(E), QOR_BLEND(O), QOR_BLEND(Blink),
    QOR_BLEND(Blink_L), QOR_BLEND(Blink_R), QOR_BLEND(Joy), QOR_BLEND(Angry), QOR_BLEND(Sorrow), QOR_BLEND(Fun),
    QOR_BLEND(LookUp), QOR_BLEND(LookDown), QOR_BLEND(LookLeft), QOR_BLEND(LookRight),
    // sent after the frame's values: apply them now
    {"Blend shapes", "Blend apply", "/VMC/Ext/Blend/Apply", nullptr, None, false},

    // name, pose, field of view
    {"Camera", "Camera", "/VMC/Ext/Cam", nullptr, {8, 0, 0}, false},

    // loaded, then calibration state and mode (2.5), then tracking status (2.7)
    {"Status", "OK", "/VMC/Ext/OK", nullptr, {0, 4, 0}, false},
    {"Status", "Time", "/VMC/Ext/T", nullptr, {1, 0, 0}, false},

    // serial, pose; in the tracking space (Pos) and relative to the avatar (Pos/Local)
    {"HMD", "Hmd", "/VMC/Ext/Hmd/Pos", nullptr, Pose, true},
    {"HMD", "Local hmd", "/VMC/Ext/Hmd/Pos/Local", nullptr, Pose, true},
    {"Controllers", "Controller", "/VMC/Ext/Con/Pos", nullptr, Pose, true},
    {"Controllers", "Local controller", "/VMC/Ext/Con/Pos/Local", nullptr, Pose, true},
    // active, name, is left, is touch, is axis, then the axis x y z
    {"Controllers", "Controller input", "/VMC/Ext/Con", nullptr, {3, 4, 0}, false},
    {"Trackers", "Tracker", "/VMC/Ext/Tra/Pos", nullptr, Pose, true},
    {"Trackers", "Local tracker", "/VMC/Ext/Tra/Pos/Local", nullptr, Pose, true},

    // active, key name, key code
    {"Input", "Key", "/VMC/Ext/Key", nullptr, {0, 2, 0}, false},
    // active, channel, note, velocity
    {"Input", "MIDI note", "/VMC/Ext/Midi/Note", nullptr, {1, 3, 0}, false},
    // knob, value
    {"Input", "MIDI CC value", "/VMC/Ext/Midi/CC/Val", nullptr, {1, 1, 0}, false},
    // knob, active
    {"Input", "MIDI CC button", "/VMC/Ext/Midi/CC/Bit", nullptr, {0, 2, 0}, false},

    // What a marionette sends its performer.
    {"Settings", "Receive", "/VMC/Ext/Rcv", nullptr, {0, 2, 0}, false},             // enable, port, ip
    {"Settings", "Light", "/VMC/Ext/Light", nullptr, {11, 0, 0}, false},            // name, pose, colour
    {"Settings", "Model", "/VMC/Ext/VRM", nullptr, None, false},                    // path, title, hash
    {"Settings", "Remote", "/VMC/Ext/Remote", nullptr, None, false},                // service, json
    {"Settings", "Option", "/VMC/Ext/Opt", nullptr, None, false},                   // option string
    {"Settings", "Background colour", "/VMC/Ext/Setting/Color", nullptr, {4, 0, 0}, false},
    {"Settings", "Window", "/VMC/Ext/Setting/Win", nullptr, {0, 4, 0}, false},
    {"Settings", "Config path", "/VMC/Ext/Config", nullptr, None, false},
    {"Settings", "Send period", "/VMC/Ext/Set/Period", nullptr, {0, 6, 0}, false},
    {"Settings", "Eye target", "/VMC/Ext/Set/Eye", nullptr, {3, 1, 0}, false},      // enable, x y z
    {"Settings", "Response", "/VMC/Ext/Set/Res", nullptr, None, false},
    {"Settings", "Calibration ready", "/VMC/Ext/Set/Calib/Ready", nullptr, None, false},
    {"Settings", "Calibration", "/VMC/Ext/Set/Calib/Exec", nullptr, {0, 1, 0}, false},
    {"Settings", "Load config", "/VMC/Ext/Set/Config", nullptr, None, false},
    {"Settings", "Request", "/VMC/Ext/Set/Req", nullptr, None, false},
    {"Settings", "Shortcut", "/VMC/Ext/Set/Shortcut", nullptr, None, false},
};

#undef QOR_BONE
#undef QOR_FINGER
#undef QOR_BLEND

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

QORDeviceMap::EventType Type(std::string name, std::string address, QORDeviceMap::Shape shape) {
  QORDeviceMap::EventType type;
  type.name = std::move(name);
  type.address = std::move(address);
  type.doubles = shape.doubles;
  type.integers = shape.integers;
  type.booleans = shape.booleans;
  return type;
}

}  // namespace

QORDeviceMap QORDeviceMap::BuiltInVmc() {
  QORDeviceMap map;
  map.broker = {"127.0.0.1", VmcPort};
  for (const auto& row : Rows) {
    if (map.drivers.empty() || map.drivers.back().name != row.driver)
      map.drivers.push_back({static_cast<int>(map.drivers.size()) + 1, row.driver, {}});
    EventType type = Type(row.name, row.address, row.shape);
    if (row.key) type.key = row.key;
    type.splitByKey = row.splitByKey;
    map.drivers.back().events.push_back(std::move(type));
  }
  return map;
}

QORDeviceMap QORDeviceMap::BuiltInTrackers() {
  QORDeviceMap map;
  map.broker = {"127.0.0.1", QORVmcMap::TrackerPort};
  Driver head{1, "Head", {}};
  for (const char* part : {"position", "rotation"})
    head.events.push_back(Type(std::string("Head ") + part, std::string("/tracking/trackers/head/") + part,
                               QORVmcMap::TrackerShape));
  Driver trackers{2, "Trackers", {}};
  for (int n = 1; n <= QORVmcMap::TrackerCount; ++n)
    for (const char* part : {"position", "rotation"})
      trackers.events.push_back(Type("Tracker " + std::to_string(n) + " " + part,
                                     "/tracking/trackers/" + std::to_string(n) + "/" + part, QORVmcMap::TrackerShape));
  map.drivers = {std::move(head), std::move(trackers)};
  return map;
}

std::optional<QORDeviceMap::Shape> QORDeviceMap::KnownShape(std::string_view address) {
  for (const auto& row : Rows)
    if (row.address == address) return row.shape;
  constexpr std::string_view trackers = "/tracking/trackers/";
  if (address.substr(0, trackers.size()) == trackers &&
      (EndsWith(address, "/position") || EndsWith(address, "/rotation")))
    return QORVmcMap::TrackerShape;
  return std::nullopt;
}
