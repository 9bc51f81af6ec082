// The run word shared by a progress dialog and its worker: 0 while the
// worker runs, 2 when a stop was asked for or the worker failed, 3 when it
// finished. Held by shared ownership, so a worker that outlives the dialog
// and its caller still writes into live memory. Plain C++: workers include it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

enum ProgressRunValue : uint32_t { PROGRESS_RUNNING = 0, PROGRESS_STOPPED = 2, PROGRESS_FINISHED = 3 };

using ProgressRunWord = std::atomic<uint32_t>;
using ProgressRunWordPtr = std::shared_ptr<ProgressRunWord>;

inline ProgressRunWordPtr MakeProgressRunWord()
{
    return std::make_shared<ProgressRunWord>(PROGRESS_RUNNING);
}
