"""Local development stand-in for the lumo service; see README.md."""
