// QEMU's confinement: the unprivileged user it drops to once it has opened what it is given, its
// system-call filter, and the firewall table that keeps every guest from the host's own services.
// QEMU is the one program here that parses what a guest controls (virtio rings, the user-mode
// network stack), so a guest that breaks into it must find neither root nor the host's loopback.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrow {

// The system user and group that QEMU runs as; `make install` and the package make them.
inline constexpr std::string_view qemuUser = "kestrow-qemu";

// What `qemu-system-x86_64 -version` reports, as far as the arguments depend on it.
struct QEMUVersion {
  int major = 0;
  int minor = 0;
};

// Reads "QEMU emulator version X.Y.Z ..." from the first line of QEMU's -version output. Raises
// "cannot read the version of qemu-system-x86_64 from: <output>" when that line says no such
// thing.
QEMUVersion parseQEMUVersion(const std::string& output);

// QEMU's arguments for dropping to qemuUser and for its system-call filter: "-runas" before QEMU
// 9.1, "-run-with user=" from 9.1 on (QEMU 10 has no -runas). Four in all.
std::vector<std::string> dropPrivilegeArguments(QEMUVersion version);

// Readies QEMU's confinement: loads the table inet kestrow with `nft -f -` (in one transaction that
// replaces an earlier copy: an output chain that rejects new connections from qemuUser's sockets
// through lo, but for DNS) and returns
// dropPrivilegeArguments for the installed QEMU. Raises "user kestrow-qemu does not exist (...)"
// before anything runs when the user is missing; the output of a failed `qemu-system-x86_64
// -version` (empty when QEMU cannot be started) or parseQEMUVersion's error; "cannot isolate the
// guest from the host: <nft's first line of output>" ("run nft: <reason>" in its place when nft
// cannot be started).
std::vector<std::string> confineQEMU();

}  // namespace kestrow
