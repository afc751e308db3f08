#!/usr/bin/python3
"""Writes the archive seeds of the expansion harness into fuzz/corpus/expand/.

Small archives of every form the expansion reads (tar.gz, tar, zip) with the entries it must
take (files, directories) and the ones it must refuse (absolute names, "..", links, devices,
FIFOs, a symbolic link followed by a file through it). Run it again after changing the list;
the files are kept in the repository so that the replay needs no generator.
"""
import gzip
import io
import os
import sys
import tarfile
import zipfile

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "expand")
MTIME = 1700000000
# No padding of tars to 10 KiB records: the end marker (two zero blocks) is all a reader needs,
# and small seeds keep the mutations fast.
tarfile.RECORDSIZE = tarfile.BLOCKSIZE


def tar_bytes(entries, fmt=tarfile.PAX_FORMAT):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as tar:
        for name, kind, data in entries:
            info = tarfile.TarInfo(name)
            info.mtime = MTIME
            info.mode = 0o644
            if kind == "file":
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
                continue
            info.type = {"dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
                         "hardlink": tarfile.LNKTYPE, "chr": tarfile.CHRTYPE,
                         "fifo": tarfile.FIFOTYPE}[kind]
            if kind in ("symlink", "hardlink"):
                info.linkname = data.decode()
            tar.addfile(info)
    return buf.getvalue()


def zip_bytes(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, kind, data in entries:
            info = zipfile.ZipInfo(name, date_time=(2023, 11, 14, 22, 13, 20))
            if kind == "dir":
                info.external_attr = (0o40755 << 16) | 0x10
            elif kind == "symlink":
                info.external_attr = 0o120777 << 16
            else:
                info.external_attr = 0o100644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return buf.getvalue()


def gz(data):
    return gzip.compress(data, mtime=MTIME)


APP = [("app/", "dir", b""), ("app/run.sh", "file", b"#!/bin/sh\necho hello\n"),
       ("app/conf/app.yml", "file", b"port: 8080\n"), ("README", "file", b"read me\n")]

SEEDS = {
    "app.tar.gz": gz(tar_bytes(APP)),
    "app.tar": tar_bytes(APP, tarfile.USTAR_FORMAT),
    "app.zip": zip_bytes(APP),
    "gnu-longname.tar": tar_bytes([("d/" + "n" * 120, "file", b"x")], tarfile.GNU_FORMAT),
    "dotdot.tar.gz": gz(tar_bytes([("ok", "file", b"1"), ("../escaped", "file", b"2")])),
    "absolute.tar": tar_bytes([("/tmp/tolvex-fuzz-absolute", "file", b"x")]),
    "symlink-then-file.tar": tar_bytes([("link", "symlink", b".."), ("link/escaped", "file", b"x")]),
    "hardlink.tar": tar_bytes([("passwd", "hardlink", b"/etc/passwd")]),
    "device-fifo.tar": tar_bytes([("dev", "chr", b""), ("fifo", "fifo", b"")]),
    "dotdot.zip": zip_bytes([("ok", "file", b"1"), ("a/../../escaped", "file", b"2")]),
    "symlink.zip": zip_bytes([("link", "symlink", b"/etc"), ("link/x", "file", b"x")]),
    "gzip-not-tar.gz": gz(b"just some text, not a tar\n"),
    "plain.txt": b"not an archive at all\n",
    "empty.tar": tar_bytes([]),
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
