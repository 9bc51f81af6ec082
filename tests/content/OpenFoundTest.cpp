// Opening a found file with its default program: the private temporary
// copy, programs and launchers refused, copies held by other programs.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "ContentFixture.h"
#include "content/OpenFound.h"

namespace fs = std::filesystem;
using ctest::AddFile;

namespace {

// Stands in for the desktop: records each path it is asked to open and reports success, so no
// program is launched.
class DesktopSpy : public OpenHost {
public:
    bool OpenLocalFile(const std::string& path) override
    {
        opened.push_back(path);
        return true;
    }
    std::vector<std::string> opened;
};

class OpenFound : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Temporary copies go under the test's own folder, so their location and modes can be
        // checked and removed.
        setenv("KV_TEMP_DIR", (tmp / "temp").c_str(), 1);
        image = (tmp / "src.img").string();
        bytes = kvtest::PatternBytes(1u << 20, 5);
        const char text[] = "Dear diary,\nnothing happened.\n";
        // The text sits at sector 100 and an ELF header at sector 200 of a 1 MiB image, in
        // 512-byte sectors.
        std::memcpy(&bytes[100 * 512], text, sizeof text - 1);
        const char elf[] = "\x7F" "ELF\2\1\1";
        std::memcpy(&bytes[200 * 512], elf, sizeof elf - 1);
        kvtest::WriteAll(image, bytes);
        ctest::LoadCopyTexts(settings, options, u"Recovered");
        source.entries.push_back(ctest::ImageRecord(image, u"img"));
        source.device = source.entries.back();
        // 30 bytes, the text's exact length, from one sector at 100.
        textId = AddFile(Tree(), NODE_ID_ROOT, u"diary.txt", 30, {{100, 1}});
        SetOpenHost(&desktop);
    }
    void TearDown() override
    {
        SetOpenHost(nullptr);
        RemoveTempOpenFolder();
        unsetenv("KV_TEMP_DIR");
    }
    PartInfo& Tree() { return source.entries[0]; }
    int Open(uint32_t id) { return OpenFoundFileFrom(source, 0, id); }

    kvtest::ScopedSettings settings;
    kvtest::ScopedOptions options;
    kvtest::TempDir tmp{"open"};
    std::string image;
    std::vector<uint8_t> bytes;
    ctest::TreeSource source;
    // Collects the messages shown to the user; the refusal test counts them.
    ctest::ScriptedHost host;
    DesktopSpy desktop;
    uint32_t textId = 0;
};

TEST_F(OpenFound, ATextFileIsHandedOverAsAPrivateCopy)
{
    ASSERT_EQ(Open(textId), OPEN_DONE);
    ASSERT_EQ(desktop.opened.size(), 1u);
    const fs::path copy = desktop.opened[0];
    EXPECT_EQ(copy.filename(), "diary.txt");
    EXPECT_EQ(copy.parent_path(), fs::path(TempOpenFolder()));
    EXPECT_EQ(copy.parent_path().parent_path(), tmp / "temp");
    // Folder 0700 and file 0600 keep the copy readable by this user only.
    struct stat st {};
    ASSERT_EQ(stat(copy.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::vector<uint8_t> got = kvtest::ReadAll(copy);
    EXPECT_EQ(std::string(got.begin(), got.end()), "Dear diary,\nnothing happened.\n");
    // The folder goes at exit.
    RemoveTempOpenFolder();
    EXPECT_FALSE(fs::exists(copy.parent_path()));
}

TEST_F(OpenFound, ProgramsScriptsAndLaunchersAreRefused)
{
    // By name, before anything is copied.
    for (const char16_t* name : {u"setup.exe", u"evil.desktop", u"run.SH", u"tool.AppImage", u"a.js"}) {
        const uint32_t id = AddFile(Tree(), NODE_ID_ROOT, name, 30, {{100, 1}});
        EXPECT_EQ(Open(id), OPEN_REFUSED) << kv::U8(name);
    }
    // By content: a program named like a picture is deleted unopened.
    const uint32_t elf = AddFile(Tree(), NODE_ID_ROOT, u"holiday.jpg", 512, {{200, 1}});
    EXPECT_EQ(Open(elf), OPEN_REFUSED);
    EXPECT_TRUE(desktop.opened.empty());
    // Six messages: one per refused name and one for the ELF.
    EXPECT_EQ(host.messages.size(), 6u);
    EXPECT_FALSE(fs::exists(fs::path(TempOpenFolder()) / "holiday.jpg"));
    for (const char* head : {"#!/bin/sh\nrm -rf ~\n", "\xEF\xBB\xBF# x\n[Desktop Entry]\nExec=x\n", "MZ\x90"})
        EXPECT_TRUE(IsRefusedOpenContent({reinterpret_cast<const uint8_t*>(head), std::strlen(head)})) << head;
    EXPECT_FALSE(IsRefusedOpenContent(std::vector<uint8_t>{'h', 'i'}));
}

TEST_F(OpenFound, OnlyACompleteCopyIsOpened)
{
    // Runs beyond the end of the device: the copy cannot be completed.
    const uint32_t id = AddFile(Tree(), NODE_ID_ROOT, u"lost.txt", 4096, {{4000, 8}});
    EXPECT_EQ(Open(id), OPEN_FAILED);
    EXPECT_TRUE(desktop.opened.empty());
}

TEST_F(OpenFound, EarlierCopiesGoUnlessAnotherProgramHoldsThem)
{
    ASSERT_EQ(Open(textId), OPEN_DONE);
    ASSERT_EQ(Open(textId), OPEN_DONE);
    // The first copy was let go: the second takes its name.
    ASSERT_EQ(desktop.opened.size(), 2u);
    EXPECT_EQ(desktop.opened[0], desktop.opened[1]);
    // While a program holds it, the next copy gets a new name.
    std::vector<int> held = {open(desktop.opened[1].c_str(), O_RDONLY)};
    ASSERT_EQ(Open(textId), OPEN_DONE);
    EXPECT_EQ(fs::path(desktop.opened[2]).filename(), "diary (1).txt");
    // Ten held copies still let an open go on; eleven block it.
    while (held.size() < 10) {
        ASSERT_EQ(Open(textId), OPEN_DONE);
        held.push_back(open(desktop.opened.back().c_str(), O_RDONLY));
    }
    EXPECT_EQ(Open(textId), OPEN_DONE);
    held.push_back(open(desktop.opened.back().c_str(), O_RDONLY));
    const size_t before = desktop.opened.size();
    // With eleven held, the open is refused before the desktop is asked.
    EXPECT_EQ(Open(textId), OPEN_REFUSED);
    EXPECT_EQ(desktop.opened.size(), before);
    for (int fd : held)
        close(fd);
    // Once all are closed, the next open clears every earlier copy, leaving one file.
    EXPECT_EQ(Open(textId), OPEN_DONE);
    EXPECT_EQ(kvtest::FilesBelow(TempOpenFolder()).size(), 1u);
}

} // namespace
