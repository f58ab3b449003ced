// The OpenPGP public keys built into the tool, each as the binary keyring that gpgv reads.
#pragma once

#include <string_view>

namespace kestrow {

// The Ubuntu project's cloud image signing key, which signs the SHA256SUMS of its cloud images.
extern const std::string_view ubuntuCloudImageKeyring;
inline constexpr const char* ubuntuCloudImageKeyFingerprint =
    "D2EB44626FDDC30B513D5BB71A5D6C4C7DB87C81";

}  // namespace kestrow
