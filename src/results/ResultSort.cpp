// Sorting of the ids a list or thumbnail view shows.
//
// The comparisons are strict weak orders (std::sort needs one): ids whose
// node is not visible sort after every visible one, and every tie, equal
// values and names that differ only in ASCII case included, is broken by the
// id's place in the list, so the order is fully defined. Names fold ASCII
// capitals to small letters on both sides, which keeps the order transitive
// for characters that lie between the two letter ranges ('_', '^', ...).
//
// Speed: a view may list a folder of a million files. The items sorted are
// small and hold the first twelve folded units of the name as three numbers,
// so nearly every comparison is decided without touching the name itself.
#include <algorithm>

#include "results/ResultSet.h"

namespace {

inline char16_t Fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

constexpr uint32_t kKeyUnits = 12;

// Folded units 0-11 of the name, four to a number (a missing unit as 0), so
// comparing the numbers compares the units in order.
struct NameItem {
    uint64_t k1, k2, k3;
    uint32_t index; // place in the list
};

struct ValueItem {
    uint64_t value;
    uint32_t index;
};

// The units after the keys, compared up to the terminator (a missing unit
// is 0): a name sorts before every longer name it begins.
// Called only when one of the names is longer than the keys (both hold at
// least kKeyUnits units then, their keys being equal).
int CompareRest(const char16_t* a, const char16_t* b)
{
    for (uint32_t i = kKeyUnits;; ++i) {
        const char16_t x = Fold(a[i]);
        const char16_t y = Fold(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
        if (x == 0)
            return 0;
    }
}

} // namespace

int ResultSet::SortFileIds(uint32_t entry, std::vector<uint32_t>& ids, uint32_t key, int ascending) const
{
    if (ids.empty() || key > SORT_NONE)
        return 0;
    if (key != SORT_NONE) {
        const uint32_t count = static_cast<uint32_t>(ids.size());
        std::vector<uint32_t> order; // list positions in their new order
        order.reserve(count);
        ReadGuard g(*this);
        if (key == SORT_BY_NAME) {
            std::vector<const char16_t*> names(count, nullptr);
            std::vector<uint8_t> group(count, 2); // 0 folder, 1 file, 2 no node
            std::vector<uint8_t> longName(count, 0);
            uint32_t groupSize[3] = {0, 0, 0};
            for (uint32_t i = 0; i < count; ++i) {
                if (const FileNode* n = NodeLocked(entry, ids[i])) {
                    names[i] = n->name;
                    group[i] = n->IsDir() ? 0 : 1;
                }
                ++groupSize[group[i]];
            }
            // Folders, then files, then ids without a node in list order.
            std::vector<NameItem> items(groupSize[0] + groupSize[1]);
            uint32_t next[2] = {0, groupSize[0]};
            constexpr uint32_t kAhead = 16; // names are fetched this far ahead
            for (uint32_t i = 0; i < count; ++i) {
                if (i + kAhead < count && names[i + kAhead])
                    __builtin_prefetch(names[i + kAhead]);
                const char16_t* s = names[i];
                if (!s) {
                    if (group[i] == 2)
                        continue;
                    s = u""; // a node without a name sorts first in its group
                }
                uint16_t units[kKeyUnits] = {};
                uint32_t len = 0;
                while (len < kKeyUnits && s[len])
                    units[len] = Fold(s[len]), ++len;
                auto pack = [&](uint32_t first) {
                    return (uint64_t{units[first]} << 48) | (uint64_t{units[first + 1]} << 32) |
                           (uint64_t{units[first + 2]} << 16) | units[first + 3];
                };
                longName[i] = len == kKeyUnits && s[len] != 0;
                items[next[group[i]]++] = NameItem{pack(0), pack(4), pack(8), i};
            }
            auto less = [&](const NameItem& a, const NameItem& b) {
                if (a.k1 != b.k1)
                    return a.k1 < b.k1;
                if (a.k2 != b.k2)
                    return a.k2 < b.k2;
                if (a.k3 != b.k3)
                    return a.k3 < b.k3;
                if (longName[a.index] || longName[b.index]) {
                    if (int c = CompareRest(names[a.index], names[b.index]))
                        return c < 0;
                }
                return a.index < b.index;
            };
            // Names are read while the lock is held.
            std::sort(items.begin(), items.begin() + groupSize[0], less);
            std::sort(items.begin() + groupSize[0], items.end(), less);
            for (const NameItem& it : items)
                order.push_back(it.index);
            for (uint32_t i = 0; i < count; ++i)
                if (group[i] == 2)
                    order.push_back(i);
        } else {
            std::vector<ValueItem> present, missing;
            present.reserve(count);
            for (uint32_t i = 0; i < count; ++i) {
                const FileNode* n = NodeLocked(entry, ids[i]);
                if (!n) {
                    missing.push_back(ValueItem{0, i});
                    continue;
                }
                const uint64_t v = key == SORT_BY_SIZE          ? n->size
                                   : key == SORT_BY_CREATE_TIME ? n->createTime
                                                                : n->modifyTime;
                present.push_back(ValueItem{v, i});
            }
            std::sort(present.begin(), present.end(), [](const ValueItem& a, const ValueItem& b) {
                return a.value != b.value ? a.value < b.value : a.index < b.index;
            });
            for (const ValueItem& it : present)
                order.push_back(it.index);
            for (const ValueItem& it : missing)
                order.push_back(it.index);
        }
        std::vector<uint32_t> sorted(count);
        for (uint32_t i = 0; i < count; ++i)
            sorted[i] = ids[order[i]];
        ids.swap(sorted);
    }
    if (!ascending)
        std::reverse(ids.begin(), ids.end());
    return 1;
}
