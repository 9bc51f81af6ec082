/*
 * Pairs each carved-file type with the length reader that measures it and hands every pair to the
 * extent engine's dispatcher. One reader can serve several types: the zip walk measures the docx,
 * xlsx, pptx, cdr and zip types, and the QuickTime walk six types.
 */
#include "scan/carve/LengthReaders.h"


void RegisterFormatExtentReaders()
{
    // Static, so the table is built once; the loop below registers the pairs in the order listed.
    static const struct {
        int type;
        ExtentReaderFn reader;
    } kTable[] = {
        {FT_DOC, &ReadOleExtent}, {FT_DOCX, &ReadZipExtent}, {FT_XLSX, &ReadZipExtent},
        {FT_CHM, &ReadChmExtent}, {FT_HLP, &ReadHlpExtent}, {FT_JPG, &ReadJpegExtent},
        {FT_BMP, &ReadBmpExtent}, {FT_TIF, &ReadTiffExtent}, {FT_MP3, &ReadMp3Extent},
        {FT_ZIP, &ReadZipExtent}, {FT_RAR, &ReadRarExtent}, {FT_FLV, &ReadFlvExtent},
        {FT_RMVB, &ReadRmExtent}, {FT_DWG, &ReadDwgExtent}, {FT_MPG, &ReadMpegPsExtent},
        {FT_MKV, &ReadMkvExtent}, {FT_PPTX, &ReadZipExtent}, {FT_WMV, &ReadAsfExtent},
        {FT_CDR, &ReadZipExtent}, {FT_EPS, &ReadEpsExtent}, {FT_RIFF, &ReadRiffExtent},
        {FT_MOV, &ReadQtExtent}, {FT_3GP, &ReadQtExtent}, {FT_M4A, &ReadQtExtent},
        {FT_M4V, &ReadQtExtent}, {FT_MP4, &ReadQtExtent},
        {FT_QT_UNLISTED, &ReadQtExtent},
    };
    for (const auto& k : kTable)
        RegisterExtentReader(k.type, k.reader);
}
