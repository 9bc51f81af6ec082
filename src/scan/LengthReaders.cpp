/*
 * Fills the extent-reader registry: each row pairs a type code with the function that measures a
 * carved file of that type, and the loop hands every row to RegisterExtentReader.
 */
#include "scan/LengthReaders.h"

#include "scan/QtAtoms.h"
#include "scan/VideoFrag.h"
#include "scan/VideoFragScan.h"

void RegisterFormatExtentReaders()
{
    static const struct {
        int type;
        ExtentReaderFn reader;
    } kTable[] = {
        {36, &ReadOleExtent},  {37, &ReadZipExtent},    {38, &ReadZipExtent},  {39, &ReadChmExtent},
        {41, &ReadHlpExtent},  {46, &ReadJpegExtent},   {48, &ReadBmpExtent},  {51, &ReadTiffExtent},
        {54, &ReadMp3Extent},  {61, &ReadZipExtent},    {62, &ReadRarExtent},  {64, &ReadFlvExtent},
        {66, &ReadRmExtent},   {75, &ReadDwgExtent},    {82, &ReadMpegPsExtent}, {86, &ReadMkvExtent},
        {89, &ReadZipExtent},  {108, &ReadAsfExtent},   {118, &ReadZipExtent}, {146, &ReadEpsExtent},
        {147, &ReadRiffExtent}, {67, &ReadQtExtent},     {68, &ReadQtExtent},   {69, &ReadQtExtent},
        {71, &ReadQtExtent},   {72, &ReadQtExtent},     {150, &ReadQtExtent},  {VIDEO_MOOV, &ReadMoovExtent},
        {VIDEO_MTS_FRAG, &ReadMtsExtent},
    };
    // One reader can serve several codes, as ReadZipExtent does for five rows and ReadQtExtent for
    // six.
    for (const auto& k : kTable)
        RegisterExtentReader(k.type, k.reader);
}
