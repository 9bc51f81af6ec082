// Whole NTFS volumes written from bytes, for the large shapes no tool makes
// in seconds: a master file table cut into one-cluster runs, files whose run
// lists fill many extension records, tens of thousands of records, and a
// $LogFile and change journal of the caller's bytes. The layout is what
// mkntfs writes in its essentials (4 KiB clusters, 1 KiB records, the table
// from cluster 4, the metadata records 0-11, the volume at sector 0); a
// run list longer than its record holds goes, as NTFS puts it, into
// extension records named by a non-resident attribute list. A folder may
// keep its index in index blocks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kvtest::ntfsvol {

constexpr uint32_t kClusterBytes = 4096;
constexpr uint32_t kRecordBytes = 1024;
constexpr uint32_t kFirstUserRecord = 64;

using Run = std::pair<uint64_t, uint64_t>; // first cluster, clusters

struct Node {
    uint32_t parent = 5;
    std::u16string name;
    bool folder = false;
    bool inUse = true;
    // Data: resident (size bytes, at most 512) when there are no runs.
    uint64_t size = 0;
    std::vector<Run> runs;
    std::u16string stream; // the data's stream name (empty: the file's content)
    // Bytes written from the start (the initialized size); past them the
    // clusters hold whatever they held before. All of size by default.
    uint64_t initialized = UINT64_MAX;
};

// A folder; a file with `size` bytes of resident data, or of data in `runs`;
// the same record deleted (its in-use flag clear).
Node Folder(const std::u16string& name, uint32_t parent = 5);
Node File(const std::u16string& name, uint32_t parent = 5, uint64_t size = 0, std::vector<Run> runs = {});
Node Deleted(Node n);

class VolumeWriter {
public:
    // Room for `records` records (with the metadata records and, for a
    // fragmented table, its extension records). fragmentedMft: the table
    // lies in one-cluster runs with a free cluster after each.
    VolumeWriter(uint32_t records, bool fragmentedMft);

    // Clusters for data, one after another past the table.
    uint64_t Allocate(uint64_t clusters);
    // Adds a record at the next free number from kFirstUserRecord on (or
    // at `record`); returns its number.
    uint32_t Add(const Node& n, uint32_t record = 0);
    // A folder whose index lists the children (their parent set to it) in
    // index blocks of 4096 bytes, as a folder too large for its record keeps
    // it; the children take the records after the folder's. Returns the
    // folder's number.
    uint32_t AddIndexedFolder(const Node& folder, std::vector<Node> children);
    // Bytes written at a cluster (the data of a file placed by Allocate).
    void Write(uint64_t cluster, const std::vector<uint8_t>& bytes);
    // Record 2's data: the log as the caller built it (a multiple of 4 KiB).
    void SetLogFile(const std::vector<uint8_t>& log);
    // $Extend\$UsnJrnl with these journal pages as its $J stream.
    void SetJournal(const std::vector<uint8_t>& pages);
    // Zeroes a record's slot (a record that holds nothing).
    void Wipe(uint32_t record) { m_records.erase(record); }

    // The image: boot sector, table, $Bitmap of the clusters in use.
    std::vector<uint8_t> Finish();

    uint32_t RecordCapacity() const { return m_capacity; }
    // The table's runs as written (first cluster, clusters).
    const std::vector<Run>& MftRuns() const { return m_mftRuns; }

private:
    void Put(uint32_t record, const Node& n, uint16_t flags);
    // The $DATA of `record`: in the record when its run list fits, else in
    // extension records named by an attribute list.
    void PutWithRuns(uint32_t record, uint32_t parent, const std::u16string& name, uint16_t flags, uint64_t size,
                     const std::vector<Run>& runs, const std::u16string& stream, uint64_t initialized = UINT64_MAX);
    uint32_t TakeRecord();
    uint64_t ClusterOfRecord(uint32_t record) const;

    uint32_t m_capacity = 0;
    std::vector<Run> m_mftRuns;
    uint64_t m_nextCluster = 0;
    uint64_t m_mirrorCluster = 0;
    uint32_t m_nextRecord = kFirstUserRecord;
    std::map<uint32_t, std::vector<uint8_t>> m_records;
    std::map<uint64_t, std::vector<uint8_t>> m_data; // cluster -> bytes
    std::vector<Run> m_used;
};

// Mapping pairs of absolute runs (the first offset from cluster 0).
std::vector<uint8_t> EncodeRuns(const std::vector<Run>& runs);

} // namespace kvtest::ntfsvol
