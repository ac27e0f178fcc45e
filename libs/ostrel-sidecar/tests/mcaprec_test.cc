/*
 * Writes MCAP episodes through McapEpisodeWriter, then parses the files byte by byte with a small
 * independent reader and checks every structure against what the test wrote. Cursor decodes
 * little-endian fields and length-prefixed strings and maps. SplitRecords cuts a buffer into
 * opcode/length/body records. ReadDataSection and ReadChunk walk the data section, decompress each
 * zstd chunk, check its CRC, time range and message indexes, and gather schemas, channels,
 * messages and metadata into a DataSection. The fixture's Tick and Event helpers write to the
 * writer and append to written_ in the same order, so written_ is the expected message sequence
 * that later comparisons index into.
 */
#include "ostrel/sidecar/mcaprec.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/types/descriptor_pool.h"
#include "ostrel/types/time.h"
#include "test_util.h"

namespace ostrel::sidecar {
namespace {

using testing::ChildLimits;
using testing::read_file;
using testing::RunInChild;
using testing::TempDir;

// Eight bytes that a finished file both starts and ends with; tests that expect a finished file
// strip the trailing copy before splitting records.
constexpr std::string_view kMagic("\x89MCAP0\r\n", 8);
// Uncompressed record bytes at which the tests expect an open chunk to close.
constexpr std::uint64_t kChunkSize = 1 << 20;

// zlib CRC-32 seeded with 0, the value the chunk, data-end and footer CRCs are compared against.
std::uint32_t Crc(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Reads MCAP fields the way the format lays them out: little-endian
// integers, strings and byte arrays with a 32-bit length prefix.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  // memcpy allows unaligned reads but copies in host byte order, so this matches the file's
  // little-endian fields only on a little-endian host.
  template <typename T>
  T num() {
    T v{};
    // On short input this returns a zero value and does not advance, so a failed read never moves
    // the position.
    if (!need(sizeof v)) return v;
    std::memcpy(&v, s_.data() + pos_, sizeof v);
    pos_ += sizeof v;
    return v;
  }
  // Returns an empty view when fewer than n bytes remain, with ok() then false.
  std::string_view bytes(std::size_t n) {
    if (!need(n)) return {};
    auto v = s_.substr(pos_, n);
    pos_ += n;
    return v;
  }
  // A u32 byte count followed by that many bytes; if the count itself cannot be read, the zero
  // count and the sticky failure give an empty string.
  std::string str() { return std::string(bytes(num<std::uint32_t>())); }
  // A u32 block length, then key/value string pairs filling exactly that block; a repeated key
  // keeps its last value.
  std::map<std::string, std::string> str_map() {
    Cursor m(bytes(num<std::uint32_t>()));
    std::map<std::string, std::string> out;
    while (m.left() > 0) {
      std::string k = m.str();
      out[k] = m.str();
    }
    // Folds a failure inside the nested block into this cursor's sticky flag.
    ok_ = ok_ && m.ok();
    return out;
  }
  std::size_t left() const { return s_.size() - pos_; }
  bool ok() const { return ok_; }

 private:
  // The failure is sticky: once one read runs short, every later need() fails even for zero bytes,
  // so callers may read a whole record and check ok() once.
  bool need(std::size_t n) {
    if (left() < n) ok_ = false;
    return ok_;
  }
  std::string_view s_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// One framed record: a 1-byte opcode and an 8-byte length, then the body; size() is the 9 header
// bytes plus the body.
struct Record {
  std::uint8_t op;
  // Offset within whichever buffer was split: the file, or a chunk's decompressed records.
  std::uint64_t offset;  // of the opcode
  std::string_view body;
  std::uint64_t size() const { return 9 + body.size(); }
};

// Splits `bytes` from `from` into records; stops at the first that does not
// fit (its offset is returned through `end`).
std::vector<Record> SplitRecords(std::string_view bytes, std::size_t from, std::size_t* end) {
  // from must not exceed bytes.size(), since the loop subtracts pos from the size.
  std::vector<Record> out;
  std::size_t pos = from;
  // Fewer than 9 bytes left cannot hold an opcode and length, so the split ends there.
  while (bytes.size() - pos >= 9) {
    std::uint64_t len;
    std::memcpy(&len, bytes.data() + pos + 1, 8);
    // Compared against the bytes remaining rather than computing pos + 9 + len, so a huge length
    // cannot wrap; e.g. 20 bytes left and len 12 stops here because 12 > 11.
    if (len > bytes.size() - pos - 9) break;
    out.push_back({static_cast<std::uint8_t>(bytes[pos]), pos, bytes.substr(pos + 9, len)});
    pos += 9 + len;
  }
  *end = pos;
  return out;
}

// Fields of one message record, in the order the body stores them; data is whatever follows the
// fixed fields.
struct Msg {
  std::uint16_t channel;
  std::uint32_t sequence;
  std::uint64_t log_time;
  std::uint64_t publish_time;
  std::string data;
};

// Everything the data section holds, with the consistency checks a careful
// reader would make along the way.
struct DataSection {
  // Schemas accumulate across chunks, so a channel in a later chunk may refer to a schema from an
  // earlier one.
  std::map<std::uint16_t, std::pair<std::string, std::string>> schemas;  // id -> (name, encoding)
  std::map<std::uint16_t, std::string> schema_data;
  std::map<std::uint16_t, std::pair<std::string, std::uint16_t>> channels;  // id -> (topic, schema)
  std::vector<Msg> messages;
  std::vector<Record> chunks;
  // Declared uncompressed size of each chunk, parallel to chunks.
  std::vector<std::uint64_t> chunk_uncompressed;
  // Chunk offset in the file, then channel id, mapped to the file offset of that channel's message
  // index record.
  std::map<std::uint64_t, std::map<std::uint16_t, std::uint64_t>> message_index_offsets;
  // Chunk offset mapped to the total bytes, headers included, of the message index records that
  // follow it.
  std::map<std::uint64_t, std::uint64_t> message_index_lengths;
  std::vector<Record> metadata;
  // Empty when the file was never finished and has no data end record.
  std::optional<Record> data_end;
  // Largest message record seen, which bounds how far past kChunkSize a chunk may grow.
  std::size_t max_message_record = 0;
};

// ASSERT failures here return only from ReadChunk, leaving the caller to go on with whatever d
// holds so far.
void ReadChunk(const Record& chunk, const std::vector<Record>& indexes, DataSection& d) {
  // Chunk body: start time, end time, uncompressed size, uncompressed CRC, compression name, then
  // the compressed bytes with a u64 length.
  Cursor c(chunk.body);
  const auto start = c.num<std::uint64_t>();
  const auto end = c.num<std::uint64_t>();
  const auto usize = c.num<std::uint64_t>();
  const auto ucrc = c.num<std::uint32_t>();
  EXPECT_EQ(c.str(), "zstd");
  const std::string_view compressed = c.bytes(c.num<std::uint64_t>());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.left(), 0u);

  // The buffer is sized from the declared uncompressed size, and decompression must fill it
  // exactly.
  std::string records(usize, '\0');
  const std::size_t n =
      ZSTD_decompress(records.data(), records.size(), compressed.data(), compressed.size());
  ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  ASSERT_EQ(n, usize);
  EXPECT_EQ(Crc(records), ucrc);
  d.chunk_uncompressed.push_back(usize);

  std::size_t inner_end = 0;
  const auto inner = SplitRecords(records, 0, &inner_end);
  // The decompressed records must fill the buffer with no trailing partial record.
  EXPECT_EQ(inner_end, records.size());
  // Per channel, each message's (log time, offset within the decompressed records), in the order
  // met; it must equal the message index contents.
  std::map<std::uint16_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> seen;
  std::optional<std::uint64_t> lo, hi;
  for (const Record& r : inner) {
    Cursor rc(r.body);
    // Schema record: u16 id, name, encoding, then the schema data with a u32 length.
    if (r.op == 0x03) {
      const auto id = rc.num<std::uint16_t>();
      std::string name = rc.str();
      std::string encoding = rc.str();
      d.schemas[id] = {name, encoding};
      d.schema_data[id] = std::string(rc.bytes(rc.num<std::uint32_t>()));
    } else if (r.op == 0x04) {
      const auto id = rc.num<std::uint16_t>();
      const auto schema = rc.num<std::uint16_t>();
      std::string topic = rc.str();
      EXPECT_EQ(rc.str(), "protobuf");
      EXPECT_TRUE(rc.str_map().empty());
      EXPECT_TRUE(d.schemas.contains(schema)) << "channel before its schema";
      d.channels[id] = {topic, schema};
    } else if (r.op == 0x05) {
      Msg m;
      m.channel = rc.num<std::uint16_t>();
      m.sequence = rc.num<std::uint32_t>();
      m.log_time = rc.num<std::uint64_t>();
      m.publish_time = rc.num<std::uint64_t>();
      m.data = std::string(rc.bytes(rc.left()));
      EXPECT_TRUE(d.channels.contains(m.channel)) << "message before its channel";
      seen[m.channel].emplace_back(m.log_time, r.offset);
      // value_or lets the first message seed the minimum and maximum; a chunk with no messages
      // expects start and end of 0.
      lo = std::min(lo.value_or(m.log_time), m.log_time);
      hi = std::max(hi.value_or(m.log_time), m.log_time);
      d.max_message_record = std::max<std::size_t>(d.max_message_record, r.size());
      d.messages.push_back(std::move(m));
    } else {
      ADD_FAILURE() << "record " << int(r.op) << " inside a chunk";
    }
    EXPECT_TRUE(rc.ok());
  }
  EXPECT_EQ(start, lo.value_or(0));
  EXPECT_EQ(end, hi.value_or(0));

  // One message index per channel of the chunk, listing exactly its messages.
  std::map<std::uint16_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> indexed;
  // Sum of the message index records' sizes, compared with the chunk index's message-index length
  // in the summary.
  std::uint64_t index_bytes = 0;
  for (const Record& r : indexes) {
    Cursor ic(r.body);
    const auto channel = ic.num<std::uint16_t>();
    // Entries are (log time, offset) pairs of two u64s each, packed in a u32-length block.
    Cursor entries(ic.bytes(ic.num<std::uint32_t>()));
    while (entries.left() > 0) {
      const auto t = entries.num<std::uint64_t>();
      indexed[channel].emplace_back(t, entries.num<std::uint64_t>());
    }
    EXPECT_TRUE(ic.ok() && entries.ok());
    d.message_index_offsets[chunk.offset][channel] = r.offset;
    index_bytes += r.size();
  }
  d.message_index_lengths[chunk.offset] = index_bytes;
  // Equality also requires each index to list its messages in the order they occur in the chunk.
  EXPECT_EQ(indexed, seen);
}

// Starts at index 2, skipping the header and the clock anchor, so any later metadata record, such
// as a robot declaration, lands in d.metadata.
DataSection ReadDataSection(std::string_view file, const std::vector<Record>& records) {
  DataSection d;
  for (std::size_t i = 2; i < records.size(); ++i) {
    const Record& r = records[i];
    if (r.op == 0x06) {
      // Message index records directly after a chunk belong to it and are consumed here so the
      // loop does not see them as unexpected.
      std::vector<Record> indexes;
      while (i + 1 < records.size() && records[i + 1].op == 0x07) indexes.push_back(records[++i]);
      ReadChunk(r, indexes, d);
      d.chunks.push_back(r);
    } else if (r.op == 0x0c) {
      d.metadata.push_back(r);
    } else if (r.op == 0x0f) {
      // Stops at the data end record, so summary records are never visited; an unfinished file has
      // none and is read to its end.
      d.data_end = r;
      break;
    } else {
      ADD_FAILURE() << "unexpected record " << int(r.op) << " in the data section";
    }
  }
  return d;
}

// What the test wrote, topic by topic.
struct Written {
  // Topic and time handed to the writer, and the serialized payload expected back.
  std::string topic;
  std::int64_t t;
  std::string bytes;
};

class McapRecTest : public ::testing::Test {
 protected:
  // The two times become the clock anchor metadata, checked as decimal strings in the file.
  McapEpisodeWriter Create(std::int64_t mono = 0, std::int64_t unix_ns = 1'700'000'000'123'456'789) {
    auto w = McapEpisodeWriter::create(path_, mono, unix_ns);
    EXPECT_TRUE(w.has_value()) << w.error();
    return std::move(*w);
  }

  // A realistic tick: one proprio observation and one 7-value action, with
  // noisy values so chunks do not compress to nothing.
  void Tick(McapEpisodeWriter& w, std::int64_t t, std::uint64_t seq) {
    // Appends two entries: the observation at t and the action at t + 1; an ASSERT here returns
    // only from Tick, so callers check HasFatalFailure.
    v0::ObservationUpdate obs;
    obs.set_t_ns(t);
    for (int j = 0; j < 7; ++j) obs.mutable_proprio()->add_joint_pos(noise_(rng_));
    ASSERT_TRUE(w.write_observation(obs).has_value());
    written_.push_back({std::string(kObservationsTopic), t, obs.SerializeAsString()});

    v0::ActionChunk a;
    a.set_t_emitted_ns(t + 1);
    a.set_seq(seq);
    a.set_source_id("ostrel.gate");
    a.mutable_provenance()->set_kind(v0::PROVENANCE_KIND_POLICY);
    for (int j = 0; j < 7; ++j) {
      a.add_actions()->mutable_joint_position()->add_values(noise_(rng_));
    }
    ASSERT_TRUE(w.write_action(a).has_value());
    written_.push_back({std::string(kActionsTopic), t + 1, a.SerializeAsString()});
  }

  // Like Tick, records the serialized event so that written_ follows the writer's own message
  // order.
  void Event(McapEpisodeWriter& w, std::int64_t t, v0::EpisodeState to) {
    v0::EpisodeEvent e;
    e.set_t_ns(t);
    e.set_episode_id("ep-1");
    e.mutable_state()->set_to(to);
    ASSERT_TRUE(w.write_event(e).has_value());
    written_.push_back({std::string(kEventsTopic), t, e.SerializeAsString()});
  }

  // Declared before path_ so that the directory exists when path_'s initializer uses it.
  TempDir dir_;
  std::filesystem::path path_ = dir_ / "ep-1.mcap";
  // Fixed seeds keep the noisy payloads, and thus chunk sizes, the same on each run.
  std::mt19937_64 rng_{7};
  std::uniform_real_distribution<double> noise_{-3.0, 3.0};
  std::vector<Written> written_;
};

TEST_F(McapRecTest, FileStructureIndexesAndCrcsAreConsistent) {
  {
    McapEpisodeWriter w = Create(0, 1'700'000'000'123'456'789);
    // The event at -5 is written first, so it gives events schema and channel id 1 and the later
    // statistics a start time of 0.
    Event(w, -5, v0::EPISODE_STATE_RUNNING);  // before the timeline: logged at 0
    // 30000 ticks give 60000 messages 1 ms apart; events at i = 0, 5000, …, 25000 add 6 more, for
    // 7 events with the first.
    for (std::uint64_t i = 0; i < 30000; ++i) {
      Tick(w, 1'000 + static_cast<std::int64_t>(i) * 1'000'000, i);
      if (i % 5000 == 0) {
        Event(w, 1'000 + static_cast<std::int64_t>(i) * 1'000'000, v0::EPISODE_STATE_INTERVENTION);
      }
      // Tick's ASSERTs return only from the helper, so the test must stop on its own.
      if (HasFatalFailure()) return;
    }
    // The writer's scope ends before the file is read.
    ASSERT_TRUE(std::move(w).finish().has_value());
  }
  const std::string file = read_file(path_);
  ASSERT_GE(file.size(), 2 * kMagic.size());
  ASSERT_EQ(file.substr(0, 8), kMagic);
  ASSERT_EQ(file.substr(file.size() - 8), kMagic);

  std::size_t end = 0;
  // Records start after the leading magic, and they must end exactly where the trailing magic
  // begins.
  const auto records = SplitRecords(std::string_view(file).substr(0, file.size() - 8), 8, &end);
  ASSERT_EQ(end, file.size() - 8);
  ASSERT_GE(records.size(), 3u);

  // Header, then the clock anchor before any message.
  Cursor header(records[0].body);
  ASSERT_EQ(records[0].op, 0x01);
  // The header's first string is empty and the second names the library.
  EXPECT_EQ(header.str(), "");
  EXPECT_EQ(header.str(), "ostrel-sidecar");
  ASSERT_EQ(records[1].op, 0x0c);
  Cursor meta(records[1].body);
  EXPECT_EQ(meta.str(), "ostrel/clock_anchor");
  EXPECT_EQ(meta.str_map(), (std::map<std::string, std::string>{
                                {"monotonic_ns", "0"}, {"unix_ns", "1700000000123456789"}}));

  DataSection d = ReadDataSection(file, records);
  ASSERT_TRUE(d.data_end.has_value());
  Cursor de(d.data_end->body);
  // The data end CRC covers every byte from the start of the file up to the data end record's
  // opcode.
  EXPECT_EQ(de.num<std::uint32_t>(), Crc(std::string_view(file).substr(0, d.data_end->offset)));

  // Chunks close once they reach 1 MiB, not later than one message after.
  ASSERT_GE(d.chunks.size(), 4u);
  // Every chunk but the last reached 1 MiB and was closed by the message that crossed it, so it
  // overshoots by less than one message record.
  for (std::size_t i = 0; i + 1 < d.chunk_uncompressed.size(); ++i) {
    EXPECT_GE(d.chunk_uncompressed[i], kChunkSize) << i;
    EXPECT_LT(d.chunk_uncompressed[i], kChunkSize + d.max_message_record) << i;
  }
  // The last chunk is closed by finish() before it reaches the threshold.
  EXPECT_LT(d.chunk_uncompressed.back(), kChunkSize);

  // Schemas and channels: created on first use, one per message type, every
  // schema carrying the whole descriptor set.
  const auto set = types::descriptor_set();
  // Every schema carries the full descriptor set rather than only its own type's descriptor.
  const std::string set_bytes(reinterpret_cast<const char*>(set.data()), set.size());
  using SchemaMap = std::map<std::uint16_t, std::pair<std::string, std::string>>;
  // Ids follow first use: the event, then the first tick's observation, then its action.
  EXPECT_EQ(d.schemas, (SchemaMap{{1, {"ostrel.v0.EpisodeEvent", "protobuf"}},
                                  {2, {"ostrel.v0.ObservationUpdate", "protobuf"}},
                                  {3, {"ostrel.v0.ActionChunk", "protobuf"}}}));
  for (const auto& [id, data] : d.schema_data) EXPECT_TRUE(data == set_bytes) << id;
  using ChannelMap = std::map<std::uint16_t, std::pair<std::string, std::uint16_t>>;
  EXPECT_EQ(d.channels, (ChannelMap{{1, {"/ostrel/events", 1}},
                                    {2, {"/ostrel/observations", 2}},
                                    {3, {"/ostrel/actions", 3}}}));

  // Messages: what was written, in order, sequenced from 0 per topic.
  ASSERT_EQ(d.messages.size(), written_.size());
  // Missing topics start their counter at 0 through the map default.
  std::map<std::string, std::uint32_t> next_seq;
  for (std::size_t i = 0; i < written_.size(); ++i) {
    const Msg& m = d.messages[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(d.channels[m.channel].first, written_[i].topic);
    EXPECT_EQ(m.sequence, next_seq[written_[i].topic]++);
    // Negative times are written as 0: the event at -5 expects log and publish times of 0.
    const std::uint64_t t = written_[i].t > 0 ? written_[i].t : 0;
    EXPECT_EQ(m.log_time, t);
    EXPECT_EQ(m.publish_time, t);
    EXPECT_TRUE(m.data == written_[i].bytes);
    // Stops at the first mismatch rather than reporting tens of thousands.
    if (HasFailure()) break;
  }

  // Summary: repeated schemas and channels, statistics, chunk and metadata
  // indexes, grouped by opcode and located by the summary offsets.
  Cursor footer(records.back().body);
  // Footer body: summary start, summary offset start, then the summary CRC.
  ASSERT_EQ(records.back().op, 0x02);
  const auto summary_start = footer.num<std::uint64_t>();
  const auto summary_offset_start = footer.num<std::uint64_t>();
  const auto summary_crc = footer.num<std::uint32_t>();
  // The summary begins right after the data end record.
  EXPECT_EQ(summary_start, d.data_end->offset + d.data_end->size());
  // The CRC runs from the summary start through the footer's opcode (1), length (8) and two
  // offsets (16), leaving out only the CRC field itself.
  EXPECT_EQ(summary_crc, Crc(std::string_view(file).substr(
                             summary_start, records.back().offset + 1 + 8 + 16 - summary_start)));

  std::map<std::uint8_t, std::pair<std::uint64_t, std::uint64_t>> groups;  // op -> (start, len)
  std::map<std::uint8_t, std::vector<Record>> summary;
  for (const Record& r : records) {
    // Data section records and the footer are skipped; everything else lies in the summary.
    if (r.offset < summary_start || r.op == 0x02) continue;
    // Records before the summary offset section belong to groups, and each opcode's group must be
    // one contiguous run.
    if (r.offset < summary_offset_start) {
      auto& g = summary[r.op];
      if (!g.empty()) {
        EXPECT_EQ(g.back().offset + g.back().size(), r.offset) << "group split";
      }
      g.push_back(r);
    } else {
      // Everything between the summary offset start and the footer must be summary offset records:
      // opcode, group start, group length.
      ASSERT_EQ(r.op, 0x0e);
      Cursor so(r.body);
      const auto op = so.num<std::uint8_t>();
      const auto start = so.num<std::uint64_t>();
      groups[op] = {start, so.num<std::uint64_t>()};
    }
  }
  // Exactly one offset record per group present.
  ASSERT_EQ(groups.size(), summary.size());
  for (const auto& [op, recs] : summary) {
    SCOPED_TRACE(int(op));
    EXPECT_EQ(groups[op].first, recs.front().offset);
    // A group's length spans from its first record's opcode to the end of its last record.
    EXPECT_EQ(groups[op].second, recs.back().offset + recs.back().size() - recs.front().offset);
  }
  ASSERT_EQ(summary[0x03].size(), 3u);
  ASSERT_EQ(summary[0x04].size(), 3u);
  for (const Record& r : summary[0x03]) {
    Cursor c(r.body);
    const auto id = c.num<std::uint16_t>();
    EXPECT_EQ(c.str(), d.schemas[id].first);
  }

  ASSERT_EQ(summary[0x0b].size(), 1u);
  // Statistics: message count, u16 schema count, u32 channel, attachment, metadata and chunk
  // counts, start and end times, then per-channel counts.
  Cursor stats(summary[0x0b][0].body);
  EXPECT_EQ(stats.num<std::uint64_t>(), written_.size());
  EXPECT_EQ(stats.num<std::uint16_t>(), 3);  // schemas
  EXPECT_EQ(stats.num<std::uint32_t>(), 3u);  // channels
  EXPECT_EQ(stats.num<std::uint32_t>(), 0u);  // attachments
  // Only the clock anchor was written as metadata.
  EXPECT_EQ(stats.num<std::uint32_t>(), 1u);  // metadata
  EXPECT_EQ(stats.num<std::uint32_t>(), d.chunks.size());
  EXPECT_EQ(stats.num<std::uint64_t>(), 0u);  // the event at -5
  // The last tick's action, at t + 1, is the latest message.
  EXPECT_EQ(stats.num<std::uint64_t>(), static_cast<std::uint64_t>(written_.back().t));
  Cursor counts(stats.bytes(stats.num<std::uint32_t>()));
  std::map<std::uint16_t, std::uint64_t> per_channel;
  while (counts.left() > 0) {
    const auto id = counts.num<std::uint16_t>();
    per_channel[id] = counts.num<std::uint64_t>();
  }
  // 7 events from the count above, and one observation and one action per tick.
  EXPECT_EQ(per_channel, (std::map<std::uint16_t, std::uint64_t>{{1, 7}, {2, 30000}, {3, 30000}}));

  ASSERT_EQ(summary[0x08].size(), d.chunks.size());
  for (std::size_t i = 0; i < d.chunks.size(); ++i) {
    SCOPED_TRACE(i);
    // Chunk index fields are read alongside the chunk's own body with a second cursor, so each
    // field is compared with its source.
    Cursor ci(summary[0x08][i].body);
    Cursor chunk(d.chunks[i].body);
    EXPECT_EQ(ci.num<std::uint64_t>(), chunk.num<std::uint64_t>());  // start time
    EXPECT_EQ(ci.num<std::uint64_t>(), chunk.num<std::uint64_t>());  // end time
    EXPECT_EQ(ci.num<std::uint64_t>(), d.chunks[i].offset);
    EXPECT_EQ(ci.num<std::uint64_t>(), d.chunks[i].size());
    // Channel id to message index offset, matching the offsets ReadChunk collected for this chunk.
    Cursor offsets(ci.bytes(ci.num<std::uint32_t>()));
    std::map<std::uint16_t, std::uint64_t> mi;
    while (offsets.left() > 0) {
      const auto id = offsets.num<std::uint16_t>();
      mi[id] = offsets.num<std::uint64_t>();
    }
    EXPECT_EQ(mi, d.message_index_offsets[d.chunks[i].offset]);
    EXPECT_EQ(ci.num<std::uint64_t>(), d.message_index_lengths[d.chunks[i].offset]);
    EXPECT_EQ(ci.str(), "zstd");
    // Skips the CRC and compression name to reach the compressed size in the chunk body.
    const auto usize = chunk.num<std::uint64_t>();
    chunk.num<std::uint32_t>();
    chunk.str();
    EXPECT_EQ(ci.num<std::uint64_t>(), chunk.num<std::uint64_t>());  // compressed size
    EXPECT_EQ(ci.num<std::uint64_t>(), usize);
    EXPECT_TRUE(ci.ok());
  }

  ASSERT_EQ(summary[0x0d].size(), 1u);
  Cursor mi(summary[0x0d][0].body);
  // The one metadata index points at the clock anchor, the record right after the header.
  EXPECT_EQ(mi.num<std::uint64_t>(), records[1].offset);
  EXPECT_EQ(mi.num<std::uint64_t>(), records[1].size());
  EXPECT_EQ(mi.str(), "ostrel/clock_anchor");
}

// With only events there is one schema and one channel, both id 1, and sequences run 0, 1, 2.
TEST_F(McapRecTest, EventsOnlyEpisodeHasOneChannelAndOneSchema) {
  {
    McapEpisodeWriter w = Create();
    for (int i = 0; i < 3; ++i) Event(w, 10 + i, v0::EPISODE_STATE_RUNNING);
    ASSERT_TRUE(std::move(w).finish().has_value());
  }
  const std::string file = read_file(path_);
  std::size_t end = 0;
  const auto records = SplitRecords(std::string_view(file).substr(0, file.size() - 8), 8, &end);
  DataSection d = ReadDataSection(file, records);
  EXPECT_EQ(d.schemas.size(), 1u);
  EXPECT_EQ(d.channels.size(), 1u);
  EXPECT_EQ(d.channels[1].first, "/ostrel/events");
  ASSERT_EQ(d.messages.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(d.messages[i].sequence, i);
}

TEST_F(McapRecTest, TopicsSharingAMessageTypeShareOneSchema) {
  {
    McapEpisodeWriter w = Create();
    const std::uint8_t bytes[] = {0x08, 0x01};
    // Two topics of one type share schema 1; /a becomes channel 1 and /b channel 2, and /a's
    // second message has sequence 1.
    ASSERT_TRUE(w.write_message("/a", "ostrel.v0.Span", 5, bytes).has_value());
    ASSERT_TRUE(w.write_message("/b", "ostrel.v0.Span", 6, bytes).has_value());
    ASSERT_TRUE(w.write_message("/a", "ostrel.v0.Span", 7, bytes).has_value());
    ASSERT_TRUE(std::move(w).finish().has_value());
  }
  const std::string file = read_file(path_);
  std::size_t end = 0;
  DataSection d =
      ReadDataSection(file, SplitRecords(std::string_view(file).substr(0, file.size() - 8), 8, &end));
  EXPECT_EQ(d.schemas.size(), 1u);
  ASSERT_EQ(d.channels.size(), 2u);
  EXPECT_EQ(d.channels[2].second, 1);
  ASSERT_EQ(d.messages.size(), 3u);
  EXPECT_EQ(d.messages[2].channel, 1);
  EXPECT_EQ(d.messages[2].sequence, 1u);
}

TEST_F(McapRecTest, EmptyEpisodeStillHasTheClockAnchorAndAValidSummary) {
  // finish() is called on the temporary; a negative monotonic time must still be recorded as "-3".
  ASSERT_TRUE(Create(-3, 42).finish().has_value());
  const std::string file = read_file(path_);
  ASSERT_EQ(file.substr(file.size() - 8), kMagic);
  std::size_t end = 0;
  const auto records = SplitRecords(std::string_view(file).substr(0, file.size() - 8), 8, &end);
  ASSERT_EQ(end, file.size() - 8);
  ASSERT_EQ(records[1].op, 0x0c);
  Cursor meta(records[1].body);
  // Skips the metadata name to reach the map.
  meta.str();
  EXPECT_EQ(meta.str_map(),
            (std::map<std::string, std::string>{{"monotonic_ns", "-3"}, {"unix_ns", "42"}}));
  DataSection d = ReadDataSection(file, records);
  EXPECT_TRUE(d.chunks.empty());
  // Even with no chunks, the data end record is written.
  EXPECT_TRUE(d.data_end.has_value());
}

// The declaration, when given, follows the clock anchor as a metadata record
// of its own, and the summary indexes both.
TEST_F(McapRecTest, RobotDeclarationFollowsTheClockAnchor) {
  // The declaration is stored as a string value in a metadata map.
  const std::string robot = R"({"name":"arm","actionSpace":{"jointPosition":{"joints":[{"name":"j1"}]}}})";
  auto w = McapEpisodeWriter::create(path_, 0, 42, robot);
  ASSERT_TRUE(w.has_value()) << w.error();
  ASSERT_TRUE(std::move(*w).finish().has_value());
  const std::string file = read_file(path_);
  std::size_t end = 0;
  const auto records = SplitRecords(std::string_view(file).substr(0, file.size() - 8), 8, &end);
  ASSERT_EQ(records[1].op, 0x0c);
  Cursor anchor(records[1].body);
  EXPECT_EQ(anchor.str(), "ostrel/clock_anchor");
  // Starting at index 2 puts the declaration, written after the anchor, into d.metadata.
  DataSection d = ReadDataSection(file, records);  // from the record after the anchor
  ASSERT_EQ(d.metadata.size(), 1u);
  Cursor declared(d.metadata[0].body);
  EXPECT_EQ(declared.str(), kRobotMetadata);
  EXPECT_EQ(declared.str_map(), (std::map<std::string, std::string>{{"robot_description", robot}}));
  std::size_t indexed = 0;
  // The loop covers the whole file, summary included: one index for the anchor and one for the
  // declaration.
  for (const Record& r : records) indexed += r.op == 0x0d;  // Metadata Index
  EXPECT_EQ(indexed, 2u);
}

// Camera images travel on a topic per camera under a schema of their own,
// whose data is the image descriptor set; the protocol's schemas keep
// theirs. A metadata record written between messages is indexed.
TEST_F(McapRecTest, CameraImagesCarryTheImageSchema) {
  foxglove::CompressedImage image;
  image.mutable_timestamp()->set_seconds(1);
  image.set_frame_id("wrist");
  image.set_data(std::string("\xff\xd8\xff\xd9", 4));
  image.set_format("jpeg");
  {
    McapEpisodeWriter w = Create();
    Event(w, 5, v0::EPISODE_STATE_RUNNING);
    // The camera name becomes a topic under /ostrel/cameras/, and the passed time is the log time.
    ASSERT_TRUE(w.write_image("wrist", image, 1'000'000'000).has_value());
    ASSERT_TRUE(w.write_image("top", image, 1'000'000'001).has_value());
    ASSERT_TRUE(w.write_image("wrist", image, 1'100'000'000).has_value());
    const std::pair<std::string, std::string> counts[] = {{"wrist", R"({"recorded":2,"dropped":1})"}};
    // Written after the images, this metadata record lies in the data section outside any chunk,
    // where ReadDataSection collects it.
    ASSERT_TRUE(w.write_metadata(kCameraFramesMetadata, counts).has_value());
    ASSERT_TRUE(std::move(w).finish().has_value());
  }
  const std::string file = read_file(path_);
  std::size_t end = 0;
  const auto records = SplitRecords(std::string_view(file).substr(0, file.size() - 8), 8, &end);
  DataSection d = ReadDataSection(file, records);
  using SchemaMap = std::map<std::uint16_t, std::pair<std::string, std::string>>;
  EXPECT_EQ(d.schemas, (SchemaMap{{1, {"ostrel.v0.EpisodeEvent", "protobuf"}},
                                  {2, {"foxglove.CompressedImage", "protobuf"}}}));
  const auto bytes_of = [](std::span<const std::uint8_t> set) {
    return std::string(reinterpret_cast<const char*>(set.data()), set.size());
  };
  EXPECT_TRUE(d.schema_data[1] == bytes_of(types::descriptor_set()));
  EXPECT_TRUE(d.schema_data[2] == bytes_of(types::image_descriptor_set()));
  using ChannelMap = std::map<std::uint16_t, std::pair<std::string, std::uint16_t>>;
  EXPECT_EQ(d.channels, (ChannelMap{{1, {"/ostrel/events", 1}},
                                    {2, {"/ostrel/cameras/wrist", 2}},
                                    {3, {"/ostrel/cameras/top", 2}}}));
  ASSERT_EQ(d.messages.size(), 4u);
  // The fourth message is the second wrist image: channel 2, sequence 1.
  EXPECT_EQ(d.messages[3].channel, 2);
  EXPECT_EQ(d.messages[3].sequence, 1u);
  EXPECT_EQ(d.messages[3].log_time, 1'100'000'000u);
  EXPECT_TRUE(d.messages[3].data == image.SerializeAsString());

  ASSERT_EQ(d.metadata.size(), 1u);
  Cursor counts(d.metadata[0].body);
  EXPECT_EQ(counts.str(), kCameraFramesMetadata);
  EXPECT_EQ(counts.str_map(),
            (std::map<std::string, std::string>{{"wrist", R"({"recorded":2,"dropped":1})"}}));
  std::size_t indexed = 0;
  for (const Record& r : records) indexed += r.op == 0x0d;  // Metadata Index
  EXPECT_EQ(indexed, 2u);
}

TEST_F(McapRecTest, UnfinishedFileHoldsOnlyCompleteChunks) {
  std::size_t messages = 0;
  {
    McapEpisodeWriter w = Create();
    // 24000 messages, and the writer is dropped without finish().
    for (std::uint64_t i = 0; i < 12000; ++i) Tick(w, static_cast<std::int64_t>(i) * 1000, i);
    messages = written_.size();
    // Dropped without finish(), as when the process dies.
  }
  const std::string file = read_file(path_);
  std::size_t end = 0;
  // No trailing magic here, so the whole file is split, and end must reach the file's end: no
  // record is cut off.
  const auto records = SplitRecords(file, 8, &end);
  EXPECT_EQ(end, file.size()) << "a record was cut";
  DataSection d = ReadDataSection(file, records);
  EXPECT_FALSE(d.data_end.has_value());
  ASSERT_GE(d.chunks.size(), 1u);
  // Only the open chunk is missing: less than a chunk's worth of messages.
  EXPECT_LT(messages - d.messages.size(), kChunkSize / 60);
  EXPECT_GT(messages, d.messages.size());
  // What survives is a prefix of written_, byte for byte and in order.
  for (std::size_t i = 0; i < d.messages.size(); ++i) {
    ASSERT_TRUE(d.messages[i].data == written_[i].bytes) << i;
  }
}

TEST_F(McapRecTest, FailedWriteStopsTheWriterAndTheFileNeverLooksComplete) {
  // Runs in a child process whose file size limit is 300 KiB, so a write past it fails with "File
  // too large".
  const std::string result = RunInChild({.max_file_size = 300 * 1024}, [&]() -> std::string {
    auto w = McapEpisodeWriter::create(path_, 0, 0);
    if (!w) return "create: " + w.error().message();
    const auto observation = [&](std::uint64_t i) {
      v0::ObservationUpdate obs;
      obs.set_t_ns(static_cast<std::int64_t>(i));
      for (int j = 0; j < 7; ++j) obs.mutable_proprio()->add_joint_pos(noise_(rng_));
      return w->write_observation(obs);
    };
    // The first chunk fails to write; every later call says so.
    std::string first_error;
    std::uint64_t i = 0;
    // Writes until the first failure; the bound only keeps the loop finite.
    for (; i < 50'000'000 && first_error.empty(); ++i) {
      if (auto r = observation(i); !r) first_error = r.error().message();
    }
    // One more write after the failure must also fail.
    const bool refused = !observation(i);
    // finish() reports the stored error instead of completing the file.
    auto done = std::move(*w).finish();
    return first_error + "|" + (refused ? "later writes refused" : "later writes accepted") + "|" +
           (done ? std::string("finished") : done.error().message());
  });
  EXPECT_EQ(result,
            "mcap: write failed: File too large|later writes refused|"
            "mcap: write failed: File too large");
  const std::string file = read_file(path_);
  EXPECT_LE(file.size(), 300u * 1024);
  // The file lacks the trailing magic, so it never looks finished.
  EXPECT_NE(file.substr(file.size() - 8), kMagic);
}

// The start and end times of each chunk, in file order, of a whole file.
std::vector<std::pair<std::uint64_t, std::uint64_t>> ChunkTimes(const std::string& file) {
  // Takes a finished file, stripping its trailing magic, and reads only each chunk body's first
  // two fields.
  std::size_t end = 0;
  const auto records = SplitRecords(std::string_view(file).substr(0, file.size() - 8), 8, &end);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> times;
  for (const Record& r : records) {
    if (r.op != 0x06) continue;
    Cursor c(r.body);
    const auto start = c.num<std::uint64_t>();
    times.emplace_back(start, c.num<std::uint64_t>());
  }
  return times;
}

// With a clock, a chunk also closes once its oldest message is a second old,
// when the owner looks, whether or not another message came; its age runs
// from the earlier of its first message's arrival and its smallest log time.
TEST_F(McapRecTest, ChunksCloseWhenTheirOldestMessageIsASecondOld) {
  // The manual clock starts at 10 s, so the first event's arrival time is 10 s.
  constexpr std::int64_t kS = 1'000'000'000;
  auto clock = std::make_shared<types::ManualClock>(10 * kS);
  {
    McapEpisodeWriter w = McapEpisodeWriter::create(path_, 0, 0, {}, {.clock = clock}).value();
    struct Step {
      std::optional<std::int64_t> now;  // set the clock, then look
      std::optional<std::int64_t> event;  // write an event logged at this time
    };
    const Step steps[] = {
        {.event = 10 * kS},                      // chunk 1 opens at 10 s
        {.now = 11 * kS - 1},                    // not yet a second old
        {.event = 11 * kS - 1},
        {.now = 11 * kS},                        // closes chunk 1
        {.now = 20 * kS},                        // nothing open: no empty chunk
        {.event = 15 * kS},                      // arrives at 20 s, logged 5 s earlier
        {.now = 20 * kS},                        // closes chunk 2 at once
        {.event = 30 * kS},                      // logged ahead: its arrival counts
        {.now = 21 * kS - 1},
        {.now = 21 * kS},                        // closes chunk 3
        {.event = 21 * kS + 1},                  // chunk 4, closed by finish
    };
    for (const Step& step : steps) {
      if (step.now) {
        clock->set(*step.now);
        // Time-based closing happens only when close_chunk_if_due() is called.
        ASSERT_TRUE(w.close_chunk_if_due().has_value());
      }
      if (step.event) Event(w, *step.event, v0::EPISODE_STATE_RUNNING);
    }
    ASSERT_TRUE(std::move(w).finish().has_value());
  }
  const auto s = [](std::int64_t t) { return static_cast<std::uint64_t>(t); };
  using Times = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // Chunk 2 closes at 20 s because its age runs from its 15 s log time; chunk 3 runs from its 20 s
  // arrival, so it closes at 21 s, not 31 s. Chunk times therefore need not rise across chunks.
  EXPECT_EQ(ChunkTimes(read_file(path_)), (Times{{s(10 * kS), s(11 * kS - 1)},
                                                 {s(15 * kS), s(15 * kS)},
                                                 {s(30 * kS), s(30 * kS)},
                                                 {s(21 * kS + 1), s(21 * kS + 1)}}));
}

TEST_F(McapRecTest, CreateAndUseErrorsAreReported) {
  // A missing directory fails create with an Io error carrying the system's message.
  auto missing = McapEpisodeWriter::create(dir_ / "no-such-dir" / "ep.mcap", 0, 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is<SidecarError::Io>());
  EXPECT_EQ(missing.error().message(), "io: No such file or directory");

  McapEpisodeWriter w = Create();
  McapEpisodeWriter moved = std::move(w);
  // finish() consumes the moved-to writer, and any later write on it is refused with a "finished"
  // error.
  ASSERT_TRUE(std::move(moved).finish().has_value());
  v0::EpisodeEvent e;
  auto late = moved.write_event(e);  // NOLINT(bugprone-use-after-move): the point
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "mcap: the writer is finished");
}

}  // namespace
}  // namespace ostrel::sidecar
