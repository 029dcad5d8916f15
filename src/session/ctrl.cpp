// The control channel: stream settings, input, lock, Ctrl+Alt+Del and
// resolution changes from the technician; the display list to the technician.
#include "core/json.h"
#include "core/log.h"
#include "core/strings.h"
#include "input/keys.h"
#include "session/session.h"

namespace zevrin {

using namespace std::chrono_literals;

// Decodes the technician's JSON messages and carries them out against the streamer, the input
// state, the clipboard and the platform. A message enters at onCtrl, is counted in by beginCtrl,
// decoded by decodeCtrl and dispatched by handleCtrl on its "t" field; endCtrl counts it out
// again. A bad message is dropped without a reply, while failed Ctrl+Alt+Del and resolution
// requests are answered with a "msg" text. sendDisplays goes out after a "cfg" that configure()
// answers with true, and again some time after a resolution change.
Result<ctrlMsg> decodeCtrl(std::string_view text) {
  auto v = json::parse(text);
  if (!v.ok()) return v.error();
  if (!v->is_object()) return json::errNotObject();
  ctrlMsg m;
  const json::Value& o = *v;
  // Display, MaxW and MaxH are optionals, so that "display": 0 (the first monitor) stays distinct
  // from a message without the field.
  if (Error e = json::first(json::get(o, "t", m.T), json::get(o, "x", m.X), json::get(o, "y", m.Y),
                            json::get(o, "b", m.B), json::get(o, "d", m.D),
                            json::get(o, "dx", m.DX), json::get(o, "dy", m.DY),
                            json::get(o, "c", m.C), json::get(o, "s", m.S), json::get(o, "q", m.Q),
                            json::get(o, "fps", m.FPS), json::get(o, "display", m.Display),
                            json::get(o, "w", m.W), json::get(o, "h", m.H),
                            json::get(o, "maxw", m.MaxW), json::get(o, "maxh", m.MaxH));
      !e.ok())
    return e;
  // An absent (or null) list changes nothing; an empty one is a list.
  if (const json::Value* c = json::field(o, "codecs"); c && !c->is_null()) {
    std::vector<std::string> list;
    if (Error e = json::get(o, "codecs", list); !e.ok()) return e;
    m.Codecs = std::move(list);
  }
  return m;
}

namespace {
// The session whose control message the calling thread is carrying out: a
// close from inside it must not wait for itself.
thread_local const Session* ctrlOfThisThread = nullptr;
}  // namespace

bool Session::beginCtrl() {
  std::lock_guard<std::mutex> lk(gateMu_);
  // closed_ is set before the close takes gateMu_ to wait: a message either
  // counts here before that wait, or sees the close.
  if (closed_) return false;
  // Counted under the same lock as the closed_ check. A caller that got true owes exactly one
  // endCtrl(); one that got false must not call it.
  ++ctrlBusy_;
  return true;
}

void Session::endCtrl() {
  std::lock_guard<std::mutex> lk(gateMu_);
  if (--ctrlBusy_ == 0) gateCv_.notify_all();
}

void Session::drainCtrl() {
  std::unique_lock<std::mutex> lk(gateMu_);
  // A caller that is itself inside a message of this session is part of the count. With ctrlBusy_
  // at 1 for its own message, waiting for 0 would never end, so it waits for 1.
  const int own = ctrlOfThisThread == this ? 1 : 0;
  gateCv_.wait(lk, [&] { return ctrlBusy_ <= own; });
}

void Session::onCtrl(std::string_view bytes) {
  if (!beginCtrl()) return;
  struct Turn {
    Session& s;
    // Initialised before the constructor body overwrites the thread's marker, so it holds the
    // previous value, and a nested call on the same thread gets its marker back.
    const Session* outer = ctrlOfThisThread;
    explicit Turn(Session& x) : s(x) { ctrlOfThisThread = &s; }
    // Runs on every way out of handleCtrl, so an early return cannot leave ctrlBusy_ raised.
    ~Turn() {
      ctrlOfThisThread = outer;
      s.endCtrl();
    }
  } turn(*this);
  handleCtrl(bytes);
}

void Session::handleCtrl(std::string_view bytes) {
  auto decoded = decodeCtrl(bytes);
  if (!decoded.ok()) return;
  const ctrlMsg& m = *decoded;
  const bool viewOnly = a_->opt().NoInput;
  Error inputErr;

  if (m.T == "cfg") {
    // Both bounds are needed; a message with only one of them leaves the viewport as it was.
    if (m.MaxW && m.MaxH) streamer_->setViewport(*m.MaxW, *m.MaxH);
    streamer_->setCodecs(m.Codecs);
    if (streamer_->configure(m.Q, m.FPS, m.Display)) sendDisplays();
    return;
  }
  if (m.T == "full") {
    streamer_->requestFull();
    return;
  }
  // "cfg" and "full" are handled above because they only affect the picture. All that follows acts
  // on the computer, including the clipboard and the resolution, and is ignored in view-only mode.
  if (viewOnly) return;

  if (m.T == "m") {
    // The technician's coordinates refer to the streamed picture; the streamer turns them into a
    // display and a point on it.
    auto p = streamer_->toDisplay(m.X, m.Y);
    inputErr = input_->mouseMove(p.display, p.x, p.y);
  } else if (m.T == "w") {
    inputErr = input_->wheel(m.DX, m.DY);
  } else if (m.T == "b") {
    inputErr = input_->button(m.B, m.D);
  } else if (m.T == "k") {
    inputErr = input_->key(m.C, m.D);
  } else if (m.T == "txt") {
    inputErr = input_->text(m.S);
  } else if (m.T == "clip") {
    clip_.setClipboard(m.S);
  } else if (m.T == "cad") {
    // Ctrl+Alt+Del switches the screen, so held input is let go first; a key-up arriving after the
    // switch might not reach the desktop where the key went down.
    input_->releaseAll();
    if (Error e = sendCtrlAltDel(a_->opt().Quick); !e.ok()) {
      logf("Ctrl+Alt+Del: %s", e.text().c_str());
      sendCtrl(json::encode({{"t", "msg"}, {"text", "Ctrl+Alt+Del: " + e.text()}}));
    }
  } else if (m.T == "lock") {
    input_->releaseAll();
    logf("Zaključavam računalo na zahtjev tehničara");
    inputErr = activePlatform().Lock();
  } else if (m.T == "res") {
    if (Error e = setResolution(m); !e.ok()) {
      logf("Rezolucija: %s", e.text().c_str());
      sendCtrl(json::encode({{"t", "msg"}, {"text", "Rezolucija: " + e.text()}}));
    }
  }
  // Only the branches that set inputErr get here with an error. A key code without a mapping is
  // not logged, since it says nothing about the state of input.
  if (!inputErr.ok() && !inputErr.is(errUnknownKey())) input_->logErr(inputErr);
}

void Session::sendDisplays() {
  auto list = activePlatform().Displays();
  if (!list.ok()) {
    logf("Popis monitora: %s", list.error().text().c_str());
    return;
  }
  for (Display& d : *list) {
    // A monitor whose modes cannot be read is still listed, with an empty mode list.
    auto modes = activePlatform().Modes(d);
    d.Modes = modes.ok() ? *modes : std::vector<Mode>{};
    d.Changed = a_->resolutions().resolutionChanged(d.Name);
  }
  json::Object o;
  o.num("current", streamer_->displayIndex(*list))
      .raw("list", encodeDisplays(*list))
      .str("t", "displays");
  sendCtrl(o.done());
}

// A width of 0 asks for the original resolution; another width must match an offered mode together
// with its height. A missing or unknown display is no error: the call returns without doing
// anything.
Error Session::setResolution(const ctrlMsg& m) {
  if (!m.Display) return {};
  auto list = activePlatform().Displays();
  if (!list.ok()) return list.error();
  const Display* d = nullptr;
  for (auto& x : *list)
    if (x.Index == *m.Display) d = &x;
  if (!d) return {};
  Error err;
  if (m.W != 0) {
    auto modes = activePlatform().Modes(*d);
    bool offered = false;
    if (modes.ok())
      for (auto& md : *modes) offered = offered || (md.W == m.W && md.H == m.H);
    // If the modes could not be read, offered stays false and the change is refused. Messages
    // count monitors from 1: Index 1 with 1234x777 gives "monitor 2 ne podržava 1234x777".
    if (!offered)
      return Error::make(sprintf("monitor %lld ne podržava %lldx%lld",
                                 static_cast<long long>(d->Index + 1), static_cast<long long>(m.W),
                                 static_cast<long long>(m.H)));
    logf("Mijenjam rezoluciju monitora %lld: %lldx%lld -> %lldx%lld (do kraja sesije)",
         static_cast<long long>(d->Index + 1), static_cast<long long>(d->W),
         static_cast<long long>(d->H), static_cast<long long>(m.W), static_cast<long long>(m.H));
    // The mark carries sid_, the same id that close() passes to restoreResolutions.
    a_->resolutions().markResolution(d->Name, sid_);
    err = activePlatform().SetMode(*d, m.W, m.H);
    if (!err.ok()) a_->resolutions().markResolution(d->Name, "");
  } else {
    // Without a recorded change there is nothing to put back, so neither the rescan nor the new
    // display list follows.
    if (!a_->resolutions().resolutionChanged(d->Name)) return {};
    logf("Vraćam izvornu rezoluciju monitora %lld", static_cast<long long>(d->Index + 1));
    err = activePlatform().SetMode(*d, 0, 0);
    a_->resolutions().markResolution(d->Name, "");
  }
  streamer_->rescanDisplays();
  // The timer holds a weak pointer: a session that ends within the 700 ms is not kept alive for
  // the list, and a closed one sends none.
  std::weak_ptr<Session> weak = weak_from_this();
  a_->timers().after(700ms, [weak] {
    if (auto self = weak.lock(); self && !self->closed()) self->sendDisplays();
  });
  return err;
}

}  // namespace zevrin
