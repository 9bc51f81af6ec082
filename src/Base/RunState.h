// The run word of every long job: the scan, the file-system parses it starts,
// the copy-out workers, the device enumeration and the progress dialog that
// shows them. The one who shows the job (a panel, a dialog) and the worker
// share one word: the interface writes pause and stop, the worker writes done.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

enum RunStateValue : int32_t {
    RUN_STATE_RUN = 0,
    RUN_STATE_PAUSE = 1,
    RUN_STATE_STOP = 2, // asked to stop, or the worker failed
    RUN_STATE_DONE = 3,
};

using RunState = std::atomic<int32_t>;
// Shared ownership: a worker that outlives the dialog and its caller still
// writes into live memory.
using RunStatePtr = std::shared_ptr<RunState>;

inline RunStatePtr MakeRunState(int32_t value = RUN_STATE_RUN) { return std::make_shared<RunState>(value); }

// Set by a worker's thread as its last act. A window that must stay until
// the worker is gone (one that may still wait for its output volume after a
// stop) waits for this, not for the run word alone.
using WorkerEndedPtr = std::shared_ptr<const std::atomic<bool>>;

namespace kv {
// Work that may be stopped takes a word or null (never stopped).
inline bool IsStopRequested(const RunState* state) { return state && state->load() == RUN_STATE_STOP; }
// Stopped or done: a worker that waits for its job to end.
inline bool IsRunOver(int32_t value) { return value == RUN_STATE_STOP || value == RUN_STATE_DONE; }
} // namespace kv
