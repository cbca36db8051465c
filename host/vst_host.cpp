/*
 * Loads a VST 2 plug-in from a shared library and talks to its instance through the record's
 * dispatcher. A Plugin owns its Library, because the plug-in's code must stay mapped until the
 * instance has been closed. Calls in the other direction arrive at a static callback, which finds
 * the host's settings through the record's user field, or through a thread-local pointer while the
 * entry point is still running. Failures while loading are thrown as LoadError. The helpers at the
 * end split search paths and turn numeric ids into text.
 */
#include "vst_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace veskar::host {
namespace {

// A plug-in may ask for the rate from inside its entry point, before its record exists.
thread_local const HostSettings* constructing = nullptr;

constexpr std::size_t kTextBuffer = 256;  // generous: plug-ins write beyond the nominal limits

}  // namespace

Library::Library(const std::string& path) : path_(path) {
    // Clears any older error, so the text read below belongs to this dlopen.
    dlerror();
    // RTLD_NOW makes unresolved functions fail here and not in the middle of a render; RTLD_LOCAL
    // keeps the plug-in's symbols from serving libraries loaded later.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = dlerror();
        throw LoadError("cannot load " + path + ": " + (why ? why : "unknown error"));
    }
    void* entry = symbol("VSTPluginMain");
    if (entry == nullptr) entry = symbol("main");
    if (entry == nullptr) {
        const char* error = dlerror();
        const std::string why = error != nullptr ? error : "symbol not found";  // dlclose frees it
        // A constructor that throws gets no destructor call, so the handle has to be closed here.
        dlclose(handle_);
        handle_ = nullptr;
        throw LoadError(path + " is not a VST 2 plug-in: it has no VSTPluginMain or main entry point (" + why + ")");
    }
    entry_ = reinterpret_cast<EntryProc>(entry);
}

// Clears the error state first, so that after a null result dlerror() describes this lookup.
void* Library::symbol(const char* name) const {
    dlerror();
    return dlsym(handle_, name);
}

Library::~Library() {
    if (handle_ != nullptr) dlclose(handle_);
}

std::unique_ptr<Plugin> Plugin::load(const std::string& path, HostSettings settings) {
    auto library = std::make_unique<Library>(path);
    std::unique_ptr<Plugin> plugin(new Plugin(std::move(library), settings));
    return plugin;
}

Plugin::Plugin(std::unique_ptr<Library> library, HostSettings settings)
    : library_(std::move(library)), settings_(settings) {
    // Set only around the entry point, and per thread, so plug-ins loading on other threads don't
    // see these settings.
    constructing = &settings_;
    vst::AEffect* effect = library_->entry()(&Plugin::callback);
    constructing = nullptr;
    // effect_ is still null when this throws, and library_, already constructed, is destroyed on
    // the way out and unloads the file.
    if (effect == nullptr) throw LoadError(library_->path() + ": the entry point returned no instance");
    if (effect->magic != vst::kEffectMagic) {
        throw LoadError(library_->path() + ": the entry point returned a record with a wrong magic number");
    }
    effect_ = effect;
    // Has to precede effOpen, as the plug-in may call back from inside it. The record now holds
    // this object's address, so the object must not move.
    effect_->user = this;
    dispatch(vst::effOpen);
    dispatch(vst::effSetSampleRate, 0, 0, nullptr, settings_.sampleRate);
    dispatch(vst::effSetBlockSize, 0, settings_.blockSize);
}

Plugin::~Plugin() {
    if (effect_ != nullptr) {
        // A running plug-in is stopped before it is closed. library_ is released only after this
        // body, so the code is still mapped for both calls.
        if (resumed_) suspend();
        dispatch(vst::effClose);
        effect_ = nullptr;
    }
}

void Plugin::resume() const {
    dispatch(vst::effMainsChanged, 0, 1);
    // Remembered so that the destructor knows whether a suspend is still due.
    resumed_ = true;
}

void Plugin::suspend() const {
    dispatch(vst::effMainsChanged, 0, 0);
    resumed_ = false;
}

intptr_t Plugin::dispatch(int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt) const {
    return effect_->dispatcher(effect_, opcode, index, value, ptr, opt);
}

void Plugin::setSampleRate(float rate) {
    // Stored before the plug-in is told, so a callback from inside the dispatch already reads the
    // new rate.
    settings_.sampleRate = rate;
    dispatch(vst::effSetSampleRate, 0, 0, nullptr, rate);
}

void Plugin::setBlockSize(int32_t frames) {
    settings_.blockSize = frames;
    dispatch(vst::effSetBlockSize, 0, frames);
}

void Plugin::setProgramName(const std::string& name) const {
    // The dispatcher takes a non-const pointer, so the plug-in gets a writable copy, with the
    // terminator added by hand.
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    dispatch(vst::effSetProgramName, 0, 0, buffer.data());
}

// The buffer starts zeroed, so an opcode the plug-in ignores gives an empty string; the last byte
// is reset afterwards in case the plug-in filled it.
std::string Plugin::text(int32_t opcode, int32_t index) const {
    char buffer[kTextBuffer] = {};
    dispatch(opcode, index, 0, buffer);
    buffer[kTextBuffer - 1] = '\0';
    return buffer;
}

std::string Plugin::uniqueIdText() const { return fourCharCode(uniqueId()); }

intptr_t Plugin::callback(vst::AEffect* effect, int32_t opcode, int32_t /*index*/,
                          intptr_t /*value*/, void* /*ptr*/, float /*opt*/) {
    // Inside the entry point the record is the plug-in's alone (its `user` may hold anything yet).
    const HostSettings* settings = constructing;
    if (settings == nullptr && effect != nullptr && effect->user != nullptr) {
        settings = &static_cast<const Plugin*>(effect->user)->settings_;
    }
    switch (opcode) {
        case vst::audioMasterVersion:
            return 2400;
        case vst::audioMasterCurrentId:
            return effect != nullptr ? effect->uniqueID : 0;
        case vst::audioMasterGetSampleRate:
            // The rate is cut to a whole number, as the return type is an integer; the fixed value
            // answers calls that can't be tied to a Plugin.
            return settings != nullptr ? static_cast<intptr_t>(settings->sampleRate) : 44100;
        case vst::audioMasterGetBlockSize:
            return settings != nullptr ? settings->blockSize : 512;
        default:
            return 0;
    }
}

// Empty entries are skipped: "a::b:" gives "a" and "b". With no colon left, find() returns npos
// and min() turns it into the end of the list.
std::vector<std::string> splitPathList(const std::string& list) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(':', start), list.size());
        if (end > start) out.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::vector<std::string> vstPathFolders() {
    const char* env = std::getenv("VST_PATH");
    // An unset variable and an empty one both give no folders.
    return env != nullptr ? splitPathList(env) : std::vector<std::string>();
}

// The highest byte comes first, and bytes outside printable ASCII stay as '.': 0x41420043 gives
// "AB.C".
std::string fourCharCode(int32_t id) {
    std::string code(4, '.');
    const auto u = static_cast<uint32_t>(id);
    for (int k = 0; k < 4; ++k) {
        const auto c = static_cast<unsigned char>(u >> (24 - 8 * k));
        if (c >= 32 && c < 127) code[static_cast<std::size_t>(k)] = static_cast<char>(c);
    }
    return code;
}

}  // namespace veskar::host
