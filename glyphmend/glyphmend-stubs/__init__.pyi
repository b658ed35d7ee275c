# Type stubs of the extension module glyphmend.
#
# The module's own names. Its namespace also holds the modules it imports
# (re, np, Image), which are left to their own types.
import os
from collections.abc import Iterable, Mapping
from typing import IO, Any, Protocol, TypedDict, Union

import numpy as np
import numpy.typing as npt

# The records exchanged with the application are plain dicts: a block has
# "text" and optionally "lines" (line records with "text" and optionally
# "geometry") and "geometry" ("x1", "y1", "x2", "y2": fractions of the page
# image), and keeps any further keys.
_Record = dict[str, Any]
_ImageSource = Union[str, bytes, os.PathLike[str], os.PathLike[bytes], IO[bytes]]

class _TextLayer(TypedDict, total=False):
    casings: dict[str, set[str]]
    joined: dict[str, str]
    shapes: dict[str, set[str]]

# The application's PDF page: get_text("words") yields word records whose
# element 4 is the word.
class _Page(Protocol):
    def get_text(self, option: str, /) -> Any: ...

def clean_text(text: str) -> str: ...

_OCR_CASE_WORDS: set[str]
_OCR_DIGIT_WORDS: dict[str, str]
_OCR_CASE_STRIP: str

def fix_ocr_case(text: str) -> str: ...

_OCR_LOOKALIKES: dict[int, int]

def text_layer_words(page: _Page) -> _TextLayer: ...
def fix_from_text_layer(text: str, layer: Union[_TextLayer, None]) -> str: ...

BULLET_CHARS: str
BULLET_MISREADS: set[str]
BULLET_SEARCH_LINES: float
BULLET_MIN_SIZE: float
BULLET_MAX_SIZE: float
BULLET_MIN_FILL: float
BULLET_MAX_ASPECT: float
BULLET_MIN_GAP: float
BULLET_INK_LEVEL: int

def _has_bullet(gray: npt.NDArray[np.uint8], geo: Mapping[str, float]) -> bool: ...
def _strip_bullet(text: str) -> str: ...
def split_list_items(blocks: Iterable[_Record], image_path: _ImageSource) -> list[_Record]: ...
def fix_ocr_blocks(
    blocks: Iterable[_Record], image_path: _ImageSource, layer: Union[_TextLayer, None] = None
) -> list[_Record]: ...

PRONUNCIATIONS: dict[str, dict[str, Union[str, dict[str, str]]]]
