#pragma once

#include <optional>
#include <string_view>

// The languages an answer may be asked to be written in, by the code the client sends. Only these
// codes reach a prompt, so nothing a client writes there is free text. Pure, immutable.
struct AnswerLanguage {
    // The English name of a known code ("es" → "Spanish"), or nothing.
    static std::optional<std::string_view> englishName(std::string_view code);
};
