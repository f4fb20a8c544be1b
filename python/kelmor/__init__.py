"""DOS-11 magnetic tape images, read as the files they hold.

kelmor reads the tape images that the archives of old PDP-11 media hold:
SIMH's .tap, padded or not, and TPC, compressed or in zip, tar or 7z
archives, damaged ones too.  A tape is read from its start to its end; each
file comes with its header's fields and its bytes, exactly as the kelmor
program lists and extracts them::

    import kelmor

    with kelmor.open("t.tap.gz", salvage=True, long_names=True) as tape:
        for f in tape:
            print(f.owner, f"{f.name}.{f.type}", f.date, f.size,
                  "damaged" if f.damaged else "")
            data = f.read()
        print(tape.status, tape.messages)

An image in a pipe or a compressed stream, or a DOS-11 volume whose blocks lie
scattered in its image (a floppy, an 18-bit DECtape), is read in one pass, as
tarfile reads a stream: a file's bytes are there until the next file is taken.  An
image in a plain regular file is read again where a file's records lie, so
that its files' bytes can be read at any time while the tape is open.
"""

import io as _io

from ._kelmor import File, NotATapeError, StreamError, Tape, __version__, open

__all__ = ["File", "NotATapeError", "StreamError", "Tape", "open"]


class _FileIO(_io.RawIOBase):
    """The bytes of one file of a tape, as a raw binary stream."""

    def __init__(self, source):
        super().__init__()
        self._src = source

    def readable(self):
        return True

    def readinto(self, b):
        self._checkClosed()
        return self._src.readinto(b)

    def seekable(self):
        return self._src.seekable()

    def seek(self, offset, whence=_io.SEEK_SET):
        self._checkClosed()
        return self._src.seek(offset, whence)

    def tell(self):
        self._checkClosed()
        return self._src.tell()


def _reader(source):
    return _io.BufferedReader(_FileIO(source), buffer_size=65536)
