// Protocol messages written as protobuf text in tests.
#ifndef OSTREL_TYPES_TESTS_PB_TEXT_H_
#define OSTREL_TYPES_TESTS_PB_TEXT_H_

#include <string_view>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

namespace ostrel::types::testing {

template <typename Msg>
Msg pb(std::string_view text) {
  Msg msg;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(std::string(text), &msg)) << text;
  return msg;
}

}  // namespace ostrel::types::testing

#endif  // OSTREL_TYPES_TESTS_PB_TEXT_H_
