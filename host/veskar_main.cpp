// veskar: the command-line host of the family.
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "cli_error.h"
#include "commands.h"
#include "info.h"
#include "plot.h"
#include "render.h"

namespace {

// The command names here and the comparisons in main() are separate, so a new command has to be
// added to both.
constexpr const char* kUsage =
    "usage: veskar COMMAND [ARGS...]\n"
    "       veskar COMMAND --help\n"
    "\n"
    "Runs VST 2 plug-ins offline.\n"
    "\n"
    "Commands:\n"
    "  demo      renders a demo signal through every plug-in of the family and shows what each did\n"
    "  render    renders an audio file through one plug-in or a chain\n"
    "  plot      draws what a plug-in or a chain does: frequency response, or transfer curve and gain\n"
    "  info      shows what a host sees of a plug-in: identity, channels, latency, parameters\n"
    "  help      shows the help of a command (veskar help render)\n"
    "\n"
    "Exit codes: 0 done; 1 failure while running; 2 bad command line; 3 input file missing,\n"
    "unreadable, not audio or with channels that do not fit; 4 output cannot be written;\n"
    "5 plug-in not found or does not load; 130 interrupted.\n";

// Returns the exit code so that main() can report and leave in one statement. The message goes to
// stderr, apart from any results on stdout.
int usage(const std::string& message) {
    std::cerr << "veskar: " << message << " (see veskar --help)\n";
    return veskar::cli::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace veskar::cli;
    // Must come before argv[1] and argv + 2 are used: with no arguments argv[1] is a null pointer.
    if (argc < 2) return usage("no command given");
    std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "--help" || command == "-h") {
        std::cout << kUsage;
        return kExitOk;
    }
    if (command == "help") {
        if (args.empty()) {
            std::cout << kUsage;
            return kExitOk;
        }
        // "help render" is turned into "render --help", so each command prints its own help; words
        // after the command name are dropped.
        command = args[0];
        args = {"--help"};
    }
    // Installed before any command starts; the plain usage paths above return without it.
    installInterruptHandlers();
    try {
        if (command == "render") return runRender(args, std::cout, std::cerr);
        if (command == "plot") return runPlot(args, std::cout, std::cerr);
        if (command == "demo") return runDemo(args, std::cout, std::cerr);
        if (command == "info") return runInfo(args, std::cout, std::cerr);
    } catch (const CliError& e) {
        // This handler stands ahead of the general one so that the error's own exit code reaches
        // the shell; other exceptions end as kExitFailure.
        std::cerr << "veskar " << command << ": " << e.what() << "\n";
        return e.code();
    } catch (const std::exception& e) {
        std::cerr << "veskar " << command << ": " << e.what() << "\n";
        return kExitFailure;
    }
    // Reached only when no name matched, since each command above returns or throws; "help" with
    // an unknown name ends here too.
    return usage("unknown command '" + command + "'");
}
