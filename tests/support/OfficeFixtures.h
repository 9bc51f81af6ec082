// Small writers of Office 97-2003 files for tests: a compound file from
// named streams, a Word document (one text piece and its summary
// properties) and an Excel workbook (sheets, shared strings, label cells).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

struct CfbStream {
    std::u16string name;
    std::vector<uint8_t> data;
};
// A compound file with 512-byte sectors: FAT sectors first, then the
// directory, the mini table, the mini stream and the large streams.
std::vector<uint8_t> MakeCompoundFile(const std::vector<CfbStream>& streams);

// The SummaryInformation stream with author (id 4), last author (8) and the
// times of creation (12) and last save (13, FILETIME ticks); empty texts and
// zero times are left out.
std::vector<uint8_t> MakeSummaryInfo(const std::string& author, const std::string& lastAuthor, uint64_t created,
                                     uint64_t saved);

// A Word document whose text is one 8-bit piece.
std::vector<uint8_t> MakeWordDocument(const std::string& text, const std::vector<uint8_t>& summary);

struct Sheet {
    std::string name;
    std::vector<uint32_t> labels; // shared-string indices of its label cells
};
// A BIFF8 workbook: globals (sheet names, shared strings), then one
// worksheet substream per sheet.
std::vector<uint8_t> MakeWorkbook(const std::vector<Sheet>& sheets, const std::vector<std::string>& strings);

} // namespace kvtest
