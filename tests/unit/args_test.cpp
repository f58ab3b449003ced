/*
 * Checks how parseArg finds a flag's value in an argument vector and what it reports when there is
 * none. Both tests walk a table: the first compares the returned value, the second expects a
 * FatalError with an exact message. Together the rows describe a plain scan, in which the element
 * after the first match is the value, whatever it looks like.
 */
#include "util/args.hpp"

#include <gtest/gtest.h>

#include "util/error.hpp"

namespace kestrow {
namespace {

using Args = std::vector<std::string>;

TEST(ParseArg, FindsTheElementAfterTheFirstOccurrence) {
  struct Row {
    Args args;
    std::string key;
    std::string expected;
  };
  const Row rows[] = {
      {{"kestrow", "create", "web", "--os", "ubuntu", "--pubkey-path", "k.pub"}, "--os", "ubuntu"},
      {{"kestrow", "create", "web", "--pubkey-path", "k.pub", "--os", "debian"}, "--os", "debian"},
      {{"kestrow", "create", "web", "--os", "ubuntu", "--os", "fedora"}, "--os", "ubuntu"},
      // The value may be empty or itself a flag word.
      {{"kestrow", "create", "web", "--os", "", "x"}, "--os", ""},
      {{"kestrow", "create", "web", "--os", "--pubkey-path", "k.pub"}, "--os", "--pubkey-path"},
      {{"kestrow", "create", "web", "--os", "--pubkey-path", "k.pub"}, "--pubkey-path", "k.pub"},
      // The scan starts at element 0, so the VM name "--os" is the first occurrence.
      {{"kestrow", "create", "--os", "ubuntu", "--pubkey-path", "k.pub"}, "--os", "ubuntu"},
      {{"--os", "x"}, "--os", "x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key + " -> " + row.expected);
    EXPECT_EQ(parseArg(row.args, row.key), row.expected);
  }
}

TEST(ParseArg, MissingFlagIsFatal) {
  struct Row {
    Args args;
    std::string key;
  };
  // The empty vector in the last row guards the bound of the scan: size() - 1 on an unsigned zero
  // wraps round to a huge number.
  const Row rows[] = {
      {{"kestrow", "create", "web", "--pubkey-path", "k.pub"}, "--os"},
      // The last element is never compared.
      {{"kestrow", "create", "web", "--os", "ubuntu", "--pubkey-path"}, "--pubkey-path"},
      // No splitting at "=", no case folding.
      {{"kestrow", "create", "web", "--os=ubuntu", "--pubkey-path", "k.pub"}, "--os"},
      {{"kestrow", "create", "web", "--OS", "ubuntu"}, "--os"},
      {{"kestrow", "create", "web", "--os "}, "--os"},
      {{}, "--os"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.args));
    try {
      parseArg(row.args, row.key);
      // Reached only when parseArg returns. ADD_FAILURE, unlike FAIL, does not leave the test, so
      // the remaining rows still run.
      ADD_FAILURE() << "no fatal error";
    } catch (const FatalError& error) {
      EXPECT_EQ(std::string(error.what()), "missing required argument: " + row.key);
    }
  }
}

}  // namespace
}  // namespace kestrow
