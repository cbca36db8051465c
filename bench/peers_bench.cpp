// Third-party Linux VST 2 plug-ins we compare with, at fixed settings, on every common signal;
// skipped when missing.
#include "bench_support.h"

namespace {

using veskar::bench::PluginCase;
using veskar::bench::registerOnCommonSignals;
using veskar::bench::Signal;

// Registers eight peer cases, two in each of the groups "dynamics", "sidechain", "eq" and
// "limiter", names the Veskar benches also use, so each peer sits beside its counterparts. A case
// is a label, a plug-in file, its settings, a signal, two flags and the group, matched by
// position, so their order must hold. The first flag is true for just the two side-chain cases and
// the second for ZamEQ2 alone. Settings go by parameter name or by "#" and an index. ZamCompX2 is
// registered twice from one file: the side-chain case differs in "#8" (1 instead of 0) and in the
// first flag.
VESKAR_BENCH_CASES {
    registerOnCommonSignals({"peer: LSP Compressor Stereo", "compressor-stereo.so",
                             {{"sct", 0.0f}, {"scm", 0.0f}, {"scs", 1.0f}, {"al", 0.499917f}},
                             Signal::Loud, false, false, "dynamics"});
    registerOnCommonSignals({"peer: ZamCompX2", "ZamCompX2-vst.so", {{"#4", 0.625f}, {"#7", 1.0f}, {"#8", 0.0f}},
                             Signal::Loud, false, false, "dynamics"});
    registerOnCommonSignals({"peer: LSP Sidechain Compressor Stereo", "sc-compressor-stereo.so",
                             {{"sct", 1.0f}, {"scm", 0.0f}, {"scs", 1.0f}, {"al", 0.499917f}},
                             Signal::Loud, true, false, "sidechain"});
    registerOnCommonSignals({"peer: ZamCompX2 side-chain", "ZamCompX2-vst.so",
                             {{"#4", 0.625f}, {"#7", 1.0f}, {"#8", 1.0f}}, Signal::Loud, true, false, "sidechain"});
    registerOnCommonSignals({"peer: LSP Parametric Equalizer x16 Stereo", "para-equalizer-x16-stereo.so",
                             {{"ft_0", 0.125f}, {"ft_1", 0.125f}, {"ft_2", 0.125f}, {"ft_3", 0.125f},
                             {"ft_4", 0.125f}, {"ft_5", 0.125f},
                             {"f_0", 0.267089f}, {"f_1", 0.413309f}, {"f_2", 0.562929f}, {"f_3", 0.709380f},
                             {"f_4", 0.821876f}, {"f_5", 0.910938f},
                             {"g_0", 0.583261f}, {"g_1", 0.416592f}, {"g_2", 0.583261f}, {"g_3", 0.416592f},
                             {"g_4", 0.583261f}, {"g_5", 0.416592f},
                             {"q_0", 0.01f}, {"q_1", 0.01f}, {"q_2", 0.01f}, {"q_3", 0.01f}, {"q_4", 0.01f},
                             {"q_5", 0.01f}},
                             Signal::Loud, false, false, "eq"});
    registerOnCommonSignals({"peer: ZamEQ2 (one per channel)", "ZamEQ2-vst.so",
                             {{"#0", 0.8f}, {"#2", 0.055794f}, {"#3", 0.628571f}, {"#5", 0.177396f}, {"#6", 0.8f},
                             {"#7", 0.004292f}, {"#8", 0.628571f}, {"#9", 0.856938f}},
                             Signal::Loud, false, true, "eq"});
    registerOnCommonSignals({"peer: LSP Limiter Stereo", "limiter-stereo.so", {{"th", 0.749896f}}, Signal::Loud,
                             false, false, "limiter"});
    registerOnCommonSignals({"peer: ZaMaximX2", "ZaMaximX2-vst.so", {{"#2", 0.6f}, {"#1", 0.966667f}},
                             Signal::Loud, false, false, "limiter"});
}

}  // namespace
