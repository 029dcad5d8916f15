// The clipboard panel: the computer's clipboard text as the agent sends it
// ("clip"), and text for the computer's clipboard, typed or pasted into the
// paste box or read from the technician's own clipboard where the browser
// allows it. While the page has the focus, the computer's text also goes onto
// the technician's clipboard. Shown while connected to an agent that lists
// "clip" in its caps.
//
// Writes to `state` (window.zevrin): clip (the last text from the agent),
// clips (how many came in this session).

// Longer texts are not taken by the agent.
const kMaxClipBytes = 1048576;

export function attachClipboard(conn, { state: z, el }) {
  let connected = false;
  let offered = false;

  function show() {
    el.panel.hidden = !(connected && offered);
  }

  function note(text, isError) {
    el.note.textContent = text;
    el.note.classList.toggle("error", !!isError);
  }

  function send(text) {
    if (!text) {
      note("Nema teksta za slanje.", true);
      return;
    }
    const bytes = new TextEncoder().encode(text).length;
    if (bytes > kMaxClipBytes) {
      note("Tekst je predug za međuspremnik računala (najviše 1 MiB).", true);
      return;
    }
    if (!conn.sendCtrl({ t: "clip", s: text })) {
      note("Tekst nije poslan: prevelik je za kontrolni kanal.", true);
      return;
    }
    note("Poslano u međuspremnik računala (" + text.length + " znakova).", false);
  }

  conn.onCtrl("info", (msg) => {
    offered = (msg.caps || []).includes("clip");
    show();
  });
  conn.onCtrl("clip", (msg) => {
    z.clip = msg.s || "";
    z.clips += 1;
    el.remote.value = z.clip;
    note("Međuspremnik računala se promijenio.", false);
    if (navigator.clipboard && document.hasFocus()) {
      navigator.clipboard.writeText(z.clip).catch(() => {});
    }
  });

  el.send.addEventListener("click", () => send(el.local.value));
  el.readLocal.addEventListener("click", async () => {
    let text;
    try {
      if (!navigator.clipboard || !navigator.clipboard.readText) throw new Error("no API");
      text = await navigator.clipboard.readText();
    } catch (e) {
      note("Preglednik ne dopušta čitanje vašeg međuspremnika: zalijepite tekst u polje.", true);
      el.local.focus();
      return;
    }
    el.local.value = text;
    send(text);
  });
  el.copy.addEventListener("click", async () => {
    if (z.clip === null) return;
    try {
      if (!navigator.clipboard) throw new Error("no API");
      await navigator.clipboard.writeText(z.clip);
      note("Kopirano u vaš međuspremnik.", false);
    } catch (e) {
      el.remote.select();
      note("Preglednik ne dopušta pisanje u vaš međuspremnik: kopirajte označeni tekst.", true);
    }
  });

  conn.on("start", () => {
    z.clip = null;
    z.clips = 0;
    offered = false;
    el.remote.value = "";
    note("", false);
    show();
  });
  conn.on("state", (state) => {
    connected = state === "connected";
    show();
  });
}
