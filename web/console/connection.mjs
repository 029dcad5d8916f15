// One technician's connection: the WebSocket to the signalling server on
// /ws/console (docs/console-protocol.md) and the RTCPeerConnection to the
// agent with the data channels "ctrl" (JSON control messages), "screen"
// (binary picture messages) and "file".
//
// Its progress lands in `state` (window.zevrin): state, sid, authError,
// byeError, error, iceServers, fileChannel. The states: idle, signalling,
// waiting, approved, connecting, connected, ended.
//
// The other parts of the page take part through events, on(name, fn):
//   "state" (state, text, isError)  after every change of state
//   "start" ()                      a new attempt begins: forget the last session
//   "end" ()                        the session ends; the control channel still
//                                   takes last messages (released keys)
//   "open" ()                       the control channel opened
//   "screen" (message)              a message on the screen channel
//   "channel" (label, channel)      a data channel was made, before the offer;
//                                   listen on it with addEventListener, its
//                                   on... handlers may be this module's
// and through control messages by their "t": onCtrl(t, fn).
// Events of a session that has ended are dropped.

const kGatheringTimeoutMs = 10000;

export function createConnection({ state: z, relayOnly }) {
  const listeners = new Map();
  const ctrlHandlers = new Map();
  let ws = null;
  let pc = null;
  let ctrl = null;
  let shown = { text: "", isError: false };
  let generation = 0; // bumps with every session so late callbacks of an old one do nothing

  function on(name, fn) {
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(fn);
  }

  function emit(name, ...args) {
    for (const fn of listeners.get(name) || []) fn(...args);
  }

  function onCtrl(t, fn) {
    if (!ctrlHandlers.has(t)) ctrlHandlers.set(t, []);
    ctrlHandlers.get(t).push(fn);
  }

  function setState(state, text, isError) {
    z.state = state;
    shown = { text: text || "", isError: !!isError };
    emit("state", state, shown.text, shown.isError);
  }

  // Tells every listener the state as it stands, once all are attached.
  function announce() {
    emit("state", z.state, shown.text, shown.isError);
  }

  function busy() {
    return z.state !== "idle" && z.state !== "ended";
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

  // Asks the server to connect to a device: id as typed (blanks are
  // stripped); the token, when given, instead of the password; technician
  // optional.
  function connect({ id, password, token, technician }) {
    if (busy()) return;
    id = (id || "").replace(/\s+/g, "");
    if (!id) {
      setState("idle", "Upišite ID uređaja.", true);
      return;
    }
    Object.assign(z, { sid: "", authError: null, byeError: null, error: null });
    emit("start");
    setState("signalling", "Povezujem se sa serverom…");
    withServer(() => {
      const msg = { type: "connect", id: id };
      if (token) msg.token = token;
      else msg.password = password || "";
      if (technician && technician.trim()) msg.technician = technician.trim();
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
      emit("open");
    };
    ctrl.onmessage = (ev) => {
      if (gen !== generation || typeof ev.data !== "string") return;
      let msg;
      try {
        msg = JSON.parse(ev.data);
      } catch (e) {
        return;
      }
      for (const fn of (msg && ctrlHandlers.get(msg.t)) || []) fn(msg);
    };
    screen.onmessage = (ev) => {
      if (gen === generation) emit("screen", ev.data);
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
    for (const channel of [ctrl, screen, file]) emit("channel", channel.label, channel);

    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    await gatheringComplete(pc, kGatheringTimeoutMs);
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
    emit("end");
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

  // Whether the message went out: not when the channel is not open, nor when
  // it is larger than the channel takes.
  function sendCtrl(msg) {
    if (!ctrl || ctrl.readyState !== "open") return false;
    try {
      ctrl.send(JSON.stringify(msg));
    } catch (e) {
      return false;
    }
    return true;
  }

  window.addEventListener("beforeunload", () => {
    if (z.sid) sendServer({ type: "bye", sid: z.sid });
  });

  return { on, onCtrl, announce, connect, disconnect, sendCtrl };
}

// "123456789" → "123 456 789".
function groupID(id) {
  return id.replace(/(\d{3})(?=\d)/g, "$1 ");
}
