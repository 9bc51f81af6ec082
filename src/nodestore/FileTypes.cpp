/*
 * Builds the in-memory file-type catalogue from the constant rows below and answers type questions
 * from it. InitFileFormats runs once. It calls BuildFileFormats, which fills the category slots
 * and the code-indexed type table, and SetFileFormat also files each code under its category and
 * into the photo or video list. It then fills the scan-type name table from the type rows and the
 * structure names. The lookups read these globals. Before InitFileFormats the tables are empty, so
 * the name lookup returns FILE_TYPE_UNKNOWN and the photo test returns 0.
 */
#include "nodestore/FileTypes.h"

#include "config/CfgTable.h"
#include "config/ResourcePackage.h"
#include "config/EngineOptions.h"

#include <algorithm>

std::vector<FileFormatGroup> g_FileCategories;
std::vector<FileFormatInfo> g_FileTypes;
std::vector<int32_t> g_PhotoTypeIds;
std::vector<int32_t> g_VideoTypeIds;
std::vector<WString> g_ScanTypeNames;
// Nonzero once InitFileFormats has run; later calls return at once without rebuilding anything.
int32_t g_FileFormatsReady = 0;

namespace {

// One catalogue row. The description is stored exactly as written, while ext is replaced by its
// language text only for byLang rows.
struct TypeRow {
    int32_t category;
    int32_t code;
    const char16_t* ext;     // primary extension, or a language key (byLang)
    const char16_t* extList; // nullptr: the primary extension alone
    const char16_t* description;
    bool byLang = false;     // ext is the language key of the merged types
};

// Registration order within a category is the order of these rows; it
// decides the order of the category's type ids and of the photo and video
// lists.
constexpr TypeRow kTypeRows[] = {
    // Documents
    {CATEGORY_DOCUMENT, FT_DOCX, u"docx", nullptr, u"Word 2007+ document"},
    {CATEGORY_DOCUMENT, FT_XLSX, u"xlsx", nullptr, u"Excel 2007+ workbook"},
    {CATEGORY_DOCUMENT, FT_DOC, u"doc", u"doc;wps", u"MS Office Word 或 WPS Office WPS 文档"},
    {CATEGORY_DOCUMENT, FT_PUB, u"pub", nullptr, u"Publisher document"},
    {CATEGORY_DOCUMENT, FT_PDF, u"pdf", u"pdf;ai", u"PDF document"},
    {CATEGORY_DOCUMENT, FT_XLS, u"xls", u"xls;et", u"Excel or WPS spreadsheet"},
    {CATEGORY_DOCUMENT, FT_RTF, u"rtf", nullptr, u"Rich Text document"},
    {CATEGORY_DOCUMENT, FT_CHM, u"chm", nullptr, u"Compiled HTML help"},
    {CATEGORY_DOCUMENT, FT_MHT, u"mht", nullptr, u"Web archive"},
    {CATEGORY_DOCUMENT, FT_HLP, u"hlp", nullptr, u"Windows help"},
    {CATEGORY_DOCUMENT, FT_TXT, u"txt", nullptr, u"Text file"},
    {CATEGORY_DOCUMENT, FT_H, u"h", nullptr, u"C/C++ header"},
    {CATEGORY_DOCUMENT, FT_C, u"c", nullptr, u"C source"},
    {CATEGORY_DOCUMENT, FT_CPP, u"cpp", nullptr, u"C++ source"},
    {CATEGORY_DOCUMENT, FT_WORD_GROUP, u"WordDoc", u"doc;wps", u"MS Office Word 或 WPS Office WPS 文档", true},
    {CATEGORY_DOCUMENT, FT_EXCEL_GROUP, u"ExcelDoc", u"xls;xlsx;et", u"Excel or WPS spreadsheet", true},
    {CATEGORY_DOCUMENT, FT_PPT_GROUP, u"PptDoc", u"ppt;pptx;pps;dps", u"PowerPoint or WPS presentation", true},
    {CATEGORY_DOCUMENT, FT_JAVA, u"java", nullptr, u"Java source"},
    {CATEGORY_DOCUMENT, FT_PHP, u"php", nullptr, u"PHP script"},
    {CATEGORY_DOCUMENT, FT_PPTX, u"pptx", nullptr, u"PowerPoint 2007+ presentation"},
    {CATEGORY_DOCUMENT, FT_PPT, u"ppt", u"ppt;pps;dps", u"PowerPoint presentation"},
    {CATEGORY_DOCUMENT, FT_ONE, u"one", nullptr, u"OneNote notebook"},
    {CATEGORY_DOCUMENT, FT_VSD, u"vsd", nullptr, u"Visio drawing"},
    {CATEGORY_DOCUMENT, FT_MPP, u"mpp", nullptr, u"Project plan"},
    {CATEGORY_DOCUMENT, FT_P65, u"p65", nullptr, u"PageMaker document"},
    {CATEGORY_DOCUMENT, FT_XPS, u"xps", nullptr, u"XPS document"},
    {CATEGORY_DOCUMENT, FT_RPT, u"rpt", nullptr, u"Crystal Reports report"},
    // Photos
    {CATEGORY_PHOTO, FT_JPG, u"jpg", nullptr, u"JPEG photo"},
    {CATEGORY_PHOTO, FT_TIF, u"tif", nullptr, u"TIFF image"},
    {CATEGORY_PHOTO, FT_CR2, u"cr2", nullptr, u"Canon RAW photo"},
    {CATEGORY_PHOTO, FT_DNG, u"dng", nullptr, u"Digital negative"},
    {CATEGORY_PHOTO, FT_RAW, u"raw", nullptr, u"RAW photo"},
    {CATEGORY_PHOTO, FT_RAF, u"raf", nullptr, u"Fujifilm RAW photo"},
    {CATEGORY_PHOTO, FT_ARW, u"arw", nullptr, u"Sony RAW photo"},
    {CATEGORY_PHOTO, FT_ORF, u"orf", nullptr, u"Olympus RAW photo"},
    {CATEGORY_PHOTO, FT_SR2, u"sr2", nullptr, u"Sony SR2 RAW photo"},
    {CATEGORY_PHOTO, FT_NEF, u"nef", nullptr, u"Nikon RAW photo"},
    {CATEGORY_PHOTO, FT_PEF, u"pef", nullptr, u"Pentax RAW photo"},
    {CATEGORY_PHOTO, FT_MEF, u"mef", nullptr, u"Mamiya RAW photo"},
    {CATEGORY_PHOTO, FT_CRW, u"crw", nullptr, u"Canon CRW RAW photo"},
    {CATEGORY_PHOTO, FT_X3F, u"x3f", nullptr, u"Sigma RAW photo"},
    {CATEGORY_PHOTO, FT_CAMERA_PHOTO, u"相机照片", nullptr, u"照片"},
    // Audio
    {CATEGORY_AUDIO, FT_MP3, u"mp3", nullptr, u"MP3 audio"},
    {CATEGORY_AUDIO, FT_WAV, u"wav", nullptr, u"WAVE audio"},
    {CATEGORY_AUDIO, FT_APE, u"ape", nullptr, u"Monkey's Audio"},
    {CATEGORY_AUDIO, FT_WMA, u"wma", nullptr, u"Windows Media audio"},
    {CATEGORY_AUDIO, FT_MID, u"mid", nullptr, u"MIDI music"},
    {CATEGORY_AUDIO, FT_OGG, u"ogg", nullptr, u"Ogg audio"},
    {CATEGORY_AUDIO, FT_RA, u"ra", nullptr, u"RealAudio"},
    {CATEGORY_AUDIO, FT_M4A, u"m4a", u"m4a;m4r", u"MPEG-4 audio"},
    {CATEGORY_AUDIO, FT_RAM, u"ram", nullptr, u"RealAudio metadata"},
    {CATEGORY_AUDIO, FT_AMR, u"amr", nullptr, u"AMR voice"},
    {CATEGORY_AUDIO, FT_AU, u"au", nullptr, u"Sun audio"},
    {CATEGORY_AUDIO, FT_AIF, u"aif", u"aif;afc;aiff", u"AIFF audio"},
    {CATEGORY_AUDIO, FT_MMF, u"mmf", nullptr, u"Synthetic music mobile audio"},
    // Video
    {CATEGORY_VIDEO, FT_AVI, u"avi", nullptr, u"AVI video"},
    {CATEGORY_VIDEO, FT_MPG, u"mpg", u"mpg;mpeg;vob;m2v;h264", u"MPEG video"},
    {CATEGORY_VIDEO, FT_MP4, u"mp4", nullptr, u"MPEG-4 video"},
    {CATEGORY_VIDEO, FT_M4V, u"m4v", nullptr, u"iTunes video"},
    {CATEGORY_VIDEO, FT_MOV, u"mov", nullptr, u"QuickTime video"},
    {CATEGORY_VIDEO, FT_RMVB, u"rmvb", u"rmvb;rm", u"RealMedia video"},
    {CATEGORY_VIDEO, FT_3GP, u"3gp", nullptr, u"3GPP video"},
    {CATEGORY_VIDEO, FT_MKV, u"mkv", u"mkv;webm;mka", u"Matroska video"},
    {CATEGORY_VIDEO, FT_FLV, u"flv", u"flv;f4v", u"Flash video"},
    {CATEGORY_VIDEO, FT_MTS, u"mts", u"mts;m2ts;m2t;ts;tp;mt2s", u"AVCHD video"},
    {CATEGORY_VIDEO, FT_M2T, u"m2t", u"m2t;m2ts;m2t;ts;tp;mt2s", u"MPEG transport stream"},
    {CATEGORY_VIDEO, FT_3G2, u"3g2", nullptr, u"3GPP2 video"},
    {CATEGORY_VIDEO, FT_WMV, u"wmv", u"wmv;asf", u"Windows Media video"},
    {CATEGORY_VIDEO, FT_MXF, u"mxf", nullptr, u"Material Exchange Format video"},
    {CATEGORY_VIDEO, FT_WTV, u"wtv", nullptr, u"Windows recorded TV"},
    {CATEGORY_VIDEO, FT_FLA, u"fla", nullptr, u"Flash project"},
    {CATEGORY_VIDEO, FT_SWI, u"swi", nullptr, u"SWiSH project"},
    {CATEGORY_VIDEO, FT_WRF, u"wrf", nullptr, u"WebEx recording"},
    // Other images
    {CATEGORY_IMAGE, FT_BMP, u"bmp", nullptr, u"Bitmap image"},
    {CATEGORY_IMAGE, FT_GIF, u"gif", nullptr, u"GIF image"},
    {CATEGORY_IMAGE, FT_PNG, u"png", nullptr, u"PNG image"},
    {CATEGORY_IMAGE, FT_ICO, u"ico", nullptr, u"Icon"},
    {CATEGORY_IMAGE, FT_PSD, u"psd", nullptr, u"Photoshop image"},
    {CATEGORY_IMAGE, FT_DWG, u"dwg", nullptr, u"AutoCAD drawing"},
    {CATEGORY_IMAGE, FT_ANI, u"ani", nullptr, u"Animated cursor"},
    {CATEGORY_IMAGE, FT_WMF, u"wmf", nullptr, u"Windows metafile"},
    {CATEGORY_IMAGE, FT_AI, u"ai", nullptr, u"Illustrator drawing"},
    {CATEGORY_IMAGE, FT_ABR, u"abr", nullptr, u"Photoshop brush"},
    {CATEGORY_IMAGE, FT_MAX, u"max", nullptr, u"3ds Max scene"},
    {CATEGORY_IMAGE, FT_CDR, u"cdr", nullptr, u"CorelDRAW drawing"},
    {CATEGORY_IMAGE, FT_EPS, u"eps", nullptr, u"Encapsulated PostScript"},
    {CATEGORY_IMAGE, FT_DXF, u"dxf", nullptr, u"Drawing exchange file"},
    {CATEGORY_IMAGE, FT_MB, u"mb", nullptr, u"Maya scene"},
    {CATEGORY_IMAGE, FT_PSP, u"psp", nullptr, u"Paint Shop Pro image"},
    {CATEGORY_IMAGE, FT_DGN, u"dgn", nullptr, u"MicroStation design"},
    {CATEGORY_IMAGE, FT_EXB, u"exb", nullptr, u"Exposure brush"},
    {CATEGORY_IMAGE, FT_JNB, u"jnb", nullptr, u"Paint Shop Pro browser cache"},
    {CATEGORY_IMAGE, FT_DCD, u"dcd", nullptr, u"DesignCAD drawing"},
    {CATEGORY_IMAGE, FT_QCD, u"qcd", nullptr, u"QuickCAD drawing"},
    {CATEGORY_IMAGE, FT_TCW, u"tcw", nullptr, u"TurboCAD drawing"},
    {CATEGORY_IMAGE, FT_QXP, u"qxp", nullptr, u"QuarkXPress document"},
    {CATEGORY_IMAGE, FT_QPT, u"qpt", nullptr, u"QuarkXPress template"},
    {CATEGORY_IMAGE, FT_SDR, u"sdr", u"sdr;sdt", u"SmartDraw drawing"},
    {CATEGORY_IMAGE, FT_PZF, u"pzf", nullptr, u"PhotoZoom file"},
    {CATEGORY_IMAGE, FT_EMF, u"emf", nullptr, u"Enhanced metafile"},
    {CATEGORY_IMAGE, FT_OCI, u"oci", nullptr, u"OCI image"},
    {CATEGORY_IMAGE, FT_ICC, u"icc", nullptr, u"Colour profile"},
    {CATEGORY_IMAGE, FT_PCB, u"pcb", nullptr, u"Printed circuit board design"},
    {CATEGORY_IMAGE, FT_TPF, u"tpf", nullptr, u"TPF image"},
    {CATEGORY_IMAGE, FT_GJD, u"gjd", nullptr, u"GJD drawing"},
    {CATEGORY_IMAGE, FT_VFB, u"vfb", nullptr, u"FontLab font source"},
    {CATEGORY_IMAGE, FT_SLDPRT, u"sldprt", nullptr, u"SolidWorks part"},
    // Archives
    {CATEGORY_ZIPFILE, FT_ZIP, u"zip", nullptr, u"ZIP archive"},
    {CATEGORY_ZIPFILE, FT_RAR, u"rar", nullptr, u"RAR archive"},
    {CATEGORY_ZIPFILE, FT_7Z, u"7z", nullptr, u"7-Zip archive"},
    {CATEGORY_ZIPFILE, FT_CAB, u"cab", nullptr, u"Cabinet archive"},
    {CATEGORY_ZIPFILE, FT_TAR, u"tar", nullptr, u"Tape archive"},
    {CATEGORY_ZIPFILE, FT_ISO, u"iso", nullptr, u"Disc image"},
    {CATEGORY_ZIPFILE, FT_GHO, u"gho", nullptr, u"Ghost image"},
    // Other files
    {CATEGORY_OTHER, FT_MDB, u"mdb", nullptr, u"Access database"},
    {CATEGORY_OTHER, FT_JAR, u"jar", nullptr, u"Java archive"},
    {CATEGORY_OTHER, FT_CLASS, u"class", nullptr, u"Java class"},
    {CATEGORY_OTHER, FT_ACCDB, u"accdb", nullptr, u"Access 2007+ database"},
    {CATEGORY_OTHER, FT_EXE, u"exe", nullptr, u"Program"},
    {CATEGORY_OTHER, FT_HTML, u"html", nullptr, u"Web page"},
    {CATEGORY_OTHER, FT_XML, u"xml", nullptr, u"XML document"},
    {CATEGORY_OTHER, FT_DSW, u"dsw", nullptr, u"Visual C++ workspace"},
    {CATEGORY_OTHER, FT_SLN, u"sln", nullptr, u"Visual Studio solution"},
    {CATEGORY_OTHER, FT_MCB, u"mcb", nullptr, u"Memory card backup"},
    {CATEGORY_OTHER, FT_JS, u"js", nullptr, u"JavaScript"},
    {CATEGORY_OTHER, FT_CSS, u"css", nullptr, u"Style sheet"},
};

struct CategoryRow {
    int32_t id;
    const char* langKey;
};
// The category slots these ids name receive a language-text name; any other slot keeps the name
// "XXX".
constexpr CategoryRow kCategoryRows[] = {
    {CATEGORY_DOCUMENT, "Document"}, {CATEGORY_PHOTO, "Photo"},  {CATEGORY_IMAGE, "Image"},
    {CATEGORY_AUDIO, "Audio"},       {CATEGORY_VIDEO, "Video"},  {CATEGORY_ZIPFILE, "ZipFile"},
    {CATEGORY_OTHER, "Other"},
};

struct StructName {
    int code;
    const char16_t* name;
};
constexpr StructName kStructNames[] = {
    {STRUCT_MBR, u"MBR"},
    {STRUCT_EBR, u"EBR"},
    {STRUCT_NTFS_DBR, u"NTFS DBR"},
    {STRUCT_FILE_RECORD, u"FILE RECORD"},
    {STRUCT_DIR_ENTRY, u"DIR ENTRY"},
    {STRUCT_FAT16_DBR, u"FAT16 DBR"},
    {STRUCT_FAT32_DBR, u"FAT32 DBR"},
    {STRUCT_FAT32_FAT_TABLE, u"FAT32 FAT Table"},
    {STRUCT_EXFAT_DBR, u"EXFAT DBR"},
    {STRUCT_EXFAT_DIR_ENTRY, u"Exfat dir entry"},
};

// Folds only ASCII A to Z; every other character compares exactly.
char16_t FoldAscii(char16_t c)
{
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
}

// Lengths are compared first, so "jpg" and "jpeg" differ at once; "JPG" and "jpg" are equal.
bool EqualNoCase(WStringView a, WStringView b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i]))
            return false;
    return true;
}

// Fills each code slot that no row claims. Only primaryExt is set, and every other field keeps
// FileFormatInfo's defaults.
FileFormatInfo PlaceholderType()
{
    FileFormatInfo t;
    t.primaryExt = u"XXX";
    return t;
}

} // namespace

// Resets the slot with index id, where at() throws std::out_of_range for an id outside the slots
// BuildFileFormats made. The group starts selected and its type list is emptied so SetFileFormat
// can refill it.
void SetFileFormatGroup(int32_t id, const WString& name)
{
    FileFormatGroup& g = g_FileCategories.at(static_cast<size_t>(id));
    g.id = id;
    g.name = name;
    g.selected = 1;
    g.typeIds.clear();
}

// Writes the row at index typeId, where at() throws for a code past 176, and appends the code to
// its category's list. Photo and video codes also go to g_PhotoTypeIds or g_VideoTypeIds. A second
// call for one code overwrites the row but appends the code again; BuildFileFormats clearing the
// lists first is what keeps them free of duplicates.
void SetFileFormat(int32_t category, int32_t typeId, const WString& primaryExt,
                   const char16_t* extList, const WString& description)
{
    FileFormatInfo& t = g_FileTypes.at(static_cast<size_t>(typeId));
    t.category = category;
    t.typeId = typeId;
    t.description = description;
    t.primaryExt = primaryExt;
    // A null extList means the primary extension alone: "jpg" gets "jpg", while the MPG row keeps
    // its five-extension list.
    t.extList = extList ? WString(extList) : primaryExt;
    t.selected = 1;
    g_FileCategories.at(static_cast<size_t>(category)).typeIds.push_back(typeId);
    if (category == CATEGORY_PHOTO)
        g_PhotoTypeIds.push_back(typeId);
    else if (category == CATEGORY_VIDEO)
        g_VideoTypeIds.push_back(typeId);
}

// Rebuilds all four lists from scratch. The order of kTypeRows sets the order of each category's
// type ids and of the photo and video lists.
void BuildFileFormats()
{
    g_FileCategories.clear();
    g_FileTypes.clear();
    g_PhotoTypeIds.clear();
    g_VideoTypeIds.clear();

    g_FileCategories.resize(CATEGORY_SLOT_COUNT);
    for (FileFormatGroup& g : g_FileCategories)
        g.name = u"XXX";
    for (const CategoryRow& c : kCategoryRows)
        SetFileFormatGroup(c.id, GetLangText(kv::W(c.langKey)));

    // All 177 code slots start as placeholders, so codes no row names, such as 0 to 35 or
    // FT_RIFF's 147, still index safely.
    g_FileTypes.resize(FILE_TYPE_COUNT, PlaceholderType());
    for (const TypeRow& r : kTypeRows) {
        // Merged group rows take their extension from the language text of their key, so that
        // extension is whatever the language file gives and may be empty.
        WString ext = r.byLang ? GetLangText(WString(r.ext)) : WString(r.ext);
        SetFileFormat(r.category, r.code, ext, r.extList, r.description);
    }
}

int InitFileFormats()
{
    // The flag is set before the build, so a call that arrives while the build is running returns
    // 1 without waiting.
    if (g_FileFormatsReady)
        return 1;
    g_FileFormatsReady = 1;
    BuildFileFormats();
    // Codes nothing names keep "***". Among them are 177 to 220, including the video-fragment
    // kinds 200 to 209, and STRUCT_FAT_DIR and STRUCT_GPT_HEADER, which kStructNames leaves out.
    g_ScanTypeNames.assign(SCAN_TYPE_NAME_COUNT, u"***");
    // Every row writes its name, placeholders included: entry 0 becomes "XXX".
    for (int code = FILE_TYPE_FIRST; code <= FILE_TYPE_LAST; ++code) {
        const FileFormatInfo& t = g_FileTypes[static_cast<size_t>(code)];
        // A real row writes at its own code, for example "jpg" at 46; a group row writes its
        // language text.
        g_ScanTypeNames.at(static_cast<size_t>(t.typeId)) = t.primaryExt;
    }
    for (const StructName& s : kStructNames)
        g_ScanTypeNames[static_cast<size_t>(s.code)] = s.name;
    return 1;
}

// With all set, the whole table is copied, placeholders 0 to 35 included. Otherwise the copy holds
// codes 36 to 176 in code order, so placeholders inside that range, such as 147, are copied too.
void CopyFileFormats(std::vector<FileFormatInfo>& dest, int32_t all)
{
    if (all) {
        dest = g_FileTypes;
        return;
    }
    dest.clear();
    for (int code = FILE_TYPE_FIRST; code <= FILE_TYPE_LAST && code < static_cast<int>(g_FileTypes.size());
         ++code)
        dest.push_back(g_FileTypes[static_cast<size_t>(code)]);
}

// Matches only the primary extension, not extList, and codes are scanned upward so the lowest
// matching code wins. "Photo.JPG" gives "JPG", which matches code 46, while "song.m4r" stays
// unknown because "m4r" is only in an extList.
int32_t GetTypeIdByFileName(WStringView name)
{
    if (name.empty())
        return FILE_TYPE_UNKNOWN;
    size_t dot = name.rfind(u'.');
    // Uses the last dot, so "a.tar.gz" is tested as "gz". A leading dot, as in ".profile", or no
    // dot at all gives FILE_TYPE_UNKNOWN.
    if (dot == WStringView::npos || dot == 0)
        return FILE_TYPE_UNKNOWN;
    WStringView ext = name.substr(dot + 1);
    // Bounded by the table size, so the function returns FILE_TYPE_UNKNOWN before the catalogue is
    // built.
    const size_t rows = std::min<size_t>(g_FileTypes.size(), FILE_TYPE_LAST + 1);
    for (size_t code = FILE_TYPE_FIRST; code < rows; ++code) {
        const FileFormatInfo& t = g_FileTypes[code];
        // Placeholder rows carry "XXX" with type id 0 (a file "a.xxx" must not
        // be typed 0), and a merged type whose language text is missing has
        // an empty extension that must not type "name." files.
        if (t.typeId != 0 && !t.primaryExt.empty() && EqualNoCase(t.primaryExt, ext))
            return t.typeId;
    }
    return FILE_TYPE_UNKNOWN;
}

int32_t GetTypeIdByFileName(const char16_t* name)
{
    if (!name)
        return FILE_TYPE_UNKNOWN;
    return GetTypeIdByFileName(WStringView(name));
}

// A linear search of the list SetFileFormat fills, so it covers every photo-category row including
// FT_CAMERA_PHOTO; it returns 1 or 0.
int32_t IsPhotoType(int32_t typeId)
{
    return std::find(g_PhotoTypeIds.begin(), g_PhotoTypeIds.end(), typeId) != g_PhotoTypeIds.end()
               ? 1
               : 0;
}

// A fixed set of image codes from other categories, plus every photo code.
int32_t IsPictureType(int32_t typeId)
{
    switch (typeId) {
    case FT_PNG: case FT_GIF: case FT_JPG: case FT_PSD: case FT_BMP: case FT_WMF: case FT_ANI: case FT_EMF: case FT_ICO:
        return 1;
    default:
        return IsPhotoType(typeId);
    }
}

namespace {

// Only the last two decimal digits of the product code count. Outside video mode, and unless those
// digits are 5 or 6, every type is kept. Otherwise only photo and video types are kept.
int32_t KeptInFragMode(int32_t typeId, int32_t productCode, bool videoMode)
{
    // Taken as unsigned before the remainder, so codes 106 and 206 both give 6.
    const uint32_t product = static_cast<uint32_t>(productCode) % 100u;
    if (!videoMode && product != 5 && product != 6)
        return 1;
    if (IsPhotoType(typeId))
        return 1;
    return std::find(g_VideoTypeIds.begin(), g_VideoTypeIds.end(), typeId) != g_VideoTypeIds.end()
               ? 1
               : 0;
}

} // namespace

// Uses the options passed in, including their product code, rather than the current ones.
int32_t IsFragModeType(int32_t typeId, const kv::EngineOptions& options)
{
    return KeptInFragMode(typeId, options.productCode, options.movFragRecovery || options.mtsFragRecovery);
}

// Reads the options in force now and the product code from GetProductCode.
int32_t IsFragModeType(int32_t typeId)
{
    const auto options = kv::EngineOptionsNow();
    return KeptInFragMode(typeId, GetProductCode(), options->movFragRecovery || options->mtsFragRecovery);
}

// A fixed set plus the contiguous codes FT_H to FT_CSS (165 to 171). FT_TXT is listed on its own,
// and 162 to 164 (ICO, XML, RTF) return 0.
int32_t IsHeaderCheckedType(int32_t typeId)
{
    switch (typeId) {
    case FT_PDF: case FT_MHT: case FT_PNG: case FT_GIF: case FT_JPG: case FT_CR2: case FT_HTML: case FT_TXT:
        return 1;
    default:
        return (typeId >= FT_H && typeId <= FT_CSS) ? 1 : 0;
    }
}
