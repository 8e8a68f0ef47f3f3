#include "audio/AudioFileReader.h"

#include "common/RegularFile.h"

#include <sndfile.h>

struct AudioFileReader::Private {
    SNDFILE *file = nullptr;
    SF_INFO info{};
    sf_count_t position = 0;

    ~Private()
    {
        if (file)
            sf_close(file);
    }
};

Result<std::unique_ptr<AudioFileReader>> AudioFileReader::open(const QString &path)
{
    const Result<int> fd = RegularFile::open(path);
    if (!fd)
        return fd.error();
    auto d = std::make_unique<Private>();
    // libsndfile owns the descriptor from here (closed with the file).
    d->file = sf_open_fd(fd.value(), SFM_READ, &d->info, SF_TRUE);
    if (!d->file)
        return BackendError::other(QString::fromLocal8Bit(sf_strerror(nullptr)));
    // A header can claim any rate and channel count; only what real audio uses is read.
    const AudioFormat format{AudioFormat::SampleType::Float32, double(d->info.samplerate), d->info.channels};
    if (!format.isSupported())
        return BackendError::other(QStringLiteral("The audio file's format is not supported (%1).").arg(format.describe()));
    return std::unique_ptr<AudioFileReader>(new AudioFileReader(std::move(d), format));
}

AudioFileReader::AudioFileReader(std::unique_ptr<Private> p, AudioFormat format) : d(std::move(p)), m_format(format) {}

AudioFileReader::~AudioFileReader() = default;

qint64 AudioFileReader::read(float *buffer, qint64 frames)
{
    const sf_count_t read = sf_readf_float(d->file, buffer, sf_count_t(frames));
    if (read <= 0)
        return 0;
    d->position += read;
    return qint64(read);
}

bool AudioFileReader::atEnd() const
{
    const bool lengthKnown = d->info.frames >= 0 && d->info.frames != SF_COUNT_MAX;
    return lengthKnown && d->position >= d->info.frames;
}
