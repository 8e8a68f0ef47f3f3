#include "AnswerLanguage.h"

#include <algorithm>
#include <array>
#include <utility>

namespace {

// The client's language table, by code: its interview languages and the answer-only ones.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> names{{
    {"ar", "Arabic"},
    {"de", "German"},
    {"en", "English"},
    {"es", "Spanish"},
    {"fr", "French"},
    {"he", "Hebrew"},
    {"hi", "Hindi"},
    {"it", "Italian"},
    {"ja", "Japanese"},
    {"ko", "Korean"},
    {"nl", "Dutch"},
    {"pt", "Portuguese"},
    {"zh", "Chinese"},
}};

} // namespace

std::optional<std::string_view> AnswerLanguage::englishName(std::string_view code)
{
    const auto found =
        std::find_if(names.begin(), names.end(), [code](const auto &entry) { return entry.first == code; });
    if (found == names.end())
        return std::nullopt;
    return found->second;
}
