"""Another writer of an image: opens PATH (created already), writes TEXT over it and holds it with
the marks of a quelbex writer for a few seconds, in the background.

  hold_image.py PATH TEXT"""

import fcntl
import os
import struct
import sys
import time

MARK_BASE = 0x7FFFFFFFFFFF0000
WRITES, DENIES_READ = 1, 2

fd = os.open(sys.argv[1], os.O_WRONLY)
os.write(fd, sys.argv[2].encode())
for mark in (WRITES, DENIES_READ):
    lock = struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, MARK_BASE + mark, 1, 0)
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, lock)
if os.fork() == 0:
    for stream in (0, 1, 2):  # so that whoever started this does not wait for the holder
        os.close(stream)
    time.sleep(3)
    os._exit(0)
