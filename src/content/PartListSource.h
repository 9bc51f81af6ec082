// A copy-out source over a plain list of found-file trees, for the tools and
// the tests; the program's source is the result set. Entry numbers are list
// indexes; a tree takes part when its root is checked or partly checked.
#pragma once

#include <vector>

#include "content/CopyOut.h"

class PartListSource : public CopySource {
public:
    std::vector<PartInfo> entries;
    PartInfo device; // what the entries' runs address

    PartInfo Device() const override { return device; }

    int GetCheckedEntries(std::vector<uint32_t>& out) const override;
    void GetCheckedChildren(uint32_t entry, std::vector<uint32_t>& ids) const override;
    void SumCheckedFiles(uint32_t entry, uint32_t id, uint32_t& files, uint64_t& bytes) const override;
    void SumFiles(uint32_t entry, uint32_t id, uint32_t& files, uint64_t& bytes) const override;
    int GetEntryText(uint32_t entry, WString& out) const override;
    bool GetNode(uint32_t entry, uint32_t id, CopyNode& out) const override;
    int GetChildren(uint32_t entry, uint32_t id, std::vector<uint32_t>& ids) const override;
    int GetRuns(uint32_t entry, uint32_t id, std::vector<FileRun>& out) const override;
    int GetCompressedLayout(uint32_t entry, uint32_t id, kv::CompressedLayout& out) const override;
    // Through the installed resident-data reader.
    int ReadResident(DevHandle& dev, uint32_t entry, uint32_t id, uint8_t* buffer, uint32_t capacity,
                     uint32_t& got) const override;
    bool WithVolume(uint32_t entry, uint32_t id,
                    const std::function<void(const PartInfo&, uint32_t)>& fn) const override;

private:
    const PartInfo* Entry(uint32_t entry) const;
    void Sum(uint32_t entry, uint32_t id, bool checkedOnly, uint32_t& files, uint64_t& bytes, int depth) const;
};
