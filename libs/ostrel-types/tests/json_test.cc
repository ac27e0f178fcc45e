#include "ostrel/types/json.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "ostrel/v0/descriptors.pb.h"

namespace ostrel::types {
namespace {

namespace pb = google::protobuf;
using namespace std::string_view_literals;
using FD = pb::FieldDescriptorProto;

// A schema with every kind of field the proto3 JSON mapping knows, so the
// reader is exercised beyond what ostrel.v0 happens to use.
class AllKinds : public ::testing::Test {
 protected:
  AllKinds() {
    pb::FileDescriptorProto file;
    file.set_name("t.proto");
    file.set_package("t");
    file.set_syntax("proto3");
    auto* color = file.add_enum_type();
    color->set_name("Color");
    for (auto [name, n] : {std::pair{"COLOR_UNSPECIFIED", 0}, {"COLOR_RED", 1}}) {
      auto* v = color->add_value();
      v->set_name(name);
      v->set_number(n);
    }
    auto* m = file.add_message_type();
    m->set_name("All");
    int number = 0;
    const auto field = [&](const char* name, FD::Type type, const char* type_name = nullptr,
                           FD::Label label = FD::LABEL_OPTIONAL) {
      auto* f = m->add_field();
      f->set_name(name);
      f->set_number(++number);
      f->set_type(type);
      f->set_label(label);
      if (type_name != nullptr) f->set_type_name(type_name);
      return f;
    };
    const auto map = [&](const char* name, const char* entry, FD::Type key, FD::Type value,
                         const char* value_type = nullptr) {
      auto* e = m->add_nested_type();
      e->set_name(entry);
      e->mutable_options()->set_map_entry(true);
      auto* k = e->add_field();
      k->set_name("key");
      k->set_number(1);
      k->set_type(key);
      k->set_label(FD::LABEL_OPTIONAL);
      auto* v = e->add_field();
      v->set_name("value");
      v->set_number(2);
      v->set_type(value);
      v->set_label(FD::LABEL_OPTIONAL);
      if (value_type != nullptr) v->set_type_name(value_type);
      field(name, FD::TYPE_MESSAGE, (std::string(".t.All.") + entry).c_str(), FD::LABEL_REPEATED);
    };
    field("i32", FD::TYPE_INT32);
    field("i64", FD::TYPE_INT64);
    field("u32", FD::TYPE_UINT32);
    field("u64", FD::TYPE_UINT64);
    field("s32", FD::TYPE_SINT32);
    field("s64", FD::TYPE_SINT64);
    field("f32", FD::TYPE_FIXED32);
    field("sf64", FD::TYPE_SFIXED64);
    field("fl", FD::TYPE_FLOAT);
    field("db", FD::TYPE_DOUBLE);
    field("flag", FD::TYPE_BOOL);
    field("text_value", FD::TYPE_STRING);
    field("raw", FD::TYPE_BYTES);
    field("color", FD::TYPE_ENUM, ".t.Color");
    field("child", FD::TYPE_MESSAGE, ".t.All");
    field("ri", FD::TYPE_INT32, nullptr, FD::LABEL_REPEATED);
    field("colors", FD::TYPE_ENUM, ".t.Color", FD::LABEL_REPEATED);
    field("children", FD::TYPE_MESSAGE, ".t.All", FD::LABEL_REPEATED);
    map("by_int", "ByIntEntry", FD::TYPE_INT32, FD::TYPE_STRING);
    map("by_bool", "ByBoolEntry", FD::TYPE_BOOL, FD::TYPE_INT64);
    map("by_u64", "ByU64Entry", FD::TYPE_UINT64, FD::TYPE_MESSAGE, ".t.All");
    m->add_oneof_decl()->set_name("pick");
    field("left", FD::TYPE_STRING)->set_oneof_index(0);
    field("right", FD::TYPE_INT32)->set_oneof_index(0);
    m->add_oneof_decl()->set_name("_maybe");  // proto3 optional: a synthetic oneof
    auto* maybe = field("maybe", FD::TYPE_INT32);
    maybe->set_oneof_index(1);
    maybe->set_proto3_optional(true);
    file_ = pool_.BuildFile(file);
    descriptor_ = pool_.FindMessageTypeByName("t.All");
  }

  std::unique_ptr<pb::Message> fresh() { return std::unique_ptr<pb::Message>(factory_.GetPrototype(descriptor_)->New()); }

  pb::DescriptorPool pool_;
  const pb::FileDescriptor* file_ = nullptr;
  const pb::Descriptor* descriptor_ = nullptr;
  pb::DynamicMessageFactory factory_{&pool_};
};

struct Accepted {
  const char* json;
  const char* text_format;  // what the message holds afterwards
};

TEST_F(AllKinds, AcceptsTheProto3Mapping) {
  ASSERT_NE(descriptor_, nullptr);
  static constexpr Accepted kCases[] = {
      // Names: the JSON name and the declared name both select the field.
      {R"({"textValue":"a"})", R"(text_value: "a")"},
      {R"({"text_value":"a"})", R"(text_value: "a")"},
      // Integers as numbers or strings, at the edges of their ranges; exact integral exponents.
      {R"({"i32":-2147483648,"u32":"4294967295","s32":"-7","f32":4294967295})",
       "i32: -2147483648 u32: 4294967295 s32: -7 f32: 4294967295"},
      {R"({"i64":"-9223372036854775808","u64":18446744073709551615,"s64":9223372036854775807})",
       "i64: -9223372036854775808 u64: 18446744073709551615 s64: 9223372036854775807"},
      {R"({"i32":1e3,"u32":"2.0E1","i64":-0,"sf64":"-0.0"})", "i32: 1000 u32: 20"},
      // Floating point: numbers, numeric strings, the special strings, underflow to zero.
      {R"({"db":"Infinity","fl":"-Infinity"})", "db: inf fl: -inf"},
      {R"({"db":"2.5","fl":1e-60})", "db: 2.5"},
      {R"({"db":-1.5e300,"fl":3.4028234e38})", "db: -1.5e300 fl: 3.4028234e38"},
      // Enums by name or by any 32-bit number (open enums keep unnamed numbers).
      {R"({"color":"COLOR_RED","colors":[1,"COLOR_UNSPECIFIED",77]})", "color: COLOR_RED colors: [1, 0, 77]"},
      // Bytes: standard or URL-safe base64, padding optional.
      {R"({"raw":"aGk="})", R"(raw: "hi")"},
      {R"({"raw":"aGk"})", R"(raw: "hi")"},
      {R"({"raw":"-_8="})", R"(raw: "\373\377")"},
      // null is absent, for every kind of field.
      {R"({"i32":null,"child":null,"ri":null,"by_int":null,"color":null,"left":null,"right":5})", "right: 5"},
      // Explicit presence: zero is written down.
      {R"({"maybe":0})", "maybe: 0"},
      // Repeated, nested and maps with every kind of key.
      {R"({"ri":[1,"2",3],"children":[{},{"flag":true}],"child":{"child":{"i32":1}}})",
       "ri: [1, 2, 3] children {} children { flag: true } child { child { i32: 1 } }"},
      {R"({"byInt":{"-1":"a","7":"b"},"byBool":{"true":"5"},"byU64":{"18446744073709551615":{"i32":2}}})",
       R"(by_int { key: -1 value: "a" } by_int { key: 7 value: "b" } by_bool { key: true value: 5 }
          by_u64 { key: 18446744073709551615 value { i32: 2 } })"},
      // Strings: every escape, a surrogate pair, raw UTF-8, an escaped NUL.
      {R"({"textValue":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00é\u0000"})",
       R"(text_value: "\"\\/\010\014\n\r\t\303\251\360\237\230\200\303\251\000")"},
      // Unknown names are skipped whatever their (well-formed) values.
      {R"({"nope":{"deep":[1,-2.5e-3,{"x":null}],"s":"\u00e9"},"i32":1,"other":[true,false,null]})", "i32: 1"},
      // Whitespace of all four kinds around every token.
      {" \t\r\n{ \"i32\" :\n1 ,\t\"flag\"\r: true }\n\r\t ", "i32: 1 flag: true"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    auto got = fresh();
    auto r = read_json(c.json, *got);
    ASSERT_TRUE(r) << r.error().message();
    auto want = fresh();
    ASSERT_TRUE(pb::TextFormat::ParseFromString(c.text_format, want.get()));
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*got, *want)) << got->DebugString();
  }
}

TEST_F(AllKinds, NaNIsAString) {
  auto got = fresh();
  ASSERT_TRUE(read_json(R"({"db":"NaN","fl":"NaN"})", *got));
  EXPECT_TRUE(std::isnan(got->GetReflection()->GetDouble(*got, descriptor_->FindFieldByName("db"))));
  EXPECT_TRUE(std::isnan(got->GetReflection()->GetFloat(*got, descriptor_->FindFieldByName("fl"))));
}

struct Rejected {
  std::string_view json;
  std::string_view error;  // the description after "json: "
};

TEST_F(AllKinds, RejectsWithLineAndColumn) {
  static constexpr Rejected kCases[] = {
      // Syntax.
      {"", "unexpected end of input, expected a JSON object at line 1 column 1"},
      {"  [1]", "expected a JSON object at line 1 column 3"},
      {"null", "expected a JSON object at line 1 column 1"},
      {R"({"i32":1,})", "trailing comma at line 1 column 10"},
      {R"({"ri":[1,2,]})", "trailing comma at line 1 column 12"},
      {R"({"nope":[1,]})", "trailing comma at line 1 column 12"},
      {"{\n  \"i32\": 1\n  \"flag\": true\n}", "expected ',' or '}' at line 3 column 3"},
      {R"({"i32":1)", "unexpected end of input, expected ',' or '}' at line 1 column 9"},
      {R"({"ri":[1)", "unexpected end of input, expected ',' or ']' at line 1 column 9"},
      {R"({"i32")", "unexpected end of input, expected ':' at line 1 column 7"},
      {R"({"i32":})", "expected a value at line 1 column 8"},
      {R"({"i32" 1})", "expected ':' at line 1 column 8"},
      {"{'i32':1}", "expected a member name in double quotes at line 1 column 2"},
      {R"({i32:1})", "expected a member name in double quotes at line 1 column 2"},
      {R"({"i32":1} x)", "trailing characters at line 1 column 11"},
      {R"({"i32":1}{})", "trailing characters at line 1 column 10"},
      {"{\"i32\":1}\n\n\"x\"", "trailing characters at line 3 column 1"},
      {R"({"i32":1 /* c */})", "expected ',' or '}' at line 1 column 10"},
      {"// c\n{}", "expected a JSON object at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected a JSON object at line 1 column 1"},
      {R"({"db":NaN})", "expected a value at line 1 column 7"},
      {R"({"db":-Infinity})", "invalid number (expected a digit) at line 1 column 8"},
      {R"({"db":01})", "invalid number (leading zero) at line 1 column 8"},
      {R"({"db":1.})", "invalid number (expected a digit after '.') at line 1 column 9"},
      {R"({"db":1e})", "invalid number (expected an exponent) at line 1 column 9"},
      {R"({"db":+1})", "expected a value at line 1 column 7"},
      {R"({"flag":tru})", "invalid literal at line 1 column 9"},
      {R"({"nope":nul})", "invalid literal at line 1 column 9"},
      // Strings.
      {"{\"text_value\":\"a\tb\"}", "control character in a string (escape it) at line 1 column 17"},
      {"{\"text_value\":\"a\0b\"}"sv,  // a raw NUL
       "control character in a string (escape it) at line 1 column 17"},
      {R"({"text_value":"abc)", "unterminated string at line 1 column 15"},
      {R"({"text_value":"\x"})", "invalid escape at line 1 column 16"},
      {R"({"text_value":"\u12"})", "invalid \\u escape (expected four hexadecimal digits) at line 1 column 20"},
      {R"({"text_value":"\ud800"})", "lone leading surrogate in a \\u escape at line 1 column 16"},
      {R"({"text_value":"\ud800\u0041"})", "lone leading surrogate in a \\u escape at line 1 column 16"},
      {R"({"text_value":"\udc00"})", "lone trailing surrogate in a \\u escape at line 1 column 16"},
      {"{\"text_value\":\"\xFF\"}", "invalid UTF-8 in a string at line 1 column 16"},
      {"{\"text_value\":\"\xC0\xAF\"}", "invalid UTF-8 in a string at line 1 column 16"},         // overlong
      {"{\"text_value\":\"\xED\xA0\x80\"}", "invalid UTF-8 in a string at line 1 column 16"},     // surrogate
      {"{\"text_value\":\"\xF4\x90\x80\x80\"}", "invalid UTF-8 in a string at line 1 column 16"}, // > U+10FFFF
      {"{\"text_value\":\"\xE2\x82\"}", "invalid UTF-8 in a string at line 1 column 16"},         // truncated
      {"{\"nope\xFF\":1}", "invalid UTF-8 in a string at line 1 column 7"},
      // Mapping.
      {R"({"i32":1,"i32":2})", "duplicate field \"i32\" at line 1 column 10"},
      {R"({"text_value":"a","textValue":"b"})", "duplicate field \"textValue\" at line 1 column 19"},
      {R"({"left":"a","right":1})",
       "oneof \"pick\" has two members set: \"left\" and \"right\" at line 1 column 13"},
      {R"({"color":"COLOR_BLUE"})", "unknown enum value \"COLOR_BLUE\" for t.Color (field t.All.color) at line 1 column 10"},
      {R"({"colors":["COLOR_RED","red"]})", "unknown enum value \"red\" for t.Color (field t.All.colors) at line 1 column 24"},
      {R"({"color":"1"})", "unknown enum value \"1\" for t.Color (field t.All.color) at line 1 column 10"},
      {R"({"color":2147483648})", "integer out of range for field t.All.color at line 1 column 10"},
      {R"({"color":true})", "expected an enum name or number for field t.All.color at line 1 column 10"},
      {R"({"i32":2147483648})", "integer out of range for field t.All.i32 at line 1 column 8"},
      {R"({"i32":-2147483649})", "integer out of range for field t.All.i32 at line 1 column 8"},
      {R"({"u32":-1})", "integer out of range for field t.All.u32 at line 1 column 8"},
      {R"({"u64":18446744073709551616})", "integer out of range for field t.All.u64 at line 1 column 8"},
      {R"({"i64":"9223372036854775808"})", "integer out of range for field t.All.i64 at line 1 column 8"},
      {R"({"i64":9.3e18})", "integer out of range for field t.All.i64 at line 1 column 8"},
      {R"({"i32":1e999})", "integer out of range for field t.All.i32 at line 1 column 8"},
      {R"({"i32":1.5})", "expected an integer for field t.All.i32 at line 1 column 8"},
      {R"({"i32":1e-999})", "expected an integer for field t.All.i32 at line 1 column 8"},
      {R"({"i32":" 1"})", "expected a number for field t.All.i32, got \" 1\" at line 1 column 8"},
      {R"({"i32":"0x10"})", "expected a number for field t.All.i32, got \"0x10\" at line 1 column 8"},
      {R"({"i32":true})", "expected a number for field t.All.i32 at line 1 column 8"},
      {R"({"i32":[1]})", "expected a number for field t.All.i32, found an array at line 1 column 8"},
      {R"({"db":1e999})", "number out of range for field t.All.db at line 1 column 7"},
      {R"({"db":"nan"})", "expected a number for field t.All.db, got \"nan\" at line 1 column 7"},
      {R"({"fl":1e39})", "number out of range for float field t.All.fl at line 1 column 7"},
      {R"({"flag":"true"})", "expected a boolean for field t.All.flag at line 1 column 9"},
      {R"({"flag":1})", "expected a boolean for field t.All.flag at line 1 column 9"},
      {R"({"text_value":5})", "expected a string for field t.All.text_value at line 1 column 15"},
      {R"({"raw":"a*b="})", "invalid base64 for bytes field t.All.raw at line 1 column 8"},
      {R"({"raw":"a"})", "invalid base64 for bytes field t.All.raw at line 1 column 8"},
      {R"({"child":1})", "expected an object for field t.All.child at line 1 column 10"},
      {R"({"ri":1})", "expected an array for repeated field t.All.ri at line 1 column 7"},
      {R"({"ri":[1,null]})", "null is not allowed in repeated field t.All.ri at line 1 column 10"},
      {R"({"ri":[[1]]})", "expected a number for field t.All.ri, found an array at line 1 column 8"},
      {R"({"byInt":[]})", "expected an object for map field t.All.by_int at line 1 column 10"},
      {R"({"byInt":{"1":"a","01":"b"}})", "expected a number for field t.All.ByIntEntry.key, got \"01\" at line 1 column 19"},
      {R"({"byInt":{"1":"a","1.0":"b"}})", "expected an integer map key, got \"1.0\" at line 1 column 19"},
      {R"({"byInt":{"0":"a","-0":"b"}})", "duplicate map key \"-0\" at line 1 column 19"},
      {R"({"byInt":{"1":null}})", "null is not allowed as a value of map field t.All.by_int at line 1 column 15"},
      {R"({"byBool":{"TRUE":"1"}})", "expected \"true\" or \"false\" as a map key at line 1 column 12"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    auto msg = fresh();
    auto r = read_json(c.json, *msg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), MappingError::Kind::Json);
    EXPECT_EQ(r.error().detail(), c.error);
  }
}

std::string nested(int levels, std::string_view open, std::string_view close) {
  std::string s = R"({"nope":)";
  for (int i = 0; i < levels; ++i) s += open;
  for (int i = 0; i < levels; ++i) s += close;
  return s + "}";
}

TEST_F(AllKinds, NestingIsLimitedTo128Levels) {
  // The outer object is the first level.
  auto msg = fresh();
  EXPECT_TRUE(read_json(nested(127, "[", "]"), *msg));
  auto r = read_json(nested(128, "[", "]"), *msg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "nesting deeper than 128 levels at line 1 column 136");

  std::string known = "{";
  for (int i = 0; i < 200; ++i) known += R"("child":{)";
  for (int i = 0; i < 200; ++i) known += "}";
  known += "}";
  r = read_json(known, *msg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "nesting deeper than 128 levels at line 1 column 1153");

  // Far past the limit, unclosed: still one error, no deep recursion.
  r = read_json(nested(1'000'000, "[", ""), *msg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "nesting deeper than 128 levels at line 1 column 136");
}

TEST_F(AllKinds, HugeInputsAreReadOrRefused) {
  const std::string big(4 << 20, 'x');
  auto msg = fresh();
  ASSERT_TRUE(read_json(R"({"text_value":")" + big + R"("})", *msg));
  EXPECT_EQ(msg->GetReflection()->GetString(*msg, descriptor_->FindFieldByName("text_value")).size(), big.size());

  const std::string digits(1 << 20, '7');
  auto r = read_json(R"({"db":)" + digits + "}", *msg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "number out of range for field t.All.db at line 1 column 7");
  EXPECT_TRUE(read_json(R"({"db":0.)" + digits + "}", *msg));
  EXPECT_TRUE(read_json(R"({"nope":)" + digits + "}", *msg));
  r = read_json(R"({"u64":)" + digits + "}", *msg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "integer out of range for field t.All.u64 at line 1 column 8");

  // A bad enum name is quoted only in part.
  r = read_json(R"({"color":")" + big + R"("})", *msg);
  ASSERT_FALSE(r);
  EXPECT_LT(r.error().detail().size(), 200u);

  std::string many = "{";
  for (int i = 0; i < 200'000; ++i) many += R"("nope":[1,"two",{}],)";
  many += R"("i32":1})";
  EXPECT_TRUE(read_json(many, *msg));
}

// Every prefix of a valid document, and seeded random corruptions of it, are
// either read or refused with a positioned description.
TEST_F(AllKinds, SurvivesTruncationAndCorruption) {
  const std::string doc =
      "{\"i32\":-5,\"u64\":\"18446744073709551615\",\"db\":\"NaN\",\"fl\":1.25e2,\"flag\":true,"
      "\"text_value\":\"h\\u00e9\\ud83d\\ude00\xC3\xA9\",\"raw\":\"aGk=\",\"color\":\"COLOR_RED\","
      "\"child\":{\"ri\":[1,2,3],\"byInt\":{\"-1\":\"a\"}},\"children\":[{},{\"left\":\"x\"}],"
      "\"byBool\":{\"false\":\"9\"},\"nope\":[null,{\"a\":[]}]}";
  auto msg = fresh();
  ASSERT_TRUE(read_json(doc, *msg)) << read_json(doc, *msg).error().message();
  for (std::size_t n = 0; n < doc.size(); ++n) {
    auto r = read_json(std::string_view(doc).substr(0, n), *msg);
    ASSERT_FALSE(r) << n;
    EXPECT_NE(r.error().detail().find(" at line 1 column "), std::string::npos) << r.error().detail();
  }
  std::mt19937 rng(20240607);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 20'000; ++i) {
    std::string s = doc;
    for (int k = 1 + i % 4; k > 0; --k) {
      const std::size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s[at] = static_cast<char>(byte(rng)); break;
        case 1: s.insert(at, 1, "{}[],:\"\\0-e.n"[rng() % 13]); break;
        default: s.erase(at, 1); break;
      }
    }
    auto fuzzed = fresh();
    auto r = read_json(s, *fuzzed);
    if (!r) {
      EXPECT_NE(r.error().detail().find(" at line "), std::string::npos) << r.error().detail();
    }
  }
}

TEST(MappingError, MessagesAreTheRecordingLayersTexts) {
  EXPECT_EQ(MappingError::json("trailing characters at line 1 column 3").message(),
            "json: trailing characters at line 1 column 3");
  EXPECT_EQ(MappingError::descriptor_not_found("ostrel.v0.Nope").message(),
            "message type \"ostrel.v0.Nope\" not found in the embedded descriptor set");
  EXPECT_EQ(MappingError::transcode("bad").message(), "proto transcode: bad");

  v0::RobotDescription out;
  auto r = message_from_json("ostrel.v0.Nope", "{}", out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), MappingError::descriptor_not_found("ostrel.v0.Nope"));
  EXPECT_FALSE(message_to_json("ostrel.v0.Nope", out));
}

constexpr std::string_view kArm = R"({
  "name": "arm7",
  "robotId": "r-1",
  "cell_id": "c-9",
  "actionSpace": {
    "jointPosition": {"joints": [{"name": "j1", "minPosition": -2.9, "maxPosition": 2.9}, {"name": "j2"}]},
    "rateHz": 50,
    "chunking": {"horizonSteps": 8, "replan": "REPLAN_POLICY_BLEND", "interpolation": 2},
    "gripper": {"parallel": {"openValue": 0.08, "actionDim": -1}}
  },
  "grants": [
    {"verb": "VERB_SEND", "sendInterfaces": ["SPACE_KIND_JOINT_POSITION", 3]},
    {"verb": "VERB_ESTOP", "declaredLatencyBoundNs": "20000000", "hardware": true},
    {"verb": "VERB_HOLD", "declaredLatencyBoundNs": 0}
  ],
  "kinematicsUrdf": "",
  "vendor": {"z": "1", "a": "2"},
  "misspeled": {"ignored": true}
})";

TEST(MessageJson, RobotDeclarationReadsAndWritesCanonically) {
  auto robot = message_from_json<v0::RobotDescription>(kArm);
  ASSERT_TRUE(robot) << robot.error().message();
  EXPECT_EQ(robot->cell_id(), "c-9");
  EXPECT_EQ(robot->grants(1).declared_latency_bound_ns(), 20'000'000);
  EXPECT_EQ(robot->action_space().gripper().parallel().action_dim(), -1);

  auto json = message_to_json("ostrel.v0.RobotDescription", *robot);
  ASSERT_TRUE(json) << json.error().message();
  // Compact, JSON names, field-number order, enums by name, 64-bit as strings,
  // defaults omitted, present optionals kept even at zero, the misspelled key gone.
  EXPECT_EQ(*json,
            R"({"name":"arm7","actionSpace":{"jointPosition":{"joints":[{"name":"j1","minPosition":-2.9,)"
            R"("maxPosition":2.9},{"name":"j2"}]},"rateHz":50,"chunking":{"horizonSteps":8,)"
            R"("replan":"REPLAN_POLICY_BLEND","interpolation":"INTERPOLATION_LINEAR"},)"
            R"("gripper":{"parallel":{"openValue":0.08,"actionDim":-1}}},"kinematicsUrdf":"",)"
            R"("grants":[{"verb":"VERB_SEND","sendInterfaces":["SPACE_KIND_JOINT_POSITION",)"
            R"("SPACE_KIND_EE_POSE_DELTA"]},{"verb":"VERB_ESTOP","declaredLatencyBoundNs":"20000000",)"
            R"("hardware":true},{"verb":"VERB_HOLD","declaredLatencyBoundNs":"0"}],"robotId":"r-1",)"
            R"("cellId":"c-9","vendor":{"a":"2","z":"1"}})");

  auto again = message_from_json<v0::RobotDescription>(*json);
  ASSERT_TRUE(again);
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*again, *robot));
}

// Equal messages give equal text: map entries come out in key order, not in
// the hash order of the map.
TEST(MessageJson, MapsAreWrittenInKeyOrder) {
  v0::RobotDescription robot;
  std::string want = R"({"vendor":{)";
  for (int i = 0; i < 64; ++i) {
    const std::string key = "k" + std::to_string(100 + i);
    want += (i == 0 ? "\"" : ",\"") + key + "\":\"v\"";
  }
  want += "}}";
  std::mt19937 rng(7);
  std::vector<int> order(64);
  for (int i = 0; i < 64; ++i) order[static_cast<std::size_t>(i)] = i;
  std::shuffle(order.begin(), order.end(), rng);
  for (int i : order) (*robot.mutable_vendor())["k" + std::to_string(100 + i)] = "v";
  auto json = message_to_json("ostrel.v0.RobotDescription", robot);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, want);
}

TEST(MessageJson, StrictReadingOfRobotDeclarations) {
  static constexpr Rejected kCases[] = {
      {R"({"name":"x",})", "trailing comma at line 1 column 13"},
      {R"({"actionSpace":{"eeDelta":{"rotationEncoding":"BOGUS"}}})",
       "unknown enum value \"BOGUS\" for ostrel.v0.RotationEncoding (field "
       "ostrel.v0.EEPoseDelta.rotation_encoding) at line 1 column 47"},
      {R"({"actionSpace":{"jointPosition":{},"eeDelta":{"frameId":"ee"}}})",
       "oneof \"space\" has two members set: \"jointPosition\" and \"eeDelta\" at line 1 column 36"},
      {"{\"name\":\"x\"}\n{\"name\":\"y\"}", "trailing characters at line 2 column 1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    v0::RobotDescription out;
    out.set_name("kept?");
    auto r = message_from_json("ostrel.v0.RobotDescription", c.json, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "json: " + std::string(c.error));
  }
}

TEST(MessageJson, FailuresAreValues) {
  // A CodecDescriptor's bytes field 6 lands in RobotDescription's string field
  // 6, which must be UTF-8.
  v0::RobotDescription robot;
  robot.set_name("kept?");
  auto r = message_from_json("ostrel.v0.CodecDescriptor", R"({"signature":"/w=="})", robot);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), MappingError::Kind::Transcode);
  EXPECT_TRUE(r.error().message().starts_with("proto transcode: ")) << r.error().message();
  EXPECT_EQ(robot.ByteSizeLong(), 0u);

  v0::CodecDescriptor codec;
  codec.set_signature("\xFF");
  auto json = message_to_json("ostrel.v0.RobotDescription", codec);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().kind(), MappingError::Kind::Transcode);

  // The writer nests less deeply than the reader: a readable but absurdly
  // nested declaration fails to write, as a value.
  v0::RobotDescription deep;
  v0::ActionSpace* space = deep.mutable_action_space();
  for (int i = 0; i < 30; ++i) space = space->mutable_composite()->add_parts()->mutable_space();
  space->mutable_opaque();
  auto text = message_to_json("ostrel.v0.RobotDescription", deep);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind(), MappingError::Kind::Json);
}

}  // namespace
}  // namespace ostrel::types
