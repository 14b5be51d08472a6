// One capture file through the replay's reader and on through the OSC source: pcap and pcapng
// framing (sections, interfaces, resolutions, block lengths), the links' headers, IPv4 and
// IPv6 with their extension headers, then each datagram taken as the replay takes it. The
// reader must end every input in one of its endings, with a reason for the two that need one;
// every record must land in exactly one count; no datagram may be larger than a record may
// be; and the OSC source must account for every datagram it was given.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "FuzzCheck.h"
#include "osc/QORDeviceMap.h"
#include "dialog/QORDialogThread.h"
#include "osc/QOROscSource.h"
#include "capture/QORPcapReader.h"

namespace {

struct Rig {
  QOROscSource source;
  int file = -1;
  std::string path;

  Rig() {
    std::string error;
    const QORDeviceMap map = QORDeviceMap::BuiltInVmc();
    source.SetMap(map);
    FUZZ_CHECK(source.SetAllow(map.allow, error));
    FUZZ_CHECK(source.Declare(error));
    // The reader opens a path: one file in memory, rewritten for each input.
    file = memfd_create("fuzz-capture", MFD_CLOEXEC);
    FUZZ_CHECK(file >= 0);
    path = "/proc/self/fd/" + std::to_string(file);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig* rig = new Rig;
  FUZZ_CHECK(ftruncate(rig->file, 0) == 0);
  FUZZ_CHECK(pwrite(rig->file, data, size, 0) == static_cast<ssize_t>(size));

  QORPcapReader reader;
  std::string error;
  if (!reader.Open(rig->path, error)) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  const QORTrafficRecord before = rig->source.GetTraffic();
  std::int64_t taken = 0;
  QORPcapReader::Datagram datagram;
  while (reader.Next(datagram)) {
    FUZZ_CHECK(datagram.size <= QORPcapReader::MaxRecordBytes);
    FUZZ_CHECK(datagram.stampNanos >= 0);
    // A copy of its own size, so that the sanitizers see a read past the datagram's end.
    const std::vector<unsigned char> payload(datagram.payload, datagram.payload + datagram.size);
    rig->source.HandleDatagram(payload.data(), payload.size(), datagram.sender, datagram.stampNanos);
    ++taken;
  }
  QORDialogThread::Get().RunUntilIdle();

  const QORPcapReader::Counts& counts = reader.GetCounts();
  FUZZ_CHECK(counts.datagrams == taken);
  FUZZ_CHECK(counts.packets == counts.datagrams + counts.fragments + counts.notUdp + counts.cut);
  const QORPcapReader::Ending ending = reader.GetEnding();
  FUZZ_CHECK(ending != QORPcapReader::Ending::Reading && ending != QORPcapReader::Ending::Interrupted);
  FUZZ_CHECK(counts.truncated == (ending == QORPcapReader::Ending::Truncated ? 1 : 0));
  const bool explained = ending == QORPcapReader::Ending::Truncated || ending == QORPcapReader::Ending::Malformed;
  FUZZ_CHECK(reader.EndingReason().empty() != explained);
  FUZZ_CHECK(rig->source.GetTraffic().datagrams - before.datagrams == taken);
  return 0;
}
