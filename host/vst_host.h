// Our host side of the VST 2 interface: loads a plug-in library and talks to an instance.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vst_abi.h"

namespace veskar::host {

/** A library or instance that could not be loaded; what() says why. */
class LoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using EntryProc = vst::AEffect* (*)(vst::HostCallback);

/** A plug-in library opened with dlopen and its entry point. */
class Library {
public:
    /** Opens path and finds VSTPluginMain, else main; throws LoadError with dlerror's text. */
    explicit Library(const std::string& path);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    EntryProc entry() const { return entry_; }
    /** An exported symbol of the library, or null. */
    void* symbol(const char* name) const;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    void* handle_ = nullptr;
    EntryProc entry_ = nullptr;
};

/** What the host answers when the plug-in asks. */
struct HostSettings {
    float sampleRate = 44100.0f;
    int32_t blockSize = 512;
};

/** One plug-in instance, closed and its library released on destruction. */
class Plugin {
public:
    /** Loads the library, creates an instance and opens it. Throws LoadError. */
    static std::unique_ptr<Plugin> load(const std::string& path, HostSettings settings = {});
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    vst::AEffect* effect() const { return effect_; }
    const std::string& path() const { return library_->path(); }

    intptr_t dispatch(int32_t opcode, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr,
                      float opt = 0.0f) const;

    /** Tells the plug-in the rate (and answers it on request from now on). */
    void setSampleRate(float rate);
    void setBlockSize(int32_t frames);
    /** Switches the plug-in on (effMainsChanged 1). */
    void resume() const;
    /** Switches it off (effMainsChanged 0). On destruction the host switches off only a plug-in
     *  it had switched on, as real hosts do. */
    void suspend() const;
    bool resumed() const { return resumed_; }

    std::string effectName() const { return text(vst::effGetEffectName); }
    std::string vendorString() const { return text(vst::effGetVendorString); }
    std::string productString() const { return text(vst::effGetProductString); }
    std::string programName() const { return text(vst::effGetProgramName); }
    void setProgramName(const std::string& name) const;
    int32_t vendorVersion() const { return static_cast<int32_t>(dispatch(vst::effGetVendorVersion)); }
    int32_t category() const { return static_cast<int32_t>(dispatch(vst::effGetPlugCategory)); }
    int32_t vstVersion() const { return static_cast<int32_t>(dispatch(vst::effGetVstVersion)); }

    int32_t numParams() const { return effect_->numParams; }
    int32_t numPrograms() const { return effect_->numPrograms; }
    int32_t numInputs() const { return effect_->numInputs; }
    int32_t numOutputs() const { return effect_->numOutputs; }
    int32_t flags() const { return effect_->flags; }
    int32_t uniqueId() const { return effect_->uniqueID; }
    int32_t initialDelay() const { return effect_->initialDelay; }
    /** The unique ID as its four characters. */
    std::string uniqueIdText() const;

    std::string paramName(int32_t index) const { return text(vst::effGetParamName, index); }
    std::string paramLabel(int32_t index) const { return text(vst::effGetParamLabel, index); }
    std::string paramDisplay(int32_t index) const { return text(vst::effGetParamDisplay, index); }
    float getParameter(int32_t index) const { return effect_->getParameter(effect_, index); }
    void setParameter(int32_t index, float value) const { effect_->setParameter(effect_, index, value); }

    void processReplacing(float** inputs, float** outputs, int32_t frames) const {
        effect_->processReplacing(effect_, inputs, outputs, frames);
    }
    void process(float** inputs, float** outputs, int32_t frames) const {
        effect_->process(effect_, inputs, outputs, frames);
    }

    const HostSettings& settings() const { return settings_; }

private:
    Plugin(std::unique_ptr<Library> library, HostSettings settings);
    std::string text(int32_t opcode, int32_t index = 0) const;
    static intptr_t callback(vst::AEffect* effect, int32_t opcode, int32_t index, intptr_t value,
                             void* ptr, float opt);

    std::unique_ptr<Library> library_;
    HostSettings settings_;
    vst::AEffect* effect_ = nullptr;
    mutable bool resumed_ = false;
};

/** The folders of a ':'-separated list such as VST_PATH, empty entries left out. */
std::vector<std::string> splitPathList(const std::string& list);
/** The folders in the VST_PATH environment variable (none when it is not set). */
std::vector<std::string> vstPathFolders();

/** The four characters of a unique ID, most significant byte first ('.' for unprintable). */
std::string fourCharCode(int32_t id);

}  // namespace veskar::host
