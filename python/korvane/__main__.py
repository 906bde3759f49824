"""``python -m korvane``: the ``korvane`` command."""
import sys

from .cli import main

sys.exit(main())
