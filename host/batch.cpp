#include "batch.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "cli_error.h"
#include "progress.h"
#include "summary.h"
#include "summary_json.h"

namespace veskar::cli {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

/** A private folder for the records the children write, removed with the object. */
class RecordFolder {
public:
    RecordFolder() {
        std::string pattern = (fs::temp_directory_path() / "veskar-batch-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw CliError(kExitFailure, std::string("cannot make a temporary folder: ") + std::strerror(errno));
        }
        dir_ = pattern;
    }
    ~RecordFolder() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    RecordFolder(const RecordFolder&) = delete;
    RecordFolder& operator=(const RecordFolder&) = delete;
    std::string path(std::size_t k) const { return (dir_ / (std::to_string(k) + ".json")).string(); }

private:
    fs::path dir_;
};

struct Job {
    std::string input, output;
    bool skipped = false;
    int code = kExitOk;
    json record;
};

/** In the child: renders one file and leaves its record at `recordPath`; returns the exit code. */
int renderOne(const RenderRequest& request, const std::string& recordPath) {
    json record;
    int code = kExitOk;
    try {
        record = summaryJson(render(request));
    } catch (const CliError& e) {
        record = failureJson(request.input, request.output, e);
        code = e.code();
    } catch (const std::exception& e) {
        record = failureJson(request.input, request.output, CliError(kExitFailure, e.what()));
        code = kExitFailure;
    }
    std::ofstream f(recordPath);
    f << record.dump(-1, ' ', false, json::error_handler_t::replace);
    return code;
}

std::string signalName(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGABRT: return "SIGABRT";
        case SIGKILL: return "SIGKILL";
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        default: return "signal " + std::to_string(sig);
    }
}

/** Hidden temporaries a child that died left beside its output. */
void removeTemporaries(const std::string& output) {
    const fs::path target(output);
    std::string prefix(1, '.');
    prefix.append(target.filename().string()).append(".veskar-");
    std::error_code ec;
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) == 0 && name.size() == prefix.size() + 6) fs::remove(it->path(), ec);
    }
}

std::string fileLine(const Job& job) {
    if (job.skipped) return "skipped " + job.input + ": " + job.output + " is there already (--force renders it again)";
    if (job.code != kExitOk) return "failed  " + job.input + " (exit " + std::to_string(job.code) + ")";
    const json& lv = job.record["output"]["levels"];
    std::string line = "done    " + job.input + " -> " + job.output;
    const auto figure = [](const json& v, const char* unit) {
        return v.is_number() ? levelText(v.get<double>()) + unit : std::string("-");
    };
    line += " (" + figure(lv["integrated_lufs"], " LUFS") + ", true peak " + figure(lv["true_peak_dbtp"], " dBTP") + ")";
    return line;
}

}  // namespace

std::string batchOutputPath(const std::string& input, const std::string& dir, const std::optional<std::string>& format) {
    const fs::path in(input);
    fs::path name = in.filename();
    if (format) {
        std::string extension(1, '.');
        extension.append(lower(*format));
        name.replace_extension(extension);
    }
    return (fs::path(dir) / name).string();
}

int runBatch(const BatchRequest& request, std::ostream& out, std::ostream& err, std::ostream* jsonOut) {
    std::error_code ec;
    fs::create_directories(request.outputDir, ec);
    if (ec || !fs::is_directory(request.outputDir, ec)) {
        throw CliError(kExitOutput, "cannot make folder '" + request.outputDir + "': " +
                                        (ec ? ec.message() : std::string("not a folder")));
    }
    std::vector<Job> jobs;
    std::map<std::string, std::string> claimed;  // output → the input that writes it
    for (const std::string& input : request.inputs) {
        Job job;
        job.input = input;
        job.output = batchOutputPath(input, request.outputDir, request.render.format);
        const std::string key = fs::weakly_canonical(job.output, ec).string();
        if (const auto it = claimed.find(key); it != claimed.end()) {
            throw CliError(kExitUsage, "'" + it->second + "' and '" + input + "' would both write " + job.output);
        }
        claimed.emplace(key, input);
        job.skipped = !request.force && fs::exists(job.output, ec);
        jobs.push_back(std::move(job));
    }

    RecordFolder records;
    BatchProgress progress(request.progress, static_cast<int>(jobs.size()));
    const int width = std::max(request.jobs, 1);
    std::map<pid_t, std::size_t> running;
    std::size_t next = 0, done = 0;
    int failed = 0;
    const auto finish = [&](std::size_t k) {
        ++done;
        if (jobs[k].code != kExitOk) ++failed;
        progress.update(static_cast<int>(done), failed);
    };
    while (done < jobs.size()) {
        if (interrupted()) {
            // Files not started yet are not rendered; the running ones stop at their next block.
            for (; next < jobs.size(); ++next) {
                jobs[next].code = kExitInterrupted;
                jobs[next].record = failureJson(jobs[next].input, jobs[next].output,
                                                CliError(kExitInterrupted, "interrupted before it was rendered"));
                finish(next);
            }
        }
        while (running.size() < static_cast<std::size_t>(width) && next < jobs.size()) {
            const std::size_t k = next++;
            Job& job = jobs[k];
            if (job.skipped) {
                job.record = skippedJson(job.input, job.output);
                finish(k);
                continue;
            }
            RenderRequest r = request.render;
            r.input = job.input;
            r.output = job.output;
            r.progress = false;
            out.flush();
            err.flush();
            std::fflush(nullptr);
            const pid_t pid = ::fork();
            if (pid < 0) {
                job.code = kExitFailure;
                job.record = failureJson(job.input, job.output,
                                         CliError(kExitFailure, std::string("cannot start a process: ") + std::strerror(errno)));
                finish(k);
                continue;
            }
            if (pid == 0) ::_exit(renderOne(r, records.path(k)));
            running.emplace(pid, k);
        }
        if (running.empty()) continue;
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR) continue;
            break;
        }
        const auto it = running.find(pid);
        if (it == running.end()) continue;
        const std::size_t k = it->second;
        running.erase(it);
        Job& job = jobs[k];
        std::ifstream f(records.path(k));
        json record = json::parse(f, nullptr, false);
        if (WIFEXITED(status) && !record.is_discarded()) {
            job.code = WEXITSTATUS(status);
            job.record = std::move(record);
        } else {
            removeTemporaries(job.output);
            const std::string why = WIFSIGNALED(status) ? "the render crashed (" + signalName(WTERMSIG(status)) + ")"
                                                        : "the render ended without a result";
            job.code = WIFSIGNALED(status) && (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGTERM)
                           ? kExitInterrupted
                           : kExitFailure;
            job.record = failureJson(job.input, job.output, CliError(static_cast<ExitCode>(job.code), why));
        }
        finish(k);
    }
    progress.finish();

    int worst = kExitOk;
    for (const Job& job : jobs) {
        worst = std::max(worst, job.code);
        if (jsonOut != nullptr) *jsonOut << job.record.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
        if (job.code != kExitOk) err << "veskar render: " << job.input << ": " << job.record["error"]["message"].get<std::string>() << "\n";
        if (request.textSummary) out << fileLine(job) << "\n";
    }
    if (request.textSummary) {
        int skipped = 0;
        for (const Job& job : jobs) skipped += job.skipped ? 1 : 0;
        out << jobs.size() << " files: " << (jobs.size() - static_cast<std::size_t>(failed + skipped)) << " rendered, "
            << skipped << " skipped, " << failed << " failed\n";
    }
    return worst;
}

}  // namespace veskar::cli
