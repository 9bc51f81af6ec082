// A volume used for a while, then some of it deleted: files written by the
// real tools (mtools on FAT, exfat-fuse, ntfs-3g), fillers between them
// deleted and big files written into the holes so that they fragment, a
// random part deleted, and sometimes more written after the deletes, over
// what was deleted; each writing a second after the one before, so that the
// entries' times (whole seconds) tell them apart. Every file's sectors are known while it lived: each of
// its sectors begins with a mark naming the file and the sector's place in
// it, and the image is searched for the marks before the deletes. The judge
// recovers the deleted files with kvprobe and compares them with what each
// file held and with whether its sectors still hold it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/FatStick.h"
#include "support/Images.h"

namespace churn {

namespace fs = std::filesystem;

enum class Fs { Fat32, Fat16, Exfat, Ntfs };

inline bool IsFat(Fs fs) { return fs == Fs::Fat32 || fs == Fs::Fat16; }

struct Options {
    Fs fs = Fs::Fat32;
    uint32_t seed = 1;
    uint64_t mib = 64;
    std::string mkfs;      // the formatter's options beyond its defaults (FAT32, a cluster size)
    uint32_t files = 40;   // written first, between the fillers
    uint32_t fillers = 30; // deleted before the big files are written
    uint32_t bigs = 4;     // written into the fillers' holes (the rest of the volume is full)
    uint32_t after = 0;    // written after the deletes (0: none)
    uint32_t afterDeletePercent = 0; // of those, deleted again a while later (over what they were written on)
    uint32_t deletePercent = 40;
    // MiB of a file that stays, written first: the rest lies past it (past
    // cluster 0x10000 on FAT32 of 512-byte clusters at 33 MiB and more, where
    // an entry whose high word was cleared no longer names its cluster).
    uint64_t leadMib = 0;
    // MakeRounds (FAT32): rounds of files of mixed sizes written until the
    // volume is nearly full, a random share of the living deleted, more
    // written into the holes, a share of those deleted again. MakeUsed: its
    // sessions.
    uint32_t rounds = 4;
    // The entries' times: a copy's at 20 MB/s from a fixed start, an hour
    // between the writings (the same on every run), not the clock's.
    bool copyTimes = false;
    // MakeUsed: a lighter use (a tenth to a fifth deleted at a time, a few
    // files written into the holes, edits common).
    bool light = false;
};

struct Truth {
    std::string name; // unique on the volume, below its folder
    uint32_t id = 0;
    uint64_t size = 0;
    bool deleted = false;
    std::vector<uint64_t> sectors; // of its data in file order, while it lived
    bool contiguous = false;       // one run of sectors
    bool intact = false;           // deleted, and every sector of it still holds its data
};

struct Volume {
    fs::path image;
    std::vector<Truth> files;
    std::vector<std::string> folders; // below the root, each made for the files
};

// The bytes of file id: every sector begins with the mark, the rest seeded.
std::vector<uint8_t> Content(uint32_t id, uint64_t size);

kvtest::Made Make(const fs::path& work, const Options& o, Volume& v);

// A FAT32 volume (mkfs.fat, mcopy, mdel) used in rounds as cards and sticks
// are: each round writes files of 1 KiB to a 48th of the volume (many
// small, few large) until the volume is nearly full, deletes a random share
// of what lives, writes more, and deletes a share of those. mtools allocates
// on from the last cluster it took, so the writing runs off the volume's
// end and goes on from its start into the holes, around living files: runs
// that went round the end, and files written in turn whose pieces
// interleave. Each writing has a folder of its own, so every deleted entry
// stays. The files, their sizes and places are the same for a seed on every
// run; the times are the clock's (each writing starts in a two-second step
// of its own, as FAT keeps them) unless o.copyTimes.
kvtest::Made MakeRounds(const fs::path& work, const Options& o, Volume& v);

// A FAT32 or FAT16 volume in use over o.rounds sessions a day apart, the
// times a copy's (the same on every run): files written by mcopy until the
// volume is nearly full (in the sessions after, a third to a half of what is
// free), a share deleted, more written into the holes round
// the living files a while later; then some of the files written before
// those are changed where they lie, as an editor saving in place or a log
// appending does it (created before the later files, changed after them):
// rewritten, or grown, the new clusters taken where the allocator goes on
// (past the last cluster it took on FAT32, past the file's end on FAT16); a
// few files more, then a share of what lives deleted, the
// edited files and those older than the later writing among them. With
// o.leadMib, a file that stays takes the volume's start. With o.light a
// user's lighter use: each writing from the volume's start (into the first
// holes), a tenth to a fifth of what lives deleted, then a few files (5-12 %
// of what is free) into those holes, round the living files; 40 % of the
// older files edited (grown by at most a third of what is free), and of the
// files written into the holes 40 %, of what lives a tenth to a fifth
// deleted; after the first session 10-30 % of what is free written.
kvtest::Made MakeUsed(const fs::path& work, const Options& o, Volume& v);

// Clears the high word of the first cluster of every deleted entry of a
// FAT32 volume's folders, as the deleters that do so leave them.
kvtest::Made ClearDeletedHighWords(const Volume& v);

// What kvprobe made of the deleted files of a volume.
struct Tally {
    uint32_t listed = 0;             // deleted files listed
    uint32_t recovered = 0;          // called recovered, byte for byte right
    uint32_t wrong = 0;              // called recovered, with other bytes
    uint32_t wrongIntact = 0;        // of them, files whose sectors still hold them
    uint32_t notWhole = 0;           // kept and called not whole (or partial)
    uint32_t failed = 0;
    uint32_t intact = 0;             // listed files whose sectors still hold them
    uint32_t intactContiguous = 0;   // of them, in one run
    uint32_t intactContiguousLost = 0; // of those, not recovered byte for byte
    uint32_t intactFailed = 0;       // intact, and failed
    uint32_t falseAlarms = 0;        // intact contiguous, and called not whole or partial
    uint32_t falseAlarmsOverAStart = 0; // of them, whose run holds another deleted file's start: where that one
                                        // is older, the volume cannot tell whether it went round it or over it
    std::map<std::string, uint32_t> falseAlarmReasons; // the false alarms by reason, its figures left out
    std::vector<std::string> faults; // one line per wrong, lost or failed intact file
    void Add(const Tally& o);
};

// Recovers the deleted files of the volume into out with kvprobe.
kvtest::Made Judge(const Volume& v, const fs::path& out, Tally& t);

// kvprobe's lines for the deleted files of an image it recovered into out
// (emptied first): one JSON object per file.
kvtest::Made RecoverDeleted(const fs::path& image, const fs::path& out, std::vector<std::string>& lines);
// The same for a stick: each line with the deleted file of the stick it is
// of (lines of no such file left out).
kvtest::Made RecoverStick(const fs::path& image, const fatstick::Stick& stick, const fs::path& out,
                          std::vector<std::pair<const fatstick::File*, std::string>>& files);

std::string FsName(Fs fs);

// A stick of support/FatStick.h used again with its later set in folders of
// its own, so that the earlier deleted entries stay beside the files written
// over their clusters; judged by what kvprobe made of its deleted files.
// Which of two entries was written first is told by their times (two
// seconds apart at least) alone: a deleted file whose own run holds the
// first cluster of another deleted file not written after it is undecided
// (that file went round it while it lived, or over it once it was gone), and
// so is one that starts inside the run of a deleted file written before it
// where no file written after that one and not after it names that one's
// first cluster (a deleted entry, a living chain): the two may have lived
// side by side, their pieces interleaved.
struct StickTally {
    uint32_t listed = 0;
    uint32_t recovered = 0;          // called recovered, byte for byte right
    uint32_t wrong = 0;              // called recovered, with other bytes
    uint32_t wrongShown = 0;         // of them, where the volume shows it: a cluster of its run in use, or the
                                     // first cluster of a deleted file written after it
    uint32_t notWhole = 0;           // kept and called not whole (or partial)
    uint32_t failed = 0;
    uint32_t intactContiguous = 0;   // in one run that still holds it
    uint32_t undecided = 0;          // of them, undecided
    uint32_t undecidedFlagged = 0;   // of those, not called recovered
    uint32_t decidedLost = 0;        // intact, contiguous, decided, and not recovered byte for byte
    std::vector<std::string> faults; // a line per file wrong where shown, or decided and lost
    std::vector<std::string> notes;  // a line per undecided file not recovered, or wrong where not shown
    void Add(const StickTally& o);
};

kvtest::Made JudgeStick(const fs::path& image, const fatstick::Stick& stick, const fs::path& out, StickTally& t);

} // namespace churn
