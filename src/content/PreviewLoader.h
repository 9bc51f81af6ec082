// The preview data loader: one background worker reads found files by their
// runs for the preview window and the thumbnail list, newest request first,
// turns the bytes into content (PreviewContent.h) and hands it on: a
// preview to the preview window, a thumbnail into the thumbnail cache with a
// posted notice to the views.
//
// Threads. The interface thread queues requests and reads thumbnail states;
// the worker takes requests, reads the device and fills the cache. The queue
// and the cache each have their own lock and neither is held while the
// other is taken. A thumbnail's state lives in the cache, keyed by the view
// position (entry, id), not in the node's flags: those share a word with the
// check marks, which the interface thread changes meanwhile. Every request
// carries the cache's generation; an answer for a cache cleared since (a new
// scan) is dropped, and so is a preview that a newer selection overtook.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Base/RunState.h"
#include "content/CopyOut.h"
#include "content/PreviewContent.h"
#include "device/FileRun.h"

enum PreviewRequestKind : int32_t {
    PREVIEW_REQ_THUMBNAIL = 0,
    PREVIEW_REQ_SHOW = 1,
};

struct PreviewRequest {
    int32_t kind = PREVIEW_REQ_SHOW;
    uint32_t entry = 0;     // may carry RESULT_VIEW_FLAG
    uint32_t nodeId = 0;
    uint64_t dataStart = 0; // the node's first data sector
    uint64_t size = 0;      // bytes
    uint32_t skip = 0;      // bytes of the first sector before the data (FirstRunSkip)
    int32_t typeId = 0;     // FileTypeId (untyped text names: 165)
    int32_t resident = 0;   // NODE_RESIDENT
    int32_t compressed = 0; // NODE_NTFS_COMPRESSED: read by its units, it has no runs
    uint64_t id = 0;        // numbered in queueing order, from 1
    uint64_t generation = 0;
    // The device the node's sectors address (the current device when queued).
    std::shared_ptr<const PartInfo> device;
};

// Requests waiting at most after each take.
constexpr size_t kMaxPreviewQueue = 256;
// Largest file read whole for a preview or a thumbnail (64 MiB); a larger
// file is previewed as hex of its first MiB.
constexpr uint64_t kMaxPreviewBytes = 0x4000000;
constexpr uint64_t kHexPreviewBytes = 0x100000;

// Where the loader's results go: the preview window (WM_PREVIEW_DATA_READY)
// and the views (WM_VIEW_THUMB_READY). Called on the worker; implementations
// hand the call to their own thread without waiting for it.
class PreviewHost {
public:
    virtual ~PreviewHost() = default;
    // The content of a show request. request is null for content made
    // without reading (an empty file); requestId names the request anyway.
    virtual void OnPreviewData(uint64_t requestId, PreviewContentPtr content, const PreviewRequest* request) = 0;
    // The thumbnail of (entry, id) is in the cache. Default host: posts
    // WM_VIEW_THUMB_READY to the result set's views.
    virtual void OnThumbReady(uint32_t entry, uint32_t id) = 0;
};

class PreviewLoader {
public:
    explicit PreviewLoader(const CopySource& source);
    ~PreviewLoader();
    PreviewLoader(const PreviewLoader&) = delete;
    PreviewLoader& operator=(const PreviewLoader&) = delete;

    // null restores the default host. Waits for a call in progress, so a
    // host may be destroyed once this returns.
    void SetHost(PreviewHost* host);

    // --- interface thread ---
    // Queues a request for the node; returns its id. A newer show request
    // replaces a waiting one; a thumbnail request never overtakes a waiting
    // show request.
    uint64_t AddPreviewRequest(uint32_t entry, uint32_t id, const FileNode& node, int kind);
    // For every thumbnail cell drawn: 1 with the content when the thumbnail
    // is ready; otherwise 0, and a request is queued the first time a node
    // that can have one is asked for.
    int RequestThumbnail(uint32_t entry, uint32_t id, const FileNode& node, PreviewContentPtr* content);
    // Drops every waiting request; their nodes will ask again.
    void ClearPreviewRequests();
    // Frees every thumbnail and forgets every state.
    void ClearThumbCache();
    // The id of the newest show request.
    uint64_t LatestShowRequest() const { return m_latestShow.load(); }

    // --- worker ---
    bool TakePreviewRequest(PreviewRequest& out);
    // Takes and serves the newest request; false when none waited.
    bool ServeNext();
    void Serve(PreviewRequest& request);
    void Start();
    // Raises the stop flag and waits up to limit for the worker to end.
    // False when it did not (it is then left running, detached).
    bool Stop(std::chrono::milliseconds limit);
    bool IsRunning() const { return m_thread.joinable(); }

    // Reads the first bytes of a request's file into buffer; the count read.
    uint64_t ReadRequestBytes(const PreviewRequest& request, std::span<uint8_t> buffer) const;
    size_t QueuedCount() const;
    // Thumbnails held (for tests and the benchmark).
    size_t CachedThumbCount() const;

private:
    enum class ThumbState : uint8_t { Requested, None, Ready };
    struct ThumbEntry {
        ThumbState state = ThumbState::Requested;
        PreviewContentPtr content;
    };
    struct ThumbKey {
        uint64_t dataStart, size;
        int32_t type;
        auto operator<=>(const ThumbKey&) const = default;
    };
    static uint64_t NodeKey(uint32_t entry, uint32_t id) { return uint64_t(entry) << 32 | id; }

    PreviewRequest BuildRequest(uint32_t entry, uint32_t id, const FileNode& node, int kind);
    void ForgetThumbStates(const std::vector<uint64_t>& keys);
    void ServeShow(PreviewRequest& request);
    void LoadThumbnail(const PreviewRequest& request);
    void SetThumbResult(const PreviewRequest& request, PreviewContentPtr content);
    void SendPreview(uint64_t requestId, PreviewContentPtr content, const PreviewRequest* request);
    void Run();

    const CopySource& m_source;

    mutable std::mutex m_queueLock; // g_PreviewQueueLock
    std::condition_variable m_wake; // g_PreviewWorkEvent
    std::deque<PreviewRequest> m_queue; // oldest at the front
    uint64_t m_nextId = 1;
    std::atomic<uint64_t> m_latestShow{0};
    std::shared_ptr<const PartInfo> m_device; // interface thread only

    mutable std::mutex m_thumbLock; // g_ThumbCacheLock
    std::unordered_map<uint64_t, ThumbEntry> m_thumbStates;
    std::map<ThumbKey, PreviewContentPtr> m_thumbCache;
    std::atomic<uint64_t> m_generation{1};

    std::mutex m_hostLock;
    PreviewHost* m_host = nullptr;

    RunState m_run{RUN_STATE_RUN}; // the worker's, and its device reads
    std::thread m_thread;
    std::mutex m_exitLock;
    std::condition_variable m_exitWake;
    bool m_exited = false;
};

// The program's loader, over the result set.
PreviewLoader& GetPreviewLoader();

// The program's loader as the rest of the program calls it.
uint64_t AddPreviewRequest(uint32_t entry, uint32_t id, const FileNode& node, int kind);
int RequestThumbnail(uint32_t entry, uint32_t id, const FileNode& node, PreviewContentPtr* content);
void ClearPreviewRequests();
void ClearThumbCache();
void StartPreviewWorker();
bool StopPreviewWorker(std::chrono::milliseconds limit);

// Byte reads of a found file. The buffer bounds every copy; the count of
// bytes placed is returned (0 on any failure).
// The runs from byteOffset, in reads of up to 8192 sectors. A failed read
// marks the handle failed and ends the read.
uint64_t ReadRunsRange(DevHandle& dev, const std::vector<FileRun>& runs, uint64_t byteOffset,
                       std::span<uint8_t> buffer);
// A compressed file (CompressedData.h) of that size from byteOffset: the
// bytes placed before the first unit that could not be read or expanded
// whole. A failed read marks the handle failed.
uint64_t ReadCompressedRange(DevHandle& dev, const kv::CompressedLayout& layout, uint64_t fileSize,
                             uint64_t byteOffset, std::span<uint8_t> buffer);
// A node of a tree from byteOffset through an open handle: by its runs, or
// by its units when compressed.
uint64_t ReadNodeBytes(DevHandle& dev, const PartInfo& part, uint32_t id, uint64_t byteOffset,
                       std::span<uint8_t> buffer);
// A node of a tree from byteOffset, at most 64 MiB, through the tree's device.
uint64_t ReadNodeData(const PartInfo& part, uint32_t id, uint64_t byteOffset, std::span<uint8_t> buffer);
