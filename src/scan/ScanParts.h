// The scan's own wiring: the table of its parts (ScanHooks.h) filled with
// the key builders, follow-ups and end-of-scan steps of the carving, the
// rebuild and the video libraries. InstallEngine calls it; so does a test
// that runs a whole scan without the rest of the wiring.
#pragma once

void InstallScanParts();
