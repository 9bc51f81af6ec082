// The program's picture layer: decoding pictures held in memory, resampling
// them and encoding thumbnails as JPEG. The bytes come from a scanned device
// and are hostile, so every decoder first reads the size its header claims
// (ProbePictureSize) and refuses a picture beyond the limits before it
// allocates anything for the pixels; decoders never use the tracked
// allocator, whose exhaustion path would end the program.
//
// Built-in decoders: JPEG (libjpeg), PNG (libpng), TIFF (libtiff), JPEG 2000
// (OpenJPEG), MNG and JNG (libmng), JBIG (JBIG-KIT), Photoshop composites and
// the JPEG preview embedded in camera RAW files. BMP, GIF and ICO decoders
// are installed by the user interface (Qt's readers) with SetPictureDecoder.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kv {

// Picture format numbers. 0-20 are the numbers of the type tables
// (GetCxImageFormat, SniffImageFormat); the rest are found by signature only.
enum PictureFormat : int {
    PIC_NONE = 0,
    PIC_BMP = 1,
    PIC_GIF = 2,
    PIC_JPEG = 3,
    PIC_PNG = 4,
    PIC_ICO = 5,
    PIC_TIFF = 6,
    PIC_WMF = 10, // metafiles: no decoder
    PIC_RAW = 19, // camera RAW: its embedded JPEG preview
    PIC_PSD = 20,
    PIC_JP2 = 21, // JP2 file or bare JPEG 2000 codestream
    PIC_MNG = 22, // MNG or JNG
    PIC_JBIG = 23,
    PIC_FORMAT_LIMIT = 24,
};

// A decoded picture: 8-bit grey (one byte a pixel) or 32-bit colour (bytes
// B, G, R, A, straight alpha), rows without padding.
struct Picture {
    int width = 0;
    int height = 0;
    bool grey = false;
    std::vector<uint8_t> pixels;
    // The size the file describes (the decoder may have decoded it reduced).
    int sourceWidth = 0;
    int sourceHeight = 0;
    // The data ended or broke early: what decoded is shown, the rest is blank.
    bool partial = false;

    bool Empty() const { return width <= 0 || height <= 0 || pixels.empty(); }
    size_t BytesPerPixel() const { return grey ? 1 : 4; }
    size_t Stride() const { return size_t(width) * BytesPerPixel(); }
    // Allocates a white picture; false when the size is refused or memory
    // is short.
    bool Create(int w, int h, bool greyPixels);
    uint8_t* Row(int y) { return pixels.data() + size_t(y) * Stride(); }
    const uint8_t* Row(int y) const { return pixels.data() + size_t(y) * Stride(); }
};

struct DecodeLimits {
    // Either side of the picture the file describes.
    uint32_t maxSide = 65535;
    // Pixels a decoder may hold at once (64 Mi: 256 MiB of colour pixels).
    uint64_t maxPixels = uint64_t(64) << 20;
    // The smallest side the caller needs: decoders that can decode reduced
    // (JPEG, JPEG 2000) stop reducing before the result gets smaller than
    // this picture fitted into a square of fitSide. 0 decodes full size.
    uint32_t fitSide = 0;
};

// The size a picture's header claims; false when the header is not one of
// the format, damaged, or claims a side of 0.
bool ProbePictureSize(std::span<const uint8_t> bytes, int format, uint32_t& width, uint32_t& height);
// The format the leading bytes show, with the signatures of JPEG 2000, MNG
// and JBIG added to SniffImageFormat's table; PIC_NONE when unknown.
int DetectPictureFormat(std::span<const uint8_t> bytes);
// True when the claimed size lies within the limits.
bool PictureSizeAllowed(uint32_t width, uint32_t height, const DecodeLimits& limits);

// Decodes with the decoder of the format (PIC_NONE: the format the bytes
// show). False when there is no decoder, the header is refused, or nothing
// decoded; a picture that broke part-way comes back with partial set.
bool DecodePicture(std::span<const uint8_t> bytes, int format, const DecodeLimits& limits, Picture& out);

using PictureDecoder = bool (*)(std::span<const uint8_t> bytes, const DecodeLimits& limits, Picture& out);
// Installs (or with null removes) the decoder of a format. Called before the
// preview worker starts.
void SetPictureDecoder(int format, PictureDecoder decoder);
PictureDecoder GetPictureDecoder(int format);

// Area-averaging resample to w x h (each side at least 1).
bool ResamplePicture(const Picture& in, int w, int h, Picture& out);
// Shrinks (never enlarges) so that both sides fit into side x side, keeping
// the aspect ratio; a picture that fits is kept as it is.
bool FitPicture(Picture& picture, int side);
// Colour pixels, alpha composited onto white.
void ToOpaqueColour(Picture& picture);
// JPEG file bytes at the quality (grey pictures stay one channel); false on
// an empty picture.
bool EncodeJpeg(const Picture& picture, int quality, std::vector<uint8_t>& out);

// Decoders of the formats (PictureJpeg.cpp, PicturePng.cpp, ...).
bool DecodeJpeg(std::span<const uint8_t> bytes, const DecodeLimits& limits, Picture& out);
bool DecodePng(std::span<const uint8_t> bytes, const DecodeLimits& limits, Picture& out);
bool DecodeTiff(std::span<const uint8_t> bytes, const DecodeLimits& limits, Picture& out);
bool DecodeJp2(std::span<const uint8_t> bytes, const DecodeLimits& limits, Picture& out);
bool DecodeMng(std::span<const uint8_t> bytes, const DecodeLimits& limits, Picture& out);
bool DecodeJbig(std::span<const uint8_t> bytes, const DecodeLimits& limits, Picture& out);
bool DecodePsd(std::span<const uint8_t> bytes, const DecodeLimits& limits, Picture& out);
bool DecodeRawPreview(std::span<const uint8_t> bytes, const DecodeLimits& limits, Picture& out);

// The embedded JPEG of a camera RAW file (the largest one its TIFF
// directories or its RAF header point at); empty when there is none.
std::span<const uint8_t> FindRawPreviewJpeg(std::span<const uint8_t> bytes);

} // namespace kv
