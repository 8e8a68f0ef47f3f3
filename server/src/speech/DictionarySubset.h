#pragma once

#include <functional>
#include <string>
#include <string_view>

// The lines of a pronunciation dictionary ("word P H O N E S", alternates as "word(2) …") whose
// word `known` accepts; an alternate goes with its word. Comment (";;") and blank lines are
// dropped. The recogniser's search only reaches words its language model knows, so the others
// are dead weight in every decoder. Pure.
std::string dictionarySubset(std::string_view dictionary, const std::function<bool(const std::string &)> &known);
