#include "speech/SpeechModel.h"

#include "speech/DictionarySubset.h"

#include <pocketsphinx.h>
#include <cmn.h>
#include <err.h>
#include <feat.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace fs = std::filesystem;

namespace {

constexpr int sampleRate = 16000;
// Frames of 10 ms. The decoder's voice detection ends an utterance after this much silence; the
// desktop client asks for 300 ms before a final.
constexpr int postSpeechFrames = 30;
constexpr double interimSeconds = 0.3;
// Audio kept before the first speech of a stream, for its second pass (the voice detection
// looks back 200 ms), and the most kept in all.
constexpr int64_t leadInSamples = sampleRate / 2;
constexpr int64_t maxFirstUtteranceSamples = 30 * sampleRate;
// Released decoders kept loaded for the next streams (one user's microphone and call); more are
// freed, so memory falls back after a busy spell.
constexpr size_t maxIdle = 2;
// Decoders that search with one copy of the language model, taking turns. Two keep a copy busy
// about a third of the time at real time, so a turn rarely waits long.
constexpr size_t decodersPerLanguageModel = 2;

struct ModelFiles {
    fs::path acoustic, languageModel, dictionary;
};

// <folder>/<name> (acoustic), <folder>/<name>.lm.bin, <folder>/cmudict-<name>.dict, where <name>
// is the folder's own name ("en-us").
std::optional<ModelFiles> modelFiles(const fs::path &folder)
{
    const std::string name = folder.filename().string();
    ModelFiles files{folder / name, folder / (name + ".lm.bin"), folder / ("cmudict-" + name + ".dict")};
    std::error_code error;
    if (!fs::is_regular_file(files.acoustic / "mdef", error) || !fs::is_regular_file(files.languageModel, error) ||
        !fs::is_regular_file(files.dictionary, error))
        return std::nullopt;
    return files;
}

std::string languageOf(const fs::path &folder)
{
    const std::string name = folder.filename().string();
    return name.substr(0, name.find('-'));
}

// Settings given as command-line pairs, parsed into a configuration the caller frees.
cmd_ln_t *parseSettings(std::vector<std::string> arguments)
{
    std::vector<char *> argv{const_cast<char *>("tovrin-server")};
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    return cmd_ln_parse_r(nullptr, ps_args(), int32(argv.size()), argv.data(), TRUE);
}

// One loaded copy of the language model (about 33 MB). Its scoring caches the last word history
// inside the model, so decoders sharing a copy must not search at the same time: `turn` is held
// around every call into such a decoder, its creation and its release.
struct LanguageModel {
    logmath_t *logmath = nullptr;
    ngram_model_t *model = nullptr;
    std::mutex turn;
    std::atomic<size_t> decoders = 0;

    LanguageModel() = default;
    LanguageModel(const LanguageModel &) = delete;
    LanguageModel &operator=(const LanguageModel &) = delete;
    ~LanguageModel()
    {
        if (model)
            ngram_model_free(model);
        if (logmath)
            logmath_free(logmath);
    }
};

} // namespace

struct SpeechDecoder::Private {
    ps_decoder_t *decoder = nullptr;
    std::shared_ptr<LanguageModel> languageModel;
    bool interims = false;
    std::optional<int> utteranceEndMs;

    int64_t samples = 0;       // fed since begin()
    bool inUtterance = false;  // ps_start_utt called and not yet ended
    bool inSpeech = false;     // the decoder's voice detection, after the last feed
    int64_t speechStart = 0;   // sample where the current speech began
    int64_t lastInterimAt = 0; // sample of the last interim check
    std::string lastInterim;
    std::optional<int64_t> pendingUtteranceEnd; // sample of the last final's end, until UtteranceEnd

    // A stream's first utterance is decoded twice. The live feature normalisation starts from
    // the model's generic channel mean and learns this channel's only when an utterance ends, so
    // the first pass hears the whole first utterance through the wrong mean (a third more errors
    // than a decoder that has heard the channel before). The second pass, over the kept audio,
    // uses the mean just learnt; later utterances start from it.
    bool settled = false;
    std::vector<int16_t> firstUtterance; // audio of the current utterance, until settled
    std::vector<mfcc_t> initialMean;     // the model's channel mean, restored for each stream

    cmn_t *normalisation() const
    {
        feat_t *features = ps_get_feat(decoder);
        return features ? features->cmn_struct : nullptr;
    }

    // Forgets the previous stream's channel: each stream is heard the same way, whichever
    // decoder it gets.
    void resetNormalisation()
    {
        cmn_t *cmn = normalisation();
        if (!cmn || initialMean.size() != size_t(cmn->veclen))
            return;
        std::copy(initialMean.begin(), initialMean.end(), cmn->cmn_mean);
        std::fill(cmn->sum, cmn->sum + cmn->veclen, mfcc_t(0));
        cmn->nframe = 0;
        settled = false;
        firstUtterance.clear();
    }

    // Keeps what the first pass was fed, trimmed to a short lead-in until speech begins.
    void keep(std::span<const int16_t> part, bool speaking)
    {
        if (settled)
            return;
        firstUtterance.insert(firstUtterance.end(), part.begin(), part.end());
        if (!speaking && int64_t(firstUtterance.size()) > leadInSamples)
            firstUtterance.erase(firstUtterance.begin(), firstUtterance.end() - leadInSamples);
        if (int64_t(firstUtterance.size()) > maxFirstUtteranceSamples) {
            // Half a minute without a pause: the mean settles on its own as it goes.
            settled = true;
            firstUtterance = {};
        }
    }

    ~Private()
    {
        if (!decoder)
            return;
        std::lock_guard turn(languageModel->turn);
        if (inUtterance)
            ps_end_utt(decoder);
        ps_free(decoder);
        --languageModel->decoders;
    }

    double at(int64_t sample) const { return double(sample) / sampleRate; }

    void startUtterance()
    {
        if (!inUtterance && ps_start_utt(decoder) == 0) {
            inUtterance = true;
            firstUtterance.clear();
        }
    }

    // Ends the utterance and gives its final.
    void endUtterance(std::vector<Event> &events, int64_t end)
    {
        if (!inUtterance)
            return;
        ps_end_utt(decoder);
        inUtterance = false;
        if (!settled) {
            settled = true;
            if (!firstUtterance.empty() && ps_start_utt(decoder) == 0) {
                ps_process_raw(decoder, firstUtterance.data(), firstUtterance.size(), 0, 0);
                ps_end_utt(decoder);
            }
            firstUtterance = {};
        }
        const char *hypothesis = ps_get_hyp(decoder, nullptr);
        std::string words = hypothesis ? hypothesis : "";
        events.push_back({Event::Kind::Final, words, at(speechStart), at(end - speechStart)});
        if (!words.empty())
            pendingUtteranceEnd = end;
        lastInterim.clear();
    }
};

SpeechDecoder::SpeechDecoder(std::unique_ptr<Private> d) : d(std::move(d)) {}
SpeechDecoder::~SpeechDecoder() = default;

void SpeechDecoder::begin(bool interims, std::optional<int> utteranceEndMs)
{
    std::lock_guard turn(d->languageModel->turn);
    if (d->inUtterance) {
        ps_end_utt(d->decoder);
        d->inUtterance = false;
    }
    d->interims = interims;
    d->utteranceEndMs = utteranceEndMs;
    d->samples = 0;
    d->inSpeech = false;
    d->speechStart = 0;
    d->lastInterimAt = 0;
    d->lastInterim.clear();
    d->pendingUtteranceEnd.reset();
    d->resetNormalisation();
}

std::vector<SpeechDecoder::Event> SpeechDecoder::feed(std::span<const int16_t> samples)
{
    std::lock_guard turn(d->languageModel->turn);
    std::vector<Event> events;
    // Fed in pieces of 100 ms, so speech that ends and starts again within one large frame still
    // gives one final per utterance.
    constexpr size_t piece = sampleRate / 10;
    for (size_t offset = 0; offset < samples.size(); offset += piece) {
        const std::span<const int16_t> part = samples.subspan(offset, std::min(piece, samples.size() - offset));
        d->startUtterance();
        ps_process_raw(d->decoder, part.data(), part.size(), 0, 0);
        d->samples += int64_t(part.size());
        const bool inSpeech = ps_get_in_speech(d->decoder) != 0;
        d->keep(part, inSpeech || d->inSpeech);
        if (inSpeech && !d->inSpeech) {
            d->speechStart = d->samples - int64_t(part.size());
            d->lastInterimAt = d->samples;
            d->pendingUtteranceEnd.reset();
            events.push_back({Event::Kind::SpeechStarted, {}, d->at(d->speechStart), 0});
        } else if (!inSpeech && d->inSpeech) {
            d->endUtterance(events, d->samples);
        } else if (inSpeech && d->interims && d->samples - d->lastInterimAt >= int64_t(interimSeconds * sampleRate)) {
            d->lastInterimAt = d->samples;
            const char *hypothesis = ps_get_hyp(d->decoder, nullptr);
            if (hypothesis && *hypothesis && d->lastInterim != hypothesis) {
                d->lastInterim = hypothesis;
                events.push_back(
                    {Event::Kind::Interim, hypothesis, d->at(d->speechStart), d->at(d->samples - d->speechStart)});
            }
        }
        d->inSpeech = inSpeech;
        if (!inSpeech && d->pendingUtteranceEnd && d->utteranceEndMs) {
            // The voice detection already waited its post-speech window before the final.
            const int64_t wait =
                int64_t(*d->utteranceEndMs) * sampleRate / 1000 - postSpeechFrames * (sampleRate / 100);
            if (d->samples - *d->pendingUtteranceEnd >= std::max<int64_t>(wait, 0)) {
                events.push_back({Event::Kind::UtteranceEnd, {}, d->at(*d->pendingUtteranceEnd), 0});
                d->pendingUtteranceEnd.reset();
            }
        }
    }
    return events;
}

std::vector<SpeechDecoder::Event> SpeechDecoder::flush()
{
    std::lock_guard turn(d->languageModel->turn);
    std::vector<Event> events;
    if (d->inSpeech)
        d->endUtterance(events, d->samples);
    else if (d->inUtterance) {
        // Nothing was heard since the last final: end quietly, so the next feed starts afresh.
        ps_end_utt(d->decoder);
        d->inUtterance = false;
    }
    d->inSpeech = false;
    return events;
}

struct SpeechModel::Private {
    ModelFiles files;
    std::string language;
    size_t maxDecoders;

    std::mutex mutex;
    size_t leased = 0;
    std::vector<std::unique_ptr<SpeechDecoder>> idle;

    // Guards the two below. Decoders themselves load in parallel, outside it.
    std::mutex loading;
    std::vector<std::shared_ptr<LanguageModel>> languageModels;
    // The pronunciations of the language model's words only, in an anonymous file (about half
    // the packaged dictionary, whose other words the search never uses); the packaged one when
    // that can't be made.
    std::string dictionary;
    int dictionaryFile = -1;

    ~Private()
    {
        if (dictionaryFile >= 0)
            ::close(dictionaryFile);
    }

    std::vector<std::string> settings() const
    {
        std::vector<std::string> arguments{"-hmm",
                                           files.acoustic.string(),
                                           "-dict",
                                           dictionary.empty() ? files.dictionary.string() : dictionary,
                                           "-samprate",
                                           "16000",
                                           "-vad_postspeech",
                                           std::to_string(postSpeechFrames)};
        for (std::string &setting : searchSettings())
            arguments.push_back(std::move(setting));
        return arguments;
    }

    // Called with `loading` held.
    std::shared_ptr<LanguageModel> loadLanguageModel()
    {
        cmd_ln_t *config = parseSettings(settings());
        if (!config)
            throw std::runtime_error("the speech model's settings were refused");
        auto model = std::make_shared<LanguageModel>();
        // The decoders' own log base, so the model's scores add to theirs.
        model->logmath = logmath_init(cmd_ln_float32_r(config, "-logbase"), 0, TRUE);
        // The decoders' language weight and insertion penalty are applied as the model is read.
        model->model = ngram_model_read(config, files.languageModel.string().c_str(), NGRAM_AUTO, model->logmath);
        cmd_ln_free_r(config);
        if (!model->model)
            throw std::runtime_error("the language model " + files.languageModel.string() + " can't be loaded");
        return model;
    }

    // Called with `loading` held, once the first language model is loaded.
    void makeDictionary(ngram_model_t *model)
    {
        std::ifstream in(files.dictionary);
        std::stringstream full;
        full << in.rdbuf();
        const int32 unknown = ngram_unknown_wid(model);
        const std::string subset = dictionarySubset(full.str(), [&](const std::string &word) {
            return ngram_wid(model, word.c_str()) != unknown;
        });
        const int file = memfd_create("speech-dictionary", MFD_CLOEXEC);
        if (file < 0)
            return;
        size_t written = 0;
        while (written < subset.size()) {
            const ssize_t n = ::write(file, subset.data() + written, subset.size() - written);
            if (n <= 0) {
                ::close(file);
                return;
            }
            written += size_t(n);
        }
        dictionaryFile = file;
        dictionary = "/proc/self/fd/" + std::to_string(file);
    }

    // The copy a new decoder searches with: one with room, else a new one.
    std::shared_ptr<LanguageModel> languageModelWithRoom()
    {
        std::lock_guard lock(loading);
        for (const std::shared_ptr<LanguageModel> &model : languageModels)
            if (model->decoders < decodersPerLanguageModel) {
                ++model->decoders;
                return model;
            }
        languageModels.push_back(loadLanguageModel());
        if (languageModels.size() == 1)
            makeDictionary(languageModels.front()->model);
        ++languageModels.back()->decoders;
        return languageModels.back();
    }

    // Frees the copies no decoder uses any more.
    void dropUnusedLanguageModels()
    {
        std::lock_guard lock(loading);
        std::erase_if(languageModels,
                      [](const std::shared_ptr<LanguageModel> &model) { return model->decoders == 0; });
    }

    std::unique_ptr<SpeechDecoder> load()
    {
        std::shared_ptr<LanguageModel> languageModel = languageModelWithRoom();
        auto p = std::make_unique<SpeechDecoder::Private>();
        cmd_ln_t *config = parseSettings(settings());
        if (!config) {
            --languageModel->decoders;
            throw std::runtime_error("the speech model's settings were refused");
        }
        ps_decoder_t *decoder = ps_init(config);
        cmd_ln_free_r(config); // the decoder keeps its own reference
        if (!decoder) {
            --languageModel->decoders;
            throw std::runtime_error("the speech model in " + files.acoustic.parent_path().string() +
                                     " can't be loaded");
        }
        {
            std::lock_guard turn(languageModel->turn);
            if (ps_set_lm(decoder, "words", languageModel->model) != 0 || ps_set_search(decoder, "words") != 0) {
                ps_free(decoder);
                --languageModel->decoders;
                throw std::runtime_error("the language model can't be searched");
            }
        }
        p->decoder = decoder;
        p->languageModel = std::move(languageModel);
        if (const cmn_t *cmn = p->normalisation())
            p->initialMean.assign(cmn->cmn_mean, cmn->cmn_mean + cmn->veclen);
        return std::unique_ptr<SpeechDecoder>(new SpeechDecoder(std::move(p)));
    }
};

SpeechModel::SpeechModel(const fs::path &folder, size_t maxDecoders) : d(std::make_unique<Private>())
{
    // The library's log goes to one shared file handle that each decoder's settings would reopen;
    // a server has no use for it.
    static std::once_flag quiet;
    std::call_once(quiet, [] { err_set_logfp(nullptr); });
    const std::optional<ModelFiles> files = modelFiles(folder);
    if (!files)
        throw std::runtime_error("no speech model in " + folder.string());
    d->files = *files;
    d->language = languageOf(folder);
    d->maxDecoders = std::max<size_t>(maxDecoders, 1);
}

SpeechModel::~SpeechModel() = default;

const std::string &SpeechModel::language() const
{
    return d->language;
}

std::optional<SpeechModel::Lease> SpeechModel::lease()
{
    std::lock_guard lock(d->mutex);
    if (d->leased >= d->maxDecoders)
        return std::nullopt;
    ++d->leased;
    return Lease(this);
}

SpeechModel::Lease::Lease(Lease &&other) noexcept
    : m_model(std::exchange(other.m_model, nullptr)), m_decoder(std::move(other.m_decoder))
{
}

SpeechModel::Lease::~Lease()
{
    if (!m_model)
        return;
    std::unique_ptr<SpeechDecoder> surplus; // freed after the lock is released
    {
        std::lock_guard lock(m_model->d->mutex);
        --m_model->d->leased;
        if (m_decoder && m_model->d->idle.size() < maxIdle)
            m_model->d->idle.push_back(std::move(m_decoder));
        else
            surplus = std::move(m_decoder);
    }
    if (surplus) {
        surplus.reset();
        m_model->d->dropUnusedLanguageModels();
    }
}

SpeechDecoder &SpeechModel::Lease::decoder()
{
    if (!m_decoder) {
        {
            std::lock_guard lock(m_model->d->mutex);
            if (!m_model->d->idle.empty()) {
                m_decoder = std::move(m_model->d->idle.back());
                m_model->d->idle.pop_back();
            }
        }
        if (!m_decoder)
            m_decoder = m_model->d->load();
    }
    return *m_decoder;
}

std::vector<std::string> SpeechModel::searchSettings()
{
    // Narrower beams than the library's defaults and no second pass: a third of the CPU, so a
    // stream costs about a tenth of a core, at the same word error rate on the test clips.
    return {"-maxhmmpf", "3000", "-maxwpf", "10", "-pl_window", "5", "-fwdflat", "no"};
}

std::vector<fs::path> SpeechModel::installed(const fs::path &root)
{
    std::vector<fs::path> models;
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator(root, error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() >= 4 && name.find('-') == 2 && modelFiles(entry.path()))
            models.push_back(entry.path());
    }
    std::sort(models.begin(), models.end());
    return models;
}
