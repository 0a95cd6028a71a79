// Anchors the test support library; the pieces too heavy for a header live beside it.
