/*
 * Turns a JSON document into the stages and options of a render and merges them with a command
 * line. readChainFile parses the text, checks the shape of the fields it knows and lets settingOf
 * rewrite each parameter as a "NAME=VALUE" string; only then does check load the plug-ins and
 * resolve those strings. A list of JSON pointers runs beside the settings, so that a value refused
 * late is still reported at its place in the file. applyChainFile moves the result into a
 * RenderRequest, where options given on the command line win.
 */
#include "chain_file.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli_error.h"
#include "parameters.h"
#include "plugin_search.h"
#include "vst_host.h"

namespace veskar::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

/** Reports a mistake at a place in the file. */
class Where {
public:
    Where(std::string file) : file_(std::move(file)) {}
    // An empty pointer, which stands for the whole document, is printed as "/". Because this never
    // returns, settingOf may end on a call to it without a return statement. The code is a usage
    // error unless the caller passes another, as check does.
    [[noreturn]] void fail(const std::string& pointer, const std::string& what, ExitCode code = kExitUsage) const {
        throw CliError(code, "chain file '" + file_ + "': " + (pointer.empty() ? "/" : pointer) + ": " + what);
    }

private:
    std::string file_;
};

// Names the type for the "found ..." part of a message. The last line needs no test, since an
// object is all that a parsed document can still hold there.
std::string typeName(const json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "true or false";
    if (v.is_number()) return "a number";
    if (v.is_string()) return "a string";
    if (v.is_array()) return "a list";
    return "an object";
}

/** A path as written, else beside the chain file when that exists and the written one does not. */
std::string besideFile(const std::string& written, const fs::path& fileDir) {
    const fs::path p(written);
    // The working folder comes first: with a chain file in songs/, "kick.wav" means ./kick.wav if
    // that exists, else songs/kick.wav. When neither exists the text comes back unchanged, so that
    // a bare name such as "Quillet" can still be looked up along the search path.
    if (p.is_absolute() || fs::exists(p)) return written;
    const fs::path beside = fileDir / p;
    return fs::exists(beside) ? beside.string() : written;
}

// Nine significant digits bring any float back exactly, so a raw value keeps its precision on the
// way through text; 0.25 becomes "0.25". Sign, point and exponent included, the result stays far
// below 40 characters.
std::string rawText(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

/** The setting of one entry of "parameters", as --set takes it. */
std::string settingOf(const json& entry, const std::string& at, const Where& where) {
    if (!entry.is_object()) where.fail(at, "expected an object with \"name\" and \"raw\" or \"value\", found " + typeName(entry));
    std::string name;
    // With both keys present "name" wins, and a bad "name" is an error rather than a reason to try
    // "index".
    if (const auto n = entry.find("name"); n != entry.end()) {
        if (!n->is_string() || n->get<std::string>().empty()) where.fail(at + "/name", "expected the parameter's name");
        name = n->get<std::string>();
    } else if (const auto i = entry.find("index"); i != entry.end()) {
        if (!i->is_number_unsigned()) where.fail(at + "/index", "expected a parameter index, 0 or more");
        // Index 3 becomes "#3", so both ways to name a parameter end in the same "NAME=VALUE" form
        // for resolveSetting.
        name = "#" + std::to_string(i->get<uint64_t>());
    } else {
        where.fail(at, "no \"name\" (or \"index\") of the parameter");
    }
    // The first key present among "raw", "value" and "display" decides; if its content is wrong,
    // the later ones are not tried.
    if (const auto r = entry.find("raw"); r != entry.end()) {
        // The type is tested first because get<double>() throws on anything but a number. Both
        // ends of the range are allowed.
        if (!r->is_number() || !(r->get<double>() >= 0.0 && r->get<double>() <= 1.0)) {
            where.fail(at + "/raw", "expected a raw value, a number from 0 to 1");
        }
        return name + "=" + rawText(r->get<double>());
    }
    if (const auto v = entry.find("value"); v != entry.end()) {
        // No range is checked for a number here; resolveSetting judges the text later, in check.
        if (v->is_number()) return name + "=" + rawText(v->get<double>());
        if (!v->is_string() || v->get<std::string>().empty()) {
            where.fail(at + "/value", "expected a value as --set takes it (\"-20dB\", \"SIDE\", 0.5)");
        }
        return name + "=" + v->get<std::string>();
    }
    if (const auto d = entry.find("display"); d != entry.end()) {
        if (!d->is_string() || d->get<std::string>().empty()) where.fail(at + "/display", "expected the text the plug-in shows");
        std::string value = d->get<std::string>();
        // A label that is missing, empty or not a string is left out without an error. Display
        // "-20.0" with label "dB" gives the value "-20.0 dB".
        if (const auto l = entry.find("label"); l != entry.end() && l->is_string() && !l->get<std::string>().empty()) {
            value += " " + l->get<std::string>();
        }
        return name + "=" + value;
    }
    where.fail(at, "no value: give \"raw\", \"value\" or \"display\"");
}

/** Loads the stage's plug-in and resolves its settings, so that mistakes are reported where they are. */
void check(const StageRequest& stage, const std::vector<std::string>& pointers, const std::string& pluginAt,
           const std::vector<std::string>& searchPath, const Where& where) {
    // The instance serves only to resolve the settings and is freed on return; the stage itself
    // keeps just its strings.
    std::unique_ptr<host::Plugin> plugin;
    try {
        // A CliError from the search keeps its own exit code, while a LoadError, which has none
        // here, becomes kExitPlugin. Both are reported at the stage's "plugin" entry.
        plugin = host::Plugin::load(findPlugin(stage.plugin, searchPath));
    } catch (const CliError& e) {
        where.fail(pluginAt, e.what(), e.code());
    } catch (const host::LoadError& e) {
        where.fail(pluginAt, e.what(), kExitPlugin);
    }
    std::string name = trimmed(plugin->effectName());
    // A blank effect name would leave messages without a subject, so the file's name without its
    // extension stands in.
    if (name.empty()) name = fs::path(plugin->path()).stem().string();
    for (std::size_t k = 0; k < stage.settings.size(); ++k) {
        try {
            resolveSetting(*plugin, name, stage.settings[k]);
        } catch (const CliError& e) {
            // The message starts with the --set it was given; here the place in the file says that.
            std::string what = e.what();
            const std::string prefix = "--set " + stage.settings[k] + ": ";
            // rfind with position 0 matches only at the very start, so the same text further
            // inside a message is kept.
            if (what.rfind(prefix, 0) == 0) what = what.substr(prefix.size());
            where.fail(pointers[k], what, e.code());
        }
    }
}

}  // namespace

ChainFile readChainFile(const std::string& path, const std::vector<std::string>& searchPath) {
    const Where where(path);
    std::ifstream in(path, std::ios::binary);
    // There is no place in the file to point at yet, so this message is built without Where.
    if (!in) throw CliError(kExitUsage, "chain file '" + path + "': cannot be read");
    std::stringstream text;
    text << in.rdbuf();
    json doc;
    try {
        doc = json::parse(text.str());
    } catch (const json::parse_error& e) {
        // "[json.exception.parse_error.101] parse error at line 3, column 5: syntax error ..."
        std::string what = e.what();
        const auto at = what.find("at line ");
        what = at != std::string::npos ? what.substr(at + 3) : what;
        throw CliError(kExitUsage, "chain file '" + path + "': " + what);
    }
    if (!doc.is_object()) where.fail("", "expected an object with \"stages\", found " + typeName(doc));
    // "schema", "version" and "status" may each be left out, but a null in one of them is refused,
    // unlike null in the optional fields further down.
    if (const auto s = doc.find("schema"); s != doc.end()) {
        if (!s->is_string() || (*s != "veskar-render-summary" && *s != "veskar-chain")) {
            where.fail("/schema", "expected \"veskar-chain\" or \"veskar-render-summary\"");
        }
    }
    // JSON numbers compare by value, so 1.0 passes as 1, while the string "1" does not.
    if (const auto v = doc.find("version"); v != doc.end() && *v != 1) {
        where.fail("/version", "version " + v->dump() + " is not known; this veskar reads version 1");
    }
    if (const auto s = doc.find("status"); s != doc.end() && *s != "ok") {
        where.fail("/status", "the summary of a render that did not succeed (" + s->dump() + ") is no chain");
    }
    // A bare file name has an empty parent path; "." makes the lookups beside the file work for it
    // too.
    const fs::path dir = fs::path(path).has_parent_path() ? fs::path(path).parent_path() : fs::path(".");

    ChainFile chain;
    const auto stages = doc.find("stages");
    if (stages == doc.end()) where.fail("", "no \"stages\": list the plug-ins of the chain");
    if (!stages->is_array() || stages->empty()) where.fail("/stages", "expected a list of one plug-in or more");
    // pointers[k][i] is the place of chain.stages[k].settings[i]. Both lists must grow together,
    // as check uses one index for the two.
    std::vector<std::vector<std::string>> pointers;
    for (std::size_t k = 0; k < stages->size(); ++k) {
        const json& st = (*stages)[k];
        const std::string at = "/stages/" + std::to_string(k);
        if (!st.is_object()) where.fail(at, "expected an object with \"plugin\", found " + typeName(st));
        const auto plugin = st.find("plugin");
        if (plugin == st.end()) where.fail(at, "no \"plugin\"");
        StageRequest request;
        if (plugin->is_string() && !plugin->get<std::string>().empty()) {
            request.plugin = besideFile(plugin->get<std::string>(), dir);
        } else if (plugin->is_object()) {
            const auto p = plugin->find("path");
            const auto n = plugin->find("name");
            if (p != plugin->end() && !p->is_string()) where.fail(at + "/plugin/path", "expected a path");
            if (n != plugin->end() && !n->is_string()) where.fail(at + "/plugin/name", "expected a name");
            const std::string written = p != plugin->end() ? p->get<std::string>() : "";
            const std::string found = written.empty() ? "" : besideFile(written, dir);
            // besideFile returns the written path even when nothing exists there, so existence is
            // tested once more before the path may win over the name.
            if (!found.empty() && fs::exists(found)) {
                request.plugin = found;
            } else if (n != plugin->end() && !n->get<std::string>().empty()) {
                request.plugin = n->get<std::string>();
            } else if (!written.empty()) {
                // A path that does not exist and has no name beside it is passed on as written,
                // and findPlugin in check decides about it.
                request.plugin = written;
            } else {
                where.fail(at + "/plugin", "give the plug-in's \"path\" or \"name\"");
            }
        } else {
            where.fail(at + "/plugin", "expected a plug-in's name or path, or an object with \"path\" and \"name\"");
        }
        std::vector<std::string> entryPointers;
        if (const auto params = st.find("parameters"); params != st.end() && !params->is_null()) {
            if (!params->is_array()) where.fail(at + "/parameters", "expected a list of parameters");
            for (std::size_t i = 0; i < params->size(); ++i) {
                // The pointer is stored before settingOf runs, as that call takes it from back()
                // for its own messages.
                entryPointers.push_back(at + "/parameters/" + std::to_string(i));
                request.settings.push_back(settingOf((*params)[i], entryPointers.back(), where));
            }
        }
        pointers.push_back(std::move(entryPointers));
        chain.stages.push_back(std::move(request));
    }

    if (const auto b = doc.find("block_size"); b != doc.end() && !b->is_null()) {
        // The integer test comes first and refuses 512.0 as well as "512". After the range test
        // the value is sure to fit an int.
        if (!b->is_number_integer() || *b < 1 || *b > 65536) where.fail("/block_size", "expected a whole number from 1 to 65536");
        chain.blockSize = b->get<int>();
    }
    if (const auto s = doc.find("sidechain"); s != doc.end() && !s->is_null()) {
        // p and at move together: for an object both step down to "path", so the one test below
        // serves both forms and still reports the right place.
        const json* p = &*s;
        std::string at = "/sidechain";
        if (s->is_object()) {
            const auto inner = s->find("path");
            if (inner == s->end()) where.fail(at, "no \"path\" of the side-chain file");
            p = &*inner;
            at += "/path";
        }
        if (!p->is_string() || p->get<std::string>().empty()) where.fail(at, "expected the side-chain file's path");
        chain.sidechain = besideFile(p->get<std::string>(), dir);
    }
    if (const auto l = doc.find("latency_compensation"); l != doc.end() && !l->is_null()) {
        if (!l->is_boolean()) where.fail("/latency_compensation", "expected true or false");
        chain.compensateLatency = l->get<bool>();
    }
    if (const auto c = doc.find("channels"); c != doc.end() && !c->is_null()) {
        // One entry gives a mono selection and two give a pair, in the order written.
        if (!c->is_array() || c->empty() || c->size() > 2) where.fail("/channels", "expected a list of one or two channels");
        std::vector<int> channels;
        for (std::size_t i = 0; i < c->size(); ++i) {
            const json& v = (*c)[i];
            if (!v.is_number_integer() || v < 1 || v > 1024) {
                where.fail("/channels/" + std::to_string(i), "expected a channel number, counted from 1");
            }
            channels.push_back(v.get<int>());
        }
        chain.channels = channels;
    }

    // Plug-ins are loaded only after the whole document has passed its checks, so a mistake in its
    // form is reported without running plug-in code.
    for (std::size_t k = 0; k < chain.stages.size(); ++k) {
        check(chain.stages[k], pointers[k], "/stages/" + std::to_string(k) + "/plugin", searchPath, where);
    }
    return chain;
}

void applyChainFile(RenderRequest& request, const std::string& path, const GivenOptions& given) {
    // Stages from both sources would have no defined order, so the two are refused together,
    // before the file is read.
    if (!request.stages.empty()) {
        throw CliError(kExitUsage, "--chain " + path + " and --plugin: give the plug-ins one way");
    }
    ChainFile chain = readChainFile(path, pluginSearchPath(request.pluginPath));
    request.stages = std::move(chain.stages);
    // Each option is taken only when the file sets it and the command line does not; otherwise the
    // request keeps the value it came with.
    if (chain.blockSize && !given.blockSize) request.blockSize = *chain.blockSize;
    if (chain.sidechain && !given.sidechain) request.sidechain = *chain.sidechain;
    if (chain.channels && !given.channels) request.channels = *chain.channels;
    if (chain.compensateLatency && !given.latencyCompensation) request.compensateLatency = *chain.compensateLatency;
}

}  // namespace veskar::cli
