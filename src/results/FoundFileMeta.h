// The details a carved file's own bytes tell (a document's author, date and
// first words; a photo's camera and date; a song's artist and title), and
// the display name built from them. The record keeps its fixed layout: it is
// stored as it stands with a saved scan.
#pragma once

#include <cstdint>

#include "platform/Utf.h"

struct FoundFileMeta {
    char16_t primary[32];   // documents: the last author, else the author
    char16_t secondary[32];
    char16_t detail[64];    // documents: the first words of the text
    char16_t date[12];      // year, month and day
};
static_assert(sizeof(FoundFileMeta) == 280, "the saved layout");

// A new tracked record (FreeMem releases it) from four texts trimmed of
// blanks and tabs, or null when all four are empty. An empty primary takes
// the secondary text.
FoundFileMeta* MakeFileMetaInfo(WString primary, WString secondary, WString detail, WString date);

// The first 48 characters of the text's first 128 that can stand in a file
// name, runs of blanks counted once; the text's unsafe characters become '_'
// in place. 1 when out holds at least one character.
int MakeSafeNamePart(WString& text, char16_t out[49]);

// Whether a carved file of this type keeps such a record (the Office
// documents, MP3 songs and photos); other types' records are dropped.
bool CarriesFoundFileMeta(int type);

// The display name of a carved file: the record's texts (each followed by
// "__") before "<start sector in hex>.<extension>", for the types that carry
// a record. A file whose structure broke off before its end (truncated) is
// named "<hex>_truncated.<extension>". Always 1.
int NameFoundFile(int type, uint64_t startSector, const FoundFileMeta* meta, WString& name, bool truncated = false);
