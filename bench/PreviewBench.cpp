// Thumbnails of a scan result: 1,000 camera-sized JPEGs (1600 x 1200) in a
// raw image, shown in the thumbnail list, which turns to the next page as
// soon as the page in view has its thumbnails (a user paging through).
// Reports thumbnails per second and the longest time the interface thread
// was away from its event loop, measured by a 2 ms heartbeat timer, with the
// thread's own processor time in that gap (a gap with little of it is the
// system running other work, not this thread being busy).
// Usage: bench_preview [scratch folder] (default: the temp folder).
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "CkCtrl/PicListCtrl.h"
#include "CkCtrl/PictureLoad.h"
#include "content/PreviewLoader.h"
#include "content/SceneFixture.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 1000;
constexpr int kDistinctPictures = 8;

std::vector<uint8_t> CameraJpeg(int seed)
{
    kv::Picture p;
    p.Create(1600, 1200, false);
    for (int y = 0; y < p.height; ++y) {
        uint8_t* row = p.Row(y);
        for (int x = 0; x < p.width; ++x) {
            // Smooth areas and some detail, as in a photo.
            row[x * 4 + 0] = uint8_t((x * (seed + 1)) / 9 + ((x ^ y) & 15));
            row[x * 4 + 1] = uint8_t(y / 5 + seed * 20);
            row[x * 4 + 2] = uint8_t((x + y) / 11 + ((x * y) & 7));
        }
    }
    std::vector<uint8_t> jpeg;
    kv::EncodeJpeg(p, 90, jpeg);
    return jpeg;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const fs::path root = fs::path(argc > 1 ? argv[1] : fs::temp_directory_path().string()) / "kv-preview-bench";
    fs::remove_all(root);
    fs::create_directories(root);

    std::vector<std::vector<uint8_t>> pictures;
    for (int i = 0; i < kDistinctPictures; ++i)
        pictures.push_back(CameraJpeg(i));
    ptest::ResultScene scene((root / "scan.img").string());
    uint64_t bytes = 0;
    for (int i = 0; i < kFiles; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04d.JPG", i);
        const auto& jpeg = pictures[size_t(i % kDistinctPictures)];
        scene.AddFile(kv::W(name), jpeg, 46);
        bytes += jpeg.size();
    }
    scene.Publish();
    std::printf("image: %d JPEGs of 1600 x 1200, %.1f MiB\n", kFiles, double(bytes) / (1 << 20));

    InstallQtPictureDecoders();
    StartPreviewWorker();
    CPicListCtrl list;
    list.resize(8 * CPicListCtrl::kCellWidth + 30, 4 * CPicListCtrl::kCellHeight);
    list.InitList();
    list.SetPosition(scene.Entry(), NODE_ID_ROOT);
    list.show();

    // The heartbeat: how long the thread stayed away from the event loop.
    auto threadCpu = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    };
    QElapsedTimer clock;
    clock.start();
    qint64 lastBeat = 0, lastCpu = 0, longestGap = 0, cpuInLongestGap = 0, longestCpu = 0, longestGapAt = 0;
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed(), cpu = threadCpu();
        if (lastBeat) {
            if (now - lastBeat > longestGap) {
                longestGap = now - lastBeat;
                cpuInLongestGap = cpu - lastCpu;
                longestGapAt = now;
            }
            longestCpu = std::max(longestCpu, cpu - lastCpu);
        }
        lastBeat = now;
        lastCpu = cpu;
    });
    heartbeat.start(2);

    // The next page as soon as the cache holds every thumbnail up to the
    // end of the page in view; back to the top at the end, so cells whose
    // requests were dropped ask again.
    QScrollBar* bar = list.verticalScrollBar();
    const int perPage = 8 * 4;
    int pageEnd = perPage;
    QTimer pager;
    QObject::connect(&pager, &QTimer::timeout, [&] {
        if (GetPreviewLoader().CachedThumbCount() < size_t(std::min(pageEnd, kFiles)))
            return;
        pageEnd += perPage;
        bar->setValue(bar->value() >= bar->maximum() ? 0
                                                     : std::min(bar->maximum(), bar->value() + 4 * CPicListCtrl::kCellHeight));
    });
    pager.start(2);

    const auto start = std::chrono::steady_clock::now();
    QTimer done;
    QObject::connect(&done, &QTimer::timeout, [&] {
        if (GetPreviewLoader().CachedThumbCount() >= size_t(kFiles) ||
            std::chrono::steady_clock::now() - start > std::chrono::minutes(5))
            app.quit();
    });
    done.start(5);
    app.exec();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const size_t made = GetPreviewLoader().CachedThumbCount();
    StopPreviewWorker(std::chrono::seconds(10));

    std::printf("thumbnails: %zu in %.2f s = %.0f per second\n", made, seconds, double(made) / seconds);
    std::printf("longest time away from the event loop: %.1f ms (%.1f ms of it on the processor), %.2f s in\n",
                double(longestGap) / 1e6, double(cpuInLongestGap) / 1e6, double(longestGapAt) / 1e9);
    std::printf("longest time busy between two beats: %.1f ms of processor time (target below 50 ms)\n",
                double(longestCpu) / 1e6);
    fs::remove_all(root);
    return made >= size_t(kFiles) && longestCpu < 50'000'000 ? 0 : 1;
}
