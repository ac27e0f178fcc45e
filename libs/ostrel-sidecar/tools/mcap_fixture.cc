// ostrel-mcap-fixture: records a described episode the way the reducer does
// (MCAP file, and optionally the sidecar record, its file and the manifest
// line), so that tests can read the results back with independent tooling.
//
//   ostrel-mcap-fixture OUT.mcap SCRIPT
//
// SCRIPT holds one directive per line (blank lines and '#' comments skipped):
//   anchor MONO UNIX                 clock anchor (before the first message)
//   episode ID                       episode id written into events
//   record PROJECT SESSION ROBOT CELL TASK
//                                    also build the sidecar record; at the end
//                                    write it (and OUT.sidecar.pb, its binary
//                                    form) next to OUT, and a manifest line
//   bounds T UNIX                    open_bounds (with record)
//   close T UNIX                     close_bounds (with record)
//   outcome N                        the record's terminal outcome
//   event T state FROM TO            EpisodeEvent arms; numbers are the
//   event T gate FROM TO               protocol enum values
//   event T mark NOTE
//   event T claim KIND ID ACTOR_KIND SOURCE
//   event T lease KIND LEASE_ID
//   event T intervention PHASE CLAIM_ID
//   action T SEQ V...                ActionChunk: one joint-position action,
//                                    source "ostrel.gate", POLICY provenance
//   obs T V...                       ObservationUpdate with proprio joint_pos
//   crash                            stop at once, as a killed process would
// The files are finished after the last line. Every failure is printed to
// stderr as "line N: MESSAGE"; the exit status is 0 only when all succeeded.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "ostrel/sidecar/builder.h"
#include "ostrel/sidecar/mcaprec.h"
#include "ostrel/sidecar/writer.h"

namespace {

using ostrel::sidecar::McapEpisodeWriter;
using ostrel::sidecar::SidecarBuilder;
namespace v0 = ostrel::v0;

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "ostrel-mcap-fixture: " << why << "\nusage: ostrel-mcap-fixture OUT.mcap SCRIPT\n";
  std::exit(64);
}

v0::EpisodeEvent parse_event(std::istringstream& in, const std::string& episode_id, int line) {
  v0::EpisodeEvent e;
  std::int64_t t = 0;
  std::string kind;
  in >> t >> kind;
  e.set_t_ns(t);
  e.set_episode_id(episode_id);
  int a = 0;
  int b = 0;
  std::string s1;
  std::string s2;
  if (kind == "state") {
    in >> a >> b;
    e.mutable_state()->set_from(static_cast<v0::EpisodeState>(a));
    e.mutable_state()->set_to(static_cast<v0::EpisodeState>(b));
  } else if (kind == "gate") {
    in >> a >> b;
    e.mutable_gate()->set_from(static_cast<v0::GateMode>(a));
    e.mutable_gate()->set_to(static_cast<v0::GateMode>(b));
  } else if (kind == "mark") {
    in >> s1;
    e.mutable_mark()->set_note(s1);
  } else if (kind == "claim") {
    in >> a >> s1 >> b >> s2;
    auto* c = e.mutable_claim();
    c->set_kind(static_cast<v0::ClaimEventKind>(a));
    c->mutable_claim()->set_claim_id(s1);
    c->mutable_claim()->set_episode_id(episode_id);
    c->mutable_claim()->mutable_actor()->set_kind(static_cast<v0::ActorKind>(b));
    c->mutable_claim()->mutable_actor()->set_id("actor-" + s1);
    c->mutable_claim()->set_source_name(s2);
    c->mutable_claim()->set_t_granted_ns(t);
  } else if (kind == "lease") {
    in >> a >> s1;
    e.mutable_lease()->set_kind(static_cast<v0::LeaseEventKind>(a));
    e.mutable_lease()->mutable_lease()->set_lease_id(s1);
    e.mutable_lease()->mutable_lease()->set_t_acquired_ns(t);
  } else if (kind == "intervention") {
    in >> a >> s1;
    e.mutable_intervention()->set_phase(static_cast<v0::InterventionPhase>(a));
    e.mutable_intervention()->set_claim_id(s1);
  } else {
    usage("unknown event kind " + kind + " on line " + std::to_string(line));
  }
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) usage("expected two arguments");
  // Tests emulate a full disk with a file-size limit; the write must fail
  // with EFBIG rather than kill the process.
  std::signal(SIGXFSZ, SIG_IGN);

  std::ifstream script(argv[2]);
  if (!script) usage(std::string("cannot read ") + argv[2]);
  const std::filesystem::path out_path = argv[1];

  std::int64_t anchor_mono = 0;
  std::int64_t anchor_unix = 0;
  std::string episode_id = "ep-fixture";
  std::optional<McapEpisodeWriter> writer;
  std::optional<SidecarBuilder> record;
  bool failed = false;
  auto report = [&](int line, const std::string& message) {
    std::cerr << "line " << line << ": " << message << "\n";
    failed = true;
  };
  auto open = [&](int line) {
    if (writer || failed) return;
    auto created = McapEpisodeWriter::create(out_path, anchor_mono, anchor_unix);
    if (!created) return report(line, created.error().message());
    writer.emplace(std::move(*created));
  };

  std::string text;
  int line = 0;
  while (std::getline(script, text)) {
    ++line;
    std::istringstream in(text);
    std::string op;
    if (!(in >> op) || op[0] == '#') continue;
    if (op == "anchor") {
      in >> anchor_mono >> anchor_unix;
      continue;
    }
    if (op == "episode") {
      in >> episode_id;
      continue;
    }
    if (op == "record") {
      std::string project, session, robot, cell, task;
      in >> project >> session >> robot >> cell >> task;
      record.emplace(episode_id, project, session, robot, cell, task, anchor_mono, anchor_unix,
                     v0::RECORDING_MODE_LOCAL);
      continue;
    }
    if (op == "bounds" || op == "close") {
      std::int64_t t = 0;
      std::int64_t u = 0;
      in >> t >> u;
      if (!record) usage("bounds without record on line " + std::to_string(line));
      op == "bounds" ? record->open_bounds(t, u) : record->close_bounds(t, u);
      continue;
    }
    if (op == "outcome") {
      int n = 0;
      in >> n;
      if (record) record->set_outcome(static_cast<v0::TerminalOutcome>(n));
      continue;
    }
    if (op == "crash") {
      std::fflush(stderr);
      std::_Exit(0);
    }
    open(line);
    std::expected<void, ostrel::sidecar::SidecarError> result;
    if (op == "event") {
      v0::EpisodeEvent e = parse_event(in, episode_id, line);
      if (writer) result = writer->write_event(e);
      if (record) record->push_event(std::move(e));
    } else if (op == "action") {
      v0::ActionChunk c;
      std::int64_t t = 0;
      std::uint64_t seq = 0;
      in >> t >> seq;
      c.set_t_emitted_ns(t);
      c.set_seq(seq);
      c.set_source_id("ostrel.gate");
      c.mutable_provenance()->set_kind(v0::PROVENANCE_KIND_POLICY);
      auto* values = c.add_actions()->mutable_joint_position();
      for (double v; in >> v;) values->add_values(v);
      if (writer) result = writer->write_action(c);
    } else if (op == "obs") {
      v0::ObservationUpdate u;
      std::int64_t t = 0;
      in >> t;
      u.set_t_ns(t);
      auto* proprio = u.mutable_proprio();
      for (double v; in >> v;) proprio->add_joint_pos(v);
      if (writer) result = writer->write_observation(u);
    } else {
      usage("unknown directive " + op + " on line " + std::to_string(line));
    }
    if (!result) report(line, result.error().message());
  }

  // As at episode finalisation: the sidecar file, the manifest line, then
  // the MCAP file is finished.
  if (record) {
    const std::filesystem::path dir = out_path.parent_path();
    auto sidecar = std::move(*record).finish("fnv1a:0123456789abcdef");
    if (!sidecar) {
      report(line, sidecar.error().message());
    } else {
      std::filesystem::path pb_path = out_path;
      pb_path += ".sidecar.pb";
      std::ofstream(pb_path, std::ios::binary) << sidecar->SerializeAsString();
      auto path = ostrel::sidecar::write_sidecar(dir, *sidecar);
      if (!path) {
        report(line, path.error().message());
      } else {
        auto manifest = ostrel::sidecar::ManifestWriter::open(dir);
        if (!manifest) {
          report(line, manifest.error().message());
        } else if (auto r = manifest->append(*sidecar, *path); !r) {
          report(line, r.error().message());
        }
      }
    }
  }
  open(line);
  if (writer) {
    if (auto done = std::move(*writer).finish(); !done) report(line, done.error().message());
  }
  return failed ? 1 : 0;
}
