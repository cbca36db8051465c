// `veskar info` on the same footing as `render`: the same plug-in search (names, --plugin-path,
// sub-folders), the same exit codes, one line per error, categories by name.
#include "cli_support.h"

namespace veskar::clitest {
namespace {

// One row is one run of the command: arguments in, then the exit code and what each stream must
// hold. "@dir/" is expanded in args, shown and line alike, so a row can name paths in a folder
// that does not exist until the loop makes it.
struct InfoCase {
    const char* what;
    std::vector<std::string> args;  // "@dir/" is the scratch folder
    int code;
    std::vector<std::string> shown;  // in stdout, in this order
    const char* line;                // the one stderr line contains this; null: stderr is empty
};

TEST(CliInfo, SameSearchAndExitCodesAsRender) {
    // One real library is copied under other file names, which keeps the file's name and the
    // plug-in's own name apart: MyCoder.so is found as "mycoder" but shown as name Lunder.
    const std::string lunder = std::string(VESKAR_PLUGIN_DIR) + "/Lunder.so";
    const InfoCase cases[] = {
        {"a name along the search path", {"info", "Kestrin"}, 0,
         {"/Kestrin.so\n", "  name        Kestrin\n", "  category    effect\n"}, nullptr},
        {"a name in a --plugin-path sub-folder, any case", {"info", "--plugin-path", "@dir/vst", "mycoder"}, 0,
         {"@dir/vst/collection/MyCoder.so\n", "  name        Lunder\n"}, nullptr},
        {"a path", {"info", "@dir/vst/collection/MyCoder.so"}, 0, {"@dir/vst/collection/MyCoder.so\n"}, nullptr},
        {"--all looks into sub-folders", {"info", "--all", "@dir/vst"}, 0, {"@dir/vst/collection/MyCoder.so\n"}, nullptr},
        {"a name that is not found", {"info", "Nonesuch"}, 5, {}, "veskar info: no plug-in named 'Nonesuch' in "},
        {"a path that does not exist", {"info", "@dir/none.so"}, 5, {}, "none.so': no such file"},
        {"a file that does not load", {"info", "@dir/broken/Broken.so"}, 5, {}, "veskar info: cannot load @dir/broken/Broken.so: "},
        {"--all on a folder without plug-ins", {"info", "--all", "@dir/empty"}, 5, {},
         "veskar info: no plug-in in '@dir/empty' or its sub-folders"},
        {"--all on a folder that does not exist", {"info", "--all", "@dir/nowhere"}, 5, {},
         "veskar info: cannot read folder '@dir/nowhere'"},
        {"--all with one plug-in that does not load", {"info", "--all", "@dir/mixed"}, 5, {"@dir/mixed/Good.so\n"},
         "veskar info: cannot load @dir/mixed/Broken.so: "},
        {"no plug-in", {"info"}, 2, {}, "veskar info: expected a plug-in (a name or a path) (see veskar info --help)"},
        {"two plug-ins", {"info", "Kestrin", "Lunder"}, 2, {}, "one plug-in at a time: Lunder (see veskar info --help)"},
        {"an unknown option", {"info", "--loud", "Kestrin"}, 2, {}, "veskar info: unknown option --loud (see veskar info --help)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch dir;
        // Each search starts from the front again, so the loop ends only because the scratch path
        // has no "@dir/" in it. The slash is among the five characters taken out, so dir.path("")
        // has to bring it back.
        const auto fill = [&](std::string s) {
            for (std::size_t at; (at = s.find("@dir/")) != std::string::npos;) s.replace(at, 5, dir.path(""));
            return s;
        };
        fs::create_directories(dir.path("vst/collection"));
        // "empty" means without plug-ins, not without entries: it has a sub-folder to enter and a
        // text file to pass over.
        fs::create_directories(dir.path("empty/sub"));
        fs::create_directories(dir.path("broken"));
        fs::create_directories(dir.path("mixed"));
        fs::copy_file(lunder, dir.path("vst/collection/MyCoder.so"));
        fs::copy_file(lunder, dir.path("mixed/Good.so"));
        writeBytes(dir.path("empty/notes.txt"), "no plug-ins here\n");
        // These files exist and have contents, so the failure comes from loading them and not from
        // the search. The one in mixed lies beside Good.so, which must still be shown although the
        // exit code is 5.
        for (const char* broken : {"broken/Broken.so", "mixed/Broken.so"}) {
            writeBytes(dir.path(broken), "this is no shared library, though it is long enough to be read as one\n");
        }
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(fill(a));
        const CliRun run = runCli(args);
        EXPECT_EQ(run.code, c.code) << run.err;
        // Moves forward to each match, which makes the order of shown count. A string that is
        // missing leaves it alone, so the later ones are still looked for.
        std::size_t at = 0;
        for (const std::string& s : c.shown) {
            const std::size_t found = run.out.find(fill(s), at);
            EXPECT_NE(found, std::string::npos) << fill(s) << " in:\n" << run.out;
            if (found != std::string::npos) at = found;
        }
        if (c.line == nullptr) {
            EXPECT_EQ(run.err, "");
        } else {
            // The text is searched for and not compared whole, since the loader's own reason may
            // follow "cannot load ...: ".
            EXPECT_EQ(linesOf(run.err).size(), 1u) << run.err;
            EXPECT_NE(run.err.find(fill(c.line)), std::string::npos) << run.err;
        }
    }
}

}  // namespace
}  // namespace veskar::clitest
