/*
 * Runs shell command lines through popen with stderr folded into stdout, and quotes arguments as
 * single-quoted shell words.
 */
#include "support/Shell.h"

#include <array>
#include <cstdio>
#include <sys/wait.h>

namespace kvtest {

std::string Quote(const std::string& arg)
{
    std::string out = "'";
    for (char c : arg) {
        // A quote cannot appear inside single quotes, so it closes the word, adds an escaped quote
        // and reopens: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

CmdResult Run(const std::string& commandLine)
{
    CmdResult r;
    std::string cmd = "(" + commandLine + ") 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return r;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        r.output.append(buf.data(), n);
    int status = pclose(p);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

} // namespace kvtest
