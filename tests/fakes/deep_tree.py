#!/usr/bin/python3
"""Makes a chain of folders "d" below a demo test's folder, a level at a time below one
descriptor, so that it may be deeper than any path can name.
  deep_tree.py FOLDER LEVELS [--file [OWNER]]
With --file, a file "f" is made at its bottom, given to the user id OWNER when one is named.
"""
import os
import sys


def main(argv):
    folder, levels = argv[1], int(argv[2])
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(levels):
        os.mkdir("d", 0o755, dir_fd=fd)
        below = os.open("d", os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
        os.close(fd)
        fd = below
    if len(argv) > 3 and argv[3] == "--file":
        f = os.open("f", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
        os.close(f)
        if len(argv) > 4:
            os.chown("f", int(argv[4]), -1, dir_fd=fd, follow_symlinks=False)
    os.close(fd)


if __name__ == "__main__":
    main(sys.argv)
