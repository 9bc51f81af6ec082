/*
 * Connects the device enumeration to the file-system code. ReadPartFsInfo fills a volume record's
 * file-system code, label, name and serial from its boot sectors. InstallDevEnumFsHooks hands that
 * function, and a partition-table reader over a sector source, to the enumeration.
 */
#include "ParseFileSystem/DevEnumFs.h"

#include "ParseFileSystem/FsDetect.h"
#include "ParseFileSystem/FsRegistry.h"
#include "ParseFileSystem/PartTable.h"
#include "device/DevEnum.h"

void ReadPartFsInfo(DevHandle& volume, PartInfo& record)
{
    // Records of 0x20000 sectors or fewer are left unchanged.
    if (record.sectorCount <= 0x20000)
        return;
    int fs = FS_NONE;
    if (!DetectPartFileSys(volume, record, fs))
        return;
    DevHandle dev;
    if (!record.OpenDevice(dev))
        return;
    dev.stop = volume.stop;
    // The code is stored only after the record's device opens, so a failed open leaves the record
    // as it was.
    record.fileSystem = fs;
    ReadPartLabel(dev, record);
    record.fsName = FileSysName(fs);
    SetPartSerialNumber(record);
    dev.Close();
}

void InstallDevEnumFsHooks()
{
    DevEnumFsHooks hooks;
    hooks.readPartFsInfo = ReadPartFsInfo;
    hooks.readPartitionTable = [](const PartInfo& disk, DevHandle& dev, bool deepScan, PartInfoList& regions,
                                  PartInfoList& result) {
        kv::DevSectorSource source(dev);
        return ReadPartitionTable(disk, source, deepScan, regions, result);
    };
    SetDevEnumFsHooks(hooks);
}
