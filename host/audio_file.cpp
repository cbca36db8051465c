#include "audio_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "cli_error.h"

namespace veskar::cli {
namespace {

namespace fs = std::filesystem;

struct NamedFormat {
    const char* name;
    int major;
    int subtype;  // 0: the sample type follows the input or --bits
};

// Names for --format and the extensions that pick a format by themselves.
constexpr NamedFormat kFormats[] = {
    {"wav", SF_FORMAT_WAV, 0},    {"wave", SF_FORMAT_WAV, 0},
    {"aiff", SF_FORMAT_AIFF, 0},  {"aif", SF_FORMAT_AIFF, 0},
    {"flac", SF_FORMAT_FLAC, 0},  {"caf", SF_FORMAT_CAF, 0},
    {"w64", SF_FORMAT_W64, 0},    {"rf64", SF_FORMAT_RF64, 0},
    {"au", SF_FORMAT_AU, 0},      {"snd", SF_FORMAT_AU, 0},
    {"ogg", SF_FORMAT_OGG, SF_FORMAT_VORBIS}, {"oga", SF_FORMAT_OGG, SF_FORMAT_VORBIS},
    {"opus", SF_FORMAT_OGG, SF_FORMAT_OPUS},  {"mp3", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III},
};

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

const NamedFormat* findFormat(const std::string& name) {
    const std::string key = lower(name);
    for (const auto& f : kFormats) {
        if (key == f.name) return &f;
    }
    return nullptr;
}

bool formatOk(int format, int channels, int sampleRate) {
    SF_INFO info{};
    info.format = format;
    info.channels = channels;
    info.samplerate = sampleRate;
    return sf_format_check(&info) == SF_TRUE;
}

std::string majorName(int major) {
    switch (major) {
        case SF_FORMAT_WAV: return "WAV";
        case SF_FORMAT_WAVEX: return "WAV (extensible)";
        case SF_FORMAT_AIFF: return "AIFF";
        case SF_FORMAT_FLAC: return "FLAC";
        case SF_FORMAT_OGG: return "Ogg";
        case SF_FORMAT_CAF: return "CAF";
        case SF_FORMAT_W64: return "Wave64";
        case SF_FORMAT_RF64: return "RF64";
        case SF_FORMAT_AU: return "AU";
        case SF_FORMAT_MPEG: return "MPEG";
        default: break;
    }
    SF_FORMAT_INFO info{};
    info.format = major;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name != nullptr) return info.name;
    return "unknown format";
}

std::string subtypeName(int subtype) {
    switch (subtype) {
        case SF_FORMAT_PCM_S8: return "8-bit PCM";
        case SF_FORMAT_PCM_U8: return "8-bit unsigned PCM";
        case SF_FORMAT_PCM_16: return "16-bit PCM";
        case SF_FORMAT_PCM_24: return "24-bit PCM";
        case SF_FORMAT_PCM_32: return "32-bit PCM";
        case SF_FORMAT_FLOAT: return "32-bit float";
        case SF_FORMAT_DOUBLE: return "64-bit float";
        case SF_FORMAT_VORBIS: return "Vorbis";
        case SF_FORMAT_OPUS: return "Opus";
        case SF_FORMAT_MPEG_LAYER_III: return "MPEG layer III";
        default: break;
    }
    SF_FORMAT_INFO info{};
    info.format = subtype;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name != nullptr) return info.name;
    return "unknown sample type";
}

/** The subtypes --bits names, in the order they are tried. */
std::vector<int> subtypesForBits(const std::string& bits) {
    const std::string b = lower(bits);
    if (b == "8") return {SF_FORMAT_PCM_S8, SF_FORMAT_PCM_U8};
    if (b == "16") return {SF_FORMAT_PCM_16};
    if (b == "24") return {SF_FORMAT_PCM_24};
    if (b == "32") return {SF_FORMAT_PCM_32};
    if (b == "float" || b == "32f") return {SF_FORMAT_FLOAT};
    if (b == "double" || b == "64f") return {SF_FORMAT_DOUBLE};
    throw CliError(kExitUsage, "--bits " + bits + ": use 8, 16, 24, 32, float or double");
}

std::string errnoText(int error) { return std::strerror(error); }

}  // namespace

std::string describeFormat(int format) {
    return majorName(format & SF_FORMAT_TYPEMASK) + ", " + subtypeName(format & SF_FORMAT_SUBMASK);
}

std::string formatNames() {
    return "wav, aiff, flac, ogg, opus, mp3, caf, w64, rf64, au";
}

int chooseOutputFormat(int inputFormat, const std::string& outputPath, const std::optional<std::string>& formatName,
                       const std::optional<std::string>& bits, int channels, int sampleRate) {
    const int inputMajor = inputFormat & SF_FORMAT_TYPEMASK;
    const int inputSubtype = inputFormat & SF_FORMAT_SUBMASK;
    const int inputEndian = inputFormat & SF_FORMAT_ENDMASK;

    int major = inputMajor;
    int fixedSubtype = 0;
    if (formatName) {
        const NamedFormat* f = findFormat(*formatName);
        if (f == nullptr) throw CliError(kExitUsage, "--format " + *formatName + ": unknown format; use one of " + formatNames());
        major = f->major;
        fixedSubtype = f->subtype;
    } else {
        std::string ext = fs::path(outputPath).extension().string();
        if (!ext.empty()) ext.erase(0, 1);
        if (const NamedFormat* f = findFormat(ext); f != nullptr && f->major != inputMajor) {
            // A WAVEX input written to "x.wav" stays WAVEX; a different extension picks its format.
            if (!(f->major == SF_FORMAT_WAV && inputMajor == SF_FORMAT_WAVEX)) {
                major = f->major;
                fixedSubtype = f->subtype;
            }
        } else if (f != nullptr && f->subtype != 0) {
            fixedSubtype = f->subtype;  // "x.opus" from an Ogg Vorbis input
        }
    }

    std::vector<int> subtypes;
    if (bits) {
        if (fixedSubtype != 0 || major == SF_FORMAT_OGG || major == SF_FORMAT_MPEG) {
            throw CliError(kExitUsage, "--bits " + *bits + ": " + majorName(major) + " is a lossy format without a bit depth");
        }
        subtypes = subtypesForBits(*bits);
    } else if (fixedSubtype != 0) {
        subtypes = {fixedSubtype};
    } else {
        subtypes = {inputSubtype, SF_FORMAT_PCM_24, SF_FORMAT_PCM_16, SF_FORMAT_FLOAT, SF_FORMAT_VORBIS,
                    SF_FORMAT_MPEG_LAYER_III};
    }
    for (int subtype : subtypes) {
        if (major == inputMajor && inputEndian != 0 && formatOk(major | subtype | inputEndian, channels, sampleRate)) {
            return major | subtype | inputEndian;
        }
        if (formatOk(major | subtype, channels, sampleRate)) return major | subtype;
    }
    if (bits) {
        throw CliError(kExitUsage, "--bits " + *bits + ": " + majorName(major) + " files cannot hold " +
                                       subtypeName(subtypes.front()) + " samples");
    }
    throw CliError(kExitUsage, "cannot write " + majorName(major) + " files with " + std::to_string(channels) +
                                   " channels at " + std::to_string(sampleRate) + " Hz; choose another with --format");
}

bool clipsAtFullScale(int format) {
    const int subtype = format & SF_FORMAT_SUBMASK;
    return subtype != SF_FORMAT_FLOAT && subtype != SF_FORMAT_DOUBLE;
}

AudioReader::AudioReader(const std::string& path, const std::string& role) : path_(path), role_(role) {
    // Our own words for the common failures, before libsndfile tries its own.
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        throw CliError(kExitInput, "cannot open " + role + " '" + path + "': " + errnoText(errno));
    }
    if (S_ISDIR(st.st_mode)) throw CliError(kExitInput, "cannot open " + role + " '" + path + "': it is a directory");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw CliError(kExitInput, "cannot open " + role + " '" + path + "': " + errnoText(errno));
    ::close(fd);

    SF_INFO info{};
    file_ = sf_open(path.c_str(), SFM_READ, &info);
    if (file_ == nullptr) {
        throw CliError(kExitInput, role + " '" + path + "' is not an audio file that can be read (" +
                                       std::string(sf_strerror(nullptr)) + ")");
    }
    if (info.channels < 1 || info.samplerate < 1) {
        sf_close(file_);
        file_ = nullptr;
        throw CliError(kExitInput, role + " '" + path + "' has no channels or no sample rate");
    }
    channels_ = info.channels;
    sampleRate_ = info.samplerate;
    format_ = info.format;
    frames_ = info.frames;
}

AudioReader::~AudioReader() {
    if (file_ != nullptr) sf_close(file_);
}

int64_t AudioReader::read(float* interleaved, int64_t frames) {
    int64_t done = 0;
    while (done < frames) {
        const sf_count_t got = sf_readf_float(file_, interleaved + done * channels_, frames - done);
        if (got <= 0) break;
        done += got;
    }
    if (done < frames && sf_error(file_) != SF_ERR_NO_ERROR) {
        throw CliError(kExitInput, "cannot read " + role_ + " '" + path_ + "': " + sf_strerror(file_));
    }
    return done;
}

AudioWriter::AudioWriter(const std::string& path, int format, int channels, int sampleRate) : path_(path) {
    const fs::path target(path);
    std::error_code ec;
    if (fs::is_directory(target, ec)) throw CliError(kExitOutput, "cannot write '" + path + "': it is a directory");
    if (target.filename().empty()) throw CliError(kExitOutput, "cannot write '" + path + "': no file name");
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string hidden(1, '.');
    hidden.append(target.filename().string()).append(".veskar-XXXXXX");
    const std::string pattern = (dir / hidden).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) throw CliError(kExitOutput, "cannot write '" + path + "': " + errnoText(errno));
    temporary_ = name.data();
    // mkostemp makes the file private; the finished file gets the usual permissions.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    (void)::fchmod(fd, 0666 & ~mask);  // on failure the file keeps its private mode

    SF_INFO info{};
    info.format = format;
    info.channels = channels;
    info.samplerate = sampleRate;
    file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (file_ == nullptr) {
        const std::string why = sf_strerror(nullptr);
        ::close(fd);
        ::unlink(temporary_.c_str());
        throw CliError(kExitOutput, "cannot write '" + path + "' as " + describeFormat(format) + ": " + why);
    }
    if (clipsAtFullScale(format)) sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

AudioWriter::~AudioWriter() {
    if (!committed_) discard();
}

void AudioWriter::discard() noexcept {
    if (file_ != nullptr) {
        sf_close(file_);
        file_ = nullptr;
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
}

void AudioWriter::write(const float* interleaved, int64_t frames) {
    if (frames <= 0) return;
    const sf_count_t done = sf_writef_float(file_, interleaved, frames);
    if (done != frames) {
        throw CliError(kExitOutput, "cannot write '" + path_ + "': " + std::string(sf_strerror(file_)));
    }
}

void AudioWriter::commit() {
    const int status = sf_close(file_);
    file_ = nullptr;
    if (status != 0) {
        throw CliError(kExitOutput, "cannot write '" + path_ + "': " + std::string(sf_error_number(status)));
    }
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
        throw CliError(kExitOutput, "cannot write '" + path_ + "': " + errnoText(errno));
    }
    temporary_.clear();
    committed_ = true;
}

}  // namespace veskar::cli
