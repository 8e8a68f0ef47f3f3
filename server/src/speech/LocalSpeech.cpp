/*
 * Answers ticket requests with what a client needs to open the speech socket, picks a default
 * model folder and shuts the decoding threads down.
 */
#include "speech/LocalSpeech.h"

#include <boost/json.hpp>

#include <algorithm>

namespace json = boost::json;

namespace {

// host, host:port, [v6]:port — nothing that could turn the URL into another one.
bool plainHost(std::string_view host)
{
    // Leaving out '/', '@', '?' and '#' keeps a path, user part or query from slipping in.
    return !host.empty() && host.size() <= 255 && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == ':' || c == '[' || c == ']';
    });
}

} // namespace

// A pool of 0 threads would never run posted work, hence at least one.
LocalSpeech::LocalSpeech(const std::filesystem::path &model, size_t maxStreams, size_t workers)
    : m_model(model, maxStreams), m_workers(std::max<size_t>(workers, 1))
{
}

Reply LocalSpeech::grant(int64_t userId, std::string_view host, bool secure, int64_t now)
{
    json::object answer{{"token", m_tickets.issue(userId, now)},
                        {"expiresIn", SpeechTickets::lifetimeSeconds},
                        {"languages", json::array{json::string(m_model.language())}}};
    // An empty or refused host only leaves "url" out; the ticket is still granted.
    if (plainHost(host))
        answer["url"] = std::string(secure ? "wss://" : "ws://") + std::string(host);
    return Reply::json(200, answer);
}

void LocalSpeech::stop()
{
    // Stopping first drops queued work, which join() alone would wait for.
    m_workers.stop();
    m_workers.join();
}

std::filesystem::path LocalSpeech::defaultModel(const std::filesystem::path &root)
{
    const std::vector<std::filesystem::path> models = SpeechModel::installed(root);
    // rfind at position 0 tests the prefix only; from sorted de-de, en-gb, en-us this picks en-gb.
    const auto english = std::find_if(models.begin(), models.end(),
                                      [](const auto &path) { return path.filename().string().rfind("en-", 0) == 0; });
    if (english != models.end())
        return *english;
    return models.empty() ? std::filesystem::path() : models.front();
}
