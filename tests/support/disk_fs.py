"""What the failing disks of the tests share: a FUSE file system that shows
one image file as MOUNT/disk.img, and beside it MOUNT/stats, one JSON object
of what the disk has seen, taken when stats is opened.
"""
import errno
import json
import os
import stat
import threading

from fusepy import FuseOSError, Operations

SECTOR = 512
STATS_SIZE = 1 << 20  # the stats text is much shorter; reads past it give nothing


class ImageDisk(Operations):
    def __init__(self, image, writable):
        self.fd = os.open(image, os.O_RDWR if writable else os.O_RDONLY)
        self.size = os.fstat(self.fd).st_size
        self.writable = writable
        # Not "lock": fusepy would take it for the file-lock operation.
        self.guard = threading.Lock()
        self.snapshots = {}
        self.next_fh = 10

    def stats(self):
        """The stats object, taken with the lock held."""
        raise NotImplementedError

    def read_image(self, size, offset):
        """size bytes of the image at offset, all inside it."""
        return os.pread(self.fd, size, offset)

    def getattr(self, path, fh=None):
        # The image's own times, as a disk image shows them: a time that moved
        # on each look would say the file was written, and readers take it
        # for another file.
        image = os.fstat(self.fd)
        base = {"st_uid": 0, "st_gid": 0, "st_atime": image.st_atime, "st_mtime": image.st_mtime,
                "st_ctime": image.st_ctime}
        if path == "/":
            return dict(base, st_mode=stat.S_IFDIR | (0o755 if self.writable else 0o555), st_nlink=2)
        if path == "/disk.img":
            return dict(base, st_mode=stat.S_IFREG | (0o644 if self.writable else 0o444), st_nlink=1,
                        st_size=self.size)
        if path == "/stats":
            return dict(base, st_mode=stat.S_IFREG | 0o444, st_nlink=1, st_size=STATS_SIZE)
        raise FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return [".", "..", "disk.img", "stats"]

    def open(self, path, flags):
        if path not in ("/disk.img", "/stats"):
            raise FuseOSError(errno.ENOENT)
        if not self.writable and flags & (os.O_WRONLY | os.O_RDWR):
            raise FuseOSError(errno.EROFS)
        with self.guard:
            fh = self.next_fh
            self.next_fh += 1
            if path == "/stats":
                self.snapshots[fh] = json.dumps(self.stats()).encode()
        return fh

    def release(self, path, fh):
        with self.guard:
            self.snapshots.pop(fh, None)
        return 0

    def read(self, path, size, offset, fh):
        if path == "/stats":
            with self.guard:
                text = self.snapshots.get(fh, b"")
            return text[offset:offset + size]
        if offset >= self.size:
            return b""
        return self.read_image(min(size, self.size - offset), offset)
