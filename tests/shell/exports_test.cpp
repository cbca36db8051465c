// Each plug-in library exports its two entry points and nothing else, so that plug-ins loaded into
// one host process never bind to each other's code.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "harness.h"

namespace {

/** The names `nm -D --defined-only` lists for a library, without the linker's own markers. */
std::set<std::string> exportedSymbols(const std::string& path, std::string& error) {
    const std::string command = std::string("'") + VESKAR_NM + "' -D --defined-only '" + path + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        error = "cannot run " + command;
        return {};
    }
    std::string output;
    char chunk[512];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) output += chunk;
    if (pclose(pipe) != 0) error = command + " failed: " + output;
    static const std::set<std::string> linkerMarkers = {"_init", "_fini", "_edata", "_end", "__bss_start"};
    std::set<std::string> names;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (!(fields >> address >> type >> name)) continue;
        const std::string bare = name.substr(0, name.find('@'));
        if (!linkerMarkers.count(bare)) names.insert(bare);
    }
    return names;
}

class Exports : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Built, Exports, ::testing::ValuesIn(veskar::test::familyNames()),
                         [](const auto& info) { return info.param; });

TEST_P(Exports, AreExactlyTheEntryPoints) {
    std::string error;
    const auto names = exportedSymbols(veskar::test::pluginPath(GetParam()), error);
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_EQ(names, (std::set<std::string>{"VSTPluginMain", "main"}));
}

}  // namespace
