/*
 * Reads found files' bytes from a device and turns them into previews and thumbnails on a single
 * worker thread. The free read functions walk a file's runs sector by sector, or its compressed
 * units through kv::CompressedReader, and copy into a caller's buffer. PreviewLoader keeps a queue
 * under m_queueLock: the interface thread appends requests and the worker's Run waits on m_wake,
 * then takes from the back. A show request is read, made into content and sent to the host. A
 * thumbnail request first looks in the shared cache, then reads, and SetThumbResult records the
 * result under m_thumbLock and notifies the host. Two counters discard stale answers: m_generation
 * for thumbnails, which ClearThumbCache bumps, and m_latestShow for previews.
 */
#include "content/PreviewLoader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "config/CfgTable.h"
#include "content/PreviewTypes.h"
#include "device/DevHandle.h"
#include "results/ResultSet.h"

namespace {

// Chunks of a run read at once (4 MiB).
constexpr uint32_t kReadChunkSectors = 8192;

// The host used while m_host is null. It discards previews and posts thumbnail notices to the
// result set's views.
class DefaultHost : public PreviewHost {
public:
    void OnPreviewData(uint64_t, PreviewContentPtr, const PreviewRequest*) override {}
    void OnThumbReady(uint32_t entry, uint32_t id) override { g_ResultSet.PostToViews(entry, id); }
};
DefaultHost g_defaultHost;

bool IsFileKind(const FileNode& node)
{
    const int kind = node.Kind();
    // Both live and deleted directories are excluded; every other kind counts as a file.
    return kind != NODE_KIND_DELETED_DIR && kind != NODE_KIND_DIR;
}

// Whether a node can have a thumbnail at all.
bool WantsThumbnail(const FileNode& node)
{
    // Empty files and files over kMaxPreviewBytes get no thumbnail. So a thumbnail buffer is never
    // larger than 64 MiB.
    return IsFileKind(node) && node.size >= 1 && node.size <= kMaxPreviewBytes &&
           (IsPictureType(node.type) || IsDocumentType(node.type));
}

// The device record without its tree.
std::shared_ptr<const PartInfo> DeviceSnapshot(const PartInfo& device)
{
    // The whole record is copied and then the copy's tree is dropped, so a request carries only
    // the device description.
    auto copy = std::make_shared<PartInfo>(device);
    copy->tree.reset();
    return copy;
}

} // namespace

uint64_t ReadRunsRange(DevHandle& dev, const std::vector<FileRun>& runs, uint64_t byteOffset,
                       std::span<uint8_t> buffer)
{
    if (buffer.empty() || !dev.IsOpen())
        return 0;
    // chunkSectors covers the offset inside the first sector plus the wanted bytes, capped at 8192
    // sectors. For example, byteOffset 700 and 1000 bytes give (188 + 1000 + 511) / 512 = 3
    // sectors.
    const uint64_t wanted = buffer.size();
    // A small file needs no 4 MiB chunk (every thumbnail passes here).
    const uint32_t chunkSectors = uint32_t(
        std::min<uint64_t>(kReadChunkSectors, (byteOffset % kSectorBytes + wanted + kSectorBytes - 1) / kSectorBytes));
    std::vector<uint8_t> chunk;
    try {
        // A failed allocation is reported as nothing read instead of letting the exception leave.
        chunk.resize(size_t(chunkSectors) * kSectorBytes);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    uint64_t placed = 0;
    uint64_t runPos = 0; // the file byte where the run starts
    bool first = true;
    for (const FileRun& run : runs) {
        if (placed >= wanted)
            break;
        // Damaged run lists may claim absurd lengths: sums saturate.
        const uint64_t runBytes = run.sectorCount > (UINT64_MAX >> 9) ? UINT64_MAX : run.sectorCount * kSectorBytes;
        // This is runPos + runBytes <= byteOffset, rewritten so that it cannot overflow. For
        // example, runPos 1024, runBytes 2048 and byteOffset 4096 pass, so the run is skipped and
        // runPos becomes 3072.
        if (runBytes <= byteOffset && runPos <= byteOffset - runBytes) {
            runPos += runBytes; // still before byteOffset: no overflow
            continue;
        }
        uint64_t sector = run.startSector;
        uint64_t skip = 0; // bytes dropped from the first chunk
        uint64_t sectors;
        // The first run that is not skipped holds byteOffset. With runPos 3072 and byteOffset
        // 4096, into is 1024, so the read starts two sectors into the run with skip 0. It reads no
        // more sectors than the run has left.
        if (first) {
            const uint64_t into = byteOffset - runPos;
            sector += into / kSectorBytes;
            skip = into % kSectorBytes;
            sectors = std::min(run.sectorCount - into / kSectorBytes, (skip + wanted + kSectorBytes - 1) / kSectorBytes);
            first = false;
        } else {
            // Later runs start at their first sector. Only enough sectors are read to cover the
            // bytes still missing.
            sectors = std::min(run.sectorCount, (wanted - placed + kSectorBytes - 1) / kSectorBytes);
        }
        while (sectors > 0 && placed < wanted) {
            const uint32_t count = uint32_t(std::min<uint64_t>(sectors, chunkSectors));
            // A failed read returns the bytes already placed, so the caller sees a short count
            // rather than 0.
            if (!dev.ReadSectorsRetry(chunk.data(), sector, count)) {
                dev.failed = 1;
                return placed;
            }
            ZeroPastRunData(run, (sector - run.startSector) * kSectorBytes,
                            std::span<uint8_t>(chunk.data(), size_t(count) * kSectorBytes));
            // Only the first chunk drops skip bytes, which is why skip is reset after the copy.
            // The copy never passes the end of the buffer.
            const uint64_t bytes = std::min<uint64_t>(uint64_t(count) * kSectorBytes - skip, wanted - placed);
            std::memcpy(buffer.data() + placed, chunk.data() + skip, size_t(bytes));
            placed += bytes;
            skip = 0;
            sector += count;
            sectors -= count;
        }
        // This addition saturates, like runBytes above, so a damaged length cannot wrap runPos
        // back below byteOffset.
        runPos = runBytes > UINT64_MAX - runPos ? UINT64_MAX : runPos + runBytes;
    }
    return placed;
}

uint64_t ReadCompressedRange(DevHandle& dev, const kv::CompressedLayout& layout, uint64_t fileSize,
                             uint64_t byteOffset, std::span<uint8_t> buffer)
{
    // The device as ReadRunsRange reads it: with the device-gone prompt, and
    // the first failure ends the read.
    class Reader final : public kv::UnitSectorReader {
    public:
        explicit Reader(DevHandle& dev) : m_dev(dev) {}
        // The unread list is filled in if the retry did not name the failed sectors, so the
        // compressed reader always learns which range failed.
        bool Read(uint64_t first, uint32_t count, uint8_t* out, std::vector<kv::SectorRange>& unread) override
        {
            if (m_dev.ReadSectorsRetry(out, first, count, &unread))
                return true;
            m_dev.failed = 1;
            if (unread.empty())
                unread.push_back(kv::SectorRange{first, count});
            return false;
        }
        uint64_t LastSector() const override { return m_dev.lastSector; }

    private:
        DevHandle& m_dev;
    };
    // An offset at or past the end of the file reads nothing.
    if (buffer.empty() || !dev.IsOpen() || byteOffset >= fileSize)
        return 0;
    kv::CompressedReader units;
    if (!units.Open(layout, fileSize))
        return 0;
    Reader reader(dev);
    // Only goodBytes is returned: the bytes placed before the first unit that failed.
    return units.ReadRange(reader, byteOffset, buffer).goodBytes;
}

uint64_t ReadNodeBytes(DevHandle& dev, const PartInfo& part, uint32_t id, uint64_t byteOffset,
                       std::span<uint8_t> buffer)
{
    const FileNode* node = part.GetNode(id);
    if (!node)
        return 0;
    const uint64_t size = node->size; // a packed member: copied
    // Compressed nodes have no runs to walk and are read through their unit layout.
    if (node->flags & NODE_NTFS_COMPRESSED) {
        kv::CompressedLayout layout;
        if (!kv::GetNodeCompressedLayout(part, id, layout))
            return 0;
        return ReadCompressedRange(dev, layout, size, byteOffset, buffer);
    }
    std::vector<FileRun> runs;
    if (!GetNodeRuns(part, id, runs))
        return 0;
    // FirstRunSkip shifts the offset past the bytes of the first sector that come before the
    // file's data.
    return ReadRunsRange(dev, runs, byteOffset + FirstRunSkip(*node), buffer);
}

// Opens the tree's device for this one call and closes it before returning. The buffer is cut to
// kMaxPreviewBytes.
uint64_t ReadNodeData(const PartInfo& part, uint32_t id, uint64_t byteOffset, std::span<uint8_t> buffer)
{
    if (!part.GetNode(id))
        return 0;
    DevHandle dev;
    if (!part.OpenDevice(dev))
        return 0;
    const uint64_t got =
        ReadNodeBytes(dev, part, id, byteOffset, buffer.first(std::min<size_t>(buffer.size(), kMaxPreviewBytes)));
    dev.Close();
    return got;
}

PreviewLoader::PreviewLoader(const CopySource& source) : m_source(source) {}

// The destructor waits up to one second for the worker. If the worker is still reading, it is
// detached, as Stop does.
PreviewLoader::~PreviewLoader()
{
    Stop(std::chrono::milliseconds(1000));
}

void PreviewLoader::SetHost(PreviewHost* host)
{
    // Each host call is made while holding m_hostLock, so swapping the host waits for any call in
    // progress.
    std::lock_guard lock(m_hostLock);
    m_host = host;
}

// The request holds copies of the node's fields, so the worker never reads the node itself. An
// untyped node whose name has a text extension gets kTypeTextByName.
PreviewRequest PreviewLoader::BuildRequest(uint32_t entry, uint32_t id, const FileNode& node, int kind)
{
    PreviewRequest r;
    r.kind = kind;
    r.entry = entry;
    r.nodeId = id;
    r.dataStart = node.dataStart;
    r.size = node.size;
    r.skip = FirstRunSkip(node);
    r.typeId = node.type;
    if (r.typeId == kNoFileType && IsTextFileName(node.Name()))
        r.typeId = kTypeTextByName;
    r.resident = (node.flags & NODE_RESIDENT) ? 1 : 0;
    r.compressed = (node.flags & NODE_NTFS_COMPRESSED) ? 1 : 0;
    // The generation is captured at queue time. LoadThumbnail and SetThumbResult compare it with
    // the current one.
    r.generation = m_generation.load();
    const PartInfo device = m_source.Device();
    // The snapshot is rebuilt only when the device's path, sector count or first sector differ.
    // Consecutive requests on the same device therefore share one snapshot.
    if (!m_device || m_device->devicePath != device.devicePath || m_device->sectorCount != device.sectorCount ||
        m_device->firstSector != device.firstSector)
        m_device = DeviceSnapshot(device);
    r.device = m_device;
    return r;
}

uint64_t PreviewLoader::AddPreviewRequest(uint32_t entry, uint32_t id, const FileNode& node, int kind)
{
    PreviewRequest r = BuildRequest(entry, id, node, kind);
    uint64_t requestId;
    {
        std::lock_guard lock(m_queueLock);
        // Ids are assigned under the queue lock, so they rise in queue order. This lets
        // SendPreview use a plain comparison with m_latestShow.
        r.id = requestId = m_nextId++;
        // A show request is only ever pushed last, and a waiting one is replaced, so at most one
        // show waits and it sits at the back. For example, [T1, S2] plus T3 gives [T1, T3, S2];
        // adding S4 then gives [T1, T3, S4].
        const bool showWaits = !m_queue.empty() && m_queue.back().kind == PREVIEW_REQ_SHOW;
        if (kind == PREVIEW_REQ_SHOW) {
            // Of several waiting selections only the latest is kept.
            if (showWaits)
                m_queue.pop_back();
            m_latestShow = r.id;
            m_queue.push_back(std::move(r));
        } else if (showWaits) {
            // A waiting preview stays the newest request.
            PreviewRequest show = std::move(m_queue.back());
            m_queue.back() = std::move(r);
            m_queue.push_back(std::move(show));
        } else {
            m_queue.push_back(std::move(r));
        }
    }
    // The notify happens after the lock is released, so the woken worker does not block on it at
    // once.
    m_wake.notify_one();
    return requestId;
}

int PreviewLoader::RequestThumbnail(uint32_t entry, uint32_t id, const FileNode& node, PreviewContentPtr* content)
{
    // The state map is keyed by view position: the entry in the high 32 bits and the id in the low
    // 32 bits.
    const uint64_t key = NodeKey(entry, id);
    {
        std::lock_guard lock(m_thumbLock);
        auto it = m_thumbStates.find(key);
        if (it != m_thumbStates.end()) {
            if (it->second.state != ThumbState::Ready)
                return 0;
            if (content)
                *content = it->second.content;
            return 1;
        }
        // A node that cannot have a thumbnail is stored as None, so later draws return 0 without
        // queueing. This holds until ClearThumbCache.
        m_thumbStates[key].state = WantsThumbnail(node) ? ThumbState::Requested : ThumbState::None;
        if (m_thumbStates[key].state == ThumbState::None)
            return 0;
    }
    // The request is queued after m_thumbLock is released, so the two locks are never held
    // together.
    AddPreviewRequest(entry, id, node, PREVIEW_REQ_THUMBNAIL);
    return 0;
}

void PreviewLoader::ForgetThumbStates(const std::vector<uint64_t>& keys)
{
    if (keys.empty())
        return;
    std::lock_guard lock(m_thumbLock);
    for (uint64_t k : keys) {
        auto it = m_thumbStates.find(k);
        // Only Requested entries are erased, so the next draw queues the node again. Ready and
        // None states stay.
        if (it != m_thumbStates.end() && it->second.state == ThumbState::Requested)
            m_thumbStates.erase(it);
    }
}

bool PreviewLoader::TakePreviewRequest(PreviewRequest& out)
{
    std::vector<uint64_t> dropped;
    {
        std::lock_guard lock(m_queueLock);
        if (m_queue.empty())
            return false;
        // The oldest requests go; their cells ask again when drawn next.
        while (m_queue.size() > kMaxPreviewQueue) {
            if (m_queue.front().kind == PREVIEW_REQ_THUMBNAIL)
                dropped.push_back(NodeKey(m_queue.front().entry, m_queue.front().nodeId));
            m_queue.pop_front();
        }
        // The newest request is served first, so the latest selection or the latest drawn cells
        // come before older ones.
        out = std::move(m_queue.back());
        m_queue.pop_back();
    }
    // Dropped thumbnail states are forgotten only after the queue lock is released.
    ForgetThumbStates(dropped);
    return true;
}

void PreviewLoader::ClearPreviewRequests()
{
    std::vector<uint64_t> dropped;
    {
        std::lock_guard lock(m_queueLock);
        for (const PreviewRequest& r : m_queue)
            if (r.kind == PREVIEW_REQ_THUMBNAIL)
                dropped.push_back(NodeKey(r.entry, r.nodeId));
        m_queue.clear();
    }
    ForgetThumbStates(dropped);
}

void PreviewLoader::ClearThumbCache()
{
    std::lock_guard lock(m_thumbLock);
    m_thumbStates.clear();
    m_thumbCache.clear();
    // The generation is bumped under the thumb lock. Thumbnails still being made for the old cache
    // are then dropped by SetThumbResult instead of refilling it.
    ++m_generation;
}

size_t PreviewLoader::QueuedCount() const
{
    std::lock_guard lock(m_queueLock);
    return m_queue.size();
}

size_t PreviewLoader::CachedThumbCount() const
{
    std::lock_guard lock(m_thumbLock);
    return m_thumbCache.size();
}

uint64_t PreviewLoader::ReadRequestBytes(const PreviewRequest& request, std::span<uint8_t> buffer) const
{
    // The buffer limit matches kMaxPreviewBytes, the largest read the loader ever makes.
    if (buffer.empty() || buffer.size() > kMaxPreviewBytes || !request.device)
        return 0;
    std::vector<FileRun> runs;
    kv::CompressedLayout layout;
    // The runs or layout are looked up again from the source by entry and node id. The bytes are
    // read through the request's device snapshot.
    if (request.compressed ? !m_source.GetCompressedLayout(request.entry, request.nodeId, layout)
                           : !m_source.GetRuns(request.entry, request.nodeId, runs))
        return 0;
    DevHandle dev;
    if (!request.device->OpenDevice(dev))
        return 0;
    uint64_t got = 0;
    if (request.compressed) {
        // The request's size is the file's, or the part of it a hex preview
        // shows: either way no byte past the file is asked for.
        got = ReadCompressedRange(dev, layout, request.size, 0, buffer);
    } else if (request.resident) {
        // A resident file's bytes are taken from the source into a stack buffer, then copied only
        // as far as the caller's buffer allows.
        uint32_t n = 0;
        uint8_t value[kResidentBufferBytes];
        if (m_source.ReadResident(dev, request.entry, request.nodeId, value, uint32_t(sizeof value), n)) {
            got = std::min<uint64_t>(n, buffer.size());
            std::memcpy(buffer.data(), value, size_t(got));
        }
    } else {
        // request.skip is the offset of the data in the first sector, so reading starts at the
        // file's first byte.
        got = ReadRunsRange(dev, runs, request.skip, buffer);
    }
    dev.Close();
    return got;
}

void PreviewLoader::SendPreview(uint64_t requestId, PreviewContentPtr content, const PreviewRequest* request)
{
    // A selection made since overtook this one: its answer would show one
    // file's content under another's name.
    if (requestId < m_latestShow.load())
        return;
    std::lock_guard lock(m_hostLock);
    (m_host ? *m_host : static_cast<PreviewHost&>(g_defaultHost)).OnPreviewData(requestId, std::move(content), request);
}

void PreviewLoader::ServeShow(PreviewRequest& r)
{
    // An empty file is never read. Its content is a message whose UTF-16 units become the data
    // bytes, two per unit, and it is sent with no request.
    if (r.size == 0) {
        // Data and text both hold the message.
        const WString text = GetLangText(u"EmptyFile");
        const auto* units = reinterpret_cast<const uint8_t*>(text.data());
        std::vector<uint8_t> bytes(units, units + text.size() * 2);
        SendPreview(r.id, MakePreviewContentStr(PREVIEW_TEXT, std::move(bytes), text), nullptr);
        return;
    }
    // A file over 64 MiB is shown as hex of its first kHexPreviewBytes (1 MiB). The request's size
    // shrinks with it, so only that much is read.
    if (r.size > kMaxPreviewBytes) {
        r.typeId = PREVIEW_HEX;
        r.size = kHexPreviewBytes;
    }
    if (r.typeId == kNoFileType)
        r.typeId = PREVIEW_HEX;
    std::vector<uint8_t> buffer;
    // If the buffer cannot be allocated, got stays 0, and MakePreview receives readComplete false.
    try {
        buffer.resize(size_t(r.size));
    } catch (const std::bad_alloc&) {
        buffer.clear();
    }
    const uint64_t got = buffer.empty() ? 0 : ReadRequestBytes(r, buffer);
    // This check runs after the possibly long read, so a selection made meanwhile skips building
    // the content.
    if (r.id < m_latestShow.load())
        return; // overtaken while reading
    SendPreview(r.id, MakePreview(got == r.size, r, std::move(buffer)), &r);
}

void PreviewLoader::SetThumbResult(const PreviewRequest& r, PreviewContentPtr content)
{
    {
        std::lock_guard lock(m_thumbLock);
        // A stale generation records nothing and sends no notice, so a new scan's cache never
        // holds old thumbnails.
        if (r.generation != m_generation.load())
            return; // the cache was cleared (a new scan) while this was made
        if (content)
            m_thumbCache[ThumbKey{r.dataStart, r.size, r.typeId}] = content;
        ThumbEntry& e = m_thumbStates[NodeKey(r.entry, r.nodeId)];
        // A failed thumbnail becomes None, so its cell stops asking.
        e.state = content ? ThumbState::Ready : ThumbState::None;
        e.content = content;
    }
    // The host hears only of successes, and only after m_thumbLock is released.
    if (!content)
        return;
    std::lock_guard lock(m_hostLock);
    (m_host ? *m_host : static_cast<PreviewHost&>(g_defaultHost)).OnThumbReady(r.entry, r.nodeId);
}

void PreviewLoader::LoadThumbnail(const PreviewRequest& r)
{
    PreviewContentPtr cached;
    {
        std::lock_guard lock(m_thumbLock);
        // The generation is checked before any reading, so requests queued before a clear cost no
        // device access.
        if (r.generation != m_generation.load())
            return;
        // Files with the same data, size and type share one thumbnail.
        auto it = m_thumbCache.find(ThumbKey{r.dataStart, r.size, r.typeId});
        if (it != m_thumbCache.end())
            cached = it->second;
    }
    if (!cached) {
        std::vector<uint8_t> buffer;
        try {
            buffer.resize(size_t(r.size));
        } catch (const std::bad_alloc&) {
            buffer.clear();
        }
        // Only a read that returns every byte makes a thumbnail. A short read counts as a failure
        // and becomes None.
        if (!buffer.empty() && ReadRequestBytes(r, buffer) == r.size)
            cached = MakeThumbContent(r, buffer);
    }
    SetThumbResult(r, std::move(cached));
}

void PreviewLoader::Serve(PreviewRequest& r)
{
    if (r.kind == PREVIEW_REQ_THUMBNAIL)
        LoadThumbnail(r);
    else
        ServeShow(r);
}

bool PreviewLoader::ServeNext()
{
    PreviewRequest r;
    if (!TakePreviewRequest(r))
        return false;
    Serve(r);
    return true;
}

void PreviewLoader::Run()
{
    // A read waiting for a device that hangs ends when the loader stops.
    kv::ThreadReadsFor reads(&m_run);
    const auto stopped = [this] { return kv::IsStopRequested(&m_run); };
    while (!stopped()) {
        {
            std::unique_lock lock(m_queueLock);
            // Stop sets m_run under this same lock, so a stop request cannot slip between the
            // predicate check and the sleep.
            m_wake.wait(lock, [&] { return stopped() || !m_queue.empty(); });
        }
        PreviewRequest r;
        // The worker keeps draining the queue without waiting again until the queue is empty or a
        // stop is requested.
        while (!stopped() && TakePreviewRequest(r))
            Serve(r);
    }
    // Requests left waiting are dropped, and their thumbnail states forgotten, before the exit is
    // signalled.
    ClearPreviewRequests();
    std::lock_guard lock(m_exitLock);
    m_exited = true;
    m_exitWake.notify_all();
}

void PreviewLoader::Start()
{
    // While a worker thread exists, a second Start does nothing.
    if (m_thread.joinable())
        return;
    // The run state and exit flag are reset before the thread starts, so an earlier Stop's values
    // do not end it at once.
    m_run = RUN_STATE_RUN;
    {
        std::lock_guard lock(m_exitLock);
        m_exited = false;
    }
    m_thread = std::thread([this] { Run(); });
}

bool PreviewLoader::Stop(std::chrono::milliseconds limit)
{
    if (!m_thread.joinable())
        return true;
    {
        std::lock_guard lock(m_queueLock);
        m_run = RUN_STATE_STOP;
    }
    m_wake.notify_all();
    std::unique_lock lock(m_exitLock);
    // If the worker has not ended within the limit, the thread is detached and Stop returns false.
    // m_thread is then no longer joinable, so IsRunning reports false.
    if (!m_exitWake.wait_for(lock, limit, [this] { return m_exited; })) {
        // A read that waits for the user (a device that went away) keeps it;
        // the program ends without freeing what it may touch.
        m_thread.detach();
        return false;
    }
    lock.unlock();
    m_thread.join();
    return true;
}

PreviewLoader& GetPreviewLoader()
{
    // The loader is created on the first call.
    static PreviewLoader loader(ResultSetCopySource());
    return loader;
}

uint64_t AddPreviewRequest(uint32_t entry, uint32_t id, const FileNode& node, int kind)
{
    return GetPreviewLoader().AddPreviewRequest(entry, id, node, kind);
}

int RequestThumbnail(uint32_t entry, uint32_t id, const FileNode& node, PreviewContentPtr* content)
{
    return GetPreviewLoader().RequestThumbnail(entry, id, node, content);
}

void ClearPreviewRequests() { GetPreviewLoader().ClearPreviewRequests(); }
void ClearThumbCache() { GetPreviewLoader().ClearThumbCache(); }
void StartPreviewWorker() { GetPreviewLoader().Start(); }
bool StopPreviewWorker(std::chrono::milliseconds limit) { return GetPreviewLoader().Stop(limit); }
