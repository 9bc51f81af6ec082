// What newer data took of a lost volume's files. A volume the scan found
// or rebuilt after a format, a wiped start or a lost partition names
// clusters that a volume made since may have written over: the file whose
// clusters a newer volume now uses (or a newer file names) holds that
// volume's bytes, not its own. The scan works out which files of a lost
// volume newer data took (scan/rebuild/NewerData.h); a copy of one of them
// is not whole.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "Base/SectorRange.h"
#include "device/PartInfo.h"
#include "platform/Utf.h"

namespace kv {

// Where a file's data lies: its runs' sectors in file order, all of its
// clusters (a writer writes its last one whole, the bytes past its end as
// zeros), and how many sectors from its first hold its data (as far as its
// size reaches; all of a compressed file's units).
struct NodePlace {
    std::vector<SectorRange> sectors;
    uint64_t dataSectors = 0;
};
// False for folders, data in the record, places guessed from the NTFS log
// and nodes whose runs cannot be read.
bool NodeDataPlace(const PartInfo& vol, uint32_t id, NodePlace& out);

class WrittenOver {
public:
    // A file of the volume, told by where its data starts and its size
    // (ids change as the tree is reworked; two files of one volume with both
    // alike hold the same sectors).
    struct FileKey {
        uint64_t start = 0, size = 0;
        bool operator==(const FileKey&) const = default;
    };
    static FileKey KeyOf(const NodePlace& place, uint64_t size);

    // A file whose data newer data took, in part or whole.
    void Add(FileKey file) { m_files.insert(file); }
    bool Empty() const { return m_files.empty(); }
    bool Took(FileKey file) const { return m_files.count(file) != 0; }

private:
    struct Hash {
        size_t operator()(const FileKey& k) const { return std::hash<uint64_t>()(k.start * 0x9E3779B97F4A7C15ull ^ k.size); }
    };
    std::unordered_set<FileKey, Hash> m_files;
};

// "" when newer data took nothing of the file `id` of vol; else the reason,
// as the end of a recovery says it.
WString WrittenOverVerdict(const PartInfo& vol, uint32_t id);

} // namespace kv
