// Picture files made at test time, through the writers of the same image
// libraries (JPEG, PNG, TIFF, JPEG 2000, JBIG) or written byte by byte where
// no writer is packaged (MNG around a PNG, Photoshop, a RAW file's TIFF
// directory around a JPEG).
#pragma once

#include <cstdint>
#include <vector>

#include "content/Picture.h"

namespace ptest {

// A colour gradient (or a grey ramp) of w x h.
kv::Picture Pattern(int w, int h, bool grey = false);

std::vector<uint8_t> MakeJpeg(int w, int h, bool grey = false, int quality = 90);
std::vector<uint8_t> MakePng(int w, int h, bool grey = false);
std::vector<uint8_t> MakeTiff(int w, int h);
std::vector<uint8_t> MakeJp2(int w, int h, bool codestream = false);
std::vector<uint8_t> MakeMng(int w, int h);
std::vector<uint8_t> MakeJbig(int w, int h);
std::vector<uint8_t> MakePsd(int w, int h, bool rleGrey = false);
// A little-endian TIFF directory pointing at an embedded w x h JPEG.
std::vector<uint8_t> MakeRawWithPreview(int w, int h);

// A PNG signature and an image header claiming w x h (checksum correct).
std::vector<uint8_t> PngHeaderOnly(uint32_t w, uint32_t h);

} // namespace ptest
