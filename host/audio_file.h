// Audio files for the command line, through libsndfile: reading any format it knows, writing
// to a temporary file beside the destination that is renamed into place only when complete (or
// written through into a device or a pipe). OutputTarget carries those rules for every file the
// command line writes, audio or not.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

typedef struct sf_private_tag SNDFILE;

namespace veskar::cli {

/** A libsndfile format word (major format, subtype and endianness) in words, e.g. "WAV, 24-bit PCM". */
std::string describeFormat(int format);

/** The short names `--format` takes, for help texts: "wav, aiff, flac, ...". */
std::string formatNames();

/**
 * The format of the output file: `formatName` (--format) if given, else the output's extension
 * if it names a format, else the input's format; the sample type from `bits` (--bits: 8, 16, 24,
 * 32, float, double) if given, else the input's when the chosen format holds it. Throws a usage
 * CliError for unknown names and combinations the format cannot hold.
 */
int chooseOutputFormat(int inputFormat, const std::string& outputPath,
                       const std::optional<std::string>& formatName, const std::optional<std::string>& bits,
                       int channels, int sampleRate);

/** True when the format stores integers or a lossy code, so that samples beyond ±1 clip. */
bool clipsAtFullScale(int format);

/** An audio file open for reading, samples as 32-bit floats (integer formats scaled to ±1). */
class AudioReader {
public:
    /** Opens path; `role` names it in errors ("input", "side-chain"). Throws CliError (input). */
    AudioReader(const std::string& path, const std::string& role);
    ~AudioReader();
    AudioReader(const AudioReader&) = delete;
    AudioReader& operator=(const AudioReader&) = delete;

    int channels() const { return channels_; }
    int sampleRate() const { return sampleRate_; }
    int format() const { return format_; }
    /** Frames the file announces; may be inexact for compressed formats. */
    int64_t frames() const { return frames_; }
    const std::string& path() const { return path_; }

    /** Reads up to `frames` interleaved frames; fewer only at the end of the file. A file that
     *  ends before the length its header declares throws CliError (input). */
    int64_t read(float* interleaved, int64_t frames);

private:
    std::string path_;
    std::string role_;
    SNDFILE* file_ = nullptr;
    int channels_ = 0;
    int sampleRate_ = 0;
    int format_ = 0;
    int64_t frames_ = 0;
    int64_t position_ = 0;
    bool exactLength_ = false;  // the declared length is a fact of the file, not an estimate
    bool quietDecoder_ = false; // the decoder writes notes of its own to stderr while reading
};

/**
 * Where an output goes, settled before anything is written. A symlink is followed to the file it
 * names. A regular file (or a new one) is written as a hidden temporary beside it and renamed
 * over it when complete; a character device, a FIFO or standard output ("-") gets the complete
 * file only: it is made in a spool file of its own first and written through at commit(); a
 * folder, a block device or a socket is refused. Whatever the kind, the file is written into
 * fd(), and nothing is left behind unless commit() succeeds.
 */
class OutputTarget {
public:
    /** Throws CliError (output). */
    explicit OutputTarget(const std::string& path);
    /** Removes the temporary unless it was committed or released. */
    ~OutputTarget();
    OutputTarget(const OutputTarget&) = delete;
    OutputTarget& operator=(const OutputTarget&) = delete;

    /** As given, for messages and for the format its extension names. */
    const std::string& path() const { return path_; }
    /** What is written in the end: the file a symlink names, or "-" for standard output. */
    const std::string& destination() const { return destination_; }
    /** True when the finished file is written through into the destination. */
    bool streamed() const { return streamed_; }
    /** The hidden temporary beside the destination (empty when streamed: the spool has no name). */
    const std::string& temporary() const { return temporary_; }
    /** Where the file is made, open for reading and writing: the temporary, or the spool of a
     *  stream (-1 once committed, discarded or released). */
    int fd() const { return fd_; }

    /** Puts the finished file in place: renames the temporary over the destination, or copies
     *  the spool into the stream. Throws CliError (output). */
    void commit();
    /** Removes the temporary. */
    void discard() noexcept;
    /** Forgets the temporary without touching it: another process committed or removed it. */
    void release() noexcept;

private:
    void copySpoolOut();

    std::string path_;
    std::string destination_;
    std::string temporary_;
    int fd_ = -1;
    bool streamed_ = false;
};

/** An audio file being written into an OutputTarget, complete only after commit(). */
class AudioWriter {
public:
    /** Starts the file in the target. Throws CliError (output). */
    AudioWriter(OutputTarget& target, int format, int channels, int sampleRate);
    /** A target of its own for path. */
    AudioWriter(const std::string& path, int format, int channels, int sampleRate);
    /** Removes the temporary file unless commit() succeeded. */
    ~AudioWriter();
    AudioWriter(const AudioWriter&) = delete;
    AudioWriter& operator=(const AudioWriter&) = delete;

    /** Appends interleaved frames. Throws CliError (output), e.g. when the disk is full. */
    void write(const float* interleaved, int64_t frames);
    /** Finishes the file and puts it in place. Throws CliError (output). */
    void commit();

    const std::string& path() const { return target_->path(); }
    const std::string& temporaryPath() const { return target_->temporary(); }

private:
    void open(int format, int channels, int sampleRate);
    void discard() noexcept;

    std::unique_ptr<OutputTarget> own_;
    OutputTarget* target_ = nullptr;
    SNDFILE* file_ = nullptr;
    int fd_ = -1;  // what libsndfile writes: the target's fd, duplicated
    bool committed_ = false;
};

}  // namespace veskar::cli
