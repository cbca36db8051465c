// veskar: the command-line host of the family.
#include <cstring>
#include <iostream>

#include "info.h"

namespace {

constexpr const char* kUsage =
    "usage: veskar COMMAND [ARGS...]\n"
    "\n"
    "Commands:\n"
    "  info      show what a host sees of a plug-in (veskar info --help)\n"
    "\n"
    "Exit codes: 0 success, 1 failure, 2 bad usage.\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        (argc < 2 ? std::cerr : std::cout) << kUsage;
        return argc < 2 ? 2 : 0;
    }
    const char* command = argv[1];
    try {
        if (std::strcmp(command, "info") == 0) return veskar::cli::runInfo(argc - 2, argv + 2, std::cout, std::cerr);
    } catch (const std::exception& e) {
        std::cerr << "veskar: " << e.what() << "\n";
        return 1;
    }
    std::cerr << "veskar: unknown command '" << command << "'\n" << kUsage;
    return 2;
}
