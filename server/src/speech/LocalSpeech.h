#pragma once

#include "Reply.h"
#include "speech/SpeechModel.h"
#include "speech/SpeechTickets.h"

#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <filesystem>
#include <string_view>

// The server's own speech service: the model, the tickets that open its socket and the worker
// threads that decode (never the network loops). Made once in main when the speech mode is
// local; stop() before the loops' contexts are destroyed, since workers post back to them.
class LocalSpeech {
public:
    // Throws std::runtime_error when the model can't be loaded.
    LocalSpeech(const std::filesystem::path &model, size_t maxStreams, size_t workers);

    // GET /stt-token's answer for a signed-in user: a ticket, where to use it (the address the
    // client reached this server at, from its Host header) and the languages the model knows.
    Reply grant(int64_t userId, std::string_view host, bool secure, int64_t now);

    SpeechModel &model() { return m_model; }
    SpeechTickets &tickets() { return m_tickets; }
    boost::asio::thread_pool &workers() { return m_workers; }

    // Waits for the decoding under way; later work is dropped.
    void stop();

    // The model folder to use when none is configured: the first English model installed under
    // `root`, else the first model; empty when there is none.
    static std::filesystem::path defaultModel(const std::filesystem::path &root);

private:
    SpeechModel m_model;
    SpeechTickets m_tickets;
    boost::asio::thread_pool m_workers;
};
