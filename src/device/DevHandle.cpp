#include "device/DevHandle.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <utility>

#include "Base/UiHooks.h"
#include "config/CfgTable.h"
#include "device/DeviceIo.h"
#include "device/DeviceRetry.h"
#include "device/PartInfo.h"

std::atomic<int> g_SmallReadChunks{0};
std::atomic<uint32_t> g_LastReadError{0};
std::atomic<uint32_t> g_BlockReadCount{0}, g_BlockReadFailures{0};
std::atomic<uint32_t> g_OtherReadCount{0}, g_OtherReadFailures{0};
std::atomic<uint64_t> g_SectorsRead{0};
std::atomic<int64_t> g_SectorsFailing{0};

namespace {

std::atomic<kv::ReadPieceObserver> g_pieceObserver{nullptr};

bool PathExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The sysfs node of a block device by its number.
std::string SysfsNodeOf(dev_t rdev)
{
    return kv::SysfsRoot() + "/dev/block/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
}

// EIO from a device whose sysfs node has gone (or whose size dropped to 0)
// means the device was removed, not that a sector is bad.
bool BlockDeviceGone(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && !kv::BlockDevicePresent(st.st_rdev);
}

} // namespace

uint64_t kv::SizeOfSource(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return 0;
    if (S_ISBLK(st.st_mode)) {
        uint64_t bytes = 0;
        if (::ioctl(fd, BLKGETSIZE64, &bytes) == 0 && bytes)
            return bytes;
    } else if (st.st_size > 0) {
        return static_cast<uint64_t>(st.st_size);
    }
    off_t end = ::lseek(fd, 0, SEEK_END);
    return end > 0 ? static_cast<uint64_t>(end) : 0;
}

bool IsDeviceGoneError(uint32_t error)
{
    return error == ENODEV || error == ENXIO || error == ENOMEDIUM || error == ENOENT ||
           error == uint32_t(kv::kDeviceSilentError) || kv::IsVerdictError(error);
}

bool SaysNothingOfTheMedium(uint32_t error)
{
    return IsDeviceGoneError(error) || error == uint32_t(kv::kReadStoppedError) || error == EINVAL ||
           error == EBADF || error == ENOMEM;
}

namespace {
thread_local const RunState* t_threadRun = nullptr;
thread_local kv::DeviceStopNote* t_threadStops = nullptr;
}

kv::ThreadReadsFor::ThreadReadsFor(const RunState* run) : m_previous(t_threadRun)
{
    t_threadRun = run;
}

kv::ThreadReadsFor::~ThreadReadsFor()
{
    t_threadRun = m_previous;
}

kv::ThreadNotesStops::ThreadNotesStops(DeviceStopNote* note) : m_previous(t_threadStops)
{
    t_threadStops = note;
}

kv::ThreadNotesStops::~ThreadNotesStops()
{
    t_threadStops = m_previous;
}

kv::DeviceStopNote* kv::ThreadNotesStops::Current()
{
    return t_threadStops;
}

const RunState* DevHandle::RunStop() const
{
    return stop ? stop : t_threadRun;
}

kv::DeviceStopNote* DevHandle::StopNote() const
{
    return stopNote ? stopNote : t_threadStops;
}

void DevHandle::Close()
{
    if (fd >= 0)
        ::close(fd);
    fd = kNoFd;
    io.reset();
    ioBase = 0;
}

namespace {

// A try's error as the callers tell them apart (see ReadAt); 0 when every
// byte arrived.
uint32_t TryError(const DevHandle& dev, kv::IoTry t, uint64_t byteOffset, uint32_t byteCount)
{
    uint32_t err = static_cast<uint32_t>(t.error);
    if (t.got < byteCount && err == 0) {
        // Fewer bytes and no error: the source is shorter than when it was
        // opened (a detached loop device, a shrunken image, a pulled
        // medium: gone), or the read ran past its end, or a part of it
        // failed (a read split by the kernel stops at its first failed part;
        // reading on at once would try that part twice).
        const uint64_t now = dev.fd >= 0 ? kv::SizeOfSource(dev.fd) : 0;
        const uint64_t size = dev.sizeBytes ? dev.sizeBytes : now;
        if (dev.sizeBytes && now < dev.sizeBytes)
            err = ENXIO;
        else
            err = byteOffset + t.got >= size ? EINVAL : EIO;
    } else if (err == EIO && BlockDeviceGone(dev.fd)) {
        err = ENODEV;
    }
    if (t.got != byteCount)
        g_LastReadError.store(err);
    return t.got == byteCount ? 0 : err;
}

// One try of the device; late takes it over when it times out.
kv::IoTry TryRead(DevHandle& dev, kv::DeviceTurn& turn, void* buffer, uint64_t byteOffset, uint32_t byteCount,
                  kv::LateTry* late)
{
    if (kv::ReadPieceObserver observer = g_pieceObserver.load())
        observer(byteOffset, byteCount);
    if (dev.io)
        return dev.io->Read(dev.fd, dev.ioBase, dev.devicePath, buffer, byteOffset, byteCount, turn, late);
    const ssize_t n = ::pread(dev.fd, buffer, byteCount, static_cast<off_t>(byteOffset));
    return n >= 0 ? kv::IoTry{static_cast<uint32_t>(n), 0} : kv::IoTry{0, errno};
}

int ReadOnce(DevHandle& dev, kv::DeviceTurn& turn, void* buffer, uint64_t byteOffset, uint32_t byteCount,
             uint32_t* error, uint32_t* got, bool awaitLate)
{
    kv::LateTry late;
    kv::IoTry t = TryRead(dev, turn, buffer, byteOffset, byteCount, awaitLate ? &late : nullptr);
    if (t.error == ETIMEDOUT && late.Pending())
        t = dev.io->Await(late, buffer, turn);
    const uint32_t err = TryError(dev, t, byteOffset, byteCount);
    if (error)
        *error = err;
    if (got)
        *got = t.got;
    return err == 0 ? 1 : 0;
}

} // namespace

int DevHandle::ReadAt(kv::DeviceTurn& turn, void* buffer, uint64_t byteOffset, uint32_t byteCount, uint32_t* error,
                      uint32_t* got)
{
    return ReadOnce(*this, turn, buffer, byteOffset, byteCount, error, got, false);
}

int DevHandle::ReadAtAwaited(kv::DeviceTurn& turn, void* buffer, uint64_t byteOffset, uint32_t byteCount,
                             uint32_t* error, uint32_t* got)
{
    return ReadOnce(*this, turn, buffer, byteOffset, byteCount, error, got, true);
}

namespace {

// Pieces that fail in a row before the first pass skips ahead, and its
// first jump (each further jump doubles).
constexpr uint64_t kSkipAfterFailures = 8;
constexpr uint64_t kFirstSkipSectors = 16 * kRescueReadPiece;
// A skipped stretch is read back from its far end in pieces that start at
// kRescueReadPiece and double up to this: the readable sectors behind a bad
// run come back in few reads, and the piece that meets the run costs at
// most this many sectors a second try.
constexpr uint64_t kReadBackMaxPiece = 256;
// Rounds of retries a read makes at most when the device takes tries back
// (DeviceIo::Doubt), and of reading again what it took back.
constexpr uint32_t kRetryRounds = 4;

// One ReadSectors request (clipped to the device), read as rescue tools read
// a failing disk:
// 1. copy: the request in pieces; a failed piece is left for later, and
//    after pieces failing in a row a stretch ahead is skipped, so that a
//    long bad run is not tried piece by piece;
// 2. each skipped stretch is read back from its far end in pieces up to the
//    first that fails: the readable sectors behind a run;
// 3. trim: each failed piece is read unit by unit (a unit is the device's
//    physical sector) from both of its edges up to the first unit that
//    fails;
// 4. scrape: what is left of them, and of the skipped stretches, unit by
//    unit;
// 5. a try that timed out is a stall, not a verdict: its answer is awaited
//    after the rest and then taken as any try's (a failed piece goes to 3);
// 6. retry: a unit whose first try was a try of it alone (scraped, or read
//    alone as a structure's sector is) gets its second, alone, at the end.
// The device counts the failed tries of each unit (a failed try tried what
// did not arrive, as far as the source tells: DeviceIo::FailedSpan; the
// rest of it is read on) and a unit is bad after two. So every unit that
// failed gets its second try, none a third, whichever readers make them:
// the device keeps the units tried once across reads, and while this read
// waits for a hung try without the turn and another read tries the device.
// A stop (the device went away or fell silent, its data ended, the run was
// stopped) leaves what was not read yet unread and untried; so are the
// sectors whose failures made the device's verdict (they failed because
// it does). A first pass (kv::FirstPass) makes steps 1, 3 and 5 only,
// skipping on from the request before: the skipped stretches, what
// trimming left and the units waiting for a retry are passed, for a read
// without a pass.
class SectorRescue {
public:
    SectorRescue(DevHandle& dev, kv::DeviceTurn& turn, uint8_t* out, uint64_t first, uint64_t end,
                 kv::FirstPass* pass = nullptr)
        : m_dev(dev), m_turn(turn), m_out(out), m_first(first), m_end(end),
          m_unit(dev.io ? dev.io->UnitSectors() : 1), m_pass(pass)
    {
    }

    void Run(uint32_t piece)
    {
        Copy(piece);
        Finish();
    }
    // Steps 2 to 6 for what is left.
    void Finish()
    {
        const auto byStart = [](auto& a, auto& b) { return a.first < b.first; };
        for (m_retryRound = 0;; ++m_retryRound) {
            while (!m_skipped.empty() || !m_failed.empty() || !m_scrape.empty() || !m_stalls.empty()) {
                for (const kv::SectorRange& r : std::exchange(m_skipped, {}))
                    m_pass ? Pass(r) : ReadBack(r);
                for (const kv::SectorRange& r : std::exchange(m_failed, {}))
                    Trim(r);
                std::vector<kv::SectorRange> scrape = std::exchange(m_scrape, {});
                std::sort(scrape.begin(), scrape.end(), byStart);
                for (const kv::SectorRange& r : scrape)
                    m_pass ? Pass(r) : Scrape(r);
                for (Stall& s : std::exchange(m_stalls, {}))
                    Settle(s);
            }
            JudgeLone();
            if (m_retry.empty())
                break;
            // The second tries, after everything else of the request.
            std::vector<kv::SectorRange> retry = std::exchange(m_retry, {});
            std::sort(retry.begin(), retry.end(), byStart);
            m_retrying = true;
            for (const kv::SectorRange& r : retry)
                m_pass ? Pass(r) : Scrape(r);
        }
    }

    // Every sector read; else the zeroed ranges and this read's error (what
    // ended it, else its first failure).
    bool Complete() const { return m_bad.empty() && m_untried.empty() && m_passed.empty(); }
    bool Failures() const { return !m_bad.empty(); }
    // Sectors this read found unreadable whose failures the device took
    // back (it failed sectors that read before meanwhile, and then read
    // again: DeviceIo::Doubt) go back to be read; whether there were any.
    // So do units the device tried once only after all: a file that showed
    // it stops at the sector that fails took back the charges of tries
    // that stopped before them (their second try, alone).
    bool ReadAgainWhatTheDeviceFailed()
    {
        if (!m_dev.io || m_dev.io->FailsEverything())
            return false;
        std::vector<kv::SectorRange> bad;
        bool again = false;
        const auto split = [&](kv::SectorRange r, auto held, std::vector<kv::SectorRange>& to,
                               std::vector<kv::SectorRange>& rest) {
            uint64_t x = r.first;
            for (const kv::SectorRange& s : held(Abs(r))) {
                const kv::SectorRange own{s.first - m_dev.ioBase, s.count};
                if (own.first > x)
                    rest.push_back(kv::SectorRange::FromEnd(x, own.first));
                to.push_back(own);
                x = own.End();
                again = true;
            }
            if (x < r.End())
                rest.push_back(kv::SectorRange::FromEnd(x, r.End()));
        };
        std::vector<kv::SectorRange> notStopped;
        for (const kv::SectorRange& r : m_bad)
            split(r, [&](kv::SectorRange a) { return m_dev.io->StoppedIn(a); }, m_skipped, notStopped);
        for (const kv::SectorRange& r : notStopped)
            split(r, [&](kv::SectorRange a) { return m_dev.io->TriedOnceIn(a); }, m_retry, bad);
        if (again)
            m_bad = std::move(bad);
        return again;
    }
    uint32_t Error() const { return m_stopError ? m_stopError : m_error; }
    // Zeroes what was not read and lists it (merged, ascending): all of it,
    // and the part that was not tried.
    // Failures that made the device's verdict were no tries of a medium that
    // reads: not read, like what the verdict refused, and the read ended
    // with the verdict.
    void AfterVerdict()
    {
        if (!m_dev.io || !m_dev.io->FailsEverything())
            return;
        for (const kv::SectorRange& r : m_bad)
            for (const kv::SectorRange& s : m_dev.io->StoppedIn(Abs(r))) {
                Untried({s.first - m_dev.ioBase, s.count});
                if (!m_stopError)
                    m_stopError = uint32_t(m_dev.io->VerdictError());
            }
    }
    void TakeUnread(std::vector<kv::SectorRange>* unread, std::vector<kv::SectorRange>* untried)
    {
        if (Complete())
            return;
        kv::SectorRangeSet all, notTried;
        for (const kv::SectorRange& r : m_bad)
            all.Add(r);
        for (const kv::SectorRange& r : m_untried) {
            all.Add(r);
            notTried.Add(r);
        }
        std::vector<kv::SectorRange> ranges = all.Ranges();
        for (const kv::SectorRange& r : ranges)
            std::memset(At(r.first), 0, static_cast<size_t>(r.count) * kSectorBytes);
        if (unread)
            *unread = std::move(ranges);
        if (untried)
            *untried = notTried.Ranges();
        if (m_pass && !m_passed.empty()) {
            kv::SectorRangeSet passed;
            for (const kv::SectorRange& r : m_passed)
                passed.Add(r);
            m_pass->passed = passed.Ranges();
            for (const kv::SectorRange& r : m_pass->passed)
                std::memset(At(r.first), 0, static_cast<size_t>(r.count) * kSectorBytes);
        }
    }

private:
    enum class Tried { Ok, Bad, Stalled, Stop };
    struct Stall {
        kv::SectorRange range;
        bool alone;
        kv::LateTry late;
    };

    uint8_t* At(uint64_t sector) const { return m_out + static_cast<size_t>(sector - m_first) * kSectorBytes; }

    // Known-bad sectors of [from, to) in this handle's numbering.
    kv::SectorRange KnownBad(uint64_t from, uint64_t to) const
    {
        if (!m_dev.io || to <= from)
            return {to, 0};
        const kv::SectorRange r = m_dev.io->FirstBadIn({from + m_dev.ioBase, to - from});
        return {r.first - m_dev.ioBase, r.count};
    }
    // Sectors of [from, to) that a failed try of a piece (this read's, an
    // earlier or another read's, a read-ahead window's) tried once and no
    // try alone has tried since: they go straight to the unit-by-unit reads.
    kv::SectorRange TriedOnce(uint64_t from, uint64_t to) const
    {
        if (!m_dev.io || to <= from)
            return {to, 0};
        const kv::SectorRange r = m_dev.io->FirstTriedOnceIn({from + m_dev.ioBase, to - from});
        return {r.first - m_dev.ioBase, r.count};
    }
    kv::SectorRange Abs(kv::SectorRange r) const { return {r.first + m_dev.ioBase, r.count}; }
    // Sectors of the last failed try from where it stopped delivering (at
    // from, rest of them) that it is known to have tried (the rest was not):
    // one that tried only the sector it stopped at tried its unit.
    uint64_t TriedOf(uint64_t from, uint64_t rest) const
    {
        if (!m_dev.io)
            return rest;
        const uint64_t span = m_dev.io->TriedFrom(m_lastTry);
        return std::min(rest, span == 1 ? UnitEnd(from) - from : span);
    }
    // Unit boundaries lie on the device's physical sectors.
    uint64_t UnitEnd(uint64_t s) const
    {
        const uint64_t abs = s + m_dev.ioBase;
        return (abs / m_unit + 1) * m_unit - m_dev.ioBase;
    }
    uint64_t UnitStart(uint64_t s) const
    {
        const uint64_t abs = s + m_dev.ioBase;
        return abs / m_unit * m_unit - m_dev.ioBase;
    }
    bool Alone(uint64_t s, uint64_t n) const { return UnitStart(s) == UnitStart(s + n - 1); }
    // A piece from pos: ends on a unit boundary, so that no unit is in two.
    uint64_t PieceEnd(uint64_t pos, uint64_t piece) const
    {
        uint64_t e = pos + piece;
        if (m_unit > 1)
            e = UnitStart(e) > pos ? UnitStart(e) : UnitEnd(pos);
        return std::min(e, m_end);
    }

    void Untried(kv::SectorRange r)
    {
        if (!r.Empty())
            m_untried.push_back(r);
    }
    // Waits until no try of the device hangs, before what to try next is
    // chosen by what the device knows: a try that hangs counts only once it
    // answers, and a choice made before that would take its sectors for
    // untried. false when the read ends here (stopped, the device silent).
    bool KnowsEveryTry()
    {
        if (m_stopError)
            return false;
        if (!m_dev.io)
            return true;
        const int refused = m_dev.io->WaitForHungTries(m_turn);
        if (refused)
            m_stopError = uint32_t(refused);
        return refused == 0;
    }
    // Left for the read without a pass (untried when this read stopped).
    void Pass(kv::SectorRange r)
    {
        if (m_stopError)
            return Untried(r);
        if (!r.Empty())
            m_passed.push_back(r);
    }
    void KnownUnreadable(kv::SectorRange r)
    {
        m_bad.push_back(r);
        if (!m_error)
            m_error = EIO;
    }
    // A try of r failed (the device counted it, in whole units): units
    // known to be bad now are unreadable; others failed in a piece are tried
    // alone next (trim), and a unit whose first try was alone gets its
    // second at the end. A unit of a block device that failed alone where
    // a failed request had charged it in doubt waits for its neighbours
    // (JudgeLone), unless it hung first (late): the device retried it at
    // length, as a request that met it would have.
    void Failed(kv::SectorRange r, bool alone, bool late = false)
    {
        if (r.Empty())
            return;
        const bool bad = m_dev.io ? m_dev.io->AllBad(Abs(r)) : alone;
        if (bad && alone && !late && !m_retrying && Lone(r))
            return m_lone.push_back(r);
        // A unit that failed its retry is bad by the device's count, unless
        // the device took its tries back (a few more rounds then).
        if (bad || (alone && m_retrying && (!m_dev.io || m_retryRound >= kRetryRounds)))
            return KnownUnreadable(r);
        (alone ? m_retry : m_failed).push_back(r);
    }
    // A unit (alone) of a block device whose charge of a failed request is
    // in doubt: nothing says that request reached it.
    bool Lone(kv::SectorRange unit) const
    {
        return m_dev.io && m_dev.io->BlockDevice() && m_dev.io->TriedInDoubt(Abs(unit));
    }
    // Whether a failed request may have stopped before the unit at s: the
    // trim goes on past a failure in front of it.
    bool InDoubt(uint64_t s) const
    {
        return m_dev.io && m_dev.io->TriedInDoubt(Abs({s, UnitEnd(s) - s}));
    }
    // The unit of sector s failed a try, as far as the device knows (one
    // past its end never did).
    bool UnitFailed(uint64_t s) const { return m_dev.io->FailedIn(Abs({UnitStart(s), m_unit})); }
    // A block device stops a failed request at its first sector that
    // fails and says nowhere which: the units behind it were not tried.
    // A unit that failed alone after such a charge is a weak sector among
    // readable ones when the units beside it have read, and gets its second
    // try (at most a third in all, for one that never reads); one beside
    // another that failed lies in a failing stretch, whose units keep their
    // charges, so that a bad area costs no more requests than before.
    void JudgeLone()
    {
        for (const kv::SectorRange& r : std::exchange(m_lone, {})) {
            const uint64_t first = UnitStart(r.first);
            if (!m_dev.io->AllBad(Abs(r))) {
                // Taken back meanwhile (the device stopped reading).
                m_retry.push_back(r);
            } else if ((first != 0 && UnitFailed(first - 1)) || UnitFailed(UnitEnd(r.first))) {
                KnownUnreadable(r);
            } else {
                m_dev.io->TakeBackDoubt(Abs(r));
                m_retry.push_back(r);
            }
        }
    }
    // What was skipped is tried later; sectors known to be bad are not, and
    // those a read-ahead tried once only alone.
    void Skipped(kv::SectorRange r)
    {
        for (uint64_t x = r.first; x < r.End();) {
            const kv::SectorRange bad = KnownBad(x, r.End());
            const kv::SectorRange once = TriedOnce(x, bad.first);
            if (once.first > x)
                m_skipped.push_back(kv::SectorRange::FromEnd(x, once.first));
            if (!once.Empty()) {
                m_failed.push_back(once);
                x = once.End();
                continue;
            }
            if (!bad.Empty())
                KnownUnreadable(bad);
            x = bad.End();
        }
    }

    // One device try of n sectors at s; got: whole sectors that arrived from
    // s. A try that timed out is kept for Settle.
    Tried Try(uint64_t s, uint64_t n, uint64_t& got)
    {
        kv::LateTry late;
        const auto bytes = static_cast<uint32_t>(n * kSectorBytes);
        const kv::IoTry t = TryRead(m_dev, m_turn, At(s), s * kSectorBytes, bytes, &late);
        m_lastTry = t;
        const Tried r = Outcome(s, n, TryError(m_dev, t, s * kSectorBytes, bytes), t.got, late, got);
        if (got)
            m_readTo = s + got;
        return r;
    }
    Tried Outcome(uint64_t s, uint64_t n, uint32_t err, uint32_t bytes, kv::LateTry& late, uint64_t& got)
    {
        got = bytes / kSectorBytes;
        if (err == 0)
            return Tried::Ok;
        if (err == ETIMEDOUT && late.Pending()) {
            m_stalls.push_back({{s, n}, Alone(s, n), std::move(late)});
            return Tried::Stalled;
        }
        // A failure that tried nothing ends the read.
        if (SaysNothingOfTheMedium(err)) {
            m_stopError = err;
            return Tried::Stop;
        }
        if (!m_error)
            m_error = err;
        return Tried::Bad;
    }
    // A unit (or the part of one in r) alone; not when it is known to be bad.
    // While a file has not shown how it fails and the unit's charge is in
    // doubt, it is read with the unit before it when that one has just read:
    // a short read (the unit before delivered) shows the file stops at the
    // sector that fails, a failure of both that it fails by parts. Either
    // way the unit itself is tried once, as alone.
    Tried TryUnit(uint64_t s, uint64_t e, uint64_t& got)
    {
        got = 0;
        if (!KnowsEveryTry())
            return Tried::Stop;
        const kv::SectorRange bad = KnownBad(s, e);
        if (bad.first == s && bad.End() == e) {
            KnownUnreadable(bad);
            return Tried::Ok;
        }
        // On a device that has read nothing yet, the failures so far may all
        // be an outage from its first request (a disk spinning up, a bridge
        // resetting): it is settled before a unit's second try, so that the
        // try comes once something reads (or the device is given up), not
        // inside the outage that failed the first.
        if (m_dev.io && !m_pass && !m_dev.io->EverRead() && !TriedOnce(s, e).Empty()) {
            m_dev.io->Settle(m_dev.fd, m_dev.ioBase, m_dev.devicePath, m_turn);
            if (!KnowsEveryTry())
                return Tried::Stop;
        }
        uint64_t lead = s;
        if (m_dev.io && !m_dev.io->BlockDevice() && m_readTo == s && s > m_first && UnitStart(s - 1) >= m_first &&
            m_dev.io->TriedInDoubt(Abs({s, e - s})))
            lead = UnitStart(s - 1);
        Tried t = Try(lead, e - lead, got);
        if (lead < s) {
            if (got >= s - lead) {
                got -= s - lead;
            } else {
                // The unit before, which had just read, did not come: the
                // file failed the read whole (or by chance), not at its
                // sector. That unit read: it waits for nothing.
                got = 0;
                if (t == Tried::Bad) {
                    m_dev.io->FailsByParts();
                    m_dev.io->Delivered(Abs(kv::SectorRange::FromEnd(lead, s)));
                }
            }
            if (t == Tried::Stalled)
                return t;
        }
        if (t == Tried::Bad)
            Failed(kv::SectorRange::FromEnd(s + got, e), true);
        else if (t == Tried::Ok && m_dev.io)
            m_dev.io->Delivered(Abs({s, e - s}));
        return t;
    }

    void Copy(uint32_t piece)
    {
        // Near sectors known to be bad, more are likely: small pieces from
        // the start.
        const uint64_t nearFrom = m_first > piece ? m_first - piece : 0;
        if (!KnownBad(nearFrom, m_end + piece).Empty())
            piece = std::min(piece, kRescueReadPiece);
        uint64_t inRow = 0, skip = kFirstSkipSectors, skipEnd = 0, pos = m_first;
        if (m_pass && m_pass->nextFirst == m_first) {
            // The request before ended in a stretch that fails: its skipping
            // goes on here.
            inRow = m_pass->failuresInRow;
            skip = m_pass->skip ? m_pass->skip : kFirstSkipSectors;
            skipEnd = m_pass->skipEnd;
            if (inRow != 0)
                piece = std::min(piece, kRescueReadPiece);
            if (skipEnd > pos) {
                Skipped(kv::SectorRange::FromEnd(pos, std::min(skipEnd, m_end)));
                pos = std::min(skipEnd, m_end);
            }
        }
        if (m_pass)
            m_pass->nextFirst = UINT64_MAX;
        for (; pos < m_end;) {
            if (!KnowsEveryTry())
                return Untried(kv::SectorRange::FromEnd(pos, m_end));
            const kv::SectorRange bad = KnownBad(pos, PieceEnd(pos, piece));
            if (bad.first == pos && !bad.Empty()) {
                KnownUnreadable(bad);
                pos = bad.End();
                continue;
            }
            // A failed read-ahead window was the piece's try of these.
            const kv::SectorRange once = TriedOnce(pos, bad.first);
            if (once.first == pos && !once.Empty()) {
                m_failed.push_back(once);
                pos = once.End();
                continue;
            }
            uint64_t n = once.first - pos;
            uint64_t got = 0;
            const Tried t = Try(pos, n, got);
            if (t == Tried::Stop)
                return Untried(kv::SectorRange::FromEnd(pos + got, m_end));
            if (t == Tried::Bad) {
                // What the failure did not try is read on from there.
                const uint64_t tried = TriedOf(pos + got, n - got);
                Failed({pos + got, tried}, Alone(pos, n));
                n = got + tried;
                ++inRow;
            }
            if (t == Tried::Ok) {
                inRow = 0;
                // A stretch that fails further on is skipped from the start.
                if (m_pass)
                    skip = kFirstSkipSectors;
            } else {
                piece = std::min(piece, kRescueReadPiece);
            }
            pos += n;
            // Piece after piece failing: a long bad run. What lies ahead is
            // read from its far end later rather than piece by piece here
            // (a first pass skips on into the next request).
            if (inRow >= kSkipAfterFailures && pos < m_end) {
                skipEnd = m_pass ? UnitEnd(pos + skip - 1)
                                 : std::min(UnitEnd(std::min(pos + skip, m_end) - 1), m_end);
                const uint64_t to = std::min(skipEnd, m_end);
                Skipped(kv::SectorRange::FromEnd(pos, to));
                pos = to;
                skip *= 2;
            }
        }
        if (m_pass) {
            m_pass->nextFirst = m_end;
            m_pass->failuresInRow = inRow;
            m_pass->skip = skip;
            m_pass->skipEnd = skipEnd;
        }
    }

    void ReadBack(kv::SectorRange r)
    {
        if (m_stopError)
            return Untried(r);
        uint64_t x = r.End(), size = kRescueReadPiece;
        while (x > r.first) {
            if (!KnowsEveryTry())
                return Untried(kv::SectorRange::FromEnd(r.first, x));
            const uint64_t s = std::max(r.first, UnitStart(x > size ? x - size : 0));
            // Another read may have tried some of it since it was skipped
            // (while this one waited for a hung try): those and what lies
            // before them are read unit by unit.
            if (!KnownBad(s, x).Empty() || !TriedOnce(s, x).Empty())
                break;
            uint64_t got = 0;
            const Tried t = Try(s, x - s, got);
            if (t == Tried::Stop) {
                Untried(kv::SectorRange::FromEnd(r.first, s));
                return Untried(kv::SectorRange::FromEnd(s + got, x));
            }
            if (t == Tried::Bad)
                Failed(kv::SectorRange::FromEnd(s + got, x), Alone(s, x - s));
            const bool ok = t == Tried::Ok;
            // (What the device took back, read again: failing no more.)
            if (ok && m_dev.io)
                m_dev.io->Delivered(Abs(kv::SectorRange::FromEnd(s, x)));
            x = s;
            if (!ok)
                break;
            size = std::min(size * 2, kReadBackMaxPiece);
        }
        if (x > r.first)
            m_scrape.push_back(kv::SectorRange::FromEnd(r.first, x));
    }

    // Each edge unit by unit up to the first unit that fails; on past it,
    // up to a second one failing in a row, where the failed request may not
    // have reached the next unit: on a file from the front, so that a unit
    // that fails there is read right behind one that read, which tells how
    // the file fails (the rest of such a file's units are scraped from the
    // front for the same reason, not trimmed from the back); on a block
    // device from both edges, so that the units beside one that failed are
    // known when it is judged (JudgeLone), also where a first pass leaves
    // the rest for later.
    void Trim(kv::SectorRange r)
    {
        if (m_stopError)
            return Untried(r);
        uint64_t x = r.first, y = r.End(), got = 0;
        for (bool failedLast = false; x < y;) {
            const uint64_t e = std::min(UnitEnd(x), y);
            const Tried t = TryUnit(x, e, got);
            if (t == Tried::Stop)
                return Untried(kv::SectorRange::FromEnd(x + got, y));
            x = e;
            if (t == Tried::Ok) {
                failedLast = false;
                continue;
            }
            if (t != Tried::Bad || failedLast || x >= y || !InDoubt(x))
                break;
            failedLast = true;
        }
        const bool fileInDoubt = y > x && InDoubt(UnitStart(y - 1)) && !m_dev.io->BlockDevice();
        for (bool failedLast = false; y > x && !fileInDoubt;) {
            const uint64_t s = std::max(UnitStart(y - 1), x);
            const Tried t = TryUnit(s, y, got);
            if (t == Tried::Stop) {
                Untried(kv::SectorRange::FromEnd(x, s));
                return Untried(kv::SectorRange::FromEnd(s + got, y));
            }
            y = s;
            if (t == Tried::Ok) {
                failedLast = false;
                continue;
            }
            if (t != Tried::Bad || failedLast || y <= x || !InDoubt(UnitStart(y - 1)) || !m_dev.io->BlockDevice())
                break;
            failedLast = true;
        }
        if (y > x)
            m_scrape.push_back(kv::SectorRange::FromEnd(x, y));
    }

    void Scrape(kv::SectorRange r)
    {
        for (uint64_t x = r.first, got = 0; x < r.End();) {
            if (m_stopError)
                return Untried(kv::SectorRange::FromEnd(x, r.End()));
            const uint64_t e = std::min(UnitEnd(x), r.End());
            if (TryUnit(x, e, got) == Tried::Stop)
                return Untried(kv::SectorRange::FromEnd(x + got, r.End()));
            x = e;
        }
    }

    // The answer to a try that timed out, taken as if it had come in time.
    void Settle(Stall& stall)
    {
        const kv::SectorRange r = stall.range;
        if (m_stopError)
            return Untried(r);
        const uint32_t bytes = static_cast<uint32_t>(r.count * kSectorBytes);
        const kv::IoTry t = m_dev.io->Await(stall.late, At(r.first), m_turn);
        m_lastTry = t;
        uint64_t got = 0;
        switch (Outcome(r.first, r.count, TryError(m_dev, t, r.first * kSectorBytes, bytes), t.got, stall.late, got)) {
        case Tried::Stop:
            return Untried(kv::SectorRange::FromEnd(r.first + got, r.End()));
        case Tried::Bad: {
            const uint64_t tried = TriedOf(r.first + got, r.count - got);
            Failed({r.first + got, tried}, stall.alone, true);
            // What it did not try is read later, from its far end.
            if (got + tried < r.count)
                m_skipped.push_back(kv::SectorRange::FromEnd(r.first + got + tried, r.End()));
            return;
        }
        case Tried::Ok:
            if (stall.alone && m_dev.io)
                m_dev.io->Delivered(Abs(r));
            return;
        default:
            return;
        }
    }

    DevHandle& m_dev;
    kv::DeviceTurn& m_turn;
    uint8_t* m_out;
    const uint64_t m_first, m_end;
    const uint64_t m_unit;
    kv::FirstPass* const m_pass;
    uint32_t m_error = 0;     // the first failure
    uint32_t m_stopError = 0; // what ended the read
    std::vector<kv::SectorRange> m_skipped; // not tried yet
    std::vector<kv::SectorRange> m_failed;  // failed in a piece: tried once
    std::vector<kv::SectorRange> m_scrape;  // left to read unit by unit
    std::vector<Stall> m_stalls;
    std::vector<kv::SectorRange> m_retry;   // failed their first try alone: tried again at the end
    std::vector<kv::SectorRange> m_lone;    // failed alone after a charge in doubt: judged by their neighbours
    bool m_retrying = false;                // the retries are under way: a failure now is the last
    kv::IoTry m_lastTry;                    // the last try's answer
    uint64_t m_readTo = 0;                  // where the last try that delivered sectors ended
    uint32_t m_retryRound = 0;
    std::vector<kv::SectorRange> m_bad;     // failed two tries, or known to be bad
    std::vector<kv::SectorRange> m_untried; // the read ended before them
    std::vector<kv::SectorRange> m_passed;  // left by a first pass
};

} // namespace

int DevHandle::ReadSectors(void* buffer, uint64_t first, uint32_t count, uint32_t* error,
                           std::vector<kv::SectorRange>* unread, std::vector<kv::SectorRange>* untried,
                           kv::FirstPass* pass)
{
    if (pass)
        pass->passed.clear();
    if (error)
        *error = 0;
    if (unread)
        unread->clear();
    if (untried)
        untried->clear();
    const size_t bytes = static_cast<size_t>(count) * kSectorBytes;
    if (first > kZeroReadFirstSector) {
        std::memset(buffer, 0, bytes);
        return 1;
    }
    const uint32_t piece = g_SmallReadChunks.load() ? kSmallReadPiece : kLargeReadPiece;
    if (!io && fd >= 0)
        io = kv::DeviceIo::For(fd, ioBase);

    auto* out = static_cast<uint8_t*>(buffer);
    if (first > lastSector) {
        std::memset(buffer, 0, bytes);
        if (unread && count)
            unread->push_back({first, count});
        return 0;
    }
    if (count > 0 && first + count - 1 > lastSector)
        count = static_cast<uint32_t>(lastSector - first + 1);
    const size_t filled = static_cast<size_t>(count) * kSectorBytes;

    // What the device's read-ahead holds is copied without waiting for the
    // device, which may be busy reading ahead.
    kv::ReadAhead* ahead = io ? io->Ahead() : nullptr;
    if (ahead && ahead->ServeHeld(*this, out, first, count)) {
        std::memset(out + filled, 0, bytes - filled);
        g_OtherReadCount.fetch_add(1);
        return 1;
    }

    // A read stopped while it waits for the turn tries nothing: its first
    // try ends it.
    kv::DeviceTurn turn(io.get(), RunStop());
    SectorRescue read(*this, turn, out, first, first + count, pass);
    // A small read may come from a window read for it.
    if (!turn.Held() || !ahead || !ahead->Serve(*this, turn, out, first, count))
        read.Run(piece);
    // Failures with nothing read since: whether they were the medium's or
    // the device's is settled before the read tells them. Those the device
    // took back (it failed and read again) are read again.
    for (uint32_t round = 0; round < kRetryRounds && read.Failures() && io && !io->FailsEverything(); ++round) {
        io->Settle(fd, ioBase, devicePath, turn);
        if (!read.ReadAgainWhatTheDeviceFailed())
            break;
        read.Finish();
    }
    read.AfterVerdict();
    const int result = read.Complete() ? 1 : 0;
    const uint32_t err = result ? 0 : read.Error();
    if (ahead && !result)
        ahead->ReadFailed(err);
    if (!result && IsDeviceGoneError(err))
        if (kv::DeviceStopNote* note = StopNote())
            note->Note(err);
    // Only what no read filled is zeroed (clearing the whole buffer first
    // costs a pass over it per read): what was not read, and the sectors
    // past the end.
    read.TakeUnread(unread, untried);
    std::memset(out + filled, 0, bytes - filled);
    // A read that failed in a way that says nothing of the medium's quality
    // (the device went away or fell silent, the run was stopped, the read
    // ran past the source's end) is not counted. The test is on this read's
    // own error: a stale error of an earlier read must not hide later reads.
    // Nor is a first pass that left some of it: the read after the pass is.
    if (!(result == 0 && SaysNothingOfTheMedium(err)) && !(pass && !pass->passed.empty())) {
        if (count == kBlockSectors) {
            g_BlockReadCount.fetch_add(1);
            if (!result)
                g_BlockReadFailures.fetch_add(1);
        } else {
            g_OtherReadCount.fetch_add(1);
            if (!result)
                g_OtherReadFailures.fetch_add(1);
        }
    }
    if (error)
        *error = err;
    return result;
}

int DevHandle::ReadSectorsRetry(void* buffer, uint64_t first, uint32_t count, std::vector<kv::SectorRange>* unread,
                                std::vector<kv::SectorRange>* untried)
{
    if (failed) {
        if (unread)
            unread->assign(1, kv::SectorRange{first, count});
        if (untried)
            untried->assign(1, kv::SectorRange{first, count});
        return 0;
    }
    for (;;) {
        uint32_t err = 0;
        if (ReadSectors(buffer, first, count, &err, unread, untried))
            return 1;
        if (!IsDeviceGoneError(err))
            return 0;
        // Ask until the device opens again or the user gives up. The handle
        // reopens its own path (not whatever is current now) and accepts the
        // device only when it still reaches the sectors this handle reads.
        for (;;) {
            const WString& shown = displayName.empty() ? devicePath : displayName;
            const WString text = DeviceRetryText(shown, devicePath, err);
            if (!ShowMessageDlg(text, GetLangText(u"Retry"), GetLangText(u"Cancel"))) {
                failed = 1;
                return 0;
            }
            Close();
            DevHandle reopened;
            if (!OpenFileAsDevice(devicePath, reopened))
                continue;
            if (lastSector < kOpenEndedSectors && reopened.lastSector < lastSector) {
                reopened.Close();
                continue;
            }
            fd = reopened.fd;
            io = reopened.io;
            ioBase = reopened.ioBase;
            // The device is back: its stop did not end the run.
            if (kv::DeviceStopNote* note = StopNote())
                note->Clear();
            // A device that went away may have failed for a loose contact:
            // what it failed to read before is tried again.
            if (io)
                io->ForgetBad();
            break;
        }
    }
}

uint64_t DevHandle::KnownBadSectors() const
{
    return io ? io->BadSectorCount() : 0;
}

bool DevHandle::IsKnownBad(uint64_t sector) const
{
    return io && !io->FirstBadIn({sector + ioBase, 1}).Empty();
}

uint64_t DevHandle::GetSize(const WString& path)
{
    int fd = ::open(kv::U8(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    uint64_t size = kv::SizeOfSource(fd);
    ::close(fd);
    return size;
}

uint64_t DevHandle::GetFileSizeOf() const
{
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size < 0)
        return 0;
    return static_cast<uint64_t>(st.st_size);
}

uint64_t DevHandle::GetSizeBySeek() const
{
    if (fd < 0)
        return 0;
    off_t end = ::lseek(fd, 0, SEEK_END);
    return end > 0 ? static_cast<uint64_t>(end) : 0;
}

int DevHandle::GetModelName(WString& out) const
{
    std::string dir = kv::SysfsBlockDir(fd, true);
    return dir.empty() ? 0 : kv::ModelNameFromSysfs(dir, out);
}

int DevHandle::IsUsb() const
{
    std::string dir = kv::SysfsBlockDir(fd, true);
    return !dir.empty() && dir.find("/usb") != std::string::npos ? 1 : 0;
}

uint32_t DevHandle::LogicalSectorBytes() const
{
    struct stat st;
    int bytes = 0;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || ::ioctl(fd, BLKSSZGET, &bytes) != 0 || bytes <= 0)
        return 0;
    return static_cast<uint32_t>(bytes);
}

int OpenFileAsDevice(const WString& path, DevHandle& out, int /*readOnly*/)
{
    out.fd = DevHandle::kNoFd;
    if (path.empty())
        return 0;
    // Sources are only ever read: the descriptor is read-only whatever the
    // caller asked.
    int fd = ::open(kv::U8(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    uint64_t size = kv::SizeOfSource(fd);
    if (size < kSectorBytes) {
        ::close(fd);
        return 0;
    }
    // A disk is read past the page cache: its read-ahead would try a bad
    // sector several times for one read, and a scan would fill the cache
    // with a whole disk. An image file keeps it (its reads are cheap to
    // repeat, and the file system below may not take O_DIRECT).
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0)
            ::fcntl(fd, F_SETFL, flags | O_DIRECT);
    } else {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    out.fd = fd;
    out.io = kv::DeviceIo::For(fd, out.ioBase);
    out.displayName = path;
    out.devicePath = path;
    out.sizeBytes = size;
    out.lastSector = size / kSectorBytes - 1;
    out.failed = 0;
    return 1;
}

int IsTrimEnabled(int fd)
{
    std::string dir = kv::SysfsBlockDir(fd, true);
    std::string value;
    if (dir.empty() || !kv::ReadSysfsLine(dir + "/queue/discard_max_bytes", value))
        return 0;
    return std::strtoull(value.c_str(), nullptr, 10) != 0 ? 1 : 0;
}

uint64_t GetDiskFreeBytes(const WString& folder)
{
    struct statvfs vfs;
    if (folder.empty() || ::statvfs(kv::U8(folder).c_str(), &vfs) != 0)
        return 0;
    return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

namespace kv {

std::string JoinModelName(std::string vendor, std::string product)
{
    auto trimRight = [](std::string& s) {
        while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t'))
            s.pop_back();
    };
    trimRight(vendor);
    std::string text;
    if (!vendor.empty() && vendor.find_first_not_of(' ') != std::string::npos)
        text = vendor + " ";
    text += product;
    trimRight(text);
    return text;
}

int ModelNameFromSysfs(const std::string& blockDir, WString& out)
{
    // Only devices with a bus below them have a model; loop, device-mapper
    // and RAM disks take their path as their name.
    const std::string device = blockDir + "/device";
    if (!PathExists(device))
        return 0;
    std::string vendor, product;
    kv::ReadSysfsLine(device + "/vendor", vendor);
    if (!kv::ReadSysfsLine(device + "/model", product) && !kv::ReadSysfsLine(device + "/name", product))
        return 0;
    // libata reports "ATA" for every SATA disk; the disk's own name is the model.
    std::string v = JoinModelName(vendor, "");
    if (v == "ATA")
        vendor.clear();
    std::string text = JoinModelName(vendor, product);
    if (text.empty())
        return 0;
    out = Utf8ToUtf16(text);
    return 1;
}

const std::string& SysfsRoot()
{
    static const std::string root = "/sys";
    return root;
}

bool ReadSysfsLine(const std::string& file, std::string& out)
{
    std::ifstream in(file);
    if (!in)
        return false;
    std::getline(in, out);
    return true;
}

bool BlockDevicePresent(dev_t rdev)
{
    std::string size;
    return ReadSysfsLine(SysfsNodeOf(rdev) + "/size", size) && std::strtoull(size.c_str(), nullptr, 10) != 0;
}

std::string SysfsBlockDir(int fd, bool wholeDisk)
{
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode))
        return {};
    const std::string link = SysfsNodeOf(st.st_rdev);
    char resolved[PATH_MAX];
    if (!::realpath(link.c_str(), resolved))
        return {};
    std::string dir = resolved;
    if (wholeDisk && PathExists(dir + "/partition")) {
        size_t slash = dir.find_last_of('/');
        if (slash != std::string::npos)
            dir.erase(slash);
    }
    return dir;
}

void SetReadPieceObserver(ReadPieceObserver observer) { g_pieceObserver.store(observer); }

} // namespace kv
