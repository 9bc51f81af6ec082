// Every language key the sources ask for is in the shipped language file: a
// key missing there shows the user an empty text (an empty question, a blank
// progress line). The keys are read from the sources as the calls hand them
// to the lookups: a literal argument, either literal of a ?: choice, or the
// literals of an array of keys indexed in the argument. Keys built at run
// time or carried in tables of records are not seen.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/CfgTable.h"
#include "config/ResourcePackage.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Functions whose first argument is a language key (the lookups and the
// small wrappers over them).
const std::set<std::string> kLookups = {"GetLangText", "GetCountLangText", "SectorCountText", "BaseLangText",
                                        "LangText",    "Lang",             "L",               "LangOr",
                                        "LangOrKey",   "LangFill",         "LabelValue",      "Tell"};
// Calls that only carry their literal on: a key inside them is still the
// lookup's argument. A literal inside any other call (a setting's name) is not.
const std::set<std::string> kCarriers = {"QStringLiteral", "QLatin1String", "fromLatin1", "QString", "WString", "W"};

bool IdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool KeyShaped(const std::string& s)
{
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0])))
        return false;
    for (char c : s)
        if (!IdentChar(c))
            return false;
    return true;
}

// The end of the quoted text that starts at `at` (a '"' or '\'').
size_t SkipQuoted(const std::string& s, size_t at)
{
    const char q = s[at];
    size_t i = at + 1;
    while (i < s.size() && s[i] != q)
        i += s[i] == '\\' ? 2 : 1;
    return i + 1;
}

// The first argument of the call whose '(' is at `open`: the text up to the
// first comma or the closing parenthesis at its own depth.
std::string FirstArgument(const std::string& s, size_t open)
{
    int depth = 0;
    for (size_t i = open + 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"' || c == '\'') {
            i = SkipQuoted(s, i) - 1;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            if (depth-- == 0)
                return s.substr(open + 1, i - open - 1);
        } else if (c == ',' && depth == 0) {
            return s.substr(open + 1, i - open - 1);
        }
    }
    return {};
}

// The key-shaped literals of an argument that are not inside a call other
// than a carrier, nor in the condition of a ?: choice.
std::vector<std::string> ArgumentKeys(std::string arg)
{
    int depth = 0;
    for (size_t i = 0; i < arg.size(); ++i) {
        if (arg[i] == '"' || arg[i] == '\'')
            i = SkipQuoted(arg, i) - 1;
        else if (arg[i] == '(')
            ++depth;
        else if (arg[i] == ')')
            --depth;
        else if (arg[i] == '?' && depth == 0) {
            arg = arg.substr(i + 1);
            break;
        }
    }
    std::vector<std::string> keys;
    std::vector<bool> opaque{false}; // per open parenthesis: inside a call that is not a carrier
    std::string lastIdent;
    bool composed = false;
    for (size_t i = 0; i < arg.size(); ++i) {
        const char c = arg[i];
        if (c == '"') {
            const size_t end = SkipQuoted(arg, i);
            const std::string text = arg.substr(i + 1, end - i - 2);
            if (!opaque.back() && KeyShaped(text))
                keys.push_back(text);
            i = end - 1;
            lastIdent.clear();
        } else if (c == '\'') {
            i = SkipQuoted(arg, i) - 1;
        } else if (IdentChar(c)) {
            size_t e = i;
            while (e < arg.size() && IdentChar(arg[e]))
                ++e;
            lastIdent = arg.substr(i, e - i);
            i = e - 1;
        } else if (c == '(') {
            opaque.push_back(opaque.back() || (!lastIdent.empty() && !kCarriers.count(lastIdent)));
            lastIdent.clear();
        } else if (c == ')') {
            if (opaque.size() > 1)
                opaque.pop_back();
            lastIdent.clear();
        } else if (c == '+' && opaque.size() == 1) {
            composed = true;
        } else if (!std::isspace(static_cast<unsigned char>(c)) && c != ':') {
            lastIdent.clear();
        }
    }
    // A key put together from pieces is not any of its literals.
    return composed ? std::vector<std::string>{} : keys;
}

// The literals of `name`'s initialiser in the file when it holds nothing
// else: an array of keys.
std::vector<std::string> KeyArray(const std::string& file, const std::string& name)
{
    size_t at = 0;
    while ((at = file.find(name, at)) != std::string::npos) {
        const size_t after = at + name.size();
        if ((at > 0 && IdentChar(file[at - 1])) || (after < file.size() && IdentChar(file[after]))) {
            at = after;
            continue;
        }
        size_t i = after;
        while (i < file.size() && (file[i] == '[' || std::isspace(static_cast<unsigned char>(file[i])))) {
            if (file[i] == '[') {
                const size_t close = file.find(']', i);
                i = close == std::string::npos ? file.size() : close;
            }
            ++i;
        }
        if (i < file.size() && file[i] == '=')
            ++i;
        while (i < file.size() && std::isspace(static_cast<unsigned char>(file[i])))
            ++i;
        if (i >= file.size() || file[i] != '{') {
            at = after;
            continue;
        }
        std::vector<std::string> keys;
        for (++i; i < file.size() && file[i] != '}'; ++i) {
            const char c = file[i];
            if (c == '"') {
                const size_t end = SkipQuoted(file, i);
                keys.push_back(file.substr(i + 1, end - i - 2));
                i = end - 1;
            } else if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
                continue;
            } else if (IdentChar(c)) {
                size_t e = i;
                while (e < file.size() && IdentChar(file[e]))
                    ++e;
                const std::string word = file.substr(i, e - i);
                if (word != "u" && word != "L" && word != "u8" && word != "nullptr")
                    return {};
                i = e - 1;
            } else {
                return {}; // records or expressions: not a plain array of keys
            }
        }
        return keys;
    }
    return {};
}

// Every key a source text hands to a lookup.
std::vector<std::string> LookupKeys(const std::string& file)
{
    std::vector<std::string> keys;
    for (size_t i = 0; i < file.size(); ++i) {
        const char c = file[i];
        if (c == '"' || c == '\'') {
            i = SkipQuoted(file, i) - 1;
            continue;
        }
        if (c == '/' && i + 1 < file.size() && (file[i + 1] == '/' || file[i + 1] == '*')) {
            const size_t end = file[i + 1] == '/' ? file.find('\n', i) : file.find("*/", i);
            i = end == std::string::npos ? file.size() : end;
            continue;
        }
        if (!IdentChar(c) || (i > 0 && IdentChar(file[i - 1])))
            continue;
        size_t e = i;
        while (e < file.size() && IdentChar(file[e]))
            ++e;
        const std::string name = file.substr(i, e - i);
        // A member function of that name is something else; kv:: and :: are
        // ours.
        bool member = i > 0 && (file[i - 1] == '.' || file[i - 1] == '>');
        if (i > 1 && file[i - 1] == ':' && file[i - 2] == ':') {
            size_t q = i - 2;
            while (q > 0 && IdentChar(file[q - 1]))
                --q;
            const std::string qualifier = file.substr(q, i - 2 - q);
            member = !qualifier.empty() && qualifier != "kv";
        }
        size_t open = e;
        while (open < file.size() && std::isspace(static_cast<unsigned char>(file[open])))
            ++open;
        if (kLookups.count(name) && !member && open < file.size() && file[open] == '(') {
            const std::string arg = FirstArgument(file, open);
            for (const std::string& k : ArgumentKeys(arg))
                keys.push_back(k);
            // An indexed array of keys: Lang(kTitles[i]).
            size_t s = 0;
            while (s < arg.size() && std::isspace(static_cast<unsigned char>(arg[s])))
                ++s;
            size_t n = s;
            while (n < arg.size() && IdentChar(arg[n]))
                ++n;
            if (n > s && n < arg.size() && arg[n] == '[')
                for (const std::string& k : KeyArray(file, arg.substr(s, n - s)))
                    keys.push_back(k);
        }
        i = e - 1;
    }
    return keys;
}

TEST(LangKeys, ReadFromEachFormOfLookup)
{
    const std::string source = R"src(
        const char* kTitles[Table::kCount] = {nullptr, "ColName", u"ColSize"};
        const Row kRows[] = {{"NotAKey", 1}};
        void f() {
            ::GetLangText(u"Direct");
            Other::Lang("Elsewhere");
            kv::Lang(SoftFlag(u"Setting") ? "Chosen" : "Other");
            kv::LangText(kv::SoftCfg(u"Name").isEmpty() ? QStringLiteral("Fallback") : kv::SoftCfg(u"Name"));
            LabelValue(QLatin1String("Label"), value);
            Lang(kTitles[i]);
            Lang(kRows[i].key);
            LangText(prefix + QStringLiteral("Title"));
            x.Lang("Member");
            // Lang("Commented")
            Print("Lang(\"Quoted\")");
            L(cond ? "A" : "B");
        }
    )src";
    const std::vector<std::string> expected = {"Direct", "Chosen",  "Other", "Fallback", "Label",
                                               "ColName", "ColSize", "A",     "B"};
    EXPECT_EQ(LookupKeys(source), expected);
}

TEST(LangKeys, EveryKeyTheSourcesAskForIsInTheLanguageFile)
{
    kv::ResetConfigState();
    WString error;
    ASSERT_EQ(ReadBaseCfg(error), 1) << kv::U8(error);
    ASSERT_EQ(InitSoftCfg(error), 1) << kv::U8(error);

    std::map<std::string, std::set<std::string>> asked; // key -> files
    for (const auto& e : fs::recursive_directory_iterator(fs::path(KV_SOURCE_DIR) / "src")) {
        const std::string ext = e.path().extension().string();
        if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h"))
            continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        for (const std::string& key : LookupKeys(text.str()))
            asked[key].insert(fs::relative(e.path(), KV_SOURCE_DIR).string());
    }
    // The reading itself still sees the program's keys.
    EXPECT_GT(asked.size(), 250u);
    for (const char* known :
         {"SureQuit", "ZipDetail", "RecoverDiskData", "IfSaveScanData", "FileCreateTimeErr", "ModeDeep"})
        EXPECT_TRUE(asked.count(known)) << known;

    std::string missing;
    for (const auto& [key, files] : asked) {
        WString text;
        if (g_LangTable.Get(kv::W(key), text))
            continue;
        missing += key + " (";
        for (const std::string& f : files)
            missing += f + (&f == &*files.rbegin() ? "" : ", ");
        missing += ")\n";
    }
    EXPECT_EQ(missing, "") << "keys the code asks for that Lang/en.txt lacks";
    kv::ResetConfigState();
}

} // namespace
