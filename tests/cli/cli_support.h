// Support for the tests that run the built `veskar` binary: scratch folders, audio files,
// running the command (with its stderr on a file or on a terminal) and what it left behind.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

// The environment that runCli and runCliOnTerminal pass to posix_spawn, so veskar inherits that of
// the test process. runCliWith forks instead and edits the child's copy.
extern char** environ;

namespace veskar::clitest {

namespace fs = std::filesystem;

/** A folder of its own for one test, removed afterwards. */
class Scratch {
public:
    Scratch() {
        // mkdtemp replaces the six X's in place with a unique ending, so it needs a writable
        // buffer, and dir_ is set only after it has succeeded.
        std::string pattern = (fs::temp_directory_path() / "veskar-cli-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
    }
    ~Scratch() {
        // With an error code remove_all reports failure without throwing, since an exception
        // leaving a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // A copy would remove the same folder a second time, possibly while the other object still
    // uses it.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // Only builds the path and creates nothing. An absolute name would replace the folder instead
    // of being placed in it.
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    /** Every entry of the folder, hidden ones included, sorted. */
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        // directory_iterator gives entries in no particular order, so they are sorted to make
        // comparisons stable.
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    fs::path dir_;
};

/** Audio as the tests see it: channels of floats, the rate and the libsndfile format. */
struct Audio {
    int rate = 44100;
    int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    std::vector<std::vector<float>> ch;

    // Taken from the first channel, so all channels must have the same length; writeAudio relies
    // on it when it interleaves.
    std::size_t frames() const { return ch.empty() ? 0 : ch.front().size(); }
};

inline Audio makeAudio(int channels, std::size_t frames, int rate = 44100, int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT) {
    Audio a;
    a.rate = rate;
    a.format = format;
    a.ch.assign(static_cast<std::size_t>(channels), std::vector<float>(frames, 0.0f));
    return a;
}

inline void writeAudio(const std::string& path, const Audio& a) {
    SF_INFO info{};
    info.samplerate = a.rate;
    info.channels = static_cast<int>(a.ch.size());
    info.format = a.format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    // No handle exists after a failed open, so sf_strerror is asked with null for the error of
    // that open.
    if (f == nullptr) throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
    const std::size_t n = a.ch.size();
    std::vector<float> frames(a.frames() * n);
    for (std::size_t i = 0; i < a.frames(); ++i) {
        // libsndfile takes interleaved samples: in a stereo file, frame 3 of channel 1 is at 3 * 2
        // + 1 = 7.
        for (std::size_t c = 0; c < n; ++c) frames[i * n + c] = a.ch[c][i];
    }
    // Must come before the write: samples beyond full scale are then clipped when converted to an
    // integer format instead of wrapping round.
    sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    sf_writef_float(f, frames.data(), static_cast<sf_count_t>(a.frames()));
    sf_close(f);
}

inline Audio readAudio(const std::string& path) {
    // Zeroed because libsndfile expects format to be 0 when it opens a file for reading, then
    // fills in the fields itself.
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) throw std::runtime_error("cannot read " + path + ": " + sf_strerror(nullptr));
    Audio a;
    a.rate = info.samplerate;
    a.format = info.format;
    const auto n = static_cast<std::size_t>(info.channels);
    std::vector<float> frames(static_cast<std::size_t>(info.frames) * n);
    const sf_count_t got = sf_readf_float(f, frames.data(), info.frames);
    sf_close(f);
    // Sized by the frames actually read, which can be fewer than the header announces.
    a.ch.assign(n, std::vector<float>(static_cast<std::size_t>(got)));
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
        for (std::size_t c = 0; c < n; ++c) a.ch[c][i] = frames[i * n + c];
    }
    return a;
}

/** What a run of veskar gave back. */
struct CliRun {
    // Stays -1 when the process could not be started.
    int code = -1;
    std::string out, err;
};

inline std::string slurp(FILE* f) {
    std::string s;
    // The child writes through a duplicated descriptor that shares this file's offset, so the
    // position is at the end of its output until it is rewound.
    std::rewind(f);
    char buf[4096];
    for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, got);
    return s;
}

inline int exitCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Follows the shell's convention: a process killed by signal 11 gives 139.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// The pointers lead into the strings of args, which must outlive the result and stay unchanged
// until the process has started. The closing null is the end mark that exec needs.
inline std::vector<char*> argvOf(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

/** Runs veskar with args; stdout and stderr go to files (neither is a terminal). */
inline CliRun runCli(std::vector<std::string> args) {
    args.insert(args.begin(), VESKAR_CLI);
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fileno(out), 1);
    posix_spawn_file_actions_adddup2(&actions, fileno(err), 2);
    // With an empty stdin, a command that tries to read gets end of file instead of hanging the
    // test.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv = argvOf(args);
    pid_t pid = 0;
    CliRun run;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        // Waiting without reading is possible because the output goes to files; a full pipe would
        // block the child for good.
        waitpid(pid, &status, 0);
        run.code = exitCode(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = slurp(out);
    run.err = slurp(err);
    std::fclose(out);
    std::fclose(err);
    return run;
}

/** Runs veskar with its stderr on a pseudo-terminal; run.err is what the terminal received. */
inline CliRun runCliOnTerminal(std::vector<std::string> args) {
    args.insert(args.begin(), VESKAR_CLI);
    CliRun run;
    // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    // The slave side can be opened only after grantpt and unlockpt. On failure the run comes back
    // with code -1 and no output.
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return run;
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    FILE* out = std::tmpfile();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fileno(out), 1);
    posix_spawn_file_actions_adddup2(&actions, slave, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv = argvOf(args);
    pid_t pid = 0;
    const bool started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    // The child has its own descriptors by now. The parent also closes its slave end, so that the
    // terminal hangs up once the child is gone.
    posix_spawn_file_actions_destroy(&actions);
    ::close(slave);
    int status = 0;
    // If nothing was started, the loop only collects what is there and never waits for a process.
    bool exited = !started;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        // Waits at most 50 ms, so the loop alternates between draining the terminal, which keeps
        // the child from blocking on a full buffer, and checking whether it has ended.
        if (::poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
            char buf[4096];
            const ssize_t got = ::read(master, buf, sizeof buf);
            if (got > 0) {
                run.err.append(buf, static_cast<std::size_t>(got));
                continue;
            }
        }
        // Tested before waitpid, so finding the child gone leads to at least one more round, which
        // picks up output written just before it exited.
        if (exited) break;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            run.code = exitCode(status);
        }
    }
    ::close(master);
    run.out = slurp(out);
    std::fclose(out);
    return run;
}

/** How runCliWith starts veskar, beyond runCli. */
struct RunOptions {
    // execv does not search PATH, so this has to be a path to the binary.
    std::string exe = VESKAR_CLI;
    std::vector<std::string> env;  // NAME=VALUE is set, a bare NAME removed
    long long addressSpaceLimit = 0;  // bytes; 0: none
};

/** True in a build with AddressSanitizer, which reserves more address space than any limit. */
inline bool addressSanitized() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    // The nested #if is needed because a preprocessor without __has_feature could not parse the
    // call in the #elif itself.
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

/** runCli with another executable, environment or memory limit. */
inline CliRun runCliWith(const RunOptions& options, std::vector<std::string> args) {
    args.insert(args.begin(), options.exe);
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    std::vector<char*> argv = argvOf(args);
    CliRun run;
    // Forks by hand because the environment and the memory limit have to be set in the child
    // before exec, leaving the test process as it was.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fileno(out), 1);
        ::dup2(fileno(err), 2);
        const int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0) ::dup2(in, 0);
        for (const std::string& e : options.env) {
            // Splits at the first '=', so A=b=c sets A to b=c, and NAME= sets an empty value
            // instead of removing the variable.
            const auto eq = e.find('=');
            if (eq == std::string::npos) {
                ::unsetenv(e.c_str());
            } else {
                ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
            }
        }
        if (options.addressSpaceLimit > 0) {
            // The soft and hard limits are equal, so an unprivileged child cannot raise its own
            // again. The limit survives exec.
            const rlimit limit{static_cast<rlim_t>(options.addressSpaceLimit), static_cast<rlim_t>(options.addressSpaceLimit)};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // A child whose exec failed ends with 127, so that differs from a failed fork, which leaves
    // -1. It uses _exit so that the test process's exit handlers and buffered output do not run
    // twice.
    if (pid > 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        run.code = exitCode(status);
    }
    run.out = slurp(out);
    run.err = slurp(err);
    std::fclose(out);
    std::fclose(err);
    return run;
}

/** The whole content of a file ("" if it cannot be read). */
inline std::string fileBytes(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return {};
    std::string s = slurp(f);
    std::fclose(f);
    return s;
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot write " + path);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

/** The lines of a text, without their newlines. */
inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        // Without a further newline find returns npos, and the minimum turns that into the end of
        // the text. "a\n\nb" gives three lines, the middle one empty, and a final newline adds no
        // extra line.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

/** True when the build produced the plug-in. */
inline bool pluginBuilt(const std::string& name) {
    return fs::exists(std::string(VESKAR_PLUGIN_DIR) + "/" + name + ".so");
}

/** Decibels of the family: 6 dB per doubling of amplitude. */
inline double familyGain(double db) { return std::exp(db * 0.11552453); }

inline float peakOf(const std::vector<float>& x, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    float p = 0.0f;
    // The end is clamped to the channel, so the default covers all of it, and an empty range gives
    // 0.
    for (std::size_t i = from; i < std::min(to, x.size()); ++i) p = std::max(p, std::fabs(x[i]));
    return p;
}

// Unlike peakOf this does not clamp: from must be below to, and to at most the channel's length.
inline double rmsOf(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double s = 0.0;
    for (std::size_t i = from; i < to; ++i) s += static_cast<double>(x[i]) * x[i];
    return std::sqrt(s / static_cast<double>(to - from));
}

}  // namespace veskar::clitest
