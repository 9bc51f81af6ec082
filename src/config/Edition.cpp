/*
 * Lists the editions the program can start as and reads the command line that picks one.
 * ParseStartArgs accepts only --help/-h and a single --edition, matching names with FindEdition.
 * main then hands the chosen edition's version text to SetEditionVersion, and EditionVersion
 * returns it later.
 */
#include "config/Edition.h"

#include <array>

namespace kv {

namespace {

// Each version has its own lines in the brand's VerCfg.txt; "DiskClone" is
// also the text the clone run and the device page test for.
constexpr std::array<Edition, 4> kEditions = {{
    {"standard", u"Std", "every recovery mode (the default)"},
    {"mov", u"MovVideo", "rebuilds fragmented MOV and MP4 camera videos"},
    {"mts", u"MtsVideo", "rebuilds fragmented MTS camcorder videos"},
    {"clone", u"DiskClone", "copies a whole disk or volume into an image file"},
}};

WString g_editionVersion;

// ASCII case-insensitive equality: "MOV" matches "mov", and non-ASCII bytes must match exactly.
bool SameAscii(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const char x = (a[i] >= 'A' && a[i] <= 'Z') ? char(a[i] - 'A' + 'a') : a[i];
        const char y = (b[i] >= 'A' && b[i] <= 'Z') ? char(b[i] - 'A' + 'a') : b[i];
        if (x != y)
            return false;
    }
    return true;
}

std::string EditionNames()
{
    std::string out;
    // Comma-separated names in table order: "standard, mov, mts, clone".
    for (const Edition& e : kEditions)
        out += (out.empty() ? "" : ", ") + std::string(e.name);
    return out;
}

StartArgs Fail(std::string error)
{
    StartArgs out;
    out.action = StartArgs::Action::Error;
    out.error = std::move(error);
    return out;
}

} // namespace

std::span<const Edition> KnownEditions()
{
    return kEditions;
}

const Edition* FindEdition(std::string_view name)
{
    for (const Edition& e : kEditions)
        if (SameAscii(name, e.name))
            return &e;
    // The pointer is into the static table, so it stays valid for the whole run; no match gives
    // null.
    return nullptr;
}

StartArgs ParseStartArgs(const std::vector<std::string>& args)
{
    StartArgs out;
    bool named = false;
    // args[0], the program name, is skipped. Help returns at once, but only once reached: "--bogus
    // --help" fails on "--bogus" first.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            out.action = StartArgs::Action::Help;
            return out;
        }
        std::string value;
        if (a == "--edition") {
            if (i + 1 >= args.size())
                return Fail("--edition needs a name: " + EditionNames());
            // Takes the next argument as it is, even one starting with "--".
            value = args[++i];
        } else if (a.rfind("--edition=", 0) == 0) {
            // "--edition=" gives an empty name, which no edition matches.
            value = a.substr(10);
        } else {
            // A mistyped option must not start another edition unnoticed.
            return Fail("unknown argument \"" + a + "\"");
        }
        if (named)
            return Fail("--edition is given twice");
        named = true;
        out.edition = FindEdition(value);
        if (!out.edition)
            return Fail("unknown edition \"" + value + "\"; the editions are: " + EditionNames());
    }
    return out;
}

std::string StartUsageText()
{
    std::string out = "usage: korvane [--edition NAME]\n\neditions:\n";
    for (const Edition& e : kEditions) {
        std::string name = e.name;
        // Pads each name to 10 columns so the descriptions line up; a longer name would be cut to
        // 10.
        name.resize(10, ' ');
        out += "  " + name + e.what + "\n";
    }
    return out;
}

void SetEditionVersion(const WString& version)
{
    // Empty until set; main calls this only when --edition was given.
    g_editionVersion = version;
}

const WString& EditionVersion()
{
    return g_editionVersion;
}

} // namespace kv
