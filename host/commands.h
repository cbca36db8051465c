// The commands of veskar besides info: render and demo.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli_error.h"

namespace veskar::cli {

struct ChildEnd;

/** `veskar render IN OUT --plugin ... [--set ...]`; returns the exit code. */
int runRender(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

/** `veskar demo [DIR]`; returns the exit code. */
int runDemo(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

/** What a child that died of a signal comes to: "plug-in NAME crashed (SIGSEGV)" and exit code 1,
 *  or "interrupted" and 130; the message ends with `tail`. */
CliError childDeath(const ChildEnd& end, const std::string& tail);

/** The one line for a child that died of a signal (a crash, or stopped after a second
 *  interrupt), ending with `tail`; returns the exit code: 1 for a crash, 130 for an interrupt. */
int reportChildDeath(const std::string& command, const ChildEnd& end, bool clearLine, const std::string& tail,
                     std::ostream& err);

extern const char* const kRenderUsage;
extern const char* const kDemoUsage;

/** Reads `--name VALUE` and `--name=VALUE` options one after another. */
class ArgCursor {
public:
    explicit ArgCursor(const std::vector<std::string>& args) : args_(args) {}
    bool done() const { return pos_ >= args_.size(); }
    const std::string& peek() const { return args_[pos_]; }
    /** Takes the next argument as it is. */
    std::string take() { return args_[pos_++]; }
    /** True if the next argument is the option (either spelling); its value goes to value. */
    bool option(const char* longName, const char* shortName, std::string& value);
    /** True if the next argument is the switch. */
    bool flag(const char* longName, const char* shortName);
    /** Takes the next argument (and every one after a "--") as a positional one; throws a usage
     *  CliError for an option no branch before took. */
    void positional(std::vector<std::string>& out);

private:
    const std::vector<std::string>& args_;
    std::size_t pos_ = 0;
};

}  // namespace veskar::cli
