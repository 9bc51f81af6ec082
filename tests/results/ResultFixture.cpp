/*
 * Helpers shared by the result-set tests: language texts and engine options the result set reads,
 * packed dates, a builder that inserts folder and file nodes into one volume's node table, and a
 * view that records every event it hears. SetUpResultConfig is meant to run before a result set is
 * filled, since entry texts and file classification depend on it. A TreeBuilder's PartInfo is
 * ready for inserts once the constructor has run, and each Dir or File call returns the new node's
 * id for use as a later parent. RecordingView appends to a log vector it does not own, so that
 * vector must outlive the view.
 */
#include "results/ResultFixture.h"

#include <cstdio>

#include "nodestore/FileTypes.h"

namespace kvtest {

// Maps each language key to a short English word so tests can match entry texts such as "00
// FindFile   (0 Files)" or " DelFile FAT32 " exactly; the texts stay only for the lifetime of the
// settings object.
void SetUpResultConfig(ScopedSettings& settings, ScopedOptions& options)
{
    static const char16_t* const kTexts[][2] = {
        {u"findfile:", u"FindFile"},   {u"files:", u"Files"},       {u"year:", u"Year"},
        {u"month:", u"Month"},         {u"day:", u"Day"},           {u"delfile:", u"DelFile"},
        {u"normalfile:", u"NormalFile"}, {u"filelost:", u"FileLost"}, {u"sortbyfiletype:", u"ByType"},
        {u"sortbycreatetime:", u"ByCreate"}, {u"sortbyfixtime:", u"ByFix"}, {u"document:", u"Document"},
        {u"photo:", u"Photo"},         {u"image:", u"Image"},       {u"audio:", u"Audio"},
        {u"video:", u"Video"},         {u"zipfile:", u"Zip"},       {u"other:", u"Other"},
    };
    for (const auto& t : kTexts)
        settings.Lang(t[0], t[1]);
    // Both options are on so classification runs and no file type is pruned; InitFileFormats
    // follows because pruning and naming look the type numbers up.
    options.Set(&kv::EngineOptions::classifyFile, true).Set(&kv::EngineOptions::showAllFile, true);
    InitFileFormats();
}

// Packs year minus 1980 from bit 26, month from bit 22, day from bit 17 and hour 12 from bit 12.
// Example: Date(2019, 5, 4) = (39 << 26) | (5 << 22) | (4 << 17) | (12 << 12) = 2638790656. Years
// before 1980 wrap, because the subtraction is unsigned.
uint32_t Date(uint32_t y, uint32_t m, uint32_t d)
{
    return ((y - 1980) << 26) | (m << 22) | (d << 17) | (12u << 12);
}

// The node table is set up before any Dir or File call, since both insert into it.
TreeBuilder::TreeBuilder(int fileSystem, WString label)
{
    m_part.fileSystem = fileSystem;
    m_part.label = std::move(label);
    m_part.InitNodeTable();
}

// A folder is marked in use only when live, so callers can build deleted folders by passing false.
uint32_t TreeBuilder::Dir(uint32_t parent, const char16_t* name, bool live)
{
    FileNode n{};
    n.parentId = parent;
    n.flags = NODE_DIR | (live ? NODE_IN_USE : 0);
    n.SetName(name);
    return m_part.InsertNode(n, 1);
}

// Type is narrowed to 8 bits, so values above 255 wrap.
uint32_t TreeBuilder::File(uint32_t parent, const char16_t* name, uint64_t size, int type, uint32_t ctime,
                           uint32_t mtime, bool live)
{
    FileNode n{};
    n.parentId = parent;
    n.flags = live ? NODE_IN_USE : 0;
    n.size = size;
    n.type = static_cast<uint8_t>(type);
    n.createTime = ctime;
    n.modifyTime = mtime;
    // Every file starts its data at sector 1000; the run tests expect this as the start of a found
    // file's single run.
    n.dataStart = 1000;
    n.SetName(name);
    return m_part.InsertNode(n, 1);
}

// Event codes with no case here come back as their decimal number, so the log still shows them.
std::string EventName(uint32_t event)
{
    switch (event) {
    case WM_SHOW_RESULT_VIEWS: return "SHOW";
    case WM_VIEW_OPEN_FOLDER: return "OPEN";
    case WM_VIEW_CHECK_CHANGED: return "CHECK";
    case WM_VIEW_RESULTS_READY: return "READY";
    case WM_VIEW_MODE_CHANGED: return "MODE";
    case WM_VIEW_FILTER_CHANGED: return "FILTER";
    case WM_VIEW_PART_ADDED: return "PART";
    case WM_VIEW_FILES_ADDED: return "FILES";
    case WM_VIEW_NODE_RENAMED: return "RENAMED";
    case WM_VIEW_THUMB_READY: return "THUMB";
    default: return std::to_string(event);
    }
}

// Builds entries such as "tree:CHECK(4,5)"; 64 bytes is room for two 32-bit decimals with the
// brackets and comma.
void RecordingView::OnResultEvent(uint32_t event, uint32_t wParam, uint32_t lParam)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "(%u,%u)", wParam, lParam);
    m_log.push_back(m_name + ":" + EventName(event) + buf);
}

} // namespace kvtest
