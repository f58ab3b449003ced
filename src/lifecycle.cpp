#include "lifecycle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <tuple>
#include <vector>

#include "store.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/input.hpp"
#include "util/lock.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace kestrow {

namespace {

constexpr int firstVNCPort = 5900;

// QEMU ends within milliseconds of SIGTERM; this only bounds a QEMU that hangs on its way out.
constexpr std::chrono::seconds stopWaitLimit{10};

// This VM's QEMU, found through the lock it keeps on its pid file.
struct RunningQEMU {
  pid_t pid = 0;       // 0 when the pid text names no QEMU of this VM
  UniqueFd pidFileFd;  // open on the pid file whose lock pid holds
};

// Finds the QEMU that pidText names, if it is this VM's: only then is signalling it safe. A
// stale pid file (after a reboot, or a QEMU that was killed outright) holds a number that may
// since belong to any other process; only the holder of the pid file's lock is known to be ours.
RunningQEMU findRunningQEMU(const std::string& name, const std::string& pidText) {
  RunningQEMU qemu;
  if (pidText.empty()) return qemu;
  qemu.pidFileFd = UniqueFd(::open(pidFile(name).c_str(), O_RDONLY | O_CLOEXEC));
  if (!qemu.pidFileFd) return qemu;
  pid_t holder = writeLockHolder(qemu.pidFileFd.get());
  // Comparing texts also refuses signs, leading zeros and blanks, which kill might read
  // differently.
  if (holder > 0 && std::to_string(holder) == pidText) qemu.pid = holder;
  return qemu;
}

// Signals this VM's QEMU and waits until it has ended (its lock released): while it runs it
// holds the disk's lock, and on its way out it removes the pid file, which could by then belong
// to a new start.
void stopRunningQEMU(const std::string& pidText, const RunningQEMU& qemu) {
  killPid(pidText);
  // A QEMU that outlives the limit is left to itself: stop reports no failures.
  std::ignore = waitForLockRelease(qemu.pidFileFd.get(), qemu.pid, stopWaitLimit);
}

// QEMU reads a comma inside an option value as the start of the next option; ",," is a comma.
std::string escapeOptionValue(const std::string& value) {
  std::string escaped;
  for (char c : value) {
    escaped += c;
    if (c == ',') escaped += ',';
  }
  return escaped;
}

}  // namespace

std::optional<std::string> readPid(const std::string& name) {
  ReadOutcome outcome = readWholeFile(pidFile(name));
  if (outcome.error) return std::nullopt;
  return trim(outcome.contents);
}

bool pidAlive(const std::string& name, const std::string& pidText) {
  return pidText.empty() || findRunningQEMU(name, pidText).pid != 0;
}

void killPid(const std::string& pidText) { runPlain("kill", {pidText}); }

void removePidFile(const std::string& name) {
  // A pid file that is already gone is the state we want; any other failure shows up again at
  // the next start as a stale file, which is removed then.
  std::ignore = ::unlink(pidFile(name).c_str());
}

LoopbackPort findFreePort() { return listenOnLoopback(); }

void startVM(const std::string& name) {
  if (std::optional<std::string> pidText = readPid(name)) {
    if (pidAlive(name, *pidText)) fatal("VM already running");
    removePidFile(name);
  }

  // Both sockets stay open until both ports are known, so the two can never be the same port;
  // both are closed before QEMU starts so that it can take them.
  LoopbackPort sshProbe = findFreePort();
  LoopbackPort vncProbe = findFreePort();
  const int port = sshProbe.port;
  const int vncPort = vncProbe.port;
  sshProbe.socket.reset();
  vncProbe.socket.reset();

  const int vncDisplay = vncPort - firstVNCPort;
  if (vncDisplay < 0) fatal("invalid VNC port allocation");

  const std::vector<std::string> qemuArgs = {
      "-enable-kvm",
      "-machine",
      "q35",
      "-cpu",
      "host",
      "-m",
      "1024",
      "-smp",
      "1",
      "-vga",
      "virtio",
      "-display",
      // VNC and the SSH forward listen on loopback only: the guest is not for the network.
      "vnc=127.0.0.1:" + std::to_string(vncDisplay),
      "-drive",
      "file=" + escapeOptionValue(diskPath(name)) + ",if=virtio,format=qcow2",
      "-drive",
      "file=" + escapeOptionValue(seedISOPath(name)) + ",if=virtio,format=raw",
      "-netdev",
      "user,id=net0,hostfwd=tcp:127.0.0.1:" + std::to_string(port) + "-:22",
      "-device",
      "virtio-net-pci,netdev=net0",
      "-boot",
      "order=c",
      "-pidfile",
      // A plain path argument, not an option list: no escaping.
      pidFile(name),
      "-daemonize",
  };
  runCapturingOrFail("qemu-system-x86_64", qemuArgs);

  writeLine({"VM started:", name});
  writeLine({"VNC: vnc://127.0.0.1:" + std::to_string(vncPort)});
  writeLine({"SSH: ssh <user>@localhost -p " + std::to_string(port)});
}

void stopVM(const std::string& name) {
  // An unreadable pid file leaves an empty text, which names no process.
  std::string pidText = readPid(name).value_or("");
  if (RunningQEMU qemu = findRunningQEMU(name, pidText); qemu.pid != 0) {
    stopRunningQEMU(pidText, qemu);
  }
  removePidFile(name);
  writeLine({"VM stopped:", name});
}

void deleteVM(const std::string& name) {
  const std::string dir = vmDir(name);
  struct stat status {};
  if (::stat(dir.c_str(), &status) != 0) fatal("VM does not exist: " + name);

  if (std::optional<std::string> pidText = readPid(name)) {
    RunningQEMU qemu = findRunningQEMU(name, *pidText);
    // An empty pid text counts as alive, since QEMU may be writing it, but it names no process
    // that could be signalled.
    if (pidText->empty() || qemu.pid != 0) {
      writeLine({"VM is running, stopping it first..."});
      if (qemu.pid != 0) stopRunningQEMU(*pidText, qemu);
    }
    removePidFile(name);
  }

  writeText("\nWARNING: This will permanently delete the VM \"" + name + "\"\nPath: " + dir +
            "\n\nType YES (all caps) to confirm: ");
  const std::string confirm = readAnswerWord(STDIN_FILENO);
  if (confirm != "YES") {
    writeLine({"Aborted. VM not deleted."});
    return;
  }
  removeTree(dir);
  writeLine({"VM deleted:", name});
}

}  // namespace kestrow
