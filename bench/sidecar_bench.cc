// Episode recording throughput.
//
//   OSTREL_PYTHON=.venv/bin/python sidecar_bench
//
// One realistic episode stream of 100k ticks: per tick one ActionChunk with a
// 7-value action and one ObservationUpdate (7 joint positions and
// velocities, gripper), plus an episode event every 500 ticks. The same
// serialized bytes go through:
//   BM_McapEpisode        McapEpisodeWriter: create, write_action /
//                         write_observation / write_event (encoding
//                         included), finish (summary, footer, close);
//   BM_McapEncoded        the same with pre-encoded messages (write_message);
//   BM_ZstdCompress       ZSTD_compress at the default level over the
//                         message bytes, in 1 MiB blocks;
//   BM_ZstdRecords        ZSTD_compress at the default level over the very
//                         bytes the writer compresses: each chunk's records
//                         (message records with their headers, schemas,
//                         channels), taken from the writer's own file, one
//                         call per chunk;
//   BM_WriterVsZstd       BM_McapEpisode, BM_McapEncoded and BM_ZstdRecords
//                         in turn in one loop, as ratios (see there): the
//                         figures to quote on a shared machine;
//   BM_PythonMcapWriter   the Python `mcap` package's Writer (zstd chunks of
//                         1 MiB) on the same messages, timed inside Python.
// Bytes/s counts the serialized message bytes, so every row's rate is of
// the same work. CPU time is the whole process's for the writer and, as
// "caller", the writing thread's alone (the writer compresses and writes on
// the thread that calls it). The summary printed at the end gives the writer
// against zstd on the record bytes (target >= 0.95) and against Python
// (target >= 5).
// BM_ChunkAge100Hz / BM_ChunkAge1kHz: the file size of the same kind of
// stream at 100 Hz and 1 kHz when chunks close at 1 MiB only, and when they
// also close once their oldest message is 1 s old (compression ratio =
// message bytes / file bytes).
// The Python run uses $OSTREL_PYTHON, else .venv/bin/python, else python3; it
// is skipped with a message when that interpreter has no `mcap`.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "ostrel/sidecar/mcaprec.h"
#include "ostrel/types/descriptor_pool.h"
#include "ostrel/types/time.h"

namespace ostrel::sidecar {
namespace {

constexpr int kTicks = 100'000;
constexpr std::int64_t kTickNs = 10'000'000;  // 100 Hz

enum Topic : std::uint8_t { kEvents = 0, kActions = 1, kObservations = 2 };

struct Encoded {
  Topic topic;
  std::int64_t t;
  std::string bytes;
};

struct Stream {
  std::vector<v0::EpisodeEvent> events;
  std::vector<v0::ActionChunk> actions;
  std::vector<v0::ObservationUpdate> observations;
  std::vector<Encoded> encoded;  // in write order
  std::size_t total_bytes = 0;
};

const Stream& TheStream() {
  static const Stream stream = [] {
    Stream s;
    std::mt19937_64 rng(42);
    std::normal_distribution<double> noise(0.0, 1e-3);
    for (int i = 0; i < kTicks; ++i) {
      const std::int64_t t = 1'000'000 + i * kTickNs;
      if (i % 500 == 0) {
        v0::EpisodeEvent e;
        e.set_t_ns(t);
        e.set_episode_id("ep-0123456789abcdef0123456789abcdef");
        if ((i / 500) % 2 == 0) {
          e.mutable_gate()->set_from(v0::GATE_MODE_PASSTHROUGH);
          e.mutable_gate()->set_to(v0::GATE_MODE_INTERVENTION);
          e.mutable_gate()->set_reason("claim granted");
        } else {
          e.mutable_lease()->set_kind(v0::LEASE_EVENT_KIND_HANDED_OFF);
          e.mutable_lease()->mutable_lease()->set_lease_id("lease-" + std::to_string(i));
          e.mutable_lease()->mutable_lease()->set_t_acquired_ns(t);
        }
        s.encoded.push_back({kEvents, t, e.SerializeAsString()});
        s.events.push_back(std::move(e));
      }
      v0::ObservationUpdate obs;
      obs.set_t_ns(t);
      auto* p = obs.mutable_proprio();
      for (int j = 0; j < 7; ++j) {
        const double phase = 0.001 * i + j;
        p->add_joint_pos(std::sin(phase) + noise(rng));
        p->add_joint_vel(std::cos(phase) + noise(rng));
      }
      p->set_gripper(0.04 + noise(rng));
      s.encoded.push_back({kObservations, t, obs.SerializeAsString()});
      s.observations.push_back(std::move(obs));

      v0::ActionChunk a;
      a.set_t_emitted_ns(t + 250'000);
      a.set_t_obs_ns(t);
      a.set_seq(static_cast<std::uint64_t>(i));
      a.set_source_id("ostrel.gate");
      a.mutable_provenance()->set_kind(v0::PROVENANCE_KIND_POLICY);
      auto* values = a.add_actions()->mutable_joint_position();
      for (int j = 0; j < 7; ++j) values->add_values(std::sin(0.001 * (i + 1) + j) + noise(rng));
      s.encoded.push_back({kActions, t + 250'000, a.SerializeAsString()});
      s.actions.push_back(std::move(a));
    }
    for (const auto& e : s.encoded) s.total_bytes += e.bytes.size();
    return s;
  }();
  return stream;
}

std::filesystem::path ScratchDir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostrel-bench-XXXXXX").string();
    return std::filesystem::path(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

// Throughput of each run by wall time and by CPU time: the machine may be
// shared, and CPU time is what the work itself costs. `cpu` is the whole
// process's, `caller` the timing thread's alone.
struct Throughput {
  double wall;
  double cpu;
  double caller;
};
std::map<std::string, Throughput> g_throughput;

double CpuSeconds(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Timer {
  std::chrono::steady_clock::time_point wall0 = std::chrono::steady_clock::now();
  double cpu0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  double caller0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  double wall = 0;
  double cpu = 0;
  double caller = 0;

  void restart() {
    wall0 = std::chrono::steady_clock::now();
    cpu0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    caller0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  }
  void stop() {
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    cpu += CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    caller += CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - caller0;
  }
};

void Record(benchmark::State& state, const char* name, double wall, double cpu, double caller) {
  const Stream& s = TheStream();
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.encoded.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.total_bytes));
  const double bytes = static_cast<double>(s.total_bytes) * static_cast<double>(state.iterations());
  if (wall > 0 && cpu > 0 && caller > 0) g_throughput[name] = {bytes / wall, bytes / cpu, bytes / caller};
}

// Every episode writes a new file; removing the last run's file (and
// freeing its blocks) is not part of writing the next one.
void FreshFile(benchmark::State& state, const std::filesystem::path& path) {
  state.PauseTiming();
  std::error_code ec;
  std::filesystem::remove(path, ec);
  state.ResumeTiming();
}

// One episode of the stream through McapEpisodeWriter into `path`: as protos
// (write_action / write_observation / write_event, encoding included) or as
// the pre-encoded messages (write_message). False when a write failed.
bool WriteEpisode(const std::filesystem::path& path, bool pre_encoded) {
  static constexpr std::string_view kTopic[] = {kEventsTopic, kActionsTopic, kObservationsTopic};
  static constexpr std::string_view kSchema[] = {"ostrel.v0.EpisodeEvent", "ostrel.v0.ActionChunk",
                                                 "ostrel.v0.ObservationUpdate"};
  const Stream& s = TheStream();
  auto w = McapEpisodeWriter::create(path, 0, 1'700'000'000'000'000'000).value();
  std::size_t e = 0, a = 0, o = 0;
  for (const Encoded& m : s.encoded) {
    bool ok = false;
    if (pre_encoded) {
      const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(m.bytes.data()),
                                                m.bytes.size());
      ok = w.write_message(kTopic[m.topic], kSchema[m.topic], m.t, bytes).has_value();
    } else if (m.topic == kEvents) {
      ok = w.write_event(s.events[e++]).has_value();
    } else if (m.topic == kActions) {
      ok = w.write_action(s.actions[a++]).has_value();
    } else {
      ok = w.write_observation(s.observations[o++]).has_value();
    }
    if (!ok) return false;
  }
  return std::move(w).finish().has_value();
}

void McapEpisode(benchmark::State& state, bool pre_encoded, const char* name) {
  const auto path = ScratchDir() / (std::string(name) + ".mcap");
  Timer timer;
  for (auto _ : state) {
    FreshFile(state, path);
    timer.restart();
    if (!WriteEpisode(path, pre_encoded)) state.SkipWithError("write failed");
    timer.stop();
  }
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  Record(state, name, timer.wall, timer.cpu, timer.caller);
}
void BM_McapEpisode(benchmark::State& state) { McapEpisode(state, false, "mcap"); }
void BM_McapEncoded(benchmark::State& state) { McapEpisode(state, true, "mcap_encoded"); }
BENCHMARK(BM_McapEpisode)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_McapEncoded)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_ZstdCompress(benchmark::State& state) {
  const Stream& s = TheStream();
  std::string all;
  all.reserve(s.total_bytes);
  for (const auto& m : s.encoded) all += m.bytes;
  constexpr std::size_t kBlock = 1 << 20;
  std::string out(ZSTD_compressBound(kBlock), '\0');
  std::size_t compressed = 0;
  Timer timer;
  for (auto _ : state) {
    timer.restart();
    compressed = 0;
    for (std::size_t at = 0; at < all.size(); at += kBlock) {
      const std::size_t n = std::min(kBlock, all.size() - at);
      const std::size_t r =
          ZSTD_compress(out.data(), out.size(), all.data() + at, n, ZSTD_CLEVEL_DEFAULT);
      if (ZSTD_isError(r)) state.SkipWithError("zstd failed");
      compressed += r;
      benchmark::DoNotOptimize(out.data());
    }
    timer.stop();
  }
  state.counters["compressed_MB"] = static_cast<double>(compressed) / 1e6;
  Record(state, "zstd", timer.wall, timer.cpu, timer.caller);
}
BENCHMARK(BM_ZstdCompress)->Unit(benchmark::kMillisecond)->MinTime(3);

// The uncompressed records of every chunk of a file the writer wrote from
// the stream: exactly what it hands to zstd; and the total size of what zstd
// gave it back.
struct WrittenChunks {
  std::vector<std::string> records;
  std::size_t compressed_bytes = 0;
};
WrittenChunks ChunkRecords() {
  const auto path = ScratchDir() / "records.mcap";
  WriteEpisode(path, true);
  std::ifstream in(path, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  WrittenChunks chunks;
  const auto u64 = [&](std::size_t at) {
    std::uint64_t v;
    std::memcpy(&v, file.data() + at, 8);
    return v;
  };
  for (std::size_t at = 8; at + 9 <= file.size();) {
    const std::uint64_t length = u64(at + 1);
    if (file[at] == 0x06) {  // Chunk: times, size, crc, compression, compressed records
      const std::size_t body = at + 9;
      const std::uint64_t size = u64(body + 16);
      std::uint32_t compression_len;
      std::memcpy(&compression_len, file.data() + body + 28, 4);
      const std::size_t data = body + 32 + compression_len + 8;
      std::string records(size, '\0');
      const std::size_t n = ZSTD_decompress(records.data(), size, file.data() + data, body + length - data);
      if (ZSTD_isError(n) || n != size) return {};
      chunks.records.push_back(std::move(records));
      chunks.compressed_bytes += body + length - data;
    }
    at += 9 + length;
  }
  return chunks;
}

void BM_ZstdRecords(benchmark::State& state) {
  const std::vector<std::string> chunks = ChunkRecords().records;
  if (chunks.empty()) {
    state.SkipWithError("the writer's file did not read back");
    return;
  }
  std::size_t record_bytes = 0;
  for (const auto& c : chunks) record_bytes += c.size();
  std::string out(ZSTD_compressBound(2 << 20), '\0');
  Timer timer;
  for (auto _ : state) {
    timer.restart();
    for (const std::string& c : chunks) {
      const std::size_t r = ZSTD_compress(out.data(), out.size(), c.data(), c.size(), ZSTD_CLEVEL_DEFAULT);
      if (ZSTD_isError(r)) state.SkipWithError("zstd failed");
      benchmark::DoNotOptimize(out.data());
    }
    timer.stop();
  }
  state.counters["record_MB"] = static_cast<double>(record_bytes) / 1e6;
  state.counters["chunks"] = static_cast<double>(chunks.size());
  Record(state, "zstd_records", timer.wall, timer.cpu, timer.caller);
}
BENCHMARK(BM_ZstdRecords)->Unit(benchmark::kMillisecond)->MinTime(3);

// zstd's time over the writer's, in one run.
struct Paired {
  double protos_cpu;   // the writer given protos: encoding, chunks, compression, writes
  double encoded_cpu;  // the writer given encoded messages: chunks, compression, writes
  double protos_wall;
  double encoded_wall;
};
Paired g_paired{};

// The writer and ZSTD_compress on the same record bytes, in turn within each
// iteration (the order rotated every time) so that the shared machine's load
// falls on all alike: one episode through McapEpisodeWriter as protos (as
// BM_McapEpisode), the same as encoded messages (as BM_McapEncoded), and
// ZSTD_compress at the default level over that episode's chunk records, one
// call per chunk (as BM_ZstdRecords). The compressed output must be the
// writer's to the byte: the same bytes at the same level in the same pieces.
// The writer runs on the thread that calls it (the episode file's recording
// thread), so its CPU time is all of its cost. Counters are zstd's time over
// the writer's (target >= 0.95): {protos,encoded}_vs_zstd by CPU time,
// {protos,encoded}_wall_vs_zstd by wall time.
void BM_WriterVsZstd(benchmark::State& state) {
  const WrittenChunks chunks = ChunkRecords();
  if (chunks.records.empty()) {
    state.SkipWithError("the writer's file did not read back");
    return;
  }
  const auto path = ScratchDir() / "paired.mcap";
  std::string out(ZSTD_compressBound(2 << 20), '\0');
  Timer protos;
  Timer encoded;
  Timer zstd;
  const auto run_writer = [&](Timer& timer, bool pre_encoded) {
    timer.restart();
    if (!WriteEpisode(path, pre_encoded)) state.SkipWithError("write failed");
    timer.stop();
    std::error_code ec;
    std::filesystem::remove(path, ec);
  };
  const auto run_zstd = [&] {
    std::size_t compressed = 0;
    zstd.restart();
    for (const std::string& c : chunks.records) {
      const std::size_t r = ZSTD_compress(out.data(), out.size(), c.data(), c.size(), ZSTD_CLEVEL_DEFAULT);
      if (ZSTD_isError(r)) state.SkipWithError("zstd failed");
      compressed += r;
      benchmark::DoNotOptimize(out.data());
    }
    zstd.stop();
    if (compressed != chunks.compressed_bytes) state.SkipWithError("zstd's output is not the writer's");
  };
  int first = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      switch ((first + k) % 3) {
        case 0:
          run_writer(protos, false);
          break;
        case 1:
          run_writer(encoded, true);
          break;
        default:
          run_zstd();
      }
    }
    first = (first + 1) % 3;
  }
  g_paired = {zstd.cpu / protos.cpu, zstd.cpu / encoded.cpu, zstd.wall / protos.wall, zstd.wall / encoded.wall};
  state.counters["protos_vs_zstd"] = g_paired.protos_cpu;
  state.counters["encoded_vs_zstd"] = g_paired.encoded_cpu;
  state.counters["protos_wall_vs_zstd"] = g_paired.protos_wall;
  state.counters["encoded_wall_vs_zstd"] = g_paired.encoded_wall;
}
BENCHMARK(BM_WriterVsZstd)->Unit(benchmark::kMillisecond)->MinTime(10);

// A minute of a loop at `hz`: per tick the same observation and action as
// the stream above, and an event every 5 s.
std::vector<Encoded> LoopStream(int hz) {
  std::vector<Encoded> out;
  std::mt19937_64 rng(hz);
  std::normal_distribution<double> noise(0.0, 1e-3);
  const std::int64_t tick_ns = 1'000'000'000 / hz;
  for (int i = 0; i < 60 * hz; ++i) {
    const std::int64_t t = 1'000'000'000 + i * tick_ns;
    if (i % (5 * hz) == 0) {
      v0::EpisodeEvent e;
      e.set_t_ns(t);
      e.set_episode_id("ep-0123456789abcdef0123456789abcdef");
      e.mutable_gate()->set_from(v0::GATE_MODE_PASSTHROUGH);
      e.mutable_gate()->set_to(v0::GATE_MODE_INTERVENTION);
      out.push_back({kEvents, t, e.SerializeAsString()});
    }
    v0::ObservationUpdate obs;
    obs.set_t_ns(t);
    auto* p = obs.mutable_proprio();
    for (int j = 0; j < 7; ++j) {
      const double phase = 1.0 * t / 1e9 + j;
      p->add_joint_pos(std::sin(phase) + noise(rng));
      p->add_joint_vel(std::cos(phase) + noise(rng));
    }
    p->set_gripper(0.04 + noise(rng));
    out.push_back({kObservations, t, obs.SerializeAsString()});
    v0::ActionChunk a;
    a.set_t_emitted_ns(t);
    a.set_t_obs_ns(t);
    a.set_seq(static_cast<std::uint64_t>(i));
    a.set_source_id("ostrel.gate");
    a.mutable_provenance()->set_kind(v0::PROVENANCE_KIND_POLICY);
    auto* values = a.add_actions()->mutable_joint_position();
    for (int j = 0; j < 7; ++j) values->add_values(std::sin(1.0 * t / 1e9 + j) + noise(rng));
    out.push_back({kActions, t, a.SerializeAsString()});
  }
  return out;
}

// The compression ratio of a minute at `hz` with the size rule alone and
// with the age rule too: the reducer looks at the chunk's age every 20 ms.
void ChunkAge(benchmark::State& state, int hz) {
  static constexpr std::string_view kTopic[] = {kEventsTopic, kActionsTopic, kObservationsTopic};
  static constexpr std::string_view kSchema[] = {"ostrel.v0.EpisodeEvent", "ostrel.v0.ActionChunk",
                                                 "ostrel.v0.ObservationUpdate"};
  const std::vector<Encoded> stream = LoopStream(hz);
  std::size_t message_bytes = 0;
  for (const Encoded& m : stream) message_bytes += m.bytes.size();
  for (auto _ : state) {
    for (const bool aged : {false, true}) {
      const auto path = ScratchDir() / "aged.mcap";
      auto clock = std::make_shared<types::ManualClock>(stream.front().t);
      ChunkPolicy policy;
      if (aged) policy.clock = clock;
      {
        auto w = McapEpisodeWriter::create(path, 0, 0, {}, std::move(policy)).value();
        std::int64_t next_look = stream.front().t;
        for (const Encoded& m : stream) {
          clock->set(m.t);
          if (m.t >= next_look) {
            (void)w.close_chunk_if_due();
            next_look += 20'000'000;
          }
          const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(m.bytes.data()),
                                                    m.bytes.size());
          (void)w.write_message(kTopic[m.topic], kSchema[m.topic], m.t, bytes);
        }
        (void)std::move(w).finish();
      }
      const auto file = static_cast<double>(std::filesystem::file_size(path));
      state.counters[aged ? "ratio_1s_or_1MiB" : "ratio_1MiB"] = static_cast<double>(message_bytes) / file;
      state.counters[aged ? "file_MB_1s_or_1MiB" : "file_MB_1MiB"] = file / 1e6;
    }
  }
  state.counters["message_MB"] = static_cast<double>(message_bytes) / 1e6;
}
void BM_ChunkAge100Hz(benchmark::State& state) { ChunkAge(state, 100); }
void BM_ChunkAge1kHz(benchmark::State& state) { ChunkAge(state, 1000); }
BENCHMARK(BM_ChunkAge100Hz)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChunkAge1kHz)->Iterations(1)->Unit(benchmark::kMillisecond);

// The Python side reads a dump of the same messages (topic, time, bytes) and
// times only its Writer.
constexpr const char* kPythonWriter = R"PY(
import struct, sys, time
from mcap.writer import Writer, CompressionType
schema_set = open(sys.argv[1], 'rb').read()
raw = open(sys.argv[2], 'rb').read()
msgs, at = [], 0
while at < len(raw):
    topic, t, n = struct.unpack_from('<Bqi', raw, at); at += 13
    msgs.append((topic, t, raw[at:at + n])); at += n
names = [('/ostrel/events', 'ostrel.v0.EpisodeEvent'), ('/ostrel/actions', 'ostrel.v0.ActionChunk'),
         ('/ostrel/observations', 'ostrel.v0.ObservationUpdate')]
start, cpu = time.perf_counter(), time.process_time()
with open(sys.argv[3], 'wb') as f:
    w = Writer(f, chunk_size=1 << 20, compression=CompressionType.ZSTD)
    w.start(profile='', library='python-mcap')
    w.add_metadata('ostrel/clock_anchor', {'monotonic_ns': '0', 'unix_ns': '0'})
    channels, seq = {}, [0, 0, 0]
    for topic, t, data in msgs:
        if topic not in channels:
            sid = w.register_schema(names[topic][1], 'protobuf', schema_set)
            channels[topic] = w.register_channel(names[topic][0], 'protobuf', sid)
        w.add_message(channels[topic], log_time=max(t, 0), data=data,
                      publish_time=max(t, 0), sequence=seq[topic])
        seq[topic] += 1
    w.finish()
print(time.perf_counter() - start, time.process_time() - cpu)
)PY";

std::string PythonInterpreter() {
  if (const char* p = std::getenv("OSTREL_PYTHON")) return p;
  if (std::filesystem::exists(".venv/bin/python")) return ".venv/bin/python";
  return "python3";
}

void BM_PythonMcapWriter(benchmark::State& state) {
  const Stream& s = TheStream();
  const auto dir = ScratchDir();
  {
    std::ofstream dump(dir / "messages.bin", std::ios::binary);
    for (const auto& m : s.encoded) {
      const auto topic = static_cast<std::uint8_t>(m.topic);
      const std::int64_t t = m.t;
      const auto n = static_cast<std::int32_t>(m.bytes.size());
      dump.write(reinterpret_cast<const char*>(&topic), 1);
      dump.write(reinterpret_cast<const char*>(&t), 8);
      dump.write(reinterpret_cast<const char*>(&n), 4);
      dump.write(m.bytes.data(), n);
    }
    std::ofstream(dir / "writer.py") << kPythonWriter;
  }
  const std::string set_path = (dir / "descriptor_set.bin").string();
  {
    const auto set = types::descriptor_set();
    std::ofstream(set_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(set.data()), static_cast<std::streamsize>(set.size()));
  }
  const std::string cmd = PythonInterpreter() + " " + (dir / "writer.py").string() + " " +
                          set_path + " " + (dir / "messages.bin").string() + " " +
                          (dir / "python.mcap").string() + " 2>&1";
  double wall = 0;
  double cpu = 0;
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    const int rc = p != nullptr ? ::pclose(p) : -1;
    char* end = nullptr;
    const double seconds = std::strtod(out.c_str(), &end);
    const double cpu_seconds = std::strtod(end, nullptr);
    if (rc != 0 || end == out.c_str() || cpu_seconds <= 0) {
      state.SkipWithError(("python mcap writer unavailable: " + out.substr(0, 200)).c_str());
      return;
    }
    state.SetIterationTime(seconds);
    wall += seconds;
    cpu += cpu_seconds;
  }
  Record(state, "python", wall, cpu, cpu);
}
BENCHMARK(BM_PythonMcapWriter)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void PrintSummary() {
  const auto& r = g_throughput;
  const auto ratio = [&](const char* a, const char* b) {
    if (!r.contains(a) || !r.contains(b)) return;
    const Throughput x = r.at(a);
    const Throughput y = r.at(b);
    std::printf("%-12s / %-12s  by CPU time %5.2fx (%6.1f vs %6.1f MB/s)   by wall time %5.2fx   "
                "caller's CPU %6.1f MB/s\n",
                a, b, x.cpu / y.cpu, x.cpu / 1e6, y.cpu / 1e6, x.wall / y.wall, x.caller / 1e6);
  };
  std::printf("\n");
  if (g_paired.protos_cpu > 0) {
    std::printf("paired with zstd on the same record bytes (zstd's time / the writer's): protos %.3fx CPU, "
                "%.3fx wall; encoded messages %.3fx CPU, %.3fx wall\n",
                g_paired.protos_cpu, g_paired.protos_wall, g_paired.encoded_cpu, g_paired.encoded_wall);
  }
  ratio("mcap", "zstd_records");
  ratio("mcap_encoded", "zstd_records");
  ratio("mcap", "zstd");
  ratio("mcap_encoded", "zstd");
  ratio("mcap", "python");
  ratio("mcap_encoded", "python");
}

}  // namespace
}  // namespace ostrel::sidecar

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ostrel::sidecar::PrintSummary();
  std::error_code ec;
  std::filesystem::remove_all(ostrel::sidecar::ScratchDir(), ec);
  return 0;
}
