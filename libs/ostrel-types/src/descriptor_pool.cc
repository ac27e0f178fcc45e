#include "ostrel/types/descriptor_pool.h"

#include <cstdlib>
#include <memory>

#include <google/protobuf/descriptor.pb.h>

namespace ostrel::types {

extern const std::uint8_t kDescriptorSetData[];
extern const std::size_t kDescriptorSetSize;
extern const std::uint8_t kImageDescriptorSetData[];
extern const std::size_t kImageDescriptorSetSize;

std::span<const std::uint8_t> descriptor_set() {
  return {kDescriptorSetData, kDescriptorSetSize};
}

std::span<const std::uint8_t> image_descriptor_set() {
  return {kImageDescriptorSetData, kImageDescriptorSetSize};
}

namespace {

std::unique_ptr<google::protobuf::DescriptorPool> build_pool() {
  google::protobuf::FileDescriptorSet set;
  // The set is generated at build time; failing to read it is a build fault.
  if (!set.ParseFromArray(kDescriptorSetData, static_cast<int>(kDescriptorSetSize))) std::abort();
  auto pool = std::make_unique<google::protobuf::DescriptorPool>();
  for (const auto& file : set.file()) {
    if (pool->BuildFile(file) == nullptr) std::abort();
  }
  return pool;
}

}  // namespace

const google::protobuf::DescriptorPool& descriptor_pool() {
  // Intentionally never freed: conversions may run during static destruction.
  static const google::protobuf::DescriptorPool* const pool = build_pool().release();
  return *pool;
}

}  // namespace ostrel::types
