"""Python client of the qova-character-lod filter.

    from qova_lod import simplify
    indices, error = simplify(positions, indices, ratio=0.25)

Each call packs one request, runs the filter as a child process and checks its
response. Arguments are checked before the filter runs. numpy arrays come back
when numpy is installed, the standard library's arrays otherwise.
"""

from ._client import (
    FILTER_NAME,
    LodArgumentError,
    LodError,
    LodResult,
    LodTimeoutError,
    decode_response,
    encode_request,
    find_filter,
    simplify,
)

__all__ = [
    "FILTER_NAME",
    "LodArgumentError",
    "LodError",
    "LodResult",
    "LodTimeoutError",
    "decode_response",
    "encode_request",
    "find_filter",
    "simplify",
]

# Errors and results print as qova_lod's, where callers import them from.
for _public in (LodError, LodArgumentError, LodTimeoutError, LodResult):
    _public.__module__ = __name__
del _public
