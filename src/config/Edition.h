// The editions the package holds, and the command line that starts one.
// An edition is a brand-settings prefix (the base setting "Version"); the
// user names it on the command line instead of editing Base.dat.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Utf.h"

namespace kv {

struct Edition {
    const char* name;        // as typed after --edition
    const char16_t* version; // the "Version" the package's settings use
    const char* what;        // one line for the usage text
};

// The editions of the shipped package, the standard one first.
std::span<const Edition> KnownEditions();

// The edition of a typed name (ASCII letters without regard to case); null
// for any other text.
const Edition* FindEdition(std::string_view name);

// What the command line asks for (argv[0] first).
struct StartArgs {
    enum class Action { Run, Help, Error };
    Action action = Action::Run;
    const Edition* edition = nullptr; // null: the edition of Base.dat
    std::string error;                // for Action::Error
};
StartArgs ParseStartArgs(const std::vector<std::string>& args);

// The usage text, naming every edition.
std::string StartUsageText();

// Makes ReadBaseCfg store this "Version" instead of Base.dat's (empty:
// Base.dat's own). Base.dat must still hold one.
void SetEditionVersion(const WString& version);
const WString& EditionVersion();

} // namespace kv
