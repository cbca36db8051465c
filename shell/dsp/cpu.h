// Which build of a loop runs: the one for AVX-512 where the processor has it, else the one for
// AVX2 with FMA, else the one for the baseline instruction set. All give the same bits.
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

/** Whether the processor and the operating system support, besides AVX2 and FMA, AVX-512 with
 *  the 256-bit and 128-bit forms and the word and double-word instructions (F, VL, BW, DQ; the
 *  512-bit and mask registers are saved across context switches). */
inline bool cpuHasAvx512() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return cpuHasAvx2Fma() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
#else
    return false;
#endif
}

/** The builds of a loop, narrowest first. */
enum class Build : uint8_t { Portable, Avx2, Avx512 };

/** The widest build this processor runs. */
inline Build widestBuild() {
    if (cpuHasAvx512()) return Build::Avx512;
    if (cpuHasAvx2Fma()) return Build::Avx2;
    return Build::Portable;
}

#if defined(__x86_64__) || defined(__i386__)
#define VESKAR_TARGET_AVX2 __attribute__((target("avx2,fma")))
// 512-bit vectors where the compiler would otherwise keep to 256 bits for this instruction set.
#if defined(__clang__)
#define VESKAR_TARGET_AVX512 \
    __attribute__((target("avx2,fma,avx512f,avx512vl,avx512bw,avx512dq"), min_vector_width(512)))
#else
#define VESKAR_TARGET_AVX512 \
    __attribute__((target("avx2,fma,avx512f,avx512vl,avx512bw,avx512dq,prefer-vector-width=512")))
#endif
#else
#define VESKAR_TARGET_AVX2
#define VESKAR_TARGET_AVX512
#endif

/** Loop::run<O, true> compiled for AVX-512 (with FMA), its vector loops 512 bits wide. Loop::run
 *  is always inlined, so each build is compiled into a function of its own. */
template <class Loop, auto O, class... Args>
VESKAR_TARGET_AVX512 void runAvx512(Args&&... args) {
    Loop::template run<O, true>(args...);
}

/** Loop::run<O, true> compiled for AVX2 with FMA. */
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

/** Runs the build given (the instance chose it once, widestBuild or narrower). */
template <class Loop, auto O, class... Args>
void runBuild(Build build, Args&&... args) {
    switch (build) {
        case Build::Avx512:
            runAvx512<Loop, O>(args...);
            break;
        case Build::Avx2:
            runWide<Loop, O>(args...);
            break;
        default:
            runPortable<Loop, O>(args...);
            break;
    }
}

/** A stereo loop in the build its state chose once (state.build): Loop::run<O, Fma>. */
template <class Loop, auto O, class P, class S>
void runChosenBuild(const P& p, S& s, const float* in0, const float* in1, float* out0, float* out1, int32_t frames) {
    runBuild<Loop, O>(s.build, p, s, in0, in1, out0, out1, frames);
}

}  // namespace veskar
