#include "provision.hpp"

#include <sys/stat.h>

#include <initializer_list>
#include <string_view>
#include <tuple>

#include "download.hpp"
#include "image_lock.hpp"
#include "partial_file.hpp"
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
      "ubuntu-24.04.qcow2", "ubuntu"}},
    {"debian",
     {"debian",
      "https://cloud.debian.org/images/cloud/trixie/20251117-2299/"
      "debian-13-generic-amd64-20251117-2299.qcow2",
      "debian-13.qcow2", "debian"}},
    {"fedora",
     {"fedora",
      "https://download.fedoraproject.org/pub/fedora/linux/releases/43/Cloud/x86_64/images/"
      "Fedora-Cloud-Base-Generic-43-1.6.x86_64.qcow2",
      "fedora-43.qcow2", "fedora"}},
    {"alpine",
     {"alpine",
      "https://dl-cdn.alpinelinux.org/alpine/v3.22/releases/cloud/"
      "generic_alpine-3.22.2-x86_64-bios-cloudinit-r0.qcow2",
      "alpine-3.22.qcow2", "alpine"}},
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
  std::string cachePath = imagePath(osName);
  // Whatever stands at the cache path is the image; any failed query counts as absence.
  auto isCached = [&cachePath] {
    struct stat status {};
    return ::stat(cachePath.c_str(), &status) == 0;
  };
  // What killed downloads of this image left goes with the next create of the OS, whether it
  // finds the image or not; the files of a download still at work are locked and stay.
  removeAbandonedPartialFiles(cachePath);
  removeAbandonedImageLock(cachePath);
  if (isCached()) return;
  writeLine({"Downloading", image.Name, "cloud image..."});
  // Creates that find the image absent download it once: the one that holds the lock downloads,
  // and the others wait here, then find the image, or, when that download failed, the next of
  // them downloads it.
  ImageLock lock(cachePath);
  if (isCached()) return;
  downloadFile(image.URL, cachePath);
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
    "disable_root: true\n";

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
  std::string userData = fillTemplate(userDataTemplate, {user, keyScalar});
  std::string metaData = fillTemplate(metaDataTemplate, {name, name});

  ScratchDir scratchDir(temporaryDirectory(), "cloudinit");
  std::string userDataPath = scratchDir.path() + "/user-data";
  std::string metaDataPath = scratchDir.path() + "/meta-data";
  // A document that cannot be written is not reported here: genisoimage then fails on it, or
  // builds the image from what is there, and its outcome alone decides.
  std::ignore = writeWholeFile(userDataPath, userData, 0644);
  std::ignore = writeWholeFile(metaDataPath, metaData, 0644);
  runCapturingOrFail("genisoimage", {"-output", seedISOPath(name), "-volid", "cidata", "-joliet",
                                     "-rock", userDataPath, metaDataPath});
}

void createVM(const std::string& name, const std::string& osName, const std::string& pubKeyPath) {
  if (!osImages.contains(osName)) fatal("unsupported OS: " + osName);
  // A seed image marks a completed creation; building again would overwrite that VM's disk. Any
  // entry of that name counts, even a dangling link.
  struct stat seedStatus {};
  if (::lstat(seedISOPath(name).c_str(), &seedStatus) == 0) fatal("VM already exists: " + name);
  ensureBaseImage(osName);

  std::string failedPath;
  // A directory that cannot be made shows in the steps that write into it: qemu-img then fails
  // with its own message.
  std::ignore = makeDirectories(vmDir(name), 0755, failedPath);

  // The copy is neither trimmed nor tested here, and a key file that cannot be read leaves it
  // with the bytes read before the failure: the seed step reads the copy and refuses what is
  // not a key, so the user gets one message for every kind of bad key file.
  std::string keyDst = vmPubKeyPath(name);
  std::ignore = writeWholeFile(keyDst, readWholeFile(pubKeyPath).contents, 0644);

  runCapturingOrFail("qemu-img", {"create", "-f", "qcow2", "-F", "qcow2", "-b", imagePath(osName),
                                  diskPath(name)});
  createCloudInitSeed(name, osName, keyDst);
  writeLine({"VM created:", name, "OS:", osName});
}

}  // namespace kestrow
