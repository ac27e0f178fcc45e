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

// Image viewers recognise the camera image by its full name and decode it by
// these numbers; a renumbered field would show garbage, not an error.
TEST(DescriptorPool, ImageSetHoldsThePublicCompressedImageLayout) {
  google::protobuf::FileDescriptorSet set;
  const auto bytes = image_descriptor_set();
  ASSERT_TRUE(set.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  google::protobuf::DescriptorPool pool;
  std::vector<std::string> names;
  for (const auto& f : set.file()) {
    names.push_back(f.name());
    ASSERT_NE(pool.BuildFile(f), nullptr) << f.name();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"google/protobuf/timestamp.proto", "foxglove/CompressedImage.proto"}));
  const auto* image = pool.FindMessageTypeByName("foxglove.CompressedImage");
  ASSERT_NE(image, nullptr);
  using F = google::protobuf::FieldDescriptor;
  const struct {
    const char* name;
    int number;
    F::Type type;
  } fields[] = {{"timestamp", 1, F::TYPE_MESSAGE}, {"data", 2, F::TYPE_BYTES}, {"format", 3, F::TYPE_STRING},
                {"frame_id", 4, F::TYPE_STRING}};
  EXPECT_EQ(image->field_count(), 4);
  for (const auto& want : fields) {
    SCOPED_TRACE(want.name);
    const F* field = image->FindFieldByName(want.name);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->number(), want.number);
    EXPECT_EQ(field->type(), want.type);
  }
  EXPECT_EQ(image->FindFieldByName("timestamp")->message_type()->full_name(), "google.protobuf.Timestamp");
  // Kept out of the protocol's pool, whose files it does not belong to.
  EXPECT_EQ(descriptor_pool().FindMessageTypeByName("foxglove.CompressedImage"), nullptr);
}

}  // namespace
}  // namespace ostrel::types
