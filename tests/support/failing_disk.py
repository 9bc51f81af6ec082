#!/usr/bin/python3
"""A failing disk for tests: a FUSE file system with direct I/O that shows an
image file as MOUNT/disk.img and fails reads the way a damaged disk does.

  failing_disk.py IMAGE MOUNT [--bad FILE] [--weak FILE] [--random-fail P --seed N]
                              [--fail-delay-ms N] [--read-delay-ms N]
                              [--hang SECTOR] [--hang-seconds N] [--die-at SECTOR]...
                              [--die-after N] [--outage-after N --outage-seconds S]
                              [--stop-short] [--delivered FILE] [--foreground]

A read request that covers a sector listed in FILE (one sector number per
line) fails with EIO, after N ms when asked (a failing disk takes seconds).
A sector listed in the --weak FILE fails only the first request that covers
it (every weak sector of that request has had its failing try), as weak
sectors of a failing disk read on a retry. With --random-fail each request
fails with probability P (a bad cable or bridge: every sector can be read),
drawn from a generator seeded by --seed.
With --stop-short a request that meets a bad or weak sector gives the bytes
before it and no error, a short read, or EIO when it is the first (nothing
came), as an image file on a failing disk reads (the kernel stops at the
part that fails); only that sector was tried.
A request that covers the --hang sector never gets an answer while the file
system is mounted; with --hang-seconds, each such request gets its answer
after N seconds, EIO (a disk that retries a bad sector at every request).
Direct I/O: the kernel keeps no copy of the data and sends every read here,
split in requests of at most 128 KiB, as a block device below O_DIRECT would.

MOUNT/stats gives, in one JSON object, what the device has seen since the
last look at it: "reads" (requests), "failed" (failed requests), "tries" (for
each bad or weak sector that was in a failed request, in how many; the --hang
sector too when it fails), "weak_left" (weak sectors not tried yet) and
"hung" (requests that covered the --hang sector).
Opening MOUNT/release answers the requests that hang, and every later one of
the --hang sector, with EIO at once, as unmounting does: a test ends its hang
so that the loop device over the disk can be detached.

Opening MOUNT/die, the first request that covers a --die-at sector, or the
request after the first N (--die-after), makes the disk fail that request
and every later one, of any sector, with EIO after the --fail-delay-ms, as
a stick that dies or is pulled behind a hub does while the kernel keeps its
node; stats then give "dead_most", the most failed requests since then (and
since the last look) that covered one sector, and "dead_most_unread" the
same of the sectors no request delivered. With --read-delay-ms every request
that reads takes that long (a slow disk).

--outage-after N: from the request after the first N, every request fails
with EIO for S seconds (--outage-seconds) of the machine's monotonic clock,
counted from that request, and the disk reads again after it (a loose
cable, a bridge or USB reset): a busy machine that serves fewer requests
meanwhile cannot make the outage longer. Stats give "dead_for", seconds
from the first request of a disk that died (or of the outage) to the last
request it failed. With --delivered, the disk writes FILE when it is
unmounted: a byte per sector, 1 for each sector some request delivered.
"""
import argparse
import bisect
import errno
import os
import random
import sys
import threading
import time

from fusepy import FUSE, FuseOSError

from disk_fs import SECTOR, ImageDisk


class FailingDisk(ImageDisk):
    def __init__(self, image, bad, delay, hang, hang_seconds, read_delay=0, die_at=(), weak=(), random_fail=0.0,
                 seed=0, die_after=None, outage_after=None, outage_seconds=0.0, stop_short=False,
                 delivered=None):
        super().__init__(image, writable=False)
        self.bad = bad
        self.weak = set(weak)
        self.random_fail = random_fail
        self.rng = random.Random(seed)
        self.delay = delay
        self.read_delay = read_delay
        self.die_at = sorted(die_at)
        self.die_after = die_after
        self.served = 0
        self.dead = False
        self.outage_after = outage_after
        self.outage_seconds = outage_seconds
        self.outage_start = None
        self.stop_short = stop_short
        self.dead_since = None
        self.dead_last = None
        self.delivered_file = delivered
        self.delivered = bytearray((self.size + SECTOR - 1) // SECTOR)
        self.hang = hang
        self.hang_seconds = hang_seconds
        self.released = threading.Event()
        self.reset()

    def reset(self):
        self.reads = 0
        self.failed = 0
        self.tries = {}
        self.dead_tries = {}
        self.hung = 0

    def stats(self):
        taken = {"reads": self.reads, "failed": self.failed, "hung": self.hung, "weak_left": len(self.weak),
                 "dead_most": max(self.dead_tries.values(), default=0),
                 "dead_most_unread": max((n for t, n in self.dead_tries.items() if not self.delivered[t]), default=0),
                 "dead_for": round(self.dead_last - self.dead_since, 3) if self.dead_last is not None else 0,
                 "tries": {str(s): n for s, n in sorted(self.tries.items())}}
        self.reset()
        return taken

    def read_image(self, size, offset):
        first = offset // SECTOR
        end = (offset + size + SECTOR - 1) // SECTOR
        with self.guard:
            self.reads += 1
            self.served += 1
            at = bisect.bisect_left(self.die_at, first)
            self.dead = (self.dead or (at < len(self.die_at) and self.die_at[at] < end) or
                         (self.die_after is not None and self.served > self.die_after))
            dead = self.dead
            if self.outage_after is not None and self.served > self.outage_after:
                now = time.monotonic()
                if self.outage_start is None:
                    self.outage_start = now
                dead = dead or now - self.outage_start < self.outage_seconds
            if dead:
                now = time.monotonic()
                if self.dead_since is None:
                    self.dead_since = now
                self.dead_last = now
                for s in range(first, end):
                    self.dead_tries[s] = self.dead_tries.get(s, 0) + 1
            hit = [s for s in range(first, end) if s in self.bad] if self.bad else []
            weak = [s for s in range(first, end) if s in self.weak] if self.weak else []
            if self.random_fail and self.rng.random() < self.random_fail:
                dead = True
            short = self.stop_short and not dead and (hit or weak)
            if short:
                # The read stops at the first sector that fails: only it was tried.
                stop = min(hit + weak)
                hit, weak = [s for s in hit if s == stop], [s for s in weak if s == stop]
            self.weak.difference_update(weak)
            hit += weak
            hangs = self.hang is not None and first <= self.hang < end
            if hangs:
                self.hung += 1
                if self.hang_seconds is not None:
                    self.failed += 1
                    self.tries[self.hang] = self.tries.get(self.hang, 0) + 1
            elif hit or dead:
                self.failed += 1
                for s in hit:
                    self.tries[s] = self.tries.get(s, 0) + 1
        if hangs:
            self.released.wait(self.hang_seconds)
            raise FuseOSError(errno.EIO)
        if hit or dead:
            if self.delay:
                time.sleep(self.delay / 1000.0)
            if short and hit[0] > first:
                return self.deliver((hit[0] - first) * SECTOR - offset % SECTOR, offset)
            raise FuseOSError(errno.EIO)
        if self.read_delay:
            time.sleep(self.read_delay / 1000.0)
        return self.deliver(size, offset)

    def deliver(self, size, offset):
        data = os.pread(self.fd, size, offset)
        with self.guard:
            first, end = offset // SECTOR, (offset + len(data)) // SECTOR
            self.delivered[first:end] = b"\1" * (end - first)
        return data

    def destroy(self, path):
        self.released.set()
        if self.delivered_file:
            with open(self.delivered_file, "wb") as f:
                f.write(self.delivered)

    def getattr(self, path, fh=None):
        return super().getattr("/stats" if path in ("/release", "/die") else path, fh)

    def readdir(self, path, fh):
        return super().readdir(path, fh) + ["release", "die"]

    def open(self, path, flags):
        if path not in ("/release", "/die"):
            return super().open(path, flags)
        if path == "/die":
            with self.guard:
                self.dead = True
        else:
            self.released.set()
        with self.guard:
            fh = self.next_fh
            self.next_fh += 1
        return fh

    def read(self, path, size, offset, fh):
        return b"" if path in ("/release", "/die") else super().read(path, size, offset, fh)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("image")
    p.add_argument("mount")
    p.add_argument("--bad")
    p.add_argument("--weak")
    p.add_argument("--random-fail", type=float, default=0.0)
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--fail-delay-ms", type=int, default=0)
    p.add_argument("--read-delay-ms", type=int, default=0)
    p.add_argument("--die-at", type=int, action="append", default=[])
    p.add_argument("--die-after", type=int)
    p.add_argument("--hang", type=int)
    p.add_argument("--hang-seconds", type=float)
    p.add_argument("--outage-after", type=int)
    p.add_argument("--outage-seconds", type=float, default=0.0)
    p.add_argument("--stop-short", action="store_true")
    p.add_argument("--delivered")
    p.add_argument("--foreground", action="store_true")
    a = p.parse_args()
    def sectors(name):
        if not name:
            return set()
        with open(name) as f:
            return {int(line) for line in f if line.strip()}
    # One thread serves requests over ten times faster; a request that hangs
    # needs others beside it.
    FUSE(FailingDisk(a.image, sectors(a.bad), a.fail_delay_ms, a.hang, a.hang_seconds, a.read_delay_ms, a.die_at,
                     sectors(a.weak), a.random_fail, a.seed, a.die_after, a.outage_after, a.outage_seconds,
                     a.stop_short, a.delivered), a.mount,
         foreground=a.foreground, nothreads=a.hang is None, ro=True, direct_io=True, fsname="failingdisk")


if __name__ == "__main__":
    sys.exit(main())
