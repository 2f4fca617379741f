// Brings phoneme pieces (model symbols, standard IPA from markup or SSML,
// custom-lexicon pieces) onto the Kokoro model's vocabulary.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vocalith {

// The 32 fixed pairs from common IPA symbols to the model's symbols, built once
// on first use and then only read (any thread). Keys and values are NFC.
const std::unordered_map<std::string, std::string>& ipaPhonemeMap();

// Walks the tokens left to right: a token the vocabulary knows stays; else a
// token joined with its successor stays when the vocabulary knows the pair, or
// maps through the table when the table knows it; else a token maps through
// the table; else it is dropped. A known token is never paired, so with "t"
// in the vocabulary "t" "ʃ" stay two symbols. Tie bars (U+0361, U+035C) join
// two letters into one phoneme: the table is also read with them removed, and
// a tied token that pairs with nothing is read without them, so a tied
// diphthong like e͡ɪ loses its second part as the plain one does. Texts are
// compared under canonical equivalence (the vocabulary is expected in NFC).
// Pure; never fails.
std::vector<std::string> normalizeIpaTokens(const std::vector<std::string>& tokens,
                                            const std::unordered_set<std::string>& vocabulary);

}  // namespace vocalith
