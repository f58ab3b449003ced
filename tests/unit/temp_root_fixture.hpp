// A test fixture with a fresh directory below /tmp and umask 022, both undone after the test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kestrow {

class TempRootTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrow-unit-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    previousUmask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(previousUmask_);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::string root_;

 private:
  mode_t previousUmask_ = 0;
};

}  // namespace kestrow
