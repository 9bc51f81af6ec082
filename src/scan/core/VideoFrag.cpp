/*
 * Builds and frees the tracked byte blocks behind video piece details: counted arrays of 32-bit
 * values, growable lists of pointers to such arrays, and plain copies of the packed moov, mdat and
 * stream records. Every field goes through memcpy, so the blocks need no alignment or typed
 * access. FreeVideoFragDetail picks the block's shape from the entry kind and frees any lists it
 * owns.
 */
#include "scan/core/VideoFrag.h"

#include <cstring>

#include "Base/MemAlloc.h"

namespace {
constexpr uint32_t kFirstCapacity = 100;

uint32_t Load32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint8_t* LoadPtr(const uint8_t* p)
{
    uint8_t* v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void StorePtr(uint8_t* p, const uint8_t* v) { std::memcpy(p, &v, sizeof v); }
} // namespace

CountedU32Array* ToCountedU32Array(const std::vector<uint32_t>& values, uint32_t minCount)
{
    if (values.empty() || values.size() < minCount)
        return nullptr;
    const uint32_t n = uint32_t(values.size());
    // Four count bytes, n values, then 5 spare bytes: n*4+9. For n=2 the spare bytes hold the low
    // bytes of values 0, 1, 0, 0, 0.
    auto* a = static_cast<uint8_t*>(AllocMem(uint64_t(n) * 4 + 9, kMemTagScanDetail));
    Store32(a, n);
    std::memcpy(a + 4, values.data(), size_t(n) * 4);
    // The spare bytes carry the low bytes of the first values, as the saved
    // files of earlier versions do; nothing reads them.
    for (uint32_t i = 0; i < 5; ++i)
        a[4 + size_t(n) * 4 + i] = uint8_t(values[i < n ? i : 0]);
    return a;
}

uint32_t CountedU32Count(const CountedU32Array* a) { return a ? Load32(a) : 0; }

uint32_t CountedU32At(const CountedU32Array* a, uint32_t i) { return Load32(a + 4 + size_t(i) * 4); }

FragEntryList* AppendFragEntry(FragEntryList* list, CountedU32Array* item)
{
    if (!list) {
        list = static_cast<uint8_t*>(AllocMem(8 + uint64_t(kFirstCapacity) * sizeof(void*), kMemTagScanDetail));
        Store32(list, kFirstCapacity);
    }
    const uint32_t capacity = Load32(list), count = Load32(list + 4);
    if (count == capacity) {
        // Grows by half: 100, 150, 225. Only the 8-byte header and the used pointers are copied,
        // then the capacity is rewritten.
        const uint32_t grown = capacity * 150 / 100;
        auto* bigger = static_cast<uint8_t*>(AllocMem(8 + uint64_t(grown) * sizeof(void*), kMemTagScanDetail));
        std::memcpy(bigger, list, 8 + size_t(count) * sizeof(void*));
        Store32(bigger, grown);
        FreeMem(list);
        list = bigger;
    }
    StorePtr(list + 8 + size_t(count) * sizeof(void*), item);
    Store32(list + 4, count + 1);
    return list;
}

uint32_t FragEntryCount(const FragEntryList* list) { return list ? Load32(list + 4) : 0; }

const CountedU32Array* FragEntryAt(const FragEntryList* list, uint32_t i)
{
    return LoadPtr(list + 8 + size_t(i) * sizeof(void*));
}

void FreeFragEntryList(FragEntryList* list)
{
    // The list owns its arrays: each is freed before the list itself.
    for (uint32_t i = 0; i < FragEntryCount(list); ++i)
        FreeMem(LoadPtr(list + 8 + size_t(i) * sizeof(void*)));
    FreeMem(list);
}

void FragEntryValues(const FragEntryList* list, std::vector<uint64_t>& out)
{
    // Appends to out without clearing it, widening each value to 64 bits.
    for (uint32_t i = 0; i < FragEntryCount(list); ++i) {
        const CountedU32Array* a = FragEntryAt(list, i);
        for (uint32_t k = 0; k < CountedU32Count(a); ++k)
            out.push_back(CountedU32At(a, k));
    }
}

template <class T>
uint64_t NewVideoDetail(const T& record)
{
    void* p = AllocMem(sizeof(T), kMemTagScanDetail);
    std::memcpy(p, &record, sizeof(T));
    return reinterpret_cast<uintptr_t>(p);
}
// The header declares the template without a body, so only these three types can be linked.
template uint64_t NewVideoDetail<MoovRecord>(const MoovRecord&);
template uint64_t NewVideoDetail<MdatRecord>(const MdatRecord&);
template uint64_t NewVideoDetail<MtsFragRecord>(const MtsFragRecord&);

void FreeVideoFragDetail(SectorInfo& e)
{
    if (!e.detail)
        return;
    if (e.kind == VIDEO_MOOV) {
        MoovRecord r;
        // The record is packed and sampleOffsets sits at byte 52, so it is copied out rather than
        // read in place.
        std::memcpy(&r, VideoDetail<void>(e), sizeof r);
        FreeFragEntryList(reinterpret_cast<FragEntryList*>(uintptr_t(r.sampleOffsets)));
        FreeMem(VideoDetail<void>(e));
    } else if (IsVideoOffsetListKind(e.kind)) {
        // A placeholder (sub-kind 6) carries no list.
        if (e.subKind == 5)
            FreeFragEntryList(VideoDetail<uint8_t>(e));
    } else if (e.kind != VIDEO_FTYP) {
        FreeMem(VideoDetail<void>(e));
    }
    // A zero detail makes a second call return at once.
    e.detail = 0;
}
