#include "provision.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <tuple>

#include "download/image.hpp"
#include "download/keys.hpp"
#include "store.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "util/yaml.hpp"

namespace kestrow {

const std::map<std::string, OSImage> osImages = {
    {"ubuntu",
     {"ubuntu", "https://cloud-images.ubuntu.com/noble/current/noble-server-cloudimg-amd64.img",
      "ubuntu-24.04.qcow2", "ubuntu",
      // "current" rolls to each new build, so only a signed list can say what it is.
      signedSumsBesideImage(DigestAlgorithm::sha256, ubuntuCloudImageKeyring,
                            ubuntuCloudImageKeyFingerprint, "Ubuntu cloud image key")}},
    {"debian",
     {"debian",
      "https://cloud.debian.org/images/cloud/trixie/20251117-2299/"
      "debian-13-generic-amd64-20251117-2299.qcow2",
      "debian-13.qcow2", "debian",
      pinnedDigest(DigestAlgorithm::sha512,
                   "1882f2d0debfb52254db1b0fc850d222fa68470a644a914d181f744ac1511a6caa1835368362db"
                   "6dee88504a13c726b3ee9de0e43648353f62e90e075f497026")}},
    {"fedora",
     {"fedora",
      "https://download.fedoraproject.org/pub/fedora/linux/releases/43/Cloud/x86_64/images/"
      "Fedora-Cloud-Base-Generic-43-1.6.x86_64.qcow2",
      "fedora-43.qcow2", "fedora",
      pinnedDigest(DigestAlgorithm::sha256,
                   "846574c8a97cd2d8dc1f231062d73107cc85cbbbda56335e264a46e3a6c8ab2f")}},
    {"alpine",
     {"alpine",
      "https://dl-cdn.alpinelinux.org/alpine/v3.22/releases/cloud/"
      "generic_alpine-3.22.2-x86_64-bios-cloudinit-r0.qcow2",
      "alpine-3.22.qcow2", "alpine", digestFileBesideImage(DigestAlgorithm::sha512)}},
};

OSImage lookupOSImage(const std::string& osName) {
  auto entry = osImages.find(osName);
  return entry == osImages.end() ? OSImage{} : entry->second;
}

std::string imagePath(const std::string& osName) {
  return std::string(imagesDir) + "/" + lookupOSImage(osName).Filename;
}

void ensureBaseImage(const std::string& osName) {
  OSImage image = lookupOSImage(osName);
  auto announceDownload = [&image] { writeLine({"Downloading", image.Name, "cloud image..."}); };
  ensureDownloaded(image.URL, image.Digest, imagePath(osName), announceDownload);
}

namespace {

// YAML readers (cloud-init's among them) break lines at these too, so a key holding one would
// spill its further lines into user-data as directives of their own.
constexpr std::string_view lineBreaks[] = {"\n", "\r", "\u0085", "\u2028", "\u2029"};

bool holdsLineBreak(std::string_view text) {
  for (std::string_view lineBreak : lineBreaks) {
    if (text.find(lineBreak) != std::string_view::npos) return true;
  }
  return false;
}

// cloud-init runs its users and ssh modules once per instance, and marks each done as it begins:
// a VM stopped while one runs would boot from then on without the login key or with host keys
// missing or cut short, and sshd refuses to start without host keys. The boot command runs at
// every boot, before both modules and sshd. Until the instance has finished a boot, a login user
// without an authorized key gets the users module run again. A host key that cannot be read, or
// whose public half is missing or does not match it, is removed, and ssh-keygen -A then makes
// each key that is missing; intact keys are left as they are. The key reaches ssh-keygen through
// a pipe, since it refuses a key file that its group may read, as some distributions keep host
// keys. POSIX sh: on Alpine, /bin/sh is busybox.
constexpr std::string_view userDataTemplate =
    "#cloud-config\n"
    "users:\n"
    "  - name: %s\n"
    "    sudo: ALL=(ALL) NOPASSWD:ALL\n"
    "    shell: /bin/sh\n"
    "    ssh_authorized_keys:\n"
    "      - %s\n"
    "\n"
    "ssh_pwauth: false\n"
    "disable_root: true\n"
    "\n"
    "bootcmd:\n"
    "  - |\n"
    "    [ -e /var/lib/cloud/instance/boot-finished ] || [ -s ~%s/.ssh/authorized_keys ] ||\n"
    "      rm -f /var/lib/cloud/instance/sem/config_users_groups\n"
    "    for key in /etc/ssh/ssh_host_*_key; do\n"
    "      [ -f \"$key\" ] || continue\n"
    "      public=$(cat \"$key\" | ssh-keygen -y -P '' -f /proc/self/fd/0 2>/dev/null) &&\n"
    "        [ -f \"$key.pub\" ] && read -r key_type key_data comment <\"$key.pub\" &&\n"
    "        case $public in\n"
    "          \"$key_type $key_data\" | \"$key_type $key_data \"*) ;;\n"
    "          *) false ;;\n"
    "        esac || {\n"
    "        echo \"$key is damaged or does not match $key.pub: made anew\"\n"
    "        rm -f \"$key\" \"$key.pub\"\n"
    "      }\n"
    "    done\n"
    "    ssh-keygen -A\n";

constexpr std::string_view metaDataTemplate =
    "instance-id: %s\n"
    "local-hostname: %s\n";

// The template with each "%s" replaced, in order, by the next value. Only the template is
// scanned, so a value that holds "%s" stays as it is.
std::string fillTemplate(std::string_view text, std::initializer_list<std::string_view> values) {
  std::string filled;
  const std::string_view* value = values.begin();
  for (size_t at = 0;;) {
    size_t mark = text.find("%s", at);
    if (mark == std::string_view::npos || value == values.end()) {
      filled += text.substr(at);
      return filled;
    }
    filled += text.substr(at, mark - at);
    filled += *value++;
    at = mark + 2;
  }
}

// Where genisoimage writes the seed image until the VM is complete.
std::string unfinishedSeedISOPath(const std::string& name) {
  return vmDir(name) + "/seed.iso.part";
}

bool holdsSeedISO(const std::string& name) {
  struct stat seedStatus = {};
  return ::lstat(seedISOPath(name).c_str(), &seedStatus) == 0;
}

}  // namespace

std::string readPublicKey(const std::string& path) {
  std::string sshKey = trim(readFile(path));
  if (!sshKey.starts_with("ssh-") || holdsLineBreak(sshKey)) fatal("invalid SSH public key");
  return sshKey;
}

void createCloudInitSeed(const std::string& name, const std::string& osName,
                         const std::string& pubKeyPath) {
  std::string user = lookupOSImage(osName).User;
  std::string sshKey = readPublicKey(pubKeyPath);
  // A key whose comment holds ": " or " #", say, would read as a mapping or lose its tail, and
  // cloud-init would install no key; such a key is quoted, every other one stands verbatim.
  std::string keyScalar = isPlainScalarSafe(sshKey) ? sshKey : doubleQuoted(sshKey);
  std::string userData = fillTemplate(userDataTemplate, {user, keyScalar, user});
  // The VM name may hold anything but a slash: a line feed would add a line of its own, and a
  // name such as "yes" or "123" would read as another type. It follows the key's rule.
  std::string nameScalar = isPlainScalarSafe(name) ? name : doubleQuoted(name);
  std::string metaData = fillTemplate(metaDataTemplate, {nameScalar, nameScalar});

  ScratchDir scratchDir(temporaryDirectory(), "cloudinit");
  std::string userDataPath = scratchDir.path() + "/user-data";
  std::string metaDataPath = scratchDir.path() + "/meta-data";
  // A document cut short (a full TMPDIR) would still make an image, one that cloud-init reads as
  // a VM without its user or key.
  writeFile(userDataPath, userData, 0644);
  writeFile(metaDataPath, metaData, 0644);

  // The image is built under another name and renamed onto seedISOPath only once it and the
  // VM's other files are on disk: a seed image marks a complete VM, so a create that is killed or
  // runs out of space at any moment must leave none.
  const std::string seedPath = seedISOPath(name);
  const std::string unfinishedSeedPath = unfinishedSeedISOPath(name);
  ScopeExit removeUnfinishedSeed([&] {
    // Gone after the rename; after a failure, a leftover is removed by the next create anyway.
    std::ignore = ::unlink(unfinishedSeedPath.c_str());
  });
  runCapturingOrFail("genisoimage",
                     {"-output", unfinishedSeedPath, "-volid", "cidata", "-joliet", "-rock",
                      userDataPath, metaDataPath},
                     -1, -1, ChildLifetime::endsWithUs);
  syncToDisk(unfinishedSeedPath);
  syncToDisk(vmDir(name));
  putFileInPlace(unfinishedSeedPath, seedPath);
}

void createVM(const std::string& name, const std::string& osName, const std::string& pubKeyPath) {
  if (!osImages.contains(osName)) fatal("unsupported OS: " + osName);
  // A seed image marks a completed creation; building again would overwrite that VM's disk. Any
  // entry of that name counts, even a dangling link. Asked before the download, so that a
  // create of an existing VM costs nothing, and again under the lock below.
  if (holdsSeedISO(name)) fatal("VM already exists: " + name);
  ensureBaseImage(osName);

  // Held until the VM is complete: one create, start or delete at a time. A directory that
  // cannot be made shows in the steps that write into it: qemu-img then fails with its own
  // message.
  std::optional<VMLock> lock = makeAndLockVM(name);
  if (holdsSeedISO(name)) fatal("VM already exists: " + name);
  // What a killed or failed create left is rebuilt from scratch, as new files (new inodes): its
  // tools were killed with it, but one may still be on its way out with the old files open.
  for (const std::string& leftover : {unfinishedSeedISOPath(name), diskPath(name)}) {
    std::ignore = ::unlink(leftover.c_str());
  }

  // The copy is neither trimmed nor tested here, and a key file that cannot be read leaves it
  // with the bytes read before the failure: the seed step reads the copy and refuses what is
  // not a key, so the user gets one message for every kind of bad key file. Only the size is
  // tested first, by reading one byte past the largest key rather than asking for the file's
  // size, which a pipe does not have: /dev/zero or an endless pipe must not fill memory or the
  // store, and a key file that long is no key.
  constexpr size_t maxKeyFileSize = 64 * 1024;
  std::string keyDst = vmPubKeyPath(name);
  ReadOutcome keyFile = readFileUpTo(pubKeyPath, maxKeyFileSize + 1);
  if (keyFile.contents.size() > maxKeyFileSize) fatal("invalid SSH public key");
  std::ignore = writeWholeFile(keyDst, keyFile.contents, 0644);

  // Ends with us: an orphan that went on would open the disk's path again, and so lock (or
  // write) the disk of the create that runs next.
  runCapturingOrFail(
      "qemu-img", {"create", "-f", "qcow2", "-F", "qcow2", "-b", imagePath(osName), diskPath(name)},
      -1, -1, ChildLifetime::endsWithUs);
  syncToDisk(keyDst);
  syncToDisk(diskPath(name));
  createCloudInitSeed(name, osName, keyDst);
  writeLine({"VM created:", name, "OS:", osName});
}

}  // namespace kestrow
