// Small found-file trees and a recording view for the result-set tests.
#pragma once

#include <string>
#include <vector>

#include "results/ResultSet.h"
#include "support/Options.h"
#include "support/Settings.h"

namespace kvtest {

// Language texts and options the result set reads, for the scope of the
// settings and options objects; classification and every file type on
// unless a test changes them.
void SetUpResultConfig(ScopedSettings& settings, ScopedOptions& options);

uint32_t Date(uint32_t y, uint32_t m, uint32_t d); // PackedDateTime at noon, fields as given

// A tree of one volume built with linked inserts (child lists and folder
// totals as a parser leaves them).
class TreeBuilder {
public:
    explicit TreeBuilder(int fileSystem = FS_NTFS, WString label = u"Vol");
    uint32_t Dir(uint32_t parent, const char16_t* name, bool live = true);
    uint32_t File(uint32_t parent, const char16_t* name, uint64_t size, int type = 161, uint32_t ctime = 0,
                  uint32_t mtime = 0, bool live = true);
    PartInfo& part() { return m_part; }

private:
    PartInfo m_part;
};

// Logs every event as "<view>:<event-name>(<w>,<l>)".
class RecordingView : public ResultView {
public:
    RecordingView(std::string name, std::vector<std::string>& log) : m_name(std::move(name)), m_log(log) {}
    void OnResultEvent(uint32_t event, uint32_t wParam, uint32_t lParam) override;
    bool IsViewAlive() const override { return alive; }
    bool alive = true;

private:
    std::string m_name;
    std::vector<std::string>& m_log;
};

std::string EventName(uint32_t event);

} // namespace kvtest
