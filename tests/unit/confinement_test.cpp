/*
 * Checks how QEMU's version output decides the arguments that make it give up its privileges. The
 * first test chains parseQEMUVersion and dropPrivilegeArguments and compares whole vectors, so the
 * order of the arguments counts too. The second gives parseQEMUVersion outputs it must refuse and
 * compares the full message of the FatalError.
 */
#include "confinement.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/error.hpp"

namespace kestrow {
namespace {

TEST(QEMUConfinement, DropsWithRunasBefore9Point1AndWithRunWithFromThenOn) {
  struct Row {
    const char* output;
    std::vector<std::string> expected;
  };
  // The two forms differ only in how the user is named: a bare name after -runas, "user=" and the
  // name after -run-with. The -sandbox pair is the same in both.
  const std::vector<std::string> runas = {"-runas", "kestrow-qemu", "-sandbox",
                                          "on,obsolete=deny,resourcecontrol=deny"};
  const std::vector<std::string> runWith = {"-run-with", "user=kestrow-qemu", "-sandbox",
                                            "on,obsolete=deny,resourcecontrol=deny"};
  const Row rows[] = {
      {"QEMU emulator version 7.2.22 (Debian 1:7.2+dfsg-7+deb12u18+b3)\n"
       "Copyright (c) 2003-2022 Fabrice Bellard and the QEMU Project developers\n",
       runas},
      {"QEMU emulator version 9.0.4\n", runas},
      {"QEMU emulator version 9.1.0\n", runWith},
      {"QEMU emulator version 10.0.2 (Debian 1:10.0.2+ds-2)\n", runWith},
      // Tens must be compared as numbers: 10.0 is not older than 9.1, 8.10 is.
      {"QEMU emulator version 8.10.0", runas},
      {"QEMU emulator version 11.0", runWith},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.output);
    EXPECT_EQ(dropPrivilegeArguments(parseQEMUVersion(row.output)), row.expected);
  }
}

TEST(QEMUConfinement, AVersionLineItCannotReadIsAnErrorThatShowsTheOutput) {
  struct Row {
    const char* output;
    const char* message;
  };
  // The message repeats the output without its final line feed, but keeps one that stands between
  // two lines, as the last row shows. A major number alone ("7") is refused, because the choice at
  // 9.1 needs the minor number as well.
  const Row rows[] = {
      {"", "cannot read the version of qemu-system-x86_64 from: "},
      {"qemu-system-x86_64 version 7.2.0\n",
       "cannot read the version of qemu-system-x86_64 from: qemu-system-x86_64 version 7.2.0"},
      {"QEMU emulator version 7\n",
       "cannot read the version of qemu-system-x86_64 from: "
       "QEMU emulator version 7"},
      {"QEMU emulator version x.2\n",
       "cannot read the version of qemu-system-x86_64 from: "
       "QEMU emulator version x.2"},
      // The version must be on the first line, where QEMU prints it.
      {"warning: something\nQEMU emulator version 7.2.0\n",
       "cannot read the version of qemu-system-x86_64 from: warning: something\n"
       "QEMU emulator version 7.2.0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.output);
    try {
      parseQEMUVersion(row.output);
      ADD_FAILURE() << "no error";
    } catch (const FatalError& error) {
      EXPECT_EQ(std::string(error.what()), row.message);
    }
  }
}

}  // namespace
}  // namespace kestrow
