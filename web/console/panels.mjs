// The session bar: the device's "info", the monitor list with the current
// monitor's modes, resolution change and restore, a whole picture again,
// Ctrl+Alt+Del and lock, the codec in use and the agent's last "msg" notice.
//
// Writes to `state` (window.zevrin): info, displays, current, codec,
// codecError, lastMsg.

export function attachPanels(conn, { state: z, el }) {
  const send = conn.sendCtrl;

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

  conn.onCtrl("info", (msg) => {
    z.info = msg;
    el.info.textContent =
      (msg.name || "?") + " · " + (msg.os || "?") + " · " + (msg.caps || []).join(", ");
  });
  conn.onCtrl("displays", (msg) => {
    z.displays = msg.list || [];
    z.current = typeof msg.current === "number" ? msg.current : -1;
    showDisplays();
  });
  conn.onCtrl("codec", (msg) => {
    z.codec = msg.c || "";
    z.codecError = msg.err || null;
    el.codec.textContent = "kodek: " + z.codec + (msg.err ? " (" + msg.err + ")" : "");
  });
  conn.onCtrl("msg", (msg) => {
    z.lastMsg = msg.text || "";
    el.notice.textContent = z.lastMsg;
  });

  el.displaySelect.addEventListener("change", () => {
    send({ t: "cfg", display: Number(el.displaySelect.value) });
  });
  el.modeSelect.addEventListener("change", () => {
    const [w, h] = el.modeSelect.value.split("x").map(Number);
    send({ t: "res", display: z.current, w: w, h: h });
  });
  el.restoreMode.addEventListener("click", () => {
    send({ t: "res", display: z.current, w: 0, h: 0 });
  });
  el.full.addEventListener("click", () => send({ t: "full" }));
  el.cad.addEventListener("click", () => send({ t: "cad" }));
  el.lock.addEventListener("click", () => send({ t: "lock" }));

  conn.on("start", () => {
    Object.assign(z, {
      info: null, lastMsg: null, codec: null, codecError: null, displays: null, current: -1,
    });
    el.notice.textContent = "";
    el.info.textContent = "";
    el.codec.textContent = "";
  });
  conn.on("state", (state) => {
    el.sessionBar.hidden = !(state === "connected" || state === "connecting");
  });
}
