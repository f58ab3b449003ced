// Random texts from the kernel's random source, for secrets such as passwords.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrow {

// length characters drawn uniformly from A-Z, a-z and 0-9 with getrandom. Raises
// "getrandom <purpose>: <reason>" when the kernel cannot give random bytes.
std::string randomAlphanumeric(size_t length, const std::string& purpose);

// 64 bits from getrandom, to seed a generator whose sequence nobody may guess. Raises
// "getrandom <purpose>: <reason>".
std::uint64_t randomSeed(const std::string& purpose);

}  // namespace kestrow
