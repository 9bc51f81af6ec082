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
import json
import os
import stat
import sys
import threading
import time

from fusepy import FUSE, FuseOSError, Operations

SECTOR = 512
STATS_SIZE = 1 << 20  # the stats text is much shorter; reads past it give nothing


class FailingTarget(Operations):
    def __init__(self, backing, fail_after, bad):
        self.fd = os.open(backing, os.O_RDWR)
        self.size = os.fstat(self.fd).st_size
        self.fail_after = fail_after
        self.bad = bad
        self.lock = threading.Lock()
        self.stored = 0
        self.writes = 0
        self.failed = 0
        self.snapshots = {}
        self.next_fh = 10

    def getattr(self, path, fh=None):
        now = time.time()
        base = {"st_uid": 0, "st_gid": 0, "st_atime": now, "st_mtime": now, "st_ctime": now}
        if path == "/":
            return dict(base, st_mode=stat.S_IFDIR | 0o755, st_nlink=2)
        if path == "/disk.img":
            return dict(base, st_mode=stat.S_IFREG | 0o644, st_nlink=1, st_size=self.size)
        if path == "/stats":
            return dict(base, st_mode=stat.S_IFREG | 0o444, st_nlink=1, st_size=STATS_SIZE)
        raise FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return [".", "..", "disk.img", "stats"]

    def open(self, path, flags):
        if path not in ("/disk.img", "/stats"):
            raise FuseOSError(errno.ENOENT)
        with self.lock:
            fh = self.next_fh
            self.next_fh += 1
            if path == "/stats":
                self.snapshots[fh] = json.dumps(
                    {"writes": self.writes, "failed": self.failed, "stored": self.stored}).encode()
        return fh

    def release(self, path, fh):
        with self.lock:
            self.snapshots.pop(fh, None)
        return 0

    def truncate(self, path, length, fh=None):
        if length != self.size:
            raise FuseOSError(errno.EINVAL)

    def read(self, path, size, offset, fh):
        if path == "/stats":
            with self.lock:
                text = self.snapshots.get(fh, b"")
            return text[offset:offset + size]
        if offset >= self.size:
            return b""
        return os.pread(self.fd, min(size, self.size - offset), offset)

    def write(self, path, data, offset, fh):
        if path != "/disk.img":
            raise FuseOSError(errno.EROFS)
        if offset + len(data) > self.size:
            raise FuseOSError(errno.ENOSPC)
        first = offset // SECTOR
        end = (offset + len(data) + SECTOR - 1) // SECTOR
        with self.lock:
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
