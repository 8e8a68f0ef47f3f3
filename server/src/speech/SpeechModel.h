#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

class SpeechDecoder;

// The local recogniser's model: an acoustic model, a pronunciation dictionary and a language
// model in one folder (a "xx-yy" folder laid out as the recogniser's packaged models are). Each
// live stream needs a decoder of its own, with its own acoustic model and search (about 48 MB;
// the library can't share them). Two decoders share one loaded language model (about 33 MB) and
// take turns with it, as its scoring caches inside the model. At most `maxDecoders` exist, made
// on demand; two released ones are kept for reuse, the rest freed. Thread-safe; outlives every
// decoder it hands out.
class SpeechModel {
public:
    // Throws std::runtime_error when the folder holds no model. Nothing is loaded until a first
    // decoder is needed, so a server that never hears speech doesn't carry the model.
    SpeechModel(const std::filesystem::path &folder, size_t maxDecoders);
    ~SpeechModel();

    SpeechModel(const SpeechModel &) = delete;
    SpeechModel &operator=(const SpeechModel &) = delete;

    // A claim on one decoder, for one stream. Claiming is quick (a network thread may do it); the
    // decoder itself is loaded on the first decoder() call, which can take a fraction of a
    // second, so that runs on a worker. Destroying the lease gives the decoder back for reuse.
    class Lease {
    public:
        Lease(Lease &&other) noexcept;
        Lease &operator=(Lease &&) = delete;
        ~Lease();
        // Throws std::runtime_error when the decoder can't be made.
        SpeechDecoder &decoder();

    private:
        friend class SpeechModel;
        explicit Lease(SpeechModel *model) : m_model(model) {}
        SpeechModel *m_model;
        std::unique_ptr<SpeechDecoder> m_decoder;
    };
    // None when every decoder is taken.
    std::optional<Lease> lease();

    // The language of the model, e.g. "en".
    const std::string &language() const;

    // The decoder's search settings beyond the model files, as command-line pairs ("-name",
    // "value"), so the batch decoder can be run with the same ones.
    static std::vector<std::string> searchSettings();

    // The usable model folders under `root` (named xx-yy), sorted.
    static std::vector<std::filesystem::path> installed(const std::filesystem::path &root);

    struct Private;

private:
    std::unique_ptr<Private> d;
};

// One decoding stream: audio in, recognition events out. Voice activity comes from the decoder's
// own detection; an utterance's final is given once it has ended (a stream's first one after a
// second pass, which takes a little longer). Used by one thread at a time; a call may wait for
// the other decoder sharing its language model.
class SpeechDecoder {
public:
    struct Event {
        enum class Kind { SpeechStarted, Interim, Final, UtteranceEnd };
        Kind kind;
        std::string text; // Interim and Final: the words, lower-case as decoded (may be empty)
        double start = 0; // seconds of audio from the stream's start
        double duration = 0;
    };

    // Settings for the next stream (set after acquire()).
    void begin(bool interims, std::optional<int> utteranceEndMs);
    // Feeds 16 kHz mono samples; returns what they brought.
    std::vector<Event> feed(std::span<const int16_t> samples);
    // Ends the utterance under way (CloseStream, Finalize): its final if it had begun.
    std::vector<Event> flush();

    ~SpeechDecoder();

private:
    friend class SpeechModel;
    struct Private;
    explicit SpeechDecoder(std::unique_ptr<Private> d);
    std::unique_ptr<Private> d;
};
