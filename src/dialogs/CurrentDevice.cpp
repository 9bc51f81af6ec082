/*
 * Stores the window's chosen device record, skipping a copy onto itself, and applies its
 * read-piece rule on every call.
 */
#include "dialogs/CurrentDevice.h"

PartInfo g_CurrentDevice;

void SetCurrentDevice(const PartInfo& record)
{
    if (&record != &g_CurrentDevice)
        g_CurrentDevice = record;
    UseReadChunksOf(record);
}

void SetCurrentDeviceRecord(const PartInfo& record)
{
    PartInfo copy = record;
    copy.tree.reset();
    SetCurrentDevice(copy);
}
