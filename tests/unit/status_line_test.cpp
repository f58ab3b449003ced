/*
 * Pins the exact text of sizes and durations with tables of inputs and expected strings.
 */
#include "util/status_line.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace kestrow {
namespace {

TEST(FormatBytes, UnitsSwitchAtEachPowerOf1024) {
  // 320389120 / 1048576 is about 305.55, shown as 305.5. TiB is the last unit here, so 2048 of
  // them stay TiB.
  const std::vector<std::pair<double, std::string>> rows = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {320389120, "305.5 MiB"},
      {1024.0 * 1024 * 1024 * 3 / 2, "1.5 GiB"},
      {1024.0 * 1024 * 1024 * 1024 * 2048, "2048.0 TiB"},
  };
  for (const auto& [bytes, expected] : rows) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(formatBytes(bytes), expected);
  }
}

TEST(FormatDuration, HoursOnlyWhenThereAreAny) {
  // 3909 is 3600 + 5 * 60 + 9, hence 1:05:09; a negative duration shows as zero.
  const std::vector<std::pair<long long, std::string>> rows = {
      {0, "0:00"}, {9, "0:09"}, {245, "4:05"}, {3600, "1:00:00"}, {3909, "1:05:09"}, {-5, "0:00"},
  };
  for (const auto& [seconds, expected] : rows) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(formatDuration(std::chrono::seconds(seconds)), expected);
  }
}

}  // namespace
}  // namespace kestrow
