// A small MCAP reader for the runtime tests: enough to tell whether an
// episode file is complete (leading and trailing magic, a footer, the data
// section closed by DataEnd) and to list its messages by topic, chunks
// decompressed.
#ifndef OSTREL_RUNTIME_TESTS_MCAP_READ_H_
#define OSTREL_RUNTIME_TESTS_MCAP_READ_H_

#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::runtime::testing {

struct McapMessage {
  std::string topic;
  std::uint64_t log_time = 0;
  std::string data;  // the encoded protobuf message
};

struct McapFile {
  bool complete = false;  // both magics, a footer last, a DataEnd
  std::vector<McapMessage> messages;
  // Metadata records by name (the last of a name wins).
  std::map<std::string, std::map<std::string, std::string>> metadata;

  // The messages of one topic, decoded as T.
  template <class T>
  std::vector<T> decode(std::string_view topic) const {
    std::vector<T> out;
    for (const McapMessage& m : messages) {
      if (m.topic != topic) continue;
      T msg;
      if (msg.ParseFromString(m.data)) out.push_back(std::move(msg));
    }
    return out;
  }
};

namespace mcap_detail {

inline constexpr std::string_view kMagic("\x89MCAP0\r\n", 8);

class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}
  bool done() const { return pos_ >= bytes_.size(); }
  bool ok() const { return ok_; }
  template <class T>
  T read() {
    T v{};
    if (pos_ + sizeof(T) > bytes_.size()) {
      ok_ = false;
      pos_ = bytes_.size();
      return v;
    }
    std::memcpy(&v, bytes_.data() + pos_, sizeof(T));  // little-endian host
    pos_ += sizeof(T);
    return v;
  }
  std::string_view take(std::size_t n) {
    if (pos_ + n > bytes_.size()) {
      ok_ = false;
      pos_ = bytes_.size();
      return {};
    }
    std::string_view out = bytes_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  std::string_view str() { return take(read<std::uint32_t>()); }
  std::string_view rest() { return take(bytes_.size() - pos_); }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Walks the records of `bytes` (chunks recursively); false on a malformed
// record. With `data_end` given, stops at the DataEnd record and sets it.
inline bool walk(std::string_view bytes, std::map<std::uint16_t, std::string>& channels, McapFile& out,
                 bool* data_end) {
  Cursor c(bytes);
  while (!c.done()) {
    const auto op = c.read<std::uint8_t>();
    const auto len = c.read<std::uint64_t>();
    Cursor body(c.take(len));
    if (!c.ok()) return false;
    switch (op) {
      case 0x04: {  // Channel
        const auto id = body.read<std::uint16_t>();
        body.read<std::uint16_t>();  // schema id
        channels[id] = std::string(body.str());
        break;
      }
      case 0x05: {  // Message
        const auto channel = body.read<std::uint16_t>();
        body.read<std::uint32_t>();  // sequence
        const auto log_time = body.read<std::uint64_t>();
        body.read<std::uint64_t>();  // publish time
        out.messages.push_back({channels[channel], log_time, std::string(body.rest())});
        break;
      }
      case 0x06: {  // Chunk
        body.read<std::uint64_t>();  // start
        body.read<std::uint64_t>();  // end
        const auto size = body.read<std::uint64_t>();
        body.read<std::uint32_t>();  // crc
        const std::string_view compression = body.str();
        const std::string_view records = body.take(body.read<std::uint64_t>());
        if (!body.ok()) return false;
        std::string plain;
        if (compression == "zstd") {
          plain.resize(size);
          const std::size_t n = ZSTD_decompress(plain.data(), plain.size(), records.data(), records.size());
          if (ZSTD_isError(n) || n != size) return false;
        } else if (compression.empty()) {
          plain = std::string(records);
        } else {
          return false;
        }
        if (!walk(plain, channels, out, nullptr)) return false;
        break;
      }
      case 0x0C: {  // Metadata
        std::map<std::string, std::string>& entries = out.metadata[std::string(body.str())];
        Cursor map(body.take(body.read<std::uint32_t>()));
        while (map.ok() && !map.done()) {
          const std::string_view key = map.str();
          entries[std::string(key)] = std::string(map.str());
        }
        break;
      }
      case 0x0F:  // DataEnd
        if (data_end != nullptr) {
          *data_end = true;
          return true;
        }
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace mcap_detail

inline McapFile read_mcap(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  const std::string file = s.str();
  using mcap_detail::kMagic;
  McapFile out;
  if (file.size() < 2 * kMagic.size() || std::string_view(file).substr(0, kMagic.size()) != kMagic) return out;
  const bool tail_magic = std::string_view(file).substr(file.size() - kMagic.size()) == kMagic;
  // The footer is the last record: opcode, length 20, then 20 bytes.
  constexpr std::size_t kFooterRecord = 1 + 8 + 20;
  const bool footer = tail_magic && file.size() >= kMagic.size() * 2 + kFooterRecord &&
                      static_cast<std::uint8_t>(file[file.size() - kMagic.size() - kFooterRecord]) == 0x02;
  std::map<std::uint16_t, std::string> channels;
  bool data_end = false;
  const bool parsed = mcap_detail::walk(std::string_view(file).substr(kMagic.size()), channels, out, &data_end);
  out.complete = parsed && data_end && footer;
  return out;
}

}  // namespace ostrel::runtime::testing

#endif  // OSTREL_RUNTIME_TESTS_MCAP_READ_H_
