// The entry routine: turns one command line into exactly one command and fixes the exit status
// (0 done, 1 usage, 2 fatal error).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "lifecycle.hpp"
#include "provision.hpp"
#include "store.hpp"
#include "util/args.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace kestrow {
namespace {

constexpr std::string_view usageText =
    "usage:\n"
    "  kestrow create <name> --os <ubuntu|debian|fedora|alpine> --pubkey-path <path>\n"
    "  kestrow start <name>\n"
    "  kestrow stop <name>\n"
    "  kestrow delete <name>\n"
    "  kestrow list\n";

[[noreturn]] void usage() {
  writeText(usageText);
  std::exit(1);
}

void runCreate(const std::vector<std::string>& args) {
  std::string osName = parseArg(args, "--os");
  std::string pubKeyPath = parseArg(args, "--pubkey-path");
  createVM(args[2], osName, pubKeyPath);
}

void runStart(const std::vector<std::string>& args) { startVM(args[2]); }
void runStop(const std::vector<std::string>& args) { stopVM(args[2]); }
void runDelete(const std::vector<std::string>& args) { deleteVM(args[2]); }
void runList(const std::vector<std::string>&) { listVMs(); }

struct Command {
  std::string_view word;
  bool takesName;
  void (*run)(const std::vector<std::string>& args);
};

constexpr Command commands[] = {
    {"create", true, runCreate}, {"start", true, runStart}, {"stop", true, runStop},
    {"delete", true, runDelete}, {"list", false, runList},
};

void dispatch(const std::vector<std::string>& args) {
  if (args.size() < 2) usage();
  // The store exists before any command word is looked at, for every word, known or not.
  ensureDirs();
  for (const Command& command : commands) {
    if (args[1] != command.word) continue;
    if (command.takesName && (args.size() < 3 || !isValidVMName(args[2]))) usage();
    command.run(args);
    return;
  }
  usage();
}

}  // namespace
}  // namespace kestrow

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // The only handler: by the time it runs, the stack has unwound and every clean-up has run.
  try {
    kestrow::dispatch(args);
    return 0;
  } catch (const std::exception& error) {
    std::string report = kestrow::panicReport(error.what());
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 2;
  }
}
