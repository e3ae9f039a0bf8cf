from typing import Sequence

import numpy as np
import numpy.typing as npt

__version__: str

class Error(OSError): ...

class ScanError(Error):
    path: str
    reason: str
    code: str

class Scan:
    samples: npt.NDArray[np.int16]
    dims: tuple[int, int]
    steps: tuple[float, float, float]
    dim1: int
    dim2: int
    step1: float
    step2: float
    valueStep: float

class Image:
    samples: npt.NDArray[np.uint16]
    header: dict[str, int | bytes]
    dims: tuple[int, int]
    extents: tuple[int, int, int]
    valueTop: int

class Verdict:
    matches: bool
    verdict: str
    differences: str
    def __bool__(self) -> bool: ...

def read_scan(path: str) -> Scan: ...
def read_image(path: str) -> Image: ...
def convert(scan_path: str, image_path: str) -> dict[str, int | bool | str]: ...
def convert_array(
    samples: npt.ArrayLike, steps: Sequence[float]
) -> tuple[npt.NDArray[np.uint16], dict[str, int]]: ...
def verify(scan_path: str, image_path: str) -> Verdict: ...
