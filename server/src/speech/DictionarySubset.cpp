/*
 * Filters a pronunciation dictionary in one pass, copying a line unchanged when the caller's
 * predicate accepts its word. The word is the text up to the first blank, with an alternate's
 * number removed first, so a word and its alternates are kept or dropped together.
 */
#include "speech/DictionarySubset.h"

namespace {

// "word(2)" → "word"; a word that merely contains parentheses elsewhere stays whole.
std::string_view headword(std::string_view entry)
{
    if (entry.size() > 3 && entry.back() == ')') {
        const size_t open = entry.rfind('(');
        // For "read(2)" the parenthesis is at 4 and the digits between are "2", so "read" is
        // returned. "a(b)" holds a non-digit and "(2)" has no word before it, so both stay whole.
        if (open != std::string_view::npos && open > 0 && open + 2 < entry.size() &&
            entry.substr(open + 1, entry.size() - open - 2).find_first_not_of("0123456789") == std::string_view::npos)
            return entry.substr(0, open);
    }
    return entry;
}

} // namespace

std::string dictionarySubset(std::string_view dictionary, const std::function<bool(const std::string &)> &known)
{
    std::string subset;
    subset.reserve(dictionary.size() / 2);
    size_t start = 0;
    while (start < dictionary.size()) {
        // A last line without a newline is still handled, and gets one in the output.
        size_t end = dictionary.find('\n', start);
        if (end == std::string_view::npos)
            end = dictionary.size();
        const std::string_view line = dictionary.substr(start, end - start);
        start = end + 1;
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos || line.substr(first, 2) == ";;")
            continue;
        const std::string_view rest = line.substr(first);
        const std::string_view entry = rest.substr(0, rest.find_first_of(" \t"));
        if (known(std::string(headword(entry)))) {
            subset += line;
            subset += '\n';
        }
    }
    return subset;
}
