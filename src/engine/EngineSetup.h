// The one place where the engine's libraries are connected. A library only
// calls the ones below it; where a lower one needs a higher one (the node
// store types files by the catalogue's names, detection calls the parsers,
// the parsers report to the scan, Base reports through the settings and the
// report channel) it reads a hook or a registry, and InstallEngine fills
// every one of them. The program, kvprobe, the benchmarks and the tests that
// run the engine call it once, before any worker starts; the interface
// installs its own host interfaces (UiHooks, ScanHost, CopyHost, OpenHost,
// the Qt picture decoders) on top.
//
// The order, each step using only what the steps before it installed:
//  1. Base's services: language texts and usage reports from the settings
//     and the report channel, the result set's partition list, the system
//     text of the program (osText, null for tools).
//  2. The code page of 8-bit names (the base setting CodePage).
//  3. The file-type catalogue, and the node store's hooks that type a file
//     by its name and restore the recycle bin's original names.
//  4. The file systems: NTFS, FAT16/32 and exFAT parsers with their run
//     readers, NTFS's resident-data reader for the copy-out engine, and the
//     file-system steps of the device enumeration.
//  5. What the parsers tell the scan: the found-node counter and the $MFT
//     extents a parse meets.
//  6. The scan: the structure and format extent readers, the result set's
//     inserter that files carved files under their type folders, the
//     workers of the camera-video modes (the brand settings choose the mode
//     of each run) and the recycle-bin quick scan.
//  7. Saved scans (the scan's hooks that find, load and save them) and the
//     disk clone's worker when the base setting Version is "DiskClone".
#pragma once

#include "platform/Utf.h"

void InstallEngine(WString (*osText)() = nullptr);
