// VM lifecycle: the pid file and the liveness test, and the start, stop and delete commands.
// QEMU writes the pid file and keeps a write lock on it for as long as it runs; the tool only
// reads and removes the file.
#pragma once

#include <optional>
#include <string>

#include "util/net.hpp"

namespace kestrow {

// The trimmed content of the VM's pid file; nothing when the file cannot be read.
std::optional<std::string> readPid(const std::string& name);

// Whether pidText names this VM's live QEMU: the decimal pid of the process that holds the write
// lock on the VM's pid file. An empty text counts as alive, since QEMU may be writing the file.
bool pidAlive(const std::string& name, const std::string& pidText);

// Runs `kill pidText` (SIGTERM) and waits for kill; its output and outcome are ignored.
void killPid(const std::string& pidText);

// Removes the VM's pid file; a file that is already gone or cannot be removed passes unnoticed.
void removePidFile(const std::string& name);

// A free TCP port on 127.0.0.1, held by a listening socket until the result is reset or
// destroyed, so that the next probe cannot return it as well. Raises the socket call's
// "<op> 127.0.0.1:0: <reason>" when no port can be had.
LoopbackPort findFreePort();

// Raises "VM already running" for a live VM, "invalid VNC port allocation", or QEMU's own output
// when it fails; prints the VM's VNC address and ssh command line.
void startVM(const std::string& name);

// Never fails.
void stopVM(const std::string& name);

// Raises "VM does not exist: <name>" or the removal's system error; declining is not an error.
void deleteVM(const std::string& name);

}  // namespace kestrow
