// Audio files for the command line, through libsndfile: reading any format it knows, writing
// to a temporary file beside the destination that is renamed into place only when complete.
#pragma once

#include <cstdint>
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

    /** Reads up to `frames` interleaved frames; fewer only at the end of the file. */
    int64_t read(float* interleaved, int64_t frames);

private:
    std::string path_;
    std::string role_;
    SNDFILE* file_ = nullptr;
    int channels_ = 0;
    int sampleRate_ = 0;
    int format_ = 0;
    int64_t frames_ = 0;
};

/** An audio file being written: a hidden temporary file beside the destination until commit(). */
class AudioWriter {
public:
    /** Creates the temporary file. Throws CliError (output) when the destination cannot be written. */
    AudioWriter(const std::string& path, int format, int channels, int sampleRate);
    /** Removes the temporary file unless commit() succeeded. */
    ~AudioWriter();
    AudioWriter(const AudioWriter&) = delete;
    AudioWriter& operator=(const AudioWriter&) = delete;

    /** Appends interleaved frames. Throws CliError (output), e.g. when the disk is full. */
    void write(const float* interleaved, int64_t frames);
    /** Finishes the file and renames it into place. Throws CliError (output). */
    void commit();

    const std::string& path() const { return path_; }
    const std::string& temporaryPath() const { return temporary_; }

private:
    void discard() noexcept;

    std::string path_;
    std::string temporary_;
    SNDFILE* file_ = nullptr;
    bool committed_ = false;
};

}  // namespace veskar::cli
