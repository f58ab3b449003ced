// VM lifecycle: the pid file and the liveness test, and the start, stop and delete commands.
// QEMU writes the pid file and keeps a write lock on it for as long as it runs; the tool only
// reads and removes the file. Each command holds the VM's lock (store) for its whole run.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "util/guards.hpp"
#include "util/net.hpp"

namespace kestrow {

// What the VM's pid file says, read once through one descriptor.
struct PidFileState {
  bool readable = false;  // the file could be opened and read
  std::string pidText;    // its trimmed content; empty when it is not readable
  // This VM's live QEMU: the decimal pid in pidText when that process holds the write lock on
  // the pid file; 0 when pidText names no QEMU of this VM.
  pid_t qemuPid = 0;
  UniqueFd fd;  // open on the pid file while the file is readable
};

// Reads the VM's pid file and asks who holds its lock.
PidFileState readPid(const std::string& name);

// Whether the pid file names this VM's live QEMU. An empty text counts as alive, since QEMU may
// be writing the file, though it names no process that could be signalled.
bool pidAlive(const PidFileState& pidFile);

// Runs `kill pidText` (SIGTERM) and waits for kill; its output and outcome are ignored.
void killPid(const std::string& pidText);

// Removes the VM's pid file; a file that is already gone or cannot be removed passes unnoticed.
void removePidFile(const std::string& name);

// A free TCP port on 127.0.0.1, held by a listening socket until the result is reset or
// destroyed, so that the next probe cannot return it as well. Raises the socket call's
// "<op> 127.0.0.1:0: <reason>" when no port can be had.
LoopbackPort findFreePort();

// The SSH port: free on 127.0.0.1 and on ::1, listening on the one and held on the other (where
// the host has an IPv6 loopback), so that ssh, which tries ::1 first for "localhost", reaches
// nothing but the VM. Raises the probe's "<op> <address>: <reason>" when no port can be had.
DualLoopbackPort findFreeSSHPort();

// QEMU's arguments for the VM name with its VNC display number and forwarded SSH port: 32, two
// more with passesIPv6Hold, which name the descriptor that the start passes to QEMU
// (passedDescriptor; QEMU also inherits it as passedDescriptorKeeper) as the hold of [::1] on the
// SSH port, and then the confinement (confineQEMU): 38 in all, or 36 without the hold.
std::vector<std::string> qemuArguments(const std::string& name, int vncDisplay, int sshPort,
                                       bool passesIPv6Hold,
                                       const std::vector<std::string>& confinement);

// Raises "VM is busy: <name>", "VM already running" for a live VM, the confinement's errors (no
// user, QEMU's version unreadable, the table not loaded) before anything else changes, "invalid
// VNC port allocation", the console password's file error, or QEMU's own output when it fails;
// prints the VM's VNC address and ssh command line.
void startVM(const std::string& name);

// Raises "VM is busy: <name>", and "VM did not stop within 10 seconds" when QEMU outlives the
// power button, the SysRq keys and the termination signal; the pid file then stays.
void stopVM(const std::string& name);

// Raises "VM does not exist: <name>", "VM is busy: <name>", the stop's failure (before asking
// anything) or the removal's system error; declining is not an error.
void deleteVM(const std::string& name);

}  // namespace kestrow
