/*
 * Turns a plug-in name into a library file on disk by walking an ordered list of folders.
 * pluginSearchPath builds the list, findPlugin returns the first match along it, and pluginsIn
 * lists one given folder without using it. An earlier folder beats a later one, and directory
 * listings are sorted because the file system returns entries in no fixed order. The file-system
 * queries report through an error_code, so an unreadable folder on the list gives no hits instead
 * of ending the search.
 */
#include "plugin_search.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "cli_error.h"
#include "vst_host.h"

namespace veskar::cli {
namespace {

namespace fs = std::filesystem;

std::string lower(std::string s) {
    // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes,
    // hence the unsigned char parameter.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

void appendList(std::vector<std::string>& out, const std::vector<std::string>& dirs) {
    out.insert(out.end(), dirs.begin(), dirs.end());
}

bool isLibrary(const fs::directory_entry& entry) {
    std::error_code ec;
    return entry.is_regular_file(ec) || (entry.is_symlink(ec) && fs::is_regular_file(entry.path(), ec));
}

/** A file in dir named `name` or `name.so`, ignoring case; exact spellings win. */
std::string matchIn(const fs::path& dir, const std::string& name) {
    std::error_code ec;
    // An exact spelling skips the directory scan below. For "gain" this tries gain.so and then
    // gain; for "gain.so" it tries gain.so.so and then gain.so.
    for (const std::string& candidate : {name + ".so", name}) {
        const fs::path p = dir / candidate;
        if (fs::is_regular_file(p, ec)) return p.string();
    }
    const std::string want = lower(name);
    std::vector<std::string> hits;
    // A folder that cannot be opened sets ec and the loop body never runs. isLibrary keeps an
    // error_code of its own, so one broken entry does not end the scan.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!isLibrary(*it)) continue;
        const std::string file = lower(it->path().filename().string());
        // "Gain.so" as the name makes want "gain.so", which the second test matches. The extension
        // test there keeps files without .so out of this pass.
        if (file == want + ".so" || (file == want && lower(it->path().extension().string()) == ".so")) {
            hits.push_back(it->path().string());
        }
    }
    // Names that differ only in case can both match; sorting makes the choice repeatable, with
    // GAIN.so before Gain.so.
    std::sort(hits.begin(), hits.end());
    return hits.empty() ? std::string() : hits.front();
}

}  // namespace

std::vector<std::string> pluginSearchPath(const std::vector<std::string>& pluginPathOptions) {
    std::vector<std::string> dirs;
    for (const std::string& option : pluginPathOptions) appendList(dirs, host::splitPathList(option));
    appendList(dirs, host::vstPathFolders());
    // The folders beside the executable: lib/vst under the prefix it is installed in, and the
    // build's plug-in folder when it runs from the build.
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) {
        const fs::path prefix = exe.parent_path().parent_path();
        dirs.push_back((prefix / "lib" / "vst").string());
        dirs.push_back((prefix / "vst").string());
    }
    // An empty HOME would turn the folder into a relative .vst in the working directory.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        dirs.push_back((fs::path(home) / ".vst").string());
    }
    dirs.push_back("/usr/local/lib/vst");
    dirs.push_back("/usr/lib/vst");
    // Each folder once, where it first comes.
    std::vector<std::string> unique;
    for (const std::string& d : dirs) {
        // The comparison works on the text alone, so /usr/lib/../lib/vst equals /usr/lib/vst. The
        // list keeps the spelling that came first.
        const std::string key = fs::path(d).lexically_normal().string();
        bool seen = false;
        for (const std::string& u : unique) seen = seen || fs::path(u).lexically_normal().string() == key;
        if (!seen) unique.push_back(d);
    }
    return unique;
}

std::string findPlugin(const std::string& nameOrPath, const std::vector<std::string>& searchPath) {
    std::error_code ec;
    if (nameOrPath.empty()) throw CliError(kExitUsage, "--plugin needs a name or a path");
    if (nameOrPath.find('/') != std::string::npos) {
        if (!fs::exists(nameOrPath, ec)) throw CliError(kExitPlugin, "cannot load plug-in '" + nameOrPath + "': no such file");
        if (fs::is_directory(nameOrPath, ec)) {
            throw CliError(kExitPlugin, "cannot load plug-in '" + nameOrPath + "': it is a directory");
        }
        return nameOrPath;
    }
    // A bare gain.so in the working directory wins over the search path, while plain gain goes
    // straight to the search.
    if (lower(fs::path(nameOrPath).extension().string()) == ".so" && fs::is_regular_file(nameOrPath, ec)) {
        return nameOrPath;
    }

    // Every folder is tried at its top level before any subfolder, so a plug-in lying directly in
    // the last folder beats one nested in the first.
    for (const std::string& dir : searchPath) {
        if (std::string hit = matchIn(dir, nameOrPath); !hit.empty()) return hit;
    }
    // One level down, as hosts do for plug-in collections in their own folders.
    for (const std::string& dir : searchPath) {
        std::vector<fs::path> subdirs;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_directory(ec)) subdirs.push_back(it->path());
        }
        std::sort(subdirs.begin(), subdirs.end());
        for (const fs::path& sub : subdirs) {
            if (std::string hit = matchIn(sub, nameOrPath); !hit.empty()) return hit;
        }
    }
    std::string where;
    for (const std::string& dir : searchPath) where += (where.empty() ? "" : ", ") + dir;
    throw CliError(kExitPlugin, "no plug-in named '" + nameOrPath + "' in " + where);
}

std::vector<std::string> pluginsIn(const std::string& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        throw CliError(kExitPlugin, "cannot read folder '" + dir + "': " +
                                        (fs::exists(dir, ec) ? "not a folder" : "No such file or directory"));
    }
    std::vector<std::string> found;
    std::vector<fs::path> subdirs;
    const auto collect = [&](const fs::path& folder, bool descend) {
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (descend && it->is_directory(ec)) {
                subdirs.push_back(it->path());
            } else if (isLibrary(*it) && lower(it->path().extension().string()) == ".so") {
                found.push_back(it->path().string());
            }
        }
    };
    collect(dir, true);
    // Passing false stops the walk one level down. It also keeps collect from growing subdirs
    // while this loop iterates over it, which would invalidate the iterators.
    for (const fs::path& sub : subdirs) collect(sub, false);
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace veskar::cli
