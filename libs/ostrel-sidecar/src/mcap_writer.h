// A writer of MCAP files (format version 0): magic and header, schemas and
// channels, messages in zstd-compressed chunks with message indexes,
// metadata, and at finish the data end, a summary section (schemas,
// channels, statistics, chunk and metadata indexes), summary offsets and the
// footer. CRCs cover every chunk's records, the data section and the summary.
//
// Internal to the recording library; McapEpisodeWriter is its only user.
//
// Records are encoded straight into the open chunk, with their index
// entries. A chunk that closes (at chunk_size, or when the owner says) is
// compressed with one reused zstd context in one call and written with its
// message indexes, on the owner's thread: the owner is a recording thread of
// its own, never one that must not wait on the disk.
//
// Durability: a chunk and its message indexes go to the file in one writev,
// from the compressor's output and the index entries themselves; the small
// records around them (header, metadata, summary) go through an 8 KiB
// buffer that is flushed after the header, after each metadata record and
// before each chunk. So a crash loses at most the open chunk, and the file
// still reads linearly up to the last complete chunk. After the first failed
// write the writer refuses everything, finish() included: a file with a lost
// chunk never gets the footer that would make it look complete.
//
// Thread safety: none; one thread at a time.
#ifndef OSTREL_SIDECAR_SRC_MCAP_WRITER_H_
#define OSTREL_SIDECAR_SRC_MCAP_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fileio.h"

namespace ostrel::sidecar::internal {

inline constexpr std::uint8_t kMcapMagic[8] = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};

enum class McapOp : std::uint8_t {
  Header = 0x01,
  Footer = 0x02,
  Schema = 0x03,
  Channel = 0x04,
  Message = 0x05,
  Chunk = 0x06,
  MessageIndex = 0x07,
  ChunkIndex = 0x08,
  Statistics = 0x0b,
  Metadata = 0x0c,
  MetadataIndex = 0x0d,
  SummaryOffset = 0x0e,
  DataEnd = 0x0f,
};

// A growable byte buffer that hands out uninitialised space, so appending a
// record costs one bounds check and the copies themselves.
class ByteBuf {
 public:
  std::uint8_t* grow(std::size_t n);
  void clear() { size_ = 0; }
  void reserve(std::size_t n);
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

class McapWriter {
 public:
  struct Options {
    std::string profile;
    std::string library;
    // A chunk is closed once its uncompressed records reach this size.
    std::size_t chunk_size = std::size_t{1} << 20;
    int zstd_level = 3;
    // Runs before each chunk is written (tests hold the writing thread there).
    std::function<void()> before_chunk_write_for_testing;
  };
  // Errors are the writer's own texts; callers wrap them.
  using Status = std::expected<void, std::string>;

  // Takes the open, empty file and starts it with the magic and the header.
  static std::expected<std::unique_ptr<McapWriter>, std::string> open(Fd fd, Options options);

  // Closes the file without writing anything further: an unfinished file
  // keeps what was flushed, as after a crash.
  ~McapWriter();

  McapWriter(const McapWriter&) = delete;
  McapWriter& operator=(const McapWriter&) = delete;

  // Ids are assigned from 1 in order of addition. The records go into the
  // current chunk and are repeated in the summary.
  std::expected<std::uint16_t, std::string> add_schema(std::string_view name,
                                                       std::string_view encoding,
                                                       std::span<const std::uint8_t> data);
  std::expected<std::uint16_t, std::string> add_channel(std::uint16_t schema_id,
                                                        std::string_view topic,
                                                        std::string_view message_encoding);

  Status write_message(std::uint16_t channel_id, std::uint32_t sequence, std::uint64_t log_time,
                       std::uint64_t publish_time, std::span<const std::uint8_t> data);

  // The same for a message that `fill(std::uint8_t*)` encodes straight into
  // the chunk, exactly `size` bytes, saving a copy per message.
  template <typename Fill>
  Status write_message_with(std::uint16_t channel_id, std::uint32_t sequence,
                            std::uint64_t log_time, std::uint64_t publish_time, std::size_t size,
                            Fill&& fill) {
    auto at = begin_message(channel_id, sequence, log_time, publish_time, size);
    if (!at) return std::unexpected(std::move(at.error()));
    fill(*at);
    return end_message(channel_id, log_time);
  }

  // The open chunk holds a message.
  bool chunk_has_messages() const { return open_->has_messages; }
  // The smallest log time in the open chunk (meaningful with messages).
  std::uint64_t chunk_start_time() const { return open_->start_time; }

  // Closes the open chunk (if it holds any record) and writes it.
  Status close_chunk();

  // A metadata record in the data section, indexed in the summary. It
  // closes the open chunk first, so the file keeps the order of writing.
  Status write_metadata(std::string_view name,
                        std::span<const std::pair<std::string, std::string>> entries);

  // Hands everything buffered to the operating system (the writer does so
  // after each chunk itself).
  Status flush();

  // Closes the open chunk, then writes the data end, the summary, the
  // summary offsets, the footer and the closing magic; then flushes, fsyncs
  // and closes the file. The writer accepts nothing afterwards.
  Status finish();

 private:
  // One (log_time, offset) tuple of a Message Index record, laid out as the
  // record stores it so that a chunk's index is written with one copy.
  struct IndexEntry {
    std::uint64_t log_time;
    std::uint64_t offset;
  };
  static_assert(sizeof(IndexEntry) == 16);
  // A chunk's records and index; reused once written.
  struct Chunk {
    ByteBuf records;
    // Per channel id (index 0 unused): the chunk's messages.
    std::vector<std::vector<IndexEntry>> index;
    std::uint64_t messages = 0;
    bool has_messages = false;
    std::uint64_t start_time = 0;
    std::uint64_t end_time = 0;
    void clear();
  };
  struct ChunkIndex {
    std::uint64_t start_time;
    std::uint64_t end_time;
    std::uint64_t offset;
    std::uint64_t length;
    std::vector<std::pair<std::uint16_t, std::uint64_t>> message_index_offsets;
    std::uint64_t message_index_length;
    std::uint64_t compressed_size;
    std::uint64_t uncompressed_size;
  };
  struct MetadataIndex {
    std::uint64_t offset;
    std::uint64_t length;
    std::string name;
  };
  struct Group {
    McapOp op;
    std::uint64_t start;
    std::uint64_t length;
  };
  // A schema or channel record that the open chunk carries.
  struct Definition {
    bool schema;
    std::uint16_t id;
  };

  McapWriter(Fd fd, Options options);

  std::expected<std::uint8_t*, std::string> begin_message(std::uint16_t channel_id,
                                                          std::uint32_t sequence,
                                                          std::uint64_t log_time,
                                                          std::uint64_t publish_time,
                                                          std::size_t size);
  Status end_message(std::uint16_t channel_id, std::uint64_t log_time);
  void define(Definition d);
  std::unique_ptr<Chunk> fresh_chunk();
  Status check();
  Status fail(std::string message);

  // Every byte goes through put(), which keeps the file offset and the
  // running CRC.
  void write_chunk(Chunk& chunk);
  void put(const void* data, std::size_t n);
  // What put() does, for bytes that go out together through write_gathered():
  // counted and CRC'd now, left where they lie until then.
  void gather(const void* data, std::size_t n);
  void write_gathered();
  void put(const std::vector<std::uint8_t>& b) { put(b.data(), b.size()); }
  void put_metadata(std::vector<std::uint8_t> record, std::string name);
  void flush_buffer();
  void put_group(McapOp op, std::span<const std::vector<std::uint8_t>> records,
                 std::vector<Group>& groups);

  Options options_;

  std::string error_;  // first failure seen; non-empty means the writer is dead
  bool finished_ = false;
  std::unique_ptr<Chunk> open_;
  std::vector<std::vector<std::uint8_t>> schema_records_;   // by id - 1
  std::vector<std::vector<std::uint8_t>> channel_records_;  // by id - 1

  Fd fd_;
  std::string write_error_;  // non-empty: nothing more is written
  ByteBuf out_;            // pending file bytes, at most kOutBufferSize
  std::uint64_t offset_ = 0;  // logical file size, buffered bytes included
  std::uint32_t crc_state_ = 0xffffffffu;  // data section, then summary
  ByteBuf compressed_;
  std::vector<iovec> gathered_;  // a chunk and its indexes, for one writev
  ByteBuf index_heads_;          // their Message Index record heads
  void* zstd_ = nullptr;   // ZSTD_CCtx*, reused for every chunk
  std::vector<ChunkIndex> chunk_indexes_;
  std::vector<MetadataIndex> metadata_indexes_;
  std::vector<std::uint64_t> channel_message_counts_;  // by id - 1, of written chunks
  std::uint64_t message_count_ = 0;
  std::uint64_t message_start_time_ = 0;
  std::uint64_t message_end_time_ = 0;
};

}  // namespace ostrel::sidecar::internal

#endif  // OSTREL_SIDECAR_SRC_MCAP_WRITER_H_
