// The soak run: millions of device events pushed into the VR device service and delivered to
// an open panel on the dialog thread, the way a source and the host's loop do it, in batches of
// mixed sizes, while the watched line changes (another line, the same line again to stop
// watching, back). At the end the panel closes. The run reports the resident memory after the
// first 100,000 events and after all of them, the framework's live objects before the panel
// opened and after it closed, and the rate; it exits 1 when a target is missed.
//
// Every watched line meets every batch size, and the whole cycle of clicks fits in the first
// 100,000 events: the first reading already holds the largest working set the run has (the
// biggest burst of the type with the most values), so that the difference measures growth and
// not a peak that happens to come later. The heap's own count of bytes in use is shown beside
// the resident size, to tell a leak from free space the allocator keeps.
//
//   soak [--events N] [--trace]      N defaults to 10,000,000; --trace prints every million
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchPanel.h"
#include "vr/QORCatalogueModel.h"
#include "dialog/QORDialogThread.h"
#include "vis/QORManipulator.h"
#include "base/QORObject.h"
#include "base/QORTransactionTime.h"
#include "vr/QORVRDispatcher.h"
#include "QORVRMonitorPanel.h"
#include "vr/QORVRService.h"

namespace {

constexpr std::int64_t DefaultEvents = 10'000'000;
constexpr std::int64_t WarmEvents = 100'000;
constexpr long MaxGrowthBytes = 1L << 20;
// The batch sizes a source hands over between two idles of the loop: single events, a frame
// of a few devices, bursts after a stall. All stay below the queue's bound: nothing is dropped.
constexpr int BatchSizes[] = {1, 1, 2, 3, 5, 8, 16, 30, 64, 100, 256, 1000, 4096, 10000};

// Resident set size in bytes, from /proc/self/statm (second field, in pages).
long ResidentBytes() {
  FILE* file = std::fopen("/proc/self/statm", "r");
  if (!file) return -1;
  long size = 0;
  long resident = -1;
  if (std::fscanf(file, "%ld %ld", &size, &resident) != 2) resident = -1;
  std::fclose(file);
  return resident < 0 ? -1 : resident * sysconf(_SC_PAGESIZE);
}

// A small deterministic generator, so that two runs push the same events.
struct Random {
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  std::uint32_t Next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state >> 33);
  }
  double Unit() { return Next() / 4294967296.0; }  // [0, 1)
};

// The catalogue: head and hands with seven doubles (a position and a quaternion), buttons
// with integers and booleans only, and a tracker with seven doubles, one integer and two
// booleans.
void DeclareRig() {
  QORVRService& service = QORVRService::Get();
  service.ResetCatalogue();
  service.SetBroker("localhost", 3883);
  service.AddDriver(1, "Headset");
  service.AddEventType(1, QORVRDeviceEvent("Head", 7, 0, 0));
  service.AddDriver(2, "Controllers");
  service.AddEventType(2, QORVRDeviceEvent("Left Hand", 7, 0, 0));
  service.AddEventType(2, QORVRDeviceEvent("Buttons", 0, 2, 3));
  service.AddDriver(3, "Trackers");
  service.AddEventType(3, QORVRDeviceEvent("Waist", 7, 1, 2));
}

// The selector of the panel's event line of that name, as the panel's catalogue holds it.
QORManipulator* FindLine(QORVRMonitorPanel* panel, const std::string& name) {
  const std::shared_ptr<const QORCatalogueModel> model = QORCatalogueModel::Of(panel);
  const QORCatalogueModel::Line* line = model ? model->FindEvent(name) : nullptr;
  return line ? QORManipulator::Find(line->handle) : nullptr;
}

// A click on a line: one callback of the dialog thread.
void Activate(QORManipulator* line) {
  QORDialogThread::Get().RunCallback([line] { line->Activate(); });
}

// Fills an event of the given type with values that move a little from event to event.
void Fill(QORVRDeviceEvent& event, const QORVRDeviceEvent& prototype, Random& random, std::int64_t serial) {
  event.SetEventName(prototype.GetEventName());
  auto& doubles = event.Doubles();
  doubles.resize(static_cast<size_t>(prototype.GetDoubleSize()));
  for (size_t i = 0; i < doubles.size(); ++i) doubles[i] = (i < 3 ? 2.0 : 1.0) * (random.Unit() - 0.5);
  auto& integers = event.Integers();
  integers.resize(static_cast<size_t>(prototype.GetIntegerSize()));
  for (size_t i = 0; i < integers.size(); ++i) integers[i] = static_cast<int>(serial % 100000) - static_cast<int>(i);
  auto& booleans = event.Booleans();
  booleans.resize(static_cast<size_t>(prototype.GetBooleanSize()));
  for (size_t i = 0; i < booleans.size(); ++i) booleans[i] = static_cast<int>((random.Next() >> i) & 1u);
}

struct Options {
  std::int64_t events = DefaultEvents;
  bool trace = false;
};

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--events") == 0 && i + 1 < argc) {
      char* end = nullptr;
      options.events = std::strtoll(argv[++i], &end, 10);
      if (!end || *end != '\0' || options.events < WarmEvents) {
        std::fprintf(stderr, "soak: --events wants a whole number of at least %lld\n",
                     static_cast<long long>(WarmEvents));
        return false;
      }
    } else if (std::strcmp(argv[i], "--trace") == 0) {
      options.trace = true;
    } else {
      std::fprintf(stderr, "usage: soak [--events N] [--trace]\n");
      return false;
    }
  }
  return true;
}

// Bytes the allocator has handed out and not had back: tells a leak from a heap that only
// keeps its free space.
long HeapInUse() { return static_cast<long>(mallinfo2().uordblks); }

double Mebibytes(long bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) return 2;

  DeclareRig();
  QORVRService& service = QORVRService::Get();
  QORDialogThread& loop = QORDialogThread::Get();
  QORTransactionTime::UseVirtualClock({1000, 0});

  const long objectsBefore = QORObject::AliveCount();
  const int dispatchersBefore = QORVRDispatcher::LiveCount();
  long residentWarm = -1;
  long heapWarm = -1;
  long objectsWarm = -1;
  long heapEnd = -1;
  long objectsEnd = -1;
  std::int64_t delivered = 0;
  int changes = 0;
  bool subscriptionsHeld = true;
  double seconds = 0;

  {
    bench::OpenPanel open;
    QORManipulator* head = FindLine(open.panel, "Head");
    QORManipulator* hand = FindLine(open.panel, "Left Hand");
    QORManipulator* buttons = FindLine(open.panel, "Buttons");
    QORManipulator* waist = FindLine(open.panel, "Waist");
    if (!head || !hand || !buttons || !waist) {
      std::fprintf(stderr, "soak: the panel does not show every event line\n");
      return 1;
    }
    // The clicks, in a cycle: watch another line, click it again to stop watching, go back to
    // the first. The watched types alternate between seven doubles and the mixed kinds.
    struct Click {
      QORManipulator* line;
      const char* watched;  // the type watched after the click; null: none
    };
    const std::vector<Click> cycle = {
        {hand, "Left Hand"}, {hand, nullptr}, {head, "Head"}, {buttons, "Buttons"}, {buttons, nullptr},
        {head, "Head"},      {waist, "Waist"}, {waist, nullptr}, {head, "Head"},
    };

    Random random;
    QORVRDeviceEvent event;
    std::int64_t pushed = 0;
    auto pushBatch = [&](const QORVRDeviceEvent& prototype, std::int64_t count) {
      for (std::int64_t i = 0; i < count; ++i) {
        Fill(event, prototype, random, pushed++);
        service.Push(event);
      }
    };

    const auto start = std::chrono::steady_clock::now();
    Activate(head);
    const char* watched = "Head";
    size_t click = 0;
    while (delivered < options.events) {
      if (!watched) {
        // Nothing watched: what the sources push now goes nowhere; the next click follows.
        pushBatch(*service.FindEventType("Head"), 1000);
        loop.RunUntilIdle();
      } else {
        // One segment per watched line: every batch size once, each followed by the loop
        // going idle, so that every type meets every size within the first cycle (which is
        // shorter than the warm-up).
        const QORVRDeviceEvent& prototype = *service.FindEventType(watched);
        for (int size : BatchSizes) {
          const std::int64_t batch = std::min<std::int64_t>(size, options.events - delivered);
          if (batch <= 0) break;
          pushBatch(prototype, batch);
          // Between two idles of the loop some time passes: a frame, or a stall after a burst.
          QORTransactionTime::AdvanceVirtualTime(batch > 1000 ? 40000 + random.Next() % 20000
                                                              : 8000 + random.Next() % 6000);
          loop.RunUntilIdle();
          const std::int64_t before = delivered;
          delivered = service.GetStats().delivered;
          if (residentWarm < 0 && delivered >= WarmEvents) {
            residentWarm = ResidentBytes();
            heapWarm = HeapInUse();
            objectsWarm = QORObject::AliveCount();
          }
          if (options.trace && delivered / 1'000'000 != before / 1'000'000)
            std::fprintf(stderr, "soak: %9lld events  resident %.2f MiB  heap in use %.2f MiB  live objects %ld\n",
                         static_cast<long long>(delivered), Mebibytes(ResidentBytes()), Mebibytes(HeapInUse()),
                         QORObject::AliveCount());
        }
      }
      if (delivered >= options.events) break;
      const Click& next = cycle[click++ % cycle.size()];
      Activate(next.line);
      watched = next.watched;
      ++changes;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    subscriptionsHeld = !service.GetSubscriptions().empty();
    heapEnd = HeapInUse();
    objectsEnd = QORObject::AliveCount();
  }
  loop.RunUntilIdle();

  const long residentEnd = ResidentBytes();
  const long objectsAfter = QORObject::AliveCount();
  const QORVRService::Stats stats = service.GetStats();
  const long growth = residentEnd - residentWarm;
  const bool memoryOk = residentWarm > 0 && residentEnd > 0 && growth <= MaxGrowthBytes;
  const bool objectsOk = objectsAfter == objectsBefore && QORVRDispatcher::LiveCount() == dispatchersBefore;
  const bool serviceOk = stats.dropped == 0 && service.Queued() == 0 && service.GetSubscriptions().empty() &&
                         subscriptionsHeld && stats.delivered == delivered;

  std::printf("soak: %lld events delivered to the panel (%lld pushed, %lld unwatched, %lld dropped), "
              "%d clicks on its lines\n",
              static_cast<long long>(stats.delivered), static_cast<long long>(stats.pushed),
              static_cast<long long>(stats.unwatched), static_cast<long long>(stats.dropped), changes);
  std::printf("soak: resident after %lld events  %.2f MiB\n", static_cast<long long>(WarmEvents),
              Mebibytes(residentWarm));
  std::printf("soak: resident after all events   %.2f MiB\n", Mebibytes(residentEnd));
  std::printf("soak: growth                      %+.3f MiB (target <= %.0f MiB)  %s\n", Mebibytes(growth),
              Mebibytes(MaxGrowthBytes), memoryOk ? "ok" : "MISSED");
  std::printf("soak: heap in use while open      %.3f MiB after %lld events, %.3f MiB after all\n",
              Mebibytes(heapWarm), static_cast<long long>(WarmEvents), Mebibytes(heapEnd));
  std::printf("soak: live objects while open     %ld after %lld events, %ld after all\n", objectsWarm,
              static_cast<long long>(WarmEvents), objectsEnd);
  std::printf("soak: live framework objects      %ld before opening, %ld after closing  %s\n", objectsBefore,
              objectsAfter, objectsOk ? "ok" : "MISSED");
  std::printf("soak: service after closing       %zu queued, %zu subscriptions  %s\n", service.Queued(),
              service.GetSubscriptions().size(), serviceOk ? "ok" : "MISSED");
  std::printf("soak: %.2f s, %.0f events/s\n", seconds, static_cast<double>(delivered) / seconds);
  const bool ok = memoryOk && objectsOk && serviceOk;
  std::printf("soak: %s\n", ok ? "all targets met" : "a target was missed");
  return ok ? 0 : 1;
}
