#include "lifecycle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrow {
namespace {

const std::vector<std::string> argumentsWithoutHold = {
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
    "vnc=127.0.0.1:3,password-secret=vnc0",
    "-drive",
    "file=/var/lib/kestrow/vms/a,,b/disk.qcow2,if=virtio,format=qcow2",
    "-drive",
    "file=/var/lib/kestrow/vms/a,,b/seed.iso,if=virtio,format=raw",
    "-netdev",
    "user,id=net0,hostfwd=tcp:127.0.0.1:40022-:22",
    "-device",
    "virtio-net-pci,netdev=net0",
    "-boot",
    "order=c",
    "-pidfile",
    "/var/lib/kestrow/vms/a,b/vm.pid",
    "-daemonize",
    "-object",
    "secret,id=vnc0,file=/var/lib/kestrow/vms/a,,b/vnc.password",
    "-monitor",
    "none",
    "-qmp",
    "unix:qmp.sock,server=on,wait=off",
};

const std::vector<std::string> confinement = {"-runas", "kestrow-qemu", "-sandbox",
                                              "on,obsolete=deny,resourcecontrol=deny"};

TEST(QEMUArguments, TheFdSetWithTheIPv6HoldAndThenTheConfinementAtTheEnd) {
  std::vector<std::string> withoutHold = argumentsWithoutHold;
  withoutHold.insert(withoutHold.end(), confinement.begin(), confinement.end());
  EXPECT_EQ(qemuArguments("a,b", 3, 40022, false, confinement), withoutHold);

  std::vector<std::string> withHold = argumentsWithoutHold;
  withHold.push_back("-add-fd");
  withHold.push_back("fd=3,set=1,opaque=ssh-ipv6-reservation");
  withHold.insert(withHold.end(), confinement.begin(), confinement.end());
  EXPECT_EQ(qemuArguments("a,b", 3, 40022, true, confinement), withHold);
}

}  // namespace
}  // namespace kestrow
