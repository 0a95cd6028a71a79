#pragma once
// How the process allocates the large buffers of file pieces and video samples (several
// hundred kilobytes, made and freed for every message).

namespace quillane {

// Keeps freed buffers of up to 1 MiB (file pieces, video samples and the messages that carry
// them) in the allocator's heap for reuse instead of handing them back to the system and taking
// fresh, zero-filled pages for the next message; larger ones (whole pictures) are mapped and
// unmapped on their own. What is kept is bounded: at most 8 MiB of free memory stays at the top
// of the heap, and threads share the one heap instead of one each. Call once, at start-up, before
// other threads run. Without a tunable allocator it does nothing.
void keepLargeBuffersForReuse();

// Hands the free memory of every heap back to the system, as after a live stream ends: what a
// stream's threads and buffers held does not stay with the process.
void returnFreedMemoryToSystem();

}  // namespace quillane
