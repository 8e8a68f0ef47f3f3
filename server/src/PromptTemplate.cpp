#include "PromptTemplate.h"

#include "AnswerLanguage.h"

#include <array>
#include <fstream>
#include <sstream>
#include <utility>

namespace {

const char *const builtInText =
    R"(You are helping the user answer a question in a job interview, live. Write the answer the user will say, in the first person, as the user.
Be concise: lead with the answer, then the few points that back it. Write markdown with short paragraphs and bullets; no headings, no preamble, no closing remarks.
Draw on the user's resume and the job description where they help; never invent experience the resume does not support.

Recent conversation:
{{transcript}}

Resume:
{{resume}}

Job description:
{{jobDescription}}

The user's standing instructions:
{{extraInstructions}}
)";

std::string orNone(std::string text)
{
    return text.empty() ? std::string("(none)") : text;
}

} // namespace

PromptTemplate PromptTemplate::builtIn()
{
    return PromptTemplate(builtInText);
}

std::optional<PromptTemplate> PromptTemplate::fromFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad())
        return std::nullopt;
    return PromptTemplate(text.str());
}

PromptTemplate::Messages PromptTemplate::render(const AnswerInput &input) const
{
    std::string transcript;
    for (const AnswerInput::Line &line : input.transcript) {
        if (!transcript.empty())
            transcript += '\n';
        transcript += (line.interviewer ? "Interviewer: " : "Me: ") + line.text;
    }
    std::string language;
    if (const auto name = AnswerLanguage::englishName(input.language))
        language = "Answer in " + std::string(*name) + ".";
    const std::array<std::pair<std::string_view, std::string>, 6> values{{
        {"{{question}}", orNone(input.question)},
        {"{{transcript}}", orNone(transcript)},
        {"{{resume}}", orNone(input.resume)},
        {"{{jobDescription}}", orNone(input.jobDescription)},
        {"{{extraInstructions}}", orNone(input.extraInstructions)},
        {"{{language}}", language},
    }};

    std::string out;
    std::string_view rest = m_text;
    while (!rest.empty()) {
        const size_t open = rest.find("{{");
        if (open == std::string_view::npos) {
            out += rest;
            break;
        }
        out += rest.substr(0, open);
        rest.remove_prefix(open);
        bool replaced = false;
        for (const auto &[name, value] : values) {
            if (rest.substr(0, name.size()) == name) {
                out += value;
                rest.remove_prefix(name.size());
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            out += "{{";
            rest.remove_prefix(2);
        }
    }
    if (!language.empty() && m_text.find("{{language}}") == std::string::npos)
        out += (out.empty() || out.back() == '\n' ? "\n" : "\n\n") + language;
    return {out, input.question};
}
