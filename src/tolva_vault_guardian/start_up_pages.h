#pragma once
// The guardian stays resident for as long as the application runs, and what it keeps mapped is
// mostly code and read-only data of its own image and of the C library. Start-up touches far more
// of them than a pass ever does (the command line, the walk that finds the runtime directory
// trusted, the user and group lookups behind it, the first reading of the mount table), and each
// touch maps a whole window of neighbouring pages besides (the kernel's fault-around). Once
// start-up is over, those pages are let go: a pass maps again only what it runs.

namespace tolva_vault_guardian {

// Lets go of the pages mapped from the read-only segments of the guardian's own image and of the
// shared libraries it was loaded with. Only never-written, file-backed mappings are touched, so
// nothing is lost: a page used again is read back from the page cache, as on first use. Nothing
// to report when the kernel refuses: the pages then simply stay.
void release_start_up_pages();

}  // namespace tolva_vault_guardian
