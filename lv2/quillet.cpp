// Quillet's LV2 edition.
#include "edition.h"
#include "quillet.h"
#include "table_curve.h"

namespace veskar::lv2 {

// Builds one static record on first use, with stereo ports, a curve and a hand-written list of
// symbol and display name pairs in place of an empty one.
const Edition& edition() {
    // LV2 needs each port symbol to be unique within its plug-in and to look like a C identifier,
    // hence peak1_gain and peak2_gain. Hosts may save settings by symbol, so changing one can
    // break stored sessions.
    static const Edition e{
        .uri = VESKAR_LV2_URI("quillet"),
        .lv2Class = "lv2:ParaEQPlugin",
        .inputs = stereoInputs(),
        .outputs = stereoOutputs(),
        // The VST 2 names repeat ("Gain", "Width"); each port says which band it belongs to.
        .names = {{"high_pass", "High-Pass"},
                  {"low_shelf_freq", "Low Shelf Frequency"},
                  {"low_shelf_gain", "Low Shelf Gain"},
                  {"peak1_freq", "Peak 1 Frequency"},
                  {"peak1_width", "Peak 1 Width"},
                  {"peak1_gain", "Peak 1 Gain"},
                  {"peak2_freq", "Peak 2 Frequency"},
                  {"peak2_width", "Peak 2 Width"},
                  {"peak2_gain", "Peak 2 Gain"},
                  {"peak3_freq", "Peak 3 Frequency"},
                  {"peak3_width", "Peak 3 Width"},
                  {"peak3_gain", "Peak 3 Gain"},
                  {"high_shelf_freq", "High Shelf Frequency"},
                  {"high_shelf_gain", "High Shelf Gain"},
                  {"output", "Output"}},
        .latency = false,
        .curve = &curveOf<quillet::Quillet>,
    };
    return e;
}

}  // namespace veskar::lv2
