"""Quickstart: shows the installed kestrava module."""

import kestrava

print(f"kestrava {kestrava.__version__} from {kestrava.__file__}")
