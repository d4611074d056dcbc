// Interrupt and termination signals as a stop request, delivered on a thread of its own.
#pragma once

#include <functional>

namespace lumo::cmd {

// BlockStopSignals keeps the signals away from every thread started after it, so only the
// watcher sees them. Call it first, before any thread exists.
void BlockStopSignals();

// WatchStopSignals calls onStop (on its own thread) for every interrupt or termination.
void WatchStopSignals(std::function<void()> onStop);

}  // namespace lumo::cmd
