// Errors of the veskar command line: a one-line message and the exit code it ends with.
#pragma once

#include <stdexcept>
#include <string>

namespace veskar::cli {

/** Exit codes of every veskar command (listed in `veskar --help` and the README). */
enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,      // anything else: a plug-in or the machine failed during the render
    kExitUsage = 2,        // bad command line: option, parameter name or value
    kExitInput = 3,        // input or side-chain file missing, unreadable, not audio, channels do not fit
    kExitOutput = 4,       // the output cannot be written
    kExitPlugin = 5,       // a plug-in is not found or does not load
    kExitInterrupted = 130 // stopped by a signal (SIGINT, SIGTERM, SIGHUP); nothing is left behind
};

/** A failure that ends the command with `code`; what() is the one-line message. */
class CliError : public std::runtime_error {
public:
    CliError(ExitCode code, const std::string& message) : std::runtime_error(message), code_(code) {}
    ExitCode code() const { return code_; }

private:
    ExitCode code_;
};

}  // namespace veskar::cli
