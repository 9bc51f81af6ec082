// What the volume says of deleted files' data: a place named with certainty
// wins over a guess, the file written later holds a cluster two name and the
// run it starts in where the older file was gone by then, a cluster the
// volume uses now is nobody's deleted data, a run that ran off the volume's
// end holds what older files its wrapped part covers (not those there all
// through its writing: it passed over them, as a run assumed on from its
// start went round them), a place no entry names holds only where it is the
// one account that fits, and a file whose last sector holds more than it,
// where the unlocated part of a later file can reach (on FAT32 an edited
// file's also from where the allocator stood), was written over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/DeletedData.h"
#include "device/PartInfo.h"

namespace {

// A file system of the test's own: a deleted node's place is its first
// cluster (runInfo) and size / 1024 clusters, the first dataStart of them
// named with certainty, those past cluster kEnd past the volume's end;
// NODE_FAT_CHAIN says the rest is not where assumed; NODE_NO_THUMB says its
// last sector holds data past its end.
constexpr int kTestFs = 30;
constexpr uint64_t kEnd = 200;
std::vector<uint64_t> g_used;                       // clusters in use
std::vector<kv::LiveRun> g_lives;                   // living files, in use too

bool TestUseMap(const PartInfo&, DevHandle&, kv::VolumeUseMap& out)
{
    out.clusterBytes = 1024;
    out.used.assign(4, 0);
    for (uint64_t c : g_used)
        out.used[c / 64] |= uint64_t{1} << (c % 64);
    return true;
}

bool TestPlace(const PartInfo&, DevHandle&, const FileNode& node, kv::DeletedPlace& out)
{
    const uint64_t size = node.size, first = node.runInfo, end = std::min(first + size / 1024, kEnd);
    out.spans.push_back({first, end - first});
    out.pastEnd = first + size / 1024 - end;
    out.certain = node.dataStart;
    out.restUnknown = (node.flags & NODE_FAT_CHAIN) != 0;
    out.written = kv::WrittenTime(node);
    return true;
}

bool TestDataPastEnd(const PartInfo&, DevHandle&, const FileNode& node) { return (node.flags & NODE_NO_THUMB) != 0; }

void TestLiveRuns(const PartInfo&, std::vector<kv::LiveRun>& out) { out = g_lives; }

struct File {
    const char16_t* name;
    uint32_t first, clusters, certain, time;
    bool restUnknown = false;
    const char16_t* verdict = u""; // expected
    bool pastEnd = false;          // its last sector holds data past its end
    uint32_t modified = 0;         // its modification time, when later than its creation
};

struct Case {
    const char* what;
    std::vector<uint64_t> used;
    std::vector<File> files;
    std::vector<kv::LiveRun> lives = {};
    int fileSystem = kTestFs;
};

TEST(DeletedData, EvidenceWinsOverGuessesAndTheLaterWriterHoldsWhatTwoName)
{
    const kv::DeletedDataOps fat32 = kv::GetDeletedDataOps(FS_FAT32);
    for (const int fileSystem : {kTestFs, int(FS_FAT32)})
        kv::RegisterDeletedDataOps(fileSystem, {TestUseMap, TestPlace, TestDataPastEnd, TestLiveRuns});
    const std::u16string overwritten = u"overwritten in part by another file";
    const char16_t* beside = u"its data may lie between the pieces of another deleted file";
    const Case cases[] = {
        {"free, named by nobody else: whole", {}, {{u"a", 10, 8, 8, 100}}},
        {"a cluster in use now", {14}, {{u"a", 10, 8, 8, 100, false, overwritten.c_str()}}},
        {"two records name one cluster: the later holds it",
         {},
         {{u"old", 10, 8, 8, 100, false, overwritten.c_str()}, {u"new", 16, 4, 4, 200}}},
        {"... and at the same time nobody can tell",
         {},
         {{u"a", 10, 8, 8, 100, false, overwritten.c_str()}, {u"b", 16, 4, 4, 100, false, overwritten.c_str()}}},
        {"a certain first cluster ends another's assumed run, older or not",
         {},
         {{u"fragmented", 10, 20, 1, 200, false, u"its data after 5 KB could not be located"},
          {u"inside", 15, 3, 1, 100}}},
        {"an assumed run meets a cluster in use",
         {13},
         {{u"a", 10, 8, 1, 100, false, u"its data after 3 KB could not be located"}}},
        {"an entry that says its data is not one run",
         {},
         {{u"chain", 10, 8, 2, 100, true, u"its data after 2 KB could not be located"}}},
        {"two assumed runs over one cluster",
         {},
         {{u"a", 10, 8, 0, 100, false, u"its data after 4 KB could not be located"},
          {u"b", 14, 4, 0, 300, false, u"its data could not be located; what its entry points to was kept"}}},
        {"a file written later from the same start, longer: the older one is written over and cuts nothing",
         {},
         {{u"old", 10, 8, 1, 100, false, overwritten.c_str()}, {u"new", 10, 12, 1, 200}}},
        {"... shorter, and another written after it inside the older one's run",
         {},
         {{u"old", 10, 8, 1, 100, false, overwritten.c_str()},
          {u"shorter", 10, 4, 1, 200},
          {u"inside", 14, 6, 1, 300}}},
        // Files written in turn into the holes of a fragmented volume
        // interleave: where nothing shows the older one gone by then, the
        // later one's run may hold its pieces.
        {"a file written later that starts inside an older one's run, and one inside it past there",
         {},
         {{u"old", 10, 20, 1, 100, false, u"its data after 5 KB could not be located"},
          {u"inside", 15, 10, 1, 200, false, beside},
          {u"further in", 22, 10, 1, 300, false, beside}}},
        {"... not one whose run the next file follows: it was written in one piece",
         {},
         {{u"old", 10, 20, 1, 100, false, u"its data after 5 KB could not be located"},
          {u"inside", 15, 5, 1, 200},
          {u"next", 20, 4, 1, 200, false, beside}}},
        {"... where only a file written after the later one names the older one's start",
         {},
         {{u"old", 10, 20, 1, 100, false, overwritten.c_str()},
          {u"inside", 15, 10, 1, 200, false, beside},
          {u"at its start, later", 10, 4, 1, 300}}},
        {"... or a file, written after it and not after the later one, whose run over its start the next file "
         "follows: it was written in one piece, and holds what it covers",
         {},
         {{u"old", 10, 20, 1, 100, false, overwritten.c_str()},
          {u"over its start", 8, 6, 1, 200},
          {u"inside", 14, 6, 1, 200}}},
        {"... not where the next file does not follow it",
         {},
         {{u"old", 10, 20, 1, 100, false, u"its data after 5 KB could not be located"},
          {u"over its start", 8, 6, 1, 200, false, u"its data after 2 KB could not be located"},
          {u"inside", 15, 6, 1, 200, false, beside}}},
        {"... or a living file that took the older one's start before the later one was written",
         {},
         {{u"old", 10, 20, 1, 100, false, overwritten.c_str()}, {u"inside", 15, 10, 1, 200}},
         {{10, 12, 150}}},
        {"... and after it",
         {},
         {{u"old", 10, 20, 1, 100, false, overwritten.c_str()}, {u"inside", 15, 10, 1, 200, false, beside}},
         {{10, 12, 250}}},
        // Files written side by side at one time: nothing orders them.
        {"two files of one time, the later starting inside the other's run",
         {},
         {{u"first", 10, 20, 1, 100, false, u"its data after 5 KB could not be located"},
          {u"beside", 15, 20, 1, 100, false, beside}}},
        {"... and a third",
         {},
         {{u"first", 10, 20, 1, 100, false, u"its data after 2 KB could not be located"},
          {u"second", 12, 20, 1, 100, false, beside},
          {u"third", 14, 20, 1, 100, false, beside}}},
        {"... not where a newer file at the first one's start shows it gone before",
         {},
         {{u"first", 10, 20, 1, 100, false, overwritten.c_str()},
          {u"at its start", 10, 2, 1, 200},
          {u"inside", 15, 10, 1, 300}}},
        // Its clusters were taken when it was created; a change after the
        // newer file moves only its modification time.
        {"... not where the later one was created before that newer file and changed after it",
         {},
         {{u"first", 10, 20, 1, 100, false, overwritten.c_str()},
          {u"at its start", 10, 2, 1, 200},
          {u"inside", 15, 10, 1, 150, false, beside, false, 300}}},
        // A file was written from its creation to its last change (a copy,
        // whose modification time is its source's, at its creation): where
        // two writings overlap, the one begun first may have ended last.
        {"a file begun before another and changed after it ended, the other starting inside its run",
         {},
         {{u"begun first", 10, 20, 1, 100, false, u"its data after 5 KB could not be located", false, 300},
          {u"inside", 15, 10, 1, 150, false, beside, false, 200}}},
        {"... not where the other ended before it began",
         {},
         {{u"begun later", 10, 20, 1, 150, false, u"its data after 5 KB could not be located", false, 300},
          {u"inside", 15, 10, 1, 100, false, u"", false, 140}}},
        {"... nor where the other ended before a copy whose source is older than both began",
         {},
         {{u"copied later", 10, 20, 1, 150, false, u"its data after 5 KB could not be located"},
          {u"inside", 15, 10, 1, 100, false, u"", false, 140}}},
        {"... but where it ended in the time step the other began",
         {},
         {{u"begun later", 10, 20, 1, 140, false, u"its data after 5 KB could not be located", false, 300},
          {u"inside", 15, 10, 1, 100, false, beside, false, 140}}},
        {"two records name one cluster, their writings overlapping: the one ended later holds it",
         {},
         {{u"begun first", 10, 8, 8, 100, false, u"", false, 300},
          {u"inside", 16, 4, 4, 150, false, overwritten.c_str(), false, 200}}},
        {"a run written in one piece over the starts of older files holds them",
         {},
         {{u"old a", 10, 4, 1, 100, false, overwritten.c_str()},
          {u"old b", 14, 8, 1, 100, false, overwritten.c_str()},
          {u"over them", 10, 6, 1, 200},
          {u"next", 16, 2, 1, 200}}},
        {"... not over the start of one of its time (which holds: written in one piece)",
         {},
         {{u"old a", 10, 4, 1, 100, false, overwritten.c_str()},
          {u"of its time", 14, 2, 1, 200},
          {u"over them", 10, 6, 1, 200, false, u"its data after 4 KB could not be located"},
          {u"next", 16, 2, 1, 200}}},
        {"... nor over the start of a file still written when it began",
         {},
         {{u"old a", 10, 4, 1, 100, false, overwritten.c_str()},
          {u"still written", 14, 8, 1, 100, false, beside, false, 160},
          {u"over them", 10, 6, 1, 150, false, u"its data after 4 KB could not be located", false, 200},
          {u"next", 16, 2, 1, 200, false, beside}}},
        // It went on over the first clusters free then: free now, or held
        // now by living files written after it, and the deleted files' runs
        // gone. There it holds what it covers; it is located there where
        // the next file starts right after it (else older files under it
        // may have been there still, and it went round them).
        {"a run that ran off the volume's end went on over an older file's first part",
         {},
         {{u"ran off", 190, 20, 1, 300, false, u"its data after 10 KB could not be located"},
          {u"older", 3, 12, 1, 100, false, overwritten.c_str()},
          {u"beside it", 15, 5, 1, 100}},
         {{0, 3, 50}, {20, 190, 50}}},
        {"... located there where the next file, written right after it, starts right after it",
         {},
         {{u"ran off", 190, 20, 1, 300},
          {u"older", 3, 12, 1, 100, false, overwritten.c_str()},
          {u"next", 13, 2, 1, 301}},
         {{0, 3, 50}, {20, 190, 50}}},
        {"... past an older file the next file shows was still there",
         {},
         {{u"ran off", 190, 20, 1, 300},
          {u"still there", 3, 5, 1, 100},
          {u"older", 8, 12, 1, 100, false, overwritten.c_str()},
          {u"next", 18, 1, 1, 301}},
         {{0, 3, 50}, {20, 190, 50}}},
        {"... there a file written after it holds its part",
         {},
         {{u"ran off", 190, 20, 1, 300, false, overwritten.c_str()},
          {u"older", 3, 12, 1, 100, false, overwritten.c_str()},
          {u"newer", 8, 2, 1, 400}},
         {{0, 3, 50}, {20, 190, 50}}},
        {"... as does a living one",
         {},
         {{u"ran off", 190, 20, 1, 300, false, overwritten.c_str()}, {u"older", 3, 12, 1, 100, false, overwritten.c_str()}},
         {{0, 3, 50}, {8, 9, 400}, {20, 190, 50}}},
        {"... where no free cluster was left, the rest is not located",
         {},
         {{u"ran off", 190, 20, 1, 300, false, u"its data after 10 KB could not be located"},
          {u"older", 3, 7, 1, 100, false, overwritten.c_str()}},
         {{0, 3, 50}, {10, 190, 50}}},
        {"... also where it went round a living file before the end: more went on from the start",
         {195},
         {{u"ran off", 190, 20, 1, 300, false, u"its data after 5 KB could not be located"},
          {u"older", 3, 12, 1, 100, false, overwritten.c_str()},
          {u"beside it", 15, 5, 1, 100}},
         {{0, 3, 50}, {20, 190, 50}}},
        {"... over an older file whole and a neighbour's start",
         {},
         {{u"ran off", 190, 25, 1, 300, false, u"its data after 10 KB could not be located"},
          {u"older", 3, 8, 1, 100, false, overwritten.c_str(), true},
          {u"neighbour", 11, 15, 1, 100, false, overwritten.c_str()},
          {u"beside them", 26, 4, 1, 100}},
         {{0, 3, 50}, {30, 190, 50}}},
        {"... also where clusters were free further on: a driver takes the first",
         {},
         {{u"ran off", 190, 20, 1, 300, false, u"its data after 10 KB could not be located"},
          {u"older", 3, 12, 1, 100, false, overwritten.c_str()},
          {u"beside it", 15, 5, 1, 100}},
         {{0, 3, 50}, {20, 40, 50}}},
        {"... and past the clusters of living files written before it, not after",
         {},
         {{u"ran off", 190, 20, 1, 300, false, u"its data after 10 KB could not be located"},
          {u"older", 20, 12, 1, 100, false, overwritten.c_str()},
          {u"beside it", 32, 5, 1, 100}},
         {{0, 3, 50}, {3, 20, 50}, {40, 190, 50}}},
        // A file there before it began and changed after it ended (an
        // edited document, a long recording) held its clusters all the
        // while: the part passed over them, deleted since or not.
        {"... and past a file that lived through its writing, deleted since",
         {},
         {{u"ran off", 190, 20, 1, 300, false, u"its data after 10 KB could not be located"},
          {u"older", 3, 4, 1, 100, false, overwritten.c_str()},
          {u"lived through", 7, 5, 1, 100, false, u"", false, 400},
          {u"older beside", 12, 8, 1, 100, false, overwritten.c_str()}},
         {{0, 3, 50}, {20, 190, 50}}},
        {"... located there where the next file starts right after it",
         {},
         {{u"ran off", 190, 20, 1, 300},
          {u"older", 3, 4, 1, 100, false, overwritten.c_str()},
          {u"lived through", 7, 5, 1, 100, false, u"", false, 400},
          {u"older beside", 12, 8, 1, 100, false, overwritten.c_str()},
          {u"next", 18, 1, 1, 301}},
         {{0, 3, 50}, {20, 190, 50}}},
        {"... or living",
         {},
         {{u"ran off", 190, 20, 1, 300},
          {u"older", 3, 4, 1, 100, false, overwritten.c_str()},
          {u"older beside", 12, 8, 1, 100, false, overwritten.c_str()},
          {u"next", 18, 1, 1, 301}},
         {{0, 3, 50}, {7, 12, 400, true, false, 100}, {20, 190, 50}}},
        // Of such a file only its first cluster is certain: where the next
        // file shows the part went on inside its run as assumed, its data
        // went on elsewhere from there.
        {"... in two pieces: it holds its first one, where the next file shows the part went past it",
         {},
         {{u"ran off", 190, 20, 1, 300},
          {u"older", 3, 4, 1, 100, false, overwritten.c_str()},
          {u"lived through", 7, 5, 1, 100, false, u"its data after 2 KB could not be located", false, 400},
          {u"older beside", 12, 8, 1, 100, false, overwritten.c_str()},
          {u"next", 15, 1, 1, 301}},
         {{0, 3, 50}, {20, 190, 50}}},
        // A run assumed on from its first cluster that meets the start of
        // such a file went round it. Where its rest went is evidence only
        // where it is the one account the volume leaves: older files past
        // it may still have been there (deleted later), and past what is
        // certain of that file's run its data may have gone on elsewhere.
        {"a run assumed on from its start went round a file that lived through its writing: an older file past "
         "it may have been there still, or the rest went over it",
         {},
         {{u"round it", 3, 10, 1, 300, false, u"its data after 4 KB could not be located"},
          {u"lived through", 7, 5, 1, 100, false, u"", false, 400},
          {u"older beside", 12, 8, 1, 100, false, u"its data could not be located; what its entry points to was kept"}},
         {{0, 3, 50}, {20, 190, 50}}},
        {"... or over the older file past that one, the older file beside it still there",
         {},
         {{u"round it", 3, 10, 1, 300, false, u"its data after 4 KB could not be located"},
          {u"lived through", 7, 5, 1, 100, false, u"", false, 400},
          {u"older beside", 12, 6, 1, 100, false, u"its data could not be located; what its entry points to was kept"},
          {u"older past", 18, 4, 1, 100, false, u"its data could not be located; what its entry points to was kept"}},
         {{0, 3, 50}, {22, 190, 50}}},
        {"... written over where the next file starts right after the clusters free past it",
         {},
         {{u"round it", 3, 10, 1, 300, false, u"its data after 4 KB could not be located"},
          {u"lived through", 7, 5, 1, 100, false, u"", false, 400},
          {u"older beside", 12, 8, 1, 100, false, overwritten.c_str()},
          {u"next", 18, 1, 1, 301}},
         {{0, 3, 50}, {20, 190, 50}}},
        {"... kept where the next file shows the rest went round it, over the file past it",
         {},
         {{u"round it", 3, 10, 1, 300, false, u"its data after 4 KB could not be located"},
          {u"lived through", 7, 5, 1, 100, false, u"", false, 400},
          {u"still there", 12, 3, 1, 100},
          {u"older", 15, 12, 1, 100, false, overwritten.c_str()}},
         {{0, 3, 50}, {21, 23, 301, true}, {27, 190, 50}}},
        {"... written over where no room is left for the rest with it there",
         {},
         {{u"round it", 3, 10, 1, 300, false, u"its data after 4 KB could not be located"},
          {u"lived through", 7, 5, 1, 100, false, u"", false, 400},
          {u"older beside", 12, 8, 1, 100, false, overwritten.c_str()}},
         {{0, 3, 50}, {20, 256, 50}}},
        // Of that file only its first cluster is certain where nothing
        // written in its time starts right after its run.
        {"... a file that lived through it in two pieces: the next file shows where its first ends",
         {},
         {{u"round it", 3, 10, 1, 300, false, u"its data after 4 KB could not be located"},
          {u"in two pieces", 7, 10, 1, 100, false, u"its data after 4 KB could not be located", false, 400}},
         {{0, 3, 50}, {17, 19, 301, true}, {19, 190, 50}}},
        {"... without a next file it cannot be placed",
         {},
         {{u"round it", 3, 10, 1, 300, false, u"its data after 4 KB could not be located"},
          {u"in two pieces", 7, 10, 1, 100, false, u"its data after 1 KB could not be located", false, 400}},
         {{0, 3, 50}, {19, 190, 50}}},
        {"two files written at once in pieces, the one begun first changed last",
         {},
         {{u"begun later", 10, 8, 1, 200, false, u"its data after 4 KB could not be located", false, 200},
          {u"lived through", 14, 8, 1, 150, false, u"its data after 1 KB could not be located", false, 300}},
         {{0, 10, 50}, {26, 190, 50}}},
        {"... where an older file still there lets the part end there as well with the run cut elsewhere, neither "
         "is placed",
         {},
         {{u"ran off", 190, 20, 1, 300, false, overwritten.c_str()},
          {u"older", 3, 3, 1, 100, false, overwritten.c_str()},
          {u"one cluster", 6, 1, 1, 100, false, overwritten.c_str()},
          {u"lived through", 7, 5, 1, 100, false, u"its data after 1 KB could not be located", false, 400},
          {u"older beside", 12, 8, 1, 100, false, overwritten.c_str()},
          {u"next", 15, 1, 1, 301}},
         {{0, 3, 50}, {20, 190, 50}}},
        {"... or where two files that lived through it could each be cut",
         {},
         {{u"ran off", 190, 16, 1, 300, false, overwritten.c_str()},
          {u"older", 3, 4, 1, 100, false, overwritten.c_str()},
          {u"lived through", 7, 5, 1, 100, false, u"its data after 1 KB could not be located", false, 400},
          {u"also lived through", 12, 5, 1, 100, false, u"its data after 1 KB could not be located", false, 400},
          {u"next", 17, 1, 1, 301}},
         {{0, 3, 50}, {18, 190, 50}}},
        {"... not over one changed in the step it ended: it may have taken them meanwhile",
         {},
         {{u"ran off", 190, 20, 1, 300, false, overwritten.c_str()},
          {u"older", 3, 4, 1, 100, false, overwritten.c_str()},
          {u"changed meanwhile", 7, 5, 1, 100, false, overwritten.c_str(), false, 300},
          {u"older beside", 12, 8, 1, 100, false, overwritten.c_str()}},
         {{0, 3, 50}, {20, 190, 50}}},
        {"... or left less than the file's own run before its last cluster",
         {13},
         {{u"later", 10, 8, 1, 200, false, u"its data after 3 KB could not be located"},
          {u"long", 14, 6, 1, 100, false, u"", true}}},
        // On FAT32 a file changed after its creation added its clusters where
        // the allocator stood then (past a living file's run changed before
        // it), and its data of before went on from its cut only up to the
        // next file made with it.
        {"an edited file's clusters past its cut do not reach the next file made with it",
         {},
         {{u"edited", 10, 16, 1, 100, false, u"its data after 3 KB could not be located", false, 300},
          {u"made after it", 26, 3, 1, 100, false, u"", true}},
         {{13, 26, 40, true}, {30, 32, 200}},
         FS_FAT32},
        {"... they reach an older file where the allocator stood",
         {},
         {{u"edited", 10, 16, 1, 100, false, u"its data after 3 KB could not be located", false, 300},
          {u"older", 60, 2, 1, 50, false, overwritten.c_str(), true}},
         {{13, 26, 40, true}, {58, 60, 200}},
         FS_FAT32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_used = c.used;
        g_lives = c.lives;
        for (const kv::LiveRun& r : c.lives)
            for (uint64_t k = r.first; k < r.end; ++k)
                g_used.push_back(k);
        PartInfo vol;
        vol.fileSystem = c.fileSystem;
        vol.InitNodeTable();
        std::vector<uint32_t> ids;
        for (const File& f : c.files) {
            FileNode n{};
            InitFileNode(NODE_ID_ROOT, f.name, &n);
            n.runInfo = f.first;
            n.size = uint64_t(f.clusters) * 1024;
            n.dataStart = f.certain;
            n.createTime = f.time;
            n.modifyTime = f.modified != 0 ? f.modified : f.time / 2;
            n.flags = uint16_t((f.restUnknown ? NODE_FAT_CHAIN : 0) | (f.pastEnd ? NODE_NO_THUMB : 0));
            ids.push_back(vol.InsertNode(n, 1));
        }
        DevHandle dev;
        const kv::DeletedDataCheck check(vol, dev);
        ASSERT_TRUE(check.Known());
        for (size_t i = 0; i < ids.size(); ++i)
            EXPECT_EQ(check.Verdict(ids[i], vol, dev), std::u16string(c.files[i].verdict)) << kv::U8(c.files[i].name);
    }
    kv::RegisterDeletedDataOps(kTestFs, {});
    kv::RegisterDeletedDataOps(FS_FAT32, fat32);
}

} // namespace
