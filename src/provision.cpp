#include "provision.hpp"

#include <sys/stat.h>

#include "store.hpp"
#include "util/error.hpp"
#include "util/http.hpp"
#include "util/text.hpp"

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
  struct stat status {};
  // Whatever stands at the cache path is the image; any failed query counts as absence.
  if (::stat(cachePath.c_str(), &status) == 0) return;
  writeLine({"Downloading", image.Name, "cloud image..."});
  downloadFile(image.URL, cachePath);
}

void createVM(const std::string& name, const std::string& osName, const std::string& pubKeyPath) {
  if (!osImages.contains(osName)) fatal("unsupported OS: " + osName);
  ensureBaseImage(osName);
  (void)name;
  (void)pubKeyPath;
  fatal("not implemented yet");
}

}  // namespace kestrow
