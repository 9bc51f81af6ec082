// Inserts ten million found-file nodes (a tree of folders of 100 files, as a
// large NTFS volume gives) and prints the cost per insert and the memory held
// per node: the chunked records alone, and with names and child lists.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "Base/MemAlloc.h"
#include "nodestore/NodeTable.h"

int main(int argc, char** argv)
{
    // The count comes from the first argument, read as base ten, and defaults to ten million
    // inserts.
    const uint32_t total = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 10000000u;
    NodeTable tree;
    tree.InitNodeTable(u"FileLost");
    // This is the baseline, so that heldBytes below counts only what the inserts allocate.
    const uint64_t memBefore = GetMemInUse();
    char16_t name[32];
    auto start = std::chrono::steady_clock::now();
    uint32_t folder = NODE_ID_ROOT;
    uint32_t inserted = 0;
    for (uint32_t i = 0; i < total; ++i) {
        FileNode n{};
        // Every 101st entry (i = 0, 101, 202, ...) is a folder under the root, and the 100 entries
        // after it are files in that folder. Since i = 0 is a folder, `folder` is set before the
        // first file needs it.
        const bool isDir = i % 101 == 0;
        // "IMG_0000123.JPG"-like names, 15 units.
        const char16_t* pattern = isDir ? u"DIR_0000000.000" : u"IMG_0000000.JPG";
        // This copies 16 units: the 15 characters and the terminating zero.
        std::memcpy(name, pattern, 16 * sizeof(char16_t));
        // The decimal digits of i are written right to left into positions 10 down to 4. For i =
        // 123 this sets name[10] = '3', name[9] = '2' and name[8] = '1', giving "IMG_0000123.JPG".
        // For i = 0 the loop does not run.
        for (uint32_t v = i, k = 10; v && k > 3; v /= 10, --k)
            name[k] = static_cast<char16_t>(u'0' + v % 10);
        n.parentId = isDir ? NODE_ID_ROOT : folder;
        n.flags = isDir ? (NODE_DIR | NODE_IN_USE) : NODE_IN_USE;
        n.size = 4096 + i;
        n.type = kNoFileType;
        auto* copy = static_cast<char16_t*>(AllocMem(16 * sizeof(char16_t), 1));
        std::memcpy(copy, name, 16 * sizeof(char16_t));
        n.name = copy;
        // A returned id of 0 means the insert failed. The table did not take the name, so it is
        // freed here and the loop stops.
        uint32_t id = tree.InsertNode(n, 1, 12);
        if (!id) {
            FreeMem(copy);
            break;
        }
        ++inserted;
        if (isDir)
            folder = id;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t chunkBytes = tree.ChunkBytes();
    const uint64_t heldBytes = GetMemInUse() - memBefore + 2000 * sizeof(FileNode);
    std::printf("nodes inserted:         %u (next id %u)\n", inserted, tree.nodeCount);
    std::printf("insert time:            %.1f ns/node (%.2f s)\n", seconds * 1e9 / inserted, seconds);
    std::printf("record size:            %zu bytes\n", sizeof(FileNode));
    std::printf("chunk bytes per node:   %.1f\n", static_cast<double>(chunkBytes) / tree.nodeCount);
    std::printf("tracked bytes per node: %.1f (records + names + child lists)\n",
                static_cast<double>(heldBytes) / inserted);

    start = std::chrono::steady_clock::now();
    // The sum is printed as a checksum, so the lookups have a result that is used.
    uint64_t sum = 0;
    // Ids run from 1 to nodeCount - 1, so nodeCount is the next id to be given. Null nodes are
    // skipped.
    for (uint32_t id = 1; id < tree.nodeCount; ++id)
        if (const FileNode* n = tree.GetNode(id))
            sum += n->size;
    const double lookup = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("lookup time:            %.1f ns/node (checksum %llu)\n", lookup * 1e9 / tree.nodeCount,
                static_cast<unsigned long long>(sum));
    return 0;
}
