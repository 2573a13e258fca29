// The tests' precompiled headers are built with this target's flags; it has no code of its own.
