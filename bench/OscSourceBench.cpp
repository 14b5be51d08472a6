// The OSC source's cost per datagram, with no socket: a routed message read by the source's
// own argument reader, the same with the rarer types beside it (a colour, and the values in an
// array), and bundles of 40 messages nobody routes, which are
// looked up and never parsed. The events go to a type nobody watches, so the service's queue
// is not measured.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "BenchOsc.h"
#include "osc/QORDeviceMap.h"
#include "osc/QOROscSource.h"
#include "vr/QORVRService.h"

namespace {

using bench::Append32;
using bench::AppendFloat;
using bench::AppendString;

// The tracker pose of the end-to-end flood: a serial and seven floats, 72 bytes; with the rarer
// types, ",sr[fffffff]N" (a colour more, the floats in an array, a nil), 76 bytes.
std::string Pose(bool rare) {
  std::string out;
  AppendString(out, "/VMC/Ext/Tra/Pos");
  AppendString(out, rare ? ",sr[fffffff]N" : ",sfffffff");
  AppendString(out, "Tracker1");
  if (rare) Append32(out, 0xff8000ffu);
  for (int i = 0; i < 7; ++i) AppendFloat(out, 0.25f * static_cast<float>(i));
  return out;
}

std::string NoiseBundle() {
  std::string out("#bundle\0\0\0\0\0\0\0\0\1", 16);
  for (int i = 0; i < 40; ++i) {
    std::string message;
    AppendString(message, "/noise" + std::to_string(i % 10));
    AppendString(message, ",f");
    Append32(message, 0x3f800000);
    Append32(out, static_cast<std::uint32_t>(message.size()));
    out += message;
  }
  return out;
}

struct Fixture {
  QOROscSource source;
  Fixture() {
    QORVRService::Get().ResetCatalogue();
    source.SetMap(QORDeviceMap::BuiltInVmc());
    std::string error;
    source.Declare(error);
  }
};

void Feed(benchmark::State& state, const std::string& datagram, int messages) {
  Fixture fixture;
  for (auto _ : state) fixture.source.HandleDatagram(datagram.data(), datagram.size());
  state.SetItemsProcessed(state.iterations() * messages);
  const QORTrafficRecord traffic = fixture.source.GetTraffic();
  if (traffic[QORTrafficRecord::Fate::Malformed] > 0) state.SkipWithError("the datagram did not parse");
}

void BM_RoutedPoseOwnReader(benchmark::State& state) { Feed(state, Pose(false), 1); }
void BM_RoutedPoseRareTypes(benchmark::State& state) { Feed(state, Pose(true), 1); }
void BM_UnroutedBundleOf40(benchmark::State& state) { Feed(state, NoiseBundle(), 40); }

BENCHMARK(BM_RoutedPoseOwnReader);
BENCHMARK(BM_RoutedPoseRareTypes);
BENCHMARK(BM_UnroutedBundleOf40);

}  // namespace

BENCHMARK_MAIN();
