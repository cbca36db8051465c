// Which build of a loop runs: the one for AVX2 with FMA where the processor has them, else the
// one for the baseline instruction set. Both give the same bits.
#pragma once

#include <cstdint>

namespace veskar {

/** Whether the processor and the operating system support AVX2 and FMA (the 256-bit registers
 *  are saved across context switches). */
inline bool cpuHasAvx2Fma() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

#if defined(__x86_64__) || defined(__i386__)
#define VESKAR_TARGET_AVX2 __attribute__((target("avx2,fma")))
#else
#define VESKAR_TARGET_AVX2
#endif

/** Loop::run<O, true> compiled for AVX2 with FMA. Loop::run is always inlined, so each build is
 *  compiled into a function of its own. */
template <class Loop, auto O, class... Args>
VESKAR_TARGET_AVX2 void runWide(Args&&... args) {
    Loop::template run<O, true>(args...);
}

/** Loop::run<O, false> compiled for the baseline instruction set. */
template <class Loop, auto O, class... Args>
void runPortable(Args&&... args) {
    Loop::template run<O, false>(args...);
}

/** Runs the wide build when wide (the instance asked cpuHasAvx2Fma once), else the portable one. */
template <class Loop, auto O, class... Args>
void runBuild(bool wide, Args&&... args) {
    if (wide) {
        runWide<Loop, O>(args...);
    } else {
        runPortable<Loop, O>(args...);
    }
}

/** A stereo loop in the build its state chose once (state.wide): Loop::run<O, Fma>. */
template <class Loop, auto O, class P, class S>
void runChosenBuild(const P& p, S& s, const float* in0, const float* in1, float* out0, float* out1, int32_t frames) {
    runBuild<Loop, O>(s.wide, p, s, in0, in1, out0, out1, frames);
}

}  // namespace veskar
