/*
 * Renders many inputs through one chain, a child process per file, and returns the highest exit
 * code among them. runBatch first plans a Job per input and refuses clashing outputs before a
 * child starts. Its main loop then keeps up to `jobs` children running and settles each job by
 * finish() or fail(). A child runs renderOne and answers with a JSON record, which the parent
 * files under its job through the child's id. The report is written last, so it follows the order
 * of the inputs and not the order in which children end.
 */
#include "batch.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>

#include "audio_file.h"
#include "cli_error.h"
#include "commands.h"
#include "isolate.h"
#include "progress.h"
#include "summary.h"
#include "summary_json.h"

namespace veskar::cli {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which plain
// char can give for non-ASCII bytes.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// code and record belong together: the final report reads an error message from the record
// whenever code is not kExitOk.
struct Job {
    std::string input, output;
    bool skipped = false;
    int code = kExitOk;
    json record;
};

// File names may hold bytes that are not UTF-8; the replace handler substitutes them where dump()
// would otherwise throw.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

/** In the child: renders one file and hands its record to the parent; returns the exit code. */
int renderOne(const RenderRequest& request) {
    try {
        sendToParent(dump(summaryJson(render(request))));
        return kExitOk;
    } catch (const CliError& e) {
        sendToParent(dump(failureJson(request.input, request.output, e)));
        return e.code();
    }
}

std::string fileLine(const Job& job) {
    // Tested first because a skipped job normally keeps kExitOk and would otherwise be taken for a
    // rendered one.
    if (job.skipped) return "skipped " + job.input + ": " + job.output + " is there already (--force renders it again)";
    if (job.code != kExitOk) return "failed  " + job.input + " (exit " + std::to_string(job.code) + ")";
    // operator[] on a const json cannot add a missing key, so the record of a rendered file must
    // hold these levels.
    const json& lv = job.record["output"]["levels"];
    std::string line = "done    " + job.input + " -> " + job.output;
    // JSON has no infinity or NaN and the library writes them as null, so such a level comes back
    // as a non-number and prints as a dash.
    const auto figure = [](const json& v, const char* unit) {
        return v.is_number() ? levelText(v.get<double>()) + unit : std::string("-");
    };
    line += " (" + figure(lv["integrated_lufs"], " LUFS") + ", true peak " + figure(lv["true_peak_dbtp"], " dBTP") + ")";
    return line;
}

}  // namespace

// The folders of the input are dropped: "a/Kick.wav" with dir "out" and format "FLAC" gives
// "out/Kick.flac". Just the last extension is replaced, so "take.1.wav" becomes "take.1.flac".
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
        // The resolved path is the key, so two spellings of one file, or a way through a symlink,
        // count as the same output. Inputs a/kick.wav and b/kick.wav clash here even if the output
        // exists and would be skipped.
        const std::string key = fs::weakly_canonical(job.output, ec).string();
        if (const auto it = claimed.find(key); it != claimed.end()) {
            throw CliError(kExitUsage, "'" + it->second + "' and '" + input + "' would both write " + job.output);
        }
        claimed.emplace(key, input);
        job.skipped = !request.force && fs::exists(job.output, ec);
        jobs.push_back(std::move(job));
    }

    BatchProgress progress(request.progress, static_cast<int>(jobs.size()));
    // At least 1: with a width of 0 the loop below would start nothing and never end.
    const auto width = static_cast<std::size_t>(std::max(request.jobs, 1));
    std::size_t next = 0, done = 0;
    int failed = 0;
    // Must run once per job, whatever its outcome: `done` is what ends the main loop.
    const auto finish = [&](std::size_t k) {
        ++done;
        if (jobs[k].code != kExitOk) ++failed;
        progress.update(static_cast<int>(done), failed);
    };
    const auto fail = [&](std::size_t k, const CliError& e) {
        jobs[k].code = e.code();
        jobs[k].record = failureJson(jobs[k].input, jobs[k].output, e);
        finish(k);
    };
    {
        // One child per file; each output's temporary is made here, so that it goes whatever
        // happens to the child.
        Children children;
        std::map<int, std::size_t> jobOf;
        std::vector<std::unique_ptr<OutputTarget>> targets(jobs.size());
        while (done < jobs.size()) {
            // This moves `next` to the end, so no more children are started, while the loop goes
            // on collecting those still running.
            if (children.interrupts() > 0) {
                // Files not started yet are not rendered; the running ones stop at their next block.
                for (; next < jobs.size(); ++next) fail(next, CliError(kExitInterrupted, "interrupted before it was rendered"));
            }
            while (children.running() < width && next < jobs.size()) {
                const std::size_t k = next++;
                Job& job = jobs[k];
                if (job.skipped) {
                    job.record = skippedJson(job.input, job.output);
                    finish(k);
                    continue;
                }
                try {
                    targets[k] = std::make_unique<OutputTarget>(job.output);
                    RenderRequest r = request.render;
                    r.input = job.input;
                    r.output = job.output;
                    r.progress = false;
                    // The child's request points at a target owned here, which therefore stays in
                    // `targets` until wait() has reported that child's end.
                    r.target = targets[k].get();
                    jobOf[children.start([r]() { return renderOne(r); }, {targets[k]->temporary()})] = k;
                } catch (const CliError& e) {
                    targets[k].reset();
                    fail(k, e);
                }
            }
            // With nothing running after the start loop, the remaining jobs were skipped or
            // failed, so there is no child to wait for and the loop condition ends the loop.
            if (children.running() == 0) continue;
            const ChildEnd end = children.wait();
            const std::size_t k = jobOf.at(end.id);
            Job& job = jobs[k];
            // Must come before reset(), whose destructor would otherwise try to remove the
            // temporary. After a failure that removal is what is wanted.
            if (end.succeeded()) targets[k]->release();  // renamed into place by the child
            targets[k].reset();
            // With exceptions off, an empty or truncated message gives a discarded value, handled
            // below as a missing result.
            json record = json::parse(end.message, nullptr, false);
            // A non-zero exit with a readable record is an ordinary failure and keeps the child's
            // own code. Death by a signal overrides even a record that arrived.
            if (end.signal == 0 && !record.is_discarded()) {
                job.code = end.exitCode;
                job.record = std::move(record);
                finish(k);
            } else {
                fail(k, end.signal != 0 ? childDeath(end, "; nothing was written")
                                        : CliError(kExitFailure, "the render ended without a result"));
            }
        }
    }
    progress.finish();

    int worst = kExitOk;
    for (const Job& job : jobs) {
        // The numerically largest code wins: files ending with 0, 2 and 5 give 5.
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
