/*
 * Serves file listings, downloads and uploads over one data channel. onMessage() sends binary data
 * to onChunk() and dispatches decoded text requests. An upload is created and entered in ups_ by
 * startUpload(), filled by onChunk(), and taken out of the map by finishUpload() before it is
 * renamed into place. A download enters a stop flag in gets_, then alternates between reading,
 * waitBuffer() and sending. mu_ guards both maps and closed_ and is released before an upload is
 * aborted, so deleting files does not hold up other transfers.
 */
#include "files/file_channel.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"
#include "core/log.h"
#include "core/random.h"
#include "core/strings.h"
#include "files/human_size.h"
#include "files/listing.h"
#include "files/names.h"
#include "files/places.h"

namespace zevrin::files {

namespace {

Error sysErr(const char* op, const std::string& path, int err) {
  return Error::make(sprintf("%s %s: %s", op, path.c_str(), sysErrorText(err).c_str()));
}

Error errNoHome() {
  static const Error e = Error::make("osobna mapa korisnika nije poznata");
  return e;
}

// A path from the technician: absolute and without NUL, then cleaned
// lexically. Relative paths would be taken from the agent's own working
// folder, which means nothing to the technician.
Result<std::string> requestPath(const std::string& p) {
  // A NUL would cut the path short once it is passed on as a C string.
  if (p.empty() || p[0] != '/' || p.find('\0') != std::string::npos) return errBadRequest();
  return cleanPath(p);
}

std::string configHome(const UserIdentity& who) {
  return who.configHome.empty() ? who.home + "/.config" : who.configHome;
}

// The user's known folder; on the user's thread.
Result<std::string> userFolder(const UserIdentity& who, KnownFolder f) {
  if (who.home.empty()) return errNoHome();
  auto text = readFile(configHome(who) + "/user-dirs.dirs");
  // A missing or unreadable user-dirs.dirs counts as empty text, so the lookup still goes ahead
  // with the home folder.
  return userDirFrom(text.ok() ? *text : std::string(), who.home, f);
}

bool isFolder(const std::string& path) {
  // stat() follows symbolic links, so a link to a folder counts as a folder.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with mode 0755; errors show when the folder is opened.
void makeFolders(const std::string& path) {
  // The search starts at 1 to skip the root. /home/a/b makes /home, /home/a and, when no slash is
  // left, the whole path; folders that exist already just make mkdir fail.
  for (size_t i = path.find('/', 1);; i = path.find('/', i + 1)) {
    ::mkdir(path.substr(0, i).c_str(), 0755);
    if (i == std::string::npos) break;
  }
}

std::vector<filePlace> drives(const FileChannelDeps& deps) {
  auto table = readFile(deps.mountInfo);
  // An unreadable mount table means no drives, not an error.
  if (!table.ok()) return {};
  return drivePlaces(*table, deps.sysfsRoot, isFolder);
}

// Renames within one folder without ever replacing what is there: EEXIST
// when the target exists. File systems without RENAME_NOREPLACE get a hard
// link and an unlink, and those without links a check just before a plain
// rename.
int renameNoReplace(int dirFd, const std::string& from, const std::string& to) {
  if (::renameat2(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only errors that can mean the flag is not supported lead to the fallbacks; all others, EEXIST
  // among them, are the final answer.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  // linkat() fails with EEXIST when the target exists, so this way also never replaces a file.
  if (::linkat(dirFd, from.c_str(), dirFd, to.c_str(), 0) == 0) {
    ::unlinkat(dirFd, from.c_str(), 0);
    return 0;
  }
  if (errno != EPERM && errno != ENOTSUP && errno != EMLINK) return errno;
  struct stat st {};
  // Any outcome but a clear ENOENT counts as taken.
  if (::fstatat(dirFd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return EEXIST;
  return ::renameat(dirFd, from.c_str(), dirFd, to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

const Error& errBadRequest() {
  static const Error e = Error::make("neispravan zahtjev");
  return e;
}
const Error& errDuplicateTransfer() {
  static const Error e = Error::make("prijenos s tim brojem već postoji");
  return e;
}
const Error& errTooMuchData() {
  static const Error e = Error::make("primljeno više podataka nego što je najavljeno");
  return e;
}
const Error& errIsFolder() {
  static const Error e = Error::make("to je mapa, ne datoteka");
  return e;
}
const Error& errNotRegularFile() {
  static const Error e = Error::make("to nije obična datoteka");
  return e;
}
const Error& errChangedWhileSending() {
  static const Error e = Error::make("datoteka se promijenila tijekom slanja");
  return e;
}
Error errNoFolder(const std::string& folder) {
  return Error::make(sprintf("mapa %s ne postoji", folder.c_str()));
}
Error errShortUpload(int64_t got, int64_t size) {
  return Error::make(sprintf("primljeno %lld od %lld bajtova", static_cast<long long>(got),
                             static_cast<long long>(size)));
}

// One file being received.
struct fileChannel::upload {
  std::shared_ptr<UserThread> as;  // the identity that created the file
  int dirFd = -1;                  // the target folder, opened once (O_PATH)
  std::string folder;              // as the technician named it, cleaned
  std::string tmpName;             // the temporary file's name in the folder
  std::string tmp;                 // and its full path
  // The name wished for, not yet the one stored: finishUpload() starts its search for a free name
  // from it.
  std::string final;               // folder + cleaned name
  int64_t size = 0;
  int64_t got = 0;  // on the event queue only
  std::mutex fmu;   // guards f and over
  int f = -1;
  bool over = false;  // aborted or stored

  // Only closes descriptors; deleting the temporary file is the job of abort() or finishUpload().
  // dirFd stays open until here because both still work relative to it.
  ~upload() {
    if (f >= 0) ::close(f);
    if (dirFd >= 0) ::close(dirFd);
  }

  // Closes the file and deletes it; errors are ignored (a file that cannot
  // be deleted stays, nothing else can be done about it).
  void abort() {
    {
      // over is tested and set under fmu, so a second abort(), or one after finishUpload() has
      // begun to store, does nothing. With f at -1, the write loop in onChunk() stops instead of
      // using a closed descriptor.
      std::lock_guard<std::mutex> lk(fmu);
      if (over) return;
      over = true;
      if (f >= 0) ::close(f);
      f = -1;
    }
    // Runs under the identity that created the file, even if someone else has come to the console
    // since.
    as->run([this] {
        ::unlinkat(dirFd, tmpName.c_str(), 0);
        return Error();
      }).ignore();
  }
};

std::shared_ptr<fileChannel> newFileChannel(std::shared_ptr<webrtc::DataChannel> dc,
                                            FileChannelDeps deps) {
  // The constructor is private and open only to this friend, so std::make_shared cannot be used.
  std::shared_ptr<fileChannel> fc(new fileChannel(dc, std::move(deps)));
  // The callbacks hold a weak pointer: fileChannel owns the data channel, and a strong one stored
  // in it would close a cycle that keeps both alive.
  std::weak_ptr<fileChannel> weak = fc;
  dc->setBufferedAmountLowThreshold(kLowWater);
  dc->onBufferedAmountLow([weak] {
    if (auto self = weak.lock()) {
      // waitBuffer() looks at the buffered amount and goes to sleep under mu_. Taking mu_ here
      // keeps the event from falling between these two steps and being missed.
      std::lock_guard<std::mutex> lk(self->mu_);
      self->lowCond_.notify_all();
    }
  });
  dc->onMessage([weak](std::string_view data, bool binary) {
    if (auto self = weak.lock()) self->onMessage(data, binary);
  });
  dc->onClose([weak] {
    if (auto self = weak.lock()) self->closeAll();
  });
  return fc;
}

fileChannel::fileChannel(std::shared_ptr<webrtc::DataChannel> dc, FileChannelDeps deps)
    : dc_(std::move(dc)), deps_(std::move(deps)) {}

fileChannel::~fileChannel() {
  closeAll();
}

void fileChannel::send(const std::string& text) {
  dc_->sendText(text).ignore();  // a channel that has gone drops it
}

void fileChannel::fail(uint32_t number, const std::string& path, const Error& err) {
  send(encodeErr(number, path, err.text()));
}

// Locals are destroyed in reverse order, so old, declared before lk, is released after the lock.
// When the lookup fails, the cached thread is dropped as well. Uploads under way hold their own
// reference and keep their thread.
Result<std::shared_ptr<UserThread>> fileChannel::userThread() {
  auto who = deps_.user();
  std::shared_ptr<UserThread> old;  // joined outside the lock
  std::lock_guard<std::mutex> lk(userMu_);
  if (!who.ok()) {
    old = std::move(user_);
    return who.error();
  }
  if (!user_ || user_->identity() != *who) {
    old = std::move(user_);
    user_ = std::make_shared<UserThread>(*who);
  }
  return user_;
}

Error fileChannel::fileAsUser(const std::function<Error()>& fn) {
  auto t = userThread();
  if (!t.ok()) return t.error();
  return (*t)->run(fn);
}

void fileChannel::onMessage(std::string_view data, bool binary) {
  if (binary) {
    onChunk(data);
    return;
  }
  // Messages that cannot be decoded, like those of an unknown type, are dropped without an answer.
  auto decoded = decodeFileMsg(data);
  if (!decoded.ok()) return;
  const fileMsg& m = *decoded;
  if (m.T == "ls") {
    // The path is copied because the decoded message is gone when this function returns, possibly
    // before the task runs.
    deps_.spawn([self = shared_from_this(), path = m.Path] { self->list(path); });
  } else if (m.T == "get") {
    // list() reports its failures under number 0, so no transfer may use it.
    if (m.ID == 0) return;
    deps_.spawn(
        [self = shared_from_this(), id = m.ID, path = m.Path] { self->download(id, path); });
  } else if (m.T == "put") {
    // Runs right here and not on a task, so the upload is in ups_ before its first piece is
    // handled.
    if (Error e = startUpload(m); !e.ok()) fail(m.ID, "", e);
  } else if (m.T == "end") {
    finishUpload(m.ID);
  } else if (m.T == "cancel") {
    cancel(m.ID);
  }
}

Error fileChannel::startUpload(const fileMsg& m) {
  // Size 0 is allowed: such an upload needs no pieces, and "end" finds 0 of 0 bytes.
  if (m.ID == 0 || m.Size < 0 || m.Size > kMaxUpload) return errBadRequest();
  std::string name = cleanName(m.Name);
  auto as = userThread();
  if (!as.ok()) return as.error();
  auto u = std::make_shared<upload>();
  u->as = *as;
  u->size = m.Size;
  Error e = u->as->run([&]() -> Error {
    std::string folder;
    if (m.Dir.empty()) {
      auto downloads = userFolder(u->as->identity(), KnownFolder::Downloads);
      if (!downloads.ok()) return downloads.error();
      folder = cleanPath(*downloads);
      makeFolders(folder);
    } else {
      auto p = requestPath(m.Dir);
      if (!p.ok()) return p.error();
      folder = *p;
    }
    // The folder is opened once; the file is created in it and renamed in
    // it by name, so no later change of the path leads anywhere else.
    u->dirFd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (u->dirFd < 0) return errNoFolder(folder);
    u->folder = folder;
    u->final = joinPath(folder, name);
    for (int attempt = 0;; ++attempt) {
      // O_EXCL makes openat() fail with EEXIST if the random name is taken, even by a symbolic
      // link. Only then is another name drawn, up to 101 tries in all. Mode 0600 keeps the
      // unfinished file private to the user.
      u->tmpName = sprintf(".%s.%u.part", name.c_str(), randomBelow(1000000000));
      u->f = ::openat(u->dirFd, u->tmpName.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (u->f >= 0) break;
      if (errno != EEXIST || attempt == 100)
        return sysErr("open", joinPath(folder, u->tmpName), errno);
    }
    u->tmp = joinPath(folder, u->tmpName);
    return {};
  });
  if (!e.ok()) return e;
  bool taken;
  {
    // closed_ is tested under the same lock as the insertion, so either closeAll() finds this
    // upload in the map or it is refused here; none is left behind by a close at this moment.
    std::lock_guard<std::mutex> lk(mu_);
    taken = closed_ || ups_.count(m.ID) > 0;
    if (!taken) ups_[m.ID] = u;
  }
  if (taken) {
    // The temporary file exists by now, so a refused upload must delete it. The upload that
    // already holds the number goes on undisturbed.
    u->abort();
    return errDuplicateTransfer();
  }
  return {};
}

void fileChannel::onChunk(std::string_view bytes) {
  auto piece = splitPiece(bytes);
  if (!piece) return;
  auto [number, data] = *piece;
  std::shared_ptr<upload> u;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = ups_.find(number);
    if (it == ups_.end()) return;  // a late piece of a cancelled or failed upload
    // This reference keeps the upload alive if closeAll() empties the map meanwhile.
    u = it->second;
  }
  Error err;
  // Tested before writing, so a piece that goes too far is not written even in part: with size 10
  // and got 8, a piece of 3 fails the upload.
  if (u->got + static_cast<int64_t>(data.size()) > u->size) {
    err = errTooMuchData();
  } else {
    std::lock_guard<std::mutex> lk(u->fmu);
    // write() may take only part of the piece, so the rest is tried again. If the upload was
    // aborted meanwhile, f is -1 and the piece is dropped without an error.
    while (!data.empty() && u->f >= 0) {
      ssize_t n = ::write(u->f, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = sysErr("write", u->tmp, errno);
        break;
      }
      data.remove_prefix(static_cast<size_t>(n));
      u->got += n;
    }
  }
  if (err.ok()) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = ups_.find(number);
    // closeAll() may have removed the entry since the lookup; it is erased only if it is still
    // this upload.
    if (it != ups_.end() && it->second == u) ups_.erase(it);
  }
  u->abort();
  fail(number, "", err);
}

void fileChannel::finishUpload(uint32_t number) {
  std::shared_ptr<upload> u;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = ups_.find(number);
    if (it == ups_.end()) return;
    // Once out of the map, the upload belongs to this call alone: a later cancel or close no
    // longer finds it.
    u = std::move(it->second);
    ups_.erase(it);
  }
  // onChunk() refuses any excess, so a difference here means that bytes are missing.
  if (u->got != u->size) {
    u->abort();
    fail(number, "", errShortUpload(u->got, u->size));
    return;
  }
  std::string stored;
  Error err = u->as->run([&]() -> Error {
    std::lock_guard<std::mutex> lk(u->fmu);
    // From here on abort() does nothing; this job itself deletes the temporary file if storing
    // fails.
    u->over = true;
    Error e;
    if (::fchmod(u->f, 0644) != 0) e = sysErr("chmod", u->tmp, errno);
    // Closed before the rename because close() can still report a failed write; such a file must
    // not appear under its final name.
    if (::close(u->f) != 0 && e.ok()) e = sysErr("close", u->tmp, errno);
    // Keeps the destructor from closing the same descriptor again.
    u->f = -1;
    // Another file may take the free name between the check and the
    // rename; the rename never replaces it, and the next name is tried.
    for (int attempt = 0; e.ok(); ++attempt) {
      // Names are looked up relative to dirFd, the folder the rename works in. Links are not
      // followed, so a dangling link takes a name too, and so does any error other than ENOENT.
      stored = freeName(u->folder, baseName(u->final), [&](const std::string& n) {
        struct stat st {};
        return ::fstatat(u->dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
      });
      int rc = renameNoReplace(u->dirFd, u->tmpName, baseName(stored));
      if (rc == 0) return {};
      // Only a name taken in the meantime is worth another try, up to 11 in all. Setting e ends
      // the loop, and the temporary file is then deleted.
      if (rc != EEXIST || attempt == 10)
        e = Error::make(
            sprintf("rename %s %s: %s", u->tmp.c_str(), stored.c_str(), sysErrorText(rc).c_str()));
    }
    ::unlinkat(u->dirFd, u->tmpName.c_str(), 0);
    return e;
  });
  if (!err.ok()) {
    fail(number, "", err);
    return;
  }
  logf("Tehničar je poslao datoteku: %s (%s)", stored.c_str(), humanSize(u->size).c_str());
  // Reports the path actually stored, which differs from the requested one when that name was
  // taken.
  send(encodeDone(number, stored));
}

void fileChannel::cancel(uint32_t number) {
  std::shared_ptr<upload> u;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (auto it = ups_.find(number); it != ups_.end()) {
      u = std::move(it->second);
      ups_.erase(it);
    }
    if (auto it = gets_.find(number); it != gets_.end()) {
      // The number may belong to an upload or a download, so both maps are searched. The download
      // sees the flag at its next waitBuffer(); the notify below wakes it if it is already waiting
      // there.
      it->second->fired = true;
      gets_.erase(it);
    }
    lowCond_.notify_all();
  }
  if (u) u->abort();
}

void fileChannel::closeAll() {
  // The uploads are moved out under the lock and aborted after it. A second call finds both maps
  // empty, which matters because the destructor calls this again after a close event.
  std::map<uint32_t, std::shared_ptr<upload>> taken;
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    taken.swap(ups_);
    for (auto& [number, stop] : gets_) stop->fired = true;
    gets_.clear();
    lowCond_.notify_all();
  }
  for (auto& [number, u] : taken) u->abort();
}

std::vector<filePlace> fileChannel::filePlaces() {
  std::vector<filePlace> out;
  if (auto as = userThread(); as.ok()) {
    const UserIdentity& who = (*as)->identity();
    Error e = (*as)->run([&] {
      static const std::pair<KnownFolder, const char*> known[] = {
          {KnownFolder::Desktop, "Radna površina"},
          {KnownFolder::Downloads, "Preuzimanja"},
          {KnownFolder::Documents, "Dokumenti"}};
      for (const auto& [folder, label] : known) {
        auto p = userFolder(who, folder);
        // Known folders that do not exist are left out rather than shown as dead entries.
        if (p.ok() && isFolder(*p)) out.push_back({label, cleanPath(*p)});
      }
      for (filePlace& d : drives(deps_)) out.push_back(std::move(d));
      return Error();
    });
    // If the job failed, whatever out holds is dropped and the drives are read afresh on the
    // calling thread.
    if (e.ok()) return out;
  }
  // Without a user the drives are still shown; opening them will tell why
  // nothing can be read.
  return drives(deps_);
}

void fileChannel::list(const std::string& path) {
  if (path.empty()) {
    send(encodeStartPage(filePlaces()));
    return;
  }
  auto folder = requestPath(path);
  if (!folder.ok()) {
    fail(0, path, folder.error());
    return;
  }
  std::vector<fileEntry> entries;
  Error err = fileAsUser([&]() -> Error {
    auto r = listFolder(*folder);
    if (!r.ok()) return r.error();
    entries = std::move(*r);
    return {};
  });
  if (!err.ok()) {
    fail(0, path, err);
    return;
  }
  std::string parent = parentPath(*folder);
  // When parentPath() gives the folder itself, there is nothing above it, and the parent is sent
  // empty.
  if (parent == *folder) parent.clear();
  // The answer carries the path as it was requested, not the cleaned one.
  send(encodeListing(path, entries, parent));
}

void fileChannel::download(uint32_t number, const std::string& path) {
  if (number == 0) return;
  auto file = requestPath(path);
  if (!file.ok()) {
    fail(number, path, file.error());
    return;
  }
  int fd = -1;
  int64_t size = 0;
  Error err = fileAsUser([&]() -> Error {
    // Without O_NONBLOCK, opening a named pipe would wait for a writer.
    fd = ::open(file->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return sysErr("open", *file, errno);
    struct stat st {};
    // Examines the open descriptor and not the path, so the checks hold for the very file that is
    // read later.
    if (::fstat(fd, &st) != 0) return sysErr("stat", *file, errno);
    if (S_ISDIR(st.st_mode)) return errIsFolder();
    if (!S_ISREG(st.st_mode)) return errNotRegularFile();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Taken once: this size is announced to the technician and compared with the bytes sent at the
    // end.
    size = st.st_size;
    return {};
  });
  if (!err.ok()) {
    // The descriptor may be open despite the error, as when the path turns out to be a folder.
    if (fd >= 0) ::close(fd);
    fail(number, path, err);
    return;
  }
  auto stop = std::make_shared<StopSignal>();
  {
    std::lock_guard<std::mutex> lk(mu_);
    // A second "get" under a running number is dropped without an answer, and the running download
    // keeps its entry.
    if (closed_ || gets_.count(number)) {
      ::close(fd);
      return;
    }
    gets_[number] = stop;
  }
  logf("Tehničar preuzima datoteku: %s (%s)", path.c_str(), humanSize(size).c_str());
  send(encodeFileStart(number, baseName(*file), size));
  std::string buf(kNumberBytes + kPieceBytes, '\0');
  // The number is written once; each read() fills the space behind it, so a piece goes out without
  // another copy.
  putNumber(buf.data(), number);
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data() + kNumberBytes, kPieceBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      // Waits with a single piece in hand, so a slow receiver holds back further reading.
      if (!waitBuffer(stop)) break;
      // A failed send ends the download without a message.
      if (!dc_->sendBinary(std::string_view(buf.data(), kNumberBytes + static_cast<size_t>(n)))
               .ok())
        break;
      total += n;
    } else if (n == 0) {
      // A file that shrank or grew shows here: announced as 1000 bytes but read as 900, it ends in
      // an error instead of "end".
      if (total == size)
        send(encodeEnd(number));
      else
        fail(number, path, errChangedWhileSending());
      break;
    } else {
      fail(number, path, sysErr("read", *file, errno));
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    // A cancel frees the number at once, and a new download may already use it, so only this
    // download's own entry is erased.
    if (auto it = gets_.find(number); it != gets_.end() && it->second == stop) gets_.erase(it);
  }
  ::close(fd);
}

// Called without mu_ held, which it takes itself. Returns true when the next piece may be sent,
// false when the download must end.
bool fileChannel::waitBuffer(const std::shared_ptr<StopSignal>& stop) {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    // Tested before the buffer, so a cancelled download sends no further piece even when there is
    // room.
    if (stop->fired || closed_) return false;
    if (dc_->bufferedAmount() < kHighWater) return true;
    // Every wake-up, whether by event, timeout or chance, leads back to both tests. The timeout
    // limits the delay if no low-water event comes.
    lowCond_.wait_for(lk, kRecheck);
  }
}

}  // namespace zevrin::files
