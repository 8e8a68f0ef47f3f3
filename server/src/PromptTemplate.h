#pragma once

#include "AnswerInput.h"

#include <optional>
#include <string>

// Turns an answer request into the messages of a chat completion. The template is the system
// message; the question is the user message. Placeholders in the template, each replaced once
// (text put in is never read for placeholders again):
//   {{question}} {{transcript}} {{resume}} {{jobDescription}} {{extraInstructions}} {{language}}
// An empty value becomes "(none)". Transcript lines read "Interviewer: …" and "Me: …".
// {{language}} becomes "Answer in Spanish." for a request that names a language, and nothing
// otherwise; a template without it gets that sentence as a last paragraph instead.
// Immutable once made; safe to share between threads.
class PromptTemplate {
public:
    struct Messages {
        std::string system;
        std::string user;
    };

    static PromptTemplate builtIn();
    // The file's text as the template; nothing when it cannot be read.
    static std::optional<PromptTemplate> fromFile(const std::string &path);
    explicit PromptTemplate(std::string text) : m_text(std::move(text)) {}

    Messages render(const AnswerInput &input) const;
    const std::string &text() const { return m_text; }

private:
    std::string m_text;
};
