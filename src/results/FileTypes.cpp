/*
 * Builds the process-wide tables of file categories and file types from the constant rows below,
 * and answers type questions from them. BuildFileFormats resets the category and type slots, fills
 * unregistered ones with placeholders named "XXX" and registers each row. Registering a row also
 * appends its id to its category's list and, for photos and videos, to the photo or video list.
 * InitFileFormats runs the build once and then derives g_ScanTypeNames, a short name for each scan
 * code. GetTypeIdByFileName and IsPhotoType read these tables, so they find nothing before the
 * first build.
 */
#include "results/FileTypes.h"

#include "config/CfgTable.h"
#include "config/ResourcePackage.h"

#include <algorithm>

std::vector<FileFormatGroup> g_FileCategories;
std::vector<FileFormatInfo> g_FileTypes;
std::vector<int32_t> g_PhotoTypeIds;
std::vector<int32_t> g_VideoTypeIds;
std::vector<WString> g_ScanTypeNames;
int32_t g_FileFormatsReady = 0;

namespace {

// One type to register: its category slot, its type id (the index of its slot in g_FileTypes), the
// primary extension used for display and name matching, the fuller list kept in extList, and the
// description.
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
    {CATEGORY_DOCUMENT, 37, u"docx", nullptr, u"Word 2007+ document"},
    {CATEGORY_DOCUMENT, 38, u"xlsx", nullptr, u"Excel 2007+ workbook"},
    {CATEGORY_DOCUMENT, 36, u"doc", u"doc;wps", u"MS Office Word 或 WPS Office WPS 文档"},
    {CATEGORY_DOCUMENT, 42, u"pub", nullptr, u"Publisher document"},
    {CATEGORY_DOCUMENT, 40, u"pdf", u"pdf;ai", u"PDF document"},
    {CATEGORY_DOCUMENT, 87, u"xls", u"xls;et", u"Excel or WPS spreadsheet"},
    {CATEGORY_DOCUMENT, 164, u"rtf", nullptr, u"Rich Text document"},
    {CATEGORY_DOCUMENT, 39, u"chm", nullptr, u"Compiled HTML help"},
    {CATEGORY_DOCUMENT, 43, u"mht", nullptr, u"Web archive"},
    {CATEGORY_DOCUMENT, 41, u"hlp", nullptr, u"Windows help"},
    {CATEGORY_DOCUMENT, 161, u"txt", nullptr, u"Text file"},
    {CATEGORY_DOCUMENT, 165, u"h", nullptr, u"C/C++ header"},
    {CATEGORY_DOCUMENT, 166, u"c", nullptr, u"C source"},
    {CATEGORY_DOCUMENT, 167, u"cpp", nullptr, u"C++ source"},
    {CATEGORY_DOCUMENT, 172, u"WordDoc", u"doc;wps", u"MS Office Word 或 WPS Office WPS 文档", true},
    {CATEGORY_DOCUMENT, 173, u"ExcelDoc", u"xls;xlsx;et", u"Excel or WPS spreadsheet", true},
    {CATEGORY_DOCUMENT, 174, u"PptDoc", u"ppt;pptx;pps;dps", u"PowerPoint or WPS presentation", true},
    {CATEGORY_DOCUMENT, 168, u"java", nullptr, u"Java source"},
    {CATEGORY_DOCUMENT, 169, u"php", nullptr, u"PHP script"},
    {CATEGORY_DOCUMENT, 89, u"pptx", nullptr, u"PowerPoint 2007+ presentation"},
    {CATEGORY_DOCUMENT, 90, u"ppt", u"ppt;pps;dps", u"PowerPoint presentation"},
    {CATEGORY_DOCUMENT, 97, u"one", nullptr, u"OneNote notebook"},
    {CATEGORY_DOCUMENT, 96, u"vsd", nullptr, u"Visio drawing"},
    {CATEGORY_DOCUMENT, 91, u"mpp", nullptr, u"Project plan"},
    {CATEGORY_DOCUMENT, 93, u"p65", nullptr, u"PageMaker document"},
    {CATEGORY_DOCUMENT, 94, u"xps", nullptr, u"XPS document"},
    {CATEGORY_DOCUMENT, 95, u"rpt", nullptr, u"Crystal Reports report"},
    // Photos
    {CATEGORY_PHOTO, 46, u"jpg", nullptr, u"JPEG photo"},
    {CATEGORY_PHOTO, 51, u"tif", nullptr, u"TIFF image"},
    {CATEGORY_PHOTO, 49, u"cr2", nullptr, u"Canon RAW photo"},
    {CATEGORY_PHOTO, 52, u"dng", nullptr, u"Digital negative"},
    {CATEGORY_PHOTO, 50, u"raw", nullptr, u"RAW photo"},
    {CATEGORY_PHOTO, 144, u"raf", nullptr, u"Fujifilm RAW photo"},
    {CATEGORY_PHOTO, 103, u"arw", nullptr, u"Sony RAW photo"},
    {CATEGORY_PHOTO, 104, u"orf", nullptr, u"Olympus RAW photo"},
    {CATEGORY_PHOTO, 101, u"sr2", nullptr, u"Sony SR2 RAW photo"},
    {CATEGORY_PHOTO, 92, u"nef", nullptr, u"Nikon RAW photo"},
    {CATEGORY_PHOTO, 98, u"pef", nullptr, u"Pentax RAW photo"},
    {CATEGORY_PHOTO, 102, u"mef", nullptr, u"Mamiya RAW photo"},
    {CATEGORY_PHOTO, 99, u"crw", nullptr, u"Canon CRW RAW photo"},
    {CATEGORY_PHOTO, 100, u"x3f", nullptr, u"Sigma RAW photo"},
    {CATEGORY_PHOTO, 175, u"相机照片", nullptr, u"照片"},
    // Audio
    {CATEGORY_AUDIO, 54, u"mp3", nullptr, u"MP3 audio"},
    {CATEGORY_AUDIO, 53, u"wav", nullptr, u"WAVE audio"},
    {CATEGORY_AUDIO, 56, u"ape", nullptr, u"Monkey's Audio"},
    {CATEGORY_AUDIO, 59, u"wma", nullptr, u"Windows Media audio"},
    {CATEGORY_AUDIO, 57, u"mid", nullptr, u"MIDI music"},
    {CATEGORY_AUDIO, 55, u"ogg", nullptr, u"Ogg audio"},
    {CATEGORY_AUDIO, 58, u"ra", nullptr, u"RealAudio"},
    {CATEGORY_AUDIO, 69, u"m4a", u"m4a;m4r", u"MPEG-4 audio"},
    {CATEGORY_AUDIO, 65, u"ram", nullptr, u"RealAudio metadata"},
    {CATEGORY_AUDIO, 70, u"amr", nullptr, u"AMR voice"},
    {CATEGORY_AUDIO, 105, u"au", nullptr, u"Sun audio"},
    {CATEGORY_AUDIO, 106, u"aif", u"aif;afc;aiff", u"AIFF audio"},
    {CATEGORY_AUDIO, 107, u"mmf", nullptr, u"Synthetic music mobile audio"},
    // Video
    {CATEGORY_VIDEO, 73, u"avi", nullptr, u"AVI video"},
    {CATEGORY_VIDEO, 82, u"mpg", u"mpg;mpeg;vob;m2v;h264", u"MPEG video"},
    {CATEGORY_VIDEO, 72, u"mp4", nullptr, u"MPEG-4 video"},
    {CATEGORY_VIDEO, 71, u"m4v", nullptr, u"iTunes video"},
    {CATEGORY_VIDEO, 67, u"mov", nullptr, u"QuickTime video"},
    {CATEGORY_VIDEO, 66, u"rmvb", u"rmvb;rm", u"RealMedia video"},
    {CATEGORY_VIDEO, 68, u"3gp", nullptr, u"3GPP video"},
    {CATEGORY_VIDEO, 86, u"mkv", u"mkv;webm;mka", u"Matroska video"},
    {CATEGORY_VIDEO, 64, u"flv", u"flv;f4v", u"Flash video"},
    {CATEGORY_VIDEO, 88, u"mts", u"mts;m2ts;m2t;ts;tp;mt2s", u"AVCHD video"},
    {CATEGORY_VIDEO, 143, u"m2t", u"m2t;m2ts;m2t;ts;tp;mt2s", u"MPEG transport stream"},
    {CATEGORY_VIDEO, 109, u"3g2", nullptr, u"3GPP2 video"},
    {CATEGORY_VIDEO, 108, u"wmv", u"wmv;asf", u"Windows Media video"},
    {CATEGORY_VIDEO, 114, u"mxf", nullptr, u"Material Exchange Format video"},
    {CATEGORY_VIDEO, 113, u"wtv", nullptr, u"Windows recorded TV"},
    {CATEGORY_VIDEO, 112, u"fla", nullptr, u"Flash project"},
    {CATEGORY_VIDEO, 111, u"swi", nullptr, u"SWiSH project"},
    {CATEGORY_VIDEO, 110, u"wrf", nullptr, u"WebEx recording"},
    // Other images
    {CATEGORY_IMAGE, 48, u"bmp", nullptr, u"Bitmap image"},
    {CATEGORY_IMAGE, 45, u"gif", nullptr, u"GIF image"},
    {CATEGORY_IMAGE, 44, u"png", nullptr, u"PNG image"},
    {CATEGORY_IMAGE, 162, u"ico", nullptr, u"Icon"},
    {CATEGORY_IMAGE, 47, u"psd", nullptr, u"Photoshop image"},
    {CATEGORY_IMAGE, 75, u"dwg", nullptr, u"AutoCAD drawing"},
    {CATEGORY_IMAGE, 85, u"ani", nullptr, u"Animated cursor"},
    {CATEGORY_IMAGE, 76, u"wmf", nullptr, u"Windows metafile"},
    {CATEGORY_IMAGE, 83, u"ai", nullptr, u"Illustrator drawing"},
    {CATEGORY_IMAGE, 116, u"abr", nullptr, u"Photoshop brush"},
    {CATEGORY_IMAGE, 117, u"max", nullptr, u"3ds Max scene"},
    {CATEGORY_IMAGE, 118, u"cdr", nullptr, u"CorelDRAW drawing"},
    {CATEGORY_IMAGE, 146, u"eps", nullptr, u"Encapsulated PostScript"},
    {CATEGORY_IMAGE, 119, u"dxf", nullptr, u"Drawing exchange file"},
    {CATEGORY_IMAGE, 120, u"mb", nullptr, u"Maya scene"},
    {CATEGORY_IMAGE, 121, u"psp", nullptr, u"Paint Shop Pro image"},
    {CATEGORY_IMAGE, 122, u"dgn", nullptr, u"MicroStation design"},
    {CATEGORY_IMAGE, 123, u"exb", nullptr, u"Exposure brush"},
    {CATEGORY_IMAGE, 124, u"jnb", nullptr, u"Paint Shop Pro browser cache"},
    {CATEGORY_IMAGE, 125, u"dcd", nullptr, u"DesignCAD drawing"},
    {CATEGORY_IMAGE, 126, u"qcd", nullptr, u"QuickCAD drawing"},
    {CATEGORY_IMAGE, 127, u"tcw", nullptr, u"TurboCAD drawing"},
    {CATEGORY_IMAGE, 128, u"qxp", nullptr, u"QuarkXPress document"},
    {CATEGORY_IMAGE, 129, u"qpt", nullptr, u"QuarkXPress template"},
    {CATEGORY_IMAGE, 130, u"sdr", u"sdr;sdt", u"SmartDraw drawing"},
    {CATEGORY_IMAGE, 131, u"pzf", nullptr, u"PhotoZoom file"},
    {CATEGORY_IMAGE, 132, u"emf", nullptr, u"Enhanced metafile"},
    {CATEGORY_IMAGE, 133, u"oci", nullptr, u"OCI image"},
    {CATEGORY_IMAGE, 134, u"icc", nullptr, u"Colour profile"},
    {CATEGORY_IMAGE, 135, u"pcb", nullptr, u"Printed circuit board design"},
    {CATEGORY_IMAGE, 136, u"tpf", nullptr, u"TPF image"},
    {CATEGORY_IMAGE, 137, u"gjd", nullptr, u"GJD drawing"},
    {CATEGORY_IMAGE, 138, u"vfb", nullptr, u"FontLab font source"},
    {CATEGORY_IMAGE, 139, u"sldprt", nullptr, u"SolidWorks part"},
    // Archives
    {CATEGORY_ZIPFILE, 61, u"zip", nullptr, u"ZIP archive"},
    {CATEGORY_ZIPFILE, 62, u"rar", nullptr, u"RAR archive"},
    {CATEGORY_ZIPFILE, 60, u"7z", nullptr, u"7-Zip archive"},
    {CATEGORY_ZIPFILE, 84, u"cab", nullptr, u"Cabinet archive"},
    {CATEGORY_ZIPFILE, 140, u"tar", nullptr, u"Tape archive"},
    {CATEGORY_ZIPFILE, 141, u"iso", nullptr, u"Disc image"},
    {CATEGORY_ZIPFILE, 142, u"gho", nullptr, u"Ghost image"},
    // Other files
    {CATEGORY_OTHER, 77, u"mdb", nullptr, u"Access database"},
    {CATEGORY_OTHER, 63, u"jar", nullptr, u"Java archive"},
    {CATEGORY_OTHER, 148, u"class", nullptr, u"Java class"},
    {CATEGORY_OTHER, 78, u"accdb", nullptr, u"Access 2007+ database"},
    {CATEGORY_OTHER, 74, u"exe", nullptr, u"Program"},
    {CATEGORY_OTHER, 79, u"html", nullptr, u"Web page"},
    {CATEGORY_OTHER, 163, u"xml", nullptr, u"XML document"},
    {CATEGORY_OTHER, 80, u"dsw", nullptr, u"Visual C++ workspace"},
    {CATEGORY_OTHER, 81, u"sln", nullptr, u"Visual Studio solution"},
    {CATEGORY_OTHER, 145, u"mcb", nullptr, u"Memory card backup"},
    {CATEGORY_OTHER, 170, u"js", nullptr, u"JavaScript"},
    {CATEGORY_OTHER, 171, u"css", nullptr, u"Style sheet"},
};

// A category slot and the language key whose text becomes the category's display name.
struct CategoryRow {
    int32_t id;
    const char* langKey;
};
// The order here is only the order in which slots are named, because each row writes the slot its
// id selects.
constexpr CategoryRow kCategoryRows[] = {
    {CATEGORY_DOCUMENT, "Document"}, {CATEGORY_PHOTO, "Photo"},  {CATEGORY_IMAGE, "Image"},
    {CATEGORY_AUDIO, "Audio"},       {CATEGORY_VIDEO, "Video"},  {CATEGORY_ZIPFILE, "ZipFile"},
    {CATEGORY_OTHER, "Other"},
};

struct StructName {
    int code;
    const char16_t* name;
};
// Names for scan codes that stand for disk structures rather than file types. InitFileFormats
// writes them after the type names, so on a shared code the structure name wins.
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

// Lowers only ASCII A to Z. Every other unit, non-ASCII letters included, is compared as it is.
char16_t FoldAscii(char16_t c)
{
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
}

// Equality that ignores case for ASCII letters. Strings of different lengths never match, so "jp"
// does not match "jpg".
bool EqualNoCase(WStringView a, WStringView b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i]))
            return false;
    return true;
}

// The filler for type slots that no row registers: "XXX" as the extension and every other field at
// FileFormatInfo's defaults.
FileFormatInfo PlaceholderType()
{
    FileFormatInfo t;
    t.primaryExt = u"XXX";
    return t;
}

} // namespace

// Readies a category slot for registration: it is selected and its type list is emptied. at()
// throws std::out_of_range for an id beyond the slots sized in BuildFileFormats.
void SetFileFormatGroup(int32_t id, const WString& name)
{
    FileFormatGroup& g = g_FileCategories.at(static_cast<size_t>(id));
    g.id = id;
    g.name = name;
    g.selected = 1;
    g.typeIds.clear();
}

// Overwrites the type's slot and appends the id to its category, and to the photo or video list
// when the category is one of those. A code registered twice would appear twice in these lists. A
// null extList stores the primary extension alone. at() throws for a type id or category beyond
// the slots.
void SetFileFormat(int32_t category, int32_t typeId, const WString& primaryExt,
                   const char16_t* extList, const WString& description)
{
    FileFormatInfo& t = g_FileTypes.at(static_cast<size_t>(typeId));
    t.category = category;
    t.typeId = typeId;
    t.description = description;
    t.primaryExt = primaryExt;
    t.extList = extList ? WString(extList) : primaryExt;
    t.selected = 1;
    g_FileCategories.at(static_cast<size_t>(category)).typeIds.push_back(typeId);
    if (category == CATEGORY_PHOTO)
        g_PhotoTypeIds.push_back(typeId);
    else if (category == CATEGORY_VIDEO)
        g_VideoTypeIds.push_back(typeId);
}

// All four lists are cleared first so a rebuild does not append to old ids. Category slots missing
// from kCategoryRows keep the name "XXX" and an empty type list.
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

    // Every type slot starts as a placeholder and each row overwrites its own, so codes between
    // the used ones stay placeholders.
    g_FileTypes.resize(FILE_TYPE_COUNT, PlaceholderType());
    for (const TypeRow& r : kTypeRows) {
        // A merged type's extension is the language text for its key, so it follows the current
        // language and is empty when that text is missing.
        WString ext = r.byLang ? GetLangText(WString(r.ext)) : WString(r.ext);
        SetFileFormat(r.category, r.code, ext, r.extList, r.description);
    }
}

int InitFileFormats()
{
    // After the first call, every later call returns at once, so the tables are not rebuilt
    // through this function.
    if (g_FileFormatsReady)
        return 1;
    g_FileFormatsReady = 1;
    BuildFileFormats();
    // Codes that no registered type and no structure name claims keep "***".
    g_ScanTypeNames.assign(SCAN_TYPE_NAME_COUNT, u"***");
    // Every row writes its name, placeholders included: entry 0 becomes "XXX".
    for (int code = FILE_TYPE_FIRST; code <= FILE_TYPE_LAST; ++code) {
        const FileFormatInfo& t = g_FileTypes[static_cast<size_t>(code)];
        // at() throws if a registered type id lies beyond SCAN_TYPE_NAME_COUNT.
        g_ScanTypeNames.at(static_cast<size_t>(t.typeId)) = t.primaryExt;
    }
    for (const StructName& s : kStructNames)
        g_ScanTypeNames[static_cast<size_t>(s.code)] = s.name;
    return 1;
}

// When all is set, copies every slot, including placeholders and slot 0. Otherwise copies only the
// existing codes from FILE_TYPE_FIRST to FILE_TYPE_LAST, placeholders among them, in code order.
// dest is replaced either way.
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

// Matches the text after the last dot against primary extensions only, so extList names such as
// "wps" or "m4r" do not type a file here. Example: "Photo.JPG" gives "JPG", which folds to equal
// "jpg" and returns 46; "a.tar.gz" tests "gz" and returns FILE_TYPE_UNKNOWN.
int32_t GetTypeIdByFileName(WStringView name)
{
    if (name.empty())
        return FILE_TYPE_UNKNOWN;
    size_t dot = name.rfind(u'.');
    // A name whose only dot is its first character, such as ".mp3", counts as having no extension.
    if (dot == WStringView::npos || dot == 0)
        return FILE_TYPE_UNKNOWN;
    WStringView ext = name.substr(dot + 1);
    // Codes are tested in ascending order and the first match wins. Slots beyond FILE_TYPE_LAST
    // are never tested, even when the table is larger.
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

// A null name is unknown; any other name must end with a zero unit.
int32_t GetTypeIdByFileName(const char16_t* name)
{
    if (!name)
        return FILE_TYPE_UNKNOWN;
    return GetTypeIdByFileName(WStringView(name));
}

// Searches the photo list filled during registration, that is, every type registered under
// CATEGORY_PHOTO.
int32_t IsPhotoType(int32_t typeId)
{
    return std::find(g_PhotoTypeIds.begin(), g_PhotoTypeIds.end(), typeId) != g_PhotoTypeIds.end()
               ? 1
               : 0;
}

// Gives 1 for every type when neither fragment-recovery setting is on and the product code's last
// two decimal digits are neither 5 nor 6. Otherwise only photo and video types give 1. Example:
// product 105 leaves 5, so the type lists decide.
int32_t IsFragModeType(int32_t typeId)
{
    const uint32_t product = static_cast<uint32_t>(GetProductCode()) % 100u;
    if (!g_MovFragRecovery && !g_MtsFragRecovery && product != 5 && product != 6)
        return 1;
    if (IsPhotoType(typeId))
        return 1;
    return std::find(g_VideoTypeIds.begin(), g_VideoTypeIds.end(), typeId) != g_VideoTypeIds.end()
               ? 1
               : 0;
}

// By the rows above, the listed ids are pdf, mht, png, gif, jpg, cr2, html and txt, and 165 to 171
// are h, c, cpp, java, php, js and css. Every other id gives 0.
int32_t IsHeaderCheckedType(int32_t typeId)
{
    switch (typeId) {
    case 40: case 43: case 44: case 45: case 46: case 49: case 79: case 161:
        return 1;
    default:
        return (typeId >= 165 && typeId <= 171) ? 1 : 0;
    }
}
