// Text, properties and listings of Office documents and archives held in
// memory, and the compound-file reader's bounds.
#include <gtest/gtest.h>
#include <minizip/zip.h>

#include <cstring>

#include "Base/BaseServices.h"
#include "Base/MemAlloc.h"
#include "content/ArchiveList.h"
#include "content/OfficeText.h"
#include "content/OleFile.h"
#include "results/FoundFileMeta.h"
#include "support/Bytes.h"
#include "support/OfficeFixtures.h"
#include "support/TestSupport.h"

using namespace kvtest;

namespace {

// Unix seconds moved to the 1601 epoch by adding 11644473600 and scaled to 100-nanosecond ticks,
// the FILETIME form in which the summary stream stores its save time.
constexpr uint64_t kSaved = (1556964000ull + 11644473600ull) * 10000000ull; // 2019-05-04 10:00:00 UTC

// Shorthand so expectations compare UTF-8 std::string values rather than WString.
std::string U8(const WString& w) { return kv::U8(w); }

} // namespace

TEST(OfficeText, WordAndExcelTextAndSummaryProperties)
{
    // One piece of 40000 characters in paragraphs of 99: the first 16384
    // characters, paragraphs ending in CR LF, empty paragraphs gone.
    std::string text;
    // Each piece is 98 characters and two CRs, that is one full paragraph and one empty one; 40000
    // is exactly 400 pieces, so the resize cuts nothing off.
    while (text.size() < 40000)
        text += std::string(98, 'w') + "\r\r";
    text.resize(40000);
    const auto doc = MakeWordDocument(text, MakeSummaryInfo("Bo", "Ann", 0, kSaved));
    WString out;
    ASSERT_EQ(ReadWordText(doc, out), 1);
    // The first paragraph comes back with its CR turned into CR LF and the empty paragraph after
    // it dropped, so 98 w's and CR LF fill exactly the first 100 characters.
    EXPECT_EQ(out.substr(0, 100), WString(98, u'w') + u"\r\n");
    EXPECT_EQ(out.find(u"\r\n\r\n"), WString::npos);
    // Only 16384 characters are read; the 1% slack, 16547 in all, leaves room for the LF added
    // after each paragraph of about 100.
    EXPECT_LE(out.size(), 16384u * 101 / 100);

    DocProperties p;
    ASSERT_EQ(ReadOleSummaryInfo(doc, p), 1);
    EXPECT_EQ(U8(p.author), "Bo");
    EXPECT_EQ(U8(p.lastAuthor), "Ann");
    EXPECT_EQ(U8(p.lastSaved), "2019-05-04 10:00:00");

    // Each sheet is given with the shared-string indexes of its cells; the text lists the sheet
    // names, then the strings those indexes pick.
    const auto book = MakeWorkbook({{"A", {0}}, {"B", {1}}}, {"x", "y"});
    ASSERT_EQ(ReadExcelText(book, out, 0x4000), 1);
    EXPECT_EQ(U8(out), "A | B | x | y");
    // An empty second string still takes its index.
    ASSERT_EQ(ReadExcelText(MakeWorkbook({{"S", {3}}}, {"a", "", "c", "d"}), out, 0x4000), 1);
    EXPECT_EQ(U8(out), "S | d");

    // The expected name below joins last author, save date and the document's text with double
    // underscores, ahead of the extension.
    FoundFileMeta* meta = ReadDocumentMeta(36, MakeWordDocument("Quarterly report", MakeSummaryInfo("Bo", "Ann", 0, kSaved)));
    ASSERT_NE(meta, nullptr);
    WString name;
    NameFoundFile(36, 4096, meta, name);
    EXPECT_EQ(U8(name), "Ann__2019-05-04__Quarterly report__1000.doc");
    // The meta is the caller's to release, through FreeMem.
    FreeMem(meta);
}

TEST(OfficeText, OpenXmlTextPropertiesAndZipListing)
{
    // Skips when the zip command-line tool is missing, since the archives are built with it.
    KV_REQUIRE_TOOLS("zip");
    TempDir dir{"ooxml"};
    auto write = [&](const std::string& name, const std::string& body) {
        std::filesystem::create_directories((dir / name).parent_path());
        WriteAll(dir / name, body.data(), body.size());
    };
    write("word/document.xml", "<w:document><w:p><w:r><w:t>Hello</w:t></w:r><w:r><w:t> world</w:t></w:r></w:p></w:document>");
    write("xl/sharedStrings.xml", "<sst><si><t>1</t></si><si><t>22</t></si><si><t>333</t></si></sst>");
    write("docProps/core.xml",
          "<cp:coreProperties><dc:creator>Bo</dc:creator><cp:lastModifiedBy>Ann</cp:lastModifiedBy>"
          "<dcterms:created xsi:type=\"dcterms:W3CDTF\">2024-03-07T10:00:00Z</dcterms:created></cp:coreProperties>");
    // Three archives from the same parts: a.zip compressed, b.zip with -0 so every member is
    // stored, and c.zip with an empty folder f as its first entry; stderr is merged so a failure
    // shows in the assertion message.
    const CmdResult r = kvtest::Run("cd " + Quote(dir.path().string()) +
                                    " && zip -q -r a.zip word xl docProps && zip -q -0 b.zip word/document.xml" +
                                    " docProps/core.xml xl/sharedStrings.xml && mkdir -p f && zip -q c.zip f" +
                                    " word/document.xml xl/sharedStrings.xml docProps/core.xml 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const auto zip = ReadAll(dir / "a.zip");
    WString out;
    // Type 37 reads the word-processing part; 38 reads the shared strings, which come back run
    // together with no separator.
    ASSERT_EQ(ReadOoxmlText(37, zip, out), 1);
    EXPECT_EQ(U8(out), "Hello world");
    ASSERT_EQ(ReadOoxmlText(38, zip, out), 1);
    EXPECT_EQ(U8(out), "122333");
    DocProperties p;
    ASSERT_EQ(ReadOoxmlCoreProps(zip, p), 1);
    EXPECT_EQ(U8(p.author), "Bo");
    EXPECT_EQ(U8(p.lastAuthor), "Ann");
    // The W3CDTF stamp is shown with a space in place of T and without the trailing Z.
    EXPECT_EQ(U8(p.created), "2024-03-07 10:00:00");

    // A folder entry and three files list three lines; stored files show
    // 100% and four blanks.
    ASSERT_EQ(ListZipArchive(ReadAll(dir / "c.zip"), out), 1);
    // Four line ends: a header line and one per file, the folder entry adding none.
    EXPECT_EQ(std::count(out.begin(), out.end(), u'\n'), 4) << U8(out);
    ASSERT_EQ(ListZipArchive(ReadAll(dir / "b.zip"), out), 1);
    EXPECT_NE(U8(out).find("100%    "), std::string::npos) << U8(out);
    // 600 bytes of 'x' hold no zip structure, so listing fails with 0.
    EXPECT_EQ(ListZipArchive(std::vector<uint8_t>(600, 'x'), out), 0);
}

TEST(OfficeText, ZipListingOfLongMemberNames)
{
    // Names as long as a zip allows, written by the zip library; each is
    // listed with its first 260 bytes and the walk goes on past it.
    TempDir dir{"longnames"};
    const std::string path = (dir / "long.zip").string();
    std::vector<std::string> names;
    // 300 passes the 260-byte cut; 65535 is the largest length the zip format's 16-bit name field
    // holds.
    for (size_t length : {300, 65535}) {
        std::string name(length, 'n');
        for (size_t i = 0; i < length; ++i)
            name[i] = char('a' + i % 26);
        names.push_back(name);
    }
    names.push_back("after.txt");
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zf, nullptr);
    const std::string body = "a line of text\n";
    for (const std::string& name : names) {
        zip_fileinfo zi{};
        ASSERT_EQ(zipOpenNewFileInZip64(zf, name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                        Z_DEFAULT_COMPRESSION, 0),
                  ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(zf, body.data(), unsigned(body.size())), ZIP_OK);
        ASSERT_EQ(zipCloseFileInZip(zf), ZIP_OK);
    }
    ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);

    WString out;
    ASSERT_EQ(ListZipArchive(ReadAll(dir / "long.zip"), out), 1);
    const std::string listing = U8(out);
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 4) << listing;
    for (const std::string& name : names)
        EXPECT_NE(listing.find("   " + name.substr(0, 260) + "\r\n"), std::string::npos) << name.size();
}

TEST(OfficeText, RarListingFromItsBlocks)
{
    // Marker, archive header, one file packed from 100000000 to 50000000
    // bytes (its data left out: the walk stops at the bytes' end), end.
    std::vector<uint8_t> rar = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
    std::vector<uint8_t> head(13, 0);
    head[2] = 0x73;
    PutLe(head, 5, 13, 2);
    rar.insert(rar.end(), head.begin(), head.end());
    std::vector<uint8_t> file(32 + 5, 0);
    file[2] = 0x74;
    // Offset 7 holds the packed size and 11 the unpacked one, so the listing shows 50000000 /
    // 100000000 = 50%.
    PutLe(file, 3, 0x8000, 2);
    PutLe(file, 5, 37, 2);
    PutLe(file, 7, 50000000, 4);
    PutLe(file, 11, 100000000, 4);
    // DOS packing: hour from bit 11, minute from bit 5; on the next line year since 1980 from bit
    // 9, month from bit 5, day in the low bits.
    PutLe(file, 20, (10 << 11) | (30 << 5), 2);     // 10:30
    PutLe(file, 22, ((2020 - 1980) << 9) | (6 << 5) | 15, 2); // 2020-06-15
    PutLe(file, 26, 5, 2);
    std::memcpy(file.data() + 32, "a.txt", 5);
    rar.insert(rar.end(), file.begin(), file.end());
    WString out;
    ASSERT_EQ(ListRarEntries(rar, out), 1);
    EXPECT_EQ(U8(out), U8(kv::BaseLangText(u"ZipDetail")) + "\r\n50%     2020-06-15 10:30   a.txt\r\n");
}

TEST(OfficeText, CompoundFileEndTypeAndHostileTables)
{
    // The end is after the last sector in use, whatever follows.
    auto book = MakeWorkbook({{"A", {0}}}, {"x"});
    const size_t size = book.size();
    // 4096 filler bytes after the last sector must not move the end, which stays at the workbook's
    // own size.
    book.resize(size + 4096, 0x5A);
    int type = 36;
    uint64_t end = 0;
    ASSERT_EQ(GetOleFileEnd(book, type, end), OLE_OK);
    EXPECT_EQ(type, 87);
    EXPECT_EQ(end, size);
    // Tables that are only partly at hand: more bytes are asked for.
    EXPECT_EQ(GetOleFileEnd(std::vector<uint8_t>(book.begin(), book.begin() + 512), type, end), OLE_NEED_DATA);

    // Each case damages a fresh workbook: the first table sector starts at byte 512, 44 holds the
    // table-sector count, 68 and 72 the first DIFAT sector and DIFAT count, 80 the second header
    // DIFAT entry.
    const struct {
        const char* what;
        void (*damage)(std::vector<uint8_t>&);
    } cases[] = {
        {"a successor equal to the table's size", [](std::vector<uint8_t>& f) { PutLe(f, 512 + 4 * 3, 128, 4); }},
        {"two sectors followed by one", [](std::vector<uint8_t>& f) { PutLe(f, 512 + 4 * 1, 2, 4), PutLe(f, 512 + 4 * 3, 2, 4); }},
        {"a DIFAT of a million sectors", [](std::vector<uint8_t>& f) { PutLe(f, 72, 1000000, 4), PutLe(f, 68, 0, 4); }},
        {"a FAT sector listed twice", [](std::vector<uint8_t>& f) { PutLe(f, 44, 2, 4), PutLe(f, 80, 0, 4); }},
    };
    for (const auto& c : cases) {
        auto f = MakeWorkbook({{"A", {0}}}, {"x"});
        c.damage(f);
        // Both the end finder and the sheet reader must reject every damaged table.
        EXPECT_EQ(GetOleFileEnd(f, type, end), OLE_INVALID) << c.what;
        WString out;
        EXPECT_EQ(ReadExcelText(f, out, 100), 0) << c.what;
    }
}
