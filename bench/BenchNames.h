// Names of synthetic found files: random letters after the common prefixes
// camera and document folders have, ending in ".jpg".
#pragma once

#include <random>

#include "platform/Utf.h"

inline WString SyntheticFileName(uint32_t i, std::mt19937& rng)
{
    static constexpr char16_t kLetters[] = u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_ .";
    WString name = (i % 3 == 0) ? u"IMG_" : (i % 3 == 1) ? u"Document " : u"";
    const int len = 4 + static_cast<int>(rng() % 12);
    for (int k = 0; k < len; ++k)
        name.push_back(kLetters[rng() % 64]);
    name += u".jpg";
    return name;
}
