// Anchors the daemon core library; services live in their own files.
