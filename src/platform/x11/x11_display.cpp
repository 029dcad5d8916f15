#include "platform/x11/x11_display.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/strings.h"

namespace zevrin::x11 {

namespace {

struct ResFree {
  void operator()(XRRScreenResources* p) const { XRRFreeScreenResources(p); }
};
struct OutputFree {
  void operator()(XRROutputInfo* p) const { XRRFreeOutputInfo(p); }
};
struct CrtcFree {
  void operator()(XRRCrtcInfo* p) const { XRRFreeCrtcInfo(p); }
};
using ResPtr = std::unique_ptr<XRRScreenResources, ResFree>;
using OutputPtr = std::unique_ptr<XRROutputInfo, OutputFree>;
using CrtcPtr = std::unique_ptr<XRRCrtcInfo, CrtcFree>;

bool rotated(Rotation r) {
  return (r & (RR_Rotate_90 | RR_Rotate_270)) != 0;
}

const XRRModeInfo* modeInfo(const XRRScreenResources* res, RRMode id) {
  for (int i = 0; i < res->nmode; ++i)
    if (res->modes[i].id == id) return &res->modes[i];
  return nullptr;
}

// Size of a mode as it appears on the screen with the CRTC's rotation.
std::pair<int64_t, int64_t> shownSize(const XRRModeInfo& m, Rotation r) {
  if (rotated(r)) return {m.height, m.width};
  return {m.width, m.height};
}

// Refresh rate in millihertz, 0 when the mode has no timings (virtual servers).
int64_t refresh(const XRRModeInfo& m) {
  double total = double(m.hTotal) * double(m.vTotal);
  if (total <= 0 || m.dotClock == 0) return 0;
  return int64_t(double(m.dotClock) * 1000.0 / total + 0.5);
}

// One output with its CRTC, as far as the server has them.
struct OutputView {
  ResPtr res;
  RROutput id = None;
  OutputPtr info;
  CrtcPtr crtc;
  const XRRModeInfo* current = nullptr;
};

bool haveRandr(::Display* dpy, int wantMinor) {
  int ev, err, major = 0, minor = 0;
  if (!hasExtension(dpy, RANDR_NAME) || !XRRQueryExtension(dpy, &ev, &err)) return false;
  if (!XRRQueryVersion(dpy, &major, &minor)) return false;
  return major > 1 || (major == 1 && minor >= wantMinor);
}

// Finds the output by name. Without error the view has the output; crtc is
// null when the output is off.
Error findOutput(XConn& c, const std::string& name, OutputView& v) {
  ::Display* dpy = c.get();
  if (!haveRandr(dpy, 2))
    return Error::make(sprintf("XRRGetOutputInfo %s nije uspio", name.c_str()));
  v.res.reset(XRRGetScreenResourcesCurrent(dpy, c.root()));
  if (!v.res) return Error::make(sprintf("XRRGetScreenResources %s nije uspio", name.c_str()));
  for (int i = 0; i < v.res->noutput; ++i) {
    OutputPtr oi(XRRGetOutputInfo(dpy, v.res.get(), v.res->outputs[i]));
    if (oi && name == std::string(oi->name, size_t(oi->nameLen))) {
      v.id = v.res->outputs[i];
      v.info = std::move(oi);
      break;
    }
  }
  if (!v.info) return Error::make(sprintf("XRRGetOutputInfo %s nije uspio", name.c_str()));
  if (v.info->crtc != None) v.crtc.reset(XRRGetCrtcInfo(dpy, v.res.get(), v.info->crtc));
  if (v.crtc && v.crtc->mode != None) v.current = modeInfo(v.res.get(), v.crtc->mode);
  return {};
}

// The output with a readable current mode.
Error findActiveOutput(XConn& c, const std::string& name, OutputView& v) {
  if (auto e = findOutput(c, name, v); !e.ok()) return e;
  if (!v.crtc || !v.current)
    return Error::make(sprintf("XRRGetCrtcInfo %s nije uspio", name.c_str()));
  return {};
}

// The output's mode shown as w x h; among several (refresh rates, variants)
// the one with the current refresh rate, else the first that the output lists.
const XRRModeInfo* findMode(const OutputView& v, int64_t w, int64_t h,
                            const std::string& name = "") {
  const XRRModeInfo* found = nullptr;
  int64_t want = v.current ? refresh(*v.current) : 0;
  for (int i = 0; i < v.info->nmode; ++i) {
    const XRRModeInfo* m = modeInfo(v.res.get(), v.info->modes[i]);
    if (!m || shownSize(*m, v.crtc->rotation) != std::make_pair(w, h)) continue;
    if (!name.empty() && name == std::string(m->name, m->nameLength)) return m;
    if (!found || (refresh(*m) == want && refresh(*found) != want)) found = m;
  }
  return found;
}

// Changes the output's CRTC to the mode, keeping its position and rotation,
// and sizes the screen to the bounding box of all lit CRTCs. Returns 0 or
// the X error code (or the RandR status when the server refused).
int applyMode(XConn& c, OutputView& v, const XRRModeInfo& mode, bool checkOnly) {
  ::Display* dpy = c.get();
  ::Window root = c.root();
  auto [mw, mh] = shownSize(mode, v.crtc->rotation);
  int64_t right = v.crtc->x + mw, bottom = v.crtc->y + mh;
  for (int i = 0; i < v.res->ncrtc; ++i) {
    if (v.res->crtcs[i] == v.info->crtc) continue;
    CrtcPtr other(XRRGetCrtcInfo(dpy, v.res.get(), v.res->crtcs[i]));
    if (!other || other->mode == None) continue;
    right = std::max<int64_t>(right, other->x + int64_t(other->width));
    bottom = std::max<int64_t>(bottom, other->y + int64_t(other->height));
  }
  int minW = 0, minH = 0, maxW = 0, maxH = 0;
  if (XRRGetScreenSizeRange(dpy, root, &minW, &minH, &maxW, &maxH) &&
      (right > maxW || bottom > maxH))
    return BadValue;
  right = std::max<int64_t>(right, minW);
  bottom = std::max<int64_t>(bottom, minH);
  if (checkOnly) return 0;

  ::Window r;
  int gx, gy;
  unsigned gw = 0, gh = 0, bw, depth;
  XGetGeometry(dpy, root, &r, &gx, &gy, &gw, &gh, &bw, &depth);
  int scr = DefaultScreen(dpy);
  // Keep the screen's physical size per pixel (its DPI).
  double mmx = DisplayWidth(dpy, scr) > 0 && DisplayWidthMM(dpy, scr) > 0
                   ? double(DisplayWidthMM(dpy, scr)) / DisplayWidth(dpy, scr)
                   : 25.4 / 96;
  double mmy = DisplayHeight(dpy, scr) > 0 && DisplayHeightMM(dpy, scr) > 0
                   ? double(DisplayHeightMM(dpy, scr)) / DisplayHeight(dpy, scr)
                   : 25.4 / 96;
  auto setSize = [&](int64_t w, int64_t h) {
    XRRSetScreenSize(dpy, root, int(w), int(h), int(w * mmx + 0.5), int(h * mmy + 0.5));
  };

  ErrorTrap trap(c);
  XGrabServer(dpy);
  int64_t interW = std::max<int64_t>(gw, right), interH = std::max<int64_t>(gh, bottom);
  if (interW != gw || interH != gh) setSize(interW, interH);
  Status st = XRRSetCrtcConfig(dpy, v.res.get(), v.info->crtc, CurrentTime, v.crtc->x, v.crtc->y,
                               mode.id, v.crtc->rotation, v.crtc->outputs, v.crtc->noutput);
  if (st == RRSetConfigSuccess) {
    if (right != interW || bottom != interH) setSize(right, bottom);
  } else if (interW != gw || interH != gh) {
    setSize(gw, gh);
  }
  XUngrabServer(dpy);
  int code = trap.finish();
  return code ? code : int(st);
}

// The remembered modes: {"outputs": {name: {"changedTo", "h", "mode", "w"}}}.
// "mode", "w" and "h" are the output's mode before the agent changed it;
// "changedTo" ({"h", "mode", "w"}) is the mode that the agent set last. When
// the output shows another one, the user has chosen it since and the record
// is out of date. Records written before "changedTo" existed count as current.
struct ModeRecord {
  std::string name;
  int64_t w = 0, h = 0;
};
struct Remembered {
  ModeRecord original;
  std::optional<ModeRecord> changedTo;
};

json::Value modeJson(const XRRModeInfo& m) {
  json::Value v = json::Value::object();
  v["mode"] = std::string(m.name, m.nameLength);
  v["w"] = m.width;
  v["h"] = m.height;
  return v;
}

bool readMode(const json::Value& v, ModeRecord& out) {
  if (!v.is_object() || !json::get(v, "mode", out.name).ok() || !json::get(v, "w", out.w).ok() ||
      !json::get(v, "h", out.h).ok())
    return false;
  return out.w > 0 && out.h > 0;
}

bool shows(const OutputView& v, const ModeRecord& m) {
  return v.current && int64_t(v.current->width) == m.w && int64_t(v.current->height) == m.h &&
         m.name == std::string(v.current->name, v.current->nameLength);
}

json::Value readStore(const std::string& path) {
  auto text = readFile(path);
  if (!text.ok()) return json::Value::object();
  auto v = json::parse(*text);
  if (!v.ok() || !v->is_object()) {
    logf("Neispravna datoteka %s: zanemarujem je", path.c_str());
    return json::Value::object();
  }
  return *v;
}

bool lookup(const json::Value& store, const std::string& output, Remembered& out) {
  const json::Value* outs = json::field(store, "outputs");
  if (!outs || !outs->is_object()) return false;
  auto it = outs->find(output);
  if (it == outs->end() || !readMode(*it, out.original)) return false;
  out.changedTo.reset();
  if (const json::Value* to = json::field(*it, "changedTo")) {
    ModeRecord m;
    if (!readMode(*to, m)) return false;
    out.changedTo = m;
  }
  return true;
}

Error writeStore(const std::string& path, const json::Value& store) {
  const json::Value* outs = json::field(store, "outputs");
  if (!outs || outs->empty()) {
    if (std::remove(path.c_str()) != 0 && errno != ENOENT)
      return Error::make(sprintf("brisanje %s: %s", path.c_str(), sysErrorText(errno).c_str()));
    return {};
  }
  if (auto e = makeParentDirs(path); !e.ok()) return e;
  return writeFileAtomic(path, json::encode(store, 2) + "\n");
}

}  // namespace

Result<std::vector<Display>> listDisplays(XConn& c) {
  ::Display* dpy = c.get();
  std::vector<Display> list;
  ResPtr res(haveRandr(dpy, 2) ? XRRGetScreenResourcesCurrent(dpy, c.root()) : nullptr);
  auto outputName = [&](RROutput id) -> std::string {
    if (!res) return "";
    OutputPtr oi(XRRGetOutputInfo(dpy, res.get(), id));
    return oi ? std::string(oi->name, size_t(oi->nameLen)) : "";
  };
  if (haveRandr(dpy, 5)) {
    int n = 0;
    XRRMonitorInfo* mons = XRRGetMonitors(dpy, c.root(), True, &n);
    for (int i = 0; i < n; ++i) {
      const XRRMonitorInfo& m = mons[i];
      Display d;
      d.X = m.x;
      d.Y = m.y;
      d.W = m.width;
      d.H = m.height;
      d.Primary = m.primary != 0;
      if (m.noutput > 0) d.Name = outputName(m.outputs[0]);
      if (d.Name.empty()) {
        char* atom = XGetAtomName(dpy, m.name);
        if (atom) d.Name = atom;
        XFree(atom);
      }
      list.push_back(std::move(d));
    }
    if (mons) XRRFreeMonitors(mons);
  } else if (res) {
    // Before monitors existed: every lit CRTC is one.
    for (int i = 0; i < res->ncrtc; ++i) {
      CrtcPtr ci(XRRGetCrtcInfo(dpy, res.get(), res->crtcs[i]));
      if (!ci || ci->mode == None || ci->noutput == 0) continue;
      Display d;
      d.X = ci->x;
      d.Y = ci->y;
      d.W = ci->width;
      d.H = ci->height;
      d.Name = outputName(ci->outputs[0]);
      d.Primary = ci->outputs[0] == XRRGetOutputPrimary(dpy, c.root());
      list.push_back(std::move(d));
    }
  }
  if (list.empty()) {
    // No RandR (or no lit monitor in it): the root window is the screen.
    ::Window r;
    int x, y;
    unsigned w = 0, h = 0, bw, depth;
    if (!XGetGeometry(dpy, c.root(), &r, &x, &y, &w, &h, &bw, &depth) || w == 0 || h == 0)
      return errNoDisplay();
    Display d;
    d.W = w;
    d.H = h;
    d.Primary = true;
    d.Name = kRootDisplayName;
    list.push_back(std::move(d));
  }
  std::sort(list.begin(), list.end(), [](const Display& a, const Display& b) {
    if (a.X != b.X) return a.X < b.X;
    if (a.Y != b.Y) return a.Y < b.Y;
    return a.Name < b.Name;
  });
  bool anyPrimary = false;
  for (size_t i = 0; i < list.size(); ++i) {
    list[i].Index = int64_t(i);
    anyPrimary = anyPrimary || list[i].Primary;
  }
  // Every desktop has one primary monitor; a server that names none gets
  // its first.
  if (!anyPrimary) list[0].Primary = true;
  return list;
}

Result<std::vector<Mode>> listModes(XConn& c, const std::string& output) {
  if (!haveRandr(c.get(), 2)) return std::vector<Mode>{};  // no modes to change to
  OutputView v;
  if (auto e = findActiveOutput(c, output, v); !e.ok()) return e;
  auto [cw, ch] = shownSize(*v.current, v.crtc->rotation);
  std::vector<Mode> kept;
  for (int i = 0; i < v.info->nmode; ++i) {
    const XRRModeInfo* m = modeInfo(v.res.get(), v.info->modes[i]);
    if (!m) continue;
    auto [w, h] = shownSize(*m, v.crtc->rotation);
    if (w < 800 || h < 600 || (w < h) != (cw < ch)) continue;
    Mode md{w, h};
    if (std::find(kept.begin(), kept.end(), md) == kept.end()) kept.push_back(md);
  }
  std::sort(kept.begin(), kept.end(),
            [](const Mode& a, const Mode& b) { return a.W != b.W ? a.W > b.W : a.H > b.H; });
  return kept;
}

ModeChanger::ModeChanger(std::string stateDir) : dir_(std::move(stateDir)) {}

std::string ModeChanger::path() const {
  if (dir_.empty()) return kOriginalModesFile;
  return dir_ + "/" + kOriginalModesFile;
}

Error ModeChanger::setMode(XConn& c, const std::string& output, int64_t w, int64_t h) {
  if (w == 0) return restore(c, output);
  OutputView v;
  if (auto e = findActiveOutput(c, output, v); !e.ok()) return e;
  const XRRModeInfo* mode = findMode(v, w, h);
  int code = mode ? applyMode(c, v, *mode, true) : BadMatch;
  if (code) return Error::make(sprintf("monitor ne prihvaća %dx%d (kod %d)", int(w), int(h), code));

  // Remember what the user had: the mode shown now, unless it is the one
  // that the agent set before (a second change, or one after a restore that
  // failed). The record goes to disk before the change, for a restore after
  // a crash.
  json::Value store = readStore(path());
  const json::Value before = store;
  Remembered old;
  const bool ours = lookup(store, output, old) && (!old.changedTo || shows(v, *old.changedTo));
  if (!store["outputs"].is_object()) store["outputs"] = json::Value::object();
  json::Value& entry = store["outputs"][output];
  if (!ours) entry = modeJson(*v.current);
  entry["changedTo"] = modeJson(*mode);
  if (auto e = writeStore(path(), store); !e.ok())
    return Error::wrap(sprintf("promjena rezolucije na %dx%d", int(w), int(h)), e);
  if (mode->id == v.current->id) return {};
  code = applyMode(c, v, *mode, false);
  if (code) {
    // The output shows what it showed before, and the record says so again.
    if (auto e = writeStore(path(), before); !e.ok())
      logf("Datoteka %s nije ažurirana: %s", path().c_str(), e.text().c_str());
    return Error::make(sprintf("promjena rezolucije na %dx%d: kod %d", int(w), int(h), code));
  }
  return {};
}

Error ModeChanger::restore(XConn& c, const std::string& output) {
  json::Value store = readStore(path());
  Remembered old;
  if (!lookup(store, output, old)) return {};  // never changed by the agent
  OutputView v;
  int code = 0;
  if (!findActiveOutput(c, output, v).ok()) {
    code = BadMatch;
  } else if (old.changedTo && !shows(v, *old.changedTo)) {
    // The user chose this mode after the agent's change: it stays.
    logf("Monitor %s: rezolucija %dx%d odabrana je nakon promjene, ostaje", output.c_str(),
         int(v.current->width), int(v.current->height));
  } else {
    const ModeRecord& o = old.original;
    const XRRModeInfo* mode = nullptr;
    for (int i = 0; i < v.info->nmode && !mode; ++i) {
      const XRRModeInfo* m = modeInfo(v.res.get(), v.info->modes[i]);
      if (m && m->width == o.w && m->height == o.h && o.name == std::string(m->name, m->nameLength))
        mode = m;
    }
    for (int i = 0; i < v.info->nmode && !mode; ++i) {
      const XRRModeInfo* m = modeInfo(v.res.get(), v.info->modes[i]);
      if (m && m->width == o.w && m->height == o.h) mode = m;
    }
    if (!mode)
      code = BadMatch;
    else if (mode->id != v.current->id)
      code = applyMode(c, v, *mode, false);
  }
  // After a failure the record stays: it still names the mode to return to
  // while the output shows the agent's, and a later change checks it
  // against the screen.
  if (code) return Error::make(sprintf("vraćanje rezolucije %s: kod %d", output.c_str(), code));
  store["outputs"].erase(output);
  if (auto e = writeStore(path(), store); !e.ok())
    logf("Datoteka %s nije ažurirana: %s", path().c_str(), e.text().c_str());
  return {};
}

}  // namespace zevrin::x11
