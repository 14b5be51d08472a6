#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/socket.h>

// Writes UDP datagrams to a nanosecond pcap file as the IP packets that carried them (raw IP
// link: IPv4 or IPv6 per packet, with UDP headers made from the sender's and receiver's
// addresses), through libpcap's writer, so that every network tool reads the file. An IPv4
// sender seen on an IPv6 socket (::ffff:a.b.c.d) is written as IPv4.
//
// Not thread-aware: one thread opens, writes, flushes and closes. Write errors (a full disk, a
// pipe whose reader went away) are remembered: Failed and Error say so, and nothing more is
// written.
class QORPcapWriter {
 public:
  static constexpr std::int64_t FileHeaderBytes = 24;
  static constexpr size_t MaxPayloadBytes = 65535 - 40 - 8;  // what an IPv6 packet can hold

  QORPcapWriter();
  ~QORPcapWriter();
  QORPcapWriter(const QORPcapWriter&) = delete;
  QORPcapWriter& operator=(const QORPcapWriter&) = delete;

  // Takes the stream (a file, a pipe, standard output's duplicate) and writes the file header;
  // closes it in Close. False, with error, if the header cannot be written.
  bool Open(std::FILE* stream, std::string& error);
  bool IsOpen() const { return dumper_ != nullptr; }
  // Returns false once writing failed. A payload over MaxPayloadBytes is cut to it, its
  // original length kept in the record.
  bool Write(const void* data, size_t size, const sockaddr_storage& sender, const sockaddr_storage& receiver,
             std::int64_t stampNanos);
  bool Flush();
  // Flushes and closes; returns false if anything written since Open failed.
  bool Close();
  bool Failed() const { return failed_; }
  const std::string& Error() const { return error_; }

  // What one datagram adds to the file: record header, IP and UDP headers, payload.
  static std::int64_t RecordBytes(size_t size, const sockaddr_storage& sender);

 private:
  void Fail(const char* what);

  void* pcap_ = nullptr;    // pcap_t
  void* dumper_ = nullptr;  // pcap_dumper_t
  std::vector<unsigned char> packet_;
  bool failed_ = false;
  std::string error_;
};
