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

// Removes the VM's pid file; a file that is already gone or cannot be removed passes unnoticed.
void removePidFile(const std::string& name);

// A TCP port of the system's local port range (localPortRange), at or above lowest, free on
// 127.0.0.1 and held there; with alsoIPv6 also free and held on ::1 (where the host has an IPv6
// loopback), so that ssh, which tries ::1 first for "localhost", can reach nothing there but the
// VM. Chosen at random among all such ports, so that nobody can tell in advance which one a
// start takes. Port 0 when the range has no port at or above lowest; raises "no free port on
// 127.0.0.1 and ::1 after <n> tries" ("127.0.0.1" alone without alsoIPv6) when none of them is
// free, and the socket calls' "<op> <address>: <reason>".
LoopbackPort findFreePort(int lowest, bool alsoIPv6);

// QEMU's arguments for the VM name with its VNC display number and forwarded SSH port: 32, two
// more with passesIPv6Hold, which name the descriptor that the start passes to QEMU
// (passedDescriptor; QEMU also inherits it as passedDescriptorKeeper) as the hold of [::1] on the
// SSH port, and then the confinement (confineQEMU): 38 in all, or 36 without the hold.
std::vector<std::string> qemuArguments(const std::string& name, int vncDisplay, int sshPort,
                                       bool passesIPv6Hold,
                                       const std::vector<std::string>& confinement);

// Raises "VM is busy: <name>", "VM already running" for a live VM, the confinement's errors (no
// user, QEMU's version unreadable, the table not loaded) before anything else changes, "invalid
// VNC port allocation" when the local port range has no port from 5900 on, findFreePort's
// errors, the console password's file error, or QEMU's own output when it fails (and, where
// another process took one of its ports, failed again on new ports, 10 runs in all); prints the
// VM's VNC address and ssh command line.
void startVM(const std::string& name);

// Presses the power button at 0, 5, ..., 25 s, types SysRq S at 30 s and U at 32 s, whatever
// QEMU answered before, and signals QEMU at 34 s, unless it ended before. Raises "VM is busy:
// <name>", and "VM did not stop within 10 seconds" when QEMU outlives the termination signal;
// the pid file then stays.
void stopVM(const std::string& name);

// Raises "VM does not exist: <name>", "VM is busy: <name>", the stop's failure (before asking
// anything) or the removal's system error; declining is not an error.
void deleteVM(const std::string& name);

}  // namespace kestrow
