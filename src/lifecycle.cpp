#include "lifecycle.hpp"

#include <fcntl.h>
#include <signal.h>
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
#include "util/status_line.hpp"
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
// One exchange on the control socket, cut shorter where the next step of the stop is due. A
// QEMU that is stopped or hung, or serves another client, accepts the connection in the kernel
// but does not answer; the guest then misses this step and gets the next one.
constexpr std::chrono::seconds controlSocketLimit{3};
// QEMU fails when another local user takes one of its ports in the moment between our holds'
// release and its own binds; it runs again on other ports up to this many times in all. A user
// who sweeps ::1 for the SSH port's hold, then takes 127.0.0.1 before QEMU starts listening,
// wins up to about 4 runs in 10 on a loaded host: 10 runs leave such a user about 1 start in
// 10,000.
constexpr int maxQEMURuns = 10;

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
// own, and whether QEMU answered it before deadline; a VM started without the socket has none.
bool controlQEMU(const VMLock& lock, const std::string& command, Deadline deadline) {
  // Through the locked directory's descriptor, so the path stays short whatever the VM name.
  UniqueFd socket = connectUnixSocket("/proc/self/fd/" + std::to_string(lock.directoryFd()) + "/" +
                                      controlSocketFile);
  if (!socket) return false;
  std::string pending;
  // QEMU greets first and takes commands only once capabilities are negotiated.
  return receiveLine(socket.get(), pending, deadline) &&
         runControlCommand(socket.get(), pending, "{\"execute\": \"qmp_capabilities\"}",
                           deadline) &&
         runControlCommand(socket.get(), pending, command, deadline);
}

// Whether anything is at the control socket's name. A VM started without the socket (by an
// older kestrow, or whose socket was removed) cannot be reached there, now or later.
bool hasControlSocket(const VMLock& lock) {
  struct stat status = {};
  return ::fstatat(lock.directoryFd(), controlSocketFile, &status, AT_SYMLINK_NOFOLLOW) == 0 ||
         errno != ENOENT;
}

constexpr const char* powerButtonCommand = "{\"execute\": \"system_powerdown\"}";

// Types Alt+SysRq+key on the guest's keyboard. The guest's kernel acts on it by itself, whatever
// its user space is doing: "s" writes every dirty page out, "u" remounts every file system
// read-only.
std::string sysRqCommand(char key) {
  return "{\"execute\": \"send-key\", \"arguments\": {\"keys\": [{\"type\": \"qcode\", \"data\": "
         "\"alt\"}, {\"type\": \"qcode\", \"data\": \"sysrq\"}, {\"type\": \"qcode\", \"data\": "
         "\"" +
         std::string(1, key) + "\"}]}}";
}

using Clock = std::chrono::steady_clock;

// One step of a stop: the moment it is due, counted from the stop's start, the command that asks
// the guest, and what the waiting line says of it.
struct ShutdownStep {
  std::chrono::seconds at;
  std::string command;
  std::string shown;
};

// The power button at 0, 5, ..., 25 s, since a guest that is still booting drops a press; then,
// for a guest that never acts on it, the kernel's emergency sync at 30 s and its read-only
// remount at 32 s, so that the signal at 34 s loses nothing the guest wrote.
std::vector<ShutdownStep> shutdownSchedule() {
  std::vector<ShutdownStep> steps;
  for (std::chrono::seconds at{0}; at < powerButtonWaitLimit; at += powerButtonInterval) {
    steps.push_back({at, powerButtonCommand, ""});
  }
  steps.push_back({powerButtonWaitLimit, sysRqCommand('s'), "SysRq S: writing its data out"});
  steps.push_back(
      {powerButtonWaitLimit + sysRqWaitLimit, sysRqCommand('u'), "SysRq U: remounting read-only"});
  return steps;
}

constexpr std::chrono::seconds signalMoment = powerButtonWaitLimit + 2 * sysRqWaitLimit;

// What a stop waits for, on the terminal of the person who runs it, counted from the stop's
// start: "waiting for web to shut down: 12 s", with the step the guest is at. Nothing where
// standard error is not a terminal; cleared when the stop ends, however it ends.
class ShutdownProgress {
 public:
  explicit ShutdownProgress(const std::string& name) : name_(name) {}

  Clock::time_point began() const { return began_; }

  void enter(const std::string& step) {
    step_ = step;
    redraw();
  }

  // Called often; draws only when the text changes, once a second.
  void redraw() {
    if (!line_.enabled()) return;
    const auto seconds = std::chrono::floor<std::chrono::seconds>(Clock::now() - began_);
    std::string text =
        "waiting for " + name_ + " to shut down: " + std::to_string(seconds.count()) + " s";
    if (!step_.empty()) text += " (" + step_ + ")";
    if (text == shown_) return;
    line_.show(text, true);
    shown_ = text;
  }

 private:
  std::string name_;
  Clock::time_point began_ = Clock::now();
  std::string step_;
  std::string shown_;
  StatusLine line_;
};

// This VM's QEMU as a stop knows it: the pid file whose lock it holds, and a pidfd that names it
// and no other process.
struct RunningQEMU {
  const PidFileState& pidFile;
  int pidfd = -1;
};

// Waits until then for this VM's QEMU to end, and whether it did. Asking through the pid file's
// descriptor keeps asking about the same file after QEMU has unlinked it.
bool waitForQEMUToEnd(const RunningQEMU& qemu, Clock::time_point then, ShutdownProgress& progress) {
  constexpr std::chrono::milliseconds redrawInterval{250};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(then - Clock::now());
    const bool lastSlice = left <= redrawInterval;
    const auto slice = lastSlice ? std::max(left, std::chrono::milliseconds(0)) : redrawInterval;
    if (waitForProcessToEnd(qemu.pidFile.fd.get(), qemu.pidFile.qemuPid, qemu.pidfd, slice)) {
      return true;
    }
    progress.redraw();
    if (lastSlice) return false;
  }
}

// Asks the guest to shut down, step by step on the schedule, and true once QEMU has ended. An
// exchange that fails (a busy or silent socket, an error reply) costs the guest that step alone:
// the next comes at its moment all the same. False at the end of the schedule, and at once for a
// VM without a control socket.
bool shutDownGuest(const VMLock& lock, const RunningQEMU& qemu, ShutdownProgress& progress) {
  if (!hasControlSocket(lock)) return false;
  const std::vector<ShutdownStep> steps = shutdownSchedule();
  for (size_t i = 0; i < steps.size(); ++i) {
    const Clock::time_point next =
        progress.began() + (i + 1 < steps.size() ? steps[i + 1].at : signalMoment);
    progress.enter(steps[i].shown);
    // Whether QEMU answered changes nothing: only its end is awaited.
    std::ignore =
        controlQEMU(lock, steps[i].command, std::min(Clock::now() + controlSocketLimit, next));
    if (waitForQEMUToEnd(qemu, next, progress)) return true;
  }
  return false;
}

// Ends this VM's QEMU: the guest is asked to shut down first, so that it writes what it holds in
// memory, then the termination signal ends QEMU like a power cut. Returns only once QEMU has
// ended, since until then it holds the disk's lock.
void stopQEMU(const std::string& name, const VMLock& lock, const PidFileState& pidFile) {
  // The signal goes through a pidfd opened while the pid was still QEMU's (the holder of the pid
  // file's lock): should QEMU end before it and its pid go to another process, it reaches nobody.
  UniqueFd pidfd = openLockHolder(pidFile.fd.get(), pidFile.qemuPid);
  if (!pidfd) return;
  const RunningQEMU qemu{pidFile, pidfd.get()};
  ShutdownProgress progress(name);
  if (shutDownGuest(lock, qemu, progress)) return;
  if (!signalProcess(pidfd.get(), pidFile.qemuPid, SIGTERM)) return;
  progress.enter("termination signal sent");
  if (!waitForQEMUToEnd(qemu, Clock::now() + signalWaitLimit, progress)) {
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
  // ours. Comparing texts also refuses signs, leading zeros and blanks: the file must name the
  // holder exactly as QEMU writes its pid.
  pid_t holder = writeLockHolder(state.fd.get());
  if (holder > 0 && std::to_string(holder) == state.pidText) state.qemuPid = holder;
  return state;
}

bool pidAlive(const PidFileState& pidFile) {
  return pidFile.readable && (pidFile.pidText.empty() || pidFile.qemuPid != 0);
}

void removePidFile(const std::string& name) {
  // A pid file that is already gone is the state we want; any other failure shows up again at
  // the next start as a stale file, which is removed then.
  std::ignore = ::unlink(pidFile(name).c_str());
}

LoopbackPort findFreePort(int lowest, bool alsoIPv6) {
  std::vector<int> ports = localPortRange();
  const auto belowLowest = [lowest](int port) { return port < lowest; };
  std::erase_if(ports, belowLowest);
  if (ports.empty()) return LoopbackPort();
  size_t tries = 0;
  LoopbackPort found = holdFreeLoopbackPort(std::move(ports), alsoIPv6, tries);
  if (found.port == 0) {
    fatal(std::string("no free port on 127.0.0.1") + (alsoIPv6 ? " and ::1" : "") + " after " +
          std::to_string(tries) + " tries");
  }
  return found;
}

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

namespace {

struct QEMUPorts {
  int ssh = 0;
  int vnc = 0;
};

// Whether another socket has 127.0.0.1:port.
bool portTaken(int port) {
  int error = 0;
  std::ignore = holdIPv4Loopback(port, error);
  return error == EADDRINUSE;
}

// Runs QEMU for the VM on two ports free on both loopback addresses, and returns them. Any local
// user may take a port in the moment between the release of our hold on 127.0.0.1 and QEMU's
// bind; QEMU then fails, and runs again on other ports, up to maxQEMURuns times in all. Raises
// findFreePort's errors, "invalid VNC port allocation", or QEMU's own output.
QEMUPorts runQEMUOnFreePorts(const std::string& name, const std::optional<VMLock>& lock,
                             const std::vector<std::string>& confinement) {
  for (int run = 1;; ++run) {
    // Each hold stays until both ports are known, so the two can never be the same port. The
    // holds on 127.0.0.1 go just before QEMU starts, so that it can take the ports; the SSH
    // port's hold on [::1] is not listening, so it keeps nothing from QEMU: it passes to QEMU
    // itself. The console needs none there: its address is printed as 127.0.0.1.
    LoopbackPort ssh = findFreePort(0, true);
    LoopbackPort vnc = findFreePort(firstVNCPort, false);
    if (vnc.port == 0) fatal("invalid VNC port allocation");
    const bool passesIPv6Hold = static_cast<bool>(ssh.ipv6Hold);
    const std::vector<std::string> arguments =
        qemuArguments(name, vnc.port - firstVNCPort, ssh.port, passesIPv6Hold, confinement);
    const int workingDirectoryFd = lock ? lock->directoryFd() : -1;
    const int passedFd = passesIPv6Hold ? ssh.ipv6Hold.get() : -1;
    ssh.ipv4Hold.reset();
    vnc.ipv4Hold.reset();
    ToolOutcome outcome =
        runCapturing("qemu-system-x86_64", arguments, workingDirectoryFd, passedFd);
    if (outcome.succeeded) return {ssh.port, vnc.port};
    if (run == maxQEMURuns || !(portTaken(ssh.port) || portTaken(vnc.port))) {
      fatal(failureMessage("qemu-system-x86_64", outcome));
    }
  }
}

}  // namespace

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

  // Any local user can reach a loopback port, so the console asks for a password that only root
  // can read, new at every start.
  if (lock) writeConsolePassword(name, *lock);

  const auto [port, vncPort] = runQEMUOnFreePorts(name, lock, confinement);

  writeLine({"VM started:", name});
  writeLine({"VNC: vnc://127.0.0.1:" + std::to_string(vncPort)});
  writeLine({"SSH: ssh <user>@localhost -p " + std::to_string(port)});
}

void stopVM(const std::string& name) {
  // Without a VM directory there is no pid file either: nothing to stop. A store that cannot be
  // written (remounted read-only after an error, say) must not keep a VM from a clean shutdown.
  if (std::optional<VMLock> lock = lockVM(name, TightenFailure::ignore)) {
    if (PidFileState pidFile = readPid(name); pidFile.qemuPid != 0) stopQEMU(name, *lock, pidFile);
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
      if (pidFile.qemuPid != 0) stopQEMU(name, *lock, pidFile);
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
