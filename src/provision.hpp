// Provisioning: the catalogue of OS images, the base image cache, the cloud-init seed image and
// the create command.
#pragma once

#include <map>
#include <string>

namespace kestrow {

struct OSImage {
  std::string Name;      // the OS name as shown to the user
  std::string URL;       // where the distribution's cloud image is downloaded from
  std::string Filename;  // the cached base image's file name inside imagesDir
  std::string User;      // the login user that cloud-init makes in the guest
};

// The supported OS images, keyed by OS name (compared exactly).
extern const std::map<std::string, OSImage> osImages;

// The catalogue entry for osName; an entry of empty texts for a name that is not in it.
OSImage lookupOSImage(const std::string& osName);

// The cache path of osName's base image: imagesDir, "/", the entry's Filename.
std::string imagePath(const std::string& osName);

// Downloads osName's base image into the cache unless something stands at its cache path,
// printing "Downloading <Name> cloud image..." when it downloads. Raises a fatal error when the
// download fails.
void ensureBaseImage(const std::string& osName);

// Makes a new VM in the store from a cached base image; raises a fatal error on failure.
void createVM(const std::string& name, const std::string& osName, const std::string& pubKeyPath);

}  // namespace kestrow
