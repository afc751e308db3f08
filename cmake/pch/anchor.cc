// Anchor for the precompiled header targets; they compile nothing else.
