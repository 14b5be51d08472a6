// Writes the seed packets of fuzz_osc_packet with liblo's serialiser, so that the seeds are
// the bytes a real OSC sender puts on the wire: a VMC bone pose, a root pose, controller
// input, a tracker position, an unrouted message, arguments of every kind, and bundles (one
// nested) that carry several of them; and, spelt out byte by byte, what liblo cannot write.
#include <cstdio>
#include <string>
#include <vector>

#include <lo/lo.h>

namespace {

bool Write(const std::string& directory, const std::string& name, const void* data, size_t size) {
  const std::string path = directory + "/" + name;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    std::perror(path.c_str());
    return false;
  }
  const bool written = std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && written;
}

bool WriteMessage(const std::string& directory, const std::string& name, lo_message message, const char* path) {
  size_t size = 0;
  void* bytes = lo_message_serialise(message, path, nullptr, &size);
  const bool ok = bytes && Write(directory, name, bytes, size);
  free(bytes);
  return ok;
}

bool WriteBundle(const std::string& directory, const std::string& name, lo_bundle bundle) {
  size_t size = 0;
  void* bytes = lo_bundle_serialise(bundle, nullptr, &size);
  const bool ok = bytes && Write(directory, name, bytes, size);
  free(bytes);
  return ok;
}

lo_message Pose(const char* name, float x) {
  lo_message message = lo_message_new();
  lo_message_add_string(message, name);
  for (float value : {x, 1.6f, -0.3f, 0.0f, 0.7071f, 0.0f, 0.7071f}) lo_message_add_float(message, value);
  return message;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::string out = argv[1];
  bool ok = true;

  lo_message head = Pose("Head", 0.1f);
  ok &= WriteMessage(out, "vmc-bone-head", head, "/VMC/Ext/Bone/Pos");
  lo_message root = Pose("root", 0.0f);
  ok &= WriteMessage(out, "vmc-root", root, "/VMC/Ext/Root/Pos");

  lo_message controller = lo_message_new();
  lo_message_add_int32(controller, 1);
  lo_message_add_string(controller, "Trigger");
  for (int flag : {1, 0, 1}) lo_message_add_int32(controller, flag);
  for (float axis : {0.5f, -0.25f, 0.0f}) lo_message_add_float(controller, axis);
  ok &= WriteMessage(out, "vmc-controller", controller, "/VMC/Ext/Con");

  lo_message tracker = lo_message_new();
  for (float value : {0.25f, 1.5f, -2.0f}) lo_message_add_float(tracker, value);
  ok &= WriteMessage(out, "tracker-position", tracker, "/tracking/trackers/1/position");

  lo_message every = lo_message_new();
  lo_message_add_int32(every, -7);
  lo_message_add_int64(every, 1LL << 40);
  lo_message_add_double(every, 2.5);
  lo_message_add_true(every);
  lo_message_add_false(every);
  lo_message_add_symbol(every, "sym");
  lo_message_add_nil(every);
  lo_message_add_infinitum(every);
  lo_message_add_char(every, 'c');
  const std::uint8_t midi[4] = {0x90, 60, 100, 0};
  lo_message_add_midi(every, const_cast<std::uint8_t*>(midi));
  lo_message_add_timetag(every, lo_timetag{1, 2});
  const char blobBytes[] = "blob!";
  lo_blob blob = lo_blob_new(sizeof blobBytes, blobBytes);
  lo_message_add_blob(every, blob);
  ok &= WriteMessage(out, "every-kind", every, "/count");

  lo_message unrouted = lo_message_new();
  lo_message_add_float(unrouted, 1.0f);
  ok &= WriteMessage(out, "unrouted", unrouted, "/nobody/listens");

  lo_message empty = lo_message_new();
  ok &= WriteMessage(out, "no-arguments", empty, "/VMC/Ext/Root/Pos");

  // A frame as performers send it: several poses in one bundle. Bundles take ownership of
  // the messages they hold only from lo_bundle_free_recursive; plain lo_bundle_free leaves
  // them to us.
  // LO_TT_IMMEDIATE spelt out: the macro is a C compound literal, which C++ does not have.
  const lo_timetag immediate{0, 1};
  lo_bundle frame = lo_bundle_new(immediate);
  lo_bundle_add_message(frame, "/VMC/Ext/Root/Pos", root);
  lo_bundle_add_message(frame, "/VMC/Ext/Bone/Pos", head);
  lo_message hips = Pose("Hips", 0.2f);
  lo_bundle_add_message(frame, "/VMC/Ext/Bone/Pos", hips);
  lo_bundle_add_message(frame, "/nobody/listens", unrouted);
  ok &= WriteBundle(out, "bundle-frame", frame);

  lo_bundle outer = lo_bundle_new(lo_timetag{3, 4});
  lo_bundle inner = lo_bundle_new(immediate);
  lo_bundle_add_message(inner, "/tracking/trackers/1/position", tracker);
  lo_bundle_add_bundle(outer, inner);
  lo_bundle_add_message(outer, "/VMC/Ext/Con", controller);
  ok &= WriteBundle(out, "bundle-nested", outer);

  // What liblo cannot write, spelt out: a colour, MIDI and arrays (one nested, one empty), and
  // a bundle that holds only an empty bundle.
  const std::string rare = std::string("/count\0\0,ir[f[T]][]m\0\0\0\0", 24) +
                           std::string("\0\0\0\x07", 4) +            // i 7
                           std::string("\xff\x80\x00\xff", 4) +        // r orange
                           std::string("\x3f\x80\x00\x00", 4) +        // f 1.0, in the array
                           std::string("\x00\x90\x3c\x64", 4);         // m note on
  ok &= Write(out, "rare-types", rare.data(), rare.size());
  const std::string hollow = std::string("#bundle\0\0\0\0\0\0\0\0\x01", 16) + std::string("\0\0\0\x10", 4) +
                             std::string("#bundle\0\0\0\0\0\0\0\0\x01", 16);
  ok &= Write(out, "empty-bundle", hollow.data(), hollow.size());

  lo_bundle_free(outer);
  lo_bundle_free(inner);
  lo_bundle_free(frame);
  for (lo_message message : {head, root, controller, tracker, every, unrouted, empty, hips}) lo_message_free(message);
  lo_blob_free(blob);
  return ok ? 0 : 1;
}
