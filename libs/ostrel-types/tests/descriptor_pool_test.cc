#include "ostrel/types/descriptor_pool.h"

#include <string>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

namespace ostrel::types {
namespace {

TEST(DescriptorPool, HoldsTheSixFilesInImportOrderWithComments) {
  google::protobuf::FileDescriptorSet set;
  ASSERT_TRUE(set.ParseFromArray(descriptor_set().data(), static_cast<int>(descriptor_set().size())));
  std::vector<std::string> names;
  for (const auto& f : set.file()) {
    names.push_back(f.name());
    EXPECT_TRUE(f.has_source_code_info()) << f.name();
    EXPECT_EQ(f.package(), "ostrel.v0");
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "ostrel/v0/descriptors.proto", "ostrel/v0/control.proto",
                       "ostrel/v0/episode.proto", "ostrel/v0/sidecar.proto",
                       "ostrel/v0/services.proto", "ostrel/v0/media.proto"}));
}

TEST(DescriptorPool, FindsTypesByFullNameAndKeepsReservedFaultKinds) {
  const auto& pool = descriptor_pool();
  EXPECT_EQ(&pool, &descriptor_pool());
  ASSERT_NE(pool.FindMessageTypeByName("ostrel.v0.RobotDescription"), nullptr);
  ASSERT_NE(pool.FindServiceByName("ostrel.v0.ControlPlane"), nullptr);
  EXPECT_EQ(pool.FindServiceByName("ostrel.v0.ControlPlane")->method_count(), 8);
  const auto* fault = pool.FindEnumTypeByName("ostrel.v0.FaultKind");
  ASSERT_NE(fault, nullptr);
  for (int n : {15, 16, 17}) {
    EXPECT_TRUE(fault->IsReservedNumber(n));
    EXPECT_EQ(fault->FindValueByNumber(n), nullptr);
  }
  EXPECT_TRUE(fault->IsReservedName("FAULT_KIND_ESTOP_RESUMED"));
}

}  // namespace
}  // namespace ostrel::types
