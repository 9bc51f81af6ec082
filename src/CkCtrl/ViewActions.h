// What the found-file views ask of the windows above them (the preview
// window, the found-file page, the rename dialog). The program installs
// these at start-up; an action left empty does nothing.
#pragma once

#include <cstdint>
#include <functional>

struct ViewActions {
    // Opens the preview of a found file; 1 when the file was found.
    std::function<int(uint32_t entry, uint32_t id)> showFilePreview;
    // Switches every view to the details list (or to thumbnails).
    std::function<void()> showDetails;
    std::function<void()> showThumbnails;
    // The rename dialog for a found file or folder.
    std::function<void(uint32_t entry, uint32_t id)> rename;
};

void SetViewActions(ViewActions actions);
const ViewActions& GetViewActions();
