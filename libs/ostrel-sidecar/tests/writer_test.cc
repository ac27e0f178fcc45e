/*
 * Tests the canonical JSON form of sidecar records, the writing of one record to
 * `<episodeId>.sidecar.json` by way of a `.tmp` file, and the append-only `manifest.jsonl` kept by
 * ManifestWriter. SmallSidecar builds a finished record through SidecarBuilder. write_sidecar
 * returns the final path, and ManifestWriter::open followed by append adds exactly the text that
 * manifest_line produces for that record and path. Failure cases run write_sidecar or append in a
 * child from RunInChild, under a file-size limit or as an unprivileged user. The parent then
 * checks on disk that the final file or manifest still holds its earlier bytes.
 */
#include "ostrel/sidecar/writer.h"

#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <string>

#include "ostrel/sidecar/builder.h"
#include "ostrel/sidecar/json.h"
#include "test_util.h"

namespace ostrel::sidecar {
namespace {

using google::protobuf::util::MessageDifferencer;
using testing::ChildLimits;
using testing::read_file;
using testing::RunInChild;
using testing::TempDir;

// A finished record: POLICY from 100, a post-reset entry at 150, and a
// post-reset event whose result is present but empty.
v0::Sidecar SmallSidecar(std::string episode_id = "ep-1", int extra_events = 0) {
  // In the mapping test's expected JSON, the string arguments after the id reappear as project,
  // sessionId, robotId, cellId and task, and the large value becomes clockAnchor.unixNs. The 0
  // argument shows up nowhere in that output.
  SidecarBuilder b(episode_id, "proj", "s", "r", "c", "t", 0, 1'700'000'000'000'000'000,
                   v0::RECORDING_MODE_LOCAL);
  // Produces bounds.tStartNs "100", tStartUnixNs, and the single POLICY provenance span starting
  // at 100 in the expected JSON.
  b.open_bounds(100, 1'700'000'000'000'000'100);
  v0::EpisodeEvent e;
  e.set_t_ns(150);
  e.set_episode_id(episode_id);
  // This RUNNING to POST_RESET transition at t=150 is what yields postResetBounds.tStartNs "150"
  // in the canonical output.
  e.mutable_state()->set_from(v0::EPISODE_STATE_RUNNING);
  e.mutable_state()->set_to(v0::EPISODE_STATE_POST_RESET);
  b.push_event(e);
  // The event object is reused, so it is cleared to keep the previous event's fields out of the
  // next pushed one.
  e.Clear();
  e.set_t_ns(160);
  e.set_episode_id(episode_id);
  // Only marks result as present; the JSON writes it as {} and also copies it to the top-level
  // postResetResult.
  e.mutable_post_reset()->mutable_result();
  b.push_event(e);
  // Each mark carries a note of about 50 bytes, so 200 extra events push the JSON well past the
  // 4096-byte limit in the short-write test.
  for (int i = 0; i < extra_events; ++i) {
    e.Clear();
    e.set_t_ns(200 + i);
    e.set_episode_id(episode_id);
    e.mutable_mark()->set_note("a note long enough to make the record grow quickly");
    b.push_event(e);
  }
  // The digest string passed here appears verbatim as robotDescriptionDigest.
  return std::move(b).finish("fnv1a:0123456789abcdef").value();
}

TEST(SidecarJsonTest, CanonicalMappingOfARecord) {
  auto json = sidecar_to_json(SmallSidecar());
  ASSERT_TRUE(json.has_value()) << json.error();
  // camelCase names in field-number order, enum names, 64-bit values as
  // strings, defaults omitted, present messages written even when empty.
  EXPECT_EQ(*json,
            R"({"sidecarVersion":1,"episodeId":"ep-1","project":"proj","sessionId":"s",)"
            R"("robotId":"r","cellId":"c","task":"t",)"
            R"("clockAnchor":{"unixNs":"1700000000000000000"},"bounds":{"tStartNs":"100"},)"
            R"("tStartUnixNs":"1700000000000000100","metricsClass":"METRICS_CLASS_STANDARD",)"
            R"("provenance":[{"span":{"tStartNs":"100"},"tag":{"kind":"PROVENANCE_KIND_POLICY"}}],)"
            R"("events":[{"tNs":"150","episodeId":"ep-1","state":{"from":"EPISODE_STATE_RUNNING",)"
            R"("to":"EPISODE_STATE_POST_RESET"}},{"tNs":"160","episodeId":"ep-1",)"
            R"("postReset":{"result":{}}}],"recordingMode":"RECORDING_MODE_LOCAL",)"
            R"("robotDescriptionDigest":"fnv1a:0123456789abcdef","postResetResult":{},)"
            R"("postResetBounds":{"tStartNs":"150"}})");
}

TEST(SidecarJsonTest, ReadingMapsEveryFailureIntoSidecarError) {
  const v0::Sidecar original = SmallSidecar();
  const std::string json = sidecar_to_json(original).value();

  v0::Sidecar back;
  // Trailing whitespace after the document is accepted, and the round trip compares equal to the
  // original, so writing JSON loses nothing the reader needs.
  ASSERT_TRUE(message_from_json("ostrel.v0.Sidecar", json + "\n\r\n \t", back).has_value());
  EXPECT_TRUE(MessageDifferencer::Equals(back, original));

  // The reader accepts the snake_case proto name t_start_ns as well as camelCase, and skips an
  // unknown member even when it holds nested arrays and null.
  ASSERT_TRUE(message_from_json("ostrel.v0.Span",
                                R"({"t_start_ns":"5","futureMember":[1,{"x":null}]})", back)
                  .has_value());

  // A second value after the first document is rejected, reported as the Json kind with a "json: "
  // prefix.
  auto second_value = message_from_json("ostrel.v0.Span", "{} {}", back);
  ASSERT_FALSE(second_value.has_value());
  EXPECT_TRUE(second_value.error().is<SidecarError::Json>());
  EXPECT_TRUE(second_value.error().message().starts_with("json: ")) << second_value.error();

  // Type names resolve only against the embedded descriptor set, and an unknown name gives this
  // exact message.
  auto unknown = message_to_json("ostrel.v0.Nope", original);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(),
            "message type \"ostrel.v0.Nope\" not found in the embedded descriptor set");
  auto d = descriptor("ostrel.v0.Sidecar");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ((*d)->full_name(), "ostrel.v0.Sidecar");
}

TEST(WriteSidecarTest, WritesOneDocumentAndALineFeedUnderTheEpisodeId) {
  TempDir dir;
  // Any character a file name may hold is used verbatim.
  const v0::Sidecar s = SmallSidecar("ep 7,;=ü..");
  auto path = write_sidecar(dir.path(), s);
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, dir / "ep 7,;=ü...sidecar.json");
  // The file is exactly the canonical JSON followed by one line feed.
  EXPECT_EQ(read_file(*path), sidecar_to_json(s).value() + "\n");
  // The temporary name is the final name plus ".tmp", and none is left after a successful write.
  EXPECT_FALSE(std::filesystem::exists(dir / "ep 7,;=ü...sidecar.json.tmp"));
}

TEST(WriteSidecarTest, RefusesIdsThatAreNotFileNamesAndWritesNothing) {
  struct Case {
    std::string id;
    const char* message;
  };
  // The cases are an empty id, a parent-directory escape, a separator, and an embedded NUL, which
  // needs the explicit length of 4. The NUL is shown as \0 in the message.
  const Case cases[] = {
      {"", "invalid sidecar record: sidecar has an empty episode_id"},
      {"../escape", "invalid sidecar record: episode_id \"../escape\" is not a file name"},
      {"a/b", "invalid sidecar record: episode_id \"a/b\" is not a file name"},
      {std::string("ep\0x", 4), "invalid sidecar record: episode_id \"ep\\0x\" is not a file name"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    v0::Sidecar s = SmallSidecar();
    s.set_episode_id(c.id);
    auto path = write_sidecar(dir.path(), s);
    ASSERT_FALSE(path.has_value());
    EXPECT_TRUE(path.error().is<SidecarError::InvalidRecord>());
    EXPECT_EQ(path.error().message(), c.message);
  }
  // No refused id creates any file, not even a temporary one.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(WriteSidecarTest, SameEpisodeTwiceLeavesTheSecondFileAndTwoManifestLines) {
  TempDir dir;
  auto manifest = ManifestWriter::open(dir.path());
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  v0::Sidecar first = SmallSidecar();
  v0::Sidecar second = SmallSidecar();
  second.set_task("second");
  // The same episode id is written twice, so the second write replaces the first file, while the
  // manifest keeps one line per append.
  for (const auto* s : {&first, &second}) {
    auto path = write_sidecar(dir.path(), *s);
    ASSERT_TRUE(path.has_value()) << path.error();
    ASSERT_TRUE(manifest->append(*s, *path).has_value());
  }
  EXPECT_EQ(read_file(dir / "ep-1.sidecar.json"), sidecar_to_json(second).value() + "\n");
  const std::string lines = read_file(dir / "manifest.jsonl");
  EXPECT_EQ(lines, manifest_line(first, dir / "ep-1.sidecar.json").value() +
                       manifest_line(second, dir / "ep-1.sidecar.json").value());
  // Exactly two entries remain: the sidecar and manifest.jsonl, with no leftover temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(WriteSidecarTest, UnwritableDirectoryIsIoAndKeepsTheEarlierFile) {
  TempDir dir;
  const v0::Sidecar earlier = SmallSidecar();
  ASSERT_TRUE(write_sidecar(dir.path(), earlier).has_value());
  const std::string before = read_file(dir / "ep-1.sidecar.json");
  // Removes write permission on the directory. A root process would ignore the permission bits,
  // hence the unprivileged child below.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0555));

  // The child's result crosses back as text, because its Expected value cannot leave the forked
  // process.
  const std::string result = RunInChild({.unprivileged = true}, [&] {
    v0::Sidecar later = SmallSidecar();
    later.set_task("later");
    auto path = write_sidecar(dir.path(), later);
    return path ? std::string("written") : path.error().message();
  });
  // I/O failures are reported as "io: " followed by the system error text.
  EXPECT_EQ(result, "io: Permission denied");
  EXPECT_EQ(read_file(dir / "ep-1.sidecar.json"), before);
  EXPECT_FALSE(std::filesystem::exists(dir / "ep-1.sidecar.json.tmp"));
}

TEST(WriteSidecarTest, ShortWriteIsIoAndNeverReplacesTheFinalFile) {
  TempDir dir;
  ASSERT_TRUE(write_sidecar(dir.path(), SmallSidecar()).has_value());
  const std::string before = read_file(dir / "ep-1.sidecar.json");

  // The file-size limit lets the first write through part-way, then fails
  // the rest, as a filling disk does.
  const std::string result = RunInChild({.max_file_size = 4096}, [&] {
    auto path = write_sidecar(dir.path(), SmallSidecar("ep-1", 200));
    return path ? std::string("written") : path.error().message();
  });
  // RunInChild ignores SIGXFSZ, so the over-limit write fails with EFBIG instead of killing the
  // child, giving this message.
  EXPECT_EQ(result, "io: File too large");
  EXPECT_EQ(read_file(dir / "ep-1.sidecar.json"), before);
  // Only the temporary file holds the fragment; readers ignore it.
  EXPECT_EQ(read_file(dir / "ep-1.sidecar.json.tmp").size(), 4096u);
}

// Members come out in alphabetical order with tStartUnixNs as a string. Outcome 17 has no enum
// name, so the expected line uses the UNSPECIFIED name.
TEST(ManifestTest, LinesHaveSortedStringMembersAndTheOutcomeName) {
  struct Case {
    int outcome;
    const char* task;
    std::string path;
    const char* line;
  };
  const Case cases[] = {
      {0, "pick", "/rec/ep-1.sidecar.json",
       R"({"cellId":"cell","episodeId":"ep-1","outcome":"TERMINAL_OUTCOME_UNSPECIFIED",)"
       R"("path":"/rec/ep-1.sidecar.json","robotId":"robot","tStartUnixNs":"-42","task":"pick"})"},
      {1, "pick", "r", R"({"cellId":"cell","episodeId":"ep-1","outcome":"TERMINAL_OUTCOME_SUCCESS",)"
                       R"("path":"r","robotId":"robot","tStartUnixNs":"-42","task":"pick"})"},
      {4, "pick", "r",
       R"({"cellId":"cell","episodeId":"ep-1","outcome":"TERMINAL_OUTCOME_ABORTED_RETAKE",)"
       R"("path":"r","robotId":"robot","tStartUnixNs":"-42","task":"pick"})"},
      {17, "say \"hi\"\n\x01\\", "/r\xff\xe2\x82/é",
       R"({"cellId":"cell","episodeId":"ep-1","outcome":"TERMINAL_OUTCOME_UNSPECIFIED",)"
       R"("path":"/r)"
       "\xef\xbf\xbd\xef\xbf\xbd"
       R"(/é","robotId":"robot","tStartUnixNs":"-42","task":"say \"hi\"\n\u0001\\"})"},
  };
  // In the last case the task's quote, newline, control byte and backslash are escaped. The path's
  // invalid UTF-8 bytes come out as the bytes written in the expected line, not as an error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    v0::Sidecar s;
    s.set_episode_id("ep-1");
    s.set_cell_id("cell");
    s.set_robot_id("robot");
    s.set_task(c.task);
    s.set_t_start_unix_ns(-42);
    s.set_outcome(static_cast<v0::TerminalOutcome>(c.outcome));
    auto line = manifest_line(s, c.path);
    ASSERT_TRUE(line.has_value()) << line.error();
    EXPECT_EQ(*line, std::string(c.line) + "\n");
  }

  // Unlike the path, an invalid byte in a sidecar string field makes manifest_line fail with the
  // Json kind.
  v0::Sidecar bad;
  bad.set_task("\xc3");
  auto line = manifest_line(bad, "p");
  ASSERT_FALSE(line.has_value());
  EXPECT_TRUE(line.error().is<SidecarError::Json>());
}

TEST(ManifestTest, OpenAppendsToExistingLinesAndFailsOnAMissingDirectory) {
  TempDir dir;
  { std::ofstream(dir / "manifest.jsonl") << "{\"old\":\"line\"}\n"; }
  auto manifest = ManifestWriter::open(dir.path());
  ASSERT_TRUE(manifest.has_value());
  const v0::Sidecar s = SmallSidecar();
  ASSERT_TRUE(manifest->append(s, "p").has_value());
  EXPECT_EQ(read_file(dir / "manifest.jsonl"),
            "{\"old\":\"line\"}\n" + manifest_line(s, "p").value());

  // Open creates no directory, and a missing one is an io error.
  auto missing = ManifestWriter::open(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "io: No such file or directory");
}

// What a crash mid-append leaves: every byte stays, the fragment is ended
// with a line feed and the next line starts a line of its own.
TEST(ManifestTest, OpenEndsALastLineLeftWithoutItsLineFeed) {
  const std::string whole = "{\"episodeId\":\"ep-0\"}\n";
  struct Case {
    const char* name;
    std::string before;
    std::string kept;
  };
  // Only a trailing fragment gains a line feed; a complete file and an empty file are left
  // unchanged.
  const Case cases[] = {
      {"torn after whole lines", whole + whole + "{\"episodeId\":\"ep", whole + whole + "{\"episodeId\":\"ep\n"},
      {"torn first line", "{\"epis", "{\"epis\n"},
      {"no fragment", whole, whole},
      {"empty", "", ""},
  };
  const v0::Sidecar s = SmallSidecar();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    { std::ofstream(dir / "manifest.jsonl") << c.before; }
    auto manifest = ManifestWriter::open(dir.path());
    ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
    // The repair happens at open, before any append is made.
    EXPECT_EQ(read_file(dir / "manifest.jsonl"), c.kept) << "opening alone";
    ASSERT_TRUE(manifest->append(s, "p").has_value());
    EXPECT_EQ(read_file(dir / "manifest.jsonl"), c.kept + manifest_line(s, "p").value());
  }
}

TEST(ManifestTest, FailedAppendLeavesNoFragmentBehind) {
  TempDir dir;
  const v0::Sidecar s = SmallSidecar();
  {
    auto manifest = ManifestWriter::open(dir.path());
    // This scope closes the first writer before the child opens the manifest on its own.
    ASSERT_TRUE(manifest->append(s, "first").has_value());
  }
  const std::string before = read_file(dir / "manifest.jsonl");
  // The limit leaves 20 bytes, too few for a whole manifest line, so the append is cut part-way.
  // The check that follows requires append to remove its partial bytes again.
  const std::string result =
      RunInChild({.max_file_size = static_cast<long long>(before.size()) + 20}, [&] {
        auto manifest = ManifestWriter::open(dir.path());
        auto r = manifest->append(s, "second");
        return r ? std::string("appended") : r.error().message();
      });
  EXPECT_EQ(result, "io: File too large");
  EXPECT_EQ(read_file(dir / "manifest.jsonl"), before);

  // A later open and append adds only its own line. No fragment was left that open would have
  // closed with an extra line feed.
  auto manifest = ManifestWriter::open(dir.path());
  ASSERT_TRUE(manifest->append(s, "third").has_value());
  EXPECT_EQ(read_file(dir / "manifest.jsonl"), before + manifest_line(s, "third").value());
}

}  // namespace
}  // namespace ostrel::sidecar
