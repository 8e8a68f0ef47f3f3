#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The body of POST /answer, read and size-checked. Pure: no I/O.
struct AnswerInput {
    struct Line {
        bool interviewer = false; // otherwise the user ("me")
        std::string text;
    };

    // Caps, in characters (UTF-8 code points), beyond which the request is refused.
    static constexpr size_t maxQuestion = 4'000;
    static constexpr size_t maxLines = 500;
    static constexpr size_t maxLineText = 4'000;
    static constexpr size_t maxTranscript = 100'000;
    static constexpr size_t maxResume = 100'000;
    static constexpr size_t maxJobDescription = 50'000;
    static constexpr size_t maxExtraInstructions = 10'000;

    std::string question;
    std::vector<Line> transcript;
    std::string resume;
    std::string jobDescription;
    std::string extraInstructions;
    // The code of a known answer language (AnswerLanguage), or empty. An unknown code, a newer
    // client's language, is dropped: the answer comes in the prompt's own language instead.
    std::string language;

    // The input, or a message for the user saying what is wrong with it. `question` and
    // `transcript` are required; the three texts and `language` may be absent (taken as empty).
    static std::variant<AnswerInput, std::string> parse(std::string_view body);
};
