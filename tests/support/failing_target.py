#!/usr/bin/python3
"""A disk that fails writes, as an output volume's disk does when it wears
out: a FUSE file system with direct I/O that shows a backing file as
MOUNT/disk.img, to put a loop device (and a file system) over.

  failing_target.py BACKING MOUNT [--fail-after BYTES] [--bad FIRST:END ...]
                                  [--foreground]

Every write request after the first BYTES bytes written fails with EIO;
a write request that covers a sector in a range [FIRST, END) fails with
ENODATA (a medium error). Reads never fail. Direct I/O: the kernel keeps no copy of the
data and sends every write here as it comes, so a failure reaches the writer
(the loop device) at once, as a block device's would.

MOUNT/stats gives, in one JSON object, the write requests seen ("writes"),
those that failed ("failed") and the bytes stored ("stored").
"""
import argparse
import errno
import os
import sys

from fusepy import FUSE, FuseOSError

from disk_fs import SECTOR, ImageDisk


class FailingTarget(ImageDisk):
    def __init__(self, backing, fail_after, bad):
        super().__init__(backing, writable=True)
        self.fail_after = fail_after
        self.bad = bad
        self.stored = 0
        self.writes = 0
        self.failed = 0

    def stats(self):
        return {"writes": self.writes, "failed": self.failed, "stored": self.stored}

    def truncate(self, path, length, fh=None):
        if length != self.size:
            raise FuseOSError(errno.EINVAL)

    def write(self, path, data, offset, fh):
        if path != "/disk.img":
            raise FuseOSError(errno.EROFS)
        if offset + len(data) > self.size:
            raise FuseOSError(errno.ENOSPC)
        first = offset // SECTOR
        end = (offset + len(data) + SECTOR - 1) // SECTOR
        with self.guard:
            self.writes += 1
            error = 0
            if any(first < e and b < end for b, e in self.bad):
                error = errno.ENODATA
            elif self.fail_after is not None and self.stored + len(data) > self.fail_after:
                error = errno.EIO
            if error:
                self.failed += 1
            else:
                self.stored += len(data)
        if error:
            raise FuseOSError(error)
        return os.pwrite(self.fd, data, offset)

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("backing")
    p.add_argument("mount")
    p.add_argument("--fail-after", type=int)
    p.add_argument("--bad", action="append", default=[])
    p.add_argument("--foreground", action="store_true")
    a = p.parse_args()
    bad = [tuple(int(x) for x in r.split(":")) for r in a.bad]
    FUSE(FailingTarget(a.backing, a.fail_after, bad), a.mount, foreground=a.foreground, nothreads=True,
         direct_io=True, fsname="failingtarget")


if __name__ == "__main__":
    sys.exit(main())
