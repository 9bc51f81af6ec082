// Sorting one million found-file ids by name (a list view showing a folder
// of a large volume), and by size for comparison. Prints the times.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "BenchNames.h"
#include "results/ResultSet.h"

int main()
{
    constexpr uint32_t kFiles = 1000000;
    std::mt19937 rng(12345);
    PartInfo part;
    part.fileSystem = FS_NTFS;
    part.label = u"Bench";
    part.InitNodeTable();
    for (uint32_t i = 0; i < kFiles; ++i) {
        const WString name = SyntheticFileName(i, rng);
        FileNode n{};
        n.parentId = NODE_ID_ROOT;
        // Every 50th node (i = 0, 50, 100, ...) is flagged as a folder, so 20,000 of the million
        // nodes are folders, all under the root.
        n.flags = (i % 50 == 0) ? (NODE_DIR | NODE_IN_USE) : NODE_IN_USE;
        // Sizes run from 0 to 4,999,999 bytes.
        n.size = rng() % 5000000;
        n.SetName(name);
        part.InsertNode(n, 1);
    }
    ResultSet set;
    set.Reset(nullptr, 0);
    if (!set.AddPartResult(nullptr, part, 0)) {
        std::fprintf(stderr, "could not add the tree\n");
        return 1;
    }
    std::vector<uint32_t> ids;
    // The printed count shows how many of the root's children the set holds after adding the tree.
    set.GetChildren(RESULT_ENTRY_FIRST_PART, NODE_ID_ROOT, ids, 0);
    std::printf("ids: %zu\n", ids.size());
    for (uint32_t key : {SORT_BY_NAME, SORT_BY_SIZE}) {
        for (int asc : {1, 0}) {
            // Each of the four timed sorts starts from its own copy of the ids. The shuffle draws
            // on the same seeded generator, so every run gets the same orders and no sort gets
            // input already ordered by the one before.
            std::vector<uint32_t> work = ids;
            std::shuffle(work.begin(), work.end(), rng);
            const auto t0 = std::chrono::steady_clock::now();
            set.SortFileIds(RESULT_ENTRY_FIRST_PART, work, key, asc);
            const auto t1 = std::chrono::steady_clock::now();
            std::printf("sort by %s %s: %.3f s\n", key == SORT_BY_NAME ? "name" : "size",
                        asc ? "ascending" : "descending", std::chrono::duration<double>(t1 - t0).count());
        }
    }
    set.Clear();
    return 0;
}
