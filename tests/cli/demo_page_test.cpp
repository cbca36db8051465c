// The demo's index.html opened in headless Chromium: it loads without a console error, every
// picture has a size, every player's source decodes to the file's duration, and it draws
// something. Without Chromium the test is skipped, except in CI, where it must run.
#include <png.h>

#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "cli_support.h"

namespace veskar::clitest {
namespace {

using nlohmann::json;

std::string findOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t colon = std::min(dirs.find(':', start), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(start, colon - start)) / name;
        if (!candidate.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = colon + 1;
    }
    return {};
}

/** A headless browser with a profile of its own. */
class Browser {
public:
    Browser(std::string program, const Scratch& dir) : program_(std::move(program)), profile_(dir.path("profile")) {}

    CliRun open(const std::string& page, std::vector<std::string> what) const {
        std::vector<std::string> args = {"--headless", "--disable-gpu", "--no-first-run",
                                         "--disable-background-networking", "--disable-component-update",
                                         "--disable-sync", "--user-data-dir=" + profile_, "--enable-logging=stderr",
                                         "--v=0"};
        if (::geteuid() == 0) args.push_back("--no-sandbox");  // the sandbox refuses to run as root
        args.insert(args.end(), what.begin(), what.end());
        args.push_back("file://" + fs::absolute(page).string());
        RunOptions options;
        options.exe = program_;
        return runCliWith(options, args);
    }

private:
    std::string program_;
    std::string profile_;
};

/** What the page holds, collected in the browser once every player has read its file's header. */
constexpr const char* kProbe = R"(<script>
window.__problems = [];
window.addEventListener('error', function (e) {
  var t = e.target;
  if (t && t !== window && (t.src || t.href)) window.__problems.push('cannot load ' + (t.src || t.href));
  else window.__problems.push('error: ' + e.message);
}, true);
(function () {
  var original = console.error;
  console.error = function () { window.__problems.push('console.error: ' + Array.prototype.join.call(arguments, ' ')); original.apply(console, arguments); };
})();
window.addEventListener('load', function () {
  function report() {
    var players = Array.prototype.slice.call(document.querySelectorAll('audio'));
    if (players.some(function (a) { return a.readyState < 1 && !a.error; })) { setTimeout(report, 50); return; }
    var r = {problems: window.__problems,
      images: Array.prototype.map.call(document.images, function (i) { return [i.getAttribute('src'), i.naturalWidth, i.naturalHeight]; }),
      audio: players.map(function (a) { return [a.getAttribute('src'), a.duration, a.error ? a.error.code : 0]; }),
      external: Array.prototype.filter.call(document.querySelectorAll('[src],[href]'), function (e) {
        return /^[a-z]+:/i.test(e.getAttribute('src') || e.getAttribute('href'));
      }).length};
    var pre = document.createElement('pre');
    pre.id = 'probe-result';
    pre.textContent = JSON.stringify(r);
    document.body.appendChild(pre);
  }
  report();
});
</script>
)";

struct Pixels {
    int width = 0, height = 0;
    std::vector<uint32_t> rgba;
};

Pixels readPng(const std::string& path) {
    Pixels p;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return p;
    image.format = PNG_FORMAT_RGBA;
    p.rgba.resize(PNG_IMAGE_SIZE(image) / 4);
    if (!png_image_finish_read(&image, nullptr, p.rgba.data(), 0, nullptr)) return {};
    p.width = static_cast<int>(image.width);
    p.height = static_cast<int>(image.height);
    return p;
}

TEST(CliDemoPage, OpensInAHeadlessBrowserWithEverythingInPlace) {
    const std::string chromium = findOnPath("chromium");
    if (chromium.empty()) {
        if (std::getenv("CI") != nullptr) FAIL() << "chromium is needed in CI (scripts/deps.sh installs it)";
        GTEST_SKIP() << "chromium is not installed (apt-get install chromium); the page is not checked in a browser";
    }
    Scratch dir;
    const std::string folder = dir.path("demo");
    const CliRun demo = runCli({"demo", folder, "--quiet"});
    ASSERT_EQ(demo.code, 0) << demo.err;
    const std::string page = folder + "/index.html";
    ASSERT_TRUE(fs::exists(page));

    // The page as it is, with the probe in its head, beside it so that its links still work.
    std::ifstream in(page);
    std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto head = html.find("<head>");
    ASSERT_NE(head, std::string::npos);
    html.insert(head + 6, std::string("\n") + kProbe);
    const std::string probe = folder + "/probe.html";
    std::ofstream(probe) << html;

    const Browser browser(chromium, dir);
    const CliRun run = browser.open(probe, {"--virtual-time-budget=20000", "--dump-dom"});
    ASSERT_EQ(run.code, 0) << run.err;
    // Chromium logs what the page writes to its console; the page writes nothing.
    const auto console = run.err.find(":CONSOLE");
    EXPECT_EQ(console, std::string::npos) << run.err.substr(console == std::string::npos ? 0 : console, 300);
    const std::string mark = "<pre id=\"probe-result\">";
    const auto from = run.out.find(mark);
    ASSERT_NE(from, std::string::npos) << run.out.substr(0, 2000);
    const auto to = run.out.find("</pre>", from);
    const json r = json::parse(run.out.substr(from + mark.size(), to - from - mark.size()));
    EXPECT_TRUE(r["problems"].empty()) << r["problems"].dump();
    EXPECT_EQ(r["external"], 0) << "everything the page needs lies in its folder";

    // Every picture has the size it was drawn at, and there is one for every render.
    std::size_t pictures = 0;
    for (const auto& img : r["images"]) {
        SCOPED_TRACE(img.dump());
        EXPECT_EQ(img[1], 800);
        EXPECT_EQ(img[2], 520);
        ++pictures;
    }
    std::size_t renders = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (e.path().extension() == ".wav" && name != "input.wav" && name != "kick.wav") ++renders;
    }
    EXPECT_GT(renders, 0u);
    EXPECT_EQ(pictures, renders);

    // Every player decodes its file to the file's duration; every render has one, and the
    // ducking render its side-chain too.
    std::map<std::string, int> players;
    for (const auto& a : r["audio"]) {
        SCOPED_TRACE(a.dump());
        const std::string src = a[0];
        ++players[src];
        EXPECT_EQ(a[2], 0) << "a media error";
        const Audio file = readAudio(folder + "/" + src);
        EXPECT_NEAR(a[1].get<double>(), static_cast<double>(file.frames()) / file.rate, 1e-3);
    }
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().extension() == ".wav") {
            EXPECT_GT(players[e.path().filename().string()], 0) << e.path();
        }
    }
    EXPECT_EQ(players["input.wav"], static_cast<int>(renders) + 1);

    // A screenshot of the page as it is shows something: many pixels away from the background.
    const std::string shot = dir.path("shot.png");
    const CliRun taken = browser.open(page, {"--window-size=1200,1600", "--screenshot=" + shot});
    ASSERT_EQ(taken.code, 0) << taken.err;
    const Pixels px = readPng(shot);
    ASSERT_EQ(px.width, 1200);
    ASSERT_EQ(px.height, 1600);
    std::map<uint32_t, std::size_t> colours;
    for (uint32_t c : px.rgba) ++colours[c];
    std::size_t background = 0;
    for (const auto& [c, n] : colours) background = std::max(background, n);
    const double inked = 1.0 - static_cast<double>(background) / static_cast<double>(px.rgba.size());
    EXPECT_GT(inked, 0.03) << "the screenshot is (nearly) blank";
    EXPECT_GT(colours.size(), 50u) << "text and pictures are drawn in many shades";
}

}  // namespace
}  // namespace veskar::clitest
