// Which files of lost NTFS volumes (found from a boot sector, or rebuilt
// from their records) newer data wrote over: those whose data lies in
// clusters a volume the device lists now holds in use, or that a deleted
// record of a listed NTFS volume, written since, names where no later
// writer holds them, or that a file or folder of a newer lost volume names,
// or, in one rebuilt table, a file or folder of a newer format at that
// place (its surviving records come first); in a disk image kept as a
// listed volume's file (deleted or not), those whose data lies outside the
// image's piece that holds their table, as that piece lays the image out;
// of a listed volume older than a lost one inside it, those the newer one
// holds; and of two volumes written on in turn (each holds files older and
// newer than the other's), the file written earlier where two meet. Kept
// with each volume record (PartInfo::writtenOver) for the copy-out's
// verdict.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "device/PartInfo.h"
#include "scan/rebuild/LostNtfs.h"

// The index blocks of a folder of a rebuilt table.
struct FolderIndex {
    uint32_t record = 0;
    std::vector<kv::SectorRange> sectors;
};

// Files and folders in use of one rebuilt table whose clusters meet: two
// of one volume never share one, so they are of two formats at one place,
// and the later one wrote its table from the start over the earlier one's:
// the one of the lower record wrote over the other. Ids are record numbers
// (before the ids are compacted).
void HoldNewerFilesOfTable(PartInfo& volume, const std::vector<FolderIndex>& folders);

// Marks which files of the lost NTFS volumes of `volumes` newer data wrote
// over: those from `current` on (the first ones are those the device lists
// now, added to live as current), the rebuilt ones placed as `spots` say.
void MarkWrittenOver(PartInfoList& volumes, size_t current, const std::vector<LostTableSpot>& spots,
                     LiveVolumes& live);
