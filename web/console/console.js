// Zevrin technician console.
//
// Talks to the signalling server on /ws/console (docs/console-protocol.md)
// and to the agent over one RTCPeerConnection with the data channels
// "ctrl" (JSON control messages), "screen" (binary picture messages) and
// "file".
//
// Elements (ids), for people and for tests:
//   #connect-form  the form; submitting it connects
//   #device-id     device ID as the user types it (blanks are stripped)
//   #password      password read out by the computer's user
//   #token         technician token (ERP path, managed devices); optional
//   #technician    technician name; optional
//   #connect       submit button; #disconnect ends the session
//   #status        connection state and errors (class "error" on failures)
//   #notice        last "msg" notice from the agent
//   #info          host name, os and caps from "info"
//   #codec         codec in use
//   #display-select  monitor list; #mode-select its modes;
//   #restore-mode  back to the registered mode; #full  whole picture again;
//   #cad, #lock    Ctrl+Alt+Del and lock the workstation
//   #screen        the canvas that shows the picture and takes input
//
// State for tests: window.zevrin = {state, sid, info, lastMsg, authError,
// byeError, error, codec, codecError, displays, current, frames, tiles,
// size, clip, screenError}; window.zevrin.connect({id, password, token, technician})
// fills the form and connects; window.zevrin.disconnect() ends it.
// ?relay=1 in the page's URL restricts ICE to TURN relays.
import { parseScreenMessage } from "./screen_format.mjs";

(function () {
  const $ = (id) => document.getElementById(id);
  const el = {
    form: $("connect-form"),
    id: $("device-id"),
    password: $("password"),
    token: $("token"),
    technician: $("technician"),
    connect: $("connect"),
    disconnect: $("disconnect"),
    status: $("status"),
    notice: $("notice"),
    sessionBar: $("session-bar"),
    info: $("info"),
    codec: $("codec"),
    displaySelect: $("display-select"),
    modeSelect: $("mode-select"),
    restoreMode: $("restore-mode"),
    full: $("full"),
    cad: $("cad"),
    lock: $("lock"),
    view: $("view"),
    canvas: $("screen"),
  };
  const ctx = el.canvas.getContext("2d");
  const params = new URLSearchParams(location.search);
  const relayOnly = params.get("relay") === "1";

  const z = {
    state: "idle", // idle, signalling, waiting, approved, connecting, connected, ended
    sid: "",
    info: null,
    lastMsg: null,
    authError: null,
    byeError: null,
    error: null,
    codec: null,
    codecError: null,
    displays: null,
    current: -1,
    frames: 0,
    tiles: 0,
    size: null,
    clip: null,
    screenError: null, // the last malformed screen message, as its reader described it
    iceServers: [],
  };
  window.zevrin = z;

  let ws = null;
  let pc = null;
  let ctrl = null;
  let drawChain = Promise.resolve();
  let generation = 0; // bumps with every session so late callbacks of an old one do nothing

  // ---- status -----------------------------------------------------------

  function setState(state, text, isError) {
    z.state = state;
    el.status.textContent = text || "";
    el.status.classList.toggle("error", !!isError);
    const busy = state !== "idle" && state !== "ended";
    el.connect.disabled = busy;
    el.disconnect.disabled = !busy;
    el.sessionBar.hidden = !(state === "connected" || state === "connecting");
  }

  // ---- signalling -------------------------------------------------------

  function serverURL() {
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    return scheme + "//" + location.host + "/ws/console";
  }

  function sendServer(msg) {
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(msg));
  }

  function withServer(fn) {
    if (ws && ws.readyState === WebSocket.OPEN) return fn();
    if (ws && ws.readyState === WebSocket.CONNECTING) {
      ws.addEventListener("open", fn, { once: true });
      return;
    }
    ws = new WebSocket(serverURL());
    ws.addEventListener("open", fn, { once: true });
    ws.addEventListener("message", (ev) => {
      let msg;
      try {
        msg = JSON.parse(ev.data);
      } catch (e) {
        return;
      }
      onServer(msg);
    });
    ws.addEventListener("close", () => {
      ws = null;
      if (z.state === "signalling" || z.state === "waiting" || z.state === "approved") {
        fail("veza sa serverom je prekinuta");
      }
    });
  }

  function onServer(msg) {
    switch (msg.type) {
      case "connecting":
        z.sid = msg.sid;
        setState("waiting", "Čekam potvrdu uređaja " + groupID(msg.id || "") + "…");
        break;
      case "auth":
        if (msg.sid !== z.sid) return;
        if (msg.ok) {
          z.iceServers = msg.iceServers || [];
          setState("approved", "Spajanje odobreno, uspostavljam vezu…");
          startPeer(z.iceServers).catch((e) => {
            sendServer({ type: "bye", sid: z.sid });
            fail("WebRTC: " + e);
          });
        } else {
          z.authError = msg.error || "";
          endSession();
          setState("ended", "Spajanje odbijeno: " + z.authError, true);
        }
        break;
      case "answer":
        if (msg.sid !== z.sid || !pc) return;
        pc.setRemoteDescription({ type: "answer", sdp: msg.sdp }).catch((e) => {
          sendServer({ type: "bye", sid: z.sid });
          fail("odgovor uređaja nije primijenjen: " + e);
        });
        break;
      case "bye":
        if (msg.sid !== z.sid) return;
        z.byeError = msg.error || "";
        endSession();
        setState("ended", "Sesija je završena" + (z.byeError ? ": " + z.byeError : ""), !!z.byeError);
        break;
      case "error":
        if (msg.sid && msg.sid !== z.sid) return;
        fail(msg.error || "greška servera");
        break;
    }
  }

  function fail(text) {
    z.error = text;
    endSession();
    setState("ended", text, true);
  }

  function connect(event) {
    if (event) event.preventDefault();
    if (z.state !== "idle" && z.state !== "ended") return;
    const id = el.id.value.replace(/\s+/g, "");
    if (!id) {
      setState("idle", "Upišite ID uređaja.", true);
      return;
    }
    Object.assign(z, {
      sid: "", info: null, lastMsg: null, authError: null, byeError: null, error: null,
      codec: null, codecError: null, displays: null, current: -1, frames: 0, tiles: 0, size: null,
      screenError: null,
    });
    el.notice.textContent = "";
    el.info.textContent = "";
    el.codec.textContent = "";
    setState("signalling", "Povezujem se sa serverom…");
    withServer(() => {
      const msg = { type: "connect", id: id };
      if (el.token.value) msg.token = el.token.value;
      else msg.password = el.password.value;
      if (el.technician.value.trim()) msg.technician = el.technician.value.trim();
      sendServer(msg);
    });
  }

  function disconnect() {
    if (z.sid) sendServer({ type: "bye", sid: z.sid });
    endSession();
    setState("ended", "Sesija je prekinuta.");
  }

  // ---- peer connection --------------------------------------------------

  async function startPeer(iceServers) {
    const gen = ++generation;
    const config = { iceServers: iceServers };
    if (relayOnly) config.iceTransportPolicy = "relay";
    pc = new RTCPeerConnection(config);
    const myPc = pc;
    ctrl = pc.createDataChannel("ctrl");
    const screen = pc.createDataChannel("screen");
    screen.binaryType = "arraybuffer";
    const file = pc.createDataChannel("file");
    file.binaryType = "arraybuffer";
    z.fileChannel = file;

    ctrl.onopen = () => {
      if (gen !== generation) return;
      setState("connected", "Spojeno.");
      sendViewport();
      el.canvas.focus();
    };
    ctrl.onmessage = (ev) => {
      if (gen !== generation || typeof ev.data !== "string") return;
      let msg;
      try {
        msg = JSON.parse(ev.data);
      } catch (e) {
        return;
      }
      onCtrl(msg);
    };
    screen.onmessage = (ev) => {
      if (gen === generation) onScreen(ev.data);
    };
    pc.onconnectionstatechange = () => {
      if (gen !== generation) return;
      const s = myPc.connectionState;
      if (s === "failed") {
        sendServer({ type: "bye", sid: z.sid });
        fail("WebRTC veza nije uspjela");
      } else if (s === "connected" && z.state !== "connected") {
        setState("connecting", "WebRTC veza uspostavljena, čekam kanale…");
      }
    };

    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    await gatheringComplete(pc, 10000);
    if (gen !== generation) return;
    setState("connecting", "Šaljem ponudu uređaju…");
    sendServer({ type: "offer", sid: z.sid, sdp: pc.localDescription.sdp });
  }

  function gatheringComplete(peer, timeoutMs) {
    if (peer.iceGatheringState === "complete") return Promise.resolve();
    return new Promise((resolve) => {
      const timer = setTimeout(done, timeoutMs);
      function done() {
        clearTimeout(timer);
        peer.removeEventListener("icegatheringstatechange", check);
        resolve();
      }
      function check() {
        if (peer.iceGatheringState === "complete") done();
      }
      peer.addEventListener("icegatheringstatechange", check);
    });
  }

  function endSession() {
    generation++;
    releaseKeys();
    if (pc) {
      try {
        pc.close();
      } catch (e) {}
    }
    pc = null;
    ctrl = null;
    z.sid = "";
  }

  // ---- control channel --------------------------------------------------

  function sendCtrl(msg) {
    if (ctrl && ctrl.readyState === "open") ctrl.send(JSON.stringify(msg));
  }

  function onCtrl(msg) {
    switch (msg.t) {
      case "info":
        z.info = msg;
        el.info.textContent =
          (msg.name || "?") + " · " + (msg.os || "?") + " · " + (msg.caps || []).join(", ");
        break;
      case "displays":
        z.displays = msg.list || [];
        z.current = typeof msg.current === "number" ? msg.current : -1;
        showDisplays();
        break;
      case "codec":
        z.codec = msg.c || "";
        z.codecError = msg.err || null;
        el.codec.textContent = "kodek: " + z.codec + (msg.err ? " (" + msg.err + ")" : "");
        break;
      case "msg":
        z.lastMsg = msg.text || "";
        el.notice.textContent = z.lastMsg;
        break;
      case "clip":
        z.clip = msg.s || "";
        if (navigator.clipboard && document.hasFocus()) {
          navigator.clipboard.writeText(z.clip).catch(() => {});
        }
        break;
    }
  }

  function showDisplays() {
    const list = z.displays || [];
    el.displaySelect.replaceChildren();
    for (const d of list) {
      const o = document.createElement("option");
      o.value = String(d.i);
      o.textContent =
        "Monitor " + (d.i + 1) + " (" + d.w + "×" + d.h + ")" + (d.primary ? ", glavni" : "");
      el.displaySelect.appendChild(o);
    }
    const cur = list.find((d) => d.i === z.current) || null;
    if (cur) el.displaySelect.value = String(cur.i);
    el.modeSelect.replaceChildren();
    for (const m of (cur && cur.modes) || []) {
      const o = document.createElement("option");
      o.value = m.w + "x" + m.h;
      o.textContent = m.w + "×" + m.h;
      el.modeSelect.appendChild(o);
    }
    if (cur) el.modeSelect.value = cur.w + "x" + cur.h;
    el.restoreMode.disabled = !(cur && cur.changed);
  }

  function sendViewport() {
    const r = window.devicePixelRatio || 1;
    sendCtrl({
      t: "cfg",
      maxw: Math.max(1, Math.round(el.view.clientWidth * r)),
      maxh: Math.max(1, Math.round(el.view.clientHeight * r)),
      codecs: ["jpeg"],
    });
  }

  // ---- screen channel ---------------------------------------------------

  function onScreen(buf) {
    const msg = parseScreenMessage(buf);
    if (msg.error) z.screenError = msg.error;
    if (msg.kind === "size") {
      drawChain = drawChain.then(() => {
        el.canvas.width = msg.w;
        el.canvas.height = msg.h;
        z.size = { w: msg.w, h: msg.h };
        fitCanvas();
      });
    } else if (msg.kind === "tiles") {
      // Decode at once, in parallel; draw in arrival order below.
      const tiles = msg.tiles.map((t) => ({
        x: t.x,
        y: t.y,
        bitmap: createImageBitmap(new Blob([t.data], { type: "image/jpeg" })).catch(() => null),
      }));
      drawChain = drawChain.then(async () => {
        for (const t of tiles) {
          const bmp = await t.bitmap;
          if (!bmp) continue;
          ctx.drawImage(bmp, t.x, t.y);
          bmp.close();
          z.tiles++;
        }
        z.frames++;
      });
    }
    // H.264 fragments are not decoded here: this console offers only "jpeg".
  }

  function fitCanvas() {
    const w = el.canvas.width;
    const h = el.canvas.height;
    if (!w || !h) return;
    const vw = el.view.clientWidth;
    const vh = el.view.clientHeight;
    const s = Math.min(vw / w, vh / h);
    el.canvas.style.width = Math.floor(w * s) + "px";
    el.canvas.style.height = Math.floor(h * s) + "px";
  }

  let resizeTimer = 0;
  window.addEventListener("resize", () => {
    fitCanvas();
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(sendViewport, 250);
  });

  // ---- input ------------------------------------------------------------

  function picturePoint(ev) {
    const r = el.canvas.getBoundingClientRect();
    if (!r.width || !r.height) return null;
    const x = Math.floor(((ev.clientX - r.left) * el.canvas.width) / r.width);
    const y = Math.floor(((ev.clientY - r.top) * el.canvas.height) / r.height);
    return {
      x: Math.min(Math.max(x, 0), el.canvas.width - 1),
      y: Math.min(Math.max(y, 0), el.canvas.height - 1),
    };
  }

  let pendingMove = null;
  let moveScheduled = false;
  function flushMove() {
    moveScheduled = false;
    if (!pendingMove) return;
    sendCtrl({ t: "m", x: pendingMove.x, y: pendingMove.y });
    pendingMove = null;
  }

  el.canvas.addEventListener("mousemove", (ev) => {
    const p = picturePoint(ev);
    if (!p) return;
    pendingMove = p;
    if (!moveScheduled) {
      moveScheduled = true;
      requestAnimationFrame(flushMove);
    }
  });
  el.canvas.addEventListener("mousedown", (ev) => {
    ev.preventDefault();
    el.canvas.focus();
    pendingMove = picturePoint(ev);
    flushMove();
    if (ev.button <= 2) {
      heldButtons.add(ev.button);
      sendCtrl({ t: "b", b: ev.button, d: true });
    }
  });
  window.addEventListener("mouseup", (ev) => {
    if (!heldButtons.has(ev.button)) return;
    heldButtons.delete(ev.button);
    sendCtrl({ t: "b", b: ev.button, d: false });
  });
  el.canvas.addEventListener("contextmenu", (ev) => ev.preventDefault());
  el.canvas.addEventListener(
    "wheel",
    (ev) => {
      ev.preventDefault();
      // 120 per notch, positive dy = wheel forward (the page scrolls up).
      const unit = ev.deltaMode === 1 ? 40 : ev.deltaMode === 2 ? 120 * 3 : 1.2;
      const dx = Math.round(ev.deltaX * unit);
      const dy = Math.round(-ev.deltaY * unit);
      if (dx || dy) sendCtrl({ t: "w", dx: dx, dy: dy });
    },
    { passive: false }
  );

  const heldKeys = new Set();
  const heldButtons = new Set();
  function releaseKeys() {
    for (const c of heldKeys) sendCtrl({ t: "k", c: c, d: false });
    heldKeys.clear();
    for (const b of heldButtons) sendCtrl({ t: "b", b: b, d: false });
    heldButtons.clear();
  }

  el.canvas.addEventListener("keydown", (ev) => {
    if (!ev.code) return;
    // Ctrl+V / Shift+Insert: let the browser paste; the text goes as "txt".
    if (((ev.ctrlKey || ev.metaKey) && ev.code === "KeyV") || (ev.shiftKey && ev.code === "Insert")) {
      return;
    }
    ev.preventDefault();
    heldKeys.add(ev.code);
    sendCtrl({ t: "k", c: ev.code, d: true });
  });
  el.canvas.addEventListener("keyup", (ev) => {
    if (!ev.code || !heldKeys.has(ev.code)) return;
    ev.preventDefault();
    heldKeys.delete(ev.code);
    sendCtrl({ t: "k", c: ev.code, d: false });
  });
  el.canvas.addEventListener("blur", releaseKeys);
  el.canvas.addEventListener("paste", (ev) => {
    const text = ev.clipboardData ? ev.clipboardData.getData("text/plain") : "";
    ev.preventDefault();
    if (!text) return;
    // Modifiers held for the paste shortcut would turn the text into shortcuts.
    releaseKeys();
    sendCtrl({ t: "txt", s: text });
  });

  // ---- session bar ------------------------------------------------------

  el.displaySelect.addEventListener("change", () => {
    sendCtrl({ t: "cfg", display: Number(el.displaySelect.value) });
  });
  el.modeSelect.addEventListener("change", () => {
    const [w, h] = el.modeSelect.value.split("x").map(Number);
    sendCtrl({ t: "res", display: z.current, w: w, h: h });
  });
  el.restoreMode.addEventListener("click", () => {
    sendCtrl({ t: "res", display: z.current, w: 0, h: 0 });
  });
  el.full.addEventListener("click", () => sendCtrl({ t: "full" }));
  el.cad.addEventListener("click", () => sendCtrl({ t: "cad" }));
  el.lock.addEventListener("click", () => sendCtrl({ t: "lock" }));

  el.form.addEventListener("submit", connect);
  el.disconnect.addEventListener("click", disconnect);
  window.addEventListener("beforeunload", () => {
    if (z.sid) sendServer({ type: "bye", sid: z.sid });
  });

  function groupID(id) {
    return id.replace(/(\d{3})(?=\d)/g, "$1 ");
  }

  // ---- test hooks -------------------------------------------------------

  z.connect = function (opts) {
    opts = opts || {};
    el.id.value = opts.id || "";
    el.password.value = opts.password || "";
    el.token.value = opts.token || "";
    el.technician.value = opts.technician || "";
    connect();
  };
  z.disconnect = disconnect;
  z.sendCtrl = sendCtrl;

  setState("idle", "");
})();
