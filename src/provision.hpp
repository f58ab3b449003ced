// Provisioning: the catalogue of OS images, the base image cache, the cloud-init seed image and
// the create command.
#pragma once

#include <string>

namespace kestrow {

// Makes a new VM in the store from a cached base image; raises a fatal error on failure.
void createVM(const std::string& name, const std::string& osName, const std::string& pubKeyPath);

}  // namespace kestrow
