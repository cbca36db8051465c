// Writes the fuzzer's seed sessions for one built plug-in into a folder: every parameter swept
// through its range (so every mode and switch position is reached), every rate of the hostile
// list, every kind of sample in every layout, every opcode with both kinds of buffer.
//   make_corpus <plugin.so> <folder>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "script.h"
#include "vst_abi.h"
#include "vst_host.h"

namespace {

using namespace veskar::fuzz;

intptr_t plainHost(vst::AEffect*, int32_t opcode, int32_t, intptr_t, void*, float) {
    return opcode == vst::audioMasterVersion ? 2400 : 0;
}

Writer session() {
    Writer w;
    w.u8(1);  // the host answers the version query
    return w;
}

void allTexts(Writer& w, int32_t params) {
    for (int32_t q = 0; q < static_cast<int32_t>(std::size(kTextOpcodes)); ++q) {
        for (int32_t i = -1; i <= params; ++i) w.text(q, i);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_corpus <plugin.so> <folder>\n");
        return 2;
    }
    int32_t params = 0;
    try {
        veskar::host::Library library(argv[1]);
        vst::AEffect* e = library.entry()(plainHost);
        if (e == nullptr) throw veskar::host::LoadError("no instance");
        params = e->numParams;
        e->dispatcher(e, vst::effClose, 0, 0, nullptr, 0.0f);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make_corpus: %s\n", error.what());
        return 1;
    }
    const std::string folder = argv[2];
    int written = 0;
    auto save = [&](const std::string& name, const Writer& w) {
        std::ofstream out(folder + "/" + name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(w.bytes.data()), static_cast<std::streamsize>(w.bytes.size()));
        if (!out) {
            std::fprintf(stderr, "make_corpus: cannot write %s/%s\n", folder.c_str(), name.c_str());
            std::exit(1);
        }
        ++written;
    };

    {  // a plain session: switch on, play, read every text
        Writer w = session();
        w.mains(1);
        for (int k = 0; k < 3; ++k) w.audio(false, Layout::Apart, 512, Samples::Loud, static_cast<uint32_t>(k));
        allTexts(w, params);
        save("plain", w);
    }
    for (int32_t i = 0; i < params; ++i) {  // each parameter through its range, then beyond it
        Writer w = session();
        w.mains(1);
        for (int k = 0; k <= 16; ++k) {
            w.setParameter(i, static_cast<float>(k) / 16.0f);
            w.text(2, i);  // its display
            w.audio(k % 2 == 1, Layout::Apart, 256, Samples::Loud, static_cast<uint32_t>(k));
        }
        for (float v : {-1.0f, 2.0f, kNaN, kInf, -kInf, 1e30f, 1e-45f}) {
            w.setParameter(i, v);
            w.text(2, i);
            w.audio(false, Layout::InPlace, 128, Samples::Noise, 7);
        }
        save("parameter-" + std::to_string(i), w);
    }
    for (std::size_t r = 0; r < std::size(kRates); ++r) {  // each rate, before and after switch-on
        Writer w = session();
        w.sampleRate(kRates[r]);
        w.mains(1);
        for (int32_t i = 0; i < params; ++i) w.setParameter(i, 0.3f);
        w.audio(false, Layout::Apart, 1024, Samples::Loud, 3);
        w.mains(0);
        w.sampleRate(kRates[(r + 7) % std::size(kRates)]);
        w.mains(1);
        w.audio(true, Layout::Apart, 1024, Samples::Loud, 4);
        w.sampleRate(kRates[r]);
        w.mains(1);
        allTexts(w, params);
        w.audio(false, Layout::Apart, 1024, Samples::Loud, 5);
        save("rate-" + std::to_string(r), w);
    }
    for (uint8_t kind = 0; kind < static_cast<uint8_t>(Samples::kCount); ++kind) {  // hostile samples
        Writer w = session();
        w.mains(1);
        for (uint8_t layout = 0; layout < static_cast<uint8_t>(Layout::kCount); ++layout) {
            for (uint16_t frames : {uint16_t{0}, uint16_t{1}, uint16_t{17}, uint16_t{4096}}) {
                w.audio(frames % 2 == 0, static_cast<Layout>(layout), frames, static_cast<Samples>(kind), kind);
            }
        }
        save("samples-" + std::to_string(kind), w);
    }
    {  // every opcode, with a text buffer and with a pin record
        Writer w = session();
        for (int pointer = 1; pointer <= 2; ++pointer) {
            for (uint8_t opcode = 0; opcode < 80; ++opcode) {
                w.step(Step::Dispatch);
                w.u8(opcode);
                w.raw(int32_t{0});
                w.raw(int64_t{1});
                w.raw(0.0f);
                w.u8(static_cast<uint8_t>(pointer));
                if (pointer == 1) {
                    w.raw(uint16_t{5});
                    for (char c : std::string("hello")) w.u8(static_cast<uint8_t>(c));
                } else {
                    for (std::size_t k = 0; k < sizeof(vst::VstPinProperties); ++k) w.u8(0);
                }
            }
        }
        save("opcodes", w);
    }
    {  // a long program name, read back
        Writer w = session();
        w.step(Step::ProgramName);
        w.raw(uint16_t{40});
        for (int k = 0; k < 40; ++k) w.u8(static_cast<uint8_t>('a' + k % 26));
        w.text(0, 0);
        save("program-name", w);
    }
    std::printf("make_corpus: %d sessions in %s\n", written, folder.c_str());
    return 0;
}
