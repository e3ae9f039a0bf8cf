"""quelbex: scan files (.spm) and image files (.img) as numpy arrays, and
quelbex's own conversion of one into the other.

Every function releases the GIL while it reads, converts or verifies, so
threads convert in parallel. A refusal (a short scan, a scan larger than the
memory the process may use, a file that is not a complete image...) is raised
as ScanError, with quelbex's own message, the path (.path), the reason
(.reason) and its one-word code (.code). Ctrl-C (KeyboardInterrupt) stops any
of them between pieces of the raster, as quelbex stops: no partial image is
left.
"""

from ._quelbex import (  # noqa: F401
    Error, ScanError, __version__, convert, convert_array, read_image, read_scan, verify)


class Scan:
    """A scan read by read_scan: .samples (int16, read-only, |dim1| rows of
    |dim2| samples, a view of the module's buffer), .dims, .steps (step1,
    step2, valueStep as float32 values) and each field by its name."""

    def __repr__(self):
        return f"Scan(dims={self.dims}, steps={self.steps})"


class Image:
    """An image read by read_image: .samples (uint16, 0-4095, read-only),
    .header (every header field by its name), .dims, .extents (extent1,
    extent2, valueExtent) and .valueTop."""

    def __repr__(self):
        return f"Image(dims={self.dims}, extents={self.extents})"


class Verdict:
    """verify's finding: .matches, .verdict ("matches", "differs",
    "incomplete", "missing") and .differences in words."""

    def __bool__(self):
        return self.matches

    def __repr__(self):
        return f"Verdict({self.verdict!r}, {self.differences!r})"


__all__ = ["Error", "ScanError", "Scan", "Image", "Verdict", "read_scan",
           "read_image", "convert", "convert_array", "verify"]
