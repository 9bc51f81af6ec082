#include "ParseFileSystem/DevEnumFs.h"

#include "ParseFileSystem/FsDetect.h"
#include "ParseFileSystem/FsRegistry.h"
#include "ParseFileSystem/PartTable.h"
#include "device/DevEnum.h"

void ReadPartFsInfo(DevHandle& volume, PartInfo& record)
{
    if (record.sectorCount <= 0x20000)
        return;
    int fs = FS_NONE;
    if (!DetectPartFileSys(volume, record, fs))
        return;
    DevHandle dev;
    if (!record.OpenDevice(dev))
        return;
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
    hooks.readPartitionTable = [](const PartInfo& disk, bool deepScan, PartInfoList& regions, PartInfoList& result) {
        return ReadPartitionTable(disk, deepScan, regions, result);
    };
    SetDevEnumFsHooks(hooks);
}
