#include "AnswerInput.h"

#include "AnswerLanguage.h"

#include <boost/json.hpp>

namespace json = boost::json;

namespace {

size_t characters(std::string_view text)
{
    size_t count = 0;
    for (unsigned char c : text)
        count += (c & 0xC0) != 0x80;
    return count;
}

std::string tooLong(const char *what, size_t limit)
{
    return std::string(what) + " is too long (at most " + std::to_string(limit) + " characters).";
}

// A text member: absent is empty when allowed; anything but a string is an error.
bool readText(const json::object &object, const char *key, bool required, std::string &out)
{
    const json::value *value = object.if_contains(key);
    if (!value)
        return !required;
    if (!value->is_string())
        return false;
    out = std::string(value->as_string());
    return true;
}

} // namespace

std::variant<AnswerInput, std::string> AnswerInput::parse(std::string_view body)
{
    const std::string unreadable = "The question could not be read.";
    boost::system::error_code error;
    const json::value document = json::parse(body, error);
    if (error || !document.is_object())
        return unreadable;
    const json::object &object = document.as_object();

    AnswerInput input;
    if (!readText(object, "question", true, input.question) || !readText(object, "resume", false, input.resume) ||
        !readText(object, "jobDescription", false, input.jobDescription) ||
        !readText(object, "extraInstructions", false, input.extraInstructions) ||
        !readText(object, "language", false, input.language))
        return unreadable;
    if (!AnswerLanguage::englishName(input.language))
        input.language.clear();

    const json::value *transcript = object.if_contains("transcript");
    if (!transcript || !transcript->is_array())
        return unreadable;
    if (transcript->as_array().size() > maxLines)
        return "The transcript is too long (at most " + std::to_string(maxLines) + " lines).";
    size_t transcriptSize = 0;
    for (const json::value &element : transcript->as_array()) {
        const json::object *line = element.if_object();
        if (!line)
            return unreadable;
        const json::value *speaker = line->if_contains("speaker");
        const json::value *text = line->if_contains("text");
        if (!speaker || !speaker->is_string() || !text || !text->is_string())
            return unreadable;
        const json::string &who = speaker->as_string();
        if (who != "interviewer" && who != "me")
            return unreadable;
        const size_t size = characters(text->as_string());
        if (size > maxLineText)
            return tooLong("A transcript line", maxLineText);
        transcriptSize += size;
        input.transcript.push_back({who == "interviewer", std::string(text->as_string())});
    }

    if (input.question.empty())
        return std::string("The question is empty.");
    if (characters(input.question) > maxQuestion)
        return tooLong("The question", maxQuestion);
    if (transcriptSize > maxTranscript)
        return tooLong("The transcript", maxTranscript);
    if (characters(input.resume) > maxResume)
        return tooLong("The resume", maxResume);
    if (characters(input.jobDescription) > maxJobDescription)
        return tooLong("The job description", maxJobDescription);
    if (characters(input.extraInstructions) > maxExtraInstructions)
        return tooLong("The extra instructions", maxExtraInstructions);
    return input;
}
