"""Entry point: `python3 -m devservice` from the repository, or `python3 devservice`."""

import os
import sys

if __package__ in (None, ""):
    # Run as a folder: make the package importable by its name.
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from devservice.main import main  # noqa: E402

sys.exit(main())
