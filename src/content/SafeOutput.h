// The only way recovered data reaches the file system. Names and folder paths
// come from a scanned device and are hostile: every component is cleaned on
// its own, and every folder and file is created relative to the descriptor
// of its parent folder (mkdirat/openat with O_NOFOLLOW), so nothing can leave
// the chosen folder through "..", an absolute path, a separator inside a
// name or a symbolic link planted in the output tree. Files are created with
// O_EXCL: an existing file is never truncated or overwritten.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "content/OutputNames.h"
#include "platform/Utf.h"

namespace kv {

// Longest component in bytes that Linux volumes keep (NAME_MAX).
constexpr size_t kMaxNameBytes = 255;
// Longest component asked of the output volume: NTFS and exFAT keep 255
// UTF-16 units, which may take up to 765 bytes of UTF-8, and FUSE passes
// names of up to 1024 bytes. A volume that refuses a name that long gets
// it cut (see NameFormsAfterRefusal).
constexpr size_t kMaxAskedNameBytes = 1020;

// One output name from a found name: UTF-8 (broken UTF-16 becomes U+FFFD);
// NUL, '/', '\', control characters and :*?"<>| become '_'; trailing dots
// and blanks are dropped; "", "." and ".." become "_"; at most
// kMaxAskedNameBytes, cut at a character boundary keeping the extension.
// own (when given) says whether that is the found name itself, its own
// output name (whole UTF-16, nothing cleaned, dropped or cut).
std::string SanitizeComponent(WStringView name, bool* own = nullptr);

// The names the items of one output folder have as their own.
// A name made for another item of the folder (cleaned, numbered, another
// form after a refusal) never takes one, so that an item whose own name the
// volume takes gets it in whatever order the items come. Compared by the
// rule of the folder's volume (NameRule::OfFolder).
class SiblingNames {
public:
    explicit SiblingNames(NameRule rule = NameRule::Conservative()) : m_rule(std::move(rule)) {}
    // Keeps the name when it is an own name.
    void Add(WStringView foundName);
    bool Holds(const std::string& name) const;
    bool Empty() const { return m_keys[0].empty(); }

private:
    NameRule m_rule;
    std::unordered_set<WString> m_keys[NameRule::kMaxKeys];
};

// The " (n)" form of a name: the extension (after the last '.' that is not
// the first character) is lower-cased: "A.JPG" -> "A (1).jpg",
// "x.tar.gz" -> "x.tar (1).gz", "README" -> "README (1)". The stem is cut so
// the result stays within 255 bytes. A folder's number goes at the end
// (asFolder): "v1.2" -> "v1.2 (1)".
std::string NumberedName(const std::string& name, uint32_t n, bool asFolder = false);

// The names tried, in order, after the output volume refused a clean name
// (EINVAL, EACCES, EILSEQ, ENAMETOOLONG; each numbered while taken): the
// form Windows volumes take, a device name such as CON, nul.txt or
// LPT1.doc behind a "_" ("_CON"), within 255 bytes; the same within 143
// bytes (volumes of shorter names); then with every character outside
// ASCII as "_". A form equal to one before it is left out; the clean name
// itself is not among them.
std::vector<std::string> NameFormsAfterRefusal(const std::string& cleanName);

// Whom recovered files and folders are handed to. The program usually runs
// as root (raw disks need it): what it creates is readable by its owner only
// (files 0600, folders 0700) and, when root was reached through sudo or
// pkexec, is given to that user (SUDO_UID/SUDO_GID, PKEXEC_UID) so the
// person who asked for it can use it.
struct OutputOwner {
    bool handOver = false;
    uid_t uid = uid_t(-1);
    gid_t gid = gid_t(-1);
};
// From the environment; nobody unless the program runs as root and one of
// the variables names a user other than root.
OutputOwner OutputOwnerFromEnvironment();

// Where a file the run created can be found again once its folder is closed:
// below the folder the run opened first, by the clean names it made. For
// removing a file that turned out not to be recovered.
class OutputFileRef {
public:
    OutputFileRef() = default;
    // Removes the file, walking its folders again without following links;
    // 1 when it is gone (also when it was gone already), else 0 with errno.
    int Remove() const;

private:
    friend class OutputFolder;
    std::shared_ptr<const int> m_root; // a descriptor of the run's first folder, kept open
    std::string m_below;               // "a/b/name": clean components
};

// An open folder of the output tree.
class OutputFolder {
public:
    OutputFolder() = default;
    ~OutputFolder();
    OutputFolder(OutputFolder&& other) noexcept;
    OutputFolder& operator=(OutputFolder&& other) noexcept;
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    // The folder the user chose (a trusted path; symbolic links in it are the
    // user's own). 0 with errno when it cannot be opened as a folder.
    int OpenRoot(const std::string& path);
    // A child folder: the real folder of that name (made when missing, else
    // the one there, whose contents stay), else the first " (n)" name that
    // is or becomes one: an entry that is not a real folder (a file, a
    // symbolic link) is never entered. A name the volume refuses takes the
    // forms of NameFormsAfterRefusal. With siblings, no name but the item's
    // own (own: cleanName is it) is given when siblings holds it. The name
    // given is out.Name(). 0 with errno.
    int OpenChild(const std::string& cleanName, OutputFolder& out, bool own = false,
                  const SiblingNames* siblings = nullptr) const;
    // Creates a new file: the name, else a free " (n)" name, counting on
    // from the last number this folder gave that name (the first free one
    // when it gave none); a name the volume refuses and siblings as
    // OpenChild. 0 when creation fails (errno; EEXIST only when every number
    // is taken).
    int CreateUniqueFile(const std::string& cleanName, int& fd, std::string& finalName, bool own = false,
                         const SiblingNames* siblings = nullptr) const;
    // A deep walk keeps a bounded number of folders open: Park closes this
    // one, remembering which folder it is; Unpark opens it again as the
    // ".." of a child opened from it, and refuses (ESTALE) any other folder
    // found there (the tree was moved meanwhile). 1, or 0 with errno.
    int Park();
    int Unpark(const OutputFolder& child);
    bool IsParked() const { return m_parked; }
    // Takes over an open folder descriptor (a tool's own walk); the path is
    // for messages only.
    void AdoptFd(int fd, const std::string& path);
    // Whom folders and files made below this one are handed to (children
    // inherit it); OpenRoot and AdoptFd take it from the environment.
    void SetOwner(const OutputOwner& owner) { m_owner = owner; }
    // Removes a file this run created (a failed copy); 1 when it is gone,
    // else 0 with errno (a volume turned read-only keeps it).
    int RemoveFile(const std::string& finalName) const;
    // A file of this folder as OutputFileRef finds it again.
    OutputFileRef FileRef(const std::string& finalName) const;

    // Bytes an unprivileged write may still use on the folder's volume; the
    // largest value when that cannot be told. unitBytes, when given, gets the
    // volume's unit of allocation (0 when unknown).
    uint64_t FreeBytes(uint64_t* unitBytes = nullptr) const;

    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    // For messages only: the path it was opened by, and the name it got in
    // its parent (the first folder: its path).
    std::string Path() const;
    std::string Name() const;

private:
    // One folder of the output tree below the first: its name and its
    // parent's link. Shared by every folder below it, so that a deep walk
    // keeps each name once rather than a whole path per folder.
    struct Link {
        std::shared_ptr<const Link> parent; // null: the first folder
        std::string name;                   // the first folder: its path
    };

    // Hands a descriptor this run created to the owner.
    void HandOver(int fd) const;
    // Tries the name, numbered while taken, then its other forms while
    // refused, passing over the names of siblings: make gives 0 when it made
    // (or entered) the candidate, EEXIST when the candidate is taken, else
    // an errno.
    int PlaceName(const std::string& cleanName, bool asFolder, bool own, const SiblingNames* siblings,
                  const std::function<int(const std::string&)>& make, std::string& finalName) const;
    // "a/b/": this folder below the first.
    std::string Below() const;

    int m_fd = -1;
    bool m_parked = false;
    dev_t m_parkedDev = 0;
    ino_t m_parkedIno = 0;
    std::shared_ptr<const Link> m_link;
    std::shared_ptr<const int> m_root; // the descriptor of the folder opened first (OpenRoot, AdoptFd)
    OutputOwner m_owner;
    // Per name that needed a number: the number to try first (a hint; the
    // exclusive create decides).
    mutable std::unordered_map<std::string, uint32_t> m_nextNumber;
};

// Writes every byte (EINTR and short writes retried); 0 with errno set on
// failure (ENOSPC, EIO, EFBIG, ...).
int WriteAllBytes(int fd, const void* data, size_t size);

// The calls that tell whether the output volume holds what was written. Every
// error they give is a failed write, whatever its errno, unless it says the
// call has no meaning for the target (SyncUnsupported): a volume that turned
// read-only (EROFS) after a failed write kept nothing of what was waiting.
enum class OutputCall { SyncRange, SyncFile, SyncFs, Close, Remove };
// sync_file_range; 0, or -1 with errno.
int SyncOutputRange(int fd, uint64_t offset, uint64_t bytes, unsigned flags);
// fdatasync, or fsync when metadata is true; 0, or -1 with errno.
int SyncOutputFile(int fd, bool metadata = false);
// syncfs of the descriptor's file system; 0, or -1 with errno.
int SyncOutputFs(int fd);
// close; 0, or -1 with errno (the descriptor is gone either way).
int CloseOutput(int fd);
// The error says the target has nothing of the kind to wait for (a pipe, a
// character device, a file system without the call), not that data was
// lost: ESPIPE, EINVAL and ENOSYS for sync_file_range, EINVAL and ENOSYS for
// fsync and fdatasync.
bool SyncUnsupported(OutputCall call, int error);

// Stands between the output calls above (and OutputFolder's removals) and the
// output volume for tests: called before each, with the descriptor and, for
// a range, its bytes. 0 lets the call go ahead; an errno fails it (a failed
// close still closes; nothing else is done); a hook that blocks makes the
// call hang.
class OutputFaultHook {
public:
    virtual ~OutputFaultHook() = default;
    virtual int BeforeOutput(OutputCall call, int fd, uint64_t offset, uint64_t bytes) = 0;
};
void SetOutputFaultHook(OutputFaultHook* hook);
// Sets access and modification time to the Unix time (whole seconds).
int SetFileTimes(int fd, int64_t unixSeconds);

} // namespace kv
