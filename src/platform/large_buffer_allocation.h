#pragma once
// How the process allocates the large buffers of file pieces and video samples (several
// hundred kilobytes, made and freed for every message).

namespace quillane {

// Keeps freed buffers of up to 8 MiB in the allocator's heap for reuse instead of handing them
// back to the system and taking fresh, zero-filled pages for the next message. Call once, at
// start-up, before other threads run. Without a tunable allocator it does nothing.
void keepLargeBuffersForReuse();

}  // namespace quillane
