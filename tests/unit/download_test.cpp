#include "download.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrow {
namespace {

TEST(RefererFor, PreviousLocationWithoutCredentialsAndFragmentNoneFromHttpsToHttp) {
  struct Row {
    std::string previous, next, expected;
  };
  const Row rows[] = {
      {"https://a.example/x", "https://b.example/y", "https://a.example/x"},
      {"https://a.example/x", "http://b.example/y", ""},
      {"HTTPS://a.example/x", "HTTP://b.example/y", ""},
      {"http://a.example/x", "https://b.example/y", "http://a.example/x"},
      {"http://a.example/x", "http://b.example/y", "http://a.example/x"},
      {"https://user:secret@a.example/x?q=1#part", "https://b.example/", "https://a.example/x?q=1"},
      {"https://a.example:8443/x", "https://a.example/y", "https://a.example:8443/x"},
      {"no url at all", "https://b.example/", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.previous + " -> " + row.next);
    EXPECT_EQ(refererFor(row.previous, row.next), row.expected);
  }
}

}  // namespace
}  // namespace kestrow
