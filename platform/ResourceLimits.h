#pragma once

namespace platform {

// Raises the soft limit on open descriptors to the hard limit, so a burst of clients meets the real ceiling
// rather than the shell's default of 1024. Returns false when the limit could not be read or set.
bool raiseDescriptorLimit();

} // namespace platform
