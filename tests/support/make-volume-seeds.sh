#!/bin/sh
# Seeds of the volume-level fuzz targets: the first sectors of small NTFS,
# FAT16, FAT32 and exFAT images made by the real tools, with a few folders
# and files (live and deleted) where a tool can add them without mounting.
# Also an Office Open XML document made by zip, with a member path longer
# than the listing's name buffer, for the document readers' target.
# Always succeeds: a missing tool leaves its folder empty (and says so), and
# the fuzz target then starts from nothing.
#
#   make-volume-seeds.sh OUTDIR   -> OUTDIR/ntfs, OUTDIR/fat, OUTDIR/exfat, OUTDIR/office
set -u
out=${1:?usage: make-volume-seeds.sh OUTDIR}
rm -rf "$out"
mkdir -p "$out/ntfs" "$out/fat" "$out/exfat" "$out/office"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

have() { command -v "$1" >/dev/null 2>&1 || { echo "seeds: $1 not installed, $2 seeds skipped"; return 1; }; }
# The first KiB of an image, as one seed.
head_of() { head -c "$(($2 * 1024))" "$1" > "$3"; }

printf 'a small text file\n' > "$work/small.txt"
head -c 9000 /dev/urandom > "$work/data.bin"
head -c 700 /dev/urandom > "$work/gone.bin"

if have mkntfs ntfs && have ntfscp ntfs; then
    for c in 4096 512; do
        img="$work/ntfs-$c.img"
        truncate -s 2M "$img"
        mkntfs -q -F -Q -c "$c" "$img" >/dev/null 2>&1 &&
            ntfscp "$img" "$work/small.txt" small.txt >/dev/null 2>&1 &&
            ntfscp "$img" "$work/data.bin" data.bin >/dev/null 2>&1 &&
            head_of "$img" 128 "$out/ntfs/c$c"
    done
fi

if have mkfs.fat fat && have mcopy fat; then
    export MTOOLS_SKIP_CHECK=1
    f16="$work/fat16.img"
    truncate -s 8M "$f16"
    # FAT32 needs 65525 clusters before mtools takes it for one: 33 MiB of
    # 512-byte clusters and a single FAT keep the data start near 280 KiB.
    f32="$work/fat32.img"
    truncate -s 33M "$f32"
    if mkfs.fat -F 16 -s 1 "$f16" >/dev/null 2>&1 && mkfs.fat -F 32 -s 1 -f 1 "$f32" >/dev/null 2>&1; then
        for img in "$f16" "$f32"; do
            mmd -i "$img" ::/docs ::/docs/deep &&
                mcopy -i "$img" "$work/small.txt" ::/docs/deep/ &&
                mcopy -i "$img" "$work/data.bin" "$work/gone.bin" ::/ &&
                mcopy -i "$img" "$work/small.txt" "::/A long file name.txt" &&
                mdel -i "$img" ::/gone.bin
        done >/dev/null 2>&1
        head_of "$f16" 160 "$out/fat/fat16"
        head_of "$f32" 320 "$out/fat/fat32"
    fi
fi

if have mkfs.exfat exfat; then
    img="$work/exfat.img"
    truncate -s 4M "$img"
    # A compact layout: FAT, bitmap, up-case table and root in the first
    # 32 KiB, so the seed holds the whole directory tree.
    if mkfs.exfat -b 4096 -c 4096 -L SEED "$img" >/dev/null 2>&1; then
        # Files need a mount: root, a loop device and exfat-fuse.
        if [ "$(id -u)" = 0 ] && command -v losetup >/dev/null 2>&1 &&
            command -v mount.exfat-fuse >/dev/null 2>&1; then
            loop=$(losetup -f --show "$img" 2>/dev/null) && {
                mnt="$work/mnt"
                mkdir -p "$mnt"
                if mount.exfat-fuse "$loop" "$mnt" >/dev/null 2>&1; then
                    mkdir -p "$mnt/docs/deep" "$mnt/gone"
                    cp "$work/small.txt" "$mnt/docs/deep/"
                    cp "$work/data.bin" "$mnt/A long file name that needs two entries.bin"
                    cp "$work/gone.bin" "$mnt/gone/"
                    sync
                    rm -r "$mnt/gone"
                    umount "$mnt"
                fi
                losetup -d "$loop"
            }
        else
            echo "seeds: exFAT seed without files (needs root, losetup and exfat-fuse)"
        fi
        head_of "$img" 64 "$out/exfat/exfat"
    fi
fi

if have zip office; then
    doc="$work/doc"
    long="$doc/$(printf '%0100d' 0)/$(printf '%0100d' 1)/$(printf '%094d' 2).xml" # 300 bytes
    mkdir -p "$doc/word" "$doc/docProps" "$(dirname "$long")"
    printf '<w:document><w:p><w:r><w:t>Hello</w:t></w:r></w:p></w:document>' > "$doc/word/document.xml"
    printf '<cp:coreProperties><dc:creator>Bo</dc:creator></cp:coreProperties>' > "$doc/docProps/core.xml"
    printf '<x>a member with a long path</x>' > "$long"
    # The target's first byte picks what it reads the rest as (1: as is).
    (cd "$doc" && zip -q -r ../doc.zip .) && { printf '\001'; cat "$work/doc.zip"; } > "$out/office/docx"
fi
exit 0
