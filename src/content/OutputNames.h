// How the output volume tells two names apart. exFAT takes two names for
// one when they are equal unit by unit after its up-case table, which the
// volume itself stores (mkfs.exfat and Windows write the standard one: ς, σ
// and Σ are one letter there, ß and SS are not, nor is anything outside the
// Basic Multilingual Plane). Other volumes keep case (ext4, ntfs-3g in its
// POSIX namespace, also with windows_names) or compare by rules close to
// Windows' (FAT, NTFS mounted to ignore case); for them names are held the
// same where a volume that ignores case could take them for one, so that a
// name changed here never stands for a sibling's own name there.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "platform/Utf.h"

namespace kv {

// Up-case of every UTF-16 unit.
using UpcaseTable = std::array<char16_t, 0x10000>;

// The standard up-case table of exFAT (the one formatting tools write).
const UpcaseTable& StandardUpcaseTable();

// The checksum an exFAT up-case table entry keeps of the table's bytes.
uint32_t UpcaseTableChecksum(const uint8_t* data, size_t size);
// An up-case table as an exFAT volume stores it (units, with 0xFFFF n
// standing for n units that map to themselves; units past its end map to
// themselves); false when it describes more than 65536 units.
bool DecodeUpcaseTable(const uint8_t* data, size_t size, UpcaseTable& out);
// The up-case table of the exFAT volume at the start of fd (a block device
// or an image file): read through its boot sector, root folder and FAT,
// its checksum verified. false when fd holds no exFAT volume or its table
// cannot be read whole.
bool ReadExfatUpcaseTable(int fd, UpcaseTable& out);

// The rule of one volume: the keys of a name under it. Two names are the
// same to the volume when their first keys, or their second keys, are
// equal.
class NameRule {
public:
    // Names compared by this table alone (an exFAT volume's).
    static NameRule ByTable(std::shared_ptr<const UpcaseTable> table);
    // Volumes that keep case or whose rule is Windows' or close to it:
    // names equal after the standard table or after Unicode's lower case.
    static NameRule Conservative();
    // The rule of the volume that holds the open folder: an exFAT volume
    // by its own table (the standard one where it cannot be read: the
    // program may not read the device), any other the conservative one.
    static NameRule OfFolder(int folderFd);

    static constexpr size_t kMaxKeys = 2;
    // The keys of a name; how many in count.
    void Keys(WStringView name, WString (&keys)[kMaxKeys], size_t& count) const;

private:
    NameRule() = default;
    std::shared_ptr<const UpcaseTable> m_table;
    bool m_lower = false;
};

} // namespace kv
