// VM lifecycle: the pid file and the liveness test, and the start, stop and delete commands.
#pragma once

#include <string>

namespace kestrow {

void startVM(const std::string& name);
void stopVM(const std::string& name);
void deleteVM(const std::string& name);

}  // namespace kestrow
