/*
 * Records one episode into an MCAP file through McapWriter and keeps the per-topic bookkeeping
 * that the writer itself does not track. create truncates the file, writes the clock anchor and
 * optional robot metadata, flushes them, and only then builds the Impl. Every write_* call
 * resolves its topic through Impl::channel_for, which adds the schema and channel on a topic's
 * first message and hands out sequence numbers. When the chunk policy has a clock, arriving()
 * stamps the first message of each chunk and close_chunk_if_due closes the chunk once max_age_ns
 * has passed. finish moves impl_ out, so every later call returns "the writer is finished".
 */
#include "ostrel/sidecar/mcaprec.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <zstd.h>

#include "fileio.h"
#include "mcap_writer.h"
#include "ostrel/types/descriptor_pool.h"

namespace ostrel::sidecar {

using internal::McapWriter;

// Per-episode state behind McapEpisodeWriter; a null impl_ (after finish or a move) is what every
// public method checks first.
struct McapEpisodeWriter::Impl {
  struct Topic {
    std::string topic;
    std::uint16_t channel_id;
    // The sequence number the topic's next message gets; channel_for returns it and increments it
    // in one step.
    std::uint32_t next_sequence;
  };
  std::unique_ptr<McapWriter> writer;
  std::filesystem::path dir;  // synced at finish: the file's entry is new
  std::shared_ptr<const types::Clock> clock;  // null: no age rule
  std::int64_t max_age_ns = 0;
  // Meaningful only while the open chunk holds messages; chunk_due_ns reads it together with the
  // chunk's smallest log time.
  std::int64_t chunk_opened_ns = 0;  // when the open chunk's first message arrived
  // Three topics and a few cameras: a linear scan beats any map here.
  std::vector<Topic> topics;
  // Schema names already added with their ids, so several topics (for example one per camera)
  // share one schema record.
  std::vector<std::pair<std::string, std::uint16_t>> schemas;

  // The topic's channel and the sequence number for its next message; a
  // topic's first message adds its schema (once per name) and channel.
  std::expected<std::pair<std::uint16_t, std::uint32_t>, SidecarError> channel_for(
      std::string_view topic, std::string_view schema_name, std::span<const std::uint8_t> schema_data) {
    // A known topic returns its channel and the post-incremented sequence: next_sequence 3 returns
    // 3 and stores 4.
    for (auto& t : topics) {
      if (t.topic == topic) return std::pair{t.channel_id, t.next_sequence++};
    }
    // 0 marks "not found", since the writer assigns schema ids from 1.
    std::uint16_t schema_id = 0;
    for (const auto& [name, id] : schemas) {
      // Names are appended only when absent, so at most one entry matches and the loop needs no
      // early exit.
      if (name == schema_name) schema_id = id;
    }
    if (schema_id == 0) {
      auto added = writer->add_schema(schema_name, "protobuf", schema_data);
      if (!added) return std::unexpected(SidecarError::Mcap{std::move(added.error())});
      schema_id = *added;
      schemas.emplace_back(std::string(schema_name), schema_id);
    }
    auto channel = writer->add_channel(schema_id, topic, "protobuf");
    if (!channel) return std::unexpected(SidecarError::Mcap{std::move(channel.error())});
    // The new topic is stored with 1 because this call returns sequence 0 for its first message.
    topics.push_back({std::string(topic), *channel, 1});
    return std::pair{*channel, std::uint32_t{0}};
  }

  // A message is about to go into the chunk: the first one starts its age.
  void arriving() {
    // Stamped only while the chunk is empty, so later messages in the same chunk do not restart
    // its age; without a clock nothing is stamped.
    if (clock && !writer->chunk_has_messages()) chunk_opened_ns = clock->stamp_now().first;
  }
};

namespace {

// Session time starts at 0; anything at or before it is logged at 0.
std::uint64_t log_time(std::int64_t t_ns) {
  // Clamps so the cast to unsigned never wraps: -5 and 0 both give 0, 7 gives 7.
  return t_ns > 0 ? static_cast<std::uint64_t>(t_ns) : 0;
}

}  // namespace

McapEpisodeWriter::McapEpisodeWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete; a moved-from episode writer holds a null impl_ and rejects
// every call.
McapEpisodeWriter::McapEpisodeWriter(McapEpisodeWriter&&) noexcept = default;
McapEpisodeWriter& McapEpisodeWriter::operator=(McapEpisodeWriter&&) noexcept = default;
McapEpisodeWriter::~McapEpisodeWriter() = default;

std::expected<McapEpisodeWriter, SidecarError> McapEpisodeWriter::create(
    const std::filesystem::path& path, std::int64_t anchor_monotonic_ns,
    std::int64_t anchor_unix_ns, std::string_view robot_json, ChunkPolicy policy) {
  // O_TRUNC empties any existing file at the path, as McapWriter::open requires an empty file.
  internal::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return std::unexpected(SidecarError::from_errno());

  McapWriter::Options options;
  options.profile = "";
  options.library = "ostrel-sidecar";
  options.chunk_size = std::size_t{1} << 20;
  options.zstd_level = ZSTD_CLEVEL_DEFAULT;
  options.before_chunk_write_for_testing = std::move(policy.before_chunk_write_for_testing);
  auto writer = McapWriter::open(std::move(fd), std::move(options));
  // On this and every later failure the partly written file stays on disk; destroying the
  // McapWriter closes it without a footer.
  if (!writer) return std::unexpected(SidecarError::Mcap{std::move(writer.error())});

  // Metadata values are strings, so both anchor times go in as decimal text.
  const std::pair<std::string, std::string> anchor[] = {
      {"monotonic_ns", std::to_string(anchor_monotonic_ns)},
      {"unix_ns", std::to_string(anchor_unix_ns)},
  };
  // Written before any message, so the anchor sits at the start of the data section; the open
  // chunk is still empty here.
  if (auto s = (*writer)->write_metadata(kClockAnchorMetadata, anchor); !s) {
    return std::unexpected(SidecarError::Mcap{std::move(s.error())});
  }
  // An empty robot description writes no robot metadata record at all.
  if (!robot_json.empty()) {
    const std::pair<std::string, std::string> robot[] = {{"robot_description", std::string(robot_json)}};
    if (auto s = (*writer)->write_metadata(kRobotMetadata, robot); !s) {
      return std::unexpected(SidecarError::Mcap{std::move(s.error())});
    }
  }
  // The header and the anchor reach the file now, so even an episode that
  // dies before its first chunk leaves a recognisable file.
  if (auto s = (*writer)->flush(); !s) {
    return std::unexpected(SidecarError::Mcap{std::move(s.error())});
  }
  auto impl = std::make_unique<Impl>();
  impl->writer = std::move(*writer);
  // Kept for finish, which syncs the directory that holds the new file's entry.
  impl->dir = path.parent_path();
  impl->clock = std::move(policy.clock);
  impl->max_age_ns = policy.max_age_ns;
  return McapEpisodeWriter(std::move(impl));
}

std::expected<void, SidecarError> McapEpisodeWriter::write_event(const v0::EpisodeEvent& event) {
  // Events, actions and observations all carry the main descriptor set as schema data; it is
  // written only on the first message of a new schema name.
  return write_proto(kEventsTopic, "ostrel.v0.EpisodeEvent", types::descriptor_set(), event, event.t_ns());
}

std::expected<void, SidecarError> McapEpisodeWriter::write_action(const v0::ActionChunk& chunk) {
  return write_proto(kActionsTopic, "ostrel.v0.ActionChunk", types::descriptor_set(), chunk,
                     chunk.t_emitted_ns());
}

std::expected<void, SidecarError> McapEpisodeWriter::write_observation(
    const v0::ObservationUpdate& update) {
  return write_proto(kObservationsTopic, "ostrel.v0.ObservationUpdate", types::descriptor_set(), update,
                     update.t_ns());
}

std::expected<void, SidecarError> McapEpisodeWriter::write_image(std::string_view camera,
                                                                 const foxglove::CompressedImage& image,
                                                                 std::int64_t t_ns) {
  // Each camera becomes its own topic and channel, all sharing the single kImageSchema schema
  // record.
  std::string topic(kCameraTopicPrefix);
  topic += camera;
  return write_proto(topic, kImageSchema, types::image_descriptor_set(), image, t_ns);
}

std::expected<void, SidecarError> McapEpisodeWriter::write_metadata(
    std::string_view name, std::span<const std::pair<std::string, std::string>> entries) {
  if (!impl_) return std::unexpected(SidecarError::Mcap{"the writer is finished"});
  // The MCAP writer closes the open chunk before a metadata record, so metadata written
  // mid-episode ends the current chunk early.
  if (auto s = impl_->writer->write_metadata(name, entries); !s) {
    return std::unexpected(SidecarError::Mcap{std::move(s.error())});
  }
  return {};
}

std::expected<void, SidecarError> McapEpisodeWriter::write_proto(
    std::string_view topic, std::string_view schema_name, std::span<const std::uint8_t> schema_data,
    const google::protobuf::MessageLite& message, std::int64_t log_time_ns) {
  if (!impl_) return std::unexpected(SidecarError::Mcap{"the writer is finished"});
  // ByteSizeLong also caches the sub-message sizes that SerializeWithCachedSizesToArray relies on
  // in the fill callback.
  const std::size_t size = message.ByteSizeLong();
  // Sizes above INT32_MAX are refused before any channel or schema is added for the topic.
  if (size > static_cast<std::size_t>(INT32_MAX)) {
    return std::unexpected(SidecarError::Transcode{"cannot encode " + std::string(schema_name) +
                                                   ": larger than 2 GiB"});
  }
  // Resolved before arriving(), so a failure to add the schema or channel neither stamps the chunk
  // nor writes anything.
  auto slot = impl_->channel_for(topic, schema_name, schema_data);
  if (!slot) return std::unexpected(std::move(slot.error()));
  // Encoded straight into the chunk: ByteSizeLong above cached the sizes.
  const std::uint64_t t = log_time(log_time_ns);
  // Must run before the write: afterwards chunk_has_messages() is already true and the chunk's age
  // would never start.
  impl_->arriving();
  // The same session time serves as both log time and publish time.
  auto s = impl_->writer->write_message_with(
      slot->first, slot->second, t, t, size,
      [&](std::uint8_t* p) { message.SerializeWithCachedSizesToArray(p); });
  if (!s) return std::unexpected(SidecarError::Mcap{std::move(s.error())});
  return {};
}

std::expected<void, SidecarError> McapEpisodeWriter::write_message(
    std::string_view topic, std::string_view schema_name, std::int64_t log_time_ns,
    std::span<const std::uint8_t> bytes) {
  if (!impl_) return std::unexpected(SidecarError::Mcap{"the writer is finished"});
  // Takes bytes already encoded; the schema data is always the main descriptor set, whatever
  // schema_name is given.
  auto slot = impl_->channel_for(topic, schema_name, types::descriptor_set());
  if (!slot) return std::unexpected(std::move(slot.error()));
  const std::uint64_t t = log_time(log_time_ns);
  impl_->arriving();
  if (auto s = impl_->writer->write_message(slot->first, slot->second, t, t, bytes); !s) {
    return std::unexpected(SidecarError::Mcap{std::move(s.error())});
  }
  return {};
}

std::optional<std::int64_t> McapEpisodeWriter::chunk_due_ns() const {
  // No deadline without a clock or while the open chunk is empty.
  if (!impl_ || !impl_->clock || !impl_->writer->chunk_has_messages()) return std::nullopt;
  std::int64_t oldest = impl_->chunk_opened_ns;
  const std::uint64_t first_logged = impl_->writer->chunk_start_time();
  // The earlier of the arrival stamp and the smallest log time wins: arrival 1000, smallest log
  // time 800, max age 500 gives 1300. The check keeps the cast within int64.
  if (first_logged <= static_cast<std::uint64_t>(INT64_MAX)) oldest = std::min(oldest, static_cast<std::int64_t>(first_logged));
  return oldest + impl_->max_age_ns;
}

std::expected<void, SidecarError> McapEpisodeWriter::close_chunk_if_due() {
  if (!impl_) return std::unexpected(SidecarError::Mcap{"the writer is finished"});
  const std::optional<std::int64_t> due = chunk_due_ns();
  // Not yet due, or nothing to age: returns success without closing anything.
  if (!due || impl_->clock->stamp_now().first < *due) return {};
  if (auto s = impl_->writer->close_chunk(); !s) return std::unexpected(SidecarError::Mcap{std::move(s.error())});
  return {};
}

std::expected<void, SidecarError> McapEpisodeWriter::finish() && {
  if (!impl_) return std::unexpected(SidecarError::Mcap{"the writer is finished"});
  // impl_ is emptied before finishing, so even a failed finish leaves the episode writer finished;
  // the Impl and its file are released on return.
  std::unique_ptr<Impl> impl = std::move(impl_);
  if (auto s = impl->writer->finish(); !s) {
    return std::unexpected(SidecarError::Mcap{std::move(s.error())});
  }
  // Reached only after a successful finish; a directory sync error is reported as Io.
  if (auto ec = internal::sync_dir(impl->dir)) return std::unexpected(SidecarError::Io{ec});
  return {};
}

}  // namespace ostrel::sidecar
