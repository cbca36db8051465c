// Work that may crash or hang (anything that calls into a plug-in) run in child processes of its
// own, so that the command survives it, says what happened in one line and leaves nothing behind.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace veskar::cli {

/** How one child ended. */
struct ChildEnd {
    int id = -1;              // what Children::start returned
    int exitCode = 0;         // its exit status when it exited (signal == 0)
    int signal = 0;           // the signal that ended it, 0 when it exited
    bool stoppedByUs = false; // ended with SIGKILL after a second interrupt
    std::string activity;     // the last noteActivity text of the child ("plug-in Kestrin")
    std::string message;      // what the child passed to sendToParent

    bool succeeded() const { return signal == 0 && exitCode == 0; }
};

/**
 * Children that run work on their own. While any runs, SIGINT, SIGTERM and SIGHUP are taken by
 * the parent: the first is passed on to every child (which stops between two blocks), a second
 * one kills them. Files named as leftovers of a child are removed unless it exits with 0.
 */
class Children {
public:
    Children();
    /** Kills and reaps the children still running, removes their leftovers, restores the signals. */
    ~Children();
    Children(const Children&) = delete;
    Children& operator=(const Children&) = delete;

    /** Runs work() in a new child, which exits with its return value; returns the child's id. */
    int start(const std::function<int()>& work, std::vector<std::string> leftovers = {});
    /** Waits for the next child to end; call only while running() > 0. */
    ChildEnd wait();
    std::size_t running() const { return running_.size(); }
    /** The number of interrupts received so far. */
    int interrupts() const { return interrupts_; }

private:
    struct Running {
        int id;
        pid_t pid;
        char* shared;  // activity text, written by the child
        int messageFd;
        std::vector<std::string> leftovers;
    };
    ChildEnd finish(Running& child, int status);

    std::vector<Running> running_;
    int nextId_ = 0;
    int interrupts_ = 0;
    bool masked_ = false;
    sigset_t oldMask_{};
};

/** Runs work() in one child and waits for it (Children with a single child). */
ChildEnd runIsolated(const std::function<int()>& work, std::vector<std::string> leftovers = {});

/**
 * In a child, records what it is doing now ("plug-in Kestrin"; null clears it) for the parent
 * to name if the child dies of a signal. A copy into shared memory, no system call; does nothing
 * outside a child.
 */
void noteActivity(const char* text) noexcept;

/** In a child, hands `message` to the parent (ChildEnd::message); does nothing outside a child. */
void sendToParent(const std::string& message);

/** "SIGSEGV", "SIGABRT", ... for a signal number. */
std::string signalName(int signal);

}  // namespace veskar::cli
