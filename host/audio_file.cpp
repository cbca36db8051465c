/*
 * Reads and writes audio through libsndfile and turns failures into CliError with an exit code and
 * a one-line message. A caller opens an AudioReader, passes its format to chooseOutputFormat, then
 * writes through an AudioWriter, which sits on an OutputTarget. The target gives out a temporary
 * file beside the destination, or an unnamed spool file when the output is a stream, and nothing
 * reaches the destination until commit. AudioWriter must commit first, because closing the
 * libsndfile handle completes the header, and only then does the target rename or copy the result.
 * Destroying either without a commit throws the partial output away.
 */
#include "audio_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "cli_error.h"

namespace veskar::cli {
namespace {

namespace fs = std::filesystem;

// One accepted name and what it selects. Several names may share a container, and "ogg" and "opus"
// differ only in the subtype.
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

// The character is taken as unsigned because tolower is undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Ignores case and returns an entry of the static table, or null for an unknown or empty name.
const NamedFormat* findFormat(const std::string& name) {
    const std::string key = lower(name);
    for (const auto& f : kFormats) {
        if (key == f.name) return &f;
    }
    return nullptr;
}

// Asks libsndfile whether container, sample type, channel count and rate work together, without
// opening a file.
bool formatOk(int format, int channels, int sampleRate) {
    SF_INFO info{};
    info.format = format;
    info.channels = channels;
    info.samplerate = sampleRate;
    return sf_format_check(&info) == SF_TRUE;
}

// Known containers get a fixed name; for others libsndfile is asked, where a return of 0 means
// that it filled in the name.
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

// Same scheme as majorName, for the sample type.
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
    // Eight-bit samples are signed in some containers and unsigned in others. WAV refuses the
    // signed form, so the second entry is the one it gets.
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

// Splits the combined code with libsndfile's masks: FLAC with 24-bit samples reads "FLAC, 24-bit
// PCM". Endianness is left out.
std::string describeFormat(int format) {
    return majorName(format & SF_FORMAT_TYPEMASK) + ", " + subtypeName(format & SF_FORMAT_SUBMASK);
}

// Written by hand for messages, without the aliases "wave", "aif", "oga" and "snd"; a new format
// in kFormats has to be added here as well.
std::string formatNames() {
    return "wav, aiff, flac, ogg, opus, mp3, caf, w64, rf64, au";
}

// The container comes from --format, else from a known extension, else from the input. The sample
// type comes from --bits, else from the format's own subtype, else from the input with fallbacks.
// The first combination libsndfile accepts is returned; if there is none, a usage error is thrown.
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
        // extension() keeps its dot, while the names in the table have none. A path without an
        // extension, such as "-", finds no entry and keeps the input's container.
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
        // The container is tested as well as the fixed subtype, since an Ogg or MPEG input whose
        // container is kept arrives here with fixedSubtype still 0.
        if (fixedSubtype != 0 || major == SF_FORMAT_OGG || major == SF_FORMAT_MPEG) {
            throw CliError(kExitUsage, "--bits " + *bits + ": " + majorName(major) + " is a lossy format without a bit depth");
        }
        subtypes = subtypesForBits(*bits);
    } else if (fixedSubtype != 0) {
        subtypes = {fixedSubtype};
    } else {
        // The input's own sample type is tried first. A 32-bit float WAV written to FLAC fails
        // that test and becomes 24-bit, the next in the list.
        subtypes = {inputSubtype, SF_FORMAT_PCM_24, SF_FORMAT_PCM_16, SF_FORMAT_FLOAT, SF_FORMAT_VORBIS,
                    SF_FORMAT_MPEG_LAYER_III};
    }
    for (int subtype : subtypes) {
        // An explicit byte order is carried over only within the same container; if it is refused,
        // the container's default order is tried below.
        if (major == inputMajor && inputEndian != 0 && formatOk(major | subtype | inputEndian, channels, sampleRate)) {
            return major | subtype | inputEndian;
        }
        if (formatOk(major | subtype, channels, sampleRate)) return major | subtype;
    }
    // With --bits the message blames the sample type; otherwise the container, channel count and
    // rate.
    if (bits) {
        throw CliError(kExitUsage, "--bits " + *bits + ": " + majorName(major) + " files cannot hold " +
                                       subtypeName(subtypes.front()) + " samples");
    }
    throw CliError(kExitUsage, "cannot write " + majorName(major) + " files with " + std::to_string(channels) +
                                   " channels at " + std::to_string(sampleRate) + " Hz; choose another with --format");
}

// True for everything but float and double, the lossy subtypes included.
bool clipsAtFullScale(int format) {
    const int subtype = format & SF_FORMAT_SUBMASK;
    return subtype != SF_FORMAT_FLOAT && subtype != SF_FORMAT_DOUBLE;
}

namespace {

/** Sends stderr to /dev/null while it lives: decoders inside libsndfile print notes of their
 *  own ("Trying to resync...") that do not belong among our one-line errors. */
class QuietStderr {
public:
    // Works on the descriptor, so it silences the whole process, other threads included. Flushing
    // first lets text already buffered still reach the real stderr.
    explicit QuietStderr(bool active) {
        if (!active) return;
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        // Redirects only when the old descriptor was saved; otherwise stderr could not be
        // restored.
        if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
        if (null >= 0) ::close(null);
    }
    // Flushes while the redirect still stands, so that buffered decoder notes go to /dev/null and
    // not to the restored stderr.
    ~QuietStderr() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int saved_ = -1;
};

/** Why libsndfile could not open a file that exists and can be read, in our words. */
std::string openFailure() {
    // With a null handle libsndfile reports the last failed open, so this must be called before
    // another file is opened.
    const std::string text = sf_strerror(nullptr);
    switch (sf_error(nullptr)) {
        case SF_ERR_MALFORMED_FILE: return "it looks damaged (" + text + ")";
        case SF_ERR_UNSUPPORTED_ENCODING: return "its encoding is not supported (" + text + ")";
        default: return "its contents are not recognised as any audio format";
    }
}

}  // namespace

AudioReader::AudioReader(const std::string& path, const std::string& role) : path_(path), role_(role) {
    // Our own words for the common failures, before libsndfile tries its own.
    struct stat st{};
    // stat follows symlinks, so a dangling link is reported here as a missing file.
    if (::stat(path.c_str(), &st) != 0) {
        throw CliError(kExitInput, "cannot open " + role + " '" + path + "': " + errnoText(errno));
    }
    if (S_ISDIR(st.st_mode)) throw CliError(kExitInput, "cannot open " + role + " '" + path + "': it is a directory");
    // Opened only to learn whether reading is permitted, which gives the system's own reason, and
    // closed again at once.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw CliError(kExitInput, "cannot open " + role + " '" + path + "': " + errnoText(errno));
    ::close(fd);

    SF_INFO info{};
    {
        // The inner scope ends the redirect as soon as the open returns.
        QuietStderr quiet(true);
        file_ = sf_open(path.c_str(), SFM_READ, &info);
    }
    if (file_ == nullptr) throw CliError(kExitInput, role + " '" + path + "' is not an audio file that can be read: " + openFailure());
    if (info.channels < 1 || info.samplerate < 1) {
        // A constructor that throws gets no destructor call, so the handle must be closed here.
        sf_close(file_);
        file_ = nullptr;
        throw CliError(kExitInput, role + " '" + path + "' has no channels or no sample rate");
    }
    channels_ = info.channels;
    sampleRate_ = info.samplerate;
    format_ = info.format;
    frames_ = info.frames;
    // MPEG files announce an estimate from their bit rate; the others count their frames.
    const int major = format_ & SF_FORMAT_TYPEMASK;
    // Only an exact count lets read treat an early end as damage.
    exactLength_ = major != SF_FORMAT_MPEG && frames_ > 0 && frames_ < SF_COUNT_MAX;
    quietDecoder_ = major == SF_FORMAT_MPEG;
}

AudioReader::~AudioReader() {
    if (file_ != nullptr) sf_close(file_);
}

// Fills the buffer as far as it can and returns the frames read; fewer than asked, or 0, means the
// end of the file. The buffer must hold frames × channels samples.
int64_t AudioReader::read(float* interleaved, int64_t frames) {
    int64_t done = 0;
    QuietStderr quiet(quietDecoder_);
    while (done < frames) {
        const sf_count_t got = sf_readf_float(file_, interleaved + done * channels_, frames - done);
        if (got <= 0) break;
        done += got;
    }
    position_ += done;
    // A short read is an end of file only if libsndfile reports no error.
    if (done < frames && sf_error(file_) != SF_ERR_NO_ERROR) {
        throw CliError(kExitInput, "cannot read " + role_ + " '" + path_ + "': " + sf_strerror(file_));
    }
    // If the header declares 48000 frames and decoding stops at 30000, this throws instead of
    // passing off a truncated file as a complete one.
    if (done < frames && exactLength_ && position_ < frames_) {
        throw CliError(kExitInput, role_ + " '" + path_ + "' ends after " + std::to_string(position_) + " of the " +
                                       std::to_string(frames_) + " frames its header declares; the file is damaged");
    }
    return done;
}

namespace {

/** A file of our own for writing, already removed from its folder: it vanishes when closed. */
int anonymousFile() {
    // An empty TMPDIR counts as unset. mkostemp writes the chosen name over the X characters,
    // hence the modifiable, zero-terminated copy.
    const char* env = std::getenv("TMPDIR");
    std::string pattern = (fs::path(env != nullptr && *env != '\0' ? env : "/tmp") / "veskar-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    // The data stays reachable through the descriptor after the name is gone, so even a killed
    // process leaves no file behind. On failure −1 is returned with errno set.
    if (fd >= 0) ::unlink(name.data());
    return fd;
}

// write may accept only part of the data or be interrupted by a signal, so the rest is sent again.
// A result of 0 counts as failure, which keeps the loop from spinning.
bool writeAll(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t put = ::write(fd, data, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

// Sorts the path into one of two ways of writing. Standard output, character devices and pipes are
// spooled and copied at commit; a regular or new file gets a temporary that is renamed. Anything
// else throws before a file is created.
OutputTarget::OutputTarget(const std::string& path) : path_(path), destination_(path) {
    const auto fail = [&](const std::string& why) { return CliError(kExitOutput, "cannot write '" + path + "': " + why); };
    // A stream gets the complete file only: it is made in a spool file first (libsndfile goes
    // back to the header at the end, PLplot writes as it draws), so that a failure or an
    // interrupt writes nothing into it.
    const auto spool = [&] {
        streamed_ = true;
        fd_ = anonymousFile();
        if (fd_ < 0) throw fail(errnoText(errno));
    };
    if (path == "-") {
        if (::isatty(STDOUT_FILENO) == 1) throw fail("standard output is a terminal; redirect it or name a file");
        spool();
        return;
    }
    if (path.empty()) throw fail("no file name");
    // Follow symlinks to the file they name, as cp and the shell do.
    fs::path at(path);
    mode_t keepMode = 0;
    bool exists = false;
    // Each round follows one link, and after 40 the chain is taken for a loop.
    for (int hops = 0;; ++hops) {
        struct stat st{};
        // lstat looks at the link itself, where stat would skip to its target. A missing name ends
        // the search: it is a new file, or the target of a dangling link, which will then be
        // created.
        if (::lstat(at.c_str(), &st) != 0) {
            if (errno != ENOENT) throw fail(errnoText(errno));
            break;
        }
        if (S_ISLNK(st.st_mode)) {
            if (hops >= 40) throw fail(errnoText(ELOOP));
            std::error_code ec;
            const fs::path link = fs::read_symlink(at, ec);
            if (ec) throw fail(ec.message());
            // A relative link counts from the folder that holds it: "/a/x" pointing to "b/y" leads
            // to "/a/b/y".
            at = link.is_absolute() ? link : at.parent_path() / link;
            continue;
        }
        exists = true;
        if (S_ISDIR(st.st_mode)) throw fail("it is a directory");
        // Renaming a file over a device or pipe would replace it in its folder, so these have to
        // be opened and written to.
        if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
            destination_ = at.string();
            spool();
            return;
        }
        if (S_ISBLK(st.st_mode)) throw fail("it is a block device; veskar writes files, character devices and pipes");
        if (!S_ISREG(st.st_mode)) throw fail("it is a socket or another special file; veskar writes files, character devices and pipes");
        // Permission bits of the file about to be replaced, with setuid, setgid and sticky.
        keepMode = st.st_mode & 07777;
        break;
    }
    if (at.filename().empty() || at.filename() == "." || at.filename() == "..") throw fail("no file name");
    destination_ = at.string();

    // The temporary lives beside the destination so that the rename is atomic; a name too long
    // for the folder with the temporary's decoration falls back to a short one.
    const fs::path dir = at.has_parent_path() ? at.parent_path() : fs::path(".");
    int fd = -1;
    std::string decorated(1, '.');
    decorated.append(at.filename().string()).append(".veskar-XXXXXX");
    for (const std::string& hidden : {decorated, std::string(".veskar-XXXXXX")}) {
        std::string pattern = (dir / hidden).string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) {
            temporary_ = name.data();
            break;
        }
        // Only an overlong name is worth a second try; other errors would strike the short name
        // too.
        if (errno != ENAMETOOLONG) break;
    }
    if (fd < 0) throw fail(errnoText(errno));
    fd_ = fd;
    // mkostemp makes the file private; the finished file gets the mode of the file it replaces,
    // or the usual one.
    mode_t mode = keepMode;
    if (!exists) {
        // The umask can only be read by setting it, so it is 0 for a moment, for the whole
        // process. A mask of 022 gives mode 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    (void)::fchmod(fd, mode);  // on failure the file keeps its private mode
}

// Removes an uncommitted temporary; after a successful commit there is nothing left to discard.
OutputTarget::~OutputTarget() { discard(); }

// Publishes the finished output. If a step fails, temporary_ stays set, so the destructor still
// removes the file and the old destination is left as it was.
void OutputTarget::commit() {
    if (streamed_) {
        copySpoolOut();
        return;
    }
    if (temporary_.empty()) return;
    if (fd_ >= 0) {
        // Some file systems report a failed write only at close, so the status is checked before
        // the rename.
        const int status = ::close(fd_);
        fd_ = -1;
        if (status != 0) throw CliError(kExitOutput, "cannot write '" + path_ + "': " + errnoText(errno));
    }
    if (::rename(temporary_.c_str(), destination_.c_str()) != 0) {
        throw CliError(kExitOutput, "cannot write '" + path_ + "': " + errnoText(errno));
    }
    // Cleared so that discard does not try to unlink it, and a second commit does nothing.
    temporary_.clear();
}

// Copies the spool to its stream and closes it whether or not that worked; a second call finds no
// descriptor and returns.
void OutputTarget::copySpoolOut() {
    if (fd_ < 0) return;
    const bool toStdout = destination_ == "-";
    // There is no O_CREAT, as the device or pipe was found to exist. O_NOCTTY keeps a terminal
    // device from becoming the process's controlling terminal. Opening a pipe waits until it has a
    // reader.
    const int out = toStdout ? STDOUT_FILENO : ::open(destination_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (out < 0) throw CliError(kExitOutput, "cannot write '" + path_ + "': " + errnoText(errno));
    // A reader that went away is an error of the output, not a reason to die of SIGPIPE.
    struct sigaction ignore{}, previous{};
    // With the signal ignored, writing to a closed pipe fails with EPIPE and takes the ordinary
    // error path. The previous handling is restored before anything is thrown.
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &previous);
    int error = 0;
    std::vector<char> buf(1 << 16);
    for (off_t at = 0; error == 0;) {
        // pread takes its own offset, so it does not matter where writing left the file position,
        // which duplicated descriptors share.
        const ssize_t got = ::pread(fd_, buf.data(), buf.size(), at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error = errno;
        if (got <= 0) break;
        // EIO stands in when a failed write left no errno, since an error of 0 would keep the loop
        // going.
        if (!writeAll(out, buf.data(), static_cast<std::size_t>(got))) error = errno != 0 ? errno : EIO;
        at += got;
    }
    ::sigaction(SIGPIPE, &previous, nullptr);
    // Standard output stays open. A failing close counts only if no earlier error is waiting to be
    // reported.
    if (!toStdout && ::close(out) != 0 && error == 0) error = errno;
    ::close(fd_);
    fd_ = -1;
    if (error != 0) throw CliError(kExitOutput, "cannot write '" + path_ + "': " + errnoText(error));
}

// Can be called repeatedly, because each resource is forgotten once let go. The destination itself
// is not touched.
void OutputTarget::discard() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
}

// Lets go without deleting: the temporary stays on disk under its own name, and a later commit or
// discard no longer acts on it. A spool file has no name and is lost here.
void OutputTarget::release() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    temporary_.clear();
}

AudioWriter::AudioWriter(OutputTarget& target, int format, int channels, int sampleRate) : target_(&target) {
    open(format, channels, sampleRate);
}

// target_ points into own_, so own_ must be declared before it in the class, as members are
// initialised in declaration order.
AudioWriter::AudioWriter(const std::string& path, int format, int channels, int sampleRate)
    : own_(std::make_unique<OutputTarget>(path)), target_(own_.get()) {
    open(format, channels, sampleRate);
}

void AudioWriter::open(int format, int channels, int sampleRate) {
    const std::string& path = target_->path();
    // The writer works on a duplicate, so closing its descriptor leaves the target's own open for
    // commit to copy from or close.
    fd_ = ::dup(target_->fd());
    if (fd_ < 0) throw CliError(kExitOutput, "cannot write '" + path + "': " + errnoText(errno));
    // Empties the file, so nothing written earlier to the same target can remain behind shorter
    // new content.
    if (::ftruncate(fd_, 0) != 0) {
        throw CliError(kExitOutput, "cannot write '" + path + "': " + errnoText(errno));
    }

    SF_INFO info{};
    info.format = format;
    info.channels = channels;
    info.samplerate = sampleRate;
    // SF_FALSE leaves the descriptor open when libsndfile closes its handle, so discard and commit
    // close fd_ themselves.
    file_ = sf_open_fd(fd_, SFM_WRITE, &info, SF_FALSE);
    if (file_ == nullptr) {
        const std::string why = sf_strerror(nullptr);
        // The destructor will not run after a throw from the constructor, so the descriptor and
        // the target's temporary are given up here.
        discard();
        throw CliError(kExitOutput, "cannot write '" + path + "' as " + describeFormat(format) + ": " + why);
    }
    // Without clipping, libsndfile lets samples beyond full scale wrap round when it converts them
    // to integers, which turns a slight overshoot into a loud click.
    if (clipsAtFullScale(format)) sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

// Unless commit ran to its end the target is discarded too, even one borrowed from the caller.
AudioWriter::~AudioWriter() {
    if (!committed_) discard();
}

void AudioWriter::discard() noexcept {
    if (file_ != nullptr) {
        // sf_close may still write to the descriptor, so it comes before the close below.
        sf_close(file_);
        file_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    target_->discard();
}

// Counts are in frames, not samples. Anything short of the full count is an error, so a full disk
// is noticed at the block that hit it.
void AudioWriter::write(const float* interleaved, int64_t frames) {
    if (frames <= 0) return;
    const sf_count_t done = sf_writef_float(file_, interleaved, frames);
    if (done != frames) {
        throw CliError(kExitOutput, "cannot write '" + path() + "': " + std::string(sf_strerror(file_)));
    }
}

// Finishes the file in a fixed order: libsndfile writes out its header, the duplicate descriptor
// is closed, then the target publishes the result.
void AudioWriter::commit() {
    const int status = sf_close(file_);
    // Cleared before the status is checked, so the destructor does not close the handle again if
    // this throws.
    file_ = nullptr;
    if (status != 0) {
        // The handle is gone by now, so the text is looked up from the returned error number.
        throw CliError(kExitOutput, "cannot write '" + path() + "': " + std::string(sf_error_number(status)));
    }
    ::close(fd_);
    fd_ = -1;
    target_->commit();
    // Set last: if the target's commit throws, the destructor still discards the output.
    committed_ = true;
}

}  // namespace veskar::cli
