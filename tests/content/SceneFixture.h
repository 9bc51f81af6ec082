// A scan result made at test time for the preview's windows and views: an
// image file holding the files' bytes, and their tree as a result entry of
// the program's result set, with the image as the current device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/PartInfo.h"

namespace ptest {

class ResultScene {
public:
    explicit ResultScene(std::string image);
    uint32_t AddFolder(const WString& name, uint32_t parent = 5);
    // The bytes go to the next free sectors of the image.
    uint32_t AddFile(const WString& name, const std::vector<uint8_t>& bytes, int type, uint32_t parent = 5,
                     uint32_t modifyTime = 0);
    // Writes the image and makes the tree entry `Entry()` of g_ResultSet
    // (emptied first, with the thumbnail cache) on the current device.
    void Publish();
    uint32_t Entry() const { return m_entry; }
    PartInfo& Tree() { return m_tree; }

private:
    std::string m_image;
    std::vector<uint8_t> m_bytes;
    PartInfo m_tree;
    uint32_t m_entry = 0;
};

} // namespace ptest
