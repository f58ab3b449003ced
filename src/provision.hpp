// Provisioning: the catalogue of OS images, the base image cache, the cloud-init seed image and
// the create command.
#pragma once

#include <map>
#include <string>

#include "download/checksums.hpp"

namespace kestrow {

struct OSImage {
  std::string Name;      // the OS name as shown to the user
  std::string URL;       // where the distribution's cloud image is downloaded from
  std::string Filename;  // the cached base image's file name inside imagesDir
  std::string User;      // the login user that cloud-init makes in the guest
  DigestSource Digest;   // where the image's expected digest comes from
};

// The supported OS images, keyed by OS name (compared exactly).
extern const std::map<std::string, OSImage> osImages;

// The catalogue entry for osName; an entry of empty texts for a name that is not in it.
OSImage lookupOSImage(const std::string& osName);

// The cache path of osName's base image: imagesDir, "/", the entry's Filename.
std::string imagePath(const std::string& osName);

// Downloads osName's base image into the cache unless something stands at its cache path,
// printing "Downloading <Name> cloud image..." when it finds none. While another run downloads
// the same image, waits for it (see download/lock.hpp) and downloads only if that run failed.
// Raises a fatal error when the download fails.
void ensureBaseImage(const std::string& osName);

// The key text of the SSH public key file at path: its contents trimmed. Raises the failed file
// operation's text when it cannot be read, and "invalid SSH public key" unless the text begins
// with "ssh-" and holds no line break.
std::string readPublicKey(const std::string& path);

// Builds the seed image of VM name (seedISOPath) for osName, with the key read from pubKeyPath.
// The VM directory must exist and osName must be in the catalogue. Raises a fatal error when the
// key is refused, the scratch directory cannot be made or genisoimage fails; the scratch
// directory is gone before the error travels on.
void createCloudInitSeed(const std::string& name, const std::string& osName,
                         const std::string& pubKeyPath);

// Makes a new VM in the store from a cached base image; raises a fatal error on failure. Refuses
// a VM whose directory already holds a seed image, so that a created VM's disk is never
// overwritten, but builds over what a failed creation left.
void createVM(const std::string& name, const std::string& osName, const std::string& pubKeyPath);

}  // namespace kestrow
