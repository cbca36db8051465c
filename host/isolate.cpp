#include "isolate.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "cli_error.h"

namespace veskar::cli {
namespace {

constexpr std::size_t kActivityBytes = 256;

// Set in a child only: where its activity text goes, and the file its message goes to.
char* childActivity = nullptr;
int childMessageFd = -1;

sigset_t takenSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&set, s);
    return set;
}

std::string readAll(int fd) {
    std::string text;
    if (::lseek(fd, 0, SEEK_SET) != 0) return text;
    char buf[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) {
            text.append(buf, static_cast<std::size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    return text;
}

}  // namespace

Children::Children() {
    // The parent takes the interrupts and the children's ends with sigwaitinfo, so that none is
    // lost between two checks.
    const sigset_t set = takenSignals();
    masked_ = ::sigprocmask(SIG_BLOCK, &set, &oldMask_) == 0;
}

Children::~Children() {
    for (Running& c : running_) {
        ::kill(c.pid, SIGKILL);
        int status = 0;
        while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
        }
        finish(c, status);
    }
    running_.clear();
    if (masked_) {
        // Interrupts not yet taken stay with the process: its own handlers see them now.
        ::sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
    }
}

int Children::start(const std::function<int()>& work, std::vector<std::string> leftovers) {
    // What is buffered now would otherwise be written twice, by the parent and by the child.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);

    void* shared = ::mmap(nullptr, kActivityBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) throw CliError(kExitFailure, std::string("cannot start a child process: ") + std::strerror(errno));
    static_cast<char*>(shared)[0] = '\0';
    const int messageFd = ::memfd_create("veskar-child-message", MFD_CLOEXEC);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::munmap(shared, kActivityBytes);
        if (messageFd >= 0) ::close(messageFd);
        throw CliError(kExitFailure, std::string("cannot start a child process: ") + std::strerror(error));
    }
    if (pid == 0) {
        // The child: interrupts reach its own handlers again, it ends when the parent does, and a
        // crash leaves no core file behind.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::raise(SIGTERM);
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        if (masked_) ::sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
        childActivity = static_cast<char*>(shared);
        childMessageFd = messageFd;
        int code = kExitFailure;
        try {
            code = work();
        } catch (const std::exception& e) {
            std::cerr << "veskar: " << e.what() << "\n";
        } catch (...) {
            std::cerr << "veskar: unexpected failure\n";
        }
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        ::_exit(code);
    }
    running_.push_back({nextId_, pid, static_cast<char*>(shared), messageFd, std::move(leftovers)});
    return nextId_++;
}

ChildEnd Children::wait() {
    const sigset_t set = takenSignals();
    for (;;) {
        for (auto it = running_.begin(); it != running_.end(); ++it) {
            int status = 0;
            if (::waitpid(it->pid, &status, WNOHANG) == it->pid) {
                Running child = std::move(*it);
                running_.erase(it);
                return finish(child, status);
            }
        }
        if (running_.empty()) throw CliError(kExitFailure, "no child process to wait for");
        siginfo_t info{};
        const int s = ::sigwaitinfo(&set, &info);
        if (s < 0 || s == SIGCHLD) continue;
        // The first interrupt asks every child to stop between two blocks (a terminal's has
        // reached them already); the next one ends them, whatever they are doing.
        ++interrupts_;
        for (const Running& c : running_) ::kill(c.pid, interrupts_ == 1 ? s : SIGKILL);
    }
}

ChildEnd Children::finish(Running& child, int status) {
    ChildEnd end;
    end.id = child.id;
    if (WIFSIGNALED(status)) {
        end.signal = WTERMSIG(status);
        end.stoppedByUs = end.signal == SIGKILL && interrupts_ >= 2;
    } else {
        end.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : kExitFailure;
    }
    if (child.shared != nullptr) {
        end.activity.assign(child.shared, ::strnlen(child.shared, kActivityBytes - 1));
        ::munmap(child.shared, kActivityBytes);
        child.shared = nullptr;
    }
    if (child.messageFd >= 0) {
        end.message = readAll(child.messageFd);
        ::close(child.messageFd);
        child.messageFd = -1;
    }
    if (!end.succeeded()) {
        for (const std::string& path : child.leftovers) ::unlink(path.c_str());
    }
    return end;
}

ChildEnd runIsolated(const std::function<int()>& work, std::vector<std::string> leftovers) {
    Children children;
    children.start(work, std::move(leftovers));
    return children.wait();
}

void noteActivity(const char* text) noexcept {
    if (childActivity == nullptr) return;
    if (text == nullptr) {
        childActivity[0] = '\0';
        return;
    }
    const std::size_t n = ::strnlen(text, kActivityBytes - 1);
    std::memcpy(childActivity, text, n);
    childActivity[n] = '\0';
}

void sendToParent(const std::string& message) {
    if (childMessageFd < 0) return;
    std::size_t done = 0;
    while (done < message.size()) {
        const ssize_t put = ::write(childMessageFd, message.data() + done, message.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        done += static_cast<std::size_t>(put);
    }
}

std::string signalName(int signal) {
    if (const char* abbrev = ::sigabbrev_np(signal); abbrev != nullptr) return std::string("SIG") + abbrev;
    return "signal " + std::to_string(signal);
}

}  // namespace veskar::cli
