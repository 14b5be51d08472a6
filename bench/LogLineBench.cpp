// The message log's cost per message, as its writer thread pays it: a tracker pose made into a
// text line and into a JSON line, the same with every argument type, and the dialog thread's
// share with a filter (the address matched against a pattern).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "BenchOsc.h"
#include "osc/QOROscLogLine.h"
#include "osc/QOROscPattern.h"

namespace {

using bench::Append32;
using bench::AppendFloat;
using bench::AppendString;

// The end-to-end flood's tracker pose, 72 bytes; or a message of nearly every type.
std::string Message(bool every) {
  std::string out;
  AppendString(out, every ? "/all/types" : "/VMC/Ext/Tra/Pos");
  AppendString(out, every ? ",ihfdsbcrmtTFNI[ff]" : ",sfffffff");
  if (every) {
    Append32(out, 7);
    Append32(out, 0), Append32(out, 123456789);
    AppendFloat(out, 0.1f);
    Append32(out, 0x3fb99999), Append32(out, 0x9999999a);
    AppendString(out, "h\xc3\xa9llo");
    Append32(out, 3), Append32(out, 0x00ff1000);
    Append32(out, 'A'), Append32(out, 0xff00ff80), Append32(out, 0x0090407f);
    Append32(out, 1), Append32(out, 2);
    AppendFloat(out, 1.5f), AppendFloat(out, -2.25f);
  } else {
    AppendString(out, "Tracker1");
    for (int i = 0; i < 7; ++i) AppendFloat(out, 0.123456f * static_cast<float>(i + 1));
  }
  return out;
}

void BM_LogLine(benchmark::State& state) {
  const bool every = state.range(0) != 0;
  const auto form = state.range(1) ? QOROscLogLine::Form::Jsonl : QOROscLogLine::Form::Text;
  const std::string message = Message(every);
  QOROscLogLine::Record record;
  record.stampNanos = 1'798'194'325'343'524'375;
  record.sender = "127.0.0.1:40162";
  record.data = message.data();
  record.size = message.size();
  std::string out;
  out.reserve(1 << 20);
  for (auto _ : state) {
    if (out.size() > (1 << 19)) out.clear();
    QOROscLogLine::Append(out, form, record);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLine)->ArgNames({"every", "jsonl"})->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1});

void BM_PatternMatch(benchmark::State& state) {
  std::string error;
  const auto pattern = QOROscPattern::Compile(state.range(0) ? "/VMC/Ext/{Tra,Hmd,Con}/*" : "/VMC/Ext/Tra/Pos", error);
  const std::string addresses[] = {"/VMC/Ext/Tra/Pos", "/VMC/Ext/Bone/Pos", "/avatar/parameters/VelocityX"};
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(pattern->Matches(addresses[i++ % 3]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PatternMatch)->ArgName("wildcards")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
