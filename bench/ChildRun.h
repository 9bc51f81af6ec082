// A program run in a process of its own, so that its peak RSS is its own:
// time, peak RSS and exit status, with a look at the machine every 20 ms
// while it runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

struct ChildRun {
    double seconds = 0;
    long maxRssKiB = 0;
    int status = -1; // exit code, -1 when it could not run or was killed
};

// Runs args (looked up in PATH, no shell) with standard output into outFile
// ("/dev/null" for none) and standard error to /dev/null.
inline ChildRun RunChild(const std::vector<std::string>& args, const std::string& outFile = "/dev/null",
                         const std::function<void()>& every20ms = {})
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ChildRun r;
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        std::atomic<bool> done{false};
        std::thread watcher([&] {
            while (every20ms && !done.load()) {
                every20ms();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        int status = 0;
        rusage use{};
        wait4(pid, &status, 0, &use);
        done.store(true);
        watcher.join();
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        r.maxRssKiB = use.ru_maxrss;
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return r;
}

// RunChild that says which program failed; true when it exited with 0.
inline bool RunOk(const std::vector<std::string>& args, double* seconds = nullptr,
                  const std::string& outFile = "/dev/null")
{
    const ChildRun r = RunChild(args, outFile);
    if (seconds)
        *seconds = r.seconds;
    if (r.status != 0)
        std::fprintf(stderr, "failed (%d): %s ...\n", r.status, args.empty() ? "" : args[0].c_str());
    return r.status == 0;
}
