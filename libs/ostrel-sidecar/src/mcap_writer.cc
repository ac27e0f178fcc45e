#include "mcap_writer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include <zstd.h>

#include "crc32.h"

namespace ostrel::sidecar::internal {

namespace {

static_assert(std::endian::native == std::endian::little,
              "MCAP integers are little-endian; values are copied as stored");

constexpr std::size_t kOutBufferSize = 8192;
constexpr std::size_t kRecordHeader = 1 + 8;  // opcode, content length

template <typename T>
std::uint8_t* store(std::uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
  return p + sizeof v;
}

// Builds one small record: opcode, length, then the fields in order.
class Record {
 public:
  explicit Record(McapOp op) {
    bytes_.push_back(static_cast<std::uint8_t>(op));
    bytes_.resize(kRecordHeader);
  }
  template <typename T>
  Record& num(T v) {
    const auto at = bytes_.size();
    bytes_.resize(at + sizeof v);
    std::memcpy(bytes_.data() + at, &v, sizeof v);
    return *this;
  }
  Record& raw(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + n);
    return *this;
  }
  Record& str(std::string_view s) {
    num(static_cast<std::uint32_t>(s.size()));
    return raw(s.data(), s.size());
  }
  std::vector<std::uint8_t> done() {
    const std::uint64_t length = bytes_.size() - kRecordHeader;
    std::memcpy(bytes_.data() + 1, &length, sizeof length);
    return std::move(bytes_);
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

bool fits_u32(std::size_t n) { return n <= std::numeric_limits<std::uint32_t>::max(); }

}  // namespace

std::uint8_t* ByteBuf::grow(std::size_t n) {
  if (cap_ - size_ < n) reserve(std::max(size_ + n, cap_ * 2));
  std::uint8_t* p = data_.get() + size_;
  size_ += n;
  return p;
}

void ByteBuf::reserve(std::size_t n) {
  if (n <= cap_) return;
  auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(n);
  if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  cap_ = n;
}

void McapWriter::Chunk::clear() {
  records.clear();
  for (auto& entries : index) entries.clear();
  messages = 0;
  has_messages = false;
  start_time = end_time = 0;
}

McapWriter::McapWriter(Fd fd, Options options) : options_(std::move(options)), fd_(std::move(fd)) {
  out_.reserve(kOutBufferSize);
  open_ = fresh_chunk();
}

McapWriter::~McapWriter() {
  if (zstd_ != nullptr) ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(zstd_));
}

std::expected<std::unique_ptr<McapWriter>, std::string> McapWriter::open(Fd fd, Options options) {
  std::unique_ptr<McapWriter> w(new McapWriter(std::move(fd), std::move(options)));
  w->zstd_ = ZSTD_createCCtx();
  if (w->zstd_ == nullptr) return std::unexpected("cannot create a zstd compression context");
  w->put(kMcapMagic, sizeof kMcapMagic);
  w->put(Record(McapOp::Header).str(w->options_.profile).str(w->options_.library).done());
  if (auto s = w->check(); !s) return std::unexpected(s.error());
  return w;
}

std::unique_ptr<McapWriter::Chunk> McapWriter::fresh_chunk() {
  auto chunk = std::make_unique<Chunk>();
  chunk->records.reserve(options_.chunk_size + (options_.chunk_size >> 3));
  return chunk;
}

McapWriter::Status McapWriter::check() {
  if (!error_.empty()) return std::unexpected(error_);
  if (finished_) return std::unexpected("the file is already finished");
  if (!write_error_.empty()) return fail(write_error_);
  return {};
}

McapWriter::Status McapWriter::fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
  return std::unexpected(error_);
}

void McapWriter::define(Definition d) {
  const auto& record = d.schema ? schema_records_[d.id - 1] : channel_records_[d.id - 1];
  std::memcpy(open_->records.grow(record.size()), record.data(), record.size());
}

std::expected<std::uint16_t, std::string> McapWriter::add_schema(
    std::string_view name, std::string_view encoding, std::span<const std::uint8_t> data) {
  if (auto s = check(); !s) return std::unexpected(s.error());
  if (schema_records_.size() >= std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected("too many schemas");
  }
  if (!fits_u32(name.size()) || !fits_u32(encoding.size()) || !fits_u32(data.size())) {
    return std::unexpected("schema field too large");
  }
  const auto id = static_cast<std::uint16_t>(schema_records_.size() + 1);
  schema_records_.push_back(Record(McapOp::Schema)
                                .num(id)
                                .str(name)
                                .str(encoding)
                                .num(static_cast<std::uint32_t>(data.size()))
                                .raw(data.data(), data.size())
                                .done());
  define({true, id});
  return id;
}

std::expected<std::uint16_t, std::string> McapWriter::add_channel(
    std::uint16_t schema_id, std::string_view topic, std::string_view message_encoding) {
  if (auto s = check(); !s) return std::unexpected(s.error());
  if (schema_id > schema_records_.size()) {
    return std::unexpected("unknown schema id " + std::to_string(schema_id));
  }
  if (channel_records_.size() >= std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected("too many channels");
  }
  if (!fits_u32(topic.size()) || !fits_u32(message_encoding.size())) {
    return std::unexpected("channel field too large");
  }
  const auto id = static_cast<std::uint16_t>(channel_records_.size() + 1);
  channel_records_.push_back(Record(McapOp::Channel)
                                 .num(id)
                                 .num(schema_id)
                                 .str(topic)
                                 .str(message_encoding)
                                 .num(std::uint32_t{0})  // metadata: an empty map
                                 .done());
  define({false, id});
  return id;
}

McapWriter::Status McapWriter::write_message(std::uint16_t channel_id, std::uint32_t sequence,
                                             std::uint64_t log_time, std::uint64_t publish_time,
                                             std::span<const std::uint8_t> data) {
  return write_message_with(channel_id, sequence, log_time, publish_time, data.size(),
                            [&](std::uint8_t* p) {
                              if (!data.empty()) std::memcpy(p, data.data(), data.size());
                            });
}

std::expected<std::uint8_t*, std::string> McapWriter::begin_message(std::uint16_t channel_id,
                                                                     std::uint32_t sequence,
                                                                     std::uint64_t log_time,
                                                                     std::uint64_t publish_time,
                                                                     std::size_t size) {
  if (auto s = check(); !s) return std::unexpected(s.error());
  if (channel_id == 0 || channel_id > channel_records_.size()) {
    return std::unexpected("unknown channel id " + std::to_string(channel_id));
  }
  Chunk& chunk = *open_;
  if (chunk.index.size() <= channel_id) chunk.index.resize(channel_records_.size() + 1);
  const std::uint64_t at = chunk.records.size();
  const std::uint64_t length = 2 + 4 + 8 + 8 + size;
  std::uint8_t* p = chunk.records.grow(kRecordHeader + length);
  *p++ = static_cast<std::uint8_t>(McapOp::Message);
  p = store(p, length);
  p = store(p, channel_id);
  p = store(p, sequence);
  p = store(p, log_time);
  p = store(p, publish_time);
  chunk.index[channel_id].push_back({log_time, at});
  return p;
}

McapWriter::Status McapWriter::end_message(std::uint16_t, std::uint64_t log_time) {
  Chunk& chunk = *open_;
  ++chunk.messages;
  if (!chunk.has_messages) {
    chunk.start_time = chunk.end_time = log_time;
    chunk.has_messages = true;
  } else {
    chunk.start_time = std::min(chunk.start_time, log_time);
    chunk.end_time = std::max(chunk.end_time, log_time);
  }
  if (chunk.records.size() >= options_.chunk_size) return close_chunk();
  return {};
}

McapWriter::Status McapWriter::close_chunk() {
  if (open_->records.empty()) return check();
  write_chunk(*open_);
  open_->clear();
  return check();
}

McapWriter::Status McapWriter::write_metadata(
    std::string_view name, std::span<const std::pair<std::string, std::string>> entries) {
  if (auto s = check(); !s) return s;
  std::size_t map_bytes = 0;
  for (const auto& [k, v] : entries) map_bytes += 8 + k.size() + v.size();
  if (!fits_u32(name.size()) || !fits_u32(map_bytes)) {
    return std::unexpected("metadata too large");
  }
  Record r(McapOp::Metadata);
  r.str(name).num(static_cast<std::uint32_t>(map_bytes));
  for (const auto& [k, v] : entries) r.str(k).str(v);
  if (auto s = close_chunk(); !s) return s;
  put_metadata(r.done(), std::string(name));
  flush_buffer();
  return check();
}

McapWriter::Status McapWriter::flush() {
  if (auto s = check(); !s) return s;
  flush_buffer();
  return check();
}

void McapWriter::put_metadata(std::vector<std::uint8_t> record, std::string name) {
  const std::uint64_t at = offset_;
  put(record.data(), record.size());
  if (write_error_.empty()) metadata_indexes_.push_back({at, record.size(), std::move(name)});
}

void McapWriter::put(const void* data, std::size_t n) {
  if (!write_error_.empty()) return;
  crc_state_ = crc32_raw(crc_state_, data, n);
  offset_ += n;
  if (out_.size() + n > kOutBufferSize) {
    flush_buffer();
    if (!write_error_.empty()) return;
    if (n >= kOutBufferSize) {
      // Large records (a schema with its descriptor set) go straight to the file.
      if (auto ec = write_all(fd_.get(), data, n)) write_error_ = "write failed: " + ec.message();
      return;
    }
  }
  std::memcpy(out_.grow(n), data, n);
}

void McapWriter::gather(const void* data, std::size_t n) {
  crc_state_ = crc32_raw(crc_state_, data, n);
  offset_ += n;
  gathered_.push_back({const_cast<void*>(data), n});
}

void McapWriter::write_gathered() {
  flush_buffer();
  if (!write_error_.empty()) return;
  if (auto ec = write_all(fd_.get(), gathered_)) write_error_ = "write failed: " + ec.message();
  gathered_.clear();
}

void McapWriter::flush_buffer() {
  if (out_.empty() || !write_error_.empty()) return;
  if (auto ec = write_all(fd_.get(), out_.data(), out_.size())) {
    write_error_ = "write failed: " + ec.message();
  }
  out_.clear();
}

void McapWriter::write_chunk(Chunk& chunk) {
  if (!write_error_.empty()) return;
  if (options_.before_chunk_write_for_testing) options_.before_chunk_write_for_testing();
  const ByteBuf& records = chunk.records;
  const std::size_t bound = ZSTD_compressBound(records.size());
  compressed_.clear();
  std::uint8_t* dst = compressed_.grow(bound);
  const std::size_t compressed_size = ZSTD_compressCCtx(
      static_cast<ZSTD_CCtx*>(zstd_), dst, bound, records.data(), records.size(), options_.zstd_level);
  if (ZSTD_isError(compressed_size)) {
    write_error_ = std::string("zstd compression failed: ") + ZSTD_getErrorName(compressed_size);
    return;
  }
  // After the compressor, which has just read the records (built on the
  // owner's core) into this core's cache: taken first, the CRC paid those
  // misses, about half its time, and the compressor got no faster for it.
  const std::uint32_t uncompressed_crc = crc32(records.data(), records.size());

  static constexpr std::string_view kCompression = "zstd";
  const std::uint64_t chunk_offset = offset_;
  const std::uint64_t length = 8 + 8 + 8 + 4 + (4 + kCompression.size()) + 8 + compressed_size;
  std::uint8_t head[kRecordHeader + 8 + 8 + 8 + 4 + 4 + kCompression.size() + 8];
  std::uint8_t* p = head;
  *p++ = static_cast<std::uint8_t>(McapOp::Chunk);
  p = store(p, length);
  p = store(p, chunk.start_time);
  p = store(p, chunk.end_time);
  p = store(p, static_cast<std::uint64_t>(records.size()));
  p = store(p, uncompressed_crc);
  p = store(p, static_cast<std::uint32_t>(kCompression.size()));
  std::memcpy(p, kCompression.data(), kCompression.size());
  p += kCompression.size();
  p = store(p, static_cast<std::uint64_t>(compressed_size));
  gathered_.clear();
  gather(head, sizeof head);
  gather(dst, compressed_size);

  ChunkIndex index{chunk.start_time, chunk.end_time, chunk_offset, kRecordHeader + length, {}, 0,
                   compressed_size,  records.size()};
  const std::uint64_t indexes_start = offset_;
  if (channel_message_counts_.size() + 1 < chunk.index.size()) {
    channel_message_counts_.resize(chunk.index.size() - 1);
  }
  constexpr std::size_t kIndexHead = kRecordHeader + 2 + 4;
  index_heads_.clear();
  index_heads_.reserve(chunk.index.size() * kIndexHead);  // the heads stay put until written
  for (std::size_t id = 1; id < chunk.index.size(); ++id) {
    auto& entries = chunk.index[id];
    if (entries.empty()) continue;
    channel_message_counts_[id - 1] += entries.size();
    // Readers look messages up by time; keep each index in time order.
    const auto by_time = [](const IndexEntry& a, const IndexEntry& b) {
      return a.log_time < b.log_time;
    };
    if (!std::is_sorted(entries.begin(), entries.end(), by_time)) {
      std::stable_sort(entries.begin(), entries.end(), by_time);
    }
    const std::uint64_t bytes = entries.size() * 16;
    index.message_index_offsets.emplace_back(static_cast<std::uint16_t>(id), offset_);
    std::uint8_t* mi_head = index_heads_.grow(kIndexHead);
    std::uint8_t* q = mi_head;
    *q++ = static_cast<std::uint8_t>(McapOp::MessageIndex);
    q = store(q, std::uint64_t{2 + 4 + bytes});
    q = store(q, static_cast<std::uint16_t>(id));
    store(q, static_cast<std::uint32_t>(bytes));
    gather(mi_head, kIndexHead);
    gather(entries.data(), bytes);  // the entries' layout is the record's
  }
  index.message_index_length = offset_ - indexes_start;
  // A complete chunk reaches the file before the next one starts.
  write_gathered();
  if (!write_error_.empty()) return;
  chunk_indexes_.push_back(std::move(index));
  if (chunk.has_messages) {
    if (message_count_ == 0) {
      message_start_time_ = chunk.start_time;
      message_end_time_ = chunk.end_time;
    } else {
      message_start_time_ = std::min(message_start_time_, chunk.start_time);
      message_end_time_ = std::max(message_end_time_, chunk.end_time);
    }
    message_count_ += chunk.messages;
  }
}

void McapWriter::put_group(McapOp op, std::span<const std::vector<std::uint8_t>> records,
                           std::vector<Group>& groups) {
  if (records.empty()) return;
  const std::uint64_t start = offset_;
  for (const auto& r : records) put(r.data(), r.size());
  groups.push_back({op, start, offset_ - start});
}

McapWriter::Status McapWriter::finish() {
  if (auto s = close_chunk(); !s) return s;
  channel_message_counts_.resize(channel_records_.size());

  // The data section CRC covers everything before the Data End record,
  // leading magic and header included.
  const std::uint32_t data_crc = ~crc_state_;
  put(Record(McapOp::DataEnd).num(data_crc).done());

  const std::uint64_t summary_start = offset_;
  crc_state_ = 0xffffffffu;
  std::vector<Group> groups;
  put_group(McapOp::Schema, schema_records_, groups);
  put_group(McapOp::Channel, channel_records_, groups);

  std::vector<std::vector<std::uint8_t>> records;
  {
    Record stats(McapOp::Statistics);
    stats.num(message_count_)
        .num(static_cast<std::uint16_t>(schema_records_.size()))
        .num(static_cast<std::uint32_t>(channel_records_.size()))
        .num(std::uint32_t{0})  // attachments
        .num(static_cast<std::uint32_t>(metadata_indexes_.size()))
        .num(static_cast<std::uint32_t>(chunk_indexes_.size()))
        .num(message_start_time_)
        .num(message_end_time_)
        .num(static_cast<std::uint32_t>(channel_message_counts_.size() * 10));
    for (std::size_t i = 0; i < channel_message_counts_.size(); ++i) {
      stats.num(static_cast<std::uint16_t>(i + 1)).num(channel_message_counts_[i]);
    }
    records.push_back(stats.done());
    put_group(McapOp::Statistics, records, groups);
  }

  records.clear();
  for (const auto& c : chunk_indexes_) {
    Record r(McapOp::ChunkIndex);
    r.num(c.start_time).num(c.end_time).num(c.offset).num(c.length);
    r.num(static_cast<std::uint32_t>(c.message_index_offsets.size() * 10));
    for (const auto& [id, off] : c.message_index_offsets) r.num(id).num(off);
    r.num(c.message_index_length).str("zstd").num(c.compressed_size).num(c.uncompressed_size);
    records.push_back(r.done());
  }
  put_group(McapOp::ChunkIndex, records, groups);

  records.clear();
  for (const auto& m : metadata_indexes_) {
    records.push_back(Record(McapOp::MetadataIndex).num(m.offset).num(m.length).str(m.name).done());
  }
  put_group(McapOp::MetadataIndex, records, groups);

  const std::uint64_t summary_offset_start = offset_;
  for (const auto& g : groups) {
    put(Record(McapOp::SummaryOffset)
            .num(static_cast<std::uint8_t>(g.op))
            .num(g.start)
            .num(g.length)
            .done());
  }

  // The summary CRC runs from the summary start through the footer's
  // summary_offset_start field.
  std::uint8_t footer[kRecordHeader + 8 + 8];
  std::uint8_t* p = footer;
  *p++ = static_cast<std::uint8_t>(McapOp::Footer);
  p = store(p, std::uint64_t{8 + 8 + 4});
  p = store(p, summary_start);
  store(p, summary_offset_start);
  put(footer, sizeof footer);
  const std::uint32_t summary_crc = ~crc_state_;
  put(&summary_crc, sizeof summary_crc);
  put(kMcapMagic, sizeof kMcapMagic);

  flush_buffer();
  if (auto s = check(); !s) return s;
  finished_ = true;
  // The manifest line that follows promises a whole file: it must be on the
  // device first, whatever the sync costs the close.
  if (auto ec = fsync_fd(fd_.get())) return fail("fsync failed: " + ec.message());
  if (auto ec = fd_.close()) return fail("close failed: " + ec.message());
  return {};
}

}  // namespace ostrel::sidecar::internal
