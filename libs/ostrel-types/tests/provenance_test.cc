#include "ostrel/types/provenance.h"

#include <string>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

namespace ostrel::types {
namespace {

v0::ProvenanceTag pb_tag(int kind, std::string custom_name = "", int actor_kind = -100) {
  v0::ProvenanceTag pb;
  pb.set_kind(static_cast<v0::ProvenanceKind>(kind));
  pb.set_custom_name(custom_name);
  if (actor_kind != -100) {
    pb.mutable_actor()->set_kind(static_cast<v0::ActorKind>(actor_kind));
    pb.mutable_actor()->set_id("p-17");
    pb.mutable_actor()->set_display_name("Ada");
  }
  return pb;
}

TEST(ProvenanceTag, RejectsInvalidKindsAndActors) {
  struct Case {
    const char* name;
    v0::ProvenanceTag pb;
    std::string message;
  };
  const Case cases[] = {
      {"custom without name", pb_tag(v0::PROVENANCE_KIND_CUSTOM),
       "missing required field: ProvenanceTag.custom_name"},
      {"unspecified kind", pb_tag(0, "leader_arm"), "invalid enum value 0 for ProvenanceKind"},
      {"kind 5", pb_tag(5), "invalid enum value 5 for ProvenanceKind"},
      {"negative kind", pb_tag(-3), "invalid enum value -3 for ProvenanceKind"},
      {"actor kind 0", pb_tag(v0::PROVENANCE_KIND_TELEOP, "", 0),
       "invalid enum value 0 for ActorKind"},
      {"actor kind 7", pb_tag(v0::PROVENANCE_KIND_TELEOP, "", 7),
       "invalid enum value 7 for ActorKind"},
      {"actor kind -1", pb_tag(v0::PROVENANCE_KIND_POLICY, "", -1),
       "invalid enum value -1 for ActorKind"},
      // The kind is judged before the actor.
      {"kind before actor", pb_tag(0, "", 0), "invalid enum value 0 for ProvenanceKind"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tag = ProvenanceTag::from_pb(c.pb);
    ASSERT_FALSE(tag.has_value());
    EXPECT_EQ(tag.error().message(), c.message);
  }
}

TEST(ProvenanceTag, RoundTripsThroughTheProtocol) {
  struct Case {
    const char* name;
    v0::ProvenanceTag pb;
    const char* display;
  };
  Case cases[] = {
      {"policy", pb_tag(v0::PROVENANCE_KIND_POLICY), "policy"},
      {"teleop with actor", pb_tag(v0::PROVENANCE_KIND_TELEOP, "", v0::ACTOR_KIND_TELEOPERATOR),
       "teleop"},
      {"agent", pb_tag(v0::PROVENANCE_KIND_AGENT, "", v0::ACTOR_KIND_CUSTOM), "agent"},
      {"custom", pb_tag(v0::PROVENANCE_KIND_CUSTOM, "leader_arm", v0::ACTOR_KIND_SITE_OPERATOR),
       "custom:leader_arm"},
  };
  cases[3].pb.set_bypass_approval(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tag = ProvenanceTag::from_pb(c.pb);
    ASSERT_TRUE(tag.has_value()) << tag.error().message();
    EXPECT_EQ(tag->provenance.display(), c.display);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(tag->to_pb(), c.pb))
        << tag->to_pb().DebugString();
    const auto again = ProvenanceTag::from_pb(tag->to_pb());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *tag);
  }
}

TEST(ProvenanceTag, DropsAStrayCustomNameAndKeepsActorFields) {
  const auto tag = ProvenanceTag::from_pb(
      pb_tag(v0::PROVENANCE_KIND_TELEOP, "leader_arm", v0::ACTOR_KIND_SYSTEM));
  ASSERT_TRUE(tag.has_value());
  EXPECT_EQ(tag->provenance, Provenance::teleop());
  EXPECT_EQ(tag->to_pb().custom_name(), "");
  ASSERT_NE(tag->actor, nullptr);
  EXPECT_EQ(*tag->actor, (ActorRef{"p-17", "Ada", ActorKind::System}));
  EXPECT_EQ(tag->actor->to_pb().kind(), v0::ACTOR_KIND_SYSTEM);
  EXPECT_FALSE(ProvenanceTag::from_pb(pb_tag(v0::PROVENANCE_KIND_POLICY))->actor);
}

TEST(Provenance, ForClaimMapsActorKinds) {
  struct Case {
    ActorKind kind;
    const char* display;
  };
  const Case cases[] = {
      {ActorKind::Teleoperator, "teleop"},     {ActorKind::Agent, "agent"},
      {ActorKind::Policy, "policy"},           {ActorKind::SiteOperator, "custom:custom"},
      {ActorKind::System, "custom:custom"},    {ActorKind::Custom, "custom:custom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(Provenance::for_claim(c.kind, "custom").display(), c.display);
  }
}

TEST(ProvenanceTag, OfClaimCarriesActorAndSelfInitiatedFlag) {
  auto actor = std::make_shared<const ActorRef>(ActorRef{"s-1", "Site", ActorKind::SiteOperator});
  const ProvenanceTag clutch = ProvenanceTag::of_claim(actor, "leader_arm", true);
  EXPECT_EQ(clutch.provenance, Provenance::custom("leader_arm"));
  EXPECT_EQ(clutch.actor, actor);
  EXPECT_TRUE(clutch.bypass_approval);
  auto teleop = std::make_shared<const ActorRef>(ActorRef{"t-1", "", ActorKind::Teleoperator});
  const ProvenanceTag remote = ProvenanceTag::of_claim(teleop, "leader_arm", false);
  EXPECT_EQ(remote.provenance, Provenance::teleop());
  EXPECT_FALSE(remote.bypass_approval);
}

}  // namespace
}  // namespace ostrel::types
