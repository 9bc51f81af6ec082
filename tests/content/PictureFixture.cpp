/*
 * Builds picture files in memory for the picture tests. Pattern paints a gradient into a
 * kv::Picture whose colour pixels are four bytes with blue first, and each writer reorders those
 * bytes into its library's channel order. PNG and JBIG output reach the returned vector through
 * write callbacks, while TIFF and JPEG 2000 go through a file in a temporary folder that is read
 * back before returning. MNG, Photoshop and the RAW preview are assembled byte by byte with the
 * big- and little-endian helpers and PutChunk.
 */
#include "PictureFixture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <openjpeg.h>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>
extern "C" {
#include <jbig.h>
}

#include "support/TestSupport.h"

namespace ptest {

namespace {

void PutBe32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int s = 24; s >= 0; s -= 8)
        v.push_back(uint8_t(x >> s));
}
void PutBe16(std::vector<uint8_t>& v, uint32_t x)
{
    v.push_back(uint8_t(x >> 8));
    v.push_back(uint8_t(x));
}
void PutLe16(std::vector<uint8_t>& v, uint32_t x)
{
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}
void PutLe32(std::vector<uint8_t>& v, uint32_t x)
{
    PutLe16(v, x & 0xFFFF);
    PutLe16(v, x >> 16);
}

// Writes a PNG-style chunk: big-endian data length, four-letter type, data, then a CRC-32 over
// type and data only, which is why start is taken after the length.
void PutChunk(std::vector<uint8_t>& v, const char* type, const std::vector<uint8_t>& data)
{
    PutBe32(v, uint32_t(data.size()));
    const size_t start = v.size();
    v.insert(v.end(), type, type + 4);
    v.insert(v.end(), data.begin(), data.end());
    PutBe32(v, uint32_t(crc32(0, v.data() + start, uInt(v.size() - start))));
}

// libpng write callback: appends to the vector given as the I/O pointer; flushing has nothing to
// do for memory.
void PngWrite(png_structp png, png_bytep data, png_size_t n)
{
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}
void PngFlush(png_structp) {}

std::vector<uint8_t> FileBytes(const std::filesystem::path& p)
{
    return kvtest::ReadAll(p);
}

} // namespace

kv::Picture Pattern(int w, int h, bool grey)
{
    kv::Picture p;
    p.Create(w, h, grey);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = p.Row(y);
        for (int x = 0; x < w; ++x) {
            if (grey) {
                // Grey ramps along the diagonal: 0 at the top-left and 255 at the bottom-right,
                // where x+y = w+h-2.
                row[x] = uint8_t((x + y) * 255 / std::max(1, w + h - 2));
            } else {
                // Byte 0 rises with x and byte 1 with y, e.g. x 63 of 64 gives 63*255/63 = 255;
                // byte 2 is (x+y) mod 256 and alpha is opaque. std::max keeps a 1-pixel side from
                // dividing by zero.
                row[x * 4 + 0] = uint8_t(x * 255 / std::max(1, w - 1));
                row[x * 4 + 1] = uint8_t(y * 255 / std::max(1, h - 1));
                row[x * 4 + 2] = uint8_t((x + y) % 256);
                row[x * 4 + 3] = 255;
            }
        }
    }
    return p;
}

std::vector<uint8_t> MakeJpeg(int w, int h, bool grey, int quality)
{
    std::vector<uint8_t> out;
    kv::EncodeJpeg(Pattern(w, h, grey), quality, out);
    return out;
}

std::vector<uint8_t> MakePng(int w, int h, bool grey)
{
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, PngWrite, PngFlush);
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8, grey ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    kv::Picture p = Pattern(w, h, grey);
    // One row buffer reused for every row; png_write_row takes the rows in order, top to bottom.
    std::vector<uint8_t> row(size_t(w) * (grey ? 1 : 4));
    for (int y = 0; y < h; ++y) {
        const uint8_t* src = p.Row(y);
        for (int x = 0; x < w; ++x) {
            if (grey) {
                row[size_t(x)] = src[x];
            } else { // RGBA from BGRA
                row[size_t(x) * 4 + 0] = src[x * 4 + 2];
                row[size_t(x) * 4 + 1] = src[x * 4 + 1];
                row[size_t(x) * 4 + 2] = src[x * 4 + 0];
                row[size_t(x) * 4 + 3] = src[x * 4 + 3];
            }
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::vector<uint8_t> MakeTiff(int w, int h)
{
    // libtiff writes to a path, so the file goes to a temporary folder and is read back before
    // returning.
    kvtest::TempDir dir("tiff");
    const auto path = dir / "p.tif";
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(w));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(h));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
    kv::Picture p = Pattern(w, h);
    std::vector<uint8_t> row(size_t(w) * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                row[size_t(x) * 3 + size_t(c)] = p.Row(y)[x * 4 + 2 - c];
        TIFFWriteScanline(tif, row.data(), uint32_t(y), 0);
    }
    TIFFClose(tif);
    return FileBytes(path);
}

std::vector<uint8_t> MakeJp2(int w, int h, bool codestream)
{
    kvtest::TempDir dir("jp2");
    const auto path = dir / (codestream ? "p.j2k" : "p.jp2");
    opj_image_cmptparm_t parms[3];
    std::memset(parms, 0, sizeof parms);
    for (auto& c : parms) {
        c.dx = c.dy = 1;
        c.w = OPJ_UINT32(w);
        c.h = OPJ_UINT32(h);
        c.prec = 8;
    }
    opj_image_t* image = opj_image_create(3, parms, OPJ_CLRSPC_SRGB);
    image->x1 = OPJ_UINT32(w);
    image->y1 = OPJ_UINT32(h);
    kv::Picture p = Pattern(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                image->comps[c].data[size_t(y) * size_t(w) + size_t(x)] = p.Row(y)[x * 4 + 2 - c];
    opj_cparameters_t params;
    opj_set_default_encoder_parameters(&params);
    params.tcp_numlayers = 1;
    params.tcp_rates[0] = 0;
    params.cp_disto_alloc = 1;
    // Each level halves the picture: small pictures take fewer.
    while (params.numresolution > 1 && (std::min(w, h) >> (params.numresolution - 1)) < 4)
        --params.numresolution;
    opj_codec_t* codec = opj_create_compress(codestream ? OPJ_CODEC_J2K : OPJ_CODEC_JP2);
    opj_setup_encoder(codec, &params, image);
    opj_stream_t* stream = opj_stream_create_default_file_stream(path.c_str(), OPJ_FALSE);
    opj_start_compress(codec, image, stream);
    opj_encode(codec, stream);
    opj_end_compress(codec, stream);
    opj_stream_destroy(stream);
    opj_destroy_codec(codec);
    opj_image_destroy(image);
    return FileBytes(path);
}

std::vector<uint8_t> MakeMng(int w, int h)
{
    const std::vector<uint8_t> png = MakePng(w, h);
    std::vector<uint8_t> out = {0x8A, 'M', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // MHDR holds frame width, height, ticks per second, layer count, frame count and play time
    // (zero here), then the simplicity profile.
    std::vector<uint8_t> mhdr;
    PutBe32(mhdr, uint32_t(w));
    PutBe32(mhdr, uint32_t(h));
    PutBe32(mhdr, 1); // ticks per second
    PutBe32(mhdr, 0);
    PutBe32(mhdr, 0);
    PutBe32(mhdr, 0);
    PutBe32(mhdr, 1); // simplicity: valid, nothing else promised
    PutChunk(out, "MHDR", mhdr);
    // The PNG's chunks (after its signature) form the MNG's one picture.
    out.insert(out.end(), png.begin() + 8, png.end());
    PutChunk(out, "MEND", {});
    return out;
}

std::vector<uint8_t> MakeJbig(int w, int h)
{
    // Rows of a 1-bit plane are whole bytes: 100 pixels wide needs (100+7)/8 = 13.
    const size_t stride = (size_t(w) + 7) / 8;
    std::vector<uint8_t> bits(stride * size_t(h), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if ((x / 8 + y / 8) % 2)
                bits[size_t(y) * stride + size_t(x) / 8] |= uint8_t(0x80 >> (x % 8));
    std::vector<uint8_t> out;
    unsigned char* planes[1] = {bits.data()};
    jbg_enc_state s;
    // One plane; the encoder hands its output to the lambda in pieces, which appends them to out,
    // and jbg_enc_out runs the whole encoding.
    jbg_enc_init(&s, (unsigned long)(w), (unsigned long)(h), 1, planes,
                 [](unsigned char* start, size_t len, void* file) {
                     auto* o = static_cast<std::vector<uint8_t>*>(file);
                     o->insert(o->end(), start, start + len);
                 },
                 &out);
    jbg_enc_out(&s);
    jbg_enc_free(&s);
    return out;
}

std::vector<uint8_t> MakePsd(int w, int h, bool rleGrey)
{
    // Header: signature, version 1, six reserved bytes, channel count, height before width, 8 bits
    // per channel and colour mode 1 for grey or 3 for RGB.
    std::vector<uint8_t> out = {'8', 'B', 'P', 'S'};
    PutBe16(out, 1);
    out.insert(out.end(), 6, 0);
    PutBe16(out, rleGrey ? 1 : 3);
    PutBe32(out, uint32_t(h));
    PutBe32(out, uint32_t(w));
    PutBe16(out, 8);
    PutBe16(out, rleGrey ? 1 : 3);
    PutBe32(out, 0); // colour mode data
    PutBe32(out, 0); // image resources
    PutBe32(out, 0); // layers
    // Compression 1 is RLE, 0 raw.
    PutBe16(out, rleGrey ? 1 : 0);
    if (!rleGrey) {
        kv::Picture p = Pattern(w, h);
        // Raw data is planar: the whole red plane, then green, then blue.
        for (int c = 0; c < 3; ++c)
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    out.push_back(p.Row(y)[x * 4 + 2 - c]);
        return out;
    }
    // Each row one value repeated: PackBits runs of at most 128.
    std::vector<std::vector<uint8_t>> rows;
    for (int y = 0; y < h; ++y) {
        std::vector<uint8_t> row;
        for (int left = w; left > 0;) {
            // A repeat run of n is written as the signed count 1-n and then the value: n = 128
            // gives 0x81. A 300-wide row becomes runs of 128, 128 and 44, six bytes.
            const int n = std::min(left, 128);
            row.push_back(uint8_t(int8_t(1 - n)));
            row.push_back(uint8_t(y * 255 / std::max(1, h - 1)));
            left -= n;
        }
        rows.push_back(row);
    }
    // Every row's byte count, big-endian 16-bit, comes before any row's data.
    for (const auto& r : rows)
        PutBe16(out, uint32_t(r.size()));
    for (const auto& r : rows)
        out.insert(out.end(), r.begin(), r.end());
    return out;
}

std::vector<uint8_t> MakeRawWithPreview(int w, int h)
{
    const std::vector<uint8_t> jpeg = MakeJpeg(w, h);
    // Little-endian TIFF header, first directory at byte 8.
    std::vector<uint8_t> out = {'I', 'I', 42, 0};
    PutLe32(out, 8);
    const uint32_t entries = 4;
    // The directory is 2 bytes of count, 12 per entry and 4 of next-directory offset, so the JPEG
    // starts at 8+2+48+4 = 62.
    const uint32_t jpegAt = 8 + 2 + entries * 12 + 4;
    PutLe16(out, entries);
    auto entry = [&](uint32_t tag, uint32_t type, uint32_t value) {
        PutLe16(out, tag);
        PutLe16(out, type);
        PutLe32(out, 1);
        PutLe32(out, value);
    };
    entry(0x100, 4, 6000); // the sensor's size, not the preview's
    entry(0x101, 4, 4000);
    // 0x201 and 0x202 give the embedded JPEG's offset and length; type 4 is a 32-bit value with a
    // count of one.
    entry(0x201, 4, jpegAt);
    entry(0x202, 4, uint32_t(jpeg.size()));
    // A next-directory offset of 0 ends the chain.
    PutLe32(out, 0);
    out.insert(out.end(), jpeg.begin(), jpeg.end());
    return out;
}

std::vector<uint8_t> PngHeaderOnly(uint32_t w, uint32_t h)
{
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<uint8_t> ihdr;
    PutBe32(ihdr, w);
    PutBe32(ihdr, h);
    // 8 bits per channel, colour type 6 (RGBA), then compression, filter and interlace 0.
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    PutChunk(out, "IHDR", ihdr);
    // A little compressed data, so only the size can stop the decoder.
    PutChunk(out, "IDAT", {0x78, 0x9C, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01});
    PutChunk(out, "IEND", {});
    return out;
}

} // namespace ptest
