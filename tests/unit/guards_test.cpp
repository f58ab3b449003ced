#include "util/guards.hpp"

#include <gtest/gtest.h>

#include <string>

#include "util/error.hpp"

namespace kestrow {
namespace {

TEST(ScopeExitTest, CleanupsRunInReverseOrderOnAThrow) {
  std::string order;
  try {
    ScopeExit first([&] { order += "1"; });
    ScopeExit second([&] { order += "2"; });
    fatal("failure");
  } catch (const FatalError&) {
    order += "caught";
  }
  EXPECT_EQ(order, "21caught");
}

}  // namespace
}  // namespace kestrow
