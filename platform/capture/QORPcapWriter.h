#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/socket.h>

// Formats UDP datagrams as a nanosecond pcap file of the IP packets that carried them (raw IP
// link: IPv4 or IPv6 per packet, with UDP headers made from the sender's and receiver's
// addresses), so that every network tool reads the file. An IPv4 sender seen on an IPv6 socket
// (::ffff:a.b.c.d) is written as IPv4.
//
// It only appends bytes to a buffer: whoever writes the buffer checks every write and knows
// where each record ends, which a buffered writer that reports nothing could not tell it.
class QORPcapWriter {
 public:
  static constexpr std::int64_t FileHeaderBytes = 24;
  static constexpr size_t MaxPayloadBytes = 65535 - 40 - 8;  // what an IPv6 packet can hold

  // Either buffer: a string is what a QORRecordWriter makes its records in.
  static void AppendFileHeader(std::vector<unsigned char>& out);
  static void AppendFileHeader(std::string& out);
  // Appends one record and returns its size, RecordBytes's. A payload over MaxPayloadBytes is
  // cut to it, its original length kept in the record.
  static size_t AppendRecord(std::vector<unsigned char>& out, const void* data, size_t size,
                             const sockaddr_storage& sender, const sockaddr_storage& receiver,
                             std::int64_t stampNanos);
  static size_t AppendRecord(std::string& out, const void* data, size_t size, const sockaddr_storage& sender,
                             const sockaddr_storage& receiver, std::int64_t stampNanos);

  // What one datagram adds to the file: record header, IP and UDP headers, payload.
  static std::int64_t RecordBytes(size_t size, const sockaddr_storage& sender);
};
