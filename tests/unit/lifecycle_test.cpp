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

TEST(QEMUArguments, ThirtyTwoWithoutTheIPv6HoldAndTheFdSetAtTheEndWithIt) {
  EXPECT_EQ(qemuArguments("a,b", 3, 40022, false), argumentsWithoutHold);

  std::vector<std::string> withHold = argumentsWithoutHold;
  withHold.push_back("-add-fd");
  withHold.push_back("fd=3,set=1,opaque=ssh-ipv6-reservation");
  EXPECT_EQ(qemuArguments("a,b", 3, 40022, true), withHold);
}

}  // namespace
}  // namespace kestrow
