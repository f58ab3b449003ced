/*
 * Pins which VM names are accepted and the paths built from them, since a name becomes a directory
 * below vmsDir.
 */
#include "store.hpp"

#include <gtest/gtest.h>

namespace kestrow {
namespace {

TEST(VMNameRule, OnePathElement) {
  struct Row {
    std::string name;
    bool valid;
  };
  // What matters is that the name stays a single directory entry: empty, "." and ".." and anything
  // with a slash fail, while blanks, leading dashes and bytes that are not UTF-8 pass.
  const Row rows[] = {
      {"web", true},         {"", false},    {".", false},    {"..", false},
      {"a/b", false},        {"/", false},   {"web/", false}, {"...", true},
      {".hidden", true},     {"--os", true}, {"-x", true},    {"with blank", true},
      {"caf\xC3\xA9", true}, {"a,b", true},  {"\xFF", true},  {"..x", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(isValidVMName(row.name), row.valid);
  }
}

TEST(StorePaths, PlainConcatenation) {
  EXPECT_EQ(imagesDir, "/var/lib/kestrow/images");
  EXPECT_EQ(vmsDir, "/var/lib/kestrow/vms");
  EXPECT_EQ(vmDir("web"), "/var/lib/kestrow/vms/web");
  EXPECT_EQ(pidFile("web"), "/var/lib/kestrow/vms/web/vm.pid");
  EXPECT_EQ(diskPath("web"), "/var/lib/kestrow/vms/web/disk.qcow2");
  EXPECT_EQ(seedISOPath("web"), "/var/lib/kestrow/vms/web/seed.iso");
  EXPECT_EQ(vmPubKeyPath("web"), "/var/lib/kestrow/vms/web/pubkey.pub");
  // Blanks and commas go into the path unescaped.
  EXPECT_EQ(diskPath("a b,c"), "/var/lib/kestrow/vms/a b,c/disk.qcow2");
}

}  // namespace
}  // namespace kestrow
