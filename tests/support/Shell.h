// Shell command lines for the tests and the benchmarks that make their
// images with the real tools. No test framework: benchmarks link it too.
#pragma once

#include <string>

namespace kvtest {

struct CmdResult {
    int exitCode = -1;
    std::string output; // stdout and stderr together
};

// Runs a shell command line; the caller quotes arguments (see Quote).
CmdResult Run(const std::string& commandLine);
// arg as one single-quoted shell word.
std::string Quote(const std::string& arg);

} // namespace kvtest
