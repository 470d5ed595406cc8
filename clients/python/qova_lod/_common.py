"""The errors every part of the client raises, and the programs' names.

The request side (_client) and the process side (_process) both import this,
so neither imports the other.
"""

from typing import Optional

FILTER_NAME = "qova-character-lod"
EXT_FILTER_NAME = "qova-character-lod-ext"
# Where a caller's environment names the filter.
FILTER_VARIABLE = "QOVA_FILTER"
# Where a caller's environment names the extended program.
EXT_FILTER_VARIABLE = "QOVA_EXT_FILTER"


class LodError(Exception):
    """The one error this client raises.

    filter_line holds the filter's own failure line when it refused the
    request, and is None for every other failure.
    """

    def __init__(self, message: str, filter_line: Optional[str] = None) -> None:
        super().__init__(message)
        self.filter_line = filter_line


class LodArgumentError(LodError, ValueError):
    """An argument is unusable; the filter was not run."""


class LodTimeoutError(LodError, TimeoutError):
    """The filter did not answer in time and was killed."""


class LodVanishedError(LodError):
    """The simplifier would leave no triangle of the mesh at this ratio or
    target (the filter refused a result below one triangle). Not a fault of
    the mesh: keep its previous level, or drop it, as the mesh tool does."""


def _fail(name, problem):
    raise LodArgumentError(f"{name}: {problem}")
