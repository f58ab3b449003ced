#include "confinement.hpp"

#include <pwd.h>

#include <charconv>
#include <future>

#include "util/error.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace kestrow {

namespace {

// The first QEMU that knows "-run-with user=", and QEMU 10 dropped "-runas".
constexpr QEMUVersion firstRunWithUser = {9, 1};

// QEMU's seccomp filter, with every group it can deny that kestrow's QEMU does without. Not
// "spawn=deny", which kills QEMU at the fork of -daemonize, nor "elevateprivileges=deny", which
// kills it at the uid change of the drop; once dropped, QEMU has no capabilities and no way to
// regain any (the filter sets no_new_privs), so what it could still start runs as qemuUser, behind
// the same table.
constexpr const char* seccompFilter = "on,obsolete=deny,resourcecontrol=deny";

std::string firstLine(const std::string& text) { return trim(text.substr(0, text.find('\n'))); }

// Moves text past prefix; false when text does not start with it.
bool takePrefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// Reads a decimal number at the front of text and moves text past it; false when none is there.
bool takeNumber(std::string_view& text, int& number) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return true;
}

// The nft script that replaces the table inet kestrow, in one transaction: an output chain that
// rejects new connections from qemuUser's sockets through lo, but for DNS.
constexpr std::string_view hostIsolationTable =
    // Adding the table first makes the delete succeed when there is none yet; the three take
    // effect together, so there is never a moment without the rule, nor a second copy of it.
    "table inet kestrow\n"
    "delete table inet kestrow\n"
    "table inet kestrow {\n"
    "\tchain output {\n"
    "\t\ttype filter hook output priority filter; policy accept;\n"
    // Every address of the host itself (127.0.0.0/8, ::1, its own LAN addresses) is reached
    // through lo, so this one interface covers them all. Replies on connections made to QEMU (the
    // SSH forward, VNC) are not new, and a resolver on loopback keeps serving the guest's DNS.
    "\t\toifname \"lo\" meta skuid \"kestrow-qemu\" ct state new meta l4proto { tcp, udp } "
    "th dport 53 accept\n"
    "\t\toifname \"lo\" meta skuid \"kestrow-qemu\" ct state new "
    "reject with icmpx type admin-prohibited\n"
    "\t}\n"
    "}\n";

}  // namespace

QEMUVersion parseQEMUVersion(const std::string& output) {
  constexpr std::string_view prefix = "QEMU emulator version ";
  const std::string line = firstLine(output);
  std::string_view rest = line;
  QEMUVersion version;
  // "QEMU emulator version 7.2.22 (Debian 1:7.2+dfsg-7+deb12u18)": major and minor are all the
  // arguments depend on.
  const bool readable = takePrefix(rest, prefix) && takeNumber(rest, version.major) &&
                        takePrefix(rest, ".") && takeNumber(rest, version.minor);
  if (!readable) fatal("cannot read the version of qemu-system-x86_64 from: " + trim(output));
  return version;
}

std::vector<std::string> dropPrivilegeArguments(QEMUVersion version) {
  const bool knowsRunWith =
      version.major > firstRunWithUser.major ||
      (version.major == firstRunWithUser.major && version.minor >= firstRunWithUser.minor);
  std::vector<std::string> args;
  if (knowsRunWith) {
    args = {"-run-with", "user=" + std::string(qemuUser)};
  } else {
    args = {"-runas", std::string(qemuUser)};
  }
  args.insert(args.end(), {"-sandbox", seccompFilter});
  return args;
}

std::vector<std::string> confineQEMU() {
  // QEMU would find out only once it has opened everything and the guest is about to run; this
  // way a start without the user changes nothing.
  if (::getpwnam(std::string(qemuUser).c_str()) == nullptr) {
    fatal("user " + std::string(qemuUser) +
          " does not exist (make install or the kestrow package creates it)");
  }
  // QEMU's and nft's start-up (their libraries, nft's netlink cache) each cost tens of
  // milliseconds, as much as QEMU's whole start once more, so the two run side by side. The
  // thread only runs nft and returns its outcome; it throws nothing, and the future's destructor
  // waits for it on every way out of here.
  std::future<ToolOutcome> tableLoad = std::async(std::launch::async, [] {
    return runCapturingWithInput("nft", {"-f", "-"}, hostIsolationTable);
  });
  ToolOutcome probe = runCapturing("qemu-system-x86_64", {"-version"});
  ToolOutcome load = tableLoad.get();
  // Without a QEMU to run, the table does not matter; it matches nothing when loaded in vain.
  if (!probe.succeeded) fatal(failureMessage("qemu-system-x86_64", probe));
  std::vector<std::string> args = dropPrivilegeArguments(parseQEMUVersion(probe.output));
  if (!load.succeeded) {
    std::string reason = firstLine(load.output);
    if (load.startError != 0) reason = "run nft: " + systemErrorText(load.startError);
    if (reason.empty()) reason = "nft failed without a message";
    fatal("cannot isolate the guest from the host: " + reason);
  }
  return args;
}

}  // namespace kestrow
