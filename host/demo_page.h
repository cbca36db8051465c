// The demo's page: index.html beside the demo's files, to hear and see what each plug-in did.
#pragma once

#include <string>
#include <vector>

#include "render.h"

namespace veskar::cli {

/** One render of the demo as the page shows it. */
struct DemoPageEntry {
    std::string file;       // the output's file name, beside the page
    std::string chain;      // "Quillet > Morvaine > Brenmar"
    std::string shows;      // what the setting shows, in a sentence
    std::string sidechain;  // the side-chain's file name, empty for none
    std::string picture;    // the picture's file name, empty for none
    int pictureWidth = 0, pictureHeight = 0;
    RenderSummary summary;
};

/** Everything the page says about the material. */
struct DemoPage {
    std::string input;        // the input's file name
    std::string description;  // the material, in a sentence
    std::vector<DemoPageEntry> entries;
    std::vector<std::string> notes;  // renders that were skipped, and why
};

/** The page as HTML: players for input, output and side-chain, the settings as the plug-ins
 *  display them, the summary's figures and the pictures. It refers to nothing outside its
 *  folder. */
std::string demoPageHtml(const DemoPage& page);

/** Writes the page to `path` (through a temporary file beside it). Throws CliError (output). */
void writeDemoPage(const DemoPage& page, const std::string& path);

}  // namespace veskar::cli
