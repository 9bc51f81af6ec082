// What one fixed-up MFT record says about its file: header, times, the name
// to list it by, its unnamed $DATA pieces, its attribute list and the runs of
// its folder index. Pure decoding over the record's bytes; the volume parser
// turns the result into a node, merging extension records into their base.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ParseFileSystem/ParseNtfs/MftRecord.h"
#include "ParseFileSystem/ParseNtfs/NtfsAttr.h"

namespace kv::ntfs {

// One attribute record of the unnamed $DATA stream.
struct DataExtent {
    uint32_t ownerRecord = 0;   // the record that holds it
    bool resident = false;
    uint16_t flags = 0;         // kAttrCompressed, kAttrEncrypted, kAttrSparse
    uint8_t compressionUnit = 0;
    uint64_t startVcn = 0, lastVcn = 0;
    uint64_t dataSize = 0;      // the stream's size (from the first extent)
    uint64_t allocatedSize = 0;
    uint64_t initializedSize = 0; // bytes written from the start (from the first extent); past it the stream reads as zeros
    std::vector<uint8_t> pairs; // mapping pairs (non-resident)
    uint32_t valueOffset = 0;   // resident value within the owner record
    uint32_t valueLength = 0;
};

struct MftRecordInfo {
    MftRecordHeader header;
    uint32_t recordNumber = 0;
    bool hasStdInfo = false;
    StdInfoValue stdInfo;
    bool hasName = false;
    FileNameValue name;         // the best name: Win32 over POSIX over DOS
    std::vector<DataExtent> data;
    bool hasAttrList = false;
    bool attrListResident = false;
    std::vector<uint8_t> attrList;      // resident list bytes
    std::vector<uint8_t> attrListPairs; // non-resident list mapping pairs
    uint64_t attrListSize = 0;
    std::vector<std::vector<uint8_t>> indexAllocPairs; // $INDEX_ALLOCATION run lists
    std::u16string volumeName;  // $VOLUME_NAME (record 3)
    bool damaged = false;       // the attribute walk stopped on a bad attribute
};

// Rank of a name by namespace: Win32 (and Win32+DOS) 3, POSIX 2, DOS 1.
int NameRank(uint8_t nameSpace);
// Keeps `cand` in `best` when it ranks higher (first wins on a tie).
void ConsiderName(bool& hasBest, FileNameValue& best, const FileNameValue& cand);

// The extent a $DATA attribute describes (resident value or run list);
// false when its value or header does not fit the attribute.
bool DataExtentOf(const AttrView& a, uint32_t ownerRecord, DataExtent& out);

// Decodes a fixed-up record of recordBytes bytes. recordNumber is the
// record's position in the MFT (the header's own number, when present and
// different, makes the record count as misplaced: false). False when the
// record is not a usable "FILE" record.
bool DecodeMftRecord(Bytes record, uint32_t recordNumber, MftRecordInfo& out);

} // namespace kv::ntfs
