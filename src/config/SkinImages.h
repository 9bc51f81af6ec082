// The skin images: picture files from the brand's folder of the resource
// package, loaded once at start-up and looked up by name. Nothing is decoded
// here; the windows decode the bytes when they draw.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/Utf.h"

struct SkinImage {
    uint8_t* data = nullptr; // tracked buffer, kept for the whole run
    uint32_t size = 0;
};

struct SkinImageEntry {
    WString name; // upper-cased, without the brand folder
    SkinImage* image = nullptr;
};

extern std::vector<SkinImageEntry> g_SkinImages;

void LoadSkinImages(const uint8_t* data, uint32_t size);
void AddSkinImage(const uint8_t* data, uint32_t size, const WString& name);
void AddSkinImages(const uint8_t* data, uint32_t size, const std::vector<WString>& names);
SkinImage* GetSkinImage(const WString& name);

namespace kv {

// The fixed image names, without the banner (whose name depends on the
// edition: "Banner/<Version>.bmp").
const std::vector<WString>& SkinImageNames();
WString BannerImageName();

// Frees every loaded image (tests, and the program at its end).
void ClearSkinImages();

} // namespace kv
