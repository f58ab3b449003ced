"""The arguments with which kestrow has QEMU drop to its user, by the installed QEMU's version."""

import re
import subprocess

# The last four arguments: the drop to the unprivileged user, as QEMU before 9.1 and from 9.1 on
# take it, and the system-call filter.
SECCOMP = ["-sandbox", "on,obsolete=deny,resourcecontrol=deny"]
RUNAS = ["-runas", "kestrow-qemu"] + SECCOMP
RUN_WITH = ["-run-with", "user=kestrow-qemu"] + SECCOMP


def installed_qemu_version():
    """(major, minor) of Debian's qemu-system-x86_64 (the one that stand-ins run too)."""
    line = subprocess.run(["/usr/bin/qemu-system-x86_64", "-version"], capture_output=True,
                          text=True).stdout.splitlines()[0]
    major, minor = re.match(r"QEMU emulator version (\d+)\.(\d+)", line).groups()
    return int(major), int(minor)


def confinement():
    """The confinement that kestrow gives the installed QEMU (QEMU 10 has no -runas)."""
    return RUN_WITH if installed_qemu_version() >= (9, 1) else RUNAS
