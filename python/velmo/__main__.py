"""``python -m velmo``: the same program as the ``velmo`` command."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
