// The file-type catalogue: seven categories of file types with their codes,
// extensions and the selected flags of the recovery choice, and the
// scan-type name table that names carved files and structure sectors.
// Built once at start-up (after the language texts), read-only afterwards
// except for the selected flags. The node store types inserted files by
// their names with it.
#pragma once

#include "platform/Utf.h"
#include "nodestore/FileTypeId.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace kv {
struct EngineOptions;
}

enum FileCategory : int {
    CATEGORY_DOCUMENT = 6,
    CATEGORY_PHOTO = 7,
    CATEGORY_IMAGE = 8,
    CATEGORY_AUDIO = 9,
    CATEGORY_VIDEO = 10,
    CATEGORY_ZIPFILE = 11,
    CATEGORY_OTHER = 12,
    CATEGORY_SLOT_COUNT = 13,
};

// A selected flag: the file-type tree writes it on the interface thread while
// a scan worker reads it, so it is atomic; copies (the tree's edited copy of
// the tables) copy the value.
class SelectedFlag {
public:
    SelectedFlag(int v = 0) : m_v(v) {}
    SelectedFlag(const SelectedFlag& o) : m_v(o.get()) {}
    SelectedFlag& operator=(const SelectedFlag& o)
    {
        set(o.get());
        return *this;
    }
    SelectedFlag& operator=(int v)
    {
        set(v);
        return *this;
    }
    operator int() const { return get(); }
    int get() const { return m_v.load(std::memory_order_relaxed); }
    void set(int v) { m_v.store(v, std::memory_order_relaxed); }

private:
    std::atomic<int> m_v;
};

struct FileFormatGroup {
    int32_t id = 0;
    WString name;
    SelectedFlag selected{1};
    std::vector<int32_t> typeIds; // in registration order
};

struct FileFormatInfo {
    int32_t category = 0;
    int32_t typeId = 0;
    WString description;
    WString primaryExt; // without the dot; names type folders and carved files
    WString extList;    // ";"-separated, shown in the type tree
    SelectedFlag selected{0};
};

extern std::vector<FileFormatGroup> g_FileCategories; // 13 slots, by id
extern std::vector<FileFormatInfo> g_FileTypes;       // 177 slots, by code
extern std::vector<int32_t> g_PhotoTypeIds;
extern std::vector<int32_t> g_VideoTypeIds;
extern std::vector<WString> g_ScanTypeNames; // 233 names, by code
extern int32_t g_FileFormatsReady;

// Builds the catalogue and the scan-type names once; later calls return at
// once. Always 1.
int InitFileFormats();
// Rebuilds the category, type, photo and video tables from scratch.
void BuildFileFormats();
void SetFileFormatGroup(int32_t id, const WString& name);
// extList null: the primary extension alone.
void SetFileFormat(int32_t category, int32_t typeId, const WString& primaryExt,
                   const char16_t* extList, const WString& description);
// all = 0: rows 36-176 in code order; otherwise the whole table.
void CopyFileFormats(std::vector<FileFormatInfo>& dest, int32_t all);

// Types a name by its extension: the text after the last '.', compared with
// ASCII letters folded against the primary extensions only (extension lists
// are display text). 234 when nothing matches.
int32_t GetTypeIdByFileName(const char16_t* name);
int32_t GetTypeIdByFileName(WStringView name);

int32_t IsPhotoType(int32_t typeId);
// The pictures a preview or a thumbnail can show: png, gif, jpg, psd, bmp,
// wmf, ani, emf, ico and every photo type.
int32_t IsPictureType(int32_t typeId);
// Whether a type is kept when the edition or a video-fragment mode limits
// the results to photos and videos: by the options record's product code
// and video switches (what a scan thread holds in its snapshot), or by the
// current settings tables.
int32_t IsFragModeType(int32_t typeId, const kv::EngineOptions& options);
int32_t IsFragModeType(int32_t typeId);
// Whether the FAT relocation checks the header of a file of this type.
int32_t IsHeaderCheckedType(int32_t typeId);
