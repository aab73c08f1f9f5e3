#pragma once

namespace brindle {

// Starts the platform's socket library. False only where the library needs an
// explicit start-up and it failed (Windows); the caller then shows its box.
[[nodiscard]] bool startSocketLibrary();
// Counterpart of startSocketLibrary; call once after a successful start.
void releaseSocketLibrary();

}  // namespace brindle
