#pragma once

#include "audio/PCMConverter.h"
#include "common/Result.h"

#include <QString>

#include <memory>

// An audio file (any format libsndfile reads) read as interleaved float frames, chunk by chunk.
// The file is opened without blocking and only when it is a regular file; a header claiming a
// rate or channel count outside AudioFormat::isSupported is refused. One thread at a time.
class AudioFileReader {
public:
    static Result<std::unique_ptr<AudioFileReader>> open(const QString &path);
    ~AudioFileReader();
    AudioFileReader(const AudioFileReader &) = delete;
    AudioFileReader &operator=(const AudioFileReader &) = delete;

    // Float32 at the file's rate and channel count.
    const AudioFormat &format() const { return m_format; }

    // Reads up to `frames` frames into `buffer`, which holds frames × channels floats. Returns the
    // frames read: 0 at the end, and for a read that failed without moving on.
    qint64 read(float *buffer, qint64 frames);
    // All the frames the header announced have been read (never, when it announced no length).
    bool atEnd() const;

private:
    struct Private;
    AudioFileReader(std::unique_ptr<Private> d, AudioFormat format);

    std::unique_ptr<Private> d;
    const AudioFormat m_format;
};
