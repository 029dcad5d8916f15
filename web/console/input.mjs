// The technician's input on the canvas as control messages: pointer moves
// ("m", at most one per animation frame, in picture coordinates), buttons
// ("b"), the wheel ("w", 120 per notch, positive dy = forward), keys ("k",
// KeyboardEvent.code) and pasted text ("txt"). Keys and buttons still held
// are released when the canvas loses the focus, before a paste and when the
// session ends.

export function attachInput(conn, { canvas }) {
  const send = conn.sendCtrl;
  const heldKeys = new Set();
  const heldButtons = new Set();

  function releaseKeys() {
    for (const c of heldKeys) send({ t: "k", c: c, d: false });
    heldKeys.clear();
    for (const b of heldButtons) send({ t: "b", b: b, d: false });
    heldButtons.clear();
  }

  // ---- pointer ----------------------------------------------------------

  function picturePoint(ev) {
    const r = canvas.getBoundingClientRect();
    if (!r.width || !r.height) return null;
    const x = Math.floor(((ev.clientX - r.left) * canvas.width) / r.width);
    const y = Math.floor(((ev.clientY - r.top) * canvas.height) / r.height);
    return {
      x: Math.min(Math.max(x, 0), canvas.width - 1),
      y: Math.min(Math.max(y, 0), canvas.height - 1),
    };
  }

  let pendingMove = null;
  let moveScheduled = false;
  function flushMove() {
    moveScheduled = false;
    if (!pendingMove) return;
    send({ t: "m", x: pendingMove.x, y: pendingMove.y });
    pendingMove = null;
  }

  canvas.addEventListener("mousemove", (ev) => {
    const p = picturePoint(ev);
    if (!p) return;
    pendingMove = p;
    if (!moveScheduled) {
      moveScheduled = true;
      requestAnimationFrame(flushMove);
    }
  });
  canvas.addEventListener("mousedown", (ev) => {
    ev.preventDefault();
    canvas.focus();
    pendingMove = picturePoint(ev);
    flushMove();
    if (ev.button <= 2) {
      heldButtons.add(ev.button);
      send({ t: "b", b: ev.button, d: true });
    }
  });
  window.addEventListener("mouseup", (ev) => {
    if (!heldButtons.has(ev.button)) return;
    heldButtons.delete(ev.button);
    send({ t: "b", b: ev.button, d: false });
  });
  canvas.addEventListener("contextmenu", (ev) => ev.preventDefault());
  canvas.addEventListener(
    "wheel",
    (ev) => {
      ev.preventDefault();
      // 120 per notch, positive dy = wheel forward (the page scrolls up).
      const unit = ev.deltaMode === 1 ? 40 : ev.deltaMode === 2 ? 120 * 3 : 1.2;
      const dx = Math.round(ev.deltaX * unit);
      const dy = Math.round(-ev.deltaY * unit);
      if (dx || dy) send({ t: "w", dx: dx, dy: dy });
    },
    { passive: false }
  );

  // ---- keys and text ----------------------------------------------------

  canvas.addEventListener("keydown", (ev) => {
    if (!ev.code) return;
    // Ctrl+V / Shift+Insert: let the browser paste; the text goes as "txt".
    if (((ev.ctrlKey || ev.metaKey) && ev.code === "KeyV") || (ev.shiftKey && ev.code === "Insert")) {
      return;
    }
    ev.preventDefault();
    heldKeys.add(ev.code);
    send({ t: "k", c: ev.code, d: true });
  });
  canvas.addEventListener("keyup", (ev) => {
    if (!ev.code || !heldKeys.has(ev.code)) return;
    ev.preventDefault();
    heldKeys.delete(ev.code);
    send({ t: "k", c: ev.code, d: false });
  });
  canvas.addEventListener("blur", releaseKeys);
  canvas.addEventListener("paste", (ev) => {
    const text = ev.clipboardData ? ev.clipboardData.getData("text/plain") : "";
    ev.preventDefault();
    if (!text) return;
    // Modifiers held for the paste shortcut would turn the text into shortcuts.
    releaseKeys();
    send({ t: "txt", s: text });
  });

  conn.on("open", () => canvas.focus());
  conn.on("end", releaseKeys);
}
