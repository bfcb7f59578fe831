#pragma once

#include <array>

namespace matrix::crypto {

// One of the 64 emoji a short authentication string is shown with: the symbol (UTF-8, with its
// variation selector where it has one), its English description and its German name.
struct SasEmoji {
    const char* symbol;
    const char* description;
    const char* germanName;
};

// The emoji table of SAS verification, indexed by the 6-bit number each group of the string gives.
// Taken from sas-emoji.json beside this file (the Matrix reference table and its translations).
const std::array<SasEmoji, 64>& sasEmojiTable();

} // namespace matrix::crypto
