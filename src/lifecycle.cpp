#include "lifecycle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <tuple>
#include <vector>

#include "confinement.hpp"
#include "store.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/input.hpp"
#include "util/liveness.hpp"
#include "util/process.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace kestrow {

namespace {

constexpr int firstVNCPort = 5900;

// A guest that honours the power button shuts down well within this, even under software
// emulation; one that ignores it (no OS yet, no ACPI handling) costs this much before the
// emergency keys and the signal.
constexpr std::chrono::seconds powerButtonWaitLimit{30};
// A press that comes before anything in the guest listens for the button is dropped; pressing
// again at this interval reaches the guest once it listens.
constexpr std::chrono::seconds powerButtonInterval{5};
// The guest's kernel ends an emergency sync or remount well within a second, even loaded.
constexpr std::chrono::seconds sysRqWaitLimit{2};
// QEMU ends within milliseconds of SIGTERM; this only bounds a QEMU that hangs on its way out.
constexpr std::chrono::seconds signalWaitLimit{10};
// One exchange on the control socket. A QEMU that is stopped or hung accepts the connection in
// the kernel but never answers; it counts as unreachable after this.
constexpr std::chrono::seconds controlSocketLimit{3};

constexpr const char* consolePasswordFile = "vnc.password";
constexpr size_t consolePasswordLength = 8;
// Relative to QEMU's working directory, the VM directory: short whatever the VM name, while a
// socket path may not exceed 107 bytes.
constexpr const char* controlSocketFile = "qmp.sock";

// QEMU reads a comma inside an option value as the start of the next option; ",," is a comma.
std::string escapeOptionValue(const std::string& value) {
  std::string escaped;
  for (char c : value) {
    escaped += c;
    if (c == ',') escaped += ',';
  }
  return escaped;
}

// Writes a new console password into the VM directory, readable by root alone. The old file is
// removed first and the new one made exclusively, so a symbolic link put in its place is
// replaced, never followed.
void writeConsolePassword(const std::string& name, const VMLock& lock) {
  const std::string path = vmDir(name) + "/" + consolePasswordFile;
  const std::string password = randomAlphanumeric(consolePasswordLength, path);
  if (::unlinkat(lock.directoryFd(), consolePasswordFile, 0) != 0 && errno != ENOENT) {
    fatalSys("remove", path, errno);
  }
  UniqueFd fd(::openat(lock.directoryFd(), consolePasswordFile,
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) fatalSys("open", path, errno);
  if (int error = writeAll(fd.get(), password)) fatalSys("write", path, error);
}

// Sends one QMP command, a JSON object, and waits for its reply; events that come first are
// skipped.
bool runControlCommand(int socket, std::string& pending, const std::string& command,
                       Deadline deadline) {
  if (!sendText(socket, command + "\n", deadline)) return false;
  while (std::optional<std::string> line = receiveLine(socket, pending, deadline)) {
    if (line->starts_with("{\"return\"")) return true;
    if (line->starts_with("{\"error\"")) return false;
  }
  return false;
}

// Runs one command through QEMU's control socket in the VM directory, in a connection of its
// own. False when the socket cannot be reached or QEMU does not answer in time; a VM started
// without the socket has none.
bool controlQEMU(const VMLock& lock, const std::string& command) {
  // Through the locked directory's descriptor, so the path stays short whatever the VM name.
  UniqueFd socket = connectUnixSocket("/proc/self/fd/" + std::to_string(lock.directoryFd()) + "/" +
                                      controlSocketFile);
  if (!socket) return false;
  const Deadline deadline = std::chrono::steady_clock::now() + controlSocketLimit;
  std::string pending;
  // QEMU greets first and takes commands only once capabilities are negotiated.
  return receiveLine(socket.get(), pending, deadline) &&
         runControlCommand(socket.get(), pending, "{\"execute\": \"qmp_capabilities\"}",
                           deadline) &&
         runControlCommand(socket.get(), pending, command, deadline);
}

// Presses the guest's ACPI power button.
bool pressPowerButton(const VMLock& lock) {
  return controlQEMU(lock, "{\"execute\": \"system_powerdown\"}");
}

// Types Alt+SysRq+key on the guest's keyboard. The guest's kernel acts on it by itself, whatever
// its user space is doing: "s" writes every dirty page out, "u" remounts every file system
// read-only.
bool pressSysRq(const VMLock& lock, char key) {
  return controlQEMU(lock,
                     "{\"execute\": \"send-key\", \"arguments\": {\"keys\": [{\"type\": "
                     "\"qcode\", \"data\": \"alt\"}, {\"type\": \"qcode\", \"data\": "
                     "\"sysrq\"}, {\"type\": \"qcode\", \"data\": \"" +
                         std::string(1, key) + "\"}]}}");
}

// Waits for at most limit until this VM's QEMU has ended. Asking through the pid file's
// descriptor keeps asking about the same file after QEMU has unlinked it.
bool waitForQEMUToEnd(const PidFileState& pidFile, std::chrono::milliseconds limit) {
  return waitForProcessToEnd(pidFile.fd.get(), pidFile.qemuPid, limit);
}

// What is left of the time until then, rounded up; nothing once it has passed.
std::chrono::milliseconds timeUntil(std::chrono::steady_clock::time_point then) {
  return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(
                                                    then - std::chrono::steady_clock::now()));
}

// Asks the guest to shut down, and true once QEMU has ended. The power button, pressed again
// and again since a guest that is still booting drops a press; then, for a guest that never
// acts on it, the kernel's emergency sync and read-only remount, so that the signal that follows
// loses nothing the guest wrote. False at once when the control socket does not answer.
bool shutDownGuest(const VMLock& lock, const PidFileState& pidFile) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point buttonDeadline = Clock::now() + powerButtonWaitLimit;
  for (Clock::time_point press = Clock::now(); press < buttonDeadline;
       press += powerButtonInterval) {
    if (!pressPowerButton(lock)) return false;
    const Clock::time_point nextPress = std::min(press + powerButtonInterval, buttonDeadline);
    if (waitForQEMUToEnd(pidFile, timeUntil(nextPress))) return true;
  }
  for (char key : {'s', 'u'}) {
    if (!pressSysRq(lock, key)) return false;
    if (waitForQEMUToEnd(pidFile, sysRqWaitLimit)) return true;
  }
  return false;
}

// Ends this VM's QEMU: the guest is asked to shut down first, so that it writes what it holds in
// memory, then the termination signal ends QEMU like a power cut. Returns only once QEMU has
// ended, since until then it holds the disk's lock.
void stopQEMU(const VMLock& lock, const PidFileState& pidFile) {
  if (shutDownGuest(lock, pidFile)) return;
  killPid(pidFile.pidText);
  if (!waitForQEMUToEnd(pidFile, signalWaitLimit)) {
    fatal("VM did not stop within " + std::to_string(signalWaitLimit.count()) + " seconds");
  }
}

}  // namespace

PidFileState readPid(const std::string& name) {
  PidFileState state;
  state.fd = UniqueFd(::open(pidFile(name).c_str(), O_RDONLY | O_CLOEXEC));
  if (!state.fd) return state;
  std::string contents;
  if (readUpTo(state.fd.get(), std::numeric_limits<size_t>::max(), contents) != 0) {
    state.fd.reset();
    return state;
  }
  state.readable = true;
  state.pidText = trim(contents);
  if (state.pidText.empty()) return state;
  // A stale pid file (after a reboot, or a QEMU that was killed outright) holds a number that may
  // since belong to any other process; only the holder of the pid file's lock is known to be
  // ours. Comparing texts also refuses signs, leading zeros and blanks, which kill might read
  // differently.
  pid_t holder = writeLockHolder(state.fd.get());
  if (holder > 0 && std::to_string(holder) == state.pidText) state.qemuPid = holder;
  return state;
}

bool pidAlive(const PidFileState& pidFile) {
  return pidFile.readable && (pidFile.pidText.empty() || pidFile.qemuPid != 0);
}

void killPid(const std::string& pidText) { runPlain("kill", {pidText}); }

void removePidFile(const std::string& name) {
  // A pid file that is already gone is the state we want; any other failure shows up again at
  // the next start as a stale file, which is removed then.
  std::ignore = ::unlink(pidFile(name).c_str());
}

LoopbackPort findFreePort() { return listenOnLoopback(); }

DualLoopbackPort findFreeSSHPort() { return listenOnBothLoopbacks(); }

std::vector<std::string> qemuArguments(const std::string& name, int vncDisplay, int sshPort,
                                       bool passesIPv6Hold,
                                       const std::vector<std::string>& confinement) {
  std::vector<std::string> args = {
      // 1-11: the machine. KVM, a current chipset, the host's CPU, 1 GiB, one CPU, a virtio
      // display adapter.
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
      // 12-13: the console. VNC and the SSH forward listen on loopback only: the guest is not
      // for the network. Any local user can reach a loopback port, so the console asks for the
      // password that the secret of 27-28 reads.
      "-display",
      "vnc=127.0.0.1:" + std::to_string(vncDisplay) + ",password-secret=vnc0",
      // 14-17: the overlay disk and the seed image; paths inside option lists are escaped.
      "-drive",
      "file=" + escapeOptionValue(diskPath(name)) + ",if=virtio,format=qcow2",
      "-drive",
      "file=" + escapeOptionValue(seedISOPath(name)) + ",if=virtio,format=raw",
      // 18-21: user-mode networking with the SSH forward, on a virtio card.
      "-netdev",
      "user,id=net0,hostfwd=tcp:127.0.0.1:" + std::to_string(sshPort) + "-:22",
      "-device",
      "virtio-net-pci,netdev=net0",
      // 22-26: boot from the disk, write the pid file (a plain path argument, not an option
      // list: no escaping), detach once the VM runs.
      "-boot",
      "order=c",
      "-pidfile",
      pidFile(name),
      "-daemonize",
      // 27-28: the console's password, from the file that writeConsolePassword makes.
      "-object",
      "secret,id=vnc0,file=" + escapeOptionValue(vmDir(name) + "/" + consolePasswordFile),
      // 29-30: without this, QEMU puts its monitor, which runs host commands as root, on the
      // console.
      "-monitor",
      "none",
      // 31-32: the control socket for a clean shutdown. QEMU binds it in its working directory,
      // the VM directory, before it detaches; only root may enter that directory.
      "-qmp",
      std::string("unix:") + controlSocketFile + ",server=on,wait=off",
  };
  if (passesIPv6Hold) {
    // 33-34: QEMU cannot forward IPv6, so the socket that holds [::1] on the SSH port is
    // QEMU's to keep, and nobody can listen there for the ssh client that tries ::1 first. The
    // fd set alone does not keep it: QEMU closes the descriptors of a set that nothing has
    // opened when a QMP session ends. The runner's second number of the socket
    // (passedDescriptorKeeper), which QEMU never closes, holds it for QEMU's whole life.
    args.insert(args.end(), {"-add-fd", "fd=" + std::to_string(passedDescriptor) +
                                            ",set=1,opaque=ssh-ipv6-reservation"});
  }
  // Last (35-38, or 33-36 without the hold): the drop to the unprivileged user, which QEMU makes
  // once it has opened and bound all of the above as root, and its system-call filter.
  args.insert(args.end(), confinement.begin(), confinement.end());
  return args;
}

void startVM(const std::string& name) {
  // Without a VM directory there is nothing to lock or protect: QEMU's own complaint about the
  // missing files ends the start.
  std::optional<VMLock> lock = lockVM(name);

  if (PidFileState pidFile = readPid(name); pidFile.readable) {
    if (pidAlive(pidFile)) fatal("VM already running");
    removePidFile(name);
  }

  // Before anything of the VM changes: without the user or the table, QEMU must not run.
  const std::vector<std::string> confinement = confineQEMU();

  // The probes' listening sockets stay open until both ports are known, so the two can never be
  // the same port; both are closed before QEMU starts so that it can take them. The hold on
  // [::1] is not listening, so it keeps nothing from QEMU: it passes to QEMU itself.
  DualLoopbackPort sshProbe = findFreeSSHPort();
  LoopbackPort vncProbe = findFreePort();
  const int port = sshProbe.ipv4.port;
  const int vncPort = vncProbe.port;
  sshProbe.ipv4.socket.reset();
  vncProbe.socket.reset();

  const int vncDisplay = vncPort - firstVNCPort;
  if (vncDisplay < 0) fatal("invalid VNC port allocation");

  // Any local user can reach a loopback port, so the console asks for a password that only root
  // can read, new at every start.
  if (lock) writeConsolePassword(name, *lock);

  const bool passesIPv6Hold = static_cast<bool>(sshProbe.ipv6Hold);
  runCapturingOrFail(
      "qemu-system-x86_64", qemuArguments(name, vncDisplay, port, passesIPv6Hold, confinement),
      lock ? lock->directoryFd() : -1, passesIPv6Hold ? sshProbe.ipv6Hold.get() : -1);

  writeLine({"VM started:", name});
  writeLine({"VNC: vnc://127.0.0.1:" + std::to_string(vncPort)});
  writeLine({"SSH: ssh <user>@localhost -p " + std::to_string(port)});
}

void stopVM(const std::string& name) {
  // Without a VM directory there is no pid file either: nothing to stop. A store that cannot be
  // written (remounted read-only after an error, say) must not keep a VM from a clean shutdown.
  if (std::optional<VMLock> lock = lockVM(name, TightenFailure::ignore)) {
    if (PidFileState pidFile = readPid(name); pidFile.qemuPid != 0) stopQEMU(*lock, pidFile);
    removePidFile(name);
  }
  writeLine({"VM stopped:", name});
}

void deleteVM(const std::string& name) {
  const std::string dir = vmDir(name);
  struct stat status = {};
  if (::stat(dir.c_str(), &status) != 0) fatal("VM does not exist: " + name);
  // Held across the question, so that nothing starts the VM or builds into it meanwhile.
  std::optional<VMLock> lock = lockVM(name);
  if (!lock) fatal("VM does not exist: " + name);

  if (PidFileState pidFile = readPid(name); pidFile.readable) {
    if (pidAlive(pidFile)) {
      writeLine({"VM is running, stopping it first..."});
      if (pidFile.qemuPid != 0) stopQEMU(*lock, pidFile);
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
